#include "core/base/process/program_lookup.hpp"

#include <sys/stat.h>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

// PATH split at every ":"; empty pieces are kept when `keep_empty`.
std::vector<std::string> split_path_variable(std::string_view value, bool keep_empty) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    const std::string_view piece =
        value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (keep_empty || !piece.empty()) dirs.emplace_back(piece);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return dirs;
}

// The variable's value when it is set, valid UTF-8 and not empty.
std::optional<std::string> non_empty_utf8_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The variable's value trimmed of white space when it is valid UTF-8 and not blank.
std::optional<std::string> trimmed_utf8_var(const char* name) {
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> non_empty_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool is_regular_file(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ToolEnvironment tool_environment(const std::string& home) {
  ToolEnvironment env;
  if (auto dir = non_empty_utf8_var("QM_TRAY_APPLICATIONS_DIR")) {
    env.application_dirs = {*dir};
  } else {
    env.application_dirs = {"/Applications", join_path(home, "Applications")};
  }
  env.home = home;
  if (auto path = env_var("PATH")) env.path_dirs = split_path_variable(*path, false);
  env.codex_home = non_empty_utf8_var("CODEX_HOME").value_or(join_path(home, ".codex"));
  env.hermes_home = trimmed_utf8_var("HERMES_HOME").value_or(join_path(home, ".hermes"));
  env.openclaw_state_dir = trimmed_utf8_var("OPENCLAW_STATE_DIR").value_or(join_path(home, ".openclaw"));
  env.pnpm_home = non_empty_var("PNPM_HOME");
  env.appdata = non_empty_var("APPDATA");
  env.local_appdata = non_empty_var("LOCALAPPDATA");
  env.platform = Platform::linux_os;
  return env;
}

std::optional<std::string> find_program_on_path(std::string_view name) {
  const auto path = env_var("PATH");
  const std::vector<std::string> dirs = split_path_variable(path.value_or(""), true);
  return find_program_in_dirs(name, "", dirs, false, {});
}

std::optional<std::string> find_program_in_dirs(std::string_view name, std::string_view base_dir,
                                                const std::vector<std::string>& dirs, bool try_extensions,
                                                const std::vector<std::string>& extensions) {
  if (name.empty()) return std::nullopt;
  if (name.front() == '/') return check_program_candidate(std::string(name), try_extensions, extensions);
  if (!parent_path(name).empty()) {
    return check_program_candidate(join_path(base_dir, name), try_extensions, extensions);
  }
  for (const auto& dir : dirs) {
    if (auto found = check_program_candidate(join_path(dir, name), try_extensions, extensions)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> check_program_candidate(const std::string& candidate, bool try_extensions,
                                                   const std::vector<std::string>& extensions) {
  struct stat st {};
  if (!try_extensions) {
    if (is_regular_file(candidate, st) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return candidate;
    return std::nullopt;
  }
  const std::string_view last = file_name(candidate);
  if (last.size() > 1 && last.find('.', 1) != std::string_view::npos) {
    if (is_regular_file(candidate, st)) return candidate;
    return std::nullopt;
  }
  for (const auto& extension : extensions) {
    std::string with_extension = candidate + extension;
    if (is_regular_file(with_extension, st)) return with_extension;
  }
  return std::nullopt;
}

}  // namespace qm
