// The wake-lease agent tasks.
#include "desktop/wake/lease_tasks.hpp"

#include <atomic>
#include <memory>

#include "core/agents/runtime_registry.hpp"
#include "core/base/casefold.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/machine_identity.hpp"
#include "desktop/supervisor/runners.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/json_members.hpp"
#include "desktop/wake/planning.hpp"

namespace qm::tray::wake {

namespace {

using supervisor::JobExited;

// Claims a wake from the server through command-line jobs, starts a coding tool in a terminal with
// the fitting prompt, and reports the result back. Both run tasks check their ids, claim, validate
// the reply, launch, and then acknowledge with the wake and lease ids from that reply. Each holds
// an atomic flag so that a second launch of its kind is turned away: the import takes it after the
// claim, onboarding before it looks for a runtime. Import failures reach the user as
// notifications, while onboarding also keeps its progress in a shared cell.
constexpr std::string_view kImportTitle = "Quillmesh document import";

// A job that ended without an exit code counts as not zero, because an empty optional never equals
// 0. The result points into `output`, so it is valid only as long as that object lives.
const JobExited* exited_zero(const CliJobOutput& output) {
  const auto* exited = std::get_if<JobExited>(&output);
  return exited != nullptr && exited->exit_code == 0 ? exited : nullptr;
}

// Whether a failed claim's reply says the sign-in lacks the workspace.
bool workspace_forbidden(std::string_view stdout_text) {
  const auto reply = json::parse(stdout_text);
  if (!reply) return false;
  const json::Value* error = member(*reply, "error");
  if (error == nullptr || !error->is_object() || !string_member(*error, "message")) return false;
  const json::Value* code = member(*error, "code");
  if (code == nullptr) return false;
  // The code comes in two shapes: the plain string "workspace_forbidden", or an object with that
  // one key and the value null, as in {"workspace_forbidden": null}. An object with further keys
  // is not accepted.
  if (code->is_string()) return code->as_string() == "workspace_forbidden";
  const json::Object* object = code->if_object();
  if (object == nullptr || object->size() != 1) return false;
  const json::Value* value = object->find("workspace_forbidden");
  return value != nullptr && value->is_null();
}

// `arguments` must hold at least the program, as front() and begin() + 1 need it. {"claude",
// prompt} becomes the program "claude" with the prompt as its one argument.
LeaseLaunchOutcome start_in_terminal(const TerminalLauncher& launch, std::vector<std::string> arguments,
                                     const std::string& dir, std::vector<std::pair<std::string, std::string>> env) {
  TerminalLaunchRequest request{arguments.front(), {arguments.begin() + 1, arguments.end()}, dir, std::move(env)};
  return launch(request) ? LeaseLaunchOutcome::Started : LeaseLaunchOutcome::LaunchFailed;
}

// Clears a flag on every exit after it was taken.
struct FlagRelease {
  // Make this guard only after exchange() has returned false. Made earlier, it would clear the
  // flag of the launch that holds it when the second one is turned away.
  std::atomic<bool>& flag;
  ~FlagRelease() { flag.store(false); }
};

}  // namespace

DocumentImportJobs document_import_cli_jobs() {
  return {supervisor::claim_document_import_wake, supervisor::ack_document_import_wake};
}

// Control characters vanish without a space in their place, unlike in strip_control_characters:
// "a\tb" becomes "ab". Text made up only of controls and spaces ends up empty, which the import
// task refuses.
std::string sanitize_source_pointer(std::string_view text) {
  std::string kept;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      // Both bytes go together; dropping only the first would leave a stray continuation byte
      // behind.
      i += 2;
      continue;
    }
    if (c >= 32 && c != 127) kept += static_cast<char>(c);
    ++i;
  }
  // Trimming comes last because a removed control can expose a space at either end: byte 0x01
  // followed by " docs" leaves " docs", then "docs".
  return std::string(trim_unicode_whitespace(kept));
}

std::string import_prompt(std::string_view source_pointer) {
  return "Install the Quillmesh skill crawl-and-propose. Then use the crawl-and-propose skill to scan my local files: "
         "gather the documents in " +
         std::string(source_pointer) +
         " and propose them for import. Include no connected accounts \u2014 crawl local files only; that needs no "
         "OAuth. Propose the import and give me the one bundle review URL. Do not accept, apply, or sync anything "
         "\u2014 I will review and decide at that URL.";
}

// The period is added here, so messages are passed without one.
std::string import_failure_body(std::string_view message) {
  return "Could not start the import agent: " + std::string(message) + ".";
}

LeaseLaunchOutcome launch_import_agent(const WakeRuntimeContext& context, std::string_view source_pointer,
                                       const std::optional<std::string>& requested_runtime,
                                       const TerminalLauncher& launch) {
  if (!context.state_dir) return LeaseLaunchOutcome::LaunchFailed;
  // The registry is read again for each launch, so a runtime enabled or disabled since the last
  // one is seen.
  const std::vector<RuntimeEntry> registry =
      load_runtime_registry_or_empty(join_path(*context.state_dir, kRuntimeRegistryFileName)).runtimes;
  // Only a registered, enabled runtime is used, even for a known label.
  const auto usable =
      [&](const RuntimeEntry& entry) -> std::optional<std::pair<std::vector<std::string>, std::string>> {
    if (!entry.enabled || is_blank(entry.launch_command_template)) return std::nullopt;
    // Only the working directory is taken from the spec. The words come from the interactive form
    // of the label, so the entry's own template decides whether it is usable but not what is run.
    const auto spec = resolve_launch_spec(registry, entry.runtime_label, context.home_dir);
    auto arguments = interactive_session_arguments(entry.runtime_label);
    if (!spec || !arguments) return std::nullopt;
    return std::pair{std::move(*arguments), spec->working_directory};
  };
  std::optional<std::pair<std::vector<std::string>, std::string>> chosen;
  // A requested runtime that is missing or not usable gives NoRuntime; no other is tried in its
  // place. Without a request the first usable entry in registry order wins.
  if (requested_runtime) {
    if (const RuntimeEntry* entry = find_runtime_entry(registry, *requested_runtime)) chosen = usable(*entry);
  } else {
    for (const RuntimeEntry& entry : registry) {
      if ((chosen = usable(entry))) break;
    }
  }
  if (!chosen) return LeaseLaunchOutcome::NoRuntime;
  // The source pointer came from a server reply, so the whole prompt is stripped before it becomes
  // a terminal argument.
  chosen->first.push_back(strip_control_characters(import_prompt(source_pointer)));
  return start_in_terminal(launch, std::move(chosen->first), chosen->second, {});
}

// Starts the runtime chosen for onboarding. A template of the default shape is swapped for the
// tool's interactive form, while a custom one keeps its words; either way the prompt goes last.
LeaseLaunchOutcome launch_onboarding_link_agent(const OnboardingLaunchSpec& spec, const std::string& workspace_id,
                                                const std::string& wake_id, const std::string& lease_id,
                                                const TerminalLauncher& launch) {
  const auto words = split_launch_template(spec.launch_command_template);
  if (!words || words->empty()) return LeaseLaunchOutcome::NoRuntime;
  std::vector<std::string> arguments;
  if (template_has_default_shape(spec.runtime_label, spec.launch_command_template)) {
    auto interactive = interactive_session_arguments(spec.runtime_label);
    if (!interactive) return LeaseLaunchOutcome::NoRuntime;
    arguments = std::move(*interactive);
    // The program word still comes from the template, so a program named differently there is the
    // one that runs.
    arguments.front() = words->front();
  } else {
    arguments = *words;
  }
  // These three fields are all that the onboarding branch of build_wake_prompt reads; the room
  // fields can stay empty.
  WakeCandidate candidate;
  candidate.workspace_id = workspace_id;
  candidate.event_id = wake_id;
  candidate.event_type = std::string(kOnboardingEventType);
  arguments.push_back(build_wake_prompt(candidate, lease_id));
  return start_in_terminal(launch, std::move(arguments), spec.working_directory, spec.env);
}

// Until the reply has given valid ids, a failure is only notified, as there is no lease to answer
// for. After that each failure is also acknowledged, so the server learns that the claimed wake
// did not start.
void run_document_import_agent_task(const WakeRuntimeContext& context, const DocumentImportJobs& jobs,
                                    const LeaseTaskSettings& settings, const std::string& workspace_id,
                                    const std::string& wake_id) {
  const auto fail = [&](std::string_view message) {
    if (settings.notify) settings.notify(std::string(kImportTitle), import_failure_body(message));
  };
  constexpr std::string_view kUnconfirmed = "the send could not be confirmed with the server";
  // Both ids are checked before anything else because they are handed to the claim job.
  if (!supervisor::valid_wake_id(wake_id) || !supervisor::valid_wake_id(workspace_id)) return fail(kUnconfirmed);
  if (!context.state_dir) return fail("the Quillmesh state directory is unavailable");
  const auto device = load_machine_identity(*context.state_dir);
  if (!device) return fail("the Quillmesh state directory is unavailable");
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  if (!jobs.claim || !jobs.ack) return fail(kUnconfirmed);
  const CliJobOutput output = jobs.claim(*device, wake_id, workspace_id, settings.timeout, cancel);
  const auto* exited = std::get_if<JobExited>(&output);
  if (exited == nullptr || !exited->exit_code) return fail(kUnconfirmed);
  if (*exited->exit_code != 0) {
    // A failed claim still prints a JSON reply, and this one error is picked out because the user
    // can cure it by signing in again.
    if (workspace_forbidden(exited->stdout_text)) {
      return fail(
          "this computer's Quillmesh sign-in does not include this workspace; sign in again on this computer, "
          "include the workspace, and retry");
    }
    return fail(kUnconfirmed);
  }
  const auto reply = json::parse(exited->stdout_text);
  if (!reply || !reply->is_object()) return fail(kUnconfirmed);
  // A null `wake` means there was nothing to claim. It must be tested before the ids are read, or
  // their absence would end in the vaguer unconfirmed message.
  if (const json::Value* wake = member(*reply, "wake"); wake != nullptr && wake->is_null()) {
    return fail("that send is no longer claimable; send it again from the Upload document dialog");
  }
  const auto claimed_wake = string_member(*reply, "wakeId");
  const auto lease = string_member(*reply, "leaseId");
  if (!claimed_wake || !lease || !supervisor::valid_wake_id(*claimed_wake) || !supervisor::valid_wake_id(*lease)) {
    return fail(kUnconfirmed);
  }
  // The result of the acknowledgement is ignored: the launch is already decided and the user is
  // told of a failure either way.
  const auto ack = [&](const std::string& state, std::optional<std::string> code) {
    (void)jobs.ack(*claimed_wake, *lease, workspace_id, state, code, settings.timeout, cancel);
  };
  const auto prompt_kind = string_member(*reply, "promptKind");
  const std::string source = sanitize_source_pointer(string_member(*reply, "sourcePointer").value_or(""));
  std::optional<std::string> requested;
  bool runtime_ok = true;
  // An absent or null runtime leaves the choice open. A value that is not a string, or an unknown
  // label, refuses the launch and does not fall back to another tool.
  if (const json::Value* runtime = member(*reply, "requestedRuntime"); runtime != nullptr && !runtime->is_null()) {
    runtime_ok = runtime->is_string() && is_known_runtime(runtime->as_string());
    if (runtime_ok) requested = runtime->as_string();
  }
  // A missing prompt kind is refused as well, since an empty optional differs from the text. The
  // wake ids are compared without regard to ASCII case, so a reply that spells the id in other
  // letter case still matches.
  if (!runtime_ok || source.empty() || prompt_kind != "document-import-files" ||
      !ascii_iequals(*claimed_wake, wake_id)) {
    ack("failed", "not_claimable");
    return fail("the claimed send cannot be launched by this tray version");
  }
  // exchange() tests and sets in one step, so of two tasks arriving together only one goes on. The
  // wake is already claimed here, so the loser has to acknowledge it as failed.
  if (context.import_launch_running->exchange(true)) {
    ack("failed", "launch_busy");
    return fail("another import launch is already opening");
  }
  // The flag stays set until the function returns, so it also covers the acknowledgement after the
  // launch.
  FlagRelease release{*context.import_launch_running};
  switch (launch_import_agent(context, source, requested, settings.launch)) {
    case LeaseLaunchOutcome::Started:
      ack("started", std::nullopt);
      return;
    case LeaseLaunchOutcome::NoRuntime:
      ack("failed", "no_runtime");
      return fail("the selected coding tool is not enabled on this computer");
    case LeaseLaunchOutcome::LaunchFailed:
      ack("failed", "launch_failed");
      return fail("the import agent failed to start");
  }
}

void run_onboarding_link_agent_task(const WakeRuntimeContext& context, const OnboardingWakeJobs& jobs,
                                    const LeaseTaskSettings& settings, const std::string& workspace_id,
                                    const std::string& wake_id) {
  const auto notify = [&](std::string_view title, std::string_view body) {
    if (settings.notify) settings.notify(std::string(title), std::string(body));
  };
  const auto generic = [&] { notify(kFirstRunAgentTitle, kLaunchFailedBody); };
  if (!supervisor::valid_wake_id(workspace_id) || !supervisor::valid_wake_id(wake_id) || !context.onboarding) {
    return generic();
  }
  OnboardingWakeCell& cell = *context.onboarding;
  // Taken before detection and claim, so a second pass ends here without claiming a wake.
  if (cell.pass_running.exchange(true)) return generic();
  FlagRelease release{cell.pass_running};
  if (!context.state_dir) return generic();
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Detection runs before the claim: with no tool set up, the task returns with the wake
  // unclaimed, and the user can retry after the setup.
  const OnboardingRuntimeSelection selection = detect_onboarding_runtimes(
      context.state_dir, jobs, settings.timeout, cancel, static_cast<std::int64_t>(context.now()));
  if (std::holds_alternative<SetupRequired>(selection)) {
    set_onboarding_projection(cell, "setup-required");
    return notify("Finish coding tool setup",
                  "Configure a coding tool with an installed command-line tool, then retry onboarding.");
  }
  const auto device = load_machine_identity(*context.state_dir);
  if (!device || !jobs.claim_wake || !jobs.ack) return generic();
  const CliJobOutput output = jobs.claim_wake(*device, wake_id, workspace_id, settings.timeout, cancel);
  const JobExited* exited = exited_zero(output);
  if (exited == nullptr) return generic();
  const auto reply = json::parse(exited->stdout_text);
  if (!reply || !reply->is_object()) return generic();
  if (const json::Value* wake = member(*reply, "wake"); wake != nullptr && wake->is_null()) return generic();
  const auto claimed_wake = string_member(*reply, "wakeId");
  const auto lease = string_member(*reply, "leaseId");
  const auto claimed_workspace = string_member(*reply, "workspaceId");
  const auto prompt_kind = string_member(*reply, "promptKind");
  if (!claimed_wake || !lease || !claimed_workspace || !prompt_kind || !supervisor::valid_wake_id(*claimed_wake) ||
      !supervisor::valid_wake_id(*lease) || !supervisor::valid_wake_id(*claimed_workspace)) {
    return generic();
  }
  // Usable only from here on, since it needs the claimed wake and lease ids; the earlier exits
  // only notify.
  const auto fail = [&](const std::string& code) {
    fail_onboarding_wake(cell, jobs, *claimed_wake, *lease, workspace_id, code, settings.timeout, cancel);
  };
  // The reply must be for the wake and the workspace that were asked for. The claimed ids are what
  // the prompt carries later, so a mismatch would send the agent to another workspace.
  if (*prompt_kind != kOnboardingEventType || !ascii_iequals(*claimed_wake, wake_id) ||
      !ascii_iequals(*claimed_workspace, workspace_id)) {
    fail("launch_failed");
    return generic();
  }
  set_onboarding_projection(cell, "launching");
  cell.setup_complete_pending.store(false);
  {
    // The settlement of an earlier pass is cleared under its mutex before the agent starts, so it
    // cannot be taken for this one's.
    std::lock_guard lock(cell.note_mutex);
    cell.note_settlement.reset();
  }
  // The agent starts only after the server has accepted "launching". If that fails, the projection
  // set above goes back to "idle" and nothing is started.
  if (!exited_zero(
          jobs.ack(*claimed_wake, *lease, workspace_id, "launching", std::nullopt, settings.timeout, cancel))) {
    set_onboarding_projection(cell, "idle");
    return generic();
  }
  // Stays NoRuntime when the selection holds no launch spec, so that case is reported as a failure
  // below.
  LeaseLaunchOutcome outcome = LeaseLaunchOutcome::NoRuntime;
  if (const auto* spec = std::get_if<OnboardingLaunchSpec>(&selection)) {
    outcome = launch_onboarding_link_agent(*spec, *claimed_workspace, *claimed_wake, *lease, settings.launch);
  }
  switch (outcome) {
    case LeaseLaunchOutcome::Started:
      (void)jobs.ack(*claimed_wake, *lease, workspace_id, "started", std::nullopt, settings.timeout, cancel);
      // Set whatever the acknowledgement returned, because the agent is already running.
      set_onboarding_projection(cell, "started");
      return;
    case LeaseLaunchOutcome::NoRuntime:
      fail("no_runtime");
      return notify(kFirstRunAgentTitle, kNoRuntimeBody);
    case LeaseLaunchOutcome::LaunchFailed:
      fail("launch_failed");
      return generic();
  }
}

}  // namespace qm::tray::wake
