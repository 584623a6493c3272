// The rows are tried in order and the first that matches holds the rules of a
// command line; so a phrase comes before every shorter phrase it extends.
// Rows of areas that are not in this build carry `pending` until their
// handlers land; the families whose bodies take the words after their first
// word (`agent`, `tray`, `docs`, `telemetry`) keep one pending
// name for all their rows.
#include "cli/command_table.hpp"

#include <algorithm>
#include <array>

#include "cli/commands/agent/agent.hpp"
#include "cli/commands/auth/auth_reconcile.hpp"
#include "cli/commands/auth/login.hpp"
#include "cli/commands/auth/logout.hpp"
#include "cli/commands/common/help.hpp"
#include "cli/commands/common/json_output.hpp"
#include "cli/commands/common/redact.hpp"
#include "cli/commands/common/version.hpp"
#include "cli/commands/docs/docs.hpp"
#include "cli/commands/doctor/doctor.hpp"
#include "cli/commands/env/env_attach.hpp"
#include "cli/commands/env/env_list.hpp"
#include "cli/commands/env/env_use.hpp"
#include "cli/commands/inbox/inbox_view.hpp"
#include "cli/commands/installation/installation.hpp"
#include "cli/commands/rooms/rooms.hpp"
#include "cli/commands/rooms/rooms_watch.hpp"
#include "cli/commands/setup/setup.hpp"
#include "cli/commands/setup/setup_apply.hpp"
#include "cli/commands/setup/setup_plan.hpp"
#include "cli/commands/setup/setup_status.hpp"
#include "cli/commands/skills/skills.hpp"
#include "cli/commands/skills/skills_list.hpp"
#include "cli/commands/telemetry/telemetry.hpp"
#include "cli/commands/tray/tray_commands.hpp"
#include "cli/commands/tray/tray_events.hpp"
#include "cli/commands/tray/tray_install.hpp"
#include "cli/commands/tray/tray_repair.hpp"
#include "cli/commands/tray/tray_status.hpp"
#include "cli/commands/tray/tray_uninstall.hpp"
#include "cli/commands/uninstall/remove_helpers.hpp"
#include "cli/commands/uninstall/uninstall.hpp"
#include "cli/commands/update/autoupdate_run.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/commands/update/update_app.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "cli/commands/wake/wake_claims.hpp"
#include "cli/commands/workspace/workspace.hpp"
#include "cli/commands/workspace/workspace_list.hpp"
#include "cli/commands/workspace/workspace_status.hpp"
#include "cli/commands/workspace/workspace_use.hpp"
#include "cli/connection.hpp"
#include "cli/pending.hpp"
#include "cli/serve.hpp"
#include "core/base/live_output.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// Rows that leave out reach or match take the defaults of CommandRow. No row below has both
// kEntryOnly and a serve entry: "tray status --json", which is served, is a row of its own, apart
// from the entry-only "tray status".
constexpr auto kEntryOnly = RowReach::entry_only;
// An exact row takes a command line only when nothing follows its phrase. This lets "rooms" stand
// before the longer rooms rows: without it, "rooms list" would go to handle_rooms_room_state. As
// words are compared in order, two flags that may come either way need two exact rows, as with
// "--json --finish-transaction" and its reverse. A line that misses an exact row goes on to later
// rows: "installation complete-desktop-install --json" has three words, matches neither four-word
// row and ends at plain "installation", which sets no lock_gate.
constexpr auto kExact = RowMatch::exact;

// Whole-command deadlines: the status reports a user runs to see what is
// there, which name a check they could not finish in time. Every other
// command leaves each request its own limit; a service that answers nothing
// at all is given up on after the answer wait. An import's deadline holds
// for each of its requests: its uploads may take a while on a slow link, and
// the local scan before them as long as the tree takes to read.
constexpr std::uint16_t kReadDeadline = 20;
// The number counts for each request only together with deadline_per_request, which the "docs
// import" row sets beside it. Three requests may thus take up to 360 seconds between them. A row
// that sets deadline_seconds alone, as the ones with kReadDeadline do, gives a limit for the whole
// command.
constexpr std::uint16_t kImportDeadline = 120;
// Commands that give the coding tools their credentials: each grant, live
// check and revocation within a minute of its own start.
constexpr std::uint16_t kCredentialDeadline = 60;

// clang-format off
constexpr auto kCommandTable = std::to_array<CommandRow>({
    // Rooms, status and diagnostics.
    {.words = "rooms", .match = kExact, .handler = handle_rooms_room_state, .help_topic = "rooms"},
    {.words = "rooms status", .handler = handle_rooms_status, .help_topic = "rooms status",
     .update_notice = false, .serve = {"rooms-status", "rooms status --json"}},
    {.words = "rooms list", .handler = handle_rooms_list, .help_topic = "rooms list",
     .update_notice = false, .serve = {"rooms-list", "rooms list --json"}},
    {.words = "rooms events", .handler = handle_rooms_events, .help_topic = "rooms events",
     .serve = {"room-events", "rooms events --room <room_id> --after-event-id <after_event_id> --json"}},
    {.words = "rooms watch", .reach = kEntryOnly, .handler = handle_rooms_watch, .help_topic = "rooms watch",
     .dry_run = true},
    // The reads and previews write nothing into a tool's file: no hook repair.
    {.words = "status", .handler = handle_status, .help_topic = "status", .hook_repair = false, .read_only = true,
     .deadline_seconds = kReadDeadline, .serve = {"env-status", "status --json --env"}},
    {.words = "doctor --report", .handler = handle_doctor, .help_topic = "doctor", .update_notice = false,
     .hook_repair = false, .read_only = true},
    {.words = "doctor", .handler = handle_doctor, .help_topic = "doctor", .hook_repair = false, .read_only = true},
    {.words = "inbox", .handler = handle_inbox, .help_topic = "inbox", .update_notice = false,
     .serve = {"inbox", "inbox --json"}},
    {.words = "protocol-diagnostic --json", .match = kExact, .handler = handle_protocol_diagnostic},

    // Command-line updates.
    {.words = "update auto on", .handler = handle_update_auto, .help_topic = "update auto on", .dry_run = true,
     .update_notice = false, .hook_repair = false},
    {.words = "update auto off", .handler = handle_update_auto, .help_topic = "update auto off", .dry_run = true,
     .update_notice = false, .hook_repair = false},
    {.words = "update auto", .handler = handle_update_auto, .help_topic = "update auto", .dry_run = true,
     .update_notice = false, .hook_repair = false},
    {.words = "update apply", .handler = handle_update_apply, .help_topic = "update", .dry_run = true,
     .update_notice = false},
    {.words = "update status", .handler = handle_update_status, .help_topic = "update status", .dry_run = true,
     .update_notice = false, .deadline_seconds = kReadDeadline},
    {.words = "update package", .handler = handle_update_package, .help_topic = "update", .dry_run = true,
     .update_notice = false},
    {.words = "update restart", .handler = handle_update_restart, .help_topic = "update", .dry_run = true,
     .update_notice = false},
    {.words = "update preference", .handler = handle_update_preference, .help_topic = "update", .dry_run = true,
     .update_notice = false},
    {.words = "update", .reach = kEntryOnly, .handler = handle_update, .help_topic = "update", .dry_run = true,
     .update_notice = false},
    {.words = "self-update", .dry_run = true, .update_notice = false},
    {.words = "__autoupdate-run", .handler = handle_autoupdate_run, .dry_run = true, .update_notice = false},

    // Sign-in and credentials.
    {.words = "login", .handler = handle_login, .help_topic = "login", .signal_guard = true, .update_notice = false},
    {.words = "logout", .handler = handle_logout, .help_topic = "logout", .signal_guard = true,
     .hook_repair = false},
    {.words = "auth reconcile", .handler = handle_auth_reconcile, .help_topic = "auth reconcile", .signal_guard = true,
     .hook_repair = false},
    {.words = "auth", .help_topic = "auth"},

    // Skill registry.
    {.words = "skills list", .handler = handle_skills_list, .help_topic = "skills list", .update_notice = false,
     .hook_repair = false, .read_only = true, .serve = {"skills-list", "skills list --json"}},
    {.words = "skills update", .handler = handle_skills_update, .help_topic = "skills update", .dry_run = true,
     .signal_guard = true, .update_notice = false},
    {.words = "skills install", .handler = handle_skills_install, .help_topic = "skills install", .dry_run = true,
     .signal_guard = true, .update_notice = false},
    {.words = "skills retry", .handler = handle_skills_install, .help_topic = "skills retry", .dry_run = true,
     .signal_guard = true, .update_notice = false},
    {.words = "skills uninstall", .handler = handle_skills_uninstall, .help_topic = "skills uninstall", .dry_run = true,
     .signal_guard = true, .update_notice = false},
    {.words = "skills sync --auto", .handler = handle_skills_sync_auto, .help_topic = "skills sync", .dry_run = true,
     .update_notice = false, .hook_repair = false, .serve = {"autoupdate-status", "skills sync --auto --json"}},
    {.words = "skills sync", .handler = handle_skills_sync, .help_topic = "skills sync", .dry_run = true,
     .signal_guard = true, .update_notice = false},
    {.words = "skills", .help_topic = "skills", .update_notice = false},

    // Coding-tool setup.
    // Setup installs the hooks of the tools it sets up inside its own
    // transaction; a repair before it would change what its plan was made of.
    {.words = "setup apply", .handler = handle_setup_apply, .help_topic = "setup apply", .signal_guard = true,
     .hook_repair = false, .deadline_seconds = kCredentialDeadline, .deadline_per_request = true},
    {.words = "setup status", .handler = handle_setup_status, .help_topic = "setup status", .hook_repair = false, .read_only = true},
    {.words = "setup plan", .handler = handle_setup_plan, .help_topic = "setup plan", .hook_repair = false, .read_only = true},
    {.words = "setup", .handler = handle_setup_usage, .help_topic = "setup"},

    // Environments and workspaces.
    {.words = "workspace use", .handler = handle_workspace_use, .help_topic = "workspace use", .dry_run = true,
     .signal_guard = true},
    {.words = "workspace list", .handler = handle_workspace_list, .help_topic = "workspace list",
     .hook_repair = false, .read_only = true},
    {.words = "workspace clear", .handler = handle_workspace_clear, .help_topic = "workspace clear", .dry_run = true,
     .signal_guard = true},
    {.words = "workspace", .match = kExact, .reach = kEntryOnly, .handler = handle_workspace_usage, .help_topic = "workspace"},
    // The switch repairs the agent hooks itself, inside its transaction.
    {.words = "env use", .handler = handle_env_use, .help_topic = "env use", .dry_run = true, .signal_guard = true,
     .update_notice = false, .hook_repair = false, .deadline_seconds = kCredentialDeadline,
     .deadline_per_request = true},
    {.words = "env attach", .handler = handle_env_attach, .help_topic = "env attach", .dry_run = true,
     .signal_guard = true},
    {.words = "env list", .handler = handle_env_list, .help_topic = "env list", .hook_repair = false, .read_only = true},
    {.words = "env", .help_topic = "env"},

    // Installation and uninstall.
    {.words = "uninstall --app", .handler = handle_uninstall, .help_topic = "uninstall", .dry_run = true,
     .hook_repair = false, .lock_gate = LockGateRule::skip},
    {.words = "uninstall", .handler = handle_uninstall, .help_topic = "uninstall", .dry_run = true,
     .signal_guard = true, .hook_repair = false},
    {.words = "installation abort-desktop-install --json", .match = kExact, .handler = handle_installation,
     .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation complete-desktop-install --json --finish-transaction", .match = kExact,
     .handler = handle_installation, .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation complete-desktop-install --finish-transaction --json", .match = kExact,
     .handler = handle_installation, .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation register-app", .handler = handle_installation, .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation register-appimage", .handler = handle_installation,
     .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation register-windows-nsis", .handler = handle_installation,
     .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation register-managed-linux", .handler = handle_installation,
     .lock_gate = LockGateRule::desktop_exempt},
    {.words = "installation repair-homebrew-cask", .handler = handle_installation,
     .help_topic = "installation repair-homebrew-cask"},
    {.words = "installation", .handler = handle_installation, .help_topic = "installation"},
    {.words = "__app-remove-helper", .handler = handle_app_remove_helper},
    {.words = "__homebrew-remove-helper", .handler = handle_homebrew_remove_helper},

    // Service client wakes.
    {.words = "document-import wake ack", .handler = handle_document_import_wake_ack,
     .help_topic = "document-import wake ack"},
    {.words = "document-import wake claim", .handler = handle_document_import_wake_claim,
     .help_topic = "document-import wake claim"},
    {.words = "document-import wake", .help_topic = "document-import wake"},
    {.words = "document-import", .help_topic = "document-import"},
    {.words = "onboarding wake claim", .handler = handle_onboarding_wake_claim, .help_topic = "onboarding wake claim"},
    {.words = "onboarding wake ack", .handler = handle_onboarding_wake_ack, .help_topic = "onboarding wake ack"},
    {.words = "onboarding wake claim-failure", .handler = handle_onboarding_wake_claim_failure,
     .help_topic = "onboarding wake claim-failure"},
    {.words = "onboarding wake", .help_topic = "onboarding wake"},
    {.words = "onboarding", .help_topic = "onboarding"},

    // Tray installation.
    {.words = "tray status --json", .match = kExact, .handler = handle_tray_status_json, .help_topic = "tray status",
     .update_notice = false, .deadline_seconds = kReadDeadline, .serve = {"tray-status", "tray status --json"}},
    {.words = "tray install", .reach = kEntryOnly, .handler = handle_tray_install, .help_topic = "tray install", .dry_run = true,
     .update_notice = false, .hook_repair = false},
    {.words = "tray repair", .reach = kEntryOnly, .handler = handle_tray_repair, .help_topic = "tray repair", .dry_run = true,
     .update_notice = false},
    {.words = "tray uninstall", .reach = kEntryOnly, .handler = handle_tray_uninstall, .help_topic = "tray uninstall",
     .dry_run = true,
     .update_notice = false, .hook_repair = false, .lock_gate = LockGateRule::tray_uninstall},
    {.words = "tray status", .reach = kEntryOnly, .handler = handle_tray_status, .help_topic = "tray status",
     .update_notice = false, .deadline_seconds = kReadDeadline},
    {.words = "tray events watch", .reach = kEntryOnly, .handler = handle_tray_events_watch,
     .help_topic = "tray events watch", .update_notice = false},
    {.words = "tray events", .reach = kEntryOnly, .handler = handle_tray_events_watch, .help_topic = "tray",
     .update_notice = false},
    {.words = "tray refresh-entry", .reach = kEntryOnly, .handler = handle_tray_refresh_entry, .help_topic = "tray",
     .update_notice = false},
    {.words = "tray runtime-report", .reach = kEntryOnly, .handler = handle_tray_runtime_report, .help_topic = "tray",
     .update_notice = false},
    {.words = "tray switch-outcome", .reach = kEntryOnly, .handler = handle_tray_switch_outcome, .help_topic = "tray",
     .update_notice = false},
    {.words = "tray", .reach = kEntryOnly, .handler = handle_tray_group, .help_topic = "tray", .update_notice = false},

    // Agent integration.
    {.words = "agent room remember", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent room remember",
     .dry_run = true, .update_notice = false},
    {.words = "agent room mark-read", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent room mark-read",
     .dry_run = true, .update_notice = false},
    {.words = "agent room mark-update", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent room mark-update",
     .dry_run = true, .update_notice = false},
    {.words = "agent room gate", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent room gate",
     .update_notice = false},
    {.words = "agent room", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent room", .update_notice = false},
    {.words = "agent runtime list", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent runtime list",
     .update_notice = false},
    {.words = "agent runtime discover", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent runtime discover",
     .update_notice = false},
    {.words = "agent runtime enable", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent runtime enable",
     .update_notice = false},
    {.words = "agent runtime disable", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent runtime disable",
     .update_notice = false},
    {.words = "agent runtime", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent runtime",
     .update_notice = false},
    {.words = "agent wake get", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent wake get",
     .update_notice = false},
    {.words = "agent wake set", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent wake set",
     .update_notice = false},
    {.words = "agent wake report", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent wake report",
     .update_notice = false},
    {.words = "agent wake runs", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent wake runs",
     .update_notice = false},
    {.words = "agent wake", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent wake", .update_notice = false},
    {.words = "agent presence publish", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent presence publish",
     .update_notice = false},
    {.words = "agent presence", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent presence",
     .update_notice = false},
    {.words = "agent hooks install", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent hooks install",
     .update_notice = false, .hook_repair = false},
    {.words = "agent hooks", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent hooks", .update_notice = false,
     .hook_repair = false},
    {.words = "agent hook-event", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent hook-event",
     .update_notice = false, .hook_repair = false},
    {.words = "agent telemetry relay", .reach = kEntryOnly, .handler = handle_agent_telemetry, .help_topic = "agent telemetry relay",
     .update_notice = false},
    {.words = "agent telemetry repair", .reach = kEntryOnly, .handler = handle_agent_telemetry, .help_topic = "agent telemetry repair",
     .dry_run = true, .update_notice = false},
    {.words = "agent telemetry", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent telemetry",
     .update_notice = false},
    {.words = "agent", .reach = kEntryOnly, .handler = handle_agent_command, .help_topic = "agent", .update_notice = false},
    {.words = "hooks", .hook_repair = false},
    {.words = "hook-event", .hook_repair = false},

    // Document import.
    {.words = "docs import", .reach = kEntryOnly, .handler = handle_docs, .help_topic = "docs import",
     .signal_guard = true, .deadline_seconds = kImportDeadline, .deadline_per_request = true},
    {.words = "docs", .reach = kEntryOnly, .handler = handle_docs, .help_topic = "docs"},

    // Telemetry relay.
    {.words = "telemetry enable", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry enable",
     .dry_run = true, .update_notice = false},
    {.words = "telemetry disable", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry disable",
     .dry_run = true, .update_notice = false},
    {.words = "telemetry status", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry status",
     .update_notice = false},
    {.words = "telemetry remove", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry remove",
     .dry_run = true, .update_notice = false},
    {.words = "telemetry repair", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry", .dry_run = true,
     .update_notice = false},
    {.words = "telemetry uninstall", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry",
     .dry_run = true, .update_notice = false},
    {.words = "telemetry", .reach = kEntryOnly, .handler = handle_telemetry, .help_topic = "telemetry", .update_notice = false},

    // The program itself.
    {.words = "version --json", .match = kExact, .handler = handle_version, .help_topic = "version",
     .hook_repair = false, .read_only = true, .lock_gate = LockGateRule::desktop_exempt, .serve = {"version", "version --json"}},
    {.words = "version", .handler = handle_version, .help_topic = "version", .hook_repair = false, .read_only = true},
    {.words = "-V", .reach = kEntryOnly, .handler = handle_version_flag},
    {.words = "--version", .reach = kEntryOnly, .handler = handle_version_flag},
    {.words = "help", .reach = kEntryOnly, .handler = handle_help, .help_topic = "help"},
    {.words = "serve", .reach = kEntryOnly, .handler = handle_serve, .help_topic = "serve", .update_notice = false},
    {.words = "redact", .reach = kEntryOnly, .handler = handle_redact, .help_topic = "redact"},
});
// clang-format on

constexpr bool every_row_has_words() {
  // Runs at compile time, for the static_assert below. The matching code leans on its result:
  // row_matches reads words[0] without testing for an empty phrase, and phrase_word_count takes
  // each space for one more word, so an exact row "rooms " would count two words and never match
  // the single word "rooms".
  for (const CommandRow& row : kCommandTable) {
    // The test for empty has to come first, as front() and back() of an empty view are undefined.
    // Spaces inside a phrase are not looked at here, so a new row has to part its words with
    // exactly one.
    if (row.words.empty() || row.words.front() == ' ' || row.words.back() == ' ') return false;
  }
  return true;
}
static_assert(every_row_has_words(), "every command row names its words");

// Whether the row's command works from the connection manifest (its service
// URL, workspace, clients or credential kind). Diagnosis, sign-in, the
// program's own updates and uninstall, the tray's and telemetry's families and
// the agent commands the coding tools' hooks run are not refused: they report
// the record, replace it, or must never stand in a tool's way.
bool reads_connection_manifest(std::string_view words) {
  // Only first words are listed, so a family is in or out as a whole: a new "env" row gets the
  // manifest check of run_command_row with no change here, while a new family has to be added by
  // hand. The size has to grow with the list, since more names than it states do not compile.
  static constexpr std::array<std::string_view, 11> kFamilies = {
      "rooms",     "inbox", "protocol-diagnostic", "auth",       "skills", "setup",
      "workspace", "env",   "document-import",     "onboarding", "docs"};
  // A phrase of one word has no space; find then gives npos and substr takes the whole phrase. So
  // "document-import wake ack" gives "document-import", and "inbox" gives itself.
  const std::string_view first = words.substr(0, words.find(' '));
  // Whole words are compared, so "doctor" is not taken for "docs".
  return std::find(kFamilies.begin(), kFamilies.end(), first) != kFamilies.end();
}

}  // namespace

// Gives the arguments from index k on: with {"agent", "room", "gate"} and k = 1 the result is
// {"room", "gate"}. The list is new but its items are views, so the characters of the command line
// have to outlive it.
std::vector<std::string_view> CommandCall::rest(std::size_t k) const {
  // An index at or past the end gives an empty list and no error, so a caller may ask for the
  // words after a phrase when none were typed. It also keeps the iterator sum below within the
  // arguments.
  if (k >= args.size()) return {};
  return Words(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
}

// The span looks into a constant array that lives as long as the program, so it and pointers to
// its rows stay valid. Its order is the order of matching, which a caller that walks the table
// itself has to keep to.
std::span<const CommandRow> command_table() { return kCommandTable; }

// Compares the phrase word by word with the front of args and ignores what follows. {"rooms",
// "list", "--json"} starts with "rooms list": i reaches 2, the phrase is used up and the third
// word is never read. {"rooms", "--json", "list"} does not, since a flag between the words stops
// the match at index 1. An empty phrase matches anything, even empty args.
bool starts_with_words(const Words& args, std::string_view phrase) {
  std::size_t i = 0;
  while (!phrase.empty()) {
    const std::size_t space = phrase.find(' ');
    const std::string_view word = phrase.substr(0, space);
    // The bound is tested before args[i] is read, so a command line shorter than the phrase is a
    // plain mismatch: {"rooms"} against "rooms list" ends here with i = 1.
    if (i >= args.size() || args[i] != word) return false;
    ++i;
    // The last word has no space after it and needs its own case: npos + 1 wraps to 0, substr
    // would give the same word back, and the phrase would be compared again until it failed.
    phrase = space == std::string_view::npos ? std::string_view{} : phrase.substr(space + 1);
  }
  return true;
}

// Counts the spaces and adds one, which is right only for words parted by single spaces with none
// at either end. "tray status --json" has two spaces and gives 3; flags in a phrase count as words
// like the others.
std::size_t phrase_word_count(std::string_view phrase) {
  if (phrase.empty()) return 0;
  std::size_t count = 1;
  for (const char c : phrase) count += c == ' ' ? 1 : 0;
  return count;
}

// Splits a phrase at its spaces without copying characters: "tray events watch" gives three views
// into the text passed in, which has to outlive them. An empty phrase gives an empty list. For a
// phrase with single spaces the length equals phrase_word_count.
Words phrase_words(std::string_view phrase) {
  Words words;
  while (!phrase.empty()) {
    const std::size_t space = phrase.find(' ');
    words.push_back(phrase.substr(0, space));
    // Without the npos case the last word would be kept as the rest of the phrase, and this loop,
    // which has no other exit, would add it without end.
    phrase = space == std::string_view::npos ? std::string_view{} : phrase.substr(space + 1);
  }
  return words;
}

// Decides one row by cheap tests first: the first byte, then the number of words for an exact row,
// then the words themselves. The tests for empty args and an empty first argument have to stay
// ahead of the read of args[0][0]. The order of the table plays no part here; find_command_row
// adds it.
bool row_matches(const CommandRow& row, const Words& args) {
  // Most rows differ from the command line in the first byte already.
  if (args.empty() || args[0].empty() || args[0][0] != row.words[0]) return false;
  // "tray status --json" is exact and has three words, so "tray status --json x" with four is
  // turned away here and is left to the later "tray status" row, which takes any words after its
  // phrase.
  if (row.match == RowMatch::exact && args.size() != phrase_word_count(row.words)) return false;
  return starts_with_words(args, row.words);
}

// Returns the first row that matches, so the place of a row in the table is part of its meaning:
// "tray events watch" is found before "tray events" and "tray", which would match the same line.
// The result is null for an empty command line and for one that no row takes, such as "rooms x",
// as the plain "rooms" row is exact. It does not look at the row's reach, which is left to the
// caller.
const CommandRow* find_command_row(const Words& args) {
  if (args.empty()) return nullptr;
  for (const CommandRow& row : kCommandTable) {
    if (row_matches(row, args)) return &row;
  }
  return nullptr;
}

// Runs a row that has been chosen already: it sets up live output, checks the connection manifest
// for the families that use it, then calls the handler or, failing that, gives the pending answer.
// The scope object is a named local, so it spans the handler's whole run; as an unnamed temporary
// it would end before the handler started. The row's reach, lock_gate, signal_guard and deadline
// fields are not read here, so a caller that needs them has to apply them itself.
std::optional<CommandOutput> run_command_row(const CommandCall& call) {
  // The entry's run writes its lines as they are made; a JSON document is one
  // result, and the router's runs (the serve channel, a command run inside
  // another) keep every line in the result.
  const LiveOutputScope live(call.live_output && !has_word(call.args, "--json"));
  // A manifest of a schema this version does not know is not read as if it
  // did: its members may mean something else now.
  if ((call.row.handler || !call.row.pending.empty()) && reads_connection_manifest(call.row.words)) {
    // Asked only when the row has something to run. "auth reconcile" has a handler and is checked,
    // while plain "auth" has neither handler nor pending name and goes on to the empty result at
    // the end. A problem found here returns before the handler is called, so nothing of the
    // command has been done by then.
    if (auto problem = unknown_manifest_schema()) {
      CommandOutput refused;
      refused.exit_code = static_cast<std::int32_t>(ExitCode::failure);
      // The problem text is set into the middle of a sentence, between "error: " and the advice.
      // The commands the advice leads to stay open: neither "login" nor "update" is among the
      // families of reads_connection_manifest, so they are not refused for the same manifest.
      refused.stderr_text = "error: " + *problem + "; update quillmesh, or remove the file and run 'quillmesh login'\n";
      // With --json among the arguments the refusal goes through json_error_output, so that a
      // caller reading JSON is not handed the plain error line. The exit code is set before this,
      // as part of the output that is passed on.
      return has_word(call.args, "--json") ? json_error_output(refused) : refused;
    }
  }
  // The handler comes before the pending name, so a row that has both runs its handler.
  if (call.row.handler) return call.row.handler(call);
  if (!call.row.pending.empty()) return pending_answer(call);
  // An empty result means that the row only names a group, as "env" or "skills" alone do, and
  // nothing was run. It differs from a command that ran and printed nothing, which returns a
  // CommandOutput, so the caller has to test for it before using the value.
  return std::nullopt;
}

// Answers with the row's pending name and not its words, so rows that share a name are reported
// under that one name. The full arguments go along with it. run_command_row calls this only when
// the name is not empty.
CommandOutput pending_answer(const CommandCall& call) { return pending_output_for(call.row.pending, call.args); }

}  // namespace qm::cli
