// The local half of relay provisioning: a provisioning answer of the service
// and the local nonce turned into the relay configuration, the client
// adapters and the state, under the relay lock.
#pragma once

#include <string>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm {

// Validates `input` ({"response": <the service's answer>, "nonce": <local
// nonce>}) and writes the configuration at `config_path`, the adapters and
// the state. An existing configuration that is not a private relay file is
// refused before anything is written.
[[nodiscard]] RelayResult<void> provision_telemetry_relay(const std::string& config_path, const json::Value& input);

}  // namespace qm
