// The tray's whole view of its own application updates: the record that the
// update worker keeps, stores in application-updates/state.json, sends to the
// window as "application-update-projection" and answers the update commands
// with; its initial value, its one compact JSON form and its reader, the
// strict reader of `quillmesh update status --json` that yields it, and the
// texts of the five update notices.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::updates {

struct ApplicationUpdateProjection {
  std::uint64_t schema = 1;
  std::string installation_owner = "unknown";
  std::string update_mechanism = "unknown";
  bool check_supported = false;
  bool automatic_apply_supported = false;
  bool automatic_apply_default = false;
  bool automatic_apply_setting_visible = false;
  std::optional<std::string> automatic_apply_unsupported_reason = "the installation owner has not been verified";
  std::string update_action_kind = "repair";
  bool application_updates_enabled = false;
  bool application_updates_recorded = false;
  bool default_enabled_notice = false;
  std::string running_version;
  std::string running_build_sha;
  std::string installed_version;
  std::string installed_build_sha;
  std::string latest_version;
  std::string latest_build_sha;
  std::string version_relationship = "unavailable";
  bool restart_required = false;
  bool update_available = false;
  std::string channel;
  std::string packaging_format;
  std::string checked_at;
  std::string freshness = "unknown";
  std::string health = "checking";
  std::string package_health;
  std::string diagnostic;
  bool checking = true;
  bool applying = false;
  std::optional<std::uint64_t> deferred_since;
  bool installed = false;
  std::string provenance = "unknown";
  std::string path;
  std::string executable;
  bool repair_available = false;
  bool native_migration_available = false;
  std::vector<std::string> unmanaged_launchers;

  bool operator==(const ApplicationUpdateProjection&) const = default;
};

// The record before anything is known.
[[nodiscard]] ApplicationUpdateProjection initial_application_update_projection();

// The record as one JSON object, its 38 keys in their fixed order.
[[nodiscard]] json::Value application_update_projection_json(const ApplicationUpdateProjection& projection);
// The same object as compact text (no white space, no final line feed).
[[nodiscard]] std::string serialize_application_update_projection(const ApplicationUpdateProjection& projection);

// Reads one stored record: every key optional (the initial value when
// absent), unknown keys skipped, a repeated key, a wrong type or a word
// outside its set an error. Whether `schema` is acceptable is the caller's.
[[nodiscard]] std::expected<ApplicationUpdateProjection, std::string> parse_application_update_projection(
    std::string_view text);

// Reads the update status document that `quillmesh update status --json
// --initialize-default` prints and derives the projection from it with the
// tray's own `running_version` and `running_build_sha`. The error is the
// first failed check's message.
[[nodiscard]] std::expected<ApplicationUpdateProjection, std::string> parse_update_status(
    std::string_view text, const std::string& running_version, const std::string& running_build_sha);

// The relationship of the running, installed and latest releases (each a
// version and a build id) when the status is `freshness`.
[[nodiscard]] std::string version_relationship(const std::string& freshness, const std::string& running_version,
                                               const std::string& running_build, const std::string& installed_version,
                                               const std::string& installed_build, const std::string& latest_version,
                                               const std::string& latest_build);

// The five update notices.
enum class UpdateNoticeKind : std::uint8_t {
  update_available = 0,
  restart = 1,
  waiting = 2,
  automatic_on = 3,
  needs_attention = 4,
};

struct UpdateNoticeText {
  std::string title;
  std::string body;
};

// The title and body of `kind`; only the update-available body depends on
// the record (its `update_action_kind`).
[[nodiscard]] UpdateNoticeText update_notice_text(UpdateNoticeKind kind, const ApplicationUpdateProjection& projection);

}  // namespace qm::tray::updates
