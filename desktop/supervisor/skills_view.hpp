// The skills view: the strict reading of `quillmesh skills list --json`, the
// skills status a refresh makes of a job's result, the window's skills
// snapshot with its exact JSON text, the notification texts and their
// de-duplication, and the runtime report ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/supervisor/process.hpp"

namespace qm::tray::supervisor {

struct NativePinnedProvenance {
  std::string version;
  std::string content_hash;
  std::string root;
  std::string installed_at;
  friend bool operator==(const NativePinnedProvenance&, const NativePinnedProvenance&) = default;
};

struct NativeSkillClient {
  std::string state;
  std::optional<std::string> registry_state;
  bool installed = false;
  bool update_available = false;
  bool pending_intent = false;
  std::optional<std::string> local_origin;
  std::optional<bool> reconciliation_required;
  std::optional<std::string> failure_reason;
  std::optional<NativePinnedProvenance> pinned;
  std::optional<bool> tool_detected;
  friend bool operator==(const NativeSkillClient&, const NativeSkillClient&) = default;
};

struct NativeSkillClients {
  NativeSkillClient claude;
  NativeSkillClient codex;
  NativeSkillClient grok;
  friend bool operator==(const NativeSkillClients&, const NativeSkillClients&) = default;
};

struct NativeSkillEntry {
  std::string slug;
  std::string name;
  std::optional<std::string> source;
  std::optional<std::string> version;
  std::optional<std::string> content_hash;
  NativeSkillClients clients;
  friend bool operator==(const NativeSkillEntry&, const NativeSkillEntry&) = default;
};

struct RawSkillsDocument {
  std::uint64_t schema = 0;
  std::string api_base;
  std::string workspace;
  std::vector<NativeSkillEntry> skills;
};

// The document, or none when it is unreadable: a repeated key, a missing
// required key, a value of the wrong type, or anything after the one value.
// Each record may also be written as an array of its values in order.
[[nodiscard]] std::optional<RawSkillsDocument> read_skills_document(std::string_view text);

// An entry in the window's compact JSON form.
void write_skill_entry(const NativeSkillEntry& entry, std::string& out);

struct SkillInstallTarget {
  std::string slug;
  std::string name;
  // A non-empty subset of "claude", "codex", "grok", in that order.
  std::vector<std::string> clients;
  std::string version;
  friend bool operator==(const SkillInstallTarget&, const SkillInstallTarget&) = default;
};

struct SkillsDocument {
  std::string api_base;
  std::string workspace;
  std::vector<SkillInstallTarget> install_targets;
  std::vector<NativeSkillEntry> skills;
  std::uint64_t schema = 1;
  std::uint64_t update_count = 0;
  friend bool operator==(const SkillsDocument&, const SkillsDocument&) = default;
};

// The result of the last skills check: tag 0 none yet, 1 program missing,
// 2 an account problem (with its kind 0 to 7: not linked, signed out, session
// expired, expired but refreshable, revoked, wrong environment, offline,
// refresh failed), 3 the check failed, 4 the output could not be read, 5
// ready with nothing to do, 6 ready with an update or install option.
struct SkillsStatus {
  std::uint8_t tag = 0;
  std::uint8_t kind = 0;
  // The document of tags 5 and 6.
  std::optional<SkillsDocument> document;
  bool attended = false;
  // The same status: equal tags, kinds for tag 2, documents for tags 5 and 6.
  [[nodiscard]] bool same_as(const SkillsStatus& other) const;
  // The document's `api_base`; empty when there is none.
  [[nodiscard]] std::string api_base() const;
};

// Whether a text names an account problem, and which one (0 to 7).
[[nodiscard]] bool is_auth_error_text(std::optional<int> exit_code, std::string_view text);
[[nodiscard]] std::uint8_t classify_auth_error_text(std::string_view text);
// The status of a `skills list --json` result; no side effects.
[[nodiscard]] SkillsStatus refresh_skills_list(const CliJobOutput& output);

// The window's view of a status and the supervisor's three counters.
struct SkillsSnapshot {
  SkillsStatus status;
  std::uint64_t last_successful_check_at = 0;
  bool checking = false;
  std::uint64_t in_flight_update_count = 0;
};
[[nodiscard]] SkillsSnapshot build_skills_snapshot(const SkillsStatus& status, std::uint64_t last_successful_check_at,
                                                   bool checking, std::uint64_t in_flight_update_count);
// The snapshot as compact JSON, keys in their fixed order.
[[nodiscard]] std::expected<std::string, std::string> serialize_skills_snapshot(const SkillsSnapshot& snapshot);

// One key per client copy with an update: slug ":" client "@" version ("?"
// without one); the set key is them sorted and joined with ",".
[[nodiscard]] std::vector<std::string> skill_update_keys(const SkillsDocument& document);

struct SkillsNotificationText {
  std::string title;
  std::string body;
  friend bool operator==(const SkillsNotificationText&, const SkillsNotificationText&) = default;
};
// The title and body a status shows, or none for the polling status. The
// title of tag 6 comes from `format_count` (the message bundle's
// "update-options-available") when it gives a text.
[[nodiscard]] std::optional<SkillsNotificationText> skills_notification_text(
    const SkillsStatus& status, const std::function<std::optional<std::string>(std::uint64_t)>& format_count = {});

// What a publication remembers of the last update notification; in memory only.
struct SkillsNotificationState {
  std::optional<std::string> key;
  std::uint64_t notified_at = 0;
};
enum class SkillsNotificationCategory : std::uint8_t { skills_updates, auth_system_blocking };
struct SkillsNotification {
  SkillsNotificationText text;
  SkillsNotificationCategory category = SkillsNotificationCategory::auth_system_blocking;
};
// The notification decision of one publication at `now_unix` (whole seconds):
// an update set notifies once per 24 hours; no other status notifies, since
// the window shows it (an attended check is always the window's own).
[[nodiscard]] std::optional<SkillsNotification> decide_skills_notification(
    SkillsNotificationState& state, const SkillsStatus& status, std::uint64_t now_unix,
    const std::function<std::optional<std::string>(std::uint64_t)>& format_count = {});

struct RuntimeReportLedger {
  std::optional<SkillsDocument> last_sent;
  std::optional<SkillsDocument> pending;
  std::optional<Clock::time_point> last_sent_at;
};
// False when the document is pending already, or was sent less than 300 s
// ago (a clock that reads earlier counts as too soon); otherwise the
// document becomes pending and the answer is true.
[[nodiscard]] bool should_queue_runtime_report(RuntimeReportLedger& ledger, const SkillsDocument& document,
                                               Clock::time_point now);
// After the report job of `document`: clears the pending document when it is
// this one and, when the job succeeded, records it as sent at `now`.
void settle_runtime_report(RuntimeReportLedger& ledger, const SkillsDocument& document, bool sent,
                           Clock::time_point now);

}  // namespace qm::tray::supervisor
