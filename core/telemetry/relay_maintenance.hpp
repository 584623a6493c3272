// Changes to an existing relay after provisioning, each of which proves a
// file is the relay's own before it rewrites or deletes it: disable, repair
// of the client adapters, and removal of the whole footprint.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/relay_files.hpp"

namespace qm {

// The argument after the first "--config" that has one, or "--config is required".
[[nodiscard]] RelayResult<std::string> relay_config_argument(std::span<const std::string_view> args);

// The value after the first `option` that is not the last argument, if any.
[[nodiscard]] std::optional<std::string> relay_option_value(std::span<const std::string_view> args,
                                                            std::string_view option);

// Sets `enabled` false in the configuration and the existing adapters, and
// clears `lastError`; deletes nothing and contacts nothing.
[[nodiscard]] RelayResult<void> disable_telemetry_relay(const std::string& config_path);

// Rewrites the configured clients' adapters (recreating missing ones,
// refusing foreign ones) and records their digests.
[[nodiscard]] RelayResult<void> repair_telemetry_relay(const std::string& config_path);

// What removal did.
struct RelayRemoval {
  bool removed = false;  // false: refused, the unrecovered record lists what was kept
  // Credential ids are still owed to the service and kept in the
  // pending-revocation record.
  bool revocation_pending = false;
};

// Removes the relay's proven files under the lock and keeps, in the
// pending-revocation record, `pending_credential` and every id the
// configuration still owed. Nothing is touched when the footprint does not
// prove first.
[[nodiscard]] RelayResult<RelayRemoval> remove_relay_files(const std::string& config_path,
                                                           const std::optional<std::string>& pending_credential);

}  // namespace qm
