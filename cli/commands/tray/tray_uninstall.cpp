// The provenance is the last thing removed: while an owned file remains, the
// record that proves ownership of the rest stays, so a repeated run finishes
// the work. Every path is checked against the managed roots right before its
// removal.
#include "cli/commands/tray/tray_uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "cli/commands/update/update_auto.hpp"
#include "cli/entry.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/adopted_appimage.hpp"
#include "core/tray_install/created_paths.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/signal_guard.hpp"
#include "core/tray_install/uninstall_cleanup.hpp"
#include "core/tray_install/uninstall_guard.hpp"
#include "core/uninstall/application_data.hpp"
#include "core/uninstall/path_exposure_removal.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "core/uninstall/uninstall_step.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kRefusalSuffix = " and remove the install manually if it is stale.";

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

CommandOutput finish(TrayReport& report, int code) {
  CommandOutput out;
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  out.exit_code = code;
  return out;
}

void remove_tracked_path(const std::string& path, std::vector<std::string>& failures) {
  ::unlink(path.c_str());
  if (path_entry_exists(path)) failures.push_back(path);
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += (text.empty() ? "" : " ") + lossy_utf8(p);
  return text;
}

// What a run decided before it removes anything, shared by both paths.
struct RemovalOptions {
  bool dry_run = false;
  // Inside the window's uninstall transaction: the program stays for the
  // finalizer, and the tray that runs it is not stopped.
  bool keep_program = false;
  // `uninstall --purge` hands the tray's own data to this run, so that it
  // goes before the folders the install made, which it may fill.
  bool purge_application_data = false;
  // A journal says an earlier run began removing and did not end.
  bool resuming = false;
  // Run as a phase of `uninstall`, whose dry run ends with one line for all
  // of its phases.
  bool phase = false;
  TrayFaultHooks hooks;
};

// The command that goes with the removed toolkit: the owner record when it
// registers exactly that toolkit as linux-appimage, the command link when
// it points at that toolkit (it would dangle once the toolkit is gone), and
// the PATH block of the shell profiles once no command stays in the link's
// folder.
struct CommandCleanup {
  std::string toolkit;
  std::optional<std::string> owner_record;
  std::optional<std::string> link;
  std::vector<UninstallStep> profile_steps;
  std::optional<std::string> profile_error;
};

CommandCleanup plan_command_cleanup(const std::string& root) {
  CommandCleanup cleanup;
  cleanup.toolkit = join_path(root, std::string(kTrayToolkitName));
  const std::string record_path = owner_record_path(state_dir_or_dot());
  if (auto loaded = load_installation_record(record_path); loaded && *loaded) {
    const InstallationRecord& owner = **loaded;
    if (owner.owner == InstallOwner::LinuxAppimage && same_path_lexically(owner.install_root, root) &&
        same_path_lexically(owner.executable_path, cleanup.toolkit)) {
      cleanup.owner_record = record_path;
    }
  }
  const std::string link = local_bin_cli_link();
  struct stat st {};
  const bool link_present = ::lstat(link.c_str(), &st) == 0;
  if (link_present && S_ISLNK(st.st_mode)) {
    std::string stored(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), stored.data(), stored.size());
    if (n >= 0) {
      stored.resize(static_cast<std::size_t>(n));
      const std::string target = stored.starts_with('/') ? stored : join_path(user_local_bin_dir(), stored);
      if (same_path_lexically(target, cleanup.toolkit)) cleanup.link = link;
    }
  }
  if (cleanup.link || !link_present) {
    InstallationRecord exposure;
    exposure.executable_path = cleanup.toolkit;
    std::vector<UninstallStep> steps;
    std::vector<std::string> kept;  // a changed block stays where it is, unnamed here as before
    if (auto planned = remove_path_exposure(exposure, steps, kept); !planned) {
      cleanup.profile_error = planned.error();
    }
    for (auto& step : steps) {
      if (!std::holds_alternative<RemoveLinkStep>(step)) cleanup.profile_steps.push_back(std::move(step));
    }
  }
  return cleanup;
}

void describe_command_cleanup(const CommandCleanup& cleanup, TrayReport& report) {
  for (const auto& step : cleanup.profile_steps) {
    const std::string path = lossy_utf8(uninstall_step_path(step));
    report.detail(std::holds_alternative<RemoveFileStep>(step)
                      ? "[dry-run] would remove " + path + ", which holds only the Quillmesh PATH block"
                      : "[dry-run] would remove the Quillmesh PATH block from " + path);
  }
  if (cleanup.link) report.detail("[dry-run] would remove the command link " + lossy_utf8(*cleanup.link));
  if (cleanup.owner_record) {
    report.detail("[dry-run] would remove the installation owner record " + lossy_utf8(*cleanup.owner_record));
  }
}

// The PATH blocks, each re-checked against what was read when it was planned.
void remove_profile_blocks(const CommandCleanup& cleanup, TrayReport& report) {
  if (cleanup.profile_error) report.warn("kept the Quillmesh PATH block: " + *cleanup.profile_error);
  for (const auto& step : cleanup.profile_steps) {
    const std::string path = lossy_utf8(uninstall_step_path(step));
    if (auto applied = apply_uninstall_step(step); !applied) {
      report.warn("kept the Quillmesh PATH block in " + path + ": " + applied.error());
    } else if (std::holds_alternative<RemoveFileStep>(step)) {
      report.detail("removed " + path + ", which held only the Quillmesh PATH block");
    } else {
      report.detail("removed the Quillmesh PATH block from " + path);
    }
  }
}

// The last removals, together: the owner record, the command link and then
// the toolkit they name, so that `quillmesh` works until the end. A failure
// is answered; the journal then stays for the next run.
bool remove_command(const CommandCleanup& cleanup, bool toolkit_listed, std::vector<std::string>& failures,
                    TrayReport& report) {
  if (cleanup.owner_record) {
    struct stat st {};
    if (::unlink(cleanup.owner_record->c_str()) != 0 && ::stat(cleanup.owner_record->c_str(), &st) == 0) {
      report.error("could not remove the AppImage installation owner record");
      report.error("  tray provenance was KEPT so the remaining owner record can be recovered");
      return false;
    }
  }
  if (cleanup.link) remove_tracked_path(*cleanup.link, failures);
  if (toolkit_listed) remove_tracked_path(cleanup.toolkit, failures);
  return true;
}

// The ids as one text, for the report.
std::string pid_list(const std::vector<std::string>& pids) {
  std::string text;
  for (const auto& pid : pids) text += (text.empty() ? "" : " ") + pid;
  return text;
}

// Stops the managed tray running from `executables` before its files go:
// a tray left running keeps its icon and writes into the cleaned home. It is
// asked to quit and never force-killed; one that stays ends the run with
// nothing removed.
bool stop_running_tray(const std::vector<std::string>& executables, TrayReport& report) {
  for (const auto& executable : executables) {
    const auto pids = find_tray_pids_of("linux", executable);
    if (pids.empty()) continue;
    report.detail("quitting the running tray (pid " + pid_list(pids) + ") before removing its files");
    if (const auto left = stop_tray_processes("linux", executable); !left.empty()) {
      report.error("the running tray (pid " + pid_list(left) +
                   ") did not quit, so nothing was removed; it is never force-killed.");
      report.error("  quit Quillmesh from its menu, then run again: quillmesh tray uninstall");
      return false;
    }
    report.ok("quit the running tray (pid " + pid_list(pids) + ")");
  }
  return true;
}

void describe_running_tray(const std::vector<std::string>& executables, TrayReport& report) {
  for (const auto& executable : executables) {
    if (const auto pids = find_tray_pids_of("linux", executable); !pids.empty()) {
      report.detail("[dry-run] would quit the running tray (pid " + pid_list(pids) + ") before removing its files");
    }
  }
}

// The tray's own data, when `uninstall --purge` handed it over.
void describe_application_data(TrayReport& report) {
  for (const auto& dir : tray_application_data_dirs()) {
    if (path_entry_exists(dir)) report.detail("[dry-run] would remove the tray's data " + lossy_utf8(dir));
  }
}

bool remove_application_data(TrayReport& report) {
  bool removed_all = true;
  for (const auto& dir : tray_application_data_dirs()) {
    if (!path_entry_exists(dir)) continue;
    if (auto removed = remove_tray_application_data_dir(dir); !removed) {
      report.error("could not remove the tray's data " + lossy_utf8(dir) + ": " + removed.error());
      removed_all = false;
    }
  }
  return removed_all;
}

// The interrupt that arrived while the files went: the removal was let
// finish, and the run then answers as the signal would have.
// Records that the removal has begun, so that the next tray command finishes
// a run that is killed; false, said in the report, when it cannot be
// recorded, and then nothing may be removed.
bool begin_removal_journal(const ManagedTrayLayout& layout, TrayReport& report) {
  if (begin_tray_uninstall_journal(layout)) return true;
  report.error("could not record the tray uninstall in " + lossy_utf8(tray_uninstall_journal_path(layout)) +
               "; nothing was removed.");
  return false;
}

int finish_code(InterruptHold& hold, int code, TrayReport& report) {
  if (const auto sig = hold.taken()) {
    report.warn(fmt::format("interrupted ({}) while the tray files were being removed; the removal was finished first",
                            guarded_signal_name(*sig)));
    return 128 + *sig;
  }
  return code;
}

// The user's own AppImage that registered itself on its first start: the
// desktop install receipt names it outside the managed root. Its processes
// are the tray's; the image itself is the user's file and stays.
std::optional<std::string> self_registered_appimage(const ManagedTrayLayout& layout) {
  const auto receipt = read_desktop_install_receipt();
  if (!receipt || !receipt->install_location || receipt->owner != "linux-appimage") return std::nullopt;
  const std::string& image = *receipt->install_location;
  if (!image.starts_with('/') || !image.ends_with(".AppImage") || path_lies_under(image, layout.install_root)) {
    return std::nullopt;
  }
  return image;
}

// Without a provenance record: the files the recovery record names and the
// installer's own files at their fixed paths (an install killed before it
// wrote its record, or a record the user lost), then the scheme defaults and
// the folders the install made. The toolkit goes last, with the command link
// and the owner record that name it, so that the command does not dangle.
CommandOutput uninstall_stranded(const ManagedTrayLayout& layout, const std::optional<std::string>& recovery,
                                 const RemovalOptions& options, TrayReport& report) {
  const bool dry_run = options.dry_run;
  const bool keep_program = options.keep_program;
  const std::string record_path = tray_unrecovered_paths_path(layout);
  std::vector<std::string> paths = recovery ? lines_of(*recovery) : std::vector<std::string>{};
  for (auto& path : fixed_path_tray_files(layout)) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  CommandCleanup cleanup = plan_command_cleanup(layout.install_root);
  const bool toolkit_listed = std::find(paths.begin(), paths.end(), cleanup.toolkit) != paths.end();
  std::erase(paths, cleanup.toolkit);
  if (!toolkit_listed && !options.resuming) cleanup = CommandCleanup{};
  const bool command_left = toolkit_listed || cleanup.link || cleanup.owner_record || !cleanup.profile_steps.empty();
  const std::string entry_name(kTrayDesktopEntryName);
  const auto lists =
      paths.empty() && !command_left ? std::vector<std::string>{} : mimeapps_lists_naming(layout, entry_name);
  if (paths.empty() && !command_left) {
    report.ok("tray app is not installed (no provenance record) — nothing to remove");
    if (!dry_run) {
      ::unlink(record_path.c_str());
      end_tray_uninstall_journal(layout);
    }
    return finish(report, 0);
  }
  std::vector<std::string> executables{join_path(layout.install_root, std::string(kTrayExecutableName)),
                                       join_path(layout.install_root, std::string(kTrayAppImageName))};
  // Files an AppImage registered on its first start are no interrupted
  // install, unless an install also left its recovery record.
  const auto image = self_registered_appimage(layout);
  if (image) executables.push_back(*image);
  const bool registered_by_image = image && !recovery;
  if (registered_by_image) {
    report.warn("no provenance record: the AppImage " + lossy_utf8(*image) +
                " registered these files when it first started:");
  } else {
    report.warn("no provenance record, but a previous install left these files behind:");
  }
  if (dry_run) {
    describe_running_tray(executables, report);
    if (options.purge_application_data) describe_application_data(report);
    for (const auto& p : paths) report.detail("[dry-run] would remove " + lossy_utf8(p));
    for (const auto& list : lists)
      report.detail("[dry-run] would remove the " + entry_name + " URL-scheme defaults from " + lossy_utf8(list));
    describe_command_cleanup(cleanup, report);
    if (toolkit_listed) report.detail("[dry-run] would remove " + lossy_utf8(cleanup.toolkit));
    report.detail("[dry-run] would remove the folders the install made once they are empty");
    if (!options.phase) report.info("Dry run complete — no changes were made.");
    return finish(report, 0);
  }
  for (const auto& p : paths) {
    if (!path_under_managed_roots(layout, p)) {
      report.error("recovery record names a path with an unsafe ancestor — refusing to remove anything: " +
                   lossy_utf8(p));
      return finish(report, 1);
    }
  }
  if (toolkit_listed && !path_under_managed_roots(layout, cleanup.toolkit)) {
    report.error("tray provenance destination has an unsafe ancestor — refusing to remove anything.");
    return finish(report, 1);
  }
  if (!keep_program && !stop_running_tray(executables, report)) return finish(report, 1);
  pause_at_tray_step(options.hooks, "uninstall-after-stop");
  InterruptHold hold;
  if (!keep_program && !begin_removal_journal(layout, report)) return finish(report, 1);
  pause_at_tray_step(options.hooks, "uninstall-after-journal");
  if (options.purge_application_data && !remove_application_data(report)) return finish(report, 1);
  std::vector<std::string> failures;
  for (const auto& p : paths) {
    if (keep_program && path_lies_under(p, layout.install_root)) {
      report.plain("  kept for the uninstall finalizer " + lossy_utf8(p));
      continue;
    }
    ::unlink(p.c_str());
    if (path_entry_exists(p)) {
      failures.push_back(p);
    } else {
      report.plain("  removed " + lossy_utf8(p));
    }
  }
  if (failures.empty()) (void)remove_tray_scheme_defaults(layout, entry_name);
  pause_at_tray_step(options.hooks, "uninstall-after-programs");
  if (keep_program && toolkit_listed) report.plain("  kept for the uninstall finalizer " + lossy_utf8(cleanup.toolkit));
  if (failures.empty() && !keep_program) {
    remove_profile_blocks(cleanup, report);
    pause_at_tray_step(options.hooks, "uninstall-after-profile");
    if (!remove_command(cleanup, toolkit_listed, failures, report)) return finish(report, finish_code(hold, 1, report));
    if (failures.empty() && toolkit_listed) report.plain("  removed " + lossy_utf8(cleanup.toolkit));
  }
  if (failures.empty()) {
    if (!keep_program) ::unlink(record_path.c_str());
    remove_empty_tray_dirs(layout, cleanup.link ? user_local_bin_dir() : std::string());
    if (!keep_program) end_tray_uninstall_journal(layout);
    report.ok(registered_by_image
                  ? "removed the files the AppImage " + lossy_utf8(*image) + " registered (the AppImage itself is kept)"
                  : std::string("removed the files left behind by an interrupted install"));
    return finish(report, finish_code(hold, 0, report));
  }
  report.error("could not remove every stranded tray file: " + joined(failures));
  report.error(
      "  the recovery record was KEPT so these files stay owned — fix the permissions and re-run: quillmesh tray "
      "uninstall");
  return finish(report, finish_code(hold, 1, report));
}

// The desktop install receipt when it names the install being removed (its
// managed root, or an AppImage inside it): once that install is gone, a
// later start must not take it for another installation being replaced.
std::optional<std::string> receipt_of_removed_install(const TrayProvenance& record) {
  if (record.root.empty()) return std::nullopt;
  const std::string path = desktop_install_receipt_path();
  const auto receipt = read_desktop_install_receipt();
  if (!receipt || !receipt->install_location) return std::nullopt;
  const std::string& location = *receipt->install_location;
  if (!same_path_lexically(location, record.root) && !same_path_lexically(parent_path(location), record.root)) {
    return std::nullopt;
  }
  return path;
}

// "/Applications", "~/Applications" or QM_TRAY_APPLICATIONS_DIR as the
// parent of a bundle with one of the two names.
std::expected<bool, std::string> app_bundle_is_owned(const std::string& bundle) {
  const std::string_view name = file_name(bundle);
  if (name != "Quillmesh Tray.app" && name != "Quillmesh.app") return false;
  const std::string parent = parent_path(bundle);
  if (auto dir = non_empty_utf8_var("QM_TRAY_APPLICATIONS_DIR")) {
    std::string_view d = *dir;
    if (d.size() > 1 && d.ends_with('/')) d.remove_suffix(1);
    if (parent == d) return true;
  }
  if (parent == "/Applications") return true;
  auto home = non_empty_utf8_var("HOME");
  if (!home) return std::unexpected(std::string("HOME must be set"));
  return parent == join_path(*home, "Applications");
}

// Takes the removed tray's desktop integration away: its URL-scheme defaults
// and the desktop databases' view of its entry and icons.
void remove_desktop_integration(const ManagedTrayLayout& layout, const TrayProvenance& record, bool had_icons,
                                TrayReport& report) {
  if (!record.desktop_entry.empty()) {
    for (const auto& list : remove_tray_scheme_defaults(layout, file_name(record.desktop_entry))) {
      report.warn("could not remove the tray's URL-scheme defaults from " + lossy_utf8(list));
    }
  }
  refresh_desktop_caches(record.desktop_entry, had_icons ? std::optional<std::string>(layout.icons_dir) : std::nullopt);
}

// The removal with a provenance record, after its checks.
CommandOutput uninstall_recorded(const ManagedTrayLayout& layout, const TrayProvenance& record,
                                 const std::string& provenance_path, const std::optional<std::string>& recovery,
                                 const RemovalOptions& options, TrayReport& report) {
  const bool keep_program = options.keep_program;
  auto files = split_provenance_list(record.files);
  const auto icons = split_provenance_list(record.icons);
  const bool toolkit_listed =
      !record.root.empty() && std::find(files.begin(), files.end(), std::string(kTrayToolkitName)) != files.end();
  CommandCleanup cleanup = toolkit_listed ? plan_command_cleanup(record.root) : CommandCleanup{};
  // The toolkit is not among the program files: it goes last, with its command.
  std::erase(files, std::string(kTrayToolkitName));
  std::vector<std::string> executables;
  if (record.os == "linux" && !keep_program) {
    if (auto executable = tray_provenance_executable(record); !executable.empty()) executables.push_back(executable);
    // A tray started again from the user's AppImage the install adopted
    // goes too; the file itself is theirs and stays.
    if (auto image = adopted_tray_appimage(layout)) executables.push_back(std::move(*image));
  }
  if (options.dry_run) {
    describe_running_tray(executables, report);
    if (options.purge_application_data) describe_application_data(report);
    if (!files.empty() || toolkit_listed)
      report.detail("[dry-run] would remove the provenance-listed files under " + lossy_utf8(record.root));
    if (!record.desktop_entry.empty()) report.detail("[dry-run] would remove " + lossy_utf8(record.desktop_entry));
    if (!icons.empty()) report.detail("[dry-run] would remove the tray icons under " + lossy_utf8(layout.icons_dir));
    if (!record.app_bundle.empty()) report.detail("[dry-run] would remove " + lossy_utf8(record.app_bundle));
    if (recovery) {
      for (const auto& line : lines_of(*recovery)) report.detail("[dry-run] would remove " + lossy_utf8(line));
    }
    describe_command_cleanup(cleanup, report);
    if (const auto receipt = receipt_of_removed_install(record)) {
      report.detail("[dry-run] would remove the desktop install receipt " + lossy_utf8(*receipt));
    }
    if (toolkit_listed && path_entry_exists(autoupdate_consent_path())) {
      report.detail("[dry-run] would remove the automatic-update settings " + lossy_utf8(autoupdate_consent_path()) +
                    " and their schedule");
    }
    if (record.os == "linux") {
      for (const auto& list : mimeapps_lists_naming(layout, file_name(record.desktop_entry))) {
        report.detail("[dry-run] would remove the " + std::string(file_name(record.desktop_entry)) +
                      " URL-scheme defaults from " + lossy_utf8(list));
      }
      report.detail("[dry-run] would remove the folders the install made once they are empty");
      for (const auto& path : existing_paths(split_provenance_list(record.created))) {
        if (!is_claimable_created_path(layout, path)) continue;
        report.detail("[dry-run] would remove " + lossy_utf8(path) +
                      ", which the install created, once nothing else is in it");
      }
    }
    report.detail("[dry-run] would remove " + lossy_utf8(provenance_path));
    if (!options.phase) report.info("Dry run complete — no changes were made.");
    return finish(report, 0);
  }

  // Every path is checked before the first one goes, so that a refusal
  // leaves the install whole.
  std::vector<std::pair<std::string, std::string>> checked;
  if (!record.root.empty() && !keep_program) {
    for (const auto& file : files) {
      checked.emplace_back(join_path(record.root, file),
                           "tray provenance destination has an unsafe ancestor — refusing to remove anything.");
    }
    if (toolkit_listed) {
      checked.emplace_back(cleanup.toolkit,
                           "tray provenance destination has an unsafe ancestor — refusing to remove anything.");
    }
  }
  if (!record.desktop_entry.empty()) {
    checked.emplace_back(record.desktop_entry,
                         "tray desktop-entry destination has an unsafe ancestor — refusing to remove anything.");
  }
  for (const auto& icon : icons) {
    checked.emplace_back(icon, "tray icon destination has an unsafe ancestor — refusing to remove anything.");
  }
  if (recovery) {
    for (const auto& line : lines_of(*recovery)) {
      if (keep_program && !record.root.empty() && path_lies_under(line, record.root)) continue;
      checked.emplace_back(
          line, "recovery record names a path with an unsafe ancestor — refusing to remove it: " + lossy_utf8(line));
    }
  }
  for (const auto& [path, refusal] : checked) {
    if (!path_under_managed_roots(layout, path)) {
      report.error(refusal);
      return finish(report, 1);
    }
  }

  if (!stop_running_tray(executables, report)) return finish(report, 1);
  pause_at_tray_step(options.hooks, "uninstall-after-stop");
  // From here the files go: an interrupt waits for the end, and the journal
  // lets the next command finish a run that was killed.
  InterruptHold hold;
  if (!keep_program && !begin_removal_journal(layout, report)) return finish(report, 1);
  pause_at_tray_step(options.hooks, "uninstall-after-journal");
  if (options.purge_application_data && !remove_application_data(report)) {
    return finish(report, finish_code(hold, 1, report));
  }

  std::vector<std::string> failures;
  if (!record.desktop_entry.empty()) remove_tracked_path(record.desktop_entry, failures);
  for (const auto& icon : icons) remove_tracked_path(icon, failures);
  if (recovery) {
    for (const auto& line : lines_of(*recovery)) {
      if (keep_program && !record.root.empty() && path_lies_under(line, record.root)) continue;
      remove_tracked_path(line, failures);
    }
  }
  if (record.os == "linux") {
    // The menu and the URL schemes no longer name the removed entry.
    remove_desktop_integration(layout, record, !icons.empty(), report);
  }
  pause_at_tray_step(options.hooks, "uninstall-after-desktop");
  if (!record.root.empty() && !keep_program) {
    for (const auto& file : files) remove_tracked_path(join_path(record.root, file), failures);
  }
  pause_at_tray_step(options.hooks, "uninstall-after-programs");

  const auto incomplete = [&] {
    report.error("could not remove every installer-owned tray file: " + joined(failures));
    report.error(
        "  provenance was KEPT so these files stay owned and recoverable — fix the permissions and re-run: quillmesh "
        "tray uninstall");
    return finish(report, finish_code(hold, 1, report));
  };
  if (!failures.empty()) return incomplete();
  if (keep_program) {
    if (record.os == "linux") {
      // The rest of what the install made goes with the program, in the
      // finalizer, which finds the claims in the install root.
      remove_empty_tray_dirs(layout, std::string());
      remove_created_tray_paths(layout, record.created);
      if (!stash_created_tray_paths(layout, record.created)) {
        report.warn("could not leave the folders the install created for the uninstall finalizer; they may stay.");
      }
    }
    report.ok("tray desktop entry removed; the program files stay until the uninstall finalizer removes them");
    return finish(report, finish_code(hold, 0, report));
  }
  if (const auto receipt = receipt_of_removed_install(record)) ::unlink(receipt->c_str());
  // The automatic updates the tray's first start set up go with the command
  // they update; a toolkit that stays keeps them.
  if (toolkit_listed && path_entry_exists(autoupdate_consent_path())) {
    if (const CommandOutput disabled = disable_automatic_updates(false); disabled.exit_code != 0) {
      report.warn("kept the automatic-update settings " + lossy_utf8(autoupdate_consent_path()) + ": " +
                  std::string(trim_unicode_whitespace(disabled.stderr_text)));
    } else {
      report.detail("removed the automatic-update settings " + lossy_utf8(autoupdate_consent_path()));
    }
  }
  ::unlink(tray_unrecovered_paths_path(layout).c_str());
  ::unlink(adopted_tray_appimage_record_path(layout).c_str());
  if (!record.root.empty()) ::unlink(created_paths_stash_path(record.root).c_str());
  // The registration's lock file lies in the install root it guarded.
  if (!record.root.empty() && is_regular_file_no_follow(join_path(record.root, ".register.lock"))) {
    ::unlink(join_path(record.root, ".register.lock").c_str());
  }
  remove_profile_blocks(cleanup, report);
  pause_at_tray_step(options.hooks, "uninstall-after-profile");
  if (!remove_command(cleanup, toolkit_listed, failures, report)) return finish(report, finish_code(hold, 1, report));
  if (!failures.empty()) return incomplete();
  if (!record.root.empty() && (!files.empty() || toolkit_listed)) {
    struct stat st {};
    struct stat lst {};
    if (::stat(record.root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(record.root.c_str(), &lst) == 0 &&
        !S_ISLNK(lst.st_mode)) {
      ::rmdir(record.root.c_str());
    }
  }
  if (!record.app_bundle.empty()) {
    if (!record.app_bundle.ends_with(".app")) {
      report.warn("provenance app_bundle does not look like an .app bundle — not removing: " +
                  lossy_utf8(record.app_bundle));
    } else {
      std::error_code ec;
      std::filesystem::remove_all(record.app_bundle, ec);
    }
  }
  if (record.os == "linux") remove_empty_tray_dirs(layout, cleanup.link ? user_local_bin_dir() : std::string());
  ::unlink(provenance_path.c_str());
  // Last, once the record that lists them is gone from the folders it made.
  if (record.os == "linux") remove_created_tray_paths(layout, record.created);
  end_tray_uninstall_journal(layout);
  report.ok("tray app removed (app + desktop entry + provenance)");
  return finish(report, finish_code(hold, 0, report));
}

// The run: its checks, then the removal with or without a provenance.
CommandOutput run_tray_uninstall(RemovalOptions options, TrayReport& report) {
  report.info("Uninstalling the Quillmesh tray app");
  auto layout = current_tray_layout();
  if (!layout) {
    report.error(layout.error());
    return finish(report, 1);
  }
  // A dry run changes nothing, so it takes no lock.
  const std::optional<TrayInstallLock> lock =
      options.dry_run ? std::optional<TrayInstallLock>{} : lock_tray_install_for_change(*layout, report);
  if (!options.dry_run && !lock) return finish(report, 1);
  options.resuming = !options.dry_run && !options.keep_program && tray_uninstall_journal_exists(*layout);
  if (options.resuming) report.warn("an earlier tray uninstall was interrupted; finishing it");
  options.hooks = tray_fault_hooks_from_env();
  const auto recovery = read_tray_recovery_record(*layout, report);
  const std::string provenance_path = tray_provenance_path(*layout);
  const auto inspect = [&] {
    report.error("  inspect " + lossy_utf8(provenance_path) + std::string(kRefusalSuffix));
    // The way out that needs no hand work beyond the record itself.
    report.error(
        "  if the record is damaged, delete it and run 'quillmesh tray uninstall' again: it then removes only "
        "the installer's own files at their fixed paths.");
  };

  struct stat provenance_stat {};
  if (::stat(provenance_path.c_str(), &provenance_stat) != 0 || !S_ISREG(provenance_stat.st_mode)) {
    return uninstall_stranded(*layout, recovery, options, report);
  }
  const auto record = read_layout_provenance(*layout);
  if (!record) {
    report.error("tray provenance is invalid — refusing to remove anything.");
    inspect();
    return finish(report, 1);
  }
  if (record->os.empty() || (record->root.empty() && record->app_bundle.empty()) ||
      (!record->root.empty() && record->files.empty() && record->app_bundle.empty())) {
    report.error("tray provenance is incomplete — refusing to remove anything.");
    inspect();
    return finish(report, 1);
  }
  if ((record->os == "linux" || !record->root.empty() || !record->files.empty()) &&
      !tray_provenance_is_owned(*layout, *record)) {
    report.error(
        "tray provenance does not match installer-owned paths (root/files/desktop entry) — refusing to remove "
        "anything.");
    inspect();
    return finish(report, 1);
  }
  if (!record->app_bundle.empty()) {
    auto owned = app_bundle_is_owned(record->app_bundle);
    if (!owned) {
      report.error(owned.error());
      return finish(report, 1);
    }
    if (!*owned) {
      report.error(
          "tray provenance app_bundle is not an installer-owned Quillmesh app under an Applications dir — refusing "
          "to remove anything.");
      inspect();
      return finish(report, 1);
    }
  }
  return uninstall_recorded(*layout, *record, provenance_path, recovery, options, report);
}

}  // namespace

CommandOutput cmd_tray_uninstall(const std::vector<std::string_view>& words, bool dry_run) {
  RemovalOptions options;
  options.dry_run = dry_run;
  for (const auto w : words) {
    if (w == "--dry-run") {
      options.dry_run = true;
      continue;
    }
    // Not a user's option: `uninstall --purge` gives the tray's data to
    // this run, which removes it once the tray has stopped.
    if (w == "--purge-application-data") {
      options.purge_application_data = true;
      continue;
    }
    // Nor is this: `uninstall` runs this command as one of its phases, with
    // this command's lines going straight to its output.
    if (w == "--uninstall-phase") {
      options.phase = true;
      continue;
    }
    CommandOutput out;
    out.stderr_text = "error: unknown flag for tray uninstall: " + std::string(w) + "\n";
    out.exit_code = 2;
    return out;
  }
  // Inside the uninstall transaction of the window the tray still runs from
  // this install: its program files, the command link, the owner record and
  // the provenance that proves them ours stay for the uninstall finalizer,
  // which removes them once the tray has exited. A tray that never exits can
  // then be relaunched and the uninstall run again.
  const auto transaction = env_var("QM_UNINSTALL_TRANSACTION_ID");
  options.keep_program = !options.dry_run && transaction && !transaction->empty() &&
                         uninstall_lock_held_by_transaction(uninstall_lock_path(), *transaction);
  TrayReport report = TrayReport::for_process();
  return run_tray_uninstall(options, report);
}

void finish_interrupted_tray_uninstall(TrayReport& report) {
  const auto layout = current_tray_layout();
  if (!layout || !tray_uninstall_journal_exists(*layout)) return;
  // A run in progress holds the lock; it finishes its own work.
  const auto held = TrayInstallLock::acquire(*layout, false);
  if (!held) return;
  // The run hands its lines over in its result; they join the caller's.
  TrayReport run = report;
  run.out.clear();
  run.err.clear();
  const CommandOutput finished = run_tray_uninstall(RemovalOptions{}, run);
  report.out += finished.stdout_text;
  report.err += finished.stderr_text;
}

std::optional<CommandOutput> handle_tray_uninstall(const CommandCall& call) {
  return cmd_tray_uninstall(call.rest(2), is_dry_run());
}

}  // namespace qm::cli
