// The telemetry relay descriptor: its constants, the form checks it is made
// of, the whole check, and the one canonical JSON writer of the relay.
#pragma once

#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

inline constexpr std::string_view kRelayOwner = "quillmesh-local-relay";
inline constexpr std::string_view kRelaySchemaVersion = "quillmesh.relay.v1";
inline constexpr std::string_view kRelayListenHost = "127.0.0.1";
// The prefix of the ingest credentials that the service issues.
inline constexpr std::string_view kIngestCredentialPrefix = "qmi_";

// "claude", "codex" or "grok", exactly.
[[nodiscard]] bool is_telemetry_client(std::string_view text);
// 32 to 128 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool is_relay_nonce(std::string_view text);
// 36 characters, each a hexadecimal digit of either case or "-".
[[nodiscard]] bool is_uuid_text(std::string_view text);
// 16 to 128 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool is_device_identity_hash(std::string_view text);
// The credential prefix followed by at least 32 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool is_ingest_credential(std::string_view text);

// Each element a distinct telemetry client name; an empty list passes.
[[nodiscard]] bool validate_relay_clients(const json::Array& clients);

// Whether `value` is a complete relay descriptor.
[[nodiscard]] bool validate_relay_descriptor(const json::Value& value);

// Whether `url` is an absolute http or https URL with a host and no user
// name or password; plain http only for a loopback host, since the upload
// carries the ingest credential.
[[nodiscard]] bool is_acceptable_ingest_url(std::string_view url);

// Canonical compact JSON: members sorted by key bytes at every level, numbers
// as read, no white space, no final line feed.
[[nodiscard]] std::string serialize_relay_json(const json::Value& value);

}  // namespace qm
