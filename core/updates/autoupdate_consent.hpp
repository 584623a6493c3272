// The automatic-update opt-ins (`autoupdate.json`): the toolkit self-update
// and the skill refresh, their interval and clients; reading it with the
// older storage resolved (three keys of the connection manifest, a file
// without schema 2), the migrating read that rewrites both, and the helpers
// the scheduled run shares.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

struct AutoupdateConsent {
  std::string interval = "30m";
  std::string clients = "claude,codex";
  bool skills = false;
  bool skills_recorded = false;
  bool toolkit = false;
  bool toolkit_recorded = false;
  friend bool operator==(const AutoupdateConsent&, const AutoupdateConsent&) = default;
};

// The clients a skill refresh covers, in their fixed order.
struct SkillRefreshClients {
  bool claude = false;
  bool codex = false;
  bool opencode = false;
  bool grok = false;
  bool hermes = false;
  bool openclaw = false;
  // The keys of the set flags joined by ",", in the order above.
  [[nodiscard]] std::string canonical_text() const;
  friend bool operator==(const SkillRefreshClients&, const SkillRefreshClients&) = default;
};

// The state directory (or ".") joined with autoupdate.json / autoupdate-last-run.
[[nodiscard]] std::string autoupdate_consent_path();
[[nodiscard]] std::string autoupdate_last_run_path();

struct ConsentFile {
  json::Object object;
  bool exists = false;
};

// The consent file's object; an empty object when it is not a regular file;
// when it cannot be read as one, the error `damaged_autoupdate_consent_text`.
[[nodiscard]] std::expected<ConsentFile, std::string> read_autoupdate_consent_file();

// Whether the consent file is a regular file that does not read as a JSON object.
[[nodiscard]] bool autoupdate_consent_damaged();

// "<path> is damaged (not a JSON object); run 'quillmesh update auto off' to
// write it again (...)": the damaged consent file and the command that
// rewrites it.
[[nodiscard]] std::string damaged_autoupdate_consent_text();

// Whether `object` is a schema-2 document (its schema an unsigned integer number 2).
[[nodiscard]] bool is_schema2_consent(const json::Object& object);

// Completes a legacy `object` in place from the connection manifest.
void resolve_autoupdate_settings(json::Object& object, bool exists);

// The consent a schema-2 object holds; flags are the texts "true"/"false".
[[nodiscard]] AutoupdateConsent parse_autoupdate_consent(const json::Object& object);

// Reads and resolves without writing anything.
[[nodiscard]] std::expected<AutoupdateConsent, std::string> autoupdate_settings_for_status();

// Rewrites the scheduler entries that are still in the older format in the
// current one, for `interval`, and reloads the scheduler for the entries in
// the current format; missing or foreign entries are left alone.
[[nodiscard]] std::expected<void, std::string> migrate_scheduler_entries(std::string_view interval);

// The migrating read: on success autoupdate.json is schema 2, scheduler
// entries of the older format are rewritten, and the manifest keys are gone.
[[nodiscard]] std::expected<AutoupdateConsent, std::string> render_scheduler_entries();

// The view of a dry run: what the migrating read would return, nothing written.
[[nodiscard]] AutoupdateConsent autoupdate_consent_dry_run_view();

// Writes `consent` as a fresh schema-2 record.
[[nodiscard]] std::expected<void, std::string> write_autoupdate_consent(const AutoupdateConsent& consent);

// The clients named by a comma-separated selection (`all` and `both` name all six).
[[nodiscard]] std::expected<SkillRefreshClients, std::string> parse_client_selection(std::string_view text);

// `text` redacted, its white space runs folded to single spaces, control
// characters dropped, and cut after 2048 characters.
[[nodiscard]] std::string sanitize_one_line(std::string_view text);

}  // namespace qm
