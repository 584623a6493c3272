// The setup record `setup.json` (what the last successful `setup apply`
// recorded), its reader and writer, the outcome envelope of setup failures,
// and the manifest URL as setup reads it.
#pragma once

#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/setup/setup_options.hpp"

namespace qm {

// The record; members in the order they are written.
struct SetupRecord {
  std::string clients;       // applied keys in canonical order joined by ","; empty when none
  std::string completed_at;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::string version;
  std::string build_sha;  // `setup_build_sha()`
  bool completed_without_tools = false;
  friend bool operator==(const SetupRecord&, const SetupRecord&) = default;
};

// `setup.json` in the state directory ("." when none resolves).
[[nodiscard]] std::string setup_record_path();

// The record, when the file is a JSON object with `schema` the integer 1 and
// string `clients` and `completed_at`; none otherwise. Never fails.
[[nodiscard]] std::optional<SetupRecord> read_setup_record();

// QM_DEVKIT_BUILD_SHA at run time; empty when it is unset or not valid UTF-8.
[[nodiscard]] std::string setup_build_sha();

// Whether `record` can be written: nothing when it can, else the error that
// `write_setup_record` would give. Checked before a setup changes anything.
[[nodiscard]] std::expected<void, std::string> check_setup_record(const SetupRecord& record);

// Writes the record atomically in the record layout (schema 1 first); fails
// with "could not write the setup record: <error>".
[[nodiscard]] std::expected<void, std::string> write_setup_record(const SetupRecord& record);

// The outcome envelope {"schema": 1, "error": {code, message, retryable,
// exit_code}} followed by the failure's details, every string redacted.
[[nodiscard]] json::Object setup_error_envelope(const SetupFailure& failure);

// The connection manifest's string `url`, empty when absent or not a string.
[[nodiscard]] std::string manifest_mcp_url();

}  // namespace qm
