// The periodic status refresh: the skills list, its classification, what it
// publishes and the runtime report it queues.
#include <algorithm>
#include <cerrno>
#include <limits>

#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::supervisor {

namespace {

// Only the ASCII letters A to Z change; other bytes, including those of multi-byte UTF-8
// characters, pass through untouched whatever the locale.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The search is case-sensitive, so callers lower the haystack first and write the needles in lower
// case.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

bool is_offline_text(const std::string& lower) {
  return contains_any(lower, {"could not reach", "network is unavailable", "offline"});
}

// Staying at the maximum keeps a long run of failures from wrapping to 0, which would read as no
// failures at all.
std::uint32_t saturating_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

// The order of the tests decides the class. Offline wording is looked for before account wording,
// so an error text holding both gives 6. The exit code matters only to the account test, and an
// exit matching neither gives 9.
std::uint8_t classify_cli_failure(const CliJobOutput& output) {
  if (std::holds_alternative<JobCliNotFound>(output)) return 0;
  if (std::holds_alternative<JobDeadlineExceeded>(output)) return 8;
  const auto* exited = std::get_if<JobExited>(&output);
  if (exited == nullptr) return 9;
  if (is_offline_text(lowered(exited->stderr_text))) return 6;
  if (is_auth_error_text(exited->exit_code, exited->stderr_text)) {
    // Classes 0 and 1 both read as "workspace not connected".
    const std::uint8_t account = classify_auth_error_text(exited->stderr_text);
    // A plain 0 would be read as the missing program reported above, so account class 0 becomes 1;
    // class 4, for example, stays 4.
    return account == 0 ? std::uint8_t{1} : account;
  }
  return 9;
}

// Tag 0 and any tag above 6 fall through to the checking phase.
SupervisorPhase phase_of(const SkillsStatus& status) {
  switch (status.tag) {
    case 1:
      return SupervisorPhase::cli_missing;
    case 2:
      return SupervisorPhase::blocked;
    case 3:
      return SupervisorPhase::check_failed;
    case 4:
      return SupervisorPhase::unreadable;
    case 5:
      return SupervisorPhase::up_to_date;
    case 6:
      return SupervisorPhase::updates_available;
    default:
      return SupervisorPhase::checking;
  }
}

CliJobOutput run_skills_list(bool attended, std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  PreparedCommand command;
  command.program = "quillmesh";
  command.args = {"skills", "list", "--json"};
  apply_refresh_policy(command, attended ? RefreshPolicy::attended : RefreshPolicy::tray_owned);
  return run_prepared_command(command, timeout, cancel);
}

// The copy is complete before the lock is released, so the caller can use it without holding the
// mutex.
SkillsStatus read_supervisor_state(TickContext& context) {
  std::lock_guard lock(context.state_mutex);
  return context.supervisor_state;
}

// Returns when the next check is due and the failure count to pass back in. A skipped or canceled
// check keeps the count and leaves the stored status alone.
std::pair<Clock::time_point, std::uint32_t> TickHooks::refresh_status(bool attended, std::uint32_t failures) {
  TickContext& c = *m_context;
  const auto skip = [&] { return std::pair{Clock::now() + timing->poll_interval, failures}; };
  if (core->stop_requested.load() || core->paused.load()) return skip();
  core->cancel_requested->store(false);
  // A stop or pause may arrive between the first test and the clearing of the flag, which would
  // erase its cancel request. Testing again and restoring the flag keeps that request.
  if (core->stop_requested.load() || core->paused.load()) {
    core->cancel_requested->store(true);
    return skip();
  }
  const CliJobOutput output = c.skills_list ? c.skills_list(attended, timing->read_timeout, core->cancel_requested)
                                            : run_skills_list(attended, timing->read_timeout, core->cancel_requested);
  if (core->stop_requested.load() || core->paused.load() || std::holds_alternative<JobCanceled>(output)) return skip();

  SkillsStatus status = refresh_skills_list(output);
  if (status.tag == 3 && std::holds_alternative<JobExited>(output)) {
    record_diagnostic(DiagComponent::cli, DiagOperation::read, DiagCode::child_exit_failed);
  } else if (status.tag == 4) {
    record_diagnostic(DiagComponent::native, DiagOperation::read, DiagCode::protocol_failed);
  }

  const bool listed = status.tag == 5 || status.tag == 6;
  // This test comes first, so during an environment switch even a list naming the production base
  // does not start diagnostics.
  if (core->env_switches_in_flight->load() != 0) {
    stop_diagnostics(2);
  } else if (listed) {
    if (status.api_base() == c.production_api_base) {
      if (c.outlets.start_diagnostics) c.outlets.start_diagnostics();
    } else {
      stop_diagnostics(2);
    }
  } else if (status.tag == 2 && status.kind != 3 && status.kind != 6 && status.kind != 7) {
    // Kinds 3, 6 and 7 (expired but refreshable, offline, refresh failed) leave diagnostics as
    // they are, and so do tags 1, 3 and 4.
    stop_diagnostics(2);
  }
  if (listed) c.last_skills_refresh_at = c.unix_now();

  bool same = false;
  {
    // Comparing and replacing under one lock lets no other write slip in between. The lock ends
    // before the outlet is called, because the mutex is not recursive and an outlet may read the
    // state.
    std::lock_guard lock(c.state_mutex);
    same = c.supervisor_state.same_as(status);
    c.supervisor_state = status;
  }
  core->skills_check_running = false;
  // An attended check is published even when nothing changed; an unattended one only on a change.
  // The attended mark goes on a copy, so the stored status does not carry it.
  if (attended || !same) {
    SkillsStatus marked = status;
    marked.attended = attended;
    if (c.outlets.publish_skills) c.outlets.publish_skills(marked, attended);
  }
  if (listed) {
    const std::string base = status.api_base();
    set_attention_source(c, base);
    note_joined_rooms_api_base(c, base);
    // Tags 5 and 6 carry a document, which makes the dereference valid. The report runs inline, so
    // the next poll interval is counted from its end.
    report_runtimes_of(*status.document, false);
    return {Clock::now() + timing->poll_interval, 0};
  }
  const std::uint32_t next_failures = saturating_add_one(failures);
  // The refresh's back-off has no floor while the event stream is connected,
  // and it never waits longer than a good check's interval: this check is
  // what notices the service answering again, and the reads of the inbox and
  // the rooms follow it at once (see the worker).
  const auto backoff = std::min(next_poll_interval(*timing, false, false, next_failures), timing->poll_interval);
  return {Clock::now() + backoff, next_failures};
}

SupervisorStatus supervisor_status_of(const SkillsStatus& status) {
  SupervisorStatus shown{phase_of(status), std::make_shared<SkillsStatus>(status)};
  // The range test keeps the cast to kinds 0 to 7; the enum's values must stay in step with those
  // numbers.
  if (status.tag == 2 && status.kind < 8) shown.block_reason = static_cast<StatusBlockReason>(status.kind);
  // With 2 updates and 3 install targets the count shown is 5.
  if (status.document) {
    shown.workspace_label = status.document->workspace;
    // The count shown is the sum of both lists: skills with an update and
    // skills the workspace offers that are not installed yet.
    shown.update_count = status.document->update_count + status.document->install_targets.size();
  }
  return shown;
}

// Publishes the stored status again without running a check; the attended mark changes only the
// local copy.
void TickHooks::publish_skills_check_result(bool attended) {
  SkillsStatus status = read_supervisor_state(*m_context);
  status.attended = attended;
  if (m_context->outlets.publish_skills) m_context->outlets.publish_skills(status, attended);
}

void TickHooks::report_runtimes(const SkillsDocument& skills) { report_runtimes_of(skills, true); }

void TickHooks::report_runtimes_of(const SkillsDocument& document, bool force) {
  TickContext& c = *m_context;
  // A forced report is already pending in the ledger, so asking again would refuse it. The lock
  // covers only this decision and is not held while the child runs.
  if (!force) {
    std::lock_guard lock(c.ledger_mutex);
    if (!should_queue_runtime_report(c.ledger, document, Clock::now())) return;
  }
  bool sent = false;
  // When stopped or paused, nothing runs but the ledger is still settled as unsent; otherwise the
  // document would stay pending and block later reports of it.
  if (!core->stop_requested.load() && !core->paused.load()) {
    const CliJobOutput output =
        c.runtime_report ? c.runtime_report(document.api_base, timing->read_timeout, core->cancel_requested)
                         : run_runtime_report_cli(document.api_base, timing->read_timeout, core->cancel_requested);
    const auto* exited = std::get_if<JobExited>(&output);
    sent = exited != nullptr && exited->exit_code == 0;
  }
  std::lock_guard lock(c.ledger_mutex);
  settle_runtime_report(c.ledger, document, sent, Clock::now());
}

void TickHooks::stop_diagnostics(int reason) {
  if (m_context->outlets.stop_diagnostics) m_context->outlets.stop_diagnostics(reason);
}

// The qualified name is needed: the member hides the free function, so an unqualified call would
// recurse without end. The exit converts to the result variant on the way.
int TickHooks::classify_cli_failure(const JobExited& exited) { return supervisor::classify_cli_failure(exited); }

}  // namespace qm::tray::supervisor
