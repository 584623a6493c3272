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

namespace {

// The chosen clients that take hooks, with their files.
std::vector<ClientFiles> chosen_hook_clients() {
  const std::string home = home_dir();
  if (home.empty() || home.front() != '/') return {};
  // A tool the user removed stays without hooks, whatever its folders hold.
  const ClientChoice choice = ClientChoice::load();
  std::vector<ClientFiles> out;
  for (ClientFiles& client : client_file_map()) {
    if (client.hooks && choice.chosen(client)) out.push_back(std::move(client));
  }
  return out;
}

// Whether the hooks file of `target` lacks one of the product's hooks; a
// file that cannot be read or planned is left alone.
bool lacks_hooks(const HookTarget& target) {
  std::optional<std::string> text;
  if (auto read = read_file(target.path)) {
    text = std::move(*read);
  } else if (!read.error().is_not_found()) {
    return false;
  }
  std::optional<std::string_view> view;
  if (text) view = *text;
  auto next = plan_wake_hooks_install(view, wake_hook_command(target.runtime), wake_hook_events(target.runtime));
  return next && *next;
}

}  // namespace

std::vector<HookTarget> managed_hook_clients() {
  // A tool that keeps the user's own entry is not connected: it gets no hooks.
  std::vector<HookTarget> targets;
  for (const ClientFiles& client : chosen_hook_clients()) {
    if (!kept_by_user(client, {})) targets.push_back(*client.hooks);
  }
  return targets;
}

std::vector<HookTarget> hook_clients_to_repair() {
  // The hooks files are small; the configurations (Claude Code's can be
  // megabytes) are read only for a tool whose hooks need adding.
  std::vector<HookTarget> targets;
  for (const ClientFiles& client : chosen_hook_clients()) {
    if (lacks_hooks(*client.hooks) && !kept_by_user(client, {})) targets.push_back(*client.hooks);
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
  for (const HookTarget& target : hook_clients_to_repair()) {
    const std::vector<WakeHookEvent> events = wake_hook_events(target.runtime);
    (void)ensure_agent_hook(target.path, wake_hook_command(target.runtime), events);
  }
}

}  // namespace qm
