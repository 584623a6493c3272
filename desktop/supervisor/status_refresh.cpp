// The periodic status refresh: the skills list, its classification, what it
// publishes and the runtime report it queues.
#include <algorithm>
#include <cerrno>
#include <limits>

#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/ticks.hpp"

namespace qm::tray::supervisor {

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

bool is_offline_text(const std::string& lower) {
  return contains_any(lower, {"could not reach", "network is unavailable", "offline"});
}

// Whether `doc` reads as a skills list: an object with the text keys
// "api_base" and "workspace" and a "skills" list.
bool is_skills_document(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const auto* base = doc.find("api_base");
  const auto* workspace = doc.find("workspace");
  const auto* skills = doc.find("skills");
  const auto* documents = doc.find("documents");
  return base != nullptr && base->is_string() && workspace != nullptr && workspace->is_string() && skills != nullptr &&
         skills->is_array() && (documents == nullptr || documents->is_array());
}

bool lists_empty(const json::Value& doc) {
  const auto* documents = doc.find("documents");
  return doc.find("skills")->as_array().empty() && (documents == nullptr || documents->as_array().empty());
}

std::uint32_t saturating_add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

}  // namespace

bool SkillsStatus::same_as(const SkillsStatus& other) const {
  if (tag != other.tag) return false;
  if (tag == 2) return kind == other.kind;
  if (tag == 5 || tag == 6) return list == other.list;
  return true;
}

std::string SkillsStatus::api_base() const {
  if (!list) return {};
  const auto* base = list->find("api_base");
  return base != nullptr && base->is_string() ? base->as_string() : std::string();
}

bool is_auth_error_text(std::optional<int> exit_code, std::string_view text) {
  const std::string lower = lowered(text);
  if (contains_any(lower, {"not connected", "no oauth session", "sign in required", "oauth session",
                           "expired-refreshable", "expired but is refreshable", "revoked", "wrong environment",
                           "different environment", "refresh failed", "login --token-env", "workspace not linked"})) {
    return true;
  }
  return exit_code == 2;
}

std::uint8_t classify_auth_error_text(std::string_view text) {
  const std::string lower = lowered(text);
  if (contains_any(lower, {"wrong environment", "different environment"})) return 5;
  if (contains_any(lower, {"revoked", "invalid_grant"})) return 4;
  if (contains_any(lower, {"offline", "network is unavailable", "waiting for another process"})) return 6;
  if (contains_any(lower, {"refresh failed"})) return 7;
  if (contains_any(lower, {"expired but is refreshable", "expired-refreshable"})) return 3;
  if (contains_any(lower, {"expired", "refresh token"})) return 2;
  if (contains_any(lower, {"no oauth session", "sign in required"})) return 1;
  return 0;
}

std::uint8_t classify_cli_failure(const CliJobOutput& output) {
  if (std::holds_alternative<JobCliNotFound>(output)) return 0;
  if (std::holds_alternative<JobDeadlineExceeded>(output)) return 8;
  const auto* exited = std::get_if<JobExited>(&output);
  if (exited == nullptr) return 9;
  if (is_offline_text(lowered(exited->stderr_text))) return 6;
  if (is_auth_error_text(exited->exit_code, exited->stderr_text)) {
    // Classes 0 and 1 both read as "workspace not connected".
    const std::uint8_t account = classify_auth_error_text(exited->stderr_text);
    return account == 0 ? std::uint8_t{1} : account;
  }
  return 9;
}

SkillsStatus refresh_skills_list(const CliJobOutput& output) {
  SkillsStatus status;
  if (std::holds_alternative<JobCanceled>(output)) return status;
  if (std::holds_alternative<JobCliNotFound>(output)) {
    status.tag = 1;
    return status;
  }
  const auto* exited = std::get_if<JobExited>(&output);
  if (exited == nullptr) {
    status.tag = 3;
    return status;
  }
  if (exited->exit_code == 0) {
    auto doc = json::parse(exited->stdout_text);
    if (!doc || !is_skills_document(*doc)) {
      status.tag = 4;
      return status;
    }
    status.tag = lists_empty(*doc) ? 5 : 6;
    status.list = std::move(*doc);
    return status;
  }
  const std::string lower = lowered(exited->stderr_text);
  if (is_offline_text(lower)) {
    status.tag = 2;
    status.kind = 6;
  } else if (is_auth_error_text(exited->exit_code, exited->stderr_text)) {
    status.tag = 2;
    status.kind = classify_auth_error_text(exited->stderr_text);
  } else {
    status.tag = 3;
  }
  return status;
}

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

bool should_queue_runtime_report(RuntimeReportLedger& ledger, const json::Value& list, Clock::time_point now) {
  if (ledger.pending == list) return false;
  if (ledger.last_sent == list && ledger.last_sent_at && now - *ledger.last_sent_at < std::chrono::seconds(300)) {
    return false;
  }
  ledger.pending = list;
  return true;
}

CliJobOutput run_skills_list(bool attended, std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  PreparedCommand command;
  command.program = "quillmesh";
  command.args = {"skills", "list", "--json"};
  apply_refresh_policy(command, attended ? RefreshPolicy::attended : RefreshPolicy::tray_owned);
  return run_prepared_command(command, timeout, cancel);
}

SkillsStatus read_supervisor_state(TickContext& context) {
  std::lock_guard lock(context.state_mutex);
  return context.supervisor_state;
}

std::pair<Clock::time_point, std::uint32_t> TickHooks::refresh_status(bool attended, std::uint32_t failures) {
  TickContext& c = *m_context;
  const auto skip = [&] { return std::pair{Clock::now() + timing->poll_interval, failures}; };
  if (core->stop_requested.load() || core->paused.load()) return skip();
  core->cancel_requested->store(false);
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
  if (core->env_switches_in_flight->load() != 0) {
    stop_diagnostics(2);
  } else if (listed) {
    if (status.api_base() == c.production_api_base) {
      if (c.outlets.start_diagnostics) c.outlets.start_diagnostics();
    } else {
      stop_diagnostics(2);
    }
  } else if (status.tag == 2 && status.kind != 3 && status.kind != 6 && status.kind != 7) {
    stop_diagnostics(2);
  }
  if (listed) c.last_skills_refresh_at = c.unix_now();

  bool same = false;
  {
    std::lock_guard lock(c.state_mutex);
    same = c.supervisor_state.same_as(status);
    c.supervisor_state = status;
  }
  core->skills_check_running = false;
  if (attended || !same) {
    SkillsStatus marked = status;
    marked.attended = attended;
    if (c.outlets.publish_skills) c.outlets.publish_skills(marked, attended);
  }
  if (listed) {
    const std::string base = status.api_base();
    set_attention_source(c, base);
    update_joined_rooms_source(c, base);
    report_runtimes_of(*status.list, false);
    return {Clock::now() + timing->poll_interval, 0};
  }
  const std::uint32_t next_failures = saturating_add_one(failures);
  // The refresh's back-off has no floor while the event stream is connected.
  return {Clock::now() + next_poll_interval(*timing, false, false, next_failures), next_failures};
}

void TickHooks::publish_skills_check_result(bool attended) {
  SkillsStatus status = read_supervisor_state(*m_context);
  status.attended = attended;
  if (m_context->outlets.publish_skills) m_context->outlets.publish_skills(status, attended);
}

void TickHooks::report_runtimes(const json::Value& skills) { report_runtimes_of(skills, true); }

void TickHooks::report_runtimes_of(const json::Value& list, bool force) {
  TickContext& c = *m_context;
  if (!force) {
    std::lock_guard lock(c.ledger_mutex);
    if (!should_queue_runtime_report(c.ledger, list, Clock::now())) return;
  }
  const auto clear_pending = [&] {
    if (c.ledger.pending == list) c.ledger.pending.reset();
  };
  if (core->stop_requested.load() || core->paused.load()) {
    std::lock_guard lock(c.ledger_mutex);
    clear_pending();
    return;
  }
  std::string base;
  if (const auto* value = list.find("api_base"); value != nullptr && value->is_string()) base = value->as_string();
  const CliJobOutput output = c.runtime_report
                                  ? c.runtime_report(base, timing->read_timeout, core->cancel_requested)
                                  : run_runtime_report_cli(base, timing->read_timeout, core->cancel_requested);
  const auto* exited = std::get_if<JobExited>(&output);
  const bool sent = exited != nullptr && exited->exit_code == 0;
  std::lock_guard lock(c.ledger_mutex);
  clear_pending();
  if (sent) {
    c.ledger.last_sent = list;
    c.ledger.last_sent_at = Clock::now();
  }
}

void TickHooks::stop_diagnostics(int reason) {
  if (m_context->outlets.stop_diagnostics) m_context->outlets.stop_diagnostics(reason);
}

int TickHooks::classify_cli_failure(const JobExited& exited) { return supervisor::classify_cli_failure(exited); }

}  // namespace qm::tray::supervisor
