// The provenance is the last thing removed: while an owned file remains, the
// record that proves ownership of the rest stays, so a repeated run finishes
// the work. Every path is checked against the managed roots right before its
// removal.
#include "cli/commands/tray/tray_uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/entry.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/created_paths.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/uninstall_cleanup.hpp"
#include "core/uninstall/uninstall_lock.hpp"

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

void remove_quietly(const std::string& file, const std::string& dir) {
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

std::string joined(const std::vector<std::string>& paths) {
  std::string text;
  for (const auto& p : paths) text += (text.empty() ? "" : " ") + lossy_utf8(p);
  return text;
}

// Without a provenance record: the files the recovery record names and the
// installer's own files at their fixed paths (an install killed before it
// wrote its record, or a record the user lost), then the scheme defaults and
// the folders the install made.
CommandOutput uninstall_stranded(const ManagedTrayLayout& layout, const std::optional<std::string>& recovery,
                                 bool dry_run, bool keep_program, TrayReport& report) {
  const std::string record_path = tray_unrecovered_paths_path(layout);
  std::vector<std::string> paths = recovery ? lines_of(*recovery) : std::vector<std::string>{};
  for (auto& path : fixed_path_tray_files(layout)) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  }
  const std::string entry_name(kTrayDesktopEntryName);
  const auto lists = paths.empty() ? std::vector<std::string>{} : mimeapps_lists_naming(layout, entry_name);
  if (paths.empty()) {
    report.ok("tray app is not installed (no provenance record) — nothing to remove");
    if (!dry_run) remove_quietly(record_path, layout.tray_state_dir);
    return finish(report, 0);
  }
  report.warn("no provenance record, but a previous install left these files behind:");
  if (dry_run) {
    for (const auto& p : paths) report.detail("[dry-run] would remove " + lossy_utf8(p));
    for (const auto& list : lists)
      report.detail("[dry-run] would remove the " + entry_name + " URL-scheme defaults from " + lossy_utf8(list));
    report.detail("[dry-run] would remove the folders the install made once they are empty");
    report.info("Dry run complete — no changes were made.");
    return finish(report, 0);
  }
  std::vector<std::string> failures;
  for (const auto& p : paths) {
    if (!path_under_managed_roots(layout, p)) {
      report.error("recovery record names a path with an unsafe ancestor — refusing to remove anything: " +
                   lossy_utf8(p));
      return finish(report, 1);
    }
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
  if (failures.empty()) {
    (void)remove_tray_scheme_defaults(layout, entry_name);
    if (!keep_program) remove_quietly(record_path, layout.tray_state_dir);
    remove_empty_tray_dirs(layout, std::string());
    report.ok("removed the files left behind by an interrupted install");
    return finish(report, 0);
  }
  report.error("could not remove every stranded tray file: " + joined(failures));
  report.error(
      "  the recovery record was KEPT so these files stay owned — fix the permissions and re-run: quillmesh tray "
      "uninstall");
  return finish(report, 1);
}

// The owner record and the command link of a managed install (AppImage or
// native) whose toolkit the provenance lists, when the record registers
// exactly that toolkit as linux-appimage: the link, which would dangle once
// the toolkit is gone, goes only together with that record. A link without
// the record was not made by this installation's registration.
struct AppImageCleanup {
  std::optional<std::string> owner_record;
  std::optional<std::string> link;
};

AppImageCleanup plan_appimage_cleanup(const TrayProvenance& record) {
  AppImageCleanup cleanup;
  const auto files = split_provenance_list(record.files);
  if (std::find(files.begin(), files.end(), std::string("quillmesh")) == files.end()) return cleanup;
  const std::string toolkit = join_path(record.root, "quillmesh");
  const std::string record_path = owner_record_path(state_dir_or_dot());
  if (auto loaded = load_installation_record(record_path); loaded && *loaded) {
    const InstallationRecord& owner = **loaded;
    if (owner.owner == InstallOwner::LinuxAppimage && same_path_lexically(owner.install_root, record.root) &&
        same_path_lexically(owner.executable_path, toolkit)) {
      cleanup.owner_record = record_path;
    }
  }
  if (!cleanup.owner_record) return cleanup;
  const std::string link = local_bin_cli_link();
  struct stat st {};
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string stored(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), stored.data(), stored.size());
    if (n >= 0) {
      stored.resize(static_cast<std::size_t>(n));
      const std::string target = stored.starts_with('/') ? stored : join_path(user_local_bin_dir(), stored);
      if (same_path_lexically(target, toolkit)) cleanup.link = link;
    }
  }
  return cleanup;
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

// Takes the removed tray's desktop integration away: its URL-scheme defaults,
// the desktop databases' view of its entry and icons, and the folders that
// held only them (with `local_bin` when the command link went too).
void remove_desktop_integration(const ManagedTrayLayout& layout, const TrayProvenance& record, bool had_icons,
                                const std::string& local_bin, TrayReport& report) {
  if (!record.desktop_entry.empty()) {
    for (const auto& list : remove_tray_scheme_defaults(layout, file_name(record.desktop_entry))) {
      report.warn("could not remove the tray's URL-scheme defaults from " + lossy_utf8(list));
    }
  }
  refresh_desktop_caches(record.desktop_entry, had_icons ? std::optional<std::string>(layout.icons_dir) : std::nullopt);
  remove_empty_tray_dirs(layout, local_bin);
}

}  // namespace

CommandOutput cmd_tray_uninstall(const std::vector<std::string_view>& words, bool dry_run) {
  for (const auto w : words) {
    if (w == "--dry-run") {
      dry_run = true;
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
  const bool keep_program = !dry_run && transaction && !transaction->empty() &&
                            uninstall_lock_held_by_transaction(uninstall_lock_path(), *transaction);
  TrayReport report = TrayReport::for_process();
  report.info("Uninstalling the Quillmesh tray app");
  auto layout = current_tray_layout();
  if (!layout) {
    report.error(layout.error());
    return finish(report, 1);
  }
  // A dry run changes nothing, so it takes no lock.
  const std::optional<TrayInstallLock> lock =
      dry_run ? std::optional<TrayInstallLock>{} : lock_tray_install_for_change(*layout, report);
  if (!dry_run && !lock) return finish(report, 1);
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
    return uninstall_stranded(*layout, recovery, dry_run, keep_program, report);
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
  const AppImageCleanup cleanup = plan_appimage_cleanup(*record);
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

  const auto files = split_provenance_list(record->files);
  const auto icons = split_provenance_list(record->icons);
  if (dry_run) {
    if (!files.empty())
      report.detail("[dry-run] would remove the provenance-listed files under " + lossy_utf8(record->root));
    if (!record->desktop_entry.empty()) report.detail("[dry-run] would remove " + lossy_utf8(record->desktop_entry));
    if (!icons.empty())
      report.detail("[dry-run] would remove native tray icons under " + lossy_utf8(layout->icons_dir));
    if (!record->app_bundle.empty()) report.detail("[dry-run] would remove " + lossy_utf8(record->app_bundle));
    if (recovery) {
      for (const auto& line : lines_of(*recovery)) report.detail("[dry-run] would remove " + lossy_utf8(line));
    }
    if (cleanup.link) report.detail("[dry-run] would remove the command link " + lossy_utf8(*cleanup.link));
    if (cleanup.owner_record) {
      report.detail("[dry-run] would remove the installation owner record " + lossy_utf8(*cleanup.owner_record));
    }
    if (const auto receipt = receipt_of_removed_install(*record)) {
      report.detail("[dry-run] would remove the desktop install receipt " + lossy_utf8(*receipt));
    }
    if (record->os == "linux") {
      for (const auto& list : mimeapps_lists_naming(*layout, file_name(record->desktop_entry))) {
        report.detail("[dry-run] would remove the " + std::string(file_name(record->desktop_entry)) +
                      " URL-scheme defaults from " + lossy_utf8(list));
      }
      report.detail("[dry-run] would remove the folders the install made once they are empty");
      for (const auto& path : existing_paths(split_provenance_list(record->created))) {
        if (!is_claimable_created_path(*layout, path)) continue;
        report.detail("[dry-run] would remove " + lossy_utf8(path) +
                      ", which the install created, once nothing else is in it");
      }
    }
    report.detail("[dry-run] would remove " + lossy_utf8(provenance_path));
    report.info("Dry run complete — no changes were made.");
    return finish(report, 0);
  }

  std::vector<std::string> failures;
  const auto guarded = [&](const std::string& path, std::string_view refusal) {
    if (!path_under_managed_roots(*layout, path)) {
      report.error(std::string(refusal));
      return false;
    }
    remove_tracked_path(path, failures);
    return true;
  };
  if (!record->root.empty() && !keep_program) {
    for (const auto& file : files) {
      if (!guarded(join_path(record->root, file),
                   "tray provenance destination has an unsafe ancestor — refusing to remove anything.")) {
        return finish(report, 1);
      }
    }
  }
  if (!record->desktop_entry.empty() &&
      !guarded(record->desktop_entry,
               "tray desktop-entry destination has an unsafe ancestor — refusing to remove anything.")) {
    return finish(report, 1);
  }
  for (const auto& icon : icons) {
    if (!guarded(icon, "tray icon destination has an unsafe ancestor — refusing to remove anything.")) {
      return finish(report, 1);
    }
  }
  if (recovery) {
    for (const auto& line : lines_of(*recovery)) {
      if (keep_program && !record->root.empty() && path_lies_under(line, record->root)) continue;
      if (!guarded(line, "recovery record names a path with an unsafe ancestor — refusing to remove it: " +
                             lossy_utf8(line))) {
        return finish(report, 1);
      }
    }
  }
  if (cleanup.link && !keep_program) remove_tracked_path(*cleanup.link, failures);

  if (!failures.empty()) {
    report.error("could not remove every installer-owned tray file: " + joined(failures));
    report.error(
        "  provenance was KEPT so these files stay owned and recoverable — fix the permissions and re-run: quillmesh "
        "tray uninstall");
    return finish(report, 1);
  }
  if (keep_program) {
    if (record->os == "linux") {
      remove_desktop_integration(*layout, *record, !icons.empty(), std::string(), report);
      // The rest of what the install made goes with the program, in the
      // finalizer, which finds the claims in the install root.
      remove_created_tray_paths(*layout, record->created);
      if (!stash_created_tray_paths(*layout, record->created)) {
        report.warn("could not leave the folders the install created for the uninstall finalizer; they may stay.");
      }
    }
    report.ok("tray desktop entry removed; the program files stay until the uninstall finalizer removes them");
    return finish(report, 0);
  }
  if (cleanup.owner_record) {
    struct stat st {};
    if (::unlink(cleanup.owner_record->c_str()) != 0 && ::stat(cleanup.owner_record->c_str(), &st) == 0) {
      report.error("could not remove the AppImage installation owner record");
      report.error("  tray provenance was KEPT so the remaining owner record can be recovered");
      return finish(report, 1);
    }
  }
  if (const auto receipt = receipt_of_removed_install(*record)) ::unlink(receipt->c_str());
  ::unlink(tray_unrecovered_paths_path(*layout).c_str());
  if (!record->root.empty()) ::unlink(created_paths_stash_path(record->root).c_str());
  // The registration's lock file lies in the install root it guarded.
  if (!record->root.empty() && is_regular_file_no_follow(join_path(record->root, ".register.lock"))) {
    ::unlink(join_path(record->root, ".register.lock").c_str());
  }
  if (!record->root.empty() && !files.empty()) {
    struct stat st {};
    struct stat lst {};
    if (::stat(record->root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(record->root.c_str(), &lst) == 0 &&
        !S_ISLNK(lst.st_mode)) {
      ::rmdir(record->root.c_str());
    }
  }
  if (!record->app_bundle.empty()) {
    if (!record->app_bundle.ends_with(".app")) {
      report.warn("provenance app_bundle does not look like an .app bundle — not removing: " +
                  lossy_utf8(record->app_bundle));
    } else {
      std::error_code ec;
      std::filesystem::remove_all(record->app_bundle, ec);
    }
  }
  if (record->os == "linux") {
    remove_desktop_integration(*layout, *record, !icons.empty(), cleanup.link ? user_local_bin_dir() : std::string(),
                               report);
  }
  remove_quietly(provenance_path, layout->tray_state_dir);
  // Last, once the record that lists them is gone from the folders it made.
  if (record->os == "linux") remove_created_tray_paths(*layout, record->created);
  report.ok("tray app removed (app + desktop entry + provenance)");
  return finish(report, 0);
}

std::optional<CommandOutput> handle_tray_uninstall(const CommandCall& call) {
  return cmd_tray_uninstall(call.rest(2), is_dry_run());
}

}  // namespace qm::cli
