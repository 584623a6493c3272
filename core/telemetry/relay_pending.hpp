// The credential ids whose revocation at the service is still owed, as the
// relay configuration keeps them, and the configured credential id.
#pragma once

#include <string>
#include <string_view>

#include "core/telemetry/relay_files.hpp"

namespace qm {

// The most ids the configuration keeps; the oldest go first.
inline constexpr std::size_t kMaxPendingRevocations = 16;

// Appends `id` (once) to the configuration's `pendingRevokeCredentialIds`
// under the lock; refuses an id that is not 1 to 128 of A-Z a-z 0-9 _ -.
[[nodiscard]] RelayResult<void> record_pending_relay_revocation(const std::string& config_path, std::string_view id);

// Empties the configuration's pending list under the lock; success without
// writing when no configuration exists.
[[nodiscard]] RelayResult<void> clear_pending_relay_revocations(const std::string& config_path);

// After the service revoked `id`: the configuration no longer names it as
// its credential (`credentialId` null when it did) and owes no revocation,
// under the lock; success without writing when no configuration exists.
[[nodiscard]] RelayResult<void> forget_revoked_relay_credential(const std::string& config_path, std::string_view id);

// The configuration's `credentialId` text; empty when it cannot be loaded or has none.
[[nodiscard]] std::string configured_relay_credential_id(const std::string& config_path);

}  // namespace qm
