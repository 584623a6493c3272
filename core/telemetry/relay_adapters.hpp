// The client adapter records of the telemetry relay (one per coding tool it
// serves: where the relay listens, the nonce, whether collection is on), the
// digests that prove them unchanged, and the proof of the whole footprint
// that removal rests on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm {

// Client name to the digest of its adapter record, in client order.
using RelayClientHashes = std::vector<std::pair<std::string, std::string>>;

// `<dir>/clients/<client>.json`, or "invalid client" for a name that is not
// a telemetry client.
[[nodiscard]] RelayResult<std::string> relay_client_adapter_path(const std::string& dir, std::string_view client);

// The adapter record of `client` built from the configuration `config`.
[[nodiscard]] json::Object render_relay_adapter_status(const json::Object& config, std::string_view client,
                                                       bool enabled);

// The digest recorded for `client` in the configuration's `clientHashes`,
// when it is a string.
[[nodiscard]] std::optional<std::string> recorded_client_hash(const json::Object& config, std::string_view client);

// Whether the existing adapter at `path` is relay-managed: tags, private file
// and, when the configuration records one, its digest.
[[nodiscard]] bool relay_adapter_proven(const json::Object& config, std::string_view client, const std::string& path);

// (Re)writes the adapters of `clients` in `dir`, refusing one that does not
// carry the relay's tags; the digests of what was written.
[[nodiscard]] RelayResult<RelayClientHashes> write_client_telemetry_adapter(const std::string& dir,
                                                                            const json::Object& config,
                                                                            const std::vector<std::string>& clients);

// `clientHashes` as a JSON object.
[[nodiscard]] json::Object client_hashes_object(const RelayClientHashes& hashes);

// Proves, without changing anything, that the configuration, the configured
// clients' adapters, every queue item and the state are owned and unchanged.
[[nodiscard]] RelayResult<void> verify_relay_footprint(const std::string& config_path);

}  // namespace qm
