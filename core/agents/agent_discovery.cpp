/*
 * Resolves a tool's name to the absolute path of its program, and uses that search to add missing
 * runtimes to the registry. A search tries the PATH directories first and the install folders
 * second, and the first hit wins, so the order in which folders are listed decides which of
 * several copies is reported. Registration does its searching before it asks for the registry
 * update, so the slow file system work stays outside the update, and each label is checked again
 * inside it.
 */
#include "core/agents/agent_discovery.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/agents/runtime_registry.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

// Closes the directory stream on every way out of the scope; unique_ptr does not call it for a
// null stream, so a failed opendir closes nothing.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The bin folder of every node version installed by nvm, in byte order of
// the version folder names (so 18.x comes before 20.x, and 9.x after both).
std::vector<std::string> nvm_bin_dirs(const std::string& home) {
  const std::string versions = join_path(home, ".nvm/versions/node");
  std::vector<std::string> names;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(versions.c_str()));
  // A folder that is missing or cannot be opened means no nvm versions, not an error.
  if (!dir) return {};
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may overwrite the entry it points into.
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> dirs;
  dirs.reserve(names.size());
  for (const auto& name : names) dirs.push_back(join_path(join_path(versions, name), "bin"));
  return dirs;
}

std::optional<std::string> current_dir() {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too small, so it doubles from 4096 bytes; the check lets 1 MiB grow
  // once more, which makes 2 MiB the last size tried. Any other error gives up at once.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE || buffer.size() > (1U << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the buffer at the terminating NUL, or the padding zeros would become part of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

std::string agent_cli_program(std::string_view program_name) {
  const char* variable = program_name == "claude" ? "QM_CLAUDE_CLI" : program_name == "grok" ? "QM_GROK_CLI" : nullptr;
  if (variable != nullptr) {
    if (auto value = env_var(variable); value && json::is_valid_utf8(*value)) return *value;
  }
  return std::string(program_name);
}

std::vector<std::string> agent_install_dirs(std::string_view program_name, const ToolEnvironment& env) {
  const std::string& h = env.home;
  std::vector<std::string> dirs;
  if (program_name == "claude") {
    dirs.push_back(join_path(h, ".claude/local"));
  } else if (program_name == "codex") {
    dirs.push_back(join_path(env.codex_home, "bin"));
    dirs.push_back(join_path(env.codex_home, "packages/standalone/current/bin"));
  } else if (program_name == "grok") {
    dirs.push_back(join_path(h, ".grok/bin"));
  } else if (program_name == "hermes") {
    dirs.push_back(join_path(env.hermes_home, "bin"));
  } else if (program_name == "opencode") {
    dirs.push_back(join_path(h, ".opencode/bin"));
  } else if (program_name == "openclaw") {
    dirs.push_back(join_path(env.openclaw_state_dir, "bin"));
  }
  for (const char* sub : {".local/bin", "bin", ".bun/bin", ".npm-global/bin"}) dirs.push_back(join_path(h, sub));

  // A variable that is set but empty counts as unset and adds no folder.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  if (env.platform == Platform::windows_os) {
    if (present(env.appdata)) dirs.push_back(join_path(*env.appdata, "npm"));
    if (present(env.local_appdata)) dirs.push_back(join_path(*env.local_appdata, "Volta/bin"));
  } else {
    dirs.push_back(join_path(h, ".volta/bin"));
    for (auto& dir : nvm_bin_dirs(h)) dirs.push_back(std::move(dir));
  }

  // A set pnpm home replaces the platform's default folder instead of joining it.
  if (present(env.pnpm_home)) {
    dirs.push_back(*env.pnpm_home);
  } else if (env.platform == Platform::windows_os) {
    if (present(env.local_appdata)) dirs.push_back(join_path(*env.local_appdata, "pnpm"));
  } else if (env.platform == Platform::linux_os) {
    dirs.push_back(join_path(h, ".local/share/pnpm"));
  } else {
    dirs.push_back(join_path(h, "Library/pnpm"));
  }
  return dirs;
}

std::optional<std::string> find_program_in_directory(std::string_view dir, std::string_view program,
                                                     const ToolEnvironment& env) {
  const bool windows = env.platform == Platform::windows_os;
  auto found = find_program_in_dirs(join_path(dir, program), "", {}, windows, env.path_extensions);
  if (!found) return std::nullopt;
  if (found->starts_with("/")) return found;
  // A relative PATH entry gives a relative hit; it is dropped when the current directory cannot be
  // read, because the result must be absolute.
  auto cwd = current_dir();
  if (!cwd) return std::nullopt;
  return join_path(*cwd, *found);
}

std::optional<FoundAgentExecutable> find_agent_executable(std::string_view program_name, std::string_view program,
                                                          const ToolEnvironment& env) {
  const std::string_view path_source = env.platform == Platform::windows_os ? "pathext" : "path";
  for (const auto& dir : env.path_dirs) {
    if (auto found = find_program_in_directory(dir, program, env)) return FoundAgentExecutable{*found, path_source};
  }
  // Built only after PATH has failed, so a hit there spares reading the nvm folder.
  for (const auto& dir : agent_install_dirs(program_name, env)) {
    if (auto found = find_program_in_directory(dir, program, env)) return FoundAgentExecutable{*found, "install_dir"};
  }
  return std::nullopt;
}

IoResult<std::vector<std::string>> register_detected_runtimes(const std::string& registry_path,
                                                              const ToolEnvironment& env) {
  QM_TRY_ASSIGN(const RuntimeRegistry loaded, load_runtime_registry(registry_path));
  std::vector<std::string> detected;
  for (const auto& known : kKnownRuntimes) {
    // A runtime without a launch template is never detected, which the dereference of the template
    // in the update below relies on.
    if (!runtime_launch_template(known.runtime_label)) continue;
    if (find_runtime_entry(loaded.runtimes, known.runtime_label) != nullptr) continue;
    if (find_agent_executable(known.program, agent_cli_program(known.program), env)) {
      detected.emplace_back(known.runtime_label);
    }
  }
  if (detected.empty()) return detected;

  // The registry is changed under its update lock; an entry that another
  // writer added meanwhile is left as it is.
  std::vector<std::string> added;
  QM_TRY(update_runtime_registry(registry_path, [&](RuntimeRegistry& registry) {
    for (const auto& label : detected) {
      if (find_runtime_entry(registry.runtimes, label) != nullptr) continue;
      registry.runtimes.push_back(
          RuntimeEntry{label, std::string(*runtime_launch_template(label)), std::nullopt, true});
      added.push_back(label);
    }
    // Sorts the whole registry by label, so existing entries may move though their contents stay;
    // entries with equal labels keep their order.
    std::stable_sort(registry.runtimes.begin(), registry.runtimes.end(),
                     [](const RuntimeEntry& a, const RuntimeEntry& b) { return a.runtime_label < b.runtime_label; });
  }));
  // May be empty although programs were detected, when another writer registered them first.
  return added;
}

}  // namespace qm
