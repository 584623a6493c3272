// Relay provisioning.
#include "core/telemetry/relay_provisioning.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_adapters.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

// Turns a provisioning response into a stored relay configuration, client adapters and a cleared
// error state. The response's fields are checked before the disk is touched; then the directory is
// prepared, the configuration is assembled and the descriptor check judges it as a whole. Only
// after that is the lock taken and an existing configuration tested for ownership before it is
// replaced. Ids that `remove_relay_files` left in its pending record are carried into the new
// configuration.
std::optional<std::string_view> text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.find(key);
  return v ? v->if_string() : std::nullopt;
}

// Does its best and reports no error: a record that is missing, not privately owned, unreadable or
// of the wrong shape gives an empty list, and entries that are not strings are left out.
json::Array pending_ids_of(const std::string& dir) {
  json::Array out;
  const std::string path = join_path(dir, "pending-revocation.json");
  if (!is_private_owned_file(path)) return out;
  auto value = read_relay_json_file(path);
  if (!value) return out;
  const json::Value* ids = value->find("credentialIds");
  if (!ids || !ids->is_array()) return out;
  for (const json::Value& id : ids->as_array()) {
    if (id.is_string()) out.push_back(id);
  }
  return out;
}

}  // namespace

RelayResult<void> provision_telemetry_relay(const std::string& config_path, const json::Value& input) {
  constexpr std::string_view kMalformed = "relay provisioning response is malformed";
  const json::Value* response_value = input.find("response");
  if (!input.is_object() || !response_value || !response_value->is_object()) {
    return std::unexpected(std::string(kMalformed));
  }
  // A local copy that has to outlive the views `text` returns below, since they point into its
  // strings.
  const json::Object response = response_value->as_object();
  const json::Value* nonce = input.find("nonce");
  if (!nonce || !nonce->is_string() || !is_relay_nonce(nonce->as_string())) {
    return std::unexpected(std::string(kMalformed));
  }
  const auto schema = text(response, "schemaVersion");
  const auto token = text(response, "token");
  if (!schema || *schema != kRelaySchemaVersion || !token || !is_ingest_credential(*token)) {
    return std::unexpected("relay provisioning response is incompatible");
  }
  const auto workspace = text(response, "workspaceId");
  if (!workspace || !is_uuid_text(*workspace)) return std::unexpected("relay provisioning workspace is invalid");
  const auto identity = text(response, "deviceIdentityHash");
  if (!identity || !is_device_identity_hash(*identity))
    return std::unexpected("relay provisioning identity is invalid");
  const auto ingest_url = text(response, "ingestUrl");
  if (!ingest_url) return std::unexpected("relay provisioning response is incomplete");
  const auto expires = text(response, "expiresAt");
  if (!expires || !is_utc_timestamp(*expires)) return std::unexpected("relay provisioning expiry is invalid");
  auto clients = read_relay_clients(json::Value(response));
  if (!clients) return std::unexpected(clients.error());
  // An empty client list is refused here, because `read_relay_clients` succeeding does not rule it
  // out.
  if (clients->empty()) return std::unexpected("relay provisioning client is invalid");
  json::Array client_array;
  for (const std::string& c : *clients) {
    if (!is_telemetry_client(c)) return std::unexpected("relay provisioning client is invalid");
    client_array.emplace_back(c);
  }

  const std::string dir = relay_config_dir(config_path);
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().to_string());
  // Applied to a directory that already existed as well, so it ends up open to its owner alone
  // whatever its mode was.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  json::Array pending = pending_ids_of(dir);

  json::Value port;
  // A port that is absent or not an unsigned number is replaced by a picked one instead of failing
  // the provisioning.
  if (const json::Value* p = response.find("listenPort"); p && p->to_u64()) {
    // A port past 16 bits is kept, so that the descriptor check refuses it.
    port = *p;
  } else {
    auto picked = pick_relay_listen_port();
    if (!picked) return std::unexpected(picked.error());
    port = json::Value(static_cast<unsigned>(*picked));
  }
  // Taken over with whatever type it has, and null when absent; no check of its own precedes the
  // descriptor check.
  const json::Value* credential_id = response.find("credentialId");
  json::Object config{
      {"owner", std::string(kRelayOwner)},
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"consent", true},
      {"enabled", true},
      {"workspaceId", *workspace},
      {"deviceIdentityHash", *identity},
      {"credentialId", credential_id ? *credential_id : json::Value(nullptr)},
      {"expiresAt", *expires},
      {"ingestCredential", *token},
      {"ingestUrl", *ingest_url},
      {"nonce", nonce->as_string()},
      {"listenHost", std::string(kRelayListenHost)},
      {"listenPort", port},
      {"clients", client_array},
      {"maxQueueEvents", json::Value(static_cast<unsigned long long>(kDefaultMaxQueueEvents))},
      {"pendingRevokeCredentialIds", pending},
      {"createdAt", relay_utc_now()},
      {"updatedAt", relay_utc_now()},
  };
  // The last gate before the configuration is written: a failure here leaves an existing one as it
  // was.
  if (!validate_relay_descriptor(json::Value(config))) {
    return std::unexpected("relay provisioning response failed local validation");
  }

  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  struct stat st {};
  // `lstat` looks at the path itself, so a symbolic link counts as existing even when its target
  // is missing, and has to pass the ownership check too.
  if (::lstat(config_path.c_str(), &st) == 0) {
    if (!is_private_owned_file(config_path)) {
      return std::unexpected("refusing to replace a relay config without ownership proof");
    }
    auto existing = read_relay_json_file(config_path);
    if (!existing) return std::unexpected("refusing to replace an unreadable relay config");
    const json::Value* owner = existing->find("owner");
    // Private ownership alone is not enough: the file must also name the relay as owner, or it is
    // taken for someone else's and kept.
    if (!owner || !owner->is_string() || owner->as_string() != kRelayOwner) {
      return std::unexpected("refusing to replace an unmanaged relay config");
    }
  }
  // Written twice: the digests exist only once the adapters do, so this first version has no
  // `clientHashes` and the second adds them. If the adapters fail, the first version stays on
  // disk.
  QM_TRY(write_relay_json_atomic(config_path, json::Value(config)));
  auto hashes = write_client_telemetry_adapter(dir, config, *clients);
  if (!hashes) return std::unexpected(hashes.error());
  config.set("clientHashes", client_hashes_object(*hashes));
  QM_TRY(write_relay_json_atomic(config_path, json::Value(config)));
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  // Clears the error of an earlier setup, once configuration and adapters are in place.
  state->set("lastError", nullptr);
  return write_relay_state(dir, std::move(*state));
}

}  // namespace qm
