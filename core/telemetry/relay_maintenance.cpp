// Relay disable, repair and removal.
#include "core/telemetry/relay_maintenance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_adapters.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

// Takes a relay out of service, rewrites its adapters or deletes its files, with the configuration
// as the record of its clients, digests and owed ids. Disable, repair and removal each hold the
// directory lock while they load and use that configuration. Disable and repair write the adapters
// first and the configuration after them, so that it carries the digests of what was written.
// Removal saves the owed ids first and deletes the configuration only once the files it leads to
// are gone, so that a run that stops early can be repeated.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A file that is already gone counts as removed, so a repeated removal does not stop at what an
// earlier one deleted.
RelayResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

RelayResult<std::string> relay_config_argument(std::span<const std::string_view> args) {
  if (auto value = relay_option_value(args, "--config")) return std::move(*value);
  return std::unexpected("--config is required");
}

std::optional<std::string> relay_option_value(std::span<const std::string_view> args, std::string_view option) {
  // Writing the bound as `i + 1` keeps an empty list from wrapping below zero and skips an option
  // in last place: with {"--config"}, 1 < 1 fails and the result is empty. The value is taken as
  // it stands, so {"--config", "--x"} gives "--x".
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == option) return std::string(args[i + 1]);
  }
  return std::nullopt;
}

RelayResult<void> disable_telemetry_relay(const std::string& config_path) {
  const std::string dir = relay_config_dir(config_path);
  // Kept in a local until the return, so that the reads and writes below all happen under the
  // lock.
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());
  // Disabling withdraws the opt-in; the next enable asks for it again.
  config->set("enabled", false);
  config->set("consent", false);
  config->set("updatedAt", relay_utc_now());
  auto clients = read_relay_clients(json::Value(*config));
  if (!clients) return std::unexpected(clients.error());
  for (const std::string& client : *clients) {
    auto path = relay_client_adapter_path(dir, client);
    if (!path) return std::unexpected(path.error());
    // A missing adapter is skipped, not created; `repair_telemetry_relay` is the call that brings
    // one back.
    if (!exists_following(*path)) continue;
    // The proof has to come before the write below, which replaces the content it is judged by.
    if (!relay_adapter_proven(*config, client, *path)) {
      return std::unexpected("refusing to rewrite changed " + client + " relay configuration");
    }
    const json::Value record(render_relay_adapter_status(*config, client, false));
    QM_TRY(write_relay_json_atomic(*path, record));
    json::Value& hashes = (*config)["clientHashes"];
    // A hand-edited non-object cannot hold the digest; the relay's own map replaces it.
    if (!hashes.is_object()) hashes = json::Object{};
    // Changes the configuration in memory only; the digest reaches the disk with the write after
    // the loop.
    hashes.as_object().set(client, relay_json_sha256(record));
  }
  QM_TRY(write_relay_json_atomic(config_path, json::Value(*config)));
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  // An error from the state file is returned with the configuration already stored as disabled.
  state->set("lastError", nullptr);
  return write_relay_state(dir, std::move(*state));
}

RelayResult<void> repair_telemetry_relay(const std::string& config_path) {
  const std::string dir = relay_config_dir(config_path);
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());
  auto clients = read_relay_clients(json::Value(*config));
  if (!clients) return std::unexpected(clients.error());
  auto hashes = write_client_telemetry_adapter(dir, *config, *clients);
  if (!hashes) return std::unexpected(hashes.error());
  // Replaces the whole map, so digests of clients no longer configured do not linger. `enabled`
  // and `consent` stay as they were: repairing a disabled relay does not enable it.
  config->set("clientHashes", client_hashes_object(*hashes));
  config->set("updatedAt", relay_utc_now());
  QM_TRY(write_relay_json_atomic(config_path, json::Value(*config)));
  // Loaded but not changed: a state that cannot be read makes the repair report an error, although
  // adapters and configuration are already rewritten.
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  return {};
}

RelayResult<RelayRemoval> remove_relay_files(const std::string& config_path,
                                             const std::optional<std::string>& pending_credential) {
  if (!exists_following(config_path)) return RelayRemoval{true, false};
  QM_TRY(verify_relay_footprint(config_path));
  const std::string dir = relay_config_dir(config_path);
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());

  // Every id still owed: those the configuration kept and the given one.
  json::Array owed;
  // Keeps the list free of duplicates: with "a" and "b" kept and "b" given, two ids remain.
  // `as_string` relies on the list holding nothing but strings, which is all this lambda appends.
  const auto add_owed = [&owed](const std::string& id) {
    for (const json::Value& v : owed) {
      if (v.as_string() == id) return;
    }
    owed.emplace_back(id);
  };
  // Entries of the configuration that are not valid ids are dropped silently, while an invalid id
  // from the caller is an error, returned before any file is deleted.
  if (const json::Value* kept = config->find("pendingRevokeCredentialIds"); kept && kept->is_array()) {
    for (const json::Value& id : kept->as_array()) {
      if (id.is_string() && is_relay_credential_id(std::string(id.as_string()))) add_owed(std::string(id.as_string()));
    }
  }
  if (pending_credential) {
    if (!is_relay_credential_id(*pending_credential)) return std::unexpected("invalid pending relay credential id");
    add_owed(*pending_credential);
  }
  const std::string pending_path = join_path(dir, "pending-revocation.json");
  // Written before the first deletion: the configuration that held these ids goes away later, and
  // a failure in between must not lose them.
  if (!owed.empty()) {
    const json::Object record{
        {"owner", std::string(kRelayOwner)},
        {"schemaVersion", std::string(kRelaySchemaVersion)},
        {"credentialIds", owed},
        {"updatedAt", relay_utc_now()},
    };
    QM_TRY(write_relay_json_atomic(pending_path, json::Value(record)));
  }

  auto clients = read_relay_clients(json::Value(*config));
  if (!clients) return std::unexpected(clients.error());
  std::vector<std::string> unrecovered;
  for (const std::string& client : *clients) {
    auto path = relay_client_adapter_path(dir, client);
    if (!path) return std::unexpected(path.error());
    if (!exists_following(*path)) continue;
    if (relay_adapter_proven(*config, client, *path)) {
      QM_TRY(remove_file(*path));
    } else {
      // A file that fails its proof is kept and noted, and the loop goes on, so one changed
      // adapter does not keep the others from being deleted.
      unrecovered.push_back(*path);
    }
  }
  // The status record of a tool an earlier enable named and a later one left
  // out is still the relay's own file: it goes too, unless it was changed.
  for (const std::string_view client : {"claude", "codex", "grok"}) {
    if (std::find(clients->begin(), clients->end(), client) != clients->end()) continue;
    auto path = relay_client_adapter_path(dir, client);
    if (!path || !exists_following(*path)) continue;
    // A leftover that does not match stays where it is and is not listed as unrecovered, so it
    // does not hold up the removal.
    if (relay_managed_file_matches(*path, std::nullopt)) QM_TRY(remove_file(*path));
  }
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  for (const RelayQueueEntry& item : *items) {
    if (relay_file_owned(item.path, item.sequence)) {
      QM_TRY(remove_file(item.path));
    } else {
      unrecovered.push_back(item.path);
    }
  }
  const std::string state_path = join_path(dir, "state.json");
  if (is_private_owned_file(state_path)) {
    auto state = load_relay_state(dir);
    if (!state) return std::unexpected(state.error());
    const json::Value* owner = state->find("owner");
    // The state file has to name the relay as its owner in its content too; otherwise it is kept
    // and listed.
    if (owner && owner->is_string() && owner->as_string() == kRelayOwner) {
      QM_TRY(remove_file(state_path));
    } else {
      unrecovered.push_back(state_path);
    }
  } else {
    unrecovered.push_back(state_path);
  }

  // Anything kept ends the run here with the configuration still in place, so a later call can
  // load it and try again. What was proven above is already deleted by then.
  if (!unrecovered.empty()) {
    json::Array paths;
    for (std::string& p : unrecovered) paths.emplace_back(std::move(p));
    const json::Object record{
        {"owner", std::string(kRelayOwner)},
        {"schemaVersion", std::string(kRelaySchemaVersion)},
        {"paths", std::move(paths)},
        {"updatedAt", relay_utc_now()},
    };
    QM_TRY(write_relay_json_atomic(join_path(dir, "unrecovered.json"), json::Value(record)));
    return RelayRemoval{false, !owed.empty()};
  }
  if (!is_private_owned_file(config_path)) {
    return std::unexpected("refusing to remove relay config without ownership proof");
  }
  // The last deletion whose failure is reported; the clean-up after it ignores errors, since the
  // relay no longer has a configuration to return to.
  QM_TRY(remove_file(config_path));
  const std::string unrecovered_path = join_path(dir, "unrecovered.json");
  // Clears the list that an earlier, refused removal may have left.
  if (relay_managed_file_matches(unrecovered_path, std::nullopt)) (void)remove_file(unrecovered_path);
  if (owed.empty() && relay_managed_file_matches(pending_path, std::nullopt)) (void)remove_file(pending_path);
  ::rmdir(join_path(dir, "queue").c_str());
  ::rmdir(join_path(dir, "clients").c_str());
  ::rmdir(dir.c_str());
  // `rmdir` removes empty directories only, so its ignored failures leave the directory standing
  // when something is still in it, such as the record of owed ids.
  return RelayRemoval{true, !owed.empty()};
}

}  // namespace qm
