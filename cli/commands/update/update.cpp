/*
 * Updates the toolkit by the route its installation owner allows, or prints the plan in a dry run.
 * `cmd_update` parses the words, clears legacy files, resolves the owner and maps it to a route:
 * apt and dnf only get the command to run named, the managed tray goes through the tray updater,
 * and a standalone binary through the self-update. The owner record is written last, once an
 * install has succeeded. Errors pass through `report_update_error`, which also feeds the output
 * capture from which the scheduled run takes its failure reason.
 */
#include "cli/commands/update/update.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands/tray/tray_install.hpp"
#include "cli/entry.hpp"
#include "cli/help.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/live_output.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/release/install_owner.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/self_update/self_update.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/transaction_slot.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm::cli {

namespace {

// The route an owner's update takes, with its plan texts.
struct UpdateRoute {
  // `kind` drives both the preview and the real update in `cmd_update`. The texts are views of
  // string literals, so a route can be copied and returned freely.
  enum class Kind { standalone_binary, apt, dnf, managed_tray } kind;
  std::string_view action;
  std::string_view rollback;
  std::string_view elevation;  // empty: none
};

// An owner without a case has no route here; `cmd_update` turns the empty result into an error
// before anything is installed.
std::optional<UpdateRoute> route_for(InstallOwner owner) {
  using K = UpdateRoute::Kind;
  switch (owner) {
    case InstallOwner::Standalone:
      return UpdateRoute{K::standalone_binary,
                         "verify the signed release manifest and replace the managed toolkit binary",
                         "retain up to two previous signed toolkit binaries", ""};
    case InstallOwner::LinuxDeb:
      return UpdateRoute{K::apt, "delegate to apt with explicit user elevation",
                         "use an apt version pin or install the retained package", "quillmesh update package"};
    case InstallOwner::LinuxRpm:
      return UpdateRoute{K::dnf, "delegate to dnf with explicit user elevation", "use dnf history or dnf downgrade",
                         "quillmesh update package"};
    case InstallOwner::LinuxAppimage:
      return UpdateRoute{K::managed_tray,
                         "verify the signed release and replace the managed tray install (tray and CLI together)",
                         "restore the previous install if the replacement fails", ""};
    default:
      return std::nullopt;
  }
}

// The retired options; those marked also match as OPTION=VALUE.
struct RetiredOption {
  // `name` is also what `retired_option_name` returns, so `retired_update_option_message` compares
  // against exactly these spellings.
  std::string_view name;
  bool takes_value;
};
constexpr RetiredOption kRetiredOptions[] = {
    {"-y", false},
    {"--yes", false},
    {"--no-sync", false},
    {"--clients", true},
    {"--install-clients", true},
    {"--devkit-base-url", true},
    {"--mcp-url", true},
    {"--quill-mesh-url", true},
};

// "--mcp-url" and "--mcp-url=x" both match, "--mcp-urls" does not, because the character after the
// name has to be "=". "--yes=1" does not match either, since that option takes no value. The
// result is the table's own text without the value.
std::optional<std::string_view> retired_option_name(std::string_view arg) {
  for (const auto& option : kRetiredOptions) {
    if (arg == option.name) return option.name;
    if (option.takes_value && arg.starts_with(option.name) && arg.size() > option.name.size() &&
        arg[option.name.size()] == '=') {
      return option.name;
    }
  }
  return std::nullopt;
}

// Goes straight to standard error and returns nothing, so trouble with the old files never changes
// the update's exit code.
void warn_legacy(const std::string& text) {
  std::fprintf(stderr, "warning: %s. The toolkit will continue\n", text.c_str());
}

// Runs the tray update and passes its lines on; its error lines also reach
// the output capture. Its lines are written as they come only when nobody
// captures them (the scheduled run reads them from the result).
TrayUpdateResult run_tray_update(bool suppress_relaunch) {
  TrayUpdateResult result;
  {
    // The inner block ends the live scope before the collected lines are passed on below.
    const LiveOutputScope live(live_output_open() && !output_capture_active());
    result = cmd_tray_update(suppress_relaunch);
  }
  // These views point into the result's own text, so the loop has to finish before that text is
  // moved away at the end. "error: " is cut off because the scheduled run puts its own wording in
  // front; empty lines are not captured.
  std::string_view err = result.output.stderr_text;
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    if (line.starts_with("error: ")) line.remove_prefix(7);
    if (!line.empty()) capture_output_line(line);
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  // The lines are moved out here and the exit code is put back into the result. Callers can rely
  // on the code and on `up_to_date`, but no longer on the texts.
  result.output.exit_code = emit_command_output(std::move(result.output));
  return result;
}

// The rollback the managed-tray route offers for the installed form: the
// update keeps the form, and its transaction puts the previous install back
// when the replacement fails; nothing is kept once it succeeded.
std::string_view managed_tray_rollback(std::string_view fallback) {
  // Without a provenance record, or with a format other than these two, the route's general text
  // is used.
  const auto provenance = read_tray_provenance();
  if (!provenance) return fallback;
  const std::string format = tray_provenance_format(*provenance);
  if (format == "native") return "restore the previous native install if the replacement fails";
  if (format == "appimage") return "restore the previous AppImage install if the replacement fails";
  return fallback;
}

// Repeats until no suffix is left, so "host/mcp/mcp" becomes "host". A value ending in "/mcp/" is
// not changed.
std::string strip_mcp_suffixes(std::string value) {
  while (value.ends_with("/mcp")) value.resize(value.size() - 4);
  return value;
}

}  // namespace

// The capture gets the bare message and the terminal gets it with "error: " in front, so a caller
// that quotes the captured text does not repeat the prefix.
void report_update_error(std::string_view message) {
  capture_output_line(message);
  std::string line = "error: ";
  line += message;
  print_stderr_line(line);
}

// The last return serves "--mcp-url" and "--quill-mesh-url", and any name without a branch of its
// own. A newly retired option therefore needs a branch unless it was renamed to --server too.
std::string_view retired_update_option_message(std::string_view option) {
  if (option == "-y" || option == "--yes") {
    return "update does not prompt for confirmation, so this option is not accepted. Run 'quillmesh update' without "
           "it";
  }
  if (option == "--no-sync") {
    return "update no longer syncs skills, so --no-sync is not accepted. Run 'quillmesh update', then run "
           "'quillmesh skills sync' separately when needed";
  }
  if (option == "--clients" || option == "--install-clients") {
    return "update no longer installs client files or syncs skills and does not accept this option. Run 'quillmesh "
           "skills sync --install-clients LIST' separately";
  }
  if (option == "--devkit-base-url") {
    return "update no longer downloads the devkit bundle and does not accept --devkit-base-url. Use 'quillmesh login "
           "--server URL' to select the deployment, then run 'quillmesh update'";
  }
  return "update renamed this option to --server. Run 'quillmesh update --server URL'";
}

void remove_legacy_agent_room_files(bool dry_run) {
  if (dry_run) return;
  const std::string dir = state_dir_or_dot();
  // Cleared first, so that a value found after a failed open comes from that open. It is copied at
  // once, because later calls may overwrite `errno`.
  errno = 0;
  DirectoryListing listing(dir);
  if (!listing.is_open()) {
    const int code = errno;
    // A state directory that does not exist yet holds no old files, so that case passes without a
    // warning.
    if (code != ENOENT) {
      warn_legacy(fmt::format("could not inspect {} for legacy Agent Room files: {}", dir, std::strerror(code)));
    }
    return;
  }
  while (auto name = listing.next_name()) {
    // Only names with this prefix are considered; everything else in the state directory is passed
    // over before any file call.
    if (!name->starts_with(".qm-rooms-")) continue;
    const std::string path = join_path(dir, *name);
    struct stat st {};
    // A link is not followed and is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that cannot be removed gives a warning and the loop goes on with the next one.
    if (::unlink(path.c_str()) != 0) {
      warn_legacy(fmt::format("could not remove legacy Agent Room file {}: {}", path, std::strerror(errno)));
    }
  }
}

// Returns 0 for help, a finished preview, an update or nothing to update, 1 when the update or its
// preview failed, and 2 for a usage error. Output is printed directly and not returned. `services`
// may be null; then the clean-up of this file is called itself.
int cmd_update(const std::vector<std::string_view>& args, bool suppress_relaunch, const EntryServices* services) {
  // Help is recognised only as the single word; next to other words it goes to the parser below,
  // which does not know it.
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    // The one help text of the command, as `help update` prints it.
    if (auto help = print_help({"update"})) {
      std::string text = std::move(help->stdout_text);
      if (text.ends_with('\n')) text.pop_back();
      print_stdout_line(text);
    }
    return 0;
  }
  // Either the process-wide switch or the word turns the dry run on, and nothing turns it off
  // again.
  bool dry_run = is_dry_run();
  std::optional<std::string> server;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--dry-run") {
      dry_run = true;
    } else if (arg == "--no-relaunch") {
      // A running tray is left as it is; the new release starts with its next launch.
      suppress_relaunch = true;
    } else if (arg == "--server") {
      if (i + 1 >= args.size()) {
        report_update_error("--server requires a URL");
        return 2;
      }
      // Takes the following word as the value and steps over it. If the option is repeated, the
      // last one wins.
      server = strip_mcp_suffixes(std::string(args[++i]));
    } else if (arg.starts_with("--server=")) {
      // 9 is the length of "--server="; what follows must not be empty, just as the two-word form
      // must have a next word.
      const std::string_view value = arg.substr(9);
      if (value.empty()) {
        report_update_error("--server requires a URL");
        return 2;
      }
      server = strip_mcp_suffixes(std::string(value));
    } else if (auto retired = retired_option_name(arg)) {
      report_update_error(retired_update_option_message(*retired));
      return 2;
    } else {
      report_update_error(fmt::format("unknown flag for update: {}", arg));
      return 2;
    }
  }

  // The clean-up comes after parsing, so that a usage error changes nothing.
  if (services != nullptr && services->remove_legacy_agent_room_files) {
    // The service is called with a fixed false, so the dry-run test has to be made here; the local
    // function makes it itself.
    if (!dry_run) services->remove_legacy_agent_room_files(false);
  } else {
    remove_legacy_agent_room_files(dry_run);
  }

  const std::string state_dir = state_dir_or_dot();
  auto running = running_executable_path();
  if (!running) {
    report_update_error(running.error());
    return 1;
  }
  // The owner is resolved from the state directory and the path of the running program, so both
  // have to be known first. A failure ends the command before any route is chosen.
  auto owner = resolve_installation_owner(state_dir, *running);
  if (!owner) {
    report_update_error(owner.error());
    return 1;
  }
  const InstallationRecord& record = owner->record;
  const std::string_view owner_word = install_owner_text(record.owner);
  auto route = route_for(record.owner);
  if (!route) {
    report_update_error(fmt::format(
        "installation owner {} is inconsistent with platform {}. Reinstall Quillmesh with the owner for this platform",
        owner_word, "linux"));
    return 1;
  }
  // An AppImage has a route, but not when the application updates itself. The check stands before
  // the dry run, so the preview gives the same refusal as the update.
  if (record.owner == InstallOwner::LinuxAppimage && record.update_mechanism == OwnerUpdateMechanism::AppOwnedUpdater) {
    report_update_error(
        "the application's own updater owns this installation's updates; use the application's Check for updates "
        "instead");
    return 1;
  }

  if (dry_run) {
    const std::string_view rollback =
        route->kind == UpdateRoute::Kind::managed_tray ? managed_tray_rollback(route->rollback) : route->rollback;
    std::string plan = fmt::format("installation owner: {}\nupdate action: {}\nrollback: {}\n",
                                   installation_owner_label(record), route->action, rollback);
    if (!route->elevation.empty()) plan += fmt::format("elevation command: {}\n", route->elevation);
    // Each plan line was built with a line feed; the last one goes because the text is printed as
    // a line.
    plan.pop_back();
    print_stdout_line(plan);
    // A pending record is only announced here; a dry run does not write it.
    if (owner->record_pending) {
      print_stdout_line(
          fmt::format("owner record: write {} after the next successful update", owner_record_path(state_dir)));
    }
    if (route->kind == UpdateRoute::Kind::standalone_binary) {
      // The signed feed says what the update would install; a feed that
      // cannot be read or trusted fails the preview as it would the update.
      const SelfUpdatePreview preview = preview_self_update(server ? *server : cli_release_origin());
      if (!preview.readable) {
        report_update_error(preview.line);
        return 1;
      }
      print_stdout_line("release: " + preview.line);
    } else if (route->kind == UpdateRoute::Kind::managed_tray) {
      // The tray's own dry run reads its feed and names what it would install.
      std::fflush(stdout);
      // The flush before this puts the plan lines out ahead of the tray's own. The tray preview's
      // exit code becomes that of the command.
      return emit_command_output(cmd_tray_update_preview());
    }
    return 0;
  }

  switch (route->kind) {
    case UpdateRoute::Kind::apt:
    case UpdateRoute::Kind::dnf:
      // The package routes never elevate by themselves. They name the command and return 1,
      // because nothing was updated.
      report_update_error(fmt::format("{} owns this update and requires explicit elevation. Run: {}", owner_word,
                                      "quillmesh update package"));
      return 1;
    case UpdateRoute::Kind::managed_tray: {
      const TrayUpdateResult updated = run_tray_update(suppress_relaunch);
      // A failed tray update returns before the owner record is touched, so the record goes on
      // describing the earlier install.
      if (updated.output.exit_code != 0) return updated.output.exit_code;
      // Nothing was installed: the owner record stays as it is.
      if (updated.up_to_date) return 0;
      // The install's last write, as one of its steps: a signal now waits
      // for it, and the install's signal watcher then says what is installed.
      const TrayStepLock step = lock_tray_install_step();
      // The provenance is read again here, after the install, so that the record is committed from
      // what is now in place. If the commit fails, the result is 1 although the new version is
      // already installed.
      if (auto committed = commit_owner_record_after_update(state_dir, record, read_tray_provenance()); !committed) {
        report_update_error(fmt::format(
            "the update succeeded, but the installation owner record did not commit: {}. The retained rollback is "
            "unchanged",
            display_install_ownership_error(committed.error())));
        return 1;
      }
      return 0;
    }
    // Leaves the switch for the self-update below, which is reached by this route alone.
    case UpdateRoute::Kind::standalone_binary:
      break;
  }

  // A --server value applies to this run's release feed only; without one the default origin is
  // used.
  const std::string origin = server ? *server : cli_release_origin();
  // The owner record is the update's last write, made while the update still
  // holds the interrupt signals.
  const auto record_installed = [&](const InstalledRelease& installed) -> std::optional<std::string> {
    // Starts from a copy of the existing record, so the owner and the update mechanism stay, and
    // only the version, the build and the time change. An empty result means stored; a text is the
    // failure to report.
    InstallationRecord updated = record;
    updated.version = installed.version;
    updated.build_sha = installed.build_sha;
    updated.last_successful_update = rfc3339_utc_now();
    if (auto stored = store_installation_record(owner_record_path(state_dir), updated, 0700, 0600, false); !stored) {
      return fmt::format(
          "the binary update succeeded, but the installation owner record did not commit: {}. The retained rollback "
          "is unchanged",
          display_install_ownership_error(stored.error()));
    }
    return std::nullopt;
  };
  // `record_installed` holds references to `record` and `state_dir`, so the report must not be
  // used after this function returns.
  const SelfUpdateReport report{
      .print = [](std::string_view line) { print_stdout_line(line); },
      .error = [](std::string_view line) { report_update_error(line); },
      .record_installed = record_installed,
  };
  return run_self_update_outcome(origin, report).exit_code;
}

// `cmd_update` has printed everything by the time it returns, so the result carries only the exit
// code. The flush puts text already buffered ahead of the update's lines.
std::optional<CommandOutput> handle_update(const CommandCall& call) {
  std::fflush(stdout);
  const int code = cmd_update(call.rest(1), false, call.services);
  return CommandOutput{.stdout_text = {}, .stderr_text = {}, .exit_code = code};
}

}  // namespace qm::cli
