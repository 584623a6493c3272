// Where the per-user state directory is, the other places one may exist, and
// the command-line program that scheduler entries run.
#pragma once

#include "core/base/process/env_vars.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The inputs of one state-directory resolution.
struct StateDirEnv {
  std::optional<std::string> state_dir_override;    // raw QM_STATE_DIR
  std::optional<std::string> home;                  // raw HOME
  std::optional<std::string> account_home;          // home of the account record
  std::optional<std::string> roaming_app_data_dir;  // Windows only; absent on Linux
  std::optional<std::string> appdata_variable;      // Windows only; absent on Linux
  bool is_windows = false;
};

// Where an alternate state directory comes from.
enum class StateDirSource : std::uint8_t {
  platform_default = 0,
  appdata_variable = 1,
  home_fallback = 2,
  unix_home_layout = 3,
  account_home = 4,
  other_profile = 5,
};

// The label that status and doctor print beside an alternate's path.
[[nodiscard]] std::string_view state_dir_source_label(StateDirSource source);

struct AlternateStateDir {
  std::string path;
  StateDirSource source;
  friend bool operator==(const AlternateStateDir&, const AlternateStateDir&) = default;
};

// Reads QM_STATE_DIR, HOME and the account home now.
[[nodiscard]] StateDirEnv read_state_dir_env();

// The state directory for `env`: a non-blank override raw, else the platform default.
[[nodiscard]] std::optional<std::string> state_dir_from_env(const StateDirEnv& env);

// The state directory in use and where it comes from: the QM_STATE_DIR
// override, or else the source of the default that `state_dir_from_env`
// chose (the home layout is `platform_default`; the account record's home is
// `account_home`).
struct ResolvedStateDir {
  std::string path;
  bool from_override = false;
  StateDirSource source = StateDirSource::platform_default;  // when not from the override
  friend bool operator==(const ResolvedStateDir&, const ResolvedStateDir&) = default;
};

// `state_dir_from_env` of `env`, with where the directory comes from.
[[nodiscard]] std::optional<ResolvedStateDir> resolve_state_dir_with_source(const StateDirEnv& env);

// The platform default, ignoring the override.
[[nodiscard]] std::optional<std::string> default_state_dir(const StateDirEnv& env);

// `state_dir_from_env` of the environment as it is now; nothing is cached.
[[nodiscard]] std::optional<std::string> resolve_state_dir();

// The other existing state directories for `env`, in order, leaving out `current`.
[[nodiscard]] std::vector<AlternateStateDir> alternate_state_dirs(const StateDirEnv& env, std::string_view current);

// `env.home` when present and not blank.
[[nodiscard]] std::optional<std::string> non_blank_home(const StateDirEnv& env);

// The program that automatic-update scheduler entries run: QM_LOCAL_BIN (or
// `home`/.local/bin) joined with quillmesh when that is an executable regular
// file, else the running executable, else the bare name.
[[nodiscard]] std::string local_bin_cli_path(std::string_view home);

}  // namespace qm
