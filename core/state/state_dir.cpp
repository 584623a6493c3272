// State directory resolution.
#include "core/state/state_dir.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process_utils.hpp"

namespace qm {

namespace {

constexpr std::string_view kUnixName = ".quillmesh";
constexpr std::string_view kWindowsName = "Quillmesh";

// Uses stat, which follows links, so a link to a directory counts. A failure of any kind, such as
// a missing path or a denied search permission, reads as "not a directory".
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Components compared one by one, as the sort of other profiles requires.
bool component_less(const std::string& a, const std::string& b) {
  // Empty components are dropped, so "/a//b" and "/a/b" split alike. Comparing lists differs from
  // comparing bytes: "/h/a-b/x" sorts before "/h/a/x" by bytes, since "-" is below "/", but after
  // it here, since "a" is a prefix of "a-b".
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes p.size(): there find answers npos, j becomes the size, nothing is pushed,
    // and i moves past the end to stop the loop.
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  return split(a) < split(b);
}

}  // namespace

std::string_view state_dir_source_label(StateDirSource source) {
  switch (source) {
    case StateDirSource::platform_default:
      return "the platform default without QM_STATE_DIR";
    case StateDirSource::appdata_variable:
      return "the %APPDATA% variable";
    case StateDirSource::home_fallback:
      return "the home-directory fallback";
    case StateDirSource::unix_home_layout:
      return "the Unix layout under the home directory";
    case StateDirSource::account_home:
      return "the account record's home directory";
    case StateDirSource::other_profile:
      return "another account's profile";
  }
  // Reached only for a value that is none of the enumerators. Without a default case, compilers
  // can warn when a new source gets no label.
  return "";
}

// Leaves is_windows false and both Windows fields absent, so resolving from this result takes the
// Unix branches. The account home is read even when HOME is set, because alternate_state_dirs
// compares the two.
StateDirEnv read_state_dir_env() {
  StateDirEnv env;
  env.state_dir_override = env_var("QM_STATE_DIR");
  env.home = env_var("HOME");
  env.account_home = passwd_home_dir();
  return env;
}

std::optional<std::string> non_blank_home(const StateDirEnv& env) {
  if (env.home && !is_blank(*env.home)) return env.home;
  return std::nullopt;
}

// The first rule that applies wins: roaming application data on Windows, then a non-blank HOME,
// then the account home. On Unix, HOME=/home/u gives /home/u/.quillmesh.
// resolve_state_dir_with_source repeats this order, so the two must change together.
std::optional<std::string> default_state_dir(const StateDirEnv& env) {
  if (env.is_windows && env.roaming_app_data_dir) return join_path(*env.roaming_app_data_dir, kWindowsName);
  const std::string_view name = env.is_windows ? kWindowsName : kUnixName;
  if (auto home = non_blank_home(env)) return join_path(*home, name);
  if (env.account_home) return join_path(*env.account_home, name);
  return std::nullopt;
}

// The override is the directory itself and gets no name appended: QM_STATE_DIR=/x gives /x, not
// /x/.quillmesh. A blank override counts as unset.
std::optional<std::string> state_dir_from_env(const StateDirEnv& env) {
  if (env.state_dir_override && !is_blank(*env.state_dir_override)) return env.state_dir_override;
  return default_state_dir(env);
}

std::optional<ResolvedStateDir> resolve_state_dir_with_source(const StateDirEnv& env) {
  if (env.state_dir_override && !is_blank(*env.state_dir_override)) {
    // The source here is only a filler; from_override tells the caller not to read it.
    return ResolvedStateDir{*env.state_dir_override, true, StateDirSource::platform_default};
  }
  auto path = default_state_dir(env);
  if (!path) return std::nullopt;
  // The same order of rules as `default_state_dir`, naming the one that applied.
  StateDirSource source = StateDirSource::platform_default;
  if (env.is_windows && env.roaming_app_data_dir) {
    source = StateDirSource::platform_default;
  } else if (non_blank_home(env)) {
    source = env.is_windows ? StateDirSource::home_fallback : StateDirSource::platform_default;
  } else {
    // The account home is the one rule left, since the absent-path return above has already
    // covered the case where no rule applies.
    source = StateDirSource::account_home;
  }
  return ResolvedStateDir{std::move(*path), false, source};
}

std::optional<std::string> resolve_state_dir() {
  // The account record is looked up only when neither variable names the
  // directory: the lookup reads the system's account files, and the hook
  // commands resolve the directory on every call of a coding tool.
  StateDirEnv env;
  env.state_dir_override = env_var("QM_STATE_DIR");
  env.home = env_var("HOME");
  // With account_home still absent, this pass can answer only from the override or HOME. The
  // second pass below therefore succeeds only through the account home.
  if (auto dir = state_dir_from_env(env)) return dir;
  env.account_home = passwd_home_dir();
  return state_dir_from_env(env);
}

// Collects candidates in order of preference first and checks which exist last, so the result
// keeps the order of the offers.
std::vector<AlternateStateDir> alternate_state_dirs(const StateDirEnv& env, std::string_view current) {
  std::vector<AlternateStateDir> candidates;
  auto offer = [&](std::string path, StateDirSource source) {
    // Drops the directory in use and any path already offered. The first offer of a path wins, so
    // the order of the calls below decides which source label it carries.
    if (path.empty() || same_path_lexically(path, current)) return;
    for (const auto& c : candidates) {
      if (same_path_lexically(c.path, path)) return;
    }
    candidates.push_back({std::move(path), source});
  };

  // The default is an alternate only while an override hides it; without one, it is what
  // resolution already chose.
  if (env.state_dir_override && !is_blank(*env.state_dir_override)) {
    if (auto def = default_state_dir(env)) offer(*def, StateDirSource::platform_default);
  }
  const std::optional<std::string> home = non_blank_home(env);
  std::optional<std::string> account = env.account_home;
  // When HOME and the account record name the same home, the account is dropped, so its
  // directories are not offered again under another label.
  if (home && account && same_path_lexically(*home, *account)) account.reset();

  if (!env.is_windows) {
    if (account) offer(join_path(*account, kUnixName), StateDirSource::account_home);
  } else {
    if (env.appdata_variable && !is_blank(*env.appdata_variable)) {
      offer(join_path(*env.appdata_variable, kWindowsName), StateDirSource::appdata_variable);
    }
    if (home) {
      offer(join_path(*home, kWindowsName), StateDirSource::home_fallback);
      offer(join_path(*home, kUnixName), StateDirSource::unix_home_layout);
    }
    if (account) {
      offer(join_path(*account, kWindowsName), StateDirSource::account_home);
      offer(join_path(*account, kUnixName), StateDirSource::account_home);
    }
    const std::optional<std::string> own = home ? home : env.account_home;
    if (own) {
      const std::string parent = parent_path(*own);
      std::vector<std::string> profiles;
      // An empty parent or a directory that cannot be opened simply yields no other profiles.
      if (DIR* dir = parent.empty() ? nullptr : ::opendir(parent.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          std::string path = join_path(parent, name);
          // The user's own profile is left out because its directories were offered above.
          if (is_directory(path) && !same_path_lexically(path, *own)) profiles.push_back(std::move(path));
        }
        ::closedir(dir);
      }
      // readdir promises no order, so sorting keeps the listing the same from run to run.
      std::sort(profiles.begin(), profiles.end(), component_less);
      for (const auto& p : profiles) {
        // Another account's %APPDATA% is not in this environment, so the usual AppData/Roaming
        // layout under its profile is assumed.
        offer(join_path(join_path(join_path(p, "AppData"), "Roaming"), kWindowsName), StateDirSource::other_profile);
      }
    }
  }

  std::vector<AlternateStateDir> existing;
  for (auto& c : candidates) {
    if (is_directory(c.path)) existing.push_back(std::move(c));
  }
  return existing;
}

std::string local_bin_cli_path(std::string_view home) {
  const std::optional<std::string> local_bin = env_var("QM_LOCAL_BIN");
  const std::string dir = local_bin ? *local_bin : join_path(home, ".local/bin");
  const std::string candidate = join_path(dir, "quillmesh");
  struct stat st {};
  // One execute bit of owner, group or others is enough; this does not test whether the current
  // user may run the file. A link to a program passes, since stat follows it.
  if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  if (auto exe = current_executable_path()) return *exe;
  // A bare name leaves the search through PATH to whatever runs the entry.
  return "quillmesh";
}

}  // namespace qm
