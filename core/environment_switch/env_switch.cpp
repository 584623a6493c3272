// The tray lookup, the custom-URL guard and the rollback of `env use`.
#include "core/environment_switch/env_switch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/layout.hpp"

namespace qm {

std::optional<TrayProcessTarget> locate_installed_tray() {
#if defined(__linux__)
  auto root = tray_opt_dir();
  if (!root) return std::nullopt;
  const std::string executable = join_path(*root, kTrayExecutableName);
  if (!is_executable_file(executable)) return std::nullopt;
  TrayProcessTarget target{.platform = "linux", .match_path = executable, .launch_path = executable, .known_pids = {}};
  // The search takes the target itself, so the paths must be filled in before the process ids are
  // looked up.
  target.known_pids = find_tray_process_ids(target);
  return target;
#else
  return std::nullopt;
#endif
}

std::vector<std::string> program_written_mcp_urls(std::string_view target_url) {
  // These three skip the duplicate test, so production's URL stands twice when it is also the
  // target. That does not matter to the guard, which only asks whether a URL is present.
  std::vector<std::string> urls = {std::string(target_url), production_mcp_url(), staging_mcp_url()};
  auto add = [&urls](std::string url) {
    if (!url.empty() && std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  };
  // A registry that cannot be read adds nothing and raises no error; its URLs then count as custom
  // unless another source names them.
  if (auto registry = read_environment_registry()) {
    for (const RegistryEntry& entry : *registry) add(entry.mcp_url);
  }
  // Every environment this machine has been signed in to or switched to
  // keeps the URL that was written into the tools in its profile.
  const std::string state = state_dir_or_current();
  DirectoryListing listing(join_path(state, "envs"));
  while (listing.is_open()) {
    auto name = listing.next_name();
    if (!name) break;
    if (!is_valid_environment_name(*name)) continue;
    if (auto manifest = environment_manifest_path(state, *name)) add(read_json_string(*manifest, "url"));
  }
  add(read_json_string(legacy_manifest_path(), "url"));
  return urls;
}

CustomUrlGuard guard_custom_mcp_urls(const std::vector<std::string>& clients, std::string_view target_url, bool force) {
  const std::vector<std::string> known = program_written_mcp_urls(target_url);
  for (const ClientFiles& client : client_file_map()) {
    if (!contains_key(clients, client.name)) continue;
    auto url = read_mcp_entry_url(client.kind, client.config_path, kProductMcpEntryName);
    // Comes before the test of force, so an unreadable configuration of a chosen tool stops even a
    // forced switch.
    if (!url) return {CustomUrlGuard::Kind::config_error, url.error().to_string()};
    if (!*url || (*url)->empty()) continue;
    const std::string& found = **url;
    if (force || std::find(known.begin(), known.end(), found) != known.end()) continue;
    // The user's own entry is never replaced, forced or not: there is
    // nothing to confirm.
    if (kept_by_user(client, target_url)) continue;
    // The first refused tool ends the loop, so the message names one URL even if several tools
    // have custom ones.
    return {CustomUrlGuard::Kind::refused,
            fmt::format("refusing to replace custom MCP URL ({}); re-run with --force to confirm.", found)};
  }
  return {};
}

void restore_environment_surfaces(std::string& err, SwitchRecoveryHandle recovery, const SwitchStateHandle& state) {
  // The detail is the first error line written before the rollback.
  std::string detail;
  // Lines before the first error are stepped over: from "warning: x", then "error: disk full", the
  // detail is "disk full". Without an error line it stays empty.
  for (std::string_view rest = err; !rest.empty();) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("error: ")) {
      detail = std::string(line.substr(7));
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // A returned value is the path of the kept snapshot and means the restore failed; no value means
  // the surfaces are back. The handle is moved in, so it cannot be used afterwards.
  if (const auto preserved = take_switch_recovery(std::move(recovery))) {
    push_error_line(err, "environment rollback failed; run 'quillmesh status --json --env' before continuing.");
    push_error_line(err, fmt::format("recovery snapshot preserved at {}.", *preserved));
    finish_switch_state(state, "failed",
                        fmt::format("environment rollback failed; recovery snapshot preserved at {}.", *preserved));
    // Leaves here so that the state is finished once, as failed, and not overwritten as rolled
    // back.
    return;
  }
  finish_switch_state(state, "rolled-back", detail);
}

}  // namespace qm
