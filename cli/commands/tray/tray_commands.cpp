/*
 * Turns the words of a tray subcommand into a CommandOutput. The handlers at the end cut the
 * leading words off the call and pass the rest to a cmd_ function, which checks its words, calls
 * into the tray_install core and collects its lines in a TrayReport. That report becomes the
 * output once, as the last step. Words that fail a check end with exit code 2 before the core is
 * asked to write or claim anything.
 */
#include "cli/commands/tray/tray_commands.hpp"

#include <string>

#include "cli/help.hpp"
#include "core/base/json.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/tray_commands.hpp"

namespace qm::cli {
namespace {

// Moves the texts out of the report, so nothing more can be reported through it afterwards: call
// this last.
CommandOutput finish(TrayReport& report, int code) {
  CommandOutput out;
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  out.exit_code = code;
  return out;
}

CommandOutput refuse(const std::string& text) {
  TrayReport report = TrayReport::for_process();
  report.error(text);
  return finish(report, 2);
}

}  // namespace

// Only a first word of "help" prints the list with code 0; later words are then ignored. Any other
// word that arrives here is refused by name.
CommandOutput cmd_tray_group(const std::vector<std::string_view>& words) {
  if (!words.empty() && words.front() == "help") {
    TrayReport report = TrayReport::for_process();
    for (const char* line :
         {"usage: quillmesh tray <install|repair|uninstall|status>",
          "  quillmesh tray install [--tag TAG] [--format auto|native|appimage] [--no-relaunch]",
          "  quillmesh tray repair [--tag TAG] [--format auto|native|appimage] [--yes] [--dry-run]",
          "  quillmesh tray uninstall", "  quillmesh tray refresh-entry", "  quillmesh tray status [--json]",
          "  quillmesh tray switch-outcome [--json]", "  quillmesh tray events watch [--once] [--json]"}) {
      report.info(line);
    }
    return finish(report, 0);
  }
  if (words.empty()) {
    // Typed alone, the family answers as the other families do.
    const auto help = print_help({"tray"});
    // Without a help text for "tray", the error line stands alone.
    return usage_error("error: tray needs a subcommand\n" + (help ? help->stdout_text : std::string()));
  }
  const std::string word(words.front());
  return refuse("unknown tray subcommand: " + word + " (try 'quillmesh tray --help')");
}

CommandOutput cmd_tray_refresh_entry() {
  TrayReport report = TrayReport::for_process();
  const int code = refresh_tray_entry(report);
  return finish(report, code);
}

CommandOutput cmd_tray_runtime_report(const std::vector<std::string_view>& words) {
  std::string api_base;
  std::string pid;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--api-base" || w == "--pid") {
      // The next word is the value even when it looks like a flag, and `++i` keeps the loop from
      // reading it again. With no next word the value is empty and goes to the checks below like
      // any other. When a flag is repeated, the last value wins.
      const std::string value = i + 1 < words.size() ? std::string(words[++i]) : std::string();
      (w == "--pid" ? pid : api_base) = value;
    } else if (w.starts_with("--api-base=")) {
      // 11 is the length of "--api-base=", as 6 is that of "--pid=" below.
      api_base = std::string(w.substr(11));
    } else if (w.starts_with("--pid=")) {
      pid = std::string(w.substr(6));
    } else {
      return refuse("unknown flag for tray runtime-report: " + std::string(w));
    }
  }
  if (!is_valid_runtime_api_base(api_base)) return refuse("tray runtime-report requires a valid --api-base URL");
  if (!is_valid_runtime_pid(pid)) return refuse("tray runtime-report requires a positive --pid");
  CommandOutput out;
  // A failed write shows only as exit code 1, with no text on either stream.
  out.exit_code = write_runtime_report(api_base, pid) ? 0 : 1;
  return out;
}

CommandOutput cmd_tray_switch_outcome(const std::vector<std::string_view>& words) {
  bool as_json = false;
  for (const std::string_view w : words) {
    if (w != "--json") return refuse("unknown flag for tray switch-outcome: " + std::string(w));
    as_json = true;
  }
  // The claim waits until every word is checked, so an unknown flag returns without claiming an
  // outcome.
  const auto outcome = claim_switch_outcome();
  TrayReport report = TrayReport::for_process();
  if (as_json) {
    json::Object line;
    // A missing outcome is written as {"outcome":null}, so a JSON reader gets one object either
    // way; the exit code is 0 in both cases.
    line.set("outcome", outcome ? json::Value(*outcome) : json::Value(nullptr));
    report.plain(json::write_compact(json::Value(std::move(line))));
  } else if (!outcome) {
    report.info("no pending environment switch outcome.");
  } else {
    // Lines come in this fixed order, whatever the order in the object, and absent keys are
    // skipped. Strings print without quotes and other values as compact JSON: a numeric cli_pid of
    // 42 gives "  cli_pid: 42".
    for (const char* key : {"status", "target", "previous", "detail", "cli_pid", "started_at", "finished_at"}) {
      const json::Value* value = outcome->find(key);
      if (value == nullptr) continue;
      report.info("  " + std::string(key) + ": " +
                  (value->is_string() ? std::string(value->as_string()) : json::write_compact(*value)));
    }
  }
  return finish(report, 0);
}

// The group needs the subcommand itself as its first word, so one word fewer is cut here than in
// the handlers below.
std::optional<CommandOutput> handle_tray_group(const CommandCall& call) { return cmd_tray_group(call.rest(1)); }
std::optional<CommandOutput> handle_tray_refresh_entry(const CommandCall&) { return cmd_tray_refresh_entry(); }
std::optional<CommandOutput> handle_tray_runtime_report(const CommandCall& call) {
  return cmd_tray_runtime_report(call.rest(2));
}
std::optional<CommandOutput> handle_tray_switch_outcome(const CommandCall& call) {
  return cmd_tray_switch_outcome(call.rest(2));
}

}  // namespace qm::cli
