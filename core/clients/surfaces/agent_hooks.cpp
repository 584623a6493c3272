// Session hooks install and silent repair.
#include "core/clients/surfaces/agent_hooks.hpp"

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/state/state_files.hpp"

namespace qm {

std::expected<bool, std::string> ensure_agent_hook(const std::string& path, std::string_view command,
                                                   std::span<const WakeHookEvent> events) {
  std::optional<std::string> current;
  if (auto read = read_file(path)) {
    if (auto bad = utf8_error_text(*read)) return std::unexpected("could not read " + path + ": " + *bad);
    current = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return std::unexpected(read.error().to_string());
  }
  std::optional<std::string_view> text;
  if (current) text = *current;
  auto next = plan_wake_hooks_install(text, command, events);
  if (!next) return std::unexpected(std::move(next).error());
  if (!*next) return false;
  // The settings file may hold other secrets and may be a dotfiles link: the
  // writer keeps the replaced file's mode and replaces the link's target.
  AtomicWriteOptions options;
  options.create_parent = true;
  options.parent_mode = 0777;
  options.mode_under_umask = true;
  options.follow_symlinks = true;
  if (auto written = write_file_atomic(path, **next, options); !written) {
    return std::unexpected(written.error().to_string());
  }
  return true;
}

std::vector<HookTarget> managed_hook_clients() {
  const std::string home = home_dir();
  if (home.empty() || home.front() != '/') return {};
  // Only the clients that take hooks are looked at: the others' files (which
  // may be large) are not read before every command.
  // A tool the user removed stays without hooks, whatever its folders hold.
  const ClientChoice choice = ClientChoice::load();
  std::vector<HookTarget> targets;
  for (const ClientFiles& client : client_file_map()) {
    if (client.hooks && choice.chosen(client)) targets.push_back(*client.hooks);
  }
  return targets;
}

std::optional<std::vector<HookTarget>> home_hook_targets() {
  const auto home = non_empty_var("HOME");
  if (!home) return std::nullopt;
  return std::vector<HookTarget>{{join_path(*home, ".claude/settings.json"), "claude-code"},
                                 {join_path(*home, ".codex/hooks.json"), "codex"}};
}

void ensure_agent_hooks_current() {
  for (const HookTarget& target : managed_hook_clients()) {
    const std::vector<WakeHookEvent> events = wake_hook_events(target.runtime);
    (void)ensure_agent_hook(target.path, wake_hook_command(target.runtime), events);
  }
}

}  // namespace qm
