// Pending relay revocations in the configuration.
#include "core/telemetry/relay_pending.hpp"

#include <sys/stat.h>

namespace qm {

// Edits the list of owed revocations and the current credential id inside the relay configuration.
// Each change takes the lock, loads the configuration, alters it in memory and writes it back
// whole, so that two writers do not overwrite each other's ids. Recording needs a configuration
// that loads, while clearing and forgetting share one helper that accepts a missing one.
RelayResult<void> record_pending_relay_revocation(const std::string& config_path, std::string_view id) {
  if (!is_relay_credential_id(id)) return std::unexpected("invalid pending relay credential id");
  auto lock = acquire_relay_lock(relay_config_dir(config_path));
  if (!lock) return std::unexpected(lock.error());
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());
  json::Array list;
  if (const json::Value* pending = config->find("pendingRevokeCredentialIds"); pending && pending->is_array()) {
    list = pending->as_array();
  }
  bool present = false;
  // An entry that is not a string never matches, but stays in the list.
  for (const json::Value& entry : list) present = present || (entry.is_string() && entry.as_string() == id);
  if (!present) list.emplace_back(std::string(id));
  if (list.size() > kMaxPendingRevocations) {
    // New ids go to the end, so the front holds the oldest: 16 kept plus one new makes 17, and 17
    // - 16 = 1 is erased.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxPendingRevocations));
  }
  config->set("pendingRevokeCredentialIds", std::move(list));
  config->set("updatedAt", relay_utc_now());
  return write_relay_json_atomic(config_path, json::Value(std::move(*config)));
}

namespace {

// Under the relay lock, empties the pending revocations of an existing
// configuration after `change` has edited it; a configuration that does not
// exist is left absent.
template <typename Change>
RelayResult<void> settle_pending_relay_revocations(const std::string& config_path, Change change) {
  auto lock = acquire_relay_lock(relay_config_dir(config_path));
  if (!lock) return std::unexpected(lock.error());
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) return {};
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());
  // Runs before the single write, so the caller's edit and the emptied list reach the disk
  // together.
  change(*config);
  config->set("pendingRevokeCredentialIds", json::Array{});
  config->set("updatedAt", relay_utc_now());
  return write_relay_json_atomic(config_path, json::Value(std::move(*config)));
}

}  // namespace

RelayResult<void> clear_pending_relay_revocations(const std::string& config_path) {
  return settle_pending_relay_revocations(config_path, [](json::Object&) {});
}

RelayResult<void> forget_revoked_relay_credential(const std::string& config_path, std::string_view id) {
  return settle_pending_relay_revocations(config_path, [id](json::Object& config) {
    const json::Value* current = config.find("credentialId");
    // A different id is left alone, so revoking an old credential does not detach a newer one.
    if (current && current->is_string() && current->as_string() == id) config.set("credentialId", nullptr);
  });
}

std::string configured_relay_credential_id(const std::string& config_path) {
  auto config = load_relay_config(config_path);
  // Read without the lock; a failed load looks the same to the caller as no id.
  if (!config) return {};
  const json::Value* id = config->find("credentialId");
  return id && id->is_string() ? std::string(id->as_string()) : std::string();
}

}  // namespace qm
