// The small JSON records of application updates under `application-updates/`
// in the state directory: where the consent came from, the last apply, the
// last restart, the last package hand-off, and the two halves of the restart
// hand-shake with their settling. Each is written whole and atomically.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

inline constexpr std::string_view kConsentSourceRecord = "application-updates/consent-source.json";
inline constexpr std::string_view kLastApplyRecord = "application-updates/last-apply.json";
inline constexpr std::string_view kLastRestartRecord = "application-updates/last-restart.json";
inline constexpr std::string_view kLastPackageHandoffRecord = "application-updates/last-package-handoff.json";
inline constexpr std::string_view kPendingRestartRecord = "application-updates/pending-restart.json";
inline constexpr std::string_view kCompletedRestartRecord = "application-updates/completed-restart.json";

// The state directory ("." when none resolves) joined with `relative`.
[[nodiscard]] std::string update_state_path(std::string_view relative);
[[nodiscard]] std::string last_apply_path();
[[nodiscard]] std::string consent_source_path();

// The object stored at `relative`, or JSON null when it is missing,
// unreadable, not JSON or not an object.
[[nodiscard]] json::Value read_update_record(std::string_view relative);

// Each writer stamps the record with the current time; diagnostics are redacted.
// The consent source carries a `reason` only when one is given.
[[nodiscard]] std::expected<void, std::string> write_consent_source(std::string_view source,
                                                                    std::string_view reason = {});
[[nodiscard]] std::expected<void, std::string> write_apply_attempt(std::string_view status, std::string_view version,
                                                                   std::string_view build_sha,
                                                                   std::string_view diagnostic, std::string_view phase,
                                                                   std::string_view next_action);
[[nodiscard]] std::expected<void, std::string> write_restart_result(std::string_view status, std::string_view version,
                                                                    std::string_view build_sha,
                                                                    std::string_view diagnostic);
[[nodiscard]] std::expected<void, std::string> write_package_handoff_result(std::string_view status,
                                                                            std::string_view owner,
                                                                            std::string_view diagnostic);

// The request identity of a restart: the process id, "-", and the time in
// nanoseconds since the Unix epoch (0 before it).
[[nodiscard]] std::string restart_request_id();

// Settles a completed restart: when both hand-shake records are objects of
// schema 1 whose request_id, version and build_sha agree (each both missing
// or both equal), records "succeeded" in last-restart.json and removes both
// files. Returns the request_id it settled (JSON null when the records had
// none), or nothing when it settled nothing.
std::optional<json::Value> read_restart_handshakes();

}  // namespace qm
