// The toolkit's own identity and install locations: the running program, the
// running AppImage, path resolution and comparison, the user command link,
// the login shell profile and the file-content comparison that the owner
// migration and the managed copy rely on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/base/version.hpp"

namespace qm {

// This build's version and build id (QM_DEVKIT_BUILD_SHA when set to UTF-8
// text replaces the id fixed at build time, as `version` reports it).
// The toolkit's version, as `quillmesh version` reports it.
inline constexpr std::string_view kToolkitVersion = kQuillmeshVersion;

struct ToolkitBuild {
  std::string version;
  std::string build_sha;
};
[[nodiscard]] ToolkitBuild this_toolkit_build();

// `path` fully resolved (absolute, every link followed), or the system error.
[[nodiscard]] IoResult<std::string> resolve_fully(const std::string& path);

// True when `path` lies inside `root` or is `root`: the components of `root`
// are a prefix of those of `path` (no file system access).
[[nodiscard]] bool path_lies_under(std::string_view path, std::string_view root);

// True when both paths resolve to the same path; when either does not
// resolve, their written forms are compared component by component.
[[nodiscard]] bool paths_resolve_equal(const std::string& a, const std::string& b);

// True when `path` (links followed) is a regular file.
[[nodiscard]] bool is_regular_file_followed(const std::string& path);

// The canonical path of the running program, or none. Tests may replace it
// with `ScopedRunningProgram`.
[[nodiscard]] std::optional<std::string> running_program_path();

// Replaces the running program's path for its lifetime (tests only; not
// thread-safe; scopes end in reverse order).
class ScopedRunningProgram {
 public:
  explicit ScopedRunningProgram(std::optional<std::string> path);
  ~ScopedRunningProgram();
  ScopedRunningProgram(const ScopedRunningProgram&) = delete;
  ScopedRunningProgram& operator=(const ScopedRunningProgram&) = delete;

 private:
  std::optional<std::optional<std::string>> m_previous;
};

// The running AppImage and the toolkit executable inside it, both resolved.
struct RunningAppImage {
  std::string appimage;
  std::string executable;
};

// The running AppImage toolkit, or the whole-sentence reason it is not one.
[[nodiscard]] std::expected<RunningAppImage, std::string> running_toolkit_path();

// QM_LOCAL_BIN when set and not empty, else ".local/bin" in the home directory.
[[nodiscard]] std::string user_local_bin_dir();

// "quillmesh" in the user local bin directory.
[[nodiscard]] std::string local_bin_cli_link();

// ".bashrc" or ".zshrc" in the home directory for a login shell (SHELL)
// named "bash" or "zsh"; none otherwise.
[[nodiscard]] std::optional<std::string> shell_profile_paths();

// True when `dir` is one of the entries of PATH, written alike or resolving
// to the same directory. Empty entries never match.
[[nodiscard]] bool dir_on_path(const std::string& dir);

// True when both files can be read, have the same length and the same SHA-256.
[[nodiscard]] bool file_matches_sha256(const std::string& a, const std::string& b);

// The standalone layout under the state directory `state_dir`: the install
// root "cli" and the executable "cli/bin/quillmesh".
[[nodiscard]] std::string standalone_install_root(const std::string& state_dir);
[[nodiscard]] std::string standalone_executable(const std::string& state_dir);

}  // namespace qm
