/*
 * Removes what each kind of installation owns and checks what is left. Package owners go through
 * inspect, remove and query against dpkg or rpm, with a terminal window as the second way to get
 * authorization; the other owners are removed by their own uninstaller or by deleting checked
 * paths. File removals funnel into two helpers that look at an entry without following links
 * before they delete it. A path that is already absent counts as removed, so a run can be repeated
 * after a partial failure. verify_uninstall deletes nothing and turns whatever still exists into
 * texts for the receipt.
 */
#include "finalizer/removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/install/toolkit_location.hpp"

namespace qm::finalizer {
namespace {

using uninstall_handoff::join_components;
using uninstall_handoff::os_error_text;
using uninstall_handoff::path_under;
using uninstall_handoff::paths_equal;

Outcome fail(std::string text) { return std::unexpected(std::move(text)); }

// Why `program` could not be started: the error of looking for it, or a
// plain text when it is there and still did not start.
std::string start_error(const std::string& program) {
  // Only a name with a slash can be tested as a path. For a bare name errno would say nothing
  // about the lookup, so the plain text is used.
  if (program.find('/') != std::string::npos && ::access(program.c_str(), X_OK) != 0) return os_error_text(errno);
  return "the program could not be started";
}

// For tools whose output is read back or must not reach the user's terminal. An empty result means
// the program did not run, unlike a result with a nonzero exit code.
std::optional<ProcessResult> run_captured(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.stdin_data = std::string();
  return run_process(spec);
}

// Shares the finalizer's input and output with the child, so an owner's uninstaller can ask
// questions and show its progress.
std::optional<ProcessResult> run_foreground(const std::string& program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.inherit_stdin = true;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.inherit_output = true;
  return run_process(spec);
}

struct RemovalCommand {
  std::string program;
  std::vector<std::string> args;
};

// Also serves as the test for a package owner: an empty result tells inspect_tray_package that no
// package manager is involved.
std::optional<RemovalCommand> package_removal_command(InstallOwner owner, const FinalizerTools& tools) {
  const std::string package(kTrayPackage);
  if (owner == InstallOwner::LinuxDeb) return RemovalCommand{tools.apt_get, {"purge", "-y", package}};
  if (owner == InstallOwner::LinuxRpm) return RemovalCommand{tools.dnf, {"remove", "-y", package}};
  return std::nullopt;
}

// lstat reports the entry itself, so a link whose target is gone still counts as present.
bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens the removal in a terminal window, where sudo can ask for a password, and learns the
// outcome by polling the package manager rather than from the terminal.
std::expected<void, PackageRemovalFailure> run_removal_in_terminal(InstallOwner owner, const FinalizerTools& tools,
                                                                   const RemovalCommand& command) {
  std::vector<std::string> words{lossy_utf8(tools.sudo), lossy_utf8(command.program)};
  words.insert(words.end(), command.args.begin(), command.args.end());
  bool started = false;
  for (const auto& terminal : terminal_emulators()) {
    ProcessSpec spec;
    spec.program = std::string(terminal.program);
    for (const auto fixed : terminal.fixed) spec.args.emplace_back(fixed);
    // The command is passed as separate arguments, so no shell quoting is needed.
    spec.args.insert(spec.args.end(), words.begin(), words.end());
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.new_process_group = true;
    // Success here means only that the emulator started. A later entry is tried just when this one
    // could not start, not when the removal inside it fails.
    if (start_process(spec)) {
      started = true;
      break;
    }
  }
  if (!started) {
    return std::unexpected(PackageRemovalFailure{
        "No system authorization prompt is available in this session and no terminal could be opened, so the "
        "Quillmesh package was not removed",
        RecoveryKind::TerminalUnavailable});
  }
  const auto begin = std::chrono::steady_clock::now();
  // A tenth of the timeout, held between 100 ms and 2 s. The default 900 s would give 90 s and
  // becomes 2 s; a timeout of 500 ms would give 50 ms and becomes 100 ms.
  const auto interval = std::clamp<std::chrono::nanoseconds>(tools.terminal_timeout / 10,
                                                             std::chrono::milliseconds(100), std::chrono::seconds(2));
  for (;;) {
    // A failed query is treated like "still installed": polling goes on, since the package
    // database can be unreadable for a moment while the removal runs.
    const auto installed = query_tray_package(owner, tools);
    if (installed && !*installed) return {};
    // Checked after the query, so even a zero timeout gets one look at the package state. The
    // sleep can carry the wait past the timeout by up to one interval.
    if (std::chrono::steady_clock::now() - begin >= tools.terminal_timeout) {
      return std::unexpected(PackageRemovalFailure{
          "The package removal in the terminal did not finish, so the Quillmesh package was not removed",
          RecoveryKind::TerminalIncomplete});
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

std::string_view recovery_kind_text(RecoveryKind kind) {
  switch (kind) {
    case RecoveryKind::Canceled:
      return "canceled";
    case RecoveryKind::TerminalUnavailable:
      return "terminal_unavailable";
    case RecoveryKind::TerminalIncomplete:
      return "terminal_incomplete";
    case RecoveryKind::Failed:
      break;
  }
  // Reached for Failed and for a value outside the enumeration, so the record always gets a usable
  // kind.
  return "failed";
}

Outcome remove_regular_file_if_present(const std::string& path) {
  struct stat st {};
  // lstat keeps a link from being followed; a link then fails the regular-file test below and is
  // left in place.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return fail("refused a non-regular file target");
  // ENOENT here means the file went away between the look and the unlink, which is the wanted
  // result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  return {};
}

// Removes one file or a whole directory tree. The path rules run before the disk is touched, and
// native selects the rule set for application data paths instead of the general uninstall one.
Outcome remove_checked_target(const std::string& path, bool native) {
  if (auto check = native ? uninstall_handoff::check_native_data_path(path)
                          : uninstall_handoff::require_safe_uninstall_path(path);
      !check) {
    return check;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An absent target is done, so a repeated uninstall passes over what an earlier run removed.
    if (errno == ENOENT) return {};
    return fail(os_error_text(errno));
  }
  if (S_ISREG(st.st_mode)) return remove_regular_file_if_present(path);
  if (S_ISLNK(st.st_mode)) return fail("refused a symlink directory target");
  if (!S_ISDIR(st.st_mode)) return fail("target is not a regular file or directory");
  // Look again just before removing: a directory swapped for a link in
  // between is refused, never followed.
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) return fail(os_error_text(errno));
  // Inode and device together identify a directory, so a different directory put at the same path
  // is refused as well as a link.
  if (!S_ISDIR(again.st_mode) || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
    return fail("target changed before removal");
  }
  std::error_code error;
  // The error_code form reports instead of throwing. After an error part of the tree may already
  // be gone.
  std::filesystem::remove_all(path, error);  // removes links themselves, never their targets
  if (error) return fail(os_error_text(error.value()));
  return {};
}

// Gives true or false for a package the manager answered about, and an error only when the query
// tool could not be run. Owners without a package manager get false.
std::expected<bool, std::string> query_tray_package(InstallOwner owner, const FinalizerTools& tools) {
  const std::string package(kTrayPackage);
  std::optional<ProcessResult> result;
  std::string program;
  if (owner == InstallOwner::LinuxDeb) {
    program = tools.dpkg_query;
    result = run_captured(program, {"-W", "--showformat=${db:Status-Status}", package});
  } else if (owner == InstallOwner::LinuxRpm) {
    program = tools.rpm;
    result = run_captured(program, {"-q", package});
  } else {
    return false;
  }
  if (!result) return std::unexpected("could not query the package manager: " + start_error(program));
  // Both tools exit nonzero for a package they do not know, so this is the normal answer after a
  // removal.
  if (result->exit_code != 0 || result->term_signal != 0) return false;
  // rpm -q succeeds only for an installed package, so its output needs no reading; dpkg-query also
  // succeeds for removed packages it still has an entry for.
  if (owner == InstallOwner::LinuxRpm) return true;
  const std::string status(trim_unicode_whitespace(lossy_utf8(result->out)));
  // "config-files" means the program is gone and only its configuration is left, which counts as
  // not installed. Any in-between state such as "half-installed" still counts as installed.
  return !(status.empty() || status == "config-files" || status == "not-installed");
}

// Has three good results: no value for an owner without a package, installed = false for a package
// already gone, and the file list otherwise. It must run before the removal, because the manager
// cannot list the files afterwards.
std::expected<std::optional<PackageInspection>, std::string> inspect_tray_package(InstallOwner owner,
                                                                                  const FinalizerTools& tools) {
  if (!package_removal_command(owner, tools)) return std::optional<PackageInspection>{};
  const auto installed = query_tray_package(owner, tools);
  if (!installed) return std::unexpected(installed.error());
  // Still returns a value, so the caller goes on to verify package paths although there is nothing
  // to uninstall.
  if (!*installed) return std::optional<PackageInspection>(PackageInspection{});
  const std::string package(kTrayPackage);
  const bool deb = owner == InstallOwner::LinuxDeb;
  const std::string program = deb ? tools.dpkg_query : tools.rpm;
  const auto listing = run_captured(program, {deb ? "-L" : "-ql", package});
  if (!listing) return std::unexpected("could not list the package files: " + start_error(program));
  if (listing->exit_code != 0 || listing->term_signal != 0) {
    return std::unexpected("the package manager could not list the " + package + " package files");
  }
  PackageInspection inspection{.installed = true};
  const std::string text = lossy_utf8(listing->out);
  std::size_t start = 0;
  // The bound includes the end of the text. For "/a\n", of size 3, the second pass starts at 3,
  // sees an empty line, skips it and moves start to 4, which ends the loop.
  while (start <= text.size()) {
    const auto end = std::min(text.find('\n', start), text.size());
    const std::string line(trim_unicode_whitespace(std::string_view(text).substr(start, end - start)));
    struct stat st {};
    // Package listings also name directories such as /usr that outlive the package. Keeping only
    // regular files stops those from being reported as remnants later.
    if (!line.empty() && line.front() == '/' && ::lstat(line.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      inspection.files.push_back(line);
    }
    start = end + 1;
  }
  return std::optional<PackageInspection>(std::move(inspection));
}

// Asks for authorization through pkexec first and falls back to a terminal only when pkexec could
// not get it. A refusal by the user is final and opens no second prompt.
std::expected<void, PackageRemovalFailure> remove_tray_package(InstallOwner owner, const FinalizerTools& tools,
                                                               bool installed) {
  if (!installed) return {};
  const auto command = package_removal_command(owner, tools);
  if (!command) {
    return std::unexpected(PackageRemovalFailure{"the package owner has no removal command", RecoveryKind::Failed});
  }
  // pkexec takes the program to run as its first argument, followed by that program's own
  // arguments.
  std::vector<std::string> args{command->program};
  args.insert(args.end(), command->args.begin(), command->args.end());
  const auto result = run_captured(tools.pkexec, std::move(args));
  if (!result) {
    return std::unexpected(PackageRemovalFailure{
        "could not start the attended package-manager flow: " + start_error(tools.pkexec), RecoveryKind::Failed});
  }
  if (result->term_signal == 0 && result->exit_code == 0) return {};
  // pkexec exits with 126 when the user dismisses the authorization dialog.
  if (result->term_signal == 0 && result->exit_code == 126) {
    return std::unexpected(PackageRemovalFailure{
        "You canceled the system authorization, so the Quillmesh package was not removed", RecoveryKind::Canceled});
  }
  // pkexec exits with 127 when authorization could not be obtained, for instance with no agent in
  // the session, so a terminal with sudo is the remaining way.
  if (result->term_signal == 0 && result->exit_code == 127) return run_removal_in_terminal(owner, tools, *command);
  return std::unexpected(
      PackageRemovalFailure{"The package manager did not confirm Quillmesh removal", RecoveryKind::Failed});
}

// Tried in this order until one starts. The fixed words are what each emulator needs before a
// command; kitty takes the command directly. The list is built once and shared by reference.
const std::vector<TerminalEmulator>& terminal_emulators() {
  static const std::vector<TerminalEmulator> list{
      {"ptyxis", {"--new-window", "--"}},
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},
      {"kitty", {}},
      {"alacritty", {"-e"}},
      {"ghostty", {"-e"}},
      {"x-terminal-emulator", {"-e"}},
      {"xterm", {"-e"}},
  };
  return list;
}

Outcome wait_for_owner_removal(const std::string& path, const FinalizerTools& tools) {
  for (unsigned attempt = 0; attempt < tools.owner_wait_attempts; ++attempt) {
    struct stat st {};
    // Only ENOENT proves the path is gone; any other error keeps the wait going until the attempts
    // run out.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    std::this_thread::sleep_for(tools.owner_wait_interval);
  }
  return fail("the owner process returned, but " + path + " still exists");
}

// Removes the current program in the way its owner requires, then any previous command-line
// installs. The first failure ends the call with its text, leaving the later targets in place for
// verify_uninstall to report.
Outcome remove_owner_program(const FinalizerHandoff& h, const FinalizerTools& tools) {
  switch (h.owner) {
    case InstallOwner::WindowsNsis: {
      if (!h.registered_uninstaller) return fail("the NSIS handoff has no registered uninstaller");
      // /S runs an NSIS uninstaller without its windows.
      const auto result = run_foreground(*h.registered_uninstaller, {"/S", "/FROMTOOLKIT"});
      if (!result)
        return fail("could not start the registered NSIS uninstaller: " + start_error(*h.registered_uninstaller));
      if (!result->success()) return fail("the registered NSIS uninstaller did not confirm removal");
      // An NSIS uninstaller normally continues from a temporary copy after the first process has
      // returned, so its exit status alone does not show that the directory is gone.
      if (auto gone = wait_for_owner_removal(h.install_root, tools); !gone) return gone;
      break;
    }
    case InstallOwner::MacosApp: {
      const std::string name(file_name(h.install_root));
      // The whole bundle is deleted below, so the root must carry one of two known names and
      // contain the current CLI; a hand-off naming another folder is refused first.
      if ((name != "Quillmesh.app" && name != "Quillmesh Tray.app") || !path_under(h.current_cli, h.install_root)) {
        return fail("the macOS application owner path is invalid");
      }
      if (auto removed = remove_checked_target(h.install_root); !removed) {
        return fail("could not remove the macOS application: " + removed.error());
      }
      break;
    }
    case InstallOwner::MacosHomebrew: {
      if (!h.homebrew) return fail("the Homebrew handoff has no owner metadata");
      const auto result = run_foreground(h.homebrew->brew_executable, {"uninstall", "--cask", "quillmesh"});
      if (!result) {
        return fail("could not start the verified Homebrew executable: " + start_error(h.homebrew->brew_executable));
      }
      // The exit status is all that is checked here; a remaining install root or binary link shows
      // up in verify_uninstall.
      if (!result->success()) return fail("Homebrew did not confirm Quillmesh Cask removal");
      break;
    }
    case InstallOwner::LinuxDeb:
    // The package manager has already removed these files in remove_tray_package, so only the
    // previous installs after the switch are left to do.
    case InstallOwner::LinuxRpm:
      break;
    case InstallOwner::LinuxAppimage:
      // The AppImage file is optional in the hand-off; without one, only the managed CLI directory
      // is removed.
      if (h.appimage) {
        if (auto removed = remove_regular_file_if_present(*h.appimage); !removed) {
          return fail("could not remove the managed AppImage: " + removed.error());
        }
      }
      if (auto removed = remove_checked_target(h.install_root); !removed) {
        return fail("could not remove the AppImage managed CLI: " + removed.error());
      }
      // The "opt" folder the managed install made, when nothing else is in it.
      if (file_name(parent_path(h.install_root)) == "opt") (void)::rmdir(parent_path(h.install_root).c_str());
      break;
    case InstallOwner::Standalone:
      // A standalone install may sit only at "cli" inside the state root: with state root
      // /home/u/.quillmesh the install root must be /home/u/.quillmesh/cli. Anything else is
      // refused before the recursive delete.
      if (!paths_equal(h.install_root, join_components(h.state_root, "cli"))) {
        return fail("the standalone install root is not the managed state CLI root");
      }
      if (auto removed = remove_checked_target(h.install_root); !removed) {
        return fail("could not remove the standalone CLI: " + removed.error());
      }
      break;
  }
  // Runs for every owner whose own step succeeded, package owners included.
  for (const auto& target : h.previous_cli) {
    if (auto removed = remove_checked_target(target.install_root); !removed) {
      return fail("could not remove previous CLI " + target.install_root + ": " + removed.error());
    }
  }
  return {};
}

// Returns the command link only when it is a link and its target belongs to this installation. A
// regular file of that name, or a link into another install, gives nothing and is left alone.
std::optional<std::string> owned_command_link(const FinalizerHandoff& h) {
  const std::string link = local_bin_cli_link();
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string stored(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), stored.data(), stored.size());
  // readlink cuts a long target without an error, so a completely filled buffer may hold a partial
  // path and is not trusted.
  if (n <= 0 || static_cast<std::size_t>(n) >= stored.size()) return std::nullopt;
  stored.resize(static_cast<std::size_t>(n));
  // A relative target is resolved against the link's folder: "../share/q" in /home/u/.local/bin
  // becomes /home/u/.local/share/q. This works on the text alone, which is needed because the
  // program behind the link is normally gone by now.
  const std::string target =
      std::filesystem::path(stored.starts_with('/') ? stored : join_components(parent_path(link), stored))
          .lexically_normal()
          .string();
  // An empty field is skipped, so a path missing from the hand-off cannot make a link count as
  // owned.
  const bool owned = (!h.current_cli.empty() && paths_equal(target, h.current_cli)) ||
                     (!h.install_root.empty() && path_under(target, h.install_root)) ||
                     (!h.state_root.empty() && path_under(target, h.state_root));
  if (!owned) return std::nullopt;
  return link;
}

Outcome remove_command_link(const FinalizerHandoff& h) {
  const auto link = owned_command_link(h);
  // No owned link is a success, which also covers a link that an earlier run already removed.
  if (!link) return {};
  if (::unlink(link->c_str()) != 0 && errno != ENOENT) {
    return fail("could not remove the command link " + *link + ": " + os_error_text(errno));
  }
  (void)::rmdir(parent_path(*link).c_str());  // only when the link was all it held
  return {};
}

Outcome remove_owner_record(const FinalizerHandoff& h) {
  const std::string record = join_components(h.state_root, "installation.json");
  // A missing record passes as removed; a link or directory under that name is an error and stays.
  if (auto removed = remove_regular_file_if_present(record); !removed) {
    return fail("could not remove the installation owner record " + record + ": " + removed.error());
  }
  return {};
}

// Orders the targets so that nested paths go before the folders that contain them. For /a, /a/b/c,
// /a/b and /a again, the repeat is dropped and the result is /a/b/c, /a/b, /a.
std::vector<std::string> collect_application_data_targets(const std::vector<std::string>& native_paths) {
  std::vector<std::string> targets = native_paths;
  const auto components_less = [](const std::string& a, const std::string& b) {
    return path_components(a) < path_components(b);
  };
  // Puts equal paths next to each other, as unique compares neighbours only.
  std::sort(targets.begin(), targets.end(), components_less);
  targets.erase(std::unique(targets.begin(), targets.end(),
                            [](const std::string& a, const std::string& b) { return paths_equal(a, b); }),
                targets.end());
  // More components first; the stable sort keeps paths of equal depth in the order from the first
  // sort, so the result does not depend on the order of the input.
  std::stable_sort(targets.begin(), targets.end(), [](const std::string& a, const std::string& b) {
    return path_components(a).size() > path_components(b).size();
  });
  return targets;
}

// Deletes the whole tree only for the two standard folder names. With any other name the directory
// must already be empty, so the caller has to remove the owner record beforehand.
Outcome remove_state_root(const std::string& state_root) {
  struct stat st {};
  // A root that cannot be reached counts as done here; verify_uninstall looks at the entry itself
  // and still reports one that remains.
  if (::stat(state_root.c_str(), &st) != 0) return {};
  const std::string name(file_name(state_root));
  if (name == ".quillmesh" || name == "Quillmesh") {
    if (auto removed = remove_checked_target(state_root); !removed) {
      return fail("could not remove Quillmesh state: " + removed.error());
    }
    return {};
  }
  // A custom state root may hold the user's own files: it is removed only
  // when empty, and nothing inside it is ever touched.
  if (::lstat(state_root.c_str(), &st) != 0)
    return fail("could not inspect the custom state root: " + os_error_text(errno));
  // The lstat above replaced the earlier result, so a link to a directory, which the first stat
  // followed, is refused here.
  if (!S_ISDIR(st.st_mode)) return fail("the custom state root is not a regular directory");
  std::error_code error;
  std::filesystem::directory_iterator it(state_root, error);
  if (error) return fail("could not inspect the custom state root: " + os_error_text(error.value()));
  // An iterator that differs from the end iterator has found at least one entry.
  if (it != std::filesystem::directory_iterator()) {
    return fail("custom state root still contains unverified entries: " + state_root);
  }
  // rmdir refuses a directory that is not empty, so a file that appeared after the check above is
  // kept and reported.
  if (::rmdir(state_root.c_str()) != 0)
    return fail("could not remove the empty custom state root: " + os_error_text(errno));
  return {};
}

// Collects one text for each thing still present; an empty list means the uninstall is complete.
// It serves both as the final check and, after a failed step, as the list of what the receipt
// should name.
std::vector<std::string> verify_uninstall(const FinalizerHandoff& h, const FinalizerTools& tools,
                                          const std::vector<std::string>* package_files) {
  std::vector<std::string> findings;
  if (process_alive(static_cast<pid_t>(h.expected_tray_pid))) {
    findings.push_back("tray process " + std::to_string(h.expected_tray_pid) + " is still running");
  }
  const bool package_owner = h.owner == InstallOwner::LinuxDeb || h.owner == InstallOwner::LinuxRpm;
  std::vector<const std::string*> owned;
  for (const auto& path : h.native_paths) owned.push_back(&path);
  owned.push_back(&h.state_root);
  owned.push_back(&h.current_cli);
  // For package owners the install root itself is not held against the uninstall; the files below
  // it are checked through package_files instead.
  if (!package_owner) owned.push_back(&h.install_root);
  for (const auto& target : h.previous_cli) {
    owned.push_back(&target.executable);
    owned.push_back(&target.install_root);
  }
  for (const auto* path : owned) {
    if (exists_nofollow(*path)) findings.push_back("owned path remains: " + *path);
  }
  if (h.homebrew && exists_nofollow(h.homebrew->binary_link)) {
    findings.push_back("Homebrew binary link remains: " + h.homebrew->binary_link);
  }
  if (h.appimage && exists_nofollow(*h.appimage)) findings.push_back("managed AppImage remains: " + *h.appimage);
  // Reports the command link only while it still points into this installation.
  if (auto link = owned_command_link(h)) findings.push_back("owned path remains: " + *link);
  // Null means no package was inspected. An empty list is different: the package was already
  // absent, and the checks below still run.
  if (package_files != nullptr) {
    const auto installed = query_tray_package(h.owner, tools);
    if (!installed) {
      findings.push_back("could not verify package removal: " + installed.error());
    } else if (*installed) {
      findings.push_back("the package manager still lists " + std::string(kTrayPackage));
    }
    std::vector<std::string> paths = *package_files;
    // Added explicitly because the list can be empty. When the list already holds them the finding
    // appears twice, and the receipt's sort_unique merges the two.
    paths.push_back(h.tray_executable);
    paths.push_back(join_components(h.install_root, "bin/quillmesh-uninstall-finalizer"));
    for (const auto& path : paths) {
      if (exists_nofollow(path)) findings.push_back("package-owned path remains: " + path);
    }
  }
  return findings;
}

}  // namespace qm::finalizer
