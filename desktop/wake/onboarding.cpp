// The onboarding wake: tool choice, the first-run agent's start and the pass.
#include "desktop/wake/onboarding.hpp"

#include <cstdio>
#include <limits>

#include "core/agents/agent_discovery.hpp"
#include "core/agents/live_sessions.hpp"
#include "core/agents/runtime_launch.hpp"
#include "core/agents/wake_policy.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/machine_identity.hpp"
#include "core/telemetry/relay_files.hpp"
#include "desktop/supervisor/runners.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/json_members.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/runtime_ops.hpp"

namespace qm::tray::wake {

namespace {

using supervisor::JobCanceled;
using supervisor::JobExited;

// A missing member and a member of another type both give null, so callers need one test for the
// two.
const json::Object* object_of(const json::Value* value) { return value != nullptr ? value->if_object() : nullptr; }

// Strict on type: a missing member, the string "true" or the number 1 all count as false.
bool true_member(const json::Value* object, std::string_view key) {
  const json::Value* found = object != nullptr ? member(*object, key) : nullptr;
  return found != nullptr && found->is_bool() && found->as_bool();
}

// The pointer reaches into `output`, so the caller must keep that object alive while using it. A
// canceled job and a nonzero exit both give null.
const JobExited* exited_zero(const CliJobOutput& output) {
  const auto* exited = std::get_if<JobExited>(&output);
  return exited != nullptr && exited->exit_code == 0 ? exited : nullptr;
}

// A label that is not in the table is taken as its own program name. The view may therefore point
// into the argument, which must outlive it.
std::string_view program_of(std::string_view label) {
  for (const auto& known : kKnownRuntimes) {
    if (known.runtime_label == label) return known.program;
  }
  return label;
}

// Quotes every word and escapes quotes and backslashes, so that a path with a space stays one word
// when split_launch_template splits the joined command again: a b"c becomes "a b\"c".
std::string quote_word(std::string_view word) {
  std::string out = "\"";
  for (const char c : word) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// `dir` without trailing slashes (the root stays "/").
std::string normalized_dir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

void log_line(const char* text) { std::fputs(text, stderr); }

}  // namespace

// The home folder is moved into the closure, so the jobs do not depend on the caller's string. The
// search path is asked for again on each call, and an absent or empty home gives no environment,
// which detect_onboarding_runtimes turns into SetupRequired.
OnboardingWakeJobs onboarding_cli_jobs(std::optional<std::string> home) {
  OnboardingWakeJobs jobs;
  jobs.setup_status = supervisor::onboarding_setup_status;
  jobs.tool_environment = [home = std::move(home)]() -> std::optional<ToolEnvironment> {
    if (!home || home->empty()) return std::nullopt;
    ToolEnvironment env = tool_environment(*home);
    env.path_dirs = agent_cli_search_path();
    return env;
  };
  jobs.claim = supervisor::claim_onboarding_wake;
  jobs.claim_wake = supervisor::claim_onboarding_wake_for;
  jobs.ack = supervisor::ack_onboarding_wake;
  jobs.claim_failure = supervisor::report_onboarding_claim_failure;
  return jobs;
}

// Only schema 1 is understood; any other report counts as signed out. A missing revocation state
// is accepted, since only "pending" refuses.
bool setup_status_signed_in(const json::Value& report) {
  const json::Value* schema = member(report, "schema");
  if (schema == nullptr || schema->to_i64() != 1) return false;
  const json::Value* auth = member(report, "authentication");
  if (object_of(auth) == nullptr) return false;
  if (string_member(*auth, "state") != "valid") return false;
  return string_member(*auth, "revocation") != "pending";
}

// Needs two things: the client is listed in the completion, if a client list is there at all, and
// some tool entry is configured with a usable credential. `now` is in seconds, like the parsed
// expiry.
bool onboarding_client_ready(const json::Value& report, std::string_view key, std::int64_t now) {
  const json::Value* completion = member(report, "completion");
  // A list that is absent sets no condition, but one that is present and neither a string nor an
  // array lists nobody and so refuses.
  if (const json::Value* clients = object_of(completion) != nullptr ? member(*completion, "clients") : nullptr) {
    bool listed = false;
    if (clients->is_string()) {
      std::string_view rest = clients->as_string();
      while (!listed) {
        const auto comma = rest.find(',');
        listed = trim_unicode_whitespace(rest.substr(0, comma)) == key;
        // Must come before the prefix is removed: npos + 1 is 0, so the last item would be
        // compared for ever. With "claude, codex" and the key "codex", the second round compares "
        // codex" after trimming and matches.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (clients->is_array()) {
      for (const auto& element : clients->as_array())
        listed = listed || (element.is_string() && element.as_string() == key);
    }
    if (!listed) return false;
  }
  const json::Value* tools = member(report, "tools");
  if (tools == nullptr || !tools->is_array() || tools->as_array().empty()) return false;
  // An entry that falls short is passed over rather than ending the search, so a later entry for
  // the same tool can still qualify.
  for (const auto& tool : tools->as_array()) {
    if (!tool.is_object() || string_member(tool, "tool") != key || string_member(tool, "state") != "configured") {
      continue;
    }
    const json::Value* credential = member(tool, "credential");
    if (object_of(credential) == nullptr) continue;
    const auto state = string_member(*credential, "state");
    if (state != "signed_in" && state != "unsupported_server") continue;
    const auto expires = string_member(*credential, "expiresAt");
    // A credential without an expiry counts as lasting. One with an expiry must parse and lie
    // strictly ahead: with `now` at 100, an expiry of 100 is refused and 101 is accepted.
    if (!expires) return true;
    const auto at = parse_rfc3339_seconds(*expires);
    if (at && *at > now) return true;
  }
  return false;
}

// Turns a registry entry into a command whose first word is the program actually found, with the
// folder to run it in. A disabled entry, an empty template, no folder or no program gives none.
std::optional<ResolvedLaunchCommand> resolve_runtime_launch_command(const std::vector<RuntimeEntry>& entries,
                                                                    std::string_view label,
                                                                    const ToolEnvironment& env) {
  const RuntimeEntry* entry = find_runtime_entry(entries, label);
  if (entry == nullptr || !entry->enabled) return std::nullopt;
  auto words = split_launch_template(entry->launch_command_template);
  if (!words || words->empty()) return std::nullopt;
  std::string directory =
      entry->working_directory && !entry->working_directory->empty() ? *entry->working_directory : env.home;
  if (directory.empty()) return std::nullopt;
  const std::string& word = words->front();
  std::optional<std::string> program;
  // A word with a slash is looked up against the working directory alone. A bare name is searched
  // for in the PATH folders first and then in the tool's install folders, so PATH wins when both
  // have it.
  if (word.find('/') != std::string::npos) {
    program = find_program_in_dirs(word, directory, {}, false, {});
  } else {
    std::vector<std::string> dirs = env.path_dirs;
    for (auto& dir : agent_install_dirs(program_of(label), env)) dirs.push_back(std::move(dir));
    program = find_program_in_dirs(word, "", dirs, false, {});
  }
  if (!program) return std::nullopt;
  (*words)[0] = *program;
  // Each word is quoted again because the command is handed on as one string and split later:
  // /opt/a b/codex and --x become "/opt/a b/codex" "--x".
  std::string command;
  for (const auto& w : *words) command += (command.empty() ? "" : " ") + quote_word(w);
  return ResolvedLaunchCommand{std::move(command), std::move(directory)};
}

// Compares all words but the first, so a command that differs from the default only in where its
// program lies still has the default shape. Equal sizes and a non-empty list are checked first
// because the comparison starts at the second word and reads as many from both.
bool template_has_default_shape(std::string_view label, std::string_view command) {
  const auto fallback = runtime_launch_template(label);
  if (!fallback) return false;
  const auto ours = split_launch_template(command);
  const auto theirs = split_launch_template(*fallback);
  if (!ours || !theirs || ours->size() != theirs->size() || ours->empty()) return false;
  return std::equal(ours->begin() + 1, ours->end(), theirs->begin() + 1);
}

// Gives a launch spec for the first runtime that passes every check, in registry order. Otherwise
// it tells apart a finished setup with nothing to start (NoOnboardingRuntime) from one that is not
// finished (SetupRequired). The difference matters to claim_and_launch: the first still claims the
// wake and fails it, the second leaves it unclaimed. A job that is canceled or fails, a bad report
// and an unreadable registry all count as SetupRequired.
OnboardingRuntimeSelection detect_onboarding_runtimes(const std::optional<std::string>& state_dir,
                                                      const OnboardingWakeJobs& jobs, std::chrono::milliseconds timeout,
                                                      const CancelFlag& cancel, std::int64_t now) {
  if (!state_dir || !jobs.setup_status || !jobs.tool_environment) return SetupRequired{};
  const CliJobOutput status = jobs.setup_status(timeout, cancel);
  const JobExited* exited = exited_zero(status);
  if (exited == nullptr) return SetupRequired{};
  const auto report = json::parse(exited->stdout_text);
  if (!report) return SetupRequired{};
  const std::optional<ToolEnvironment> env = jobs.tool_environment();
  if (!env) return SetupRequired{};
  const std::string registry_path = join_path(*state_dir, kRuntimeRegistryFileName);
  (void)register_detected_runtimes(registry_path, *env);
  // Loaded after the detection above, whose result is not looked at: only a registry that cannot
  // be loaded ends the choice.
  const auto registry = load_runtime_registry(registry_path);
  if (!registry) return SetupRequired{};
  const std::vector<RuntimeEntry>& entries = registry->runtimes;

  const bool signed_in = setup_status_signed_in(*report);
  const json::Value* completion = member(*report, "completion");
  const json::Value* tools = member(*report, "tools");
  if (signed_in && !true_member(completion, "no_tools") && tools != nullptr && tools->is_array() && !entries.empty()) {
    for (const RuntimeEntry& entry : entries) {
      if (!entry.enabled) continue;
      // The setup report and the registry name this tool differently, so the label is mapped
      // before the two are matched.
      const std::string key = entry.runtime_label == "claude-code" ? "claude" : entry.runtime_label;
      if (!onboarding_client_ready(*report, key, now)) continue;
      // Looked for over all tool entries: the entry that says the program is available need not be
      // the one that onboarding_client_ready accepted.
      const bool cli_available = std::any_of(tools->as_array().begin(), tools->as_array().end(), [&](const auto& t) {
        return t.is_object() && string_member(t, "tool") == key && true_member(&t, "cli_available");
      });
      if (!cli_available) continue;
      const auto resolved = resolve_runtime_launch_command(entries, entry.runtime_label, *env);
      if (!resolved) continue;
      // The command was joined from quoted words, so it is split again to get the program's path,
      // whose folder leads the PATH.
      const auto words = split_launch_template(resolved->command);
      if (!words || words->empty()) continue;
      // The agent's PATH: the program's own folder, this machine's PATH, then
      // the tool's install folders; empty entries are left out, so that no
      // lookup of the agent depends on its working directory.
      std::vector<std::string> dirs;
      const auto add = [&](const std::string& dir) {
        if (dir.empty()) return;
        // The first mention of a folder keeps its place; later spellings of the same path are
        // dropped.
        const bool listed =
            std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return same_path_lexically(d, dir); });
        if (!listed) dirs.push_back(normalized_dir(dir));
      };
      add(parent_path(words->front()));
      for (const auto& dir : env->path_dirs) add(dir);
      for (const auto& dir : agent_install_dirs(program_of(entry.runtime_label), *env)) add(dir);
      std::string path;
      bool usable = true;
      for (const auto& dir : dirs) {
        // A colon separates PATH entries, so a folder such as "/opt/a:b" would be read as "/opt/a"
        // and the relative "b". The whole runtime is passed over rather than started with such a
        // path.
        usable = usable && dir.find(':') == std::string::npos;
        path += (path.empty() ? "" : ":") + dir;
      }
      if (!usable || !json::is_valid_utf8(path)) continue;
      return OnboardingLaunchSpec{
          entry.runtime_label, resolved->command, resolved->working_directory, {{"PATH", path}}};
    }
  }
  // Reached when no runtime could be launched. A completed setup without tools, or one whose
  // usable runtime is ready but could not be prepared for a start, has nothing left for the user
  // to set up.
  if (signed_in && true_member(completion, "complete")) {
    if (true_member(completion, "no_tools")) return NoOnboardingRuntime{};
    for (const auto& known : kKnownRuntimes) {
      const std::string key = known.runtime_label == "claude-code" ? "claude" : std::string(known.runtime_label);
      if (is_usable_runtime(entries, known.runtime_label) && onboarding_client_ready(*report, key, now)) {
        return NoOnboardingRuntime{};
      }
    }
  }
  return SetupRequired{};
}

bool has_active_onboarding_wake(const WakeActivationState& state) {
  for (const auto& [key, launch] : state.live_launches) {
    if (launch.candidate.event_type == kOnboardingEventType) return true;
  }
  return false;
}

// Prepares the command without the activation lock, then holds that lock from the check for an
// active onboarding wake until the ledger is written. Two callers therefore cannot both find no
// active wake and both start an agent.
OnboardingLaunchOutcome launch_onboarding_agent(const WakeRuntimeContext& context, const OnboardingLaunchSpec& spec,
                                                const std::string& workspace_id, const std::string& wake_id,
                                                const std::string& lease_id) {
  if (!context.state_dir || !context.activation) return OnboardingLaunchOutcome::Unavailable;
  const std::string& dir = *context.state_dir;
  const EffectiveWakePolicy policy =
      effective_wake_policy(load_wake_policy_store(join_path(dir, kWakePolicyFileName)), workspace_id, "");
  const std::uint64_t now = context.now();

  WakeCandidate candidate;
  candidate.workspace_id = workspace_id;
  candidate.event_id = wake_id;
  candidate.event_type = std::string(kOnboardingEventType);
  candidate.target_runtime = spec.runtime_label;
  candidate.observed_at = now;

  // One id serves three places for claude-code: the --session-id argument, the search for a live
  // session marker and the launch's agent_session. They must stay the same value.
  const std::string session_id = context.ops.new_uuid ? context.ops.new_uuid() : random_uuid_v4();
  const auto words = split_launch_template(spec.launch_command_template);
  if (!words || words->empty()) return OnboardingLaunchOutcome::NoProgram;
  std::vector<std::string> arguments;
  bool built_in = false;
  // Only a command of the default shape is replaced by the built-in arguments; a template the user
  // has changed runs word for word. The built-in form keeps an absolute program path and otherwise
  // falls back to the known program name.
  if (template_has_default_shape(spec.runtime_label, spec.launch_command_template) &&
      (spec.runtime_label == "codex" || spec.runtime_label == "claude-code")) {
    const std::string program =
        words->front().starts_with('/') ? words->front() : std::string(program_of(spec.runtime_label));
    if (spec.runtime_label == "codex") {
      arguments = {program, "--sandbox", "workspace-write"};
    } else {
      arguments = {program, "--allowedTools", "mcp__quill-mesh", "--session-id", session_id};
    }
    built_in = true;
  } else {
    arguments = *words;
  }

  auto guard = context.activation->lock();
  if (!guard) return OnboardingLaunchOutcome::Unavailable;
  WakeActivationState& state = **guard;
  if (has_active_onboarding_wake(state)) return OnboardingLaunchOutcome::AlreadyActive;
  // The turn expected next: with 3 submitted and 2 completed turns it is 4, and without a marker
  // it is 1. At the largest value it stays there instead of wrapping to 0.
  std::uint64_t expected_turn = 1;
  if (built_in && spec.runtime_label == "claude-code") {
    const LiveSessionLedger live = load_live_session_ledger(join_path(dir, kLiveSessionsFileName));
    if (const LiveSessionMarker* marker = find_live_session_marker(live, session_id, spec.runtime_label)) {
      const std::uint64_t done = std::max(marker->submitted_turns, marker->completed_turns);
      expected_turn = done == std::numeric_limits<std::uint64_t>::max() ? done : done + 1;
    }
  }
  WakeForkLaunch launch;
  launch.command = std::move(arguments);
  launch.working_directory = spec.working_directory;
  // Set only where the id was really passed on the command line; the codex arguments and a custom
  // template carry none.
  if (built_in && spec.runtime_label == "claude-code") launch.agent_session = session_id;
  launch.trigger = WakeTrigger::user_action;
  launch.child_timeout = policy.limits.child_timeout_seconds;
  launch.interactive = built_in;
  launch.turn_baseline = expected_turn;
  // The lease travels with the launch, because settle_notes needs a lease to acknowledge a wake
  // whose agent did not join.
  launch.onboarding_note = lease_id;
  launch.env = spec.env;
  // The candidate is copied from nothing later, and the ledger is written whether or not the start
  // succeeded, still under the lock.
  const bool started = launch_wake_fork(context, state, candidate, std::move(launch), now);
  (void)write_wake_run_ledger(state, context);
  return started ? OnboardingLaunchOutcome::Started : OnboardingLaunchOutcome::LaunchFailed;
}

// Status and code are replaced together under the mutex, so a reader that holds it never sees a
// new status beside an old code.
void set_onboarding_projection(OnboardingWakeCell& cell, std::string status, std::string failure_code) {
  std::lock_guard lock(cell.mutex);
  cell.projection = {std::move(status), std::move(failure_code)};
}

// The order of the tests decides: connection trouble on standard error wins over an error code in
// the output, and that wins over sign-in words on standard error. For example, a text with both
// "OAuth" and "network is unavailable" is a network_error. Output that is not JSON just falls
// through to the later tests.
std::string classify_claim_failure(const JobExited& exited) {
  const std::string& err = exited.stderr_text;
  if (err.find("could not reach the Quillmesh server") != std::string::npos ||
      err.find("network is unavailable") != std::string::npos) {
    return "network_error";
  }
  if (const auto parsed = json::parse(exited.stdout_text)) {
    const json::Value* error = member(*parsed, "error");
    const auto code = object_of(error) != nullptr ? string_member(*error, "code") : std::nullopt;
    if (code == "forbidden" || code == "unauthorized") return "auth_error";
  }
  if (err.find("OAuth") != std::string::npos || err.find("not connected") != std::string::npos) return "auth_error";
  return "cli_error";
}

// The acknowledgement's result is dropped: the projection shows the failure even when the command
// could not deliver it.
void fail_onboarding_wake(OnboardingWakeCell& cell, const OnboardingWakeJobs& jobs, const std::string& wake_id,
                          const std::string& lease_id, const std::string& workspace_id, const std::string& code,
                          std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  if (jobs.ack) (void)jobs.ack(wake_id, lease_id, workspace_id, "failed", code, timeout, cancel);
  set_onboarding_projection(cell, "failed", code);
}

namespace {

constexpr std::string_view kTitle = kFirstRunAgentTitle;

OnboardingNotice notice(std::string_view body) { return {std::string(kTitle), std::string(body)}; }

// Whether the command-line program refused because its sign-in belongs to
// another environment than the active one (a sign-in that is there).
bool signed_in_elsewhere(std::string_view error_text) {
  return error_text.find("different environment") != std::string_view::npos ||
         error_text.find("wrong environment") != std::string_view::npos;
}

// The error text matters only for auth_error, where it tells a missing sign-in from one for
// another environment. Codes without a sentence of their own, such as cli_error, get the last one.
std::string_view claim_failure_body(std::string_view code, std::string_view error_text = {}) {
  if (code == "auth_error" && signed_in_elsewhere(error_text)) {
    return "The app is signed in to a different Quillmesh environment, so the first-run agent could not start. "
           "Select the environment of this workspace, then retry from the web guide.";
  }
  if (code == "auth_error") {
    return "The app is not signed in, so the first-run agent could not start. Sign in to the app, then retry from "
           "the web guide.";
  }
  if (code == "network_error") {
    return "The app cannot reach Quillmesh, so the first-run agent did not start. It will try again when the "
           "connection returns.";
  }
  if (code == "no_wake_for_pending_journey") {
    return "The first-run agent did not start because no start request was found. Retry from the web guide.";
  }
  return "The app could not start the first-run agent. It will try again.";
}

// One object carries out one pass and collects its notices; what must last from pass to pass lives
// in the cell. It keeps references only, so the context, jobs and run must outlive it, and
// context.onboarding must not be null because the constructor dereferences it. `run` moves the
// notices out, so it is meant for a single call.
class OnboardingPass {
 public:
  OnboardingPass(const WakeRuntimeContext& context, const OnboardingWakeJobs& jobs, const OnboardingPassRun& run)
      : m_context(context), m_cell(*context.onboarding), m_jobs(jobs), m_run(run) {}

  std::vector<OnboardingNotice> run() {
    // Lowered first, since a flag still raised from earlier would cancel this pass's jobs. When
    // stop or hold is set it is raised again and no job runs.
    if (m_run.cancel) m_run.cancel->store(false);
    if (m_run.stop || m_run.hold) {
      if (m_run.cancel) m_run.cancel->store(true);
      return {};
    }
    // Comes before the check for an active wake, so that earlier launches are settled even when
    // nothing new may be started.
    settle_notes();
    if (active()) return std::move(m_notices);
    // exchange returns the old value, so of two passes at once only one goes on to claim; the
    // other leaves with just the notices from settling.
    if (m_cell.pass_running.exchange(true)) return std::move(m_notices);
    claim_and_launch();
    m_cell.pass_running.store(false);
    return std::move(m_notices);
  }

 private:
  CliJobOutput ack(const std::string& wake, const std::string& lease, const std::optional<std::string>& workspace,
                   const std::string& state, const std::optional<std::string>& code) {
    // A missing job counts as canceled, which is no zero exit: claim_and_launch then takes the
    // "launching" step as rejected and starts nothing.
    if (!m_jobs.ack) return JobCanceled{};
    return m_jobs.ack(wake, lease, workspace, state, code, m_run.timeout, m_run.cancel);
  }

  // A lock that cannot be had reads as not active here. That does not lead to a start, because
  // launch_onboarding_agent takes the lock itself and answers Unavailable when it fails.
  bool active() {
    if (!m_context.activation) return false;
    auto guard = m_context.activation->lock();
    return guard && has_active_onboarding_wake(**guard);
  }

  void settle_notes() {
    std::vector<OnboardingSettlementNote> notes;
    if (m_context.activation) {
      // The notes are taken out in one exchange and the lock is released at the end of this
      // statement, so the acknowledgements below, which run commands, do not hold up other users
      // of the activation state.
      if (auto guard = m_context.activation->lock()) notes = std::exchange((*guard)->onboarding_notes, {});
    }
    for (const auto& note : notes) {
      const CliJobOutput output = ack(note.event_id, note.note, note.workspace_id, "failed", "agent_did_not_join");
      const auto* exited = std::get_if<JobExited>(&output);
      if (exited != nullptr && exited->exit_code == 0) {
        // Shown only once the acknowledgement was accepted, so the projection does not claim a
        // failure that was refused.
        set_onboarding_projection(m_cell, "failed", "agent_did_not_join");
        m_cell.setup_complete_pending.store(false);
        clear_note();
        m_notices.push_back(
            notice("The coding agent did not open the thread. If it asked to authorize Quillmesh, approve it, then "
                   "retry from the web guide."));
        continue;
      }
      if (exited != nullptr && exited->exit_code) {
        // A refusal that reports "agent_joined" means the agent arrived after all, so there is
        // neither a failure to show nor anything to log.
        if (const auto reply = json::parse(exited->stdout_text);
            reply && string_member(*reply, "state") == "agent_joined") {
          continue;
        }
      }
      log_line("[quillmesh-tray] onboarding wake: the agent_did_not_join acknowledgement was rejected\n");
    }
  }

  void clear_note() {
    std::lock_guard lock(m_cell.note_mutex);
    m_cell.note_settlement.reset();
  }
  // Holds the code whose report got no answer, so that should_report lets a later pass try it
  // again although the code is already on show.
  void remember_note(const std::string& code) {
    std::lock_guard lock(m_cell.note_mutex);
    m_cell.note_settlement = code;
  }
  bool shown(const std::string& code) {
    std::lock_guard lock(m_cell.mutex);
    return m_cell.projection.status == "claim_failed" && m_cell.projection.failure_code == code;
  }
  // A code not on show is reported; one on show is reported again only if its last report went
  // unanswered. So a repeated cli_error that was answered sends nothing more. `shown` lets go of
  // its mutex before note_mutex is taken, so the two are not held together.
  bool should_report(const std::string& code) {
    if (!shown(code)) return true;
    std::lock_guard lock(m_cell.note_mutex);
    return m_cell.note_settlement == code;
  }
  // 0: a journey noted it, 1: no journey waits, 2: no answer.
  int report(const std::string& code) {
    if (!m_jobs.claim_failure) return 2;
    const CliJobOutput output = m_jobs.claim_failure(code, m_run.timeout, m_run.cancel);
    const JobExited* exited = exited_zero(output);
    if (exited == nullptr) return 2;
    const auto reply = json::parse(exited->stdout_text);
    const json::Value* noted = reply ? member(*reply, "noted") : nullptr;
    // Only a true or false `noted` is an answer; an output without one is treated like a command
    // that failed, and so is retried.
    if (noted == nullptr || !noted->is_bool()) return 2;
    return noted->as_bool() ? 0 : 1;
  }

  void claim_failure(const std::string& code, std::string_view error_text = {}) {
    // Read before the projection is set below; afterwards it would always be true and no notice
    // would ever appear. The user is told once while the same code stays on show, however many
    // passes fail.
    const bool was_shown = shown(code);
    if (should_report(code)) {
      if (report(code) == 2) {
        remember_note(code);
      } else {
        clear_note();
      }
    }
    set_onboarding_projection(m_cell, "claim_failed", code);
    if (!was_shown) m_notices.push_back(notice(claim_failure_body(code, error_text)));
  }

  // Handles a finished setup for which no wake was found. Unlike claim_failure, it treats the
  // answer that no journey waits as a normal end: the pending mark is cleared, the projection
  // becomes "none-pending" and no notice is given.
  void missing_wake() {
    const std::string code = "no_wake_for_pending_journey";
    if (!should_report(code)) return;
    const bool was_shown = shown(code);
    const int result = report(code);
    if (result == 1) {
      clear_note();
      m_cell.setup_complete_pending.store(false);
      set_onboarding_projection(m_cell, "none-pending");
      return;
    }
    if (result == 0) {
      clear_note();
    } else {
      remember_note(code);
    }
    set_onboarding_projection(m_cell, "claim_failed", code);
    if (!was_shown) m_notices.push_back(notice(claim_failure_body(code)));
  }

  // Goes from choice to claim, to the "launching" acknowledgement, to the start and the final
  // state. Before the claim it can leave without trace on the wake; after it, a failure to start
  // is acknowledged with the wake and lease ids that the claim returned.
  void claim_and_launch() {
    if (!m_context.state_dir) return;
    const OnboardingRuntimeSelection selection = detect_onboarding_runtimes(
        m_context.state_dir, m_jobs, m_run.timeout, m_run.cancel, static_cast<std::int64_t>(m_context.now()));
    // Left before the claim, so the wake is not taken while the setup is unfinished. The state is
    // shown only if a completed setup is waiting for its agent.
    if (std::holds_alternative<SetupRequired>(selection)) {
      if (m_cell.setup_complete_pending.load()) set_onboarding_projection(m_cell, "setup-required");
      return;
    }
    const auto device = load_machine_identity(*m_context.state_dir);
    if (!device || !m_jobs.claim) return;
    const CliJobOutput output = m_jobs.claim(*device, m_run.timeout, m_run.cancel);
    // A cancellation is no failure: the projection stays as it was and nothing is reported.
    if (std::holds_alternative<JobCanceled>(output)) return;
    const auto* exited = std::get_if<JobExited>(&output);
    if (exited == nullptr) return claim_failure("cli_error");
    if (exited->exit_code != 0) return claim_failure(classify_claim_failure(*exited), exited->stderr_text);
    const auto reply = json::parse(exited->stdout_text);
    if (!reply) return;
    // Only an explicit null says that no wake waits. A reply without the member goes on to the id
    // checks, which refuse it if any id is absent.
    if (const json::Value* wake = member(*reply, "wake"); wake != nullptr && wake->is_null()) {
      if (m_cell.setup_complete_pending.load()) {
        missing_wake();
      } else {
        set_onboarding_projection(m_cell, "none-pending");
      }
      return;
    }
    const auto wake_id = string_member(*reply, "wakeId");
    const auto lease_id = string_member(*reply, "leaseId");
    const auto workspace_id = string_member(*reply, "workspaceId");
    const auto prompt_kind = string_member(*reply, "promptKind");
    if (!wake_id || !lease_id || !workspace_id || !prompt_kind) return;
    // A wake of another kind is reported through protocol_failed and is neither acknowledged nor
    // launched.
    if (*prompt_kind != kOnboardingEventType) {
      m_context.protocol_failed();
      return;
    }
    // Checked before either id is passed to an acknowledgement or a launch.
    if (!supervisor::valid_wake_id(*wake_id) || !supervisor::valid_wake_id(*lease_id)) return;

    set_onboarding_projection(m_cell, "launching");
    // From here on the setup has its wake, so a later empty claim must not be taken for a missing
    // one.
    m_cell.setup_complete_pending.store(false);
    clear_note();
    // The agent starts only after this acknowledgement is accepted; a rejected or canceled one
    // returns the projection to "idle".
    if (!exited_zero(ack(*wake_id, *lease_id, *workspace_id, "launching", std::nullopt))) {
      log_line("[quillmesh-tray] onboarding wake: the launching acknowledgement was rejected; not launching\n");
      set_onboarding_projection(m_cell, "idle");
      return;
    }
    // SetupRequired was handled above, so a missing spec means NoOnboardingRuntime. It is failed
    // only now because the acknowledgement needs the ids from the claim.
    const auto* spec = std::get_if<OnboardingLaunchSpec>(&selection);
    if (spec == nullptr) {
      fail_onboarding_wake(m_cell, m_jobs, *wake_id, *lease_id, *workspace_id, "no_runtime", m_run.timeout,
                           m_run.cancel);
      m_notices.push_back(notice(kNoRuntimeBody));
      return;
    }
    switch (launch_onboarding_agent(m_context, *spec, *workspace_id, *wake_id, *lease_id)) {
      // Neither outcome says that this agent failed, so no "failed" acknowledgement is sent and
      // the user gets no notice.
      case OnboardingLaunchOutcome::Unavailable:
      case OnboardingLaunchOutcome::AlreadyActive:
        log_line("[quillmesh-tray] onboarding wake: activation is unavailable; not launching\n");
        set_onboarding_projection(m_cell, "idle");
        return;
      case OnboardingLaunchOutcome::NoProgram:
        fail_onboarding_wake(m_cell, m_jobs, *wake_id, *lease_id, *workspace_id, "no_runtime", m_run.timeout,
                             m_run.cancel);
        m_notices.push_back(notice(kNoRuntimeBody));
        return;
      case OnboardingLaunchOutcome::LaunchFailed:
        fail_onboarding_wake(m_cell, m_jobs, *wake_id, *lease_id, *workspace_id, "launch_failed", m_run.timeout,
                             m_run.cancel);
        m_notices.push_back(notice(kLaunchFailedBody));
        return;
      // The agent is already running here, so the result of the "started" acknowledgement does not
      // change the projection.
      case OnboardingLaunchOutcome::Started:
        (void)ack(*wake_id, *lease_id, *workspace_id, "started", std::nullopt);
        set_onboarding_projection(m_cell, "started");
        return;
    }
  }

  const WakeRuntimeContext& m_context;
  OnboardingWakeCell& m_cell;
  const OnboardingWakeJobs& m_jobs;
  const OnboardingPassRun& m_run;
  std::vector<OnboardingNotice> m_notices;
};

}  // namespace

// Without a cell there is nowhere to keep the state between passes, so nothing runs.
std::vector<OnboardingNotice> run_onboarding_wake(const WakeRuntimeContext& context, const OnboardingWakeJobs& jobs,
                                                  const OnboardingPassRun& run) {
  if (!context.onboarding) return {};
  return OnboardingPass(context, jobs, run).run();
}

}  // namespace qm::tray::wake
