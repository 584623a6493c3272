// The built-in help text: the main help, the marker line, and the topics
// section from which per-command help is cut.
#include "cli/help_text.hpp"

namespace qm::cli {

// Holds help as both text and data. The part before the marker line is shown unchanged; the part
// after it is parsed by `cli/help.cpp`, so its layout matters. There, two spaces and the program
// name begin a usage line, and the more deeply indented lines below describe it until the next
// usage line. Usage words also feed the suggestions, with "|" separating alternatives, and two
// spaces in a row end the command text. The `agent` group lines must equal the entries of
// `kAgentGroupHeads` exactly. The raw string ends at its closing delimiter, so quotes and
// backslashes need no escaping.
const std::string_view kHelpText = R"qmhelp(quillmesh — the Quillmesh local bridge CLI

Usage: quillmesh [--dry-run] <command> [options]

GETTING STARTED
  (no command)
      Show the active local connection or the next sign-in step.
  login [--staging | --server URL] [--workspace W] [--install-clients LIST]
      Start browser OAuth for one environment session.
  login [--staging | --server URL] --token-env VAR [--install-clients LIST]
      Register a headless CI token environment variable.
  logout
      Remove the active environment session.
  auth reconcile [--json]
      Retry pending grant-family revocations for all environments.
  status [--json [--env | --workspace]]
      Show connection, workspace, client selectors, session, and tray state.
  doctor [--report]
      Diagnose the install. Use --report for a pasteable summary.

EVERYDAY
  inbox
      Show the needs-you feed for the connected workspace.
  rooms list|watch|events
      List joined Agent Rooms, read events, or watch for activity.
  docs import PATH|- [--folder F | --no-folder] [--recursive [--select Q]] [--json]
      Import local Markdown for human review.
  docs import --repo OWNER/NAME [--ref R] [--path SUB] [--json]
      Import a GitHub repository for human review.
  workspace list|use|clear
      List or select the workspace for this environment.
  env list [--json]
      List the environments (the servers signed in to, and those in environments.json).
  env use NAME [--dry-run] [--force]
      Switch every connected tool and the session to environment NAME.
  env attach NAME --as SERVER-NAME
      Add environment NAME to the connected tools as a second MCP server.
  onboarding wake claim|ack|claim-failure
      Claim or acknowledge the first-run agent wake for the desktop app.
  document-import wake claim|ack
      Claim or acknowledge a document-import agent wake for the desktop app.
  skills list|install|uninstall|sync
      Manage workspace skills for supported agent clients.

MAINTENANCE
  setup status|plan|apply
      Inspect or reconcile coding-tool setup as one CLI-owned transaction.
  update [--dry-run]
      Update through the recorded installation owner.
  update status [--json]
      Show the verified update owner, capability, release identities, and health.
  update auto on|off
      Manage verified automatic toolkit updates.
  installation repair-homebrew-cask --brew-prefix PREFIX [--json]
      Restore Homebrew ownership for the installed Cask.
  tray install|status|uninstall
      Manage the desktop tray installation.
  telemetry enable|disable|status
      Manage status-only local telemetry collection.
  uninstall
      Remove owned Quillmesh files and configuration.

AGENT INTEGRATION
  agent ...
      Manage Agent Room hooks, runtime consent, wake policy, and tray status.
      See 'agent --help'.

Global:
  help
      Show the main help or help for one topic.
  version
      Print the bridge version.
  --dry-run   Preview changes without modifying anything (where supported).
      help <topic> or <group> --help shows every other command.
  Interactive network commands can print one availability notice per day on stderr.

More: 'quillmesh help <command>' shows the options of one command.
The bridge configures Quillmesh only. Linear and
GitHub stay opt-in and non-default. Quillmesh is the trust boundary.
@@ TOPICS
  quillmesh auth reconcile [--json]
    Retry pending grant-family revocations for all environments.
    --json prints pending, revoked, and error lists.
  quillmesh logout
    Remove the active environment session and revoke its grant family.
  quillmesh status [--json [--env | --workspace]]
    Show connection, workspace, client selectors, session, and tray state.
    --env and --workspace select stable machine payloads and require --json.
  quillmesh doctor [--report]
    Diagnose the install and list every check; --report prints a redacted, pasteable summary.
  quillmesh env list [--json]
    List the known environments and mark the active one.
  quillmesh env use <name> [--dry-run] [--force]
    Switch the session and every connected tool to environment <name>; a failure puts the previous state back.
    Selecting the active environment again rewrites the tools' entries and restarts a running tray.
  quillmesh env attach <name> --as <server-name> [--clients LIST] [--dry-run] [--force]
    Add environment <name> to the connected tools as a second MCP server named <server-name>.
  quillmesh workspace list
    List the workspaces that this environment's session can reach.
  quillmesh workspace use <slug-or-id>
    Select the workspace for this environment.
  quillmesh workspace clear
    Clear the workspace selection of this environment.
  quillmesh update [--dry-run] [--no-relaunch] [--server URL]
    Update the toolkit through the recorded installation owner.
  quillmesh update status [--json]
    Check through the verified installation owner.
    The JSON output separates running, installed, and latest release identities.
    Package-managed owners report the package manager and never claim automatic apply support.
  quillmesh update auto
    Show whether verified automatic toolkit updates are on.
  quillmesh update auto on
    Turn on verified automatic toolkit updates through a user timer.
  quillmesh update auto off
    Turn off automatic toolkit updates and remove their timer.
  quillmesh installation repair-homebrew-cask --brew-prefix PREFIX [--json]
    Restore Homebrew ownership for the installed Cask.
  quillmesh skills list [--json]
    List registry skills and local install state.
    --json has a stable machine-readable shape for trusted local consumers, such as the tray app.
  quillmesh skills install <slug> [--clients claude,codex,grok,opencode,hermes,openclaw] [--json]
    Install a workspace skill for the selected clients.
    A client whose coding tool is not on this machine is refused (tool_not_detected) and nothing is written.
  quillmesh skills retry <slug> [--clients claude,codex,grok,opencode,hermes,openclaw] [--json]
    Retry a skill install that did not finish; the same command as install.
  quillmesh skills update [<slug>]
    Update one installed skill, or all of them, to the registry version.
  quillmesh skills uninstall <slug> [--clients claude,codex,grok,opencode,hermes,openclaw]
    Remove one skill from every client that holds it (or the --clients named), touching only owned files.
  quillmesh skills sync [--install-clients LIST]
    Bring the installed skills of every client in line with the registry.
  quillmesh skills sync --auto [on|off] [--interval 30m] [--clients claude,codex,grok,opencode,hermes,openclaw]
    Show or change automatic skill-refresh consent.
    On by default: a browser login enables it when no choice is recorded.
    An explicit 'off' is recorded and is never re-enabled automatically.
    One scheduler entry runs each job that has consent.
  quillmesh tray install [--tag TAG] [--format auto|native|appimage] [--no-relaunch]
    Download and verify the tray asset for this system.
    On Linux, auto selects a host-WebKit RPM or DEB on Fedora, RHEL, Debian, or Ubuntu.
    AppImage is an explicit compatibility override. The command does not invoke root or a package manager.
  quillmesh tray repair [--tag TAG] [--format auto|native|appimage] [--yes] [--dry-run]
    Reinstall the managed tray application over a damaged install.
  quillmesh tray uninstall
    Remove the managed tray application and its desktop entry.
  quillmesh tray status [--json]
    Show the tray installation, its format, and whether it runs.
  quillmesh tray events watch [--once] [--json]
    Hold one WebSocket to the server and print one content-free NDJSON line per wake signal.
    The tray supervisor runs this stream to trigger immediate polls.
    The command reconnects with built-in backoff.
    --once exits 0 after the first signal.
    The output is always NDJSON. --json is the explicit form.
  quillmesh telemetry enable [--clients claude,codex,grok]
    Turn on status-only telemetry collection for the selected clients.
  quillmesh telemetry disable
    Turn off telemetry collection and stop the local relay.
  quillmesh telemetry status [--json]
    Show whether the local telemetry relay is enabled and healthy.
  quillmesh telemetry remove
    Remove the local relay, its credential, and its owned files.
  quillmesh rooms status [--json]
    Show the Agent Room state of this machine.
  quillmesh rooms list [--runtime NAME] [--json]
    List the joined Agent Rooms, optionally for one runtime.
  quillmesh rooms events --room ID --after-event-id ID [--json]
    Print the events of one room after the given event id.
  quillmesh rooms watch [--room ID]... [--runtime NAME] [--event-types a,b] [--on-event CMD] [--once] [--json]
    Watch Agent Room activity and run --on-event once for each new event.
    The command receives content-free QM_ROOM_ID, QM_EVENT_ID, QM_EVENT_TYPE, QM_TARGET_RUNTIME, and QM_WORKSPACE_ID variables.
    The command persists a per-room cursor. --once drains pending events and then exits.
  quillmesh onboarding wake claim --device-id ID [--wake-id ID] [--workspace ID] [--json]
    Claim one pending first-run wake for the selected workspace.
    The device id is hashed locally; only its SHA-256 reaches the server.
  quillmesh onboarding wake ack --wake ID --lease ID --state launching|started|failed [--failure-code CODE] [--workspace ID] [--json]
    Report one lease-bound wake state. CODE is one of no_runtime, launch_failed, authorization_failed, lease_expired.
    A stale lease answers 409 and an expired lease or terminal wake answers 410.
  quillmesh onboarding wake claim-failure --failure-code CODE [--workspace ID] [--json]
    Record a claim-side first-run wake failure on the waiting journey. CODE is one of cli_error, auth_error, network_error, no_wake_for_pending_journey.
    No wake id or lease exists yet, so the wake stays claimable and the journey stays where it waits.
  quillmesh document-import wake claim --device-id ID [--wake-id ID] [--workspace ID] [--json]
    Claim one pending document-import wake. --workspace overrides the selected workspace.
    The device id is hashed locally; only its SHA-256 reaches the server.
  quillmesh document-import wake ack --wake ID --lease ID --state launching|started|failed [--failure-code CODE] [--workspace ID] [--json]
    Report one lease-bound document-import wake state. CODE is one of no_runtime, launch_failed, authorization_failed, lease_expired, launch_busy, not_claimable.
    A stale lease answers 409 and an expired lease or terminal wake answers 410.
  quillmesh inbox [--json] [--verbose]
    Show the needs-you feed for the connected workspace.
    --json emits schema-versioned metadata for the tray. --verbose adds text-only command deadlines and timings.
  quillmesh docs import PATH|- [--folder F | --no-folder] [--recursive [--select Q]] [--json]
    Import a local Markdown file, standard input, or a folder for human review.
  quillmesh docs import PATH --recursive --apply --plan PLAN_ID [--source-id SOURCE_ID] [--json]
    Apply a reviewed recursive import plan.
  quillmesh docs import --repo OWNER/NAME [--ref R] [--path SUB] [--json]
    Stage a repository import plan for human review.
    --recursive is accepted and has no additional effect for repository import.
  quillmesh docs import --repo OWNER/NAME --apply --plan PLAN_ID [--ref R] [--path SUB] [--json]
    Apply a reviewed repository import plan.
  quillmesh setup status [--json]
    Show the setup state of every supported coding tool.
  quillmesh setup plan --clients LIST|none [--json]
    Preview the setup transaction for the complete desired coding-tool set. Read-only.
  quillmesh setup apply --clients LIST|none [--plan ID] [--accept-owner-migration] [--json]
    Reconcile the machine to the desired coding-tool set in one transaction.
    Removal touches only Quillmesh-owned content. --plan rejects a stale plan.
  quillmesh uninstall [--dry-run] [--purge] [--previous-owner]
    Remove owned files and configuration.
    --purge also removes user state.
  quillmesh uninstall --app --json
    Remove the application: owned cleanup first, then the per-owner OS removal.
  quillmesh version
    Print the bridge version; --json prints the version record.
  quillmesh help
    Show the main help, or the help for one topic.
  quillmesh redact
    Copy standard input to standard output with tokens and other secrets replaced.
  quillmesh serve --stdio
    Answer the desktop app's read requests, one JSON line each, on standard input and output.
  quillmesh agent room
    Keep the Agent Room lifecycle state of this machine.
  quillmesh agent runtime
    Manage which agent runtimes this machine may wake.
  quillmesh agent wake
    Read and set the wake policy, report wakes, and list wake runs.
  quillmesh agent presence
    Publish the live presence of local agent sessions.
  quillmesh agent hooks
    Install the coding-tool hooks that capture wake sessions.
  quillmesh agent telemetry
    Keep local agent status available to the tray supervisor.
  quillmesh agent room remember --room-id ID --participant-id ID --runtime NAME
    Remember the participant that a runtime holds in a room.
  quillmesh agent room mark-read [--cursor C]
    Mark the room events up to the cursor as read.
  quillmesh agent room mark-update --kind KIND
    Record that the room needs an update of the given kind.
  quillmesh agent room gate [--json] [--require-active|--require-update|--require-final]
    Check the room state and fail unless the required state holds.
  quillmesh agent runtime list [--json]
    List the agent runtimes and whether each is enabled.
  quillmesh agent runtime discover [--json]
    Find the agent programs installed on this machine.
  quillmesh agent runtime enable <runtime> --working-directory PATH [options]
    Allow wakes of a runtime in the given working directory.
  quillmesh agent runtime disable <runtime> [--json]
    Prevent this machine from waking one agent command-line interface.
    Built-in runtimes are enabled by default. Disable stops new starts.
  quillmesh agent wake get --workspace ID [--room ID] [--json]
    Show the wake policy of a workspace or one of its rooms.
  quillmesh agent wake set <auto|ask|off> --workspace ID [options]
    Set the wake policy of a workspace or one of its rooms.
  quillmesh agent wake report --room ID --event ID (--participant ID | --runtime LABEL) --state STATE [--detail TEXT] [--json]
    Deliver one wake receipt to the server. Name a caller-owned
    participant, or name a runtime when no participant row exists.
  quillmesh agent wake runs [--room ID] [--event ID] [--json]
    List the recorded wake runs and their outcomes.
  quillmesh agent presence publish [--json]
    Publish the presence of the live agent sessions of this machine.
  quillmesh agent hooks install [--json]
    Install the Claude Code and Codex hooks for wake session capture.
    Eligible commands repair a missing hook already. This one reports it.
  quillmesh agent hook-event --runtime NAME
    Record a coding-tool hook event read from standard input.
  quillmesh agent telemetry relay [--once]
    Keep local agent status available to the tray supervisor.
    This command is not a resident daemon.
  quillmesh agent telemetry repair
    Repair the local telemetry relay files of this machine.
)qmhelp";

}  // namespace qm::cli
