// Client adapter records and the footprint proof.
#include "core/telemetry/relay_adapters.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

// Follows links, so a link to an existing file counts as present and then has to pass the stricter
// ownership proof, which refuses links. Any stat failure, including a dangling link, counts as
// absent.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

RelayResult<std::string> relay_client_adapter_path(const std::string& dir, std::string_view client) {
  // The name is checked before it becomes part of a path, so a text such as "../x" cannot lead out
  // of the clients directory.
  if (!is_telemetry_client(client)) return std::unexpected("invalid client");
  return join_path(join_path(dir, "clients"), std::string(client) + ".json");
}

// The port is written from the JSON value, so a listenPort of 4318 gives a URL ending in
// ":4318/v1/logs", and a missing one puts "null" there. Because updatedAt comes from the clock,
// two renderings of the same configuration can have different digests.
json::Object render_relay_adapter_status(const json::Object& config, std::string_view client, bool enabled) {
  const json::Value* port = config.find("listenPort");
  const json::Value* nonce = config.find("nonce");
  return json::Object{
      {"owner", std::string(kRelayOwner)},
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"client", std::string(client)},
      {"enabled", enabled},
      {"relayUrl", "http://127.0.0.1:" + (port ? json::write_compact(*port) : std::string("null")) + "/v1/logs"},
      {"relayNonce", nonce ? *nonce : json::Value(nullptr)},
      {"mode", "status"},
      {"updatedAt", relay_utc_now()},
  };
}

std::optional<std::string> recorded_client_hash(const json::Object& config, std::string_view client) {
  const json::Value* hashes = config.find("clientHashes");
  const json::Value* digest = hashes ? hashes->find(client) : nullptr;
  if (!digest || !digest->is_string()) return std::nullopt;
  return std::string(digest->as_string());
}

bool relay_adapter_proven(const json::Object& config, std::string_view client, const std::string& path) {
  const std::optional<std::string> digest = recorded_client_hash(config, client);
  // Without a recorded digest only the tags, owner and mode are checked. The view points into the
  // local string, which lives until the call returns.
  return relay_managed_file_matches(path, digest ? std::optional<std::string_view>(*digest) : std::nullopt);
}

RelayResult<RelayClientHashes> write_client_telemetry_adapter(const std::string& dir, const json::Object& config,
                                                              const std::vector<std::string>& clients) {
  const std::string clients_dir = join_path(dir, "clients");
  if (auto made = create_directories(clients_dir); !made) return std::unexpected(made.error().to_string());
  // The directory may have existed with a wider mode, so the mode is set even when nothing was
  // created.
  if (::chmod(clients_dir.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const json::Value* enabled_value = config.find("enabled");
  // Collection counts as on unless the configuration holds a boolean that says otherwise.
  const bool enabled = enabled_value && enabled_value->is_bool() ? enabled_value->as_bool() : true;
  RelayClientHashes hashes;
  // Clients are handled one at a time and the first error ends the call, so adapters written
  // before it stay on disk and their digests are not returned.
  for (const std::string& client : clients) {
    auto path = relay_client_adapter_path(dir, client);
    if (!path) return std::unexpected(path.error());
    // No digest is passed here: an adapter that carries the relay's tags may be replaced even if
    // its other members have changed, because it is about to be rewritten anyway.
    if (exists_following(*path) && !relay_managed_file_matches(*path, std::nullopt)) {
      return std::unexpected("refusing to overwrite an unmanaged " + client + " relay configuration");
    }
    // The same record is written and hashed. Rendering it again for the digest could pick up a
    // later updatedAt and no longer match the file.
    const json::Value record(render_relay_adapter_status(config, client, enabled));
    if (auto written = write_relay_json_atomic(*path, record); !written) return std::unexpected(written.error());
    hashes.emplace_back(client, relay_json_sha256(record));
  }
  return hashes;
}

json::Object client_hashes_object(const RelayClientHashes& hashes) {
  json::Object out;
  for (const auto& [client, digest] : hashes) out.set(client, digest);
  return out;
}

RelayResult<void> verify_relay_footprint(const std::string& config_path) {
  const std::string dir = relay_config_dir(config_path);
  // The configuration has to be proven first, since its client list decides which adapters are
  // looked at. The first failure ends the check.
  auto config = load_relay_config(config_path);
  if (!config) return std::unexpected(config.error());
  auto clients = read_relay_clients(json::Value(*config));
  if (!clients) return std::unexpected(clients.error());
  for (const std::string& client : *clients) {
    auto path = relay_client_adapter_path(dir, client);
    if (!path) return std::unexpected(path.error());
    // An adapter that does not exist passes; only one that is present has to be proven.
    if (exists_following(*path) && !relay_adapter_proven(*config, client, *path)) {
      return std::unexpected("relay client configuration is changed or unmanaged: " + *path);
    }
  }
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  for (const RelayQueueEntry& item : *items) {
    if (!relay_file_owned(item.path, item.sequence)) {
      return std::unexpected("relay queue file is changed or unmanaged: " + item.path);
    }
  }
  constexpr std::string_view kStateChanged = "relay state is changed or unmanaged";
  // This check also demands that the file exists. load_relay_state answers a missing file with
  // defaults that carry the right owner, so without it an absent state would pass.
  if (!is_private_owned_file(join_path(dir, "state.json"))) return std::unexpected(std::string(kStateChanged));
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  const json::Value* owner = state->find("owner");
  if (!owner || !owner->is_string() || owner->as_string() != kRelayOwner) {
    return std::unexpected(std::string(kStateChanged));
  }
  return {};
}

}  // namespace qm
