// The worker's command-line runners.
#include "desktop/supervisor/runners.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <thread>

#include "core/state/origin.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"

namespace qm::tray::supervisor {

namespace {

// Builds `quillmesh` command lines for fixed jobs and runs each as a child process. A runner
// checks the values it is handed, has command_of put the arguments and the token-refresh
// environment together, and passes the result to run_prepared_command with the caller's timeout
// and cancel flag. Where a runner makes its own checks, a refused value gives JobCanceled before
// any process starts, the same answer as a raised cancel flag, so callers cannot tell the two
// apart. publish_room_presence stands outside this path: it spawns its child, returns no result
// and leaves the exit status to a reaper thread.
constexpr const char* kNoRefresh = "QM_SKILLS_NO_OAUTH_REFRESH";
constexpr const char* kRefreshOwner = "QM_SKILLS_OAUTH_REFRESH_OWNER";

// The program name is set here, so `args` starts at the first subcommand word. The policy goes
// onto a freshly made command, which matters because apply_refresh_policy assigns remove_env
// instead of adding to it.
PreparedCommand command_of(std::vector<std::string> args, RefreshPolicy policy) {
  PreparedCommand command;
  command.program = "quillmesh";
  command.args = std::move(args);
  apply_refresh_policy(command, policy);
  return command;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

// Applying a repair is the one kind that gets the longer-running job's limit; its dry run counts
// as an ordinary read.
std::chrono::milliseconds read_deadline(RendererReadKind kind, std::chrono::milliseconds read_timeout,
                                        std::chrono::milliseconds job_timeout) {
  return kind == RendererReadKind::RepairApply ? job_timeout : read_timeout;
}

// Not every kind asks for JSON: the doctor report and both repair forms are run without `--json`.
// RepairApply passes `--yes`, so unlike RepairDryRun it is not a mere preview.
std::vector<std::string> read_arguments(RendererReadKind kind) {
  using K = RendererReadKind;
  switch (kind) {
    case K::Version:
      return {"version", "--json"};
    case K::AutoupdateStatus:
      return {"skills", "sync", "--auto", "--json"};
    case K::TrayStatus:
      return {"tray", "status", "--json"};
    case K::EnvStatus:
      return {"status", "--json", "--env"};
    case K::RoomsStatus:
      return {"rooms", "status", "--json"};
    case K::RoomsList:
      return {"rooms", "list", "--json"};
    case K::Inbox:
      return {"inbox", "--json"};
    case K::DoctorReport:
      return {"doctor", "--report"};
    case K::RepairDryRun:
      return {"tray", "repair", "--dry-run"};
    case K::RepairApply:
      return {"tray", "repair", "--yes"};
    case K::WorkspaceList:
      return {"workspace", "list", "--json"};
    case K::SwitchOutcome:
      return {"tray", "switch-outcome", "--json"};
  }
  // Reached only when `kind` holds a value outside the cases above; command_of would then run the
  // program with no arguments.
  return {};
}

// The enumerator's numeric value is the index into kWords, so the order of the words must match
// the order of RendererReadKind. Inserting or moving an enumerator among the first seven would
// silently pair kinds with the wrong word. A value of 7 or more has no word and gives nullopt.
std::optional<std::string_view> read_serve_command(RendererReadKind kind) {
  static constexpr std::array<std::string_view, 7> kWords{
      "version", "autoupdate-status", "tray-status", "env-status", "rooms-status", "rooms-list", "inbox"};
  const auto i = static_cast<std::size_t>(kind);
  if (i < kWords.size()) return kWords[i];
  return std::nullopt;
}

void apply_refresh_policy(PreparedCommand& command, RefreshPolicy policy) {
  switch (policy) {
    case RefreshPolicy::keep:
      break;
    // Attended runs drop both variables, so a setting inherited from this process cannot reach the
    // child.
    case RefreshPolicy::attended:
      command.remove_env = {kNoRefresh, kRefreshOwner};
      break;
    // The no-refresh variable is set and any inherited owner is removed; tray_owned below differs
    // by naming "tray" as the owner.
    case RefreshPolicy::unattended:
      command.remove_env = {kRefreshOwner};
      command.set_env.emplace_back(kNoRefresh, "1");
      break;
    case RefreshPolicy::tray_owned:
      command.set_env.emplace_back(kNoRefresh, "1");
      command.set_env.emplace_back(kRefreshOwner, "tray");
      break;
  }
}

// Accepts 1 to 128 ASCII letters, digits, dots, dashes and underscores. Empty text fails, so
// run_room_events_cli needs a real event id to start after.
bool valid_room_token(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Checks the 36-character UUID layout, groups of 8-4-4-4-12 hex digits in either case, with dashes
// at indexes 8, 13, 18 and 23. Version and variant digits are not examined. Lease and workspace
// ids go through this check too.
bool valid_wake_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Same length and alphabet as a room token, but the first character must be a letter or digit:
// "mac-01" passes, while "-mac" or "--json" does not.
bool valid_device_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [&](char c) { return alnum(c) || c == '.' || c == '-' || c == '_'; });
}

CliJobOutput run_runtime_report_cli(const std::string& api_base, std::chrono::milliseconds timeout,
                                    const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  // The base becomes one argument word; only a server origin may be passed on.
  if (!parse_server_origin(api_base)) return JobCanceled{};
  // The pid sent is this process's own, not the child's, and the `keep` policy leaves the refresh
  // variables as they are.
  return run_prepared_command(
      command_of({"tray", "runtime-report", "--api-base", api_base, "--pid", std::to_string(::getpid())},
                 RefreshPolicy::keep),
      timeout, cancel);
}

CliJobOutput run_cli_read(RendererReadKind kind, bool attended, std::chrono::milliseconds timeout,
                          const CancelFlag& cancel) {
  return run_prepared_command(
      command_of(read_arguments(kind), attended ? RefreshPolicy::attended : RefreshPolicy::unattended), timeout,
      cancel);
}

CliJobOutput run_room_events_cli(const std::string& room_id, const std::string& after_event_id,
                                 std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_room_token(room_id) || !valid_room_token(after_event_id)) return JobCanceled{};
  return run_prepared_command(
      command_of({"rooms", "events", "--room", room_id, "--after-event-id", after_event_id, "--json"},
                 RefreshPolicy::unattended),
      timeout, cancel);
}

// Arguments are passed on unchecked, so callers validate outside values first. The policy is
// always unattended.
CliJobOutput run_cli_args(std::vector<std::string> args, std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  return run_prepared_command(command_of(std::move(args), RefreshPolicy::unattended), timeout, cancel);
}

CliJobOutput onboarding_setup_status(std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  return run_cli_args({"setup", "status", "--json"}, timeout, cancel);
}

CliJobOutput claim_onboarding_wake(const std::string& device_id, std::chrono::milliseconds timeout,
                                   const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_device_id(device_id)) return JobCanceled{};
  return run_cli_args({"onboarding", "wake", "claim", "--device-id", device_id, "--json"}, timeout, cancel);
}

CliJobOutput claim_onboarding_wake_for(const std::string& device_id, const std::string& wake_id,
                                       const std::string& workspace_id, std::chrono::milliseconds timeout,
                                       const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_device_id(device_id) || !valid_wake_id(wake_id) || !valid_wake_id(workspace_id)) return JobCanceled{};
  return run_cli_args({"onboarding", "wake", "claim", "--device-id", device_id, "--wake-id", wake_id, "--workspace",
                       workspace_id, "--json"},
                      timeout, cancel);
}

CliJobOutput ack_onboarding_wake(const std::string& wake_id, const std::string& lease_id,
                                 const std::optional<std::string>& workspace_id, const std::string& state,
                                 const std::optional<std::string>& failure, std::chrono::milliseconds timeout,
                                 const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_wake_id(wake_id) || !valid_wake_id(lease_id)) return JobCanceled{};
  if (workspace_id && !valid_wake_id(*workspace_id)) return JobCanceled{};
  // The state and failure code must agree: "launching" and "started" take no code, and "failed"
  // may come with one from the list or with none. For example, "started" with "no_runtime" is
  // refused, as is "failed" with an unlisted code.
  const bool ok_state =
      (one_of(state, {"launching", "started"}) && !failure) ||
      (state == "failed" && (!failure || one_of(*failure, {"no_runtime", "launch_failed", "lease_expired",
                                                           "agent_did_not_join", "authorization_failed"})));
  if (!ok_state) return JobCanceled{};
  std::vector<std::string> args{"onboarding", "wake", "ack", "--wake", wake_id, "--lease", lease_id};
  // The workspace is optional here and its flag is left out when absent, whereas the
  // document-import acknowledgement requires one.
  if (workspace_id) args.insert(args.end(), {"--workspace", *workspace_id});
  args.insert(args.end(), {"--state", state});
  if (failure) args.insert(args.end(), {"--failure-code", *failure});
  args.emplace_back("--json");
  return run_cli_args(std::move(args), timeout, cancel);
}

CliJobOutput report_onboarding_claim_failure(const std::string& failure, std::chrono::milliseconds timeout,
                                             const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  // Here the code is mandatory and must match a listed word exactly, so an empty string is
  // refused.
  if (!one_of(failure, {"cli_error", "auth_error", "network_error", "no_wake_for_pending_journey"})) {
    return JobCanceled{};
  }
  return run_cli_args({"onboarding", "wake", "claim-failure", "--failure-code", failure, "--json"}, timeout, cancel);
}

CliJobOutput claim_document_import_wake(const std::string& device_id, const std::string& wake_id,
                                        const std::string& workspace_id, std::chrono::milliseconds timeout,
                                        const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_device_id(device_id) || !valid_wake_id(wake_id) || !valid_wake_id(workspace_id)) return JobCanceled{};
  return run_cli_args({"document-import", "wake", "claim", "--device-id", device_id, "--wake-id", wake_id,
                       "--workspace", workspace_id, "--json"},
                      timeout, cancel);
}

CliJobOutput ack_document_import_wake(const std::string& wake_id, const std::string& lease_id,
                                      const std::string& workspace_id, const std::string& state,
                                      const std::optional<std::string>& failure, std::chrono::milliseconds timeout,
                                      const CancelFlag& cancel) {
  if (cancel && cancel->load()) return JobCanceled{};
  if (!valid_wake_id(wake_id) || !valid_wake_id(lease_id) || !valid_wake_id(workspace_id)) return JobCanceled{};
  // The accepted set differs from the onboarding one: "launching" is not a state here, and
  // "launch_busy" and "not_claimable" are codes while "lease_expired" is not. The two lists must
  // be kept apart.
  const bool ok_state =
      (state == "started" && !failure) ||
      (state == "failed" &&
       (!failure || one_of(*failure, {"launch_failed", "not_claimable", "launch_busy", "no_runtime"})));
  if (!ok_state) return JobCanceled{};
  std::vector<std::string> args{"document-import", "wake",        "ack",        "--wake",  wake_id, "--lease",
                                lease_id,          "--workspace", workspace_id, "--state", state};
  if (failure) args.insert(args.end(), {"--failure-code", *failure});
  args.emplace_back("--json");
  return run_cli_args(std::move(args), timeout, cancel);
}

// Fire and forget: no timeout or cancel flag applies, and only a failed spawn is reported, on
// stderr.
void publish_room_presence() {
  PreparedCommand command = command_of({"agent", "presence", "publish"}, RefreshPolicy::unattended);
  command.capture = false;
  command.inherit_stdin = false;
  auto child = spawn_in_own_process_group(command, resolve_cli_environment());
  if (!child) {
    std::fputs("[quillmesh-tray] room presence: could not spawn the publisher\n", stderr);
    return;
  }
  const pid_t pid = child->pid;
  // The pid is captured by value because the lambda can outlive this function's locals on the
  // detached thread.
  auto reap = [pid] {
    (void)thread_names::name_this_thread(thread_names::kChildReaper);
    int status = 0;
    // Waiting collects the exited child so it does not linger as a zombie. A signal interrupting
    // the wait gives EINTR and a retry; any other error ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // If no thread can be started, the child is reaped on the calling thread, which then blocks
    // until the publisher exits.
    reap();
  }
}

}  // namespace qm::tray::supervisor
