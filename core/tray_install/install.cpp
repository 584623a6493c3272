// The tray install transaction. Phases: checking (nothing installed is
// touched), armed (every write is journalled first and rolled back on any
// failure), done. Each armed step runs under the install step lock, so the
// signal watcher never rolls back while a file is half installed.
#include "core/tray_install/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <functional>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/tray_install/created_paths.hpp"
#include "core/tray_install/desktop_entry.hpp"
#include "core/tray_install/signal_guard.hpp"
#include "core/tray_install/transaction_slot.hpp"

namespace qm {

namespace {

// Uses stat, not lstat, so a link to a regular file counts and a dangling link does not. The
// backup loop relies on this to skip owned paths that have no content to copy.
bool is_regular_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_safe_root(const std::string& root) { return is_path_under_root(root, root); }

constexpr const char* kUnsafeRootRefusal =
    "managed tray destination has an unsafe symlink or non-directory ancestor — refusing to install.";

// An empty list gives empty text, which the code below takes to mean that there are no icons.
std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

// One run of the install. The layout, the journal path and the hooks are held by reference and
// must outlive the object; the request is copied, because run() fills in its icons and its created
// list. The object is meant for a single run() call, which leaves through one of the failure
// helpers or returns an empty result.
class Transaction {
 public:
  Transaction(const ManagedTrayLayout& layout, const std::string& journal_dir, const TrayInstallRequest& request,
              const TrayFaultHooks& hooks, bool stay_armed)
      : m_layout(layout), m_journal(journal_dir), m_request(request), m_hooks(hooks), m_stay_armed(stay_armed) {}

  TrayInstallResult run();

 private:
  [[nodiscard]] std::string journal(const char* name) const { return m_journal + "/" + name; }

  // For refusals before the transaction is armed: nothing is rolled back, and both flags of the
  // failure stay false.
  static TrayInstallResult refuse(std::string message) {
    return std::unexpected(TrayInstallFailure{{std::move(message)}, false, false});
  }
  // For journal files that cannot be prepared before arming; the failure carries no lines, so
  // there is no text to report.
  static TrayInstallResult fail_silently() { return std::unexpected(TrayInstallFailure{}); }
  // Used once backups have begun but no managed file has been changed. It goes through the
  // rollback all the same, and reports the failure as "not changed".
  TrayInstallResult fail_before_arming(const std::string& message) {
    const TrayRollbackOutcome outcome = rollback_tray_transaction(m_layout, m_journal, m_hooks);
    return std::unexpected(compose_tray_install_failure(outcome, false, message));
  }
  // The step lock stays held through the rollback, so a signal that arrives
  // meanwhile waits for it; the watcher then finds the slot empty.
  TrayInstallResult fail_after_arming(const std::string& message) {
    // The lock of the failed step is free again by now, because callers come here only after
    // step() has returned.
    TrayStepLock lock = lock_tray_install_step();
    // The slot is emptied before the rollback starts, so that the same journal is not rolled back
    // a second time by the watcher.
    clear_active_tray_transaction();
    const TrayRollbackOutcome outcome = rollback_tray_transaction(m_layout, m_journal, m_hooks);
    return std::unexpected(compose_tray_install_failure(outcome, true, message));
  }
  // Runs one armed step under the step lock; its error message, if any.
  std::optional<std::string> step(const std::function<std::optional<std::string>()>& body) {
    // The lock lasts until the body has returned, so a step is either not begun or complete when
    // the watcher gets its turn. Keep a file's journal line and its installation in the same body.
    TrayStepLock lock = lock_tray_install_step();
    return body();
  }
  // Creates `dir` and its missing parents, journalling each one it adds so
  // that a rollback removes them again once they are empty.
  bool create_dirs(const std::string& dir) { return create_journalled_directories(journal(kJournalCreatedDirs), dir); }
  // Has to come before the file is written: a path that is installed but not yet in the journal
  // would be unknown to a rollback. A false answer must stop the step.
  bool record(std::string_view step_name, const std::string& path) {
    if (hook_is(m_hooks.fail_record_step, step_name)) return false;
    return append_journal_line(journal(kJournalWrittenPaths), path);
  }
  // The interrupt hook: returns the failure when the guard is not running.
  TrayInstallResult interrupt();

  const ManagedTrayLayout& m_layout;
  const std::string& m_journal;
  // Own copy, changed by run().
  TrayInstallRequest m_request;
  const TrayFaultHooks& m_hooks;
  bool m_stay_armed = false;
};

TrayInstallResult Transaction::interrupt() {
  // With the guard running, the real signal path is exercised. Callers must be outside step(), or
  // the watcher would wait for a lock that this thread never gives up.
  if (install_signal_guard_running()) {
    ::kill(::getpid(), SIGTERM);
    // The watcher rolls back, reports and ends the process; this thread holds
    // no step lock and keeps the signals blocked, so it only waits.
    for (;;) ::pause();
  }
  // Without a guard nobody else would undo the changes, so the rollback is done here and the
  // failure returned to the caller.
  const TrayRollbackOutcome outcome = rollback_tray_transaction(m_layout, m_journal, m_hooks);
  clear_active_tray_transaction();
  std::vector<std::string> lines{
      fmt::format("tray install interrupted (TERM); {}.", tray_rollback_state_text(outcome))};
  lines.insert(lines.end(), outcome.unrestored.begin(), outcome.unrestored.end());
  // Marked as changed, since run() comes here only after files have been installed.
  return std::unexpected(TrayInstallFailure{std::move(lines), true, outcome.restored});
}

TrayInstallResult Transaction::run() {
  TrayInstallRequest& req = m_request;
  const bool native = req.format == "native";
  // What the installs before this one created, read before anything changes.
  const std::string previous_created = [&] {
    // The old record is replaced at the end of the run, so its claims are kept here for
    // merged_created_list. A first install has none and starts with empty text.
    const auto previous = read_layout_provenance(m_layout);
    return previous ? previous->created : std::string();
  }();

  // The uninstall helper comes with both its source and its destination, or not at all.
  if (req.uninstall_helper_source.empty() != req.uninstall_helper.empty()) {
    return refuse("the uninstall finalizer source and destination must be set together.");
  }
  if (!req.uninstall_helper.empty()) {
    if (!native) return refuse("only a native Linux package can install a detached uninstall finalizer.");
    // Only this exact path is accepted, so a caller cannot place the finalizer elsewhere, not even
    // in another folder under the install root.
    if (req.uninstall_helper != m_layout.install_root + "/" + std::string(kTrayUninstallHelperName)) {
      return refuse("the uninstall finalizer destination is not the canonical managed path.");
    }
  }

  // The icon destinations are derived once from the sources; the same list is
  // checked, journalled, written and recorded.
  std::vector<std::string> icons;
  std::vector<std::string> icon_sources;
  // An AppImage install places the icons its image carries, taken from the
  // extracted image the same way.
  if (native || !req.icon_sources.empty()) {
    icon_sources = split_provenance_list(req.icon_sources);
    // icons[i] is the destination of icon_sources[i]. The copy loop pairs them by index, so
    // neither list may be sorted or filtered alone.
    for (const auto& source : icon_sources) icons.push_back(user_local_icon_destination(m_layout, source));
  }
  const std::string icons_text = join_list(icons);
  // A caller may leave the icons empty; a list it does pass must agree in order as well as in
  // content, since the joined texts are compared.
  if (!req.icons.empty() && req.icons != icons_text) {
    return refuse("the tray icon destinations do not match the payload icons — refusing to install.");
  }
  // From here on the request carries the derived list, which layout_provenance_for copies into the
  // record.
  req.icons = icons_text;

  // Values that the provenance codec could not read back are refused before anything changes.
  std::string owned = req.executable + ";" + req.desktop_entry;
  // Optional paths are added only when set, so the list gets no empty entries. The same text is
  // checked now and written to the record at the end.
  if (!req.toolkit.empty()) owned += ";" + req.toolkit;
  if (!req.uninstall_helper.empty()) owned += ";" + req.uninstall_helper;
  if (!icons_text.empty()) owned += ";" + icons_text;
  {
    // A trial record, built by the same function as the final one. Its created list is not final
    // yet; merged_created_list later admits only paths the record can store.
    const TrayProvenance record = layout_provenance_for(m_layout, req, owned);
    if (auto refusal = find_unstorable_provenance_value(record)) return refuse(std::move(*refusal));
    // The paths are checked one by one as well, because in the joined text a ";" inside a path
    // looks like a separator: "/a;b" would read as two entries.
    std::vector<std::pair<const char*, std::string>> elements{{"owned_files", req.executable},
                                                              {"owned_files", req.desktop_entry}};
    if (!req.toolkit.empty()) elements.emplace_back("owned_files", req.toolkit);
    if (!req.uninstall_helper.empty()) elements.emplace_back("owned_files", req.uninstall_helper);
    for (const auto& icon : icons) elements.emplace_back("icons", icon);
    for (const auto& [field, element] : elements) {
      if (auto refusal = find_unstorable_list_element(field, element)) return refuse(std::move(*refusal));
    }
  }

  // The empty journal files of this transaction.
  if (!create_directories(journal(kJournalBackupDir)) || !create_empty_journal_file(journal(kJournalNewPaths)) ||
      !create_empty_journal_file(journal(kJournalWrittenPaths)) ||
      !create_empty_journal_file(journal(kJournalOldIndex)) ||
      !create_empty_journal_file(journal(kJournalCreatedDirs))) {
    // Nothing managed has been touched yet, so there is nothing to roll back.
    return fail_silently();
  }

  // Checks made before anything changes on disk.
  if (auto refusal = preflight_managed_tray_install(m_layout, req.executable, req.desktop_entry, icons_text,
                                                    req.toolkit, req.uninstall_helper)) {
    return refuse(std::move(*refusal));
  }

  // What the previous install owns.
  const std::string old_paths = journal(kJournalOldPaths);
  if (const auto previous = read_layout_provenance(m_layout)) {
    // The owned paths of the old record decide what may be overwritten and removed below, so a
    // record that does not fit this layout stops the install.
    if (!installed_provenance_matches_layout(m_layout)) {
      return refuse("existing tray provenance does not match installer-owned paths — refusing to replace it.");
    }
    // Both the record itself and the list of its files go into the journal: the later phases read
    // the list, and the record is about to be replaced.
    if (!copy_file_to_journal(tray_provenance_path(m_layout), journal(kJournalOldProvenance)) ||
        !write_path_list(old_paths, provenance_owned_paths(*previous))) {
      return fail_silently();
    }
  } else if (!create_empty_journal_file(old_paths)) {
    // A first install still gets the file, empty, because the steps below append to it and read it
    // without asking whether there was a previous install.
    return fail_silently();
  }
  // Paths that an earlier rollback could not restore count as owned. Without this, the check for
  // targets outside provenance would refuse to replace them.
  if (const auto unrecovered = read_unrecovered_paths(m_layout)) {
    for (const auto& path : *unrecovered) {
      if (!append_journal_line(old_paths, path)) return fail_silently();
    }
  }
  // Cleanup paths join the old list only if they exist and are not listed yet. Being listed means
  // they are backed up and, unless this install names them, removed.
  for (const auto& path : m_layout.cleanup_paths) {
    if (path_entry_exists(path) && !journal_lists_path(old_paths, path) && !append_journal_line(old_paths, path)) {
      return fail_silently();
    }
  }

  // Every destination of this install.
  std::vector<std::string> new_paths{req.executable, req.desktop_entry};
  if (!req.toolkit.empty()) new_paths.push_back(req.toolkit);
  if (!req.uninstall_helper.empty()) new_paths.push_back(req.uninstall_helper);
  for (const auto& icon : icons) new_paths.push_back(icon);
  if (!write_path_list(journal(kJournalNewPaths), new_paths)) return fail_silently();

  // Destinations must be managed and, when present, owned.
  for (const auto& path : new_paths) {
    // Checked for each target, optional ones and icons included, before any of them is backed up
    // or written.
    if (!path_under_managed_roots(m_layout, path)) {
      return refuse(fmt::format("managed tray target has an unsafe ancestor: {} — refusing to overwrite it.", path));
    }
    // An existing target has to be in the old list, because only listed files are backed up.
    // Overwriting any other would destroy a file that a rollback could not bring back.
    if (path_entry_exists(path) && !journal_lists_path(old_paths, path)) {
      return refuse(
          fmt::format("managed tray target already exists outside provenance: {} — refusing to overwrite it.", path));
    }
  }

  // Backups of every owned regular file.
  int n = 0;
  for (const auto& path : read_journal_lines(old_paths)) {
    // Owned paths that are gone or are not regular files get no backup and use up no number.
    if (path.empty() || !is_regular_following(path)) continue;
    ++n;
    if (!copy_file_to_journal(path, fmt::format("{}/{}/{}", m_journal, kJournalBackupDir, n))) {
      return fail_before_arming(fmt::format("could not back up the existing tray file: {}", path));
    }
    // The index ties a backup to its origin: "2", a tab and the path mean that backup file 2 holds
    // that path. The line is written after the copy, so the index names only backups that were
    // made.
    if (!append_journal_line(journal(kJournalOldIndex), fmt::format("{}\t{}", n, path))) {
      return fail_before_arming(fmt::format("could not record the backup of the existing tray file: {}", path));
    }
  }

  // The roots must be safe to write under.
  if (!is_safe_root(m_layout.install_root) || !is_safe_root(m_layout.applications_dir) ||
      (!icons.empty() && !is_safe_root(m_layout.icons_dir))) {
    // The same condition as in the preflight, asked again right before arming, after the backups
    // have taken their time. The icon root matters only when there are icons to place.
    return refuse(kUnsafeRootRefusal);
  }

  // Arm the transaction: the journal is durable before the first change.
  if (!arm_tray_transaction(m_journal)) return fail_before_arming("could not record the recoverable tray transaction.");
  // From here on the signal watcher can find the transaction. Every later failure therefore has to
  // leave through fail_after_arming or interrupt, which empty the slot; a plain refuse would leave
  // it registered with the changes in place.
  register_active_tray_transaction(m_layout, m_journal, m_hooks);

  // The install directories.
  if (auto error = step([&]() -> std::optional<std::string> {
        if (!create_dirs(m_layout.install_root) || !create_dirs(m_layout.applications_dir)) {
          return "could not create user-local tray directories.";
        }
        // The icon folder is made only when needed, so an install without icons leaves no empty
        // folder behind.
        if (!icons.empty() && !create_dirs(m_layout.icons_dir)) {
          return "could not create the user-local tray icon directory.";
        }
        return std::nullopt;
      })) {
    return fail_after_arming(*error);
  }
  // The pauses stand between steps, where the step lock is free and a signal can be handled.
  pause_at_tray_step(m_hooks, "after-directories");

  // The executable, then the icons.
  if (!native) {
    if (auto error = step([&]() -> std::optional<std::string> {
          if (!record("executable", req.executable)) return "could not record the AppImage in the transaction log.";
          // The last argument is true for the programs (executable, toolkit, uninstall helper) and
          // false for the icons and the desktop entry.
          if (!install_managed_file(m_layout, req.appimage_source, req.executable, true)) {
            return "could not install the AppImage.";
          }
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
    pause_at_tray_step(m_hooks, "after-executable");
  } else {
    if (auto error = step([&]() -> std::optional<std::string> {
          if (!record("executable", req.executable)) {
            return "could not record the native tray executable in the transaction log.";
          }
          // A native install takes its executable from the unpacked package under payload_root, an
          // AppImage install from the image file itself.
          if (!install_managed_file(m_layout, req.payload_root + "/usr/bin/quillmesh-tray", req.executable, true)) {
            return "could not install the native tray executable.";
          }
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
    // The failure and interrupt hooks for this step exist only on the native path; the AppImage
    // branch has just the pause.
    if (hook_is(m_hooks.fail_commit_step, "after-executable")) {
      return fail_after_arming("injected failure after installing the native tray executable.");
    }
    if (hook_is(m_hooks.interrupt_step, "after-executable")) return interrupt();
    pause_at_tray_step(m_hooks, "after-executable");
  }
  for (std::size_t i = 0; i < icon_sources.size(); ++i) {
    if (auto error = step([&]() -> std::optional<std::string> {
          const std::string& destination = icons[i];
          // Done for each icon, since destinations can lie in different folders. The journalled
          // creation also puts these folders in the created list of the record.
          if (!create_dirs(parent_path(destination))) return "could not create the tray icon directory.";
          if (!record("icon", destination)) return "could not record a tray icon in the transaction log.";
          if (!install_managed_file(m_layout, req.payload_root + "/" + icon_sources[i], destination, false)) {
            return "could not install tray icons.";
          }
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
  }
  if (!icon_sources.empty()) pause_at_tray_step(m_hooks, "after-icons");

  // The matching toolkit.
  if (!req.toolkit.empty()) {
    if (auto error = step([&]() -> std::optional<std::string> {
          // An empty source stops the step before the path is recorded, so the journal names no
          // toolkit that was never going to be written.
          if (req.toolkit_source.empty() || !record("toolkit", req.toolkit)) {
            return "could not record the matching toolkit in the transaction log.";
          }
          if (!install_managed_file(m_layout, req.toolkit_source, req.toolkit, true)) {
            return "could not install the matching toolkit.";
          }
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
    if (hook_is(m_hooks.fail_commit_step, "after-toolkit")) {
      return fail_after_arming("injected failure after installing the matching toolkit.");
    }
    if (hook_is(m_hooks.interrupt_step, "after-toolkit")) return interrupt();
    pause_at_tray_step(m_hooks, "after-toolkit");
  }

  // The uninstall helper.
  if (!req.uninstall_helper.empty()) {
    if (auto error = step([&]() -> std::optional<std::string> {
          // The source is tested first here too, so that nothing is recorded without a file to
          // install.
          if (req.uninstall_helper_source.empty() || !record("uninstall helper", req.uninstall_helper)) {
            return "could not record the uninstall helper in the transaction log.";
          }
          if (!install_managed_file(m_layout, req.uninstall_helper_source, req.uninstall_helper, true)) {
            return "could not install the uninstall helper.";
          }
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
    if (hook_is(m_hooks.fail_commit_step, "after-uninstall-helper")) {
      return fail_after_arming("injected failure after installing the uninstall helper.");
    }
    if (hook_is(m_hooks.interrupt_step, "after-uninstall-helper")) return interrupt();
    pause_at_tray_step(m_hooks, "after-uninstall-helper");
  }

  // The desktop entry, staged in the journal and renamed into place.
  if (auto error = step([&]() -> std::optional<std::string> {
        const std::string staged = journal(kJournalDesktopEntry);
        const std::string text = render_tray_desktop_entry(req.executable, req.format, !icons.empty());
        // The journal folder exists already, so no parent is created; a missing one is an error.
        // Staging gives install_managed_file a complete file to place, as for the other targets.
        if (!write_file_atomic(staged, text, AtomicWriteOptions{.create_parent = false})) {
          return fmt::format("could not prepare {}.", req.desktop_entry);
        }
        if (!record("desktop", req.desktop_entry)) {
          return fmt::format("could not record {} in the transaction log.", req.desktop_entry);
        }
        if (!install_managed_file(m_layout, staged, req.desktop_entry, false)) {
          return fmt::format("could not install {}.", req.desktop_entry);
        }
        return std::nullopt;
      })) {
    return fail_after_arming(*error);
  }
  pause_at_tray_step(m_hooks, "after-desktop-entry");

  // Files of the previous install that this one does not name.
  const std::string new_paths_file = journal(kJournalNewPaths);
  for (const auto& path : read_journal_lines(old_paths)) {
    // A path that this install names now holds a new file and must be kept. If the old list has A,
    // B and C and the new one A and B, only C is removed.
    if (path.empty() || journal_lists_path(new_paths_file, path)) continue;
    if (auto error = step([&]() -> std::optional<std::string> {
          const std::string message = fmt::format("could not remove the previous managed tray file: {}", path);
          // Checked again right before each unlink, as the path comes from an old record or list
          // and not from this request.
          if (!is_managed_destination(m_layout, path)) return message;
          // A file that is already gone is no error, which also covers a path that is in the list
          // twice. Only an entry still there after the failed unlink stops the install.
          if (::unlink(path.c_str()) != 0 && path_entry_exists(path)) return message;
          return std::nullopt;
        })) {
      return fail_after_arming(*error);
    }
  }
  pause_at_tray_step(m_hooks, "after-previous-files");

  // The provenance record, with the folders this install and the earlier
  // ones made: the claims of the previous record that still stand, and the
  // folders this transaction's journal says it created.
  if (auto error = step([&]() -> std::optional<std::string> {
        // Must come before the journal is read on the next line, so that a state folder made just
        // now is claimed in the record as well.
        if (!create_dirs(m_layout.tray_state_dir)) return "could not record tray provenance.";
        req.created = merged_created_list(m_layout, previous_created, read_journal_lines(journal(kJournalCreatedDirs)));
        // The record is written after all files are in place, so it does not describe an install
        // that failed halfway.
        if (!write_layout_provenance(m_layout, req, owned)) {
          return "could not record tray provenance.";
        }
        return std::nullopt;
      })) {
    return fail_after_arming(*error);
  }
  pause_at_tray_step(m_hooks, "after-provenance");

  // Done; the journal and its marker stay for the caller, and so does the
  // registration when the caller has steps of its own before the install
  // is whole.
  if (!m_stay_armed) {
    // Taking the lock makes sure that the watcher is not in the middle of a rollback while the
    // slot is emptied. With stay_armed the slot stays filled, and emptying it falls to the caller.
    TrayStepLock lock = lock_tray_install_step();
    clear_active_tray_transaction();
  }
  (void)::unlink(tray_unrecovered_paths_path(m_layout).c_str());
  return {};
}

}  // namespace

// The referenced arguments are needed only during this call. With stay_armed a successful return
// leaves the transaction registered, so a signal can still undo the install until the caller
// clears it.
TrayInstallResult run_tray_install_transaction(const ManagedTrayLayout& layout, const std::string& journal_dir,
                                               const TrayInstallRequest& request, const TrayFaultHooks& hooks,
                                               bool stay_armed) {
  return Transaction(layout, journal_dir, request, hooks, stay_armed).run();
}

// Answers with the first refusal, or nothing when the install may go ahead. It changes nothing
// itself and needs no journal, so it can be called before a transaction exists; run() calls it as
// well.
std::optional<std::string> preflight_managed_tray_install(const ManagedTrayLayout& layout,
                                                          const std::string& executable,
                                                          const std::string& desktop_entry, const std::string& icons,
                                                          const std::string& toolkit,
                                                          const std::string& uninstall_helper) {
  std::vector<std::string> owned;
  if (const auto previous = read_layout_provenance(layout)) {
    if (!installed_provenance_matches_layout(layout)) {
      return "existing tray provenance is invalid or not installer-owned — refusing to inspect or signal a running "
             "process.";
    }
    // Collects the paths that count as ours from three sources: the old record, the paths left
    // unrestored, and the cleanup paths. These match the sources of the old list in run(), so both
    // accept the same existing targets.
    owned = provenance_owned_paths(*previous);
  }
  if (const auto unrecovered = read_unrecovered_paths(layout)) {
    owned.insert(owned.end(), unrecovered->begin(), unrecovered->end());
  }
  // The paths the caller proved are ours to replace; the transaction backs
  // them up with the previous install's files.
  owned.insert(owned.end(), layout.cleanup_paths.begin(), layout.cleanup_paths.end());
  // The roots are checked before the single targets, so an unsafe root is reported as such and not
  // as a problem of one file.
  if (!is_safe_root(layout.install_root) || !is_safe_root(layout.applications_dir) ||
      (!icons.empty() && !is_safe_root(layout.icons_dir))) {
    return kUnsafeRootRefusal;
  }
  std::vector<std::string> targets{executable, desktop_entry};
  if (!toolkit.empty()) targets.push_back(toolkit);
  if (!uninstall_helper.empty()) targets.push_back(uninstall_helper);
  for (auto& icon : split_provenance_list(icons)) targets.push_back(std::move(icon));
  for (const auto& target : targets) {
    // Each target is judged against the complete owned list, which is why the list has to be
    // finished before this loop.
    if (auto refusal = check_managed_target(layout, target, owned)) return refusal;
  }
  return std::nullopt;
}

// Builds the report in a fixed order: the rollback's own message if it has one, the lines for what
// could not be restored, then a summary. The caller passes `changed`, because the rollback outcome
// does not tell whether the transaction was armed.
TrayInstallFailure compose_tray_install_failure(const TrayRollbackOutcome& outcome, bool changed,
                                                const std::string& message) {
  TrayInstallFailure failure;
  if (outcome.message) failure.lines.push_back(*outcome.message);
  failure.lines.insert(failure.lines.end(), outcome.unrestored.begin(), outcome.unrestored.end());
  std::string state = tray_rollback_state_text(outcome);
  // The state text becomes a sentence of its own after the message, hence the capital. The cast
  // matters because toupper is undefined for negative char values.
  state[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(state[0])));
  // The state text brings no full stop; it is added here. If a previous install existed and was
  // not restored, the ending is "; it was not relaunched." instead.
  failure.lines.push_back(fmt::format("{} {}{}", message, state,
                                      !outcome.restored && outcome.had_previous ? "; it was not relaunched." : "."));
  failure.changed = changed;
  failure.restored = outcome.restored;
  return failure;
}

// Both the check before the install and the final write build the record here, so a field added
// here is checked for storable values too. The root comes from the layout and not from the
// request.
TrayProvenance layout_provenance_for(const ManagedTrayLayout& layout, const TrayInstallRequest& request,
                                     const std::string& owned_files) {
  TrayProvenanceInput input;
  input.version = request.version;
  input.os = "linux";
  input.arch = request.arch;
  input.asset = request.asset;
  input.sha256 = request.sha256;
  input.tag = request.tag;
  input.root = layout.install_root;
  input.files = request.files;
  input.desktop_entry = request.desktop_entry;
  input.asset_kind = request.asset_kind;
  input.format = request.format;
  input.executable = request.executable;
  input.icons = request.icons;
  input.owned_files = owned_files;
  input.build_sha = request.build_sha;
  input.release_date = request.release_date;
  input.channel = request.channel;
  input.packaging_formats = request.packaging_formats;
  input.installed_at = request.installed_at;
  input.created = request.created;
  return build_tray_provenance(input);
}

IoResult<void> write_layout_provenance(const ManagedTrayLayout& layout, const TrayInstallRequest& request,
                                       const std::string& owned_files) {
  const std::string text = render_tray_provenance(layout_provenance_for(layout, request, owned_files));
  // Inside the transaction the folder was already made through the journal; this call serves
  // callers that have not created it.
  QM_TRY(create_directories(layout.tray_state_dir));
  const std::string target = tray_provenance_path(layout);
  // The atomic write replaces the old record as a whole, so a failure leaves no half-written
  // provenance.
  return write_file_atomic(target, text, AtomicWriteOptions{.create_parent = false});
}

}  // namespace qm
