/*
 * Takes an uninstall from a confirmed plan digest to a separate finalizer process, so that the
 * tray itself can exit. The run claims a shared flag and checks ownership, tools, the finalizer
 * and the tray's facts while nothing has changed. It then stops background work, runs the
 * command-line cleanup, judges its report and verifies the transaction lock before it stages and
 * starts the finalizer. A failure after the claim clears the flag and resumes the background work;
 * once the lock is verified, it also tries to release the lock. After the hand-over nothing is
 * undone.
 */
#include "desktop/updates/uninstall_run.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/release/install_ownership.hpp"

namespace qm::tray::updates {

namespace {

using Fail = std::unexpected<std::string>;
namespace uh = uninstall_handoff;

// Begins both the staged directory's name and the lock's file name; the lock check relies on it.
constexpr std::string_view kPrivatePrefix = "quillmesh-uninstall-";
// Names the installed program beside the tray as well as its staged copy.
constexpr std::string_view kFinalizerName = "quillmesh-uninstall-finalizer";
constexpr const char* kPkexec = "/usr/bin/pkexec";

// Works on the text alone: `/tmp/a.lock` gives `a.lock`, a path without a slash is its own name,
// and one that ends in a slash gives an empty name.
std::string file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `/opt/q/tray` gives `/opt/q` and `/tray` gives `/`. Without a slash the result is empty, which
// the finalizer lookup treats as not found. Links and `..` are not resolved.
std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// For these two owners the ownership check also requires the authorization program and the package
// tool.
bool is_package_owner(InstallOwner owner) { return owner == InstallOwner::LinuxDeb || owner == InstallOwner::LinuxRpm; }

std::string error_text(int errno_value) { return uh::os_error_text(errno_value); }

std::string random_uuid() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // Sets the version 4 and variant bits of a random UUID and keeps the other bits: 0xab in byte 6
  // becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  // Room for 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// The private directory and everything in it, removed unless released.
struct StagedDirectory {
  std::string path;
  // Set only once the finalizer has started, since it runs from this directory.
  bool keep = false;
  // Errors of the removal are dropped, because the step that failed is already returning its own.
  // An empty path marks a directory that was never created.
  ~StagedDirectory() {
    if (keep || path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// The path's components, empty ones and the root's slash left out.
std::vector<std::string_view> components_of(std::string_view path) {
  // The parts are views into `path`, which must outlive them. `/a//b/` gives `a` and `b`.
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at < path.size();) {
    const auto slash = path.find('/', at);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// The application's directories in path order, component by component, each
// once: a directory comes right before what lies inside it.
std::vector<std::string> sorted_native_paths(std::vector<std::string> paths) {
  // Plain text order would not do, because `-` sorts before `/`: it puts `/a-b` between `/a` and
  // `/a/c`. By components the order is `/a`, `/a/c`, `/a-b`.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return components_of(a) < components_of(b); });
  // Drops only neighbouring duplicates, so it has to follow the sort.
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return uh::paths_equal(a, b); }),
              paths.end());
  return paths;
}

}  // namespace

// Checks the form only: 64 hex digits, in upper or lower case. Whether the digest belongs to the
// plan shows later, when the program's report is compared with it.
bool is_valid_plan_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Environment variables can be inherited from another program, so APPIMAGE alone proves nothing.
// The path must be absolute and name an existing regular file with the expected name. Then either
// the installation record names the same file, or the tray runs from inside the mount.
bool appimage_is_confirmed(const std::optional<std::string>& appimage, std::string_view record_executable,
                           std::string_view running_executable, const std::optional<std::string>& appdir) {
  if (!appimage || appimage->empty() || appimage->front() != '/') return false;
  struct stat st {};
  if (::stat(appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::string name = file_name_of(*appimage);
  if (!json::is_valid_utf8(name) || !name.starts_with("Quillmesh") || !name.ends_with(".AppImage")) return false;
  if (!record_executable.empty() && uh::paths_equal(*appimage, record_executable)) return true;
  // For example, APPDIR `/tmp/.mount_Q1` with the tray at `/tmp/.mount_Q1/usr/bin/quillmesh-tray`
  // passes; a tray outside that directory does not.
  return appdir && file_name_of(*appdir).starts_with(".mount_") && !running_executable.empty() &&
         uh::path_under(running_executable, *appdir);
}

// An error stops the run before anything is changed. A success holds the AppImage path that was
// confirmed against the user's record, or none when that record asks for no such proof.
std::expected<std::optional<std::string>, std::string> check_uninstall_ownership(const OwnershipFacts& facts) {
  std::optional<std::string> confirmed;
  if (!facts.state_dir) return std::expected<std::optional<std::string>, std::string>(std::in_place);
  auto user = load_installation_record(*facts.state_dir + "/installation.json");
  if (!user) return Fail("could not inspect installation ownership: " + display_install_ownership_error(user.error()));
  std::optional<InstallOwner> package_owner;
  if (*user) {
    const InstallationRecord& record = **user;
    const auto executable = facts.running_executable();
    if (!executable) return Fail("could not resolve the running tray executable: " + error_text(executable.error()));
    if (record.owner == InstallOwner::MacosApp && !uh::path_under(*executable, record.install_root)) {
      return Fail("The running tray is stale: it runs from " + *executable + ", but the installed application is " +
                  record.install_root +
                  ". Quit every Quillmesh tray process, open the installed application, and retry. No CLI cleanup "
                  "was started");
    }
    // The managed native install registers its toolkit as linux-appimage
    // too; its tray runs beside that toolkit and has no AppImage to remove.
    const bool managed_native_tray = record.owner == InstallOwner::LinuxAppimage &&
                                     file_name_of(*executable) == "quillmesh-tray" && !record.executable_path.empty() &&
                                     uh::paths_equal(parent_of(*executable), parent_of(record.executable_path));
    // With a recorded program `/opt/q/quillmesh`, a tray at `/opt/q/quillmesh-tray` counts as
    // managed and skips the proof. The same tray in another directory has to give it.
    if (record.owner == InstallOwner::LinuxAppimage && !managed_native_tray) {
      if (!appimage_is_confirmed(facts.appimage_env, record.executable_path, *executable, facts.appdir_env)) {
        return Fail(std::string(
            "The running AppImage has no valid APPIMAGE owner path. Relaunch the installed Quillmesh AppImage and "
            "retry. No CLI cleanup was started"));
      }
      confirmed = facts.appimage_env;
    }
    if (is_package_owner(record.owner)) package_owner = record.owner;
  }
  // The system-wide record is read only if the user's record names no package owner. It can add a
  // package owner but never stops the run, whereas an unreadable user record does.
  if (!package_owner) {
    auto system = load_installation_record(facts.system_install_dir + "/installation.json");
    if (system && *system && is_package_owner((**system).owner)) package_owner = (**system).owner;
  }
  const auto answer = [&confirmed] {
    return std::expected<std::optional<std::string>, std::string>(std::in_place, confirmed);
  };
  if (!package_owner) return answer();
  // The programs for removing a system package are looked for now. Found missing only after the
  // command-line cleanup, they would leave the package installed with its user part already gone.
  if (!facts.tool_present(kPkexec)) {
    return Fail(std::string("System authorization is unavailable because ") + kPkexec +
                " is missing. Install it (Debian and Ubuntu: sudo apt install pkexec; Fedora and RHEL: sudo dnf "
                "install polkit), then retry. No CLI cleanup was started");
  }
  const bool deb = *package_owner == InstallOwner::LinuxDeb;
  const std::string tool = deb ? "/usr/bin/apt-get" : "/usr/bin/dnf";
  if (!facts.tool_present(tool)) {
    return Fail(std::string("The ") + (deb ? "APT" : "DNF") + " command " + tool +
                " is missing, so Quillmesh cannot remove its package. Restore it, then retry. No CLI cleanup was "
                "started");
  }
  return answer();
}

// Expects the finalizer beside the running tray: `/opt/q/quillmesh-tray` leads to
// `/opt/q/quillmesh-uninstall-finalizer`. It takes the lookup's result instead of a path, so a
// failed lookup is reported here.
std::expected<std::string, std::string> locate_uninstall_finalizer(
    const std::expected<std::string, int>& running_executable) {
  if (!running_executable) {
    return Fail("could not resolve the running tray executable: " + error_text(running_executable.error()));
  }
  const std::string missing =
      "The uninstall helper is missing from the installed Quillmesh application, so this installation is "
      "incomplete. Reinstall Quillmesh from the current release, then retry. No CLI cleanup was started";
  const std::string dir = parent_of(*running_executable);
  if (dir.empty()) return Fail(missing);
  const std::string path = uh::join_components(dir, kFinalizerName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(missing);
  if ((st.st_mode & 0111) == 0) {
    return Fail(std::string(
        "The uninstall helper in the running application is not executable. Reinstall Quillmesh, then retry. No CLI "
        "cleanup was started"));
  }
  return path;
}

// The lock's path comes from the program's report, so it is verified before the tray relies on the
// file or unlinks it. The checks go from the path to the file and then to its content, and the
// first mismatch ends them.
std::expected<void, std::string> read_native_uninstall_lock(const std::string& lock_path,
                                                            std::string_view transaction_id, pid_t pid,
                                                            const std::string& temporary_dir) {
  const std::string name = file_name_of(lock_path);
  // The lock must lie directly in the temporary directory. With `/tmp`,
  // `/tmp/quillmesh-uninstall-1.lock` passes and `/tmp/x/quillmesh-uninstall-1.lock` does not.
  if (lock_path.empty() || lock_path.front() != '/' || !uh::paths_equal(parent_of(lock_path), temporary_dir) ||
      !json::is_valid_utf8(name) || !name.starts_with(kPrivatePrefix) || !name.ends_with(".lock")) {
    return Fail(std::string("the native uninstall lock path is invalid"));
  }
  struct stat st {};
  // `lstat` looks at the entry itself, so a symbolic link is refused below even if it leads to a
  // regular file.
  if (::lstat(lock_path.c_str(), &st) != 0) {
    return Fail("could not inspect the native uninstall lock: " + error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail(std::string("the native uninstall lock is not a regular file"));
  // Only a lock this user made can name this tray as its owner.
  if (st.st_uid != ::geteuid()) return Fail(std::string("the native uninstall lock does not match this transaction"));
  // The entry may have been replaced since the `lstat`. O_NOFOLLOW makes the open fail on a link,
  // and O_NONBLOCK keeps it from hanging on a FIFO.
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail("could not read the native uninstall lock: " + error_text(errno));
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may overwrite errno.
      const int error = errno;
      ::close(fd);
      return Fail("could not read the native uninstall lock: " + error_text(error));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory used: at most 65536 + 4096 = 69632 bytes are held before reading stops,
    // and the parser gets what was read so far.
    if (bytes.size() > 65536) break;
  }
  ::close(fd);
  const auto lock = uh::parse_transaction_lock(bytes);
  if (!lock) return Fail(std::string("the native uninstall lock is invalid"));
  // All three must fit: a lock of another transaction, or one that names another process, is not
  // this run's to use or release.
  if (lock->schema != 2 || lock->pid != static_cast<std::uint32_t>(pid) || lock->transaction_id != transaction_id) {
    return Fail(std::string("the native uninstall lock does not match this transaction"));
  }
  return {};
}

// Verifies the lock once more before unlinking it, since it may have been replaced after the first
// check. The original failure stays at the front of the message, and trouble with the lock is
// added after a semicolon.
std::string release_failed_uninstall_transaction(const std::string& failure, const std::string& lock_path,
                                                 std::string_view transaction_id, pid_t pid,
                                                 const std::string& temporary_dir) {
  if (auto check = read_native_uninstall_lock(lock_path, transaction_id, pid, temporary_dir); !check) {
    return failure + "; " + check.error();
  }
  // ENOENT means that the file vanished between the check and this call, so the lock is released
  // all the same.
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT) {
    return failure + "; could not release the failed uninstall transaction: " + error_text(errno);
  }
  return failure;
}

// Joins the program's hand-off, its cleanup result and the tray's own facts. The texts are moved
// out of `handoff`, so a caller that moves its hand-off in must first copy what it needs later.
uh::FinalizerHandoff collect_native_uninstall_paths(CliNativeUninstallHandoff handoff, bool cli_cleanup_complete,
                                                    std::vector<std::string> remaining, const TrayFacts& tray) {
  uh::FinalizerHandoff out;
  out.schema = handoff.schema;
  out.transaction_id = std::move(handoff.transaction_id);
  out.plan_digest = std::move(handoff.plan_digest);
  out.owner = handoff.owner;
  out.install_root = std::move(handoff.install_root);
  out.current_cli = std::move(handoff.current_cli);
  out.previous_cli = std::move(handoff.previous_cli);
  out.registered_uninstaller = std::move(handoff.registered_uninstaller);
  out.homebrew = std::move(handoff.homebrew);
  // The tray may have confirmed an AppImage by its mount alone; the path is passed on only if the
  // program also reports that kind of owner.
  if (handoff.owner == InstallOwner::LinuxAppimage) out.appimage = tray.appimage;
  out.state_root = std::move(handoff.state_root);
  out.transaction_lock = std::move(handoff.transaction_lock);
  out.expected_tray_pid = static_cast<std::uint32_t>(tray.pid);
  out.tray_executable = tray.executable;
  out.native_paths = sorted_native_paths(tray.native_paths);
  out.cli_cleanup_complete = cli_cleanup_complete;
  out.accepted_cli_remnants = std::move(remaining);
  return out;
}

// Builds a private directory with the finalizer and its hand-off, starts the copy and returns the
// directory. `program` supplies the finalizer's bytes when the installed file may be gone; null
// reads them from `finalizer_path`.
std::expected<std::string, std::string> stage_uninstall_finalizer(const std::string& finalizer_path,
                                                                  const uh::FinalizerHandoff& handoff,
                                                                  const std::string& temporary_dir,
                                                                  const std::string* program) {
  // The finalizer would refuse this hand-off; nothing is staged for it.
  if (auto valid = uh::validate_handoff_content(handoff); !valid) {
    return Fail("the uninstall finalizer refused the handoff: " + valid.error());
  }
  auto text = uh::serialize_handoff(handoff);
  if (!text) return Fail("could not encode the uninstall handoff: " + text.error());

  // The guard exists before the directory does, so every failing return after the `mkdir` removes
  // what was staged.
  StagedDirectory staged{uh::join_components(temporary_dir, std::string(kPrivatePrefix) + random_uuid())};
  // `mkdir` fails on an existing name, so a directory made by someone else is never taken over.
  if (::mkdir(staged.path.c_str(), 0700) != 0) {
    const int error = errno;
    staged.path.clear();  // not ours: nothing to remove
    return Fail("could not create the private finalizer directory: " + error_text(error));
  }
  // The umask can take bits away from the mode given to `mkdir`: 0177 would leave 0600, which
  // cannot be entered. This sets exactly 0700.
  if (::chmod(staged.path.c_str(), 0700) != 0) {
    return Fail("could not protect the finalizer directory: " + error_text(errno));
  }
  // Declared outside the branch because `program` may point to it until the copy is written.
  std::string read;
  if (program == nullptr) {
    auto bytes = read_file(finalizer_path);
    if (!bytes) return Fail("could not stage the uninstall finalizer: " + bytes.error().to_string());
    read = std::move(*bytes);
    program = &read;
  }
  const std::string copy = uh::join_components(staged.path, kFinalizerName);
  AtomicWriteOptions exact;
  // A staged directory that has disappeared is an error and is not created anew.
  exact.create_parent = false;
  exact.mode = 0700;
  if (auto written = create_file_exclusive(copy, *program, exact); !written) {
    return Fail("could not stage the uninstall finalizer: " + written.error().to_string());
  }
  const std::string handoff_path = uh::join_components(staged.path, "handoff.json");
  // The options are reused, so the mode has to change here: the hand-off is data and needs no
  // execute bit.
  exact.mode = 0600;
  if (auto written = create_file_exclusive(handoff_path, *text, exact); !written) {
    return Fail("could not write the uninstall handoff: " + written.error().to_string());
  }
  if (::chmod(copy.c_str(), 0700) != 0) return Fail("could not protect the uninstall finalizer: " + error_text(errno));
  if (::chmod(handoff_path.c_str(), 0600) != 0) {
    return Fail("could not protect the uninstall handoff: " + error_text(errno));
  }
  // Checked only when both files are in place with their final modes, and before a process exists
  // that would have to refuse them.
  if (auto where = uh::validate_handoff_path(handoff_path); !where) {
    return Fail("the uninstall finalizer refused the handoff: " + where.error());
  }
  ProcessSpec spec;
  spec.program = copy;
  spec.args = {"--handoff", handoff_path};
  // The tray is about to exit, so it captures no output. A process group of its own keeps signals
  // sent to the tray's group away from the finalizer.
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.new_process_group = true;
  // Cleared so that a nonzero value after a failed start comes from the start and not from an
  // earlier call.
  errno = 0;
  if (!process_runner().start(spec)) {
    // The runner leaves the start's own error in errno; a program it could
    // not find at all leaves none.
    const int error = errno != 0 ? errno : ENOENT;
    return Fail(std::string("could not start the uninstall finalizer: ") + error_text(error));
  }
  staged.keep = true;
  return staged.path;
}

namespace {

// What a run holds that a step which throws must give back.
struct UninstallRunHolds {
  // Filled only after the lock was verified; none means that there is nothing to release.
  std::optional<std::pair<std::string, std::string>> lock;  // path, transaction id
  bool handed_off = false;
};

// Expects `in_progress` to be claimed already. Each return without a hand-over must clear the flag
// and resume the background work; exceptions are left to the caller, which reads from `holds` what
// else to give back.
std::expected<CliRunOutput, std::string> run_claimed_app_uninstall(UninstallPorts& ports,
                                                                   const std::string& plan_digest, bool accept_remnants,
                                                                   UninstallRunHolds& holds) {
  const auto resumed = [&ports](std::string message) -> std::expected<CliRunOutput, std::string> {
    ports.in_progress->store(false);
    ports.resume();
    return Fail(std::move(message));
  };

  auto owned = check_uninstall_ownership(ports.ownership);
  if (!owned) return resumed(owned.error());
  // A path that is already set is kept. Otherwise the one confirmed through the record comes
  // first.
  if (!ports.tray.appimage) {
    // Without an AppImage owner record, the runtime's mount alone confirms it.
    const auto running = ports.ownership.running_executable();
    if (*owned) {
      ports.tray.appimage = *owned;
    } else if (running &&
               appimage_is_confirmed(ports.ownership.appimage_env, {}, *running, ports.ownership.appdir_env)) {
      ports.tray.appimage = ports.ownership.appimage_env;
    }
  }
  auto finalizer = locate_uninstall_finalizer(ports.ownership.running_executable());
  if (!finalizer) return resumed(finalizer.error());
  // The command-line cleanup removes the managed install the finalizer lies
  // in, so its bytes are taken now, before anything is changed.
  auto finalizer_program = read_file(*finalizer);
  if (!finalizer_program) {
    return resumed("could not stage the uninstall finalizer: " + finalizer_program.error().to_string());
  }

  // What the tray adds to the hand-off is checked before the command-line
  // cleanup: a hand-off the finalizer would refuse stops the removal while
  // everything is still in place.
  {
    // Holds only the tray's share, because the program's part does not exist before the cleanup.
    // The native paths are still unsorted here; sorting comes when the hand-off is collected.
    uh::FinalizerHandoff facts;
    facts.expected_tray_pid = static_cast<std::uint32_t>(ports.tray.pid);
    facts.tray_executable = ports.tray.executable;
    facts.native_paths = ports.tray.native_paths;
    if (ports.tray.appimage) facts.appimage = ports.tray.appimage;
    if (auto valid = uh::validate_handoff_tray_part(facts); !valid) {
      return resumed("the uninstall finalizer would refuse the handoff: " + valid.error());
    }
  }

  // The first step with an effect; the refusals above leave the installation untouched.
  ports.stop_background();

  auto output = ports.run_job(plan_digest, accept_remnants);
  if (!output) return resumed(output.error());

  auto judged = accept_cli_uninstall_result(*output, plan_digest, accept_remnants);
  if (auto* refused = std::get_if<UninstallRefused>(&judged)) return resumed(refused->message);
  // The window gets the program's own output as a result, not as an error. `resumed` can return
  // only errors, so its two steps are repeated here.
  if (std::holds_alternative<UninstallPassedThrough>(judged)) {
    ports.in_progress->store(false);
    ports.resume();
    return std::move(*output);
  }
  auto& envelope = std::get<UninstallAccepted>(judged).envelope;
  auto& native = *envelope.native_handoff;
  // Copied because `native` is moved from below, while `release` still needs both texts.
  const std::string lock_path = native.transaction_lock;
  const std::string transaction_id = native.transaction_id;
  const pid_t pid = ports.tray.pid;

  // A lock that fails here is left in place, since nothing shows that it belongs to this run.
  if (auto lock = read_native_uninstall_lock(lock_path, transaction_id, pid, ports.temporary_dir); !lock) {
    return resumed(lock.error());
  }
  // From here on a failure must release the lock too: returns do so through `release`, exceptions
  // through this record.
  holds.lock.emplace(lock_path, transaction_id);
  const auto release = [&](const std::string& failure) {
    return resumed(release_failed_uninstall_transaction(failure, lock_path, transaction_id, pid, ports.temporary_dir));
  };
  if (auto login = ports.disable_launch_at_login(); !login) return release(login.error());
  ports.clear_web_storage();

  if (ports.tray.executable.empty()) return release("could not resolve the tray executable: unknown path");
  const auto handoff = collect_native_uninstall_paths(std::move(native), envelope.cli_cleanup_complete,
                                                      std::move(envelope.remaining), ports.tray);
  // Passes the bytes read before the cleanup, as the installed file may no longer exist.
  if (auto staged = stage_uninstall_finalizer(*finalizer, handoff, ports.temporary_dir, &*finalizer_program); !staged) {
    return release(staged.error());
  }

  // Set before `finish`, so that an exception thrown there is not treated as a failed run while
  // the finalizer is already working.
  holds.handed_off = true;
  ports.finish();
  // Has the shape of a successful command-line run, so the window reads both outcomes in the same
  // way.
  return CliRunOutput{0, std::string(kUninstallSuccessStdout), {}};
}

}  // namespace

// Claims the run and turns exceptions into errors. The digest and the flag pointer are checked
// before the claim, so those refusals have nothing to give back.
std::expected<CliRunOutput, std::string> run_app_uninstall(UninstallPorts& ports, const std::string& plan_digest,
                                                           bool accept_remnants) {
  if (!is_valid_plan_digest(plan_digest)) return Fail(std::string("the uninstall plan digest is invalid"));
  if (ports.in_progress == nullptr) return Fail(std::string("native tray state is unavailable"));
  // `exchange` returns the old value, so of two simultaneous calls just one sees false and goes
  // on. The other returns without touching the first one's claim.
  if (ports.in_progress->exchange(true)) return Fail(std::string("Quillmesh uninstall is already running"));
  UninstallRunHolds holds;
  try {
    return run_claimed_app_uninstall(ports, plan_digest, accept_remnants, holds);
  } catch (...) {
    // Once the finalizer has the hand-off the tray is on its way out.
    if (holds.handed_off) throw;
    std::string message = "uninstall task failed";
    // An exception before the lock was verified leaves only the flag and the background work to
    // restore.
    if (holds.lock) {
      message = release_failed_uninstall_transaction(message, holds.lock->first, holds.lock->second, ports.tray.pid,
                                                     ports.temporary_dir);
    }
    ports.in_progress->store(false);
    ports.resume();
    return Fail(std::move(message));
  }
}

}  // namespace qm::tray::updates
