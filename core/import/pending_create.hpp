// The notes of document creates that may have reached the service without
// their answer reaching us: the idempotency key a create went out with, so
// that the next import of the same document to the same service sends the
// same key and the service answers with the document it made instead of
// making a second. One note per document and service,
// imports/pending-create-<digest>.json in the state directory, written
// before the create is sent (a killed import leaves it too) and removed
// once the service has answered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// How long a note is honoured: a day, as long as a service holds on to the
// idempotency keys it was sent. A note older than this is ignored and swept.
inline constexpr std::uint64_t kPendingCreateLifetimeMs = std::uint64_t{24} * 60 * 60 * 1000;

// The name of one create: the service (`mcp_url`, `workspace`) and the
// create request without its key, as 64 lower-case hex digits. Another
// title, text, review mode, folder or service is another document.
[[nodiscard]] std::string pending_create_digest(std::string_view mcp_url, std::string_view workspace,
                                                std::string_view request_without_key);

// The path of the note `digest`.
[[nodiscard]] std::string pending_create_path(std::string_view digest);

// The key of the note `digest` at `now_ms`, when the note is there, names
// that digest, holds a key of the form "docs-import-" and 32 lower-case hex
// digits, and is younger than `kPendingCreateLifetimeMs`.
[[nodiscard]] std::optional<std::string> pending_create_key(std::string_view digest, std::uint64_t now_ms);

// Writes the note `digest` with `key` and `title` as of `now_ms`, through
// the atomic writer; false when it could not be written.
[[nodiscard]] bool record_pending_create(std::string_view digest, std::string_view key, std::string_view title,
                                         std::uint64_t now_ms);

// Removes the note `digest` (the service has answered its create), and
// every other note past its lifetime at `now_ms`.
void forget_pending_create(std::string_view digest, std::uint64_t now_ms);

}  // namespace qm
