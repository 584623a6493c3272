/*
 * Finds the running program and its build identity, the user's command directory and shell
 * profile, and the standalone layout under a state directory. Most path questions rest on
 * resolve_fully, which needs the path to exist, so the comparisons also accept equal text. The
 * environment and the file system are asked again at each call. The one shared state is the
 * override set by ScopedRunningProgram, which running_program_path and running_toolkit_path
 * consult before /proc/self/exe.
 */
#include "core/install/toolkit_location.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

#ifndef QM_BUILD_SHA
#define QM_BUILD_SHA "0000000000000000000000000000000000000000"
#endif

namespace qm {

namespace {

constexpr std::string_view kToolkitName = "quillmesh";

// The running-program override of ScopedRunningProgram: unset, or the path to report.
std::optional<std::optional<std::string>>& running_program_override() {
  // Two levels keep three cases apart: the outer one empty means no override, an empty inner one
  // means the program path is to be reported as unknown, and a string is the path to report.
  static std::optional<std::optional<std::string>> value;
  return value;
}

}  // namespace

ToolkitBuild this_toolkit_build() {
  ToolkitBuild build{std::string(kToolkitVersion), QM_BUILD_SHA};
  // A value that is not valid UTF-8 is ignored and the compiled-in one stays.
  if (auto sha = env_var("QM_DEVKIT_BUILD_SHA"); sha && json::is_valid_utf8(*sha)) build.build_sha = *sha;
  return build;
}

IoResult<std::string> resolve_fully(const std::string& path) {
  // c_str() would end at an embedded zero byte, so "/a\0b" would quietly resolve as /a. Such a
  // path is reported as not found instead.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return std::unexpected(IoError::from_errno(ENOENT, "could not resolve " + lossy_utf8(path)));
  }
  // With a null buffer realpath allocates the result, which has to be freed below. Each part of
  // the path must exist, so a dangling link is an error.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(IoError::from_errno(errno, "could not resolve " + lossy_utf8(path)));
  std::string out(resolved);
  std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

// Compares whole components, so /opt/app2 does not lie under /opt/app as a plain prefix test would
// say. A path lies under itself. Symlinks are not followed; callers that care resolve first.
bool path_lies_under(std::string_view path, std::string_view root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (p[i] != r[i]) return false;
  }
  return true;
}

bool paths_resolve_equal(const std::string& a, const std::string& b) {
  auto ra = resolve_fully(a);
  auto rb = resolve_fully(b);
  // Resolved forms are used only when both sides resolve; if either is missing, the paths are
  // compared as given.
  if (ra && rb) return same_path_lexically(*ra, *rb);
  return same_path_lexically(a, b);
}

bool is_regular_file_followed(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> running_program_path() {
  if (const auto& forced = running_program_override()) return *forced;
  auto resolved = resolve_fully("/proc/self/exe");
  if (!resolved) return std::nullopt;
  return *resolved;
}

ScopedRunningProgram::ScopedRunningProgram(std::optional<std::string> path) {
  // The earlier override is saved before it is replaced, so scopes can nest, provided they end in
  // the reverse order.
  m_previous = running_program_override();
  running_program_override() = std::move(path);
}

ScopedRunningProgram::~ScopedRunningProgram() { running_program_override() = m_previous; }

std::expected<RunningAppImage, std::string> running_toolkit_path() {
  std::string executable;
  if (const auto& forced = running_program_override(); forced) {
    if (!*forced) return std::unexpected("could not resolve the running toolkit: the program path is unknown");
    executable = **forced;
  } else {
    auto resolved = resolve_fully("/proc/self/exe");
    if (!resolved)
      return std::unexpected("could not resolve the running toolkit: " +
                             std::string(std::strerror(resolved.error().code)));
    executable = *resolved;
  }
  // The name check applies to the program that runs, not to the AppImage file, which may have any
  // name.
  if (file_name(executable) != kToolkitName) return std::unexpected("the running toolkit is not named quillmesh");
  auto appimage = env_var("APPIMAGE");
  if (!appimage || appimage->empty()) {
    return std::unexpected("APPIMAGE is not set; the toolkit is not running from an AppImage");
  }
  auto resolved = resolve_fully(*appimage);
  if (!resolved) return std::unexpected("could not resolve the AppImage path: " + resolved.error().message);
  if (!is_regular_file_followed(*resolved)) return std::unexpected("APPIMAGE does not name a file");
  return RunningAppImage{*resolved, executable};
}

std::string user_local_bin_dir() {
  if (auto dir = env_var("QM_LOCAL_BIN"); dir && !dir->empty()) return *dir;
  return join_path(home_dir(), ".local/bin");
}

std::string local_bin_cli_link() { return join_path(user_local_bin_dir(), kToolkitName); }

std::optional<std::string> shell_profile_paths() {
  auto shell = env_var("SHELL");
  if (!shell || !json::is_valid_utf8(*shell)) return std::nullopt;
  const auto name = file_name(*shell);
  // Only the last part of SHELL counts, so /usr/local/bin/bash is handled like /bin/bash. Any
  // other shell has no profile here.
  if (name == "bash") return join_path(home_dir(), ".bashrc");
  if (name == "zsh") return join_path(home_dir(), ".zshrc");
  return std::nullopt;
}

bool dir_on_path(const std::string& dir) {
  auto path = env_var("PATH");
  if (!path) return false;
  // May fail when the directory does not exist yet; an entry with the same text still matches
  // below.
  auto resolved_dir = resolve_fully(dir);
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    // Empty entries are skipped: "/usr/bin::/x" is tried as /usr/bin and /x.
    if (!entry.empty()) {
      if (same_path_lexically(entry, dir)) return true;
      if (resolved_dir) {
        if (auto resolved_entry = resolve_fully(entry); resolved_entry && *resolved_entry == *resolved_dir) return true;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

bool file_matches_sha256(const std::string& a, const std::string& b) {
  auto da = read_file(a);
  if (!da) return false;
  auto db = read_file(b);
  if (!db) return false;
  // Different sizes settle the answer without hashing. An unreadable file counts as no match.
  if (da->size() != db->size()) return false;
  return sha256_hex(*da) == sha256_hex(*db);
}

std::string standalone_install_root(const std::string& state_dir) { return join_path(state_dir, "cli"); }

// Repeats the cli part of standalone_install_root, so the two must change together, or the
// executable would no longer lie under its root.
std::string standalone_executable(const std::string& state_dir) { return join_path(state_dir, "cli/bin/quillmesh"); }

}  // namespace qm
