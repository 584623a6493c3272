// `tray repair` and its target collection.
#include "cli/commands/tray/tray_repair.hpp"

#include "cli/commands/tray/tray_uninstall.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "cli/commands/tray/tray_install.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/tray_install/distro.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/launchers.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/running_tray.hpp"

namespace qm::cli {
namespace {

// Each prefix ends in a dot, so "qm-tray." does not also match "qm-tray-gh.x". It does match the
// work directory of the repair itself, which is named qm-tray.XXXXXX, but the search takes regular
// files and so passes that directory over.
constexpr std::string_view kTempPrefixes[] = {"qm-tray.", "qm-tray-gh.", "qm-tray-version.", "qm-tray-status.",
                                              "qm-tray-repair."};
// Looked up by exact name in ~/.local/bin. A name alone is not enough to be listed: the content
// must mention the tray as well.
constexpr std::string_view kWrapperNames[] = {
    "quillmesh-tray",        "quillmesh-tray-wrapper", "quillmesh-tray-host-webkit",
    "quillmesh-tray-webkit", "quillmesh-tray-sandbox", "Quillmesh-Tray"};
// Printed both when the targets cannot be collected and when the plan file cannot be written; the
// collector's own reason is not shown.
constexpr std::string_view kRefusal = "could not build a verified repair cleanup plan; nothing was changed.";

// An empty or non-UTF-8 value counts as unset, so the callers' value_or fallbacks apply to it too.
std::optional<std::string> utf8_non_empty(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// A dangling link, like a missing path, gives false, since stat fails on it.
bool is_regular_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A temporary file of this account, itself a regular file: a shared
// temporary directory may hold other accounts' files of the same names.
bool is_own_regular_file(const std::string& path) {
  // lstat looks at the link and not at its target, so a link planted under a matching name is not
  // taken for a file of this account.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Takes the first line that begins with Exec= in whichever group it stands: "Exec=/opt/a --x"
// gives "/opt/a --x", while "TryExec=" or an indented line does not match. An unreadable file
// gives an empty string, which the collector skips.
std::string first_exec_value(const std::string& path) {
  auto text = read_file(path, std::size_t{1} << 20);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Exec=")) return std::string(line.substr(5));
    // The last line may lack a newline. Without this break npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

std::vector<std::string> desktop_files(const std::string& dir) {
  std::vector<std::string> files;
  DirectoryListing listing(dir);
  while (auto name = listing.next_name()) {
    const std::string path = join_path(dir, *name);
    if (name->ends_with(".desktop") && is_regular_followed(path)) files.push_back(path);
  }
  // Directory order is arbitrary; sorting makes the plan list the same paths in the same order on
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

// An empty tag passes, because all_of is true for an empty range, and means that no --tag goes to
// the install. "v1.2.3-rc_1" passes; "a/b" or a tag with a space does not.
bool valid_tag(std::string_view tag) {
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Moves the text out of the report, so it belongs in a return statement: the report must not be
// used for output afterwards.
CommandOutput finish(TrayReport& report, int code) {
  CommandOutput out;
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  out.exit_code = code;
  return out;
}

// The private work directory of one repair and the variables it hands to
// the install; both go when the repair ends, however it ends.
class RepairWork {
 public:
  // Takes over a directory that exists already. The variables are set in this process, where
  // collect_tray_repair_targets reads them back, so the object must be built before the collection
  // starts.
  explicit RepairWork(std::string dir) : m_dir(std::move(dir)) {
    ::setenv("QM_TRAY_REPAIR_WORK", m_dir.c_str(), 1);
    ::setenv("QM_TRAY_REPAIR_TMP_DIR", utf8_non_empty("TMPDIR").value_or("/tmp").c_str(), 1);
  }
  ~RepairWork() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. The
    // cleanup list lies in this directory, so the install has to be done with it by now.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
    ::unsetenv("QM_TRAY_REPAIR_CLEANUP_FILE");
    ::unsetenv("QM_TRAY_REPAIR_WORK");
    ::unsetenv("QM_TRAY_REPAIR_TMP_DIR");
  }
  // A copy would remove the directory and unset the variables while the other object still relies
  // on them.
  RepairWork(const RepairWork&) = delete;
  RepairWork& operator=(const RepairWork&) = delete;
  [[nodiscard]] const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
};

}  // namespace

std::vector<std::string> list_prefixed_files(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> files;
  DirectoryListing listing(dir);
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name) || !name->starts_with(prefix)) continue;
    const std::string path = join_path(dir, *name);
    if (is_regular_followed(path)) files.push_back(path);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// True means that nothing stands in the way, not that something was added: an empty or repeated
// path also gives true. On false the list is unchanged, and the collector gives up altogether.
bool record_repair_candidate(const ManagedTrayLayout& layout, std::vector<std::string>& targets,
                             const std::string& path) {
  if (path.empty() || std::find(targets.begin(), targets.end(), path) != targets.end()) return true;
  if (!is_repairable_tray_launcher(layout, path)) return false;
  targets.push_back(path);
  return true;
}

// Gathers in three passes: desktop entries, wrappers in ~/.local/bin, then temporary files. One
// launcher that may not be removed fails the whole collection, so a caller never gets a partial
// plan.
std::expected<std::vector<std::string>, std::string> collect_tray_repair_targets(const ManagedTrayLayout& layout) {
  const auto refuse = [](const std::string& path) {
    return std::unexpected("the tray launcher " + lossy_utf8(path) + " may not be removed by a repair");
  };
  std::vector<std::string> targets;
  const auto provenance = read_layout_provenance(layout);
  // Stays empty without a readable record, and then no entry is exempted below.
  const std::string own_entry = provenance ? provenance->desktop_entry : std::string();

  auto dirs = tray_launcher_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  for (const std::string& dir : *dirs) {
    if (dir.empty() || !is_dir_followed(dir)) continue;
    for (const std::string& path : desktop_files(dir)) {
      // The entry named in the record belongs to the managed install and is not a leftover.
      if (!own_entry.empty() && path == own_entry) continue;
      const std::string exec = first_exec_value(path);
      const std::string program = launcher_exec_program(exec);
      if (exec.empty() || program.empty()) continue;
      // Two separate questions: an entry that is no tray launcher is skipped here, whereas one
      // that is but may not be removed makes the next line refuse.
      if (!is_tray_launcher_entry(layout, path, program, resolve_launcher_program(program))) continue;
      if (!record_repair_candidate(layout, targets, path)) return refuse(path);
    }
  }

  const auto home = utf8_non_empty("HOME");
  if (!home) return std::unexpected(std::string("HOME must be set"));
  for (const std::string_view name : kWrapperNames) {
    const std::string path = join_path(join_path(*home, ".local/bin"), name);
    struct stat st {};
    // lstat again: a symbolic link under one of these names is passed over, whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !launcher_mentions_tray(path)) continue;
    if (!record_repair_candidate(layout, targets, path)) return refuse(path);
  }

  // Temporary files may still be in use while the tray runs.
  if (!find_running_tray_pids("linux").empty()) return targets;

  // A running repair has set the first variable; the other two steps serve a caller that collects
  // without one.
  const std::string temp = utf8_non_empty("QM_TRAY_REPAIR_TMP_DIR").value_or(utf8_non_empty("TMPDIR").value_or("/tmp"));
  const std::string work = utf8_non_empty("QM_TRAY_REPAIR_WORK").value_or(std::string());
  for (const std::string_view prefix : kTempPrefixes) {
    for (const std::string& path : list_prefixed_files(temp, prefix)) {
      // Files that fail these tests are skipped, not refused. Otherwise another account's
      // qm-tray.x in a shared /tmp would block each repair.
      if (path == work || !is_own_regular_file(path) || !repair_may_remove_path(layout, path)) continue;
      if (!record_repair_candidate(layout, targets, path)) return refuse(path);
    }
  }
  for (const std::string* dir : {&layout.install_root, &layout.applications_dir}) {
    for (const std::string& path : list_prefixed_files(*dir, ".quillmesh-tray.")) {
      // Tested before recording, so that an unrelated file with this prefix is skipped and does
      // not end in a refusal.
      if (!is_repairable_tray_launcher(layout, path)) continue;
      if (!record_repair_candidate(layout, targets, path)) return refuse(path);
    }
  }
  return targets;
}

// Talks to the terminal directly, not through standard input or output. Each failure returns an
// empty string, which is_repair_confirmation takes as a no.
std::string confirm_tray_repair() {
  const int out = ::open("/dev/tty", O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (out < 0) return {};
  constexpr std::string_view kPrompt = "Proceed with this Quillmesh tray repair? [y/N] ";
  (void)write_all_to_fd(out, kPrompt, "/dev/tty");
  ::close(out);
  const int in = ::open("/dev/tty", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return {};
  std::string line;
  char c = 0;
  // Reads one byte at a time so that nothing after the newline is consumed; the limit stops input
  // that never sends one.
  while (line.size() < 4096) {
    const ssize_t n = ::read(in, &c, 1);
    // A signal may interrupt the wait for the user; that is neither an answer nor the end of
    // input.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  ::close(in);
  if (!json::is_valid_utf8(line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

bool is_repair_confirmation(std::string_view answer) {
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES";
}

// Goes from words to checks, recovery and lock, ownership, plan, confirmation and install. Exit
// code 2 stands for bad usage, an unsupported system or a missing confirmation, and 1 for a state
// that prevents the repair; a failed install passes on its own code.
CommandOutput cmd_tray_repair(const std::vector<std::string_view>& words, bool dry_run) {
  TrayReport report = TrayReport::for_process();
  std::string tag;
  // Without --format the repair keeps the installed format.
  std::optional<std::string> format_given;
  bool yes = false;
  bool no_relaunch = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--format" || w == "--tag") {
      // The next word is taken as the value whatever it is: "--format --yes" sets the format to
      // "--yes", which the check below rejects. With no word left the value is empty, which is
      // invalid as a format but means no tag for --tag.
      const std::string value = i + 1 < words.size() ? std::string(words[++i]) : std::string();
      if (w == "--format") {
        format_given = value;
      } else {
        tag = value;
      }
    } else if (w.starts_with("--format=")) {
      format_given = std::string(w.substr(9));
    } else if (w.starts_with("--tag=")) {
      tag = std::string(w.substr(6));
    } else if (w == "--yes" || w == "-y" || w == "--confirm") {
      yes = true;
    } else if (w == "--dry-run") {
      // Can only switch the dry run on; a global dry run stays in force.
      dry_run = true;
    } else if (w == "--no-relaunch") {
      no_relaunch = true;
    } else {
      report.error("unknown flag for tray repair: " + std::string(w));
      return finish(report, 2);
    }
  }
  if (format_given && *format_given != "auto" && *format_given != "native" && *format_given != "appimage") {
    report.error("invalid --format: " + *format_given + " (use auto, native, or appimage)");
    return finish(report, 2);
  }
  if (!valid_tag(tag)) {
    report.error("invalid --tag: " + tag);
    return finish(report, 2);
  }
  const std::string os = tray_target_os();
  const std::string arch = machine_arch();
  if (os != "linux") {
    report.error("tray repair is currently supported only on Linux; use 'quillmesh tray install' on " + os + ".");
    return finish(report, 2);
  }
  auto layout = current_tray_layout();
  if (!layout) {
    report.error(layout.error());
    return finish(report, 1);
  }
  // A removal killed part way ends first: it was the last thing asked for.
  if (!dry_run) finish_interrupted_tray_uninstall(report);
  // The plan and its install run under one lock; a killed install is rolled
  // back before the plan looks at what is installed.
  const std::optional<TrayInstallLock> lock =
      dry_run ? std::optional<TrayInstallLock>{} : lock_tray_install_for_change(*layout, report);
  // A dry run goes on without a lock, so an empty lock is a failure only in a real run.
  if (!dry_run && !lock) return finish(report, 1);
  const std::string provenance_path = tray_provenance_path(*layout);
  const auto record = read_layout_provenance(*layout);
  if (!is_regular_followed(provenance_path) || !record || trim_unicode_whitespace(record->version).empty()) {
    report.error("tray repair requires a managed provenance record at " + lossy_utf8(provenance_path) +
                 "; refusing to guess which launcher or executable is yours.");
    return finish(report, 1);
  }
  // Must come before any path is collected, since the record decides what counts as the
  // installer's own.
  if (!tray_provenance_is_owned(*layout, *record)) {
    report.error(
        "tray provenance is invalid or not installer-owned; refusing a repair that could delete the wrong "
        "launcher.");
    return finish(report, 1);
  }
  const std::string current_executable = tray_provenance_executable(*record);
  const DistroFamily family = detect_distro_family();
  const std::string installed_format = tray_provenance_format(*record);
  // Without --format, an installed "appimage" stays "appimage" and any other recorded value
  // becomes "native". Only an explicit "auto" looks at the distro: an unknown one gives
  // "appimage". A native install on an unknown distro is therefore refused below and not switched
  // silently.
  std::string format = format_given.value_or(installed_format == "appimage" ? "appimage" : "native");
  if (format == "auto") format = family == DistroFamily::Unknown ? "appimage" : "native";
  if (format == "native") {
    if (family == DistroFamily::Unknown) {
      report.error(
          "native repair requires a recognized Fedora/RHEL-family or Debian/Ubuntu-family Linux distro; use "
          "--format appimage only as an explicit compatibility override.");
      return finish(report, 2);
    }
    // Compared literally, so "amd64" is refused. An AppImage repair does not pass through this
    // check.
    if (arch != "x86_64" && arch != "aarch64") {
      report.error("native Linux tray repair is available for x86_64 and aarch64 (detected " + arch + ").");
      return finish(report, 2);
    }
  }
  // mkdtemp replaces the six X in place, so afterwards this string holds the real directory name.
  // The directory is created with access for its owner alone.
  std::string pattern = join_path(utf8_non_empty("TMPDIR").value_or("/tmp"), "qm-tray.XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) {
    report.error("could not create a temporary repair plan.");
    return finish(report, 1);
  }
  // Declared after the lock and thus destroyed before it: the directory and variables are gone by
  // the time another install can take the lock.
  const RepairWork work(pattern);
  auto targets = collect_tray_repair_targets(*layout);
  if (!targets) {
    report.error(std::string(kRefusal));
    return finish(report, 1);
  }
  std::string plan_text;
  // One path per line, each ended by a newline; an empty plan is an empty file.
  for (const auto& path : *targets) plan_text += path + "\n";
  const std::string cleanup_file = join_path(work.dir(), "cleanup.paths");
  if (auto written = write_file_atomic(cleanup_file, plan_text, {.mode = 0600}); !written) {
    report.error(std::string(kRefusal));
    return finish(report, 1);
  }

  const std::string target_executable =
      join_path(layout->install_root, format == "native" ? "quillmesh-tray" : "Quillmesh-Tray.AppImage");
  const std::string& current_format = installed_format;
  // Any one reason suffices: another format, a missing or non-executable program, or damaged
  // files. When none holds but leftovers were found, the install below still runs, because it is
  // what removes them.
  const bool migrate =
      current_format != format || !is_executable_file(current_executable) || !installed_tray_is_intact(*layout);
  report.info("Quillmesh tray repair plan");
  report.info("  current:  " + current_format + " -> " + current_executable);
  report.info("  target:   " + format + " -> " + target_executable);
  report.info(migrate
                  ? "  migrate:  verify the release, stop only the exact managed process, and replace managed files "
                    "transactionally"
                  : "  migrate:  no managed executable replacement needed");
  if (targets->empty()) {
    report.info("  remove:   no additional installer-owned launcher/temp paths");
  } else {
    report.info("  remove:   " + std::to_string(targets->size()) + " additional installer-owned launcher/temp path(s)");
    for (const auto& path : *targets) {
      if (!path.empty()) report.info("    " + path);
    }
  }
  report.info("  preserve: unrelated user and system launchers (including unmanaged autostart entries)");
  // Stands before the dry-run and confirmation steps, so a healthy install reports success without
  // asking anything.
  if (targets->empty() && !migrate) {
    report.ok("tray repair already converged; no changes were needed.");
    return finish(report, 0);
  }
  if (dry_run) {
    report.detail("[dry-run] no files, launchers, or processes would be changed.");
    return finish(report, 0);
  }
  if (!yes) {
    // Both ends must be a terminal: the user has to see the plan on standard output and be there
    // to answer. A script gets the refusal and must pass --yes.
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
      report.error("tray repair requires explicit confirmation; re-run with --yes after reviewing the plan.");
      return finish(report, 2);
    }
    // The plan must be on the screen before the question.
    std::fputs(report.out.c_str(), stdout);
    std::fflush(stdout);
    // Already printed; left in place, the plan would appear a second time with the final output.
    report.out.clear();
    if (!is_repair_confirmation(confirm_tray_repair())) {
      report.error("tray repair cancelled; no changes were made.");
      return finish(report, 2);
    }
  }
  ::setenv("QM_TRAY_REPAIR_CLEANUP_FILE", cleanup_file.c_str(), 1);
  std::vector<std::string> args;
  if (!tag.empty()) args.insert(args.end(), {"--tag", tag});
  // The format is settled by now, "native" or "appimage" and never "auto", so the install cannot
  // choose another than the plan showed.
  args.insert(args.end(), {"--format", format});
  if (no_relaunch) args.emplace_back("--no-relaunch");
  // These views point into the strings of args, which must stay alive and unchanged until the
  // install returns.
  const std::vector<std::string_view> install_words(args.begin(), args.end());
  const CommandOutput installed = cmd_tray_install(install_words, false);
  report.out += installed.stdout_text;
  report.err += installed.stderr_text;
  // The install's own messages were added above, so they come before this summary.
  if (installed.exit_code != 0) {
    report.error(
        "tray repair did not complete; the install transaction reported the failure and preserved or "
        "recorded its prior ownership state.");
    return finish(report, installed.exit_code);
  }
  report.ok("tray repair converged to the supported " + format + " launcher; unrelated launchers were left untouched.");
  return finish(report, 0);
}

// Skips the two command words, "tray" and "repair", and passes on the rest.
std::optional<CommandOutput> handle_tray_repair(const CommandCall& call) {
  return cmd_tray_repair(call.rest(2), is_dry_run());
}

}  // namespace qm::cli
