/*
 * Turns the update record into JSON and back, builds it from the status document and words the
 * notices. Writing and reading a stored record both walk the one table from fields(), so key, type
 * and accepted words are set in a single place. A status document takes another path: StatusReader
 * checks it member by member, the tray's own release is filled in, and version_relationship
 * decides how the three releases stand to each other. Errors travel as strings, and the first
 * failed check ends the reading. The table is built on first use and then only read.
 */
#include "desktop/updates/update_projection.hpp"

#include <array>
#include <compare>
#include <span>
#include <utility>

#include "core/redaction/redaction.hpp"
#include "core/release/application_release.hpp"

namespace qm::tray::updates {

namespace {

using Words = std::span<const std::string_view>;

// These sets guard the reading side alone: the writer puts out whatever text the record holds. A
// word assigned in code but absent from its set would be stored and then make the whole record
// unreadable at the next load.
constexpr std::array<std::string_view, 8> kOwnerWords = {
    "unknown", "standalone", "windows-nsis", "macos-app", "macos-homebrew", "linux-deb", "linux-rpm", "linux-appimage"};
constexpr std::array<std::string_view, 7> kMechanismWords = {
    "app-owned-updater", "homebrew-cask", "apt", "dnf", "windows-nsis", "standalone-scheduler", "unknown"};
constexpr std::array<std::string_view, 7> kActionWords = {
    "apply-automatically", "homebrew-upgrade", "apt-upgrade", "dnf-upgrade", "restart", "repair", "none"};
// Has to hold every result of version_relationship. Unlike the other sets it is not applied to the
// status document, whose relationship is derived here rather than read.
constexpr std::array<std::string_view, 5> kRelationshipWords = {"up-to-date", "update-available", "restart-required",
                                                                "installation-inconsistent", "unavailable"};
constexpr std::array<std::string_view, 3> kFreshnessWords = {"fresh", "stale", "unknown"};

bool is_word(std::string_view word, Words words) {
  for (const auto w : words) {
    if (w == word) return true;
  }
  return false;
}

// One member of the record, by kind. A text member with a word set accepts
// only those words when read back.
struct Field {
  std::string_view key;
  // Each row sets exactly one of these six member pointers, and the one that is set selects the
  // JSON type. The reader and the writer test the first five and take `texts` as what is left,
  // without a null test, so a row with none set would go through a null member pointer.
  std::uint64_t ApplicationUpdateProjection::*unsigned_value = nullptr;
  bool ApplicationUpdateProjection::*flag = nullptr;
  std::string ApplicationUpdateProjection::*text = nullptr;
  std::optional<std::string> ApplicationUpdateProjection::*optional_text = nullptr;
  std::optional<std::uint64_t> ApplicationUpdateProjection::*optional_unsigned = nullptr;
  std::vector<std::string> ApplicationUpdateProjection::*texts = nullptr;
  // Empty means that every string is accepted; it matters only for a `text` row.
  Words words{};
};

using P = ApplicationUpdateProjection;

// Short forms for the three common kinds of row. The optional and list members occur once or twice
// each and are written out as Field in the table.
Field u(std::string_view key, std::uint64_t P::*m) { return Field{.key = key, .unsigned_value = m}; }
Field b(std::string_view key, bool P::*m) { return Field{.key = key, .flag = m}; }
Field t(std::string_view key, std::string P::*m, Words words = {}) {
  return Field{.key = key, .text = m, .words = words};
}

// The 38 members in their written order.
const std::vector<Field>& fields() {
  // Row order is the key order of the JSON text and also the order in which a stored record is
  // checked, so of two bad members the one listed first here is reported. A member added to the
  // record needs a row as well, or it is neither written nor read back.
  static const std::vector<Field> table = {
      u("schema", &P::schema),
      t("installation_owner", &P::installation_owner, kOwnerWords),
      t("update_mechanism", &P::update_mechanism, kMechanismWords),
      b("check_supported", &P::check_supported),
      b("automatic_apply_supported", &P::automatic_apply_supported),
      b("automatic_apply_default", &P::automatic_apply_default),
      b("automatic_apply_setting_visible", &P::automatic_apply_setting_visible),
      Field{.key = "automatic_apply_unsupported_reason", .optional_text = &P::automatic_apply_unsupported_reason},
      t("update_action_kind", &P::update_action_kind, kActionWords),
      b("application_updates_enabled", &P::application_updates_enabled),
      b("application_updates_recorded", &P::application_updates_recorded),
      b("default_enabled_notice", &P::default_enabled_notice),
      t("running_version", &P::running_version),
      t("running_build_sha", &P::running_build_sha),
      t("installed_version", &P::installed_version),
      t("installed_build_sha", &P::installed_build_sha),
      t("latest_version", &P::latest_version),
      t("latest_build_sha", &P::latest_build_sha),
      t("version_relationship", &P::version_relationship, kRelationshipWords),
      b("restart_required", &P::restart_required),
      b("update_available", &P::update_available),
      t("channel", &P::channel),
      t("packaging_format", &P::packaging_format),
      t("checked_at", &P::checked_at),
      t("freshness", &P::freshness, kFreshnessWords),
      t("health", &P::health),
      t("package_health", &P::package_health),
      t("diagnostic", &P::diagnostic),
      b("checking", &P::checking),
      b("applying", &P::applying),
      Field{.key = "deferred_since", .optional_unsigned = &P::deferred_since},
      b("installed", &P::installed),
      t("provenance", &P::provenance),
      t("path", &P::path),
      t("executable", &P::executable),
      b("repair_available", &P::repair_available),
      b("native_migration_available", &P::native_migration_available),
      Field{.key = "unmanaged_launchers", .texts = &P::unmanaged_launchers},
  };
  return table;
}

// Names the found value for an error message, with the value itself for booleans, numbers and
// strings but only the kind for arrays and objects, which keeps messages short.
std::string type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "boolean `" + std::string(value.as_bool() ? "true" : "false") + "`";
    case json::Type::number:
      return "integer `" + std::string(value.as_number().text) + "`";
    case json::Type::string:
      return "string " + json::quote(value.as_string());
    case json::Type::array:
      return "sequence";
    case json::Type::object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const json::Value& found, std::string_view expected) {
  return "invalid type: " + type_name(found) + ", expected " + std::string(expected);
}

// Demands plain digits before converting, so a sign, a fraction or an exponent is refused instead
// of being rounded or wrapped: `-1` stops at the minus and read_field reports "invalid type:
// integer `-1`, expected u64".
std::optional<std::uint64_t> unsigned_of(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string_view digits = value.as_number().text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return value.to_u64();
}

// Stores one JSON value in the member its row points to. The record is assigned only after the
// value has passed its checks, so a failure leaves that member as it was. The caller adds the key
// to the message.
std::expected<void, std::string> read_field(const Field& field, const json::Value& value, P& record) {
  if (field.unsigned_value != nullptr || field.optional_unsigned != nullptr) {
    // Null clears an optional number. For a plain one it goes on to unsigned_of, which refuses it,
    // so null never silently becomes 0.
    if (field.optional_unsigned != nullptr && value.is_null()) {
      record.*field.optional_unsigned = std::nullopt;
      return {};
    }
    const auto number = unsigned_of(value);
    if (!number) return std::unexpected(invalid_type(value, "u64"));
    if (field.unsigned_value != nullptr) {
      record.*field.unsigned_value = *number;
    } else {
      record.*field.optional_unsigned = *number;
    }
    return {};
  }
  if (field.flag != nullptr) {
    if (!value.is_bool()) return std::unexpected(invalid_type(value, "a boolean"));
    record.*field.flag = value.as_bool();
    return {};
  }
  if (field.optional_text != nullptr) {
    if (value.is_null()) {
      record.*field.optional_text = std::nullopt;
    } else if (value.is_string()) {
      record.*field.optional_text = value.as_string();
    } else {
      return std::unexpected(invalid_type(value, "a string"));
    }
    return {};
  }
  if (field.text != nullptr) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    // The message lists the whole set in table order: a `freshness` of "old" gives "unknown
    // variant `old`, expected one of `fresh`, `stale`, `unknown`".
    if (!field.words.empty() && !is_word(value.as_string(), field.words)) {
      std::string expected;
      for (const auto w : field.words) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(w) + "`";
      }
      return std::unexpected("unknown variant `" + std::string(value.as_string()) + "`, expected one of " + expected);
    }
    record.*field.text = value.as_string();
    return {};
  }
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  // Collected aside and moved in at the end, so a list with one item that is not a string fails as
  // a whole and leaves no half-filled member.
  std::vector<std::string> items;
  for (const auto& item : value.as_array()) {
    if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
    items.push_back(std::string(item.as_string()));
  }
  record.*field.texts = std::move(items);
  return {};
}

// The same release: equal versions and equal, non-empty build ids.
bool same_release(const std::string& va, const std::string& ba, const std::string& vb, const std::string& bb) {
  // `order` is empty when the two versions cannot be compared, and that counts as not the same,
  // even for identical texts. Testing `ba` alone for emptiness is enough, since `bb` must equal
  // it.
  const auto order = compare_versions(va, vb);
  return order && *order == std::strong_ordering::equal && !ba.empty() && ba == bb;
}

// Reads of the status document, in the order its checks are made.
class StatusReader {
 public:
  // Keeps a reference, not a copy: the parsed document has to outlive the reader.
  explicit StatusReader(const json::Object& object) : m_object(object) {}

  // An absent member and one of the wrong type give the same "update status is missing ..."
  // message. An empty string passes, which is how a version or build id can arrive blank in
  // version_relationship.
  std::expected<std::string, std::string> text(std::string_view key) const {
    const json::Value* value = m_object.find(key);
    if (value == nullptr || !value->is_string()) return std::unexpected(missing(key));
    return std::string(value->as_string());
  }
  // `unknown` is the readable name of the member for the message. The rejected word itself is left
  // out of it, so document text does not reach the error.
  std::expected<std::string, std::string> word(std::string_view key, Words words, std::string_view unknown) const {
    auto value = text(key);
    if (!value) return value;
    if (!is_word(*value, words)) return std::unexpected("update status names an unknown " + std::string(unknown));
    return value;
  }
  std::expected<bool, std::string> flag(std::string_view key) const {
    const json::Value* value = m_object.find(key);
    if (value == nullptr || !value->is_bool()) return std::unexpected(missing(key));
    return value->as_bool();
  }
  // Optional members: anything but their own type takes the default.
  std::string optional_text(std::string_view key) const {
    const json::Value* value = m_object.find(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
  }
  bool optional_flag(std::string_view key) const {
    const json::Value* value = m_object.find(key);
    return value != nullptr && value->is_bool() && value->as_bool();
  }
  // No value for an absent or mistyped reason, as opposed to the empty string of optional_text,
  // because the record's member is itself optional. The reason is free text and is redacted before
  // it is kept.
  std::optional<std::string> optional_reason(std::string_view key) const {
    const json::Value* value = m_object.find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return redact_text(value->as_string());
  }
  std::vector<std::string> launchers() const {
    std::vector<std::string> out;
    const json::Value* value = m_object.find("unmanaged_launchers");
    if (value == nullptr || !value->is_array()) return out;
    // Items that are not strings are dropped one by one, while read_field refuses a stored list
    // that has one. A single odd launcher therefore does not cost the whole status.
    for (const auto& item : value->as_array()) {
      if (item.is_string()) out.push_back(redact_text(item.as_string()));
    }
    return out;
  }

 private:
  static std::string missing(std::string_view key) { return "update status is missing " + std::string(key); }
  const json::Object& m_object;
};

// Assigns the value of `expr` to `target`, or returns its error from the function that uses the
// macro, which must itself return an expected with a string error. The local copy has `expr`
// evaluated once, and the do/while form makes the whole a single statement that takes a semicolon.
#define QM_READ(target, expr)                                          \
  do {                                                                 \
    auto qm_read_value = (expr);                                       \
    if (!qm_read_value) return std::unexpected(qm_read_value.error()); \
    target = std::move(*qm_read_value);                                \
  } while (false)

}  // namespace

ApplicationUpdateProjection initial_application_update_projection() { return ApplicationUpdateProjection{}; }

// Every row yields a key, even for an optional without a value: `value` then stays as
// default-constructed. Keys are thus at the same positions in every record.
json::Value application_update_projection_json(const ApplicationUpdateProjection& projection) {
  json::Object object;
  object.reserve(fields().size());
  for (const Field& field : fields()) {
    json::Value value;
    if (field.unsigned_value != nullptr) {
      value = json::Value(static_cast<unsigned long long>(projection.*field.unsigned_value));
    } else if (field.optional_unsigned != nullptr) {
      const auto& number = projection.*field.optional_unsigned;
      if (number) value = json::Value(static_cast<unsigned long long>(*number));
    } else if (field.flag != nullptr) {
      value = json::Value(projection.*field.flag);
    } else if (field.optional_text != nullptr) {
      const auto& text = projection.*field.optional_text;
      if (text) value = json::Value(*text);
    } else if (field.text != nullptr) {
      value = json::Value(projection.*field.text);
    } else {
      json::Array items;
      for (const auto& item : projection.*field.texts) items.emplace_back(item);
      value = json::Value(std::move(items));
    }
    object.push_back(std::string(field.key), std::move(value));
  }
  return json::Value(std::move(object));
}

std::string serialize_application_update_projection(const ApplicationUpdateProjection& projection) {
  return json::write_compact(application_update_projection_json(projection));
}

// Walks the table rather than the keys of the text, which is why unknown keys pass unnoticed. With
// `"checking": 1` the read stops with "invalid type: integer `1`, expected a boolean for
// `checking`". The record is returned only if all rows succeed, so a caller never sees a partly
// read one.
std::expected<ApplicationUpdateProjection, std::string> parse_application_update_projection(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  if (!parsed->is_object()) {
    return std::unexpected(invalid_type(*parsed, "struct ApplicationUpdateProjection"));
  }
  ApplicationUpdateProjection record = initial_application_update_projection();
  const json::Object& object = parsed->as_object();
  for (const Field& field : fields()) {
    const json::Value* value = object.find(field.key);
    if (value == nullptr) continue;
    if (auto read = read_field(field, *value, record); !read) {
      return std::unexpected(read.error() + " for `" + std::string(field.key) + "`");
    }
  }
  return record;
}

// Settles running against installed first and only then installed against latest. With running
// 1.2.0, installed 1.3.0 and latest 1.4.0 the answer is "restart-required", not
// "update-available": the release already on disk has to be started before the next one matters.
std::string version_relationship(const std::string& freshness, const std::string& running_version,
                                 const std::string& running_build, const std::string& installed_version,
                                 const std::string& installed_build, const std::string& latest_version,
                                 const std::string& latest_build) {
  // This comes before every comparison, so a stale status reports "unavailable" even when the
  // running and installed versions plainly differ.
  if (freshness != "fresh") return "unavailable";
  if (running_version.empty() || installed_version.empty() || latest_version.empty()) return "unavailable";
  const auto running = compare_versions(running_version, installed_version);
  if (running) {
    if (*running == std::strong_ordering::less) return "restart-required";
    if (*running == std::strong_ordering::greater) return "installation-inconsistent";
  } else if (running_version != installed_version) {
    return "installation-inconsistent";
  }
  // At equal versions the build ids decide. They have no order, so a difference between two known
  // ids is read as a replaced installation that is not yet running; a blank id proves nothing and
  // is passed over.
  if (!running_build.empty() && !installed_build.empty() && running_build != installed_build) {
    return "restart-required";
  }
  // Same pattern as above with one difference: an installed and a latest version that differ but
  // cannot be ordered give "unavailable", since here it is the comparison that fails and not the
  // installation.
  const auto installed = compare_versions(installed_version, latest_version);
  if (installed) {
    if (*installed == std::strong_ordering::less) return "update-available";
    if (*installed == std::strong_ordering::greater) return "installation-inconsistent";
  } else if (installed_version != latest_version) {
    return "unavailable";
  }
  if (!installed_build.empty() && !latest_build.empty() && installed_build != latest_build) return "update-available";
  // "up-to-date" needs proof, not just the absence of a difference. With 1.3.0 in all three places
  // but a blank latest build id, the checks above find nothing, same_release is false and the
  // result is "unavailable".
  if (same_release(running_version, running_build, installed_version, installed_build) &&
      same_release(installed_version, installed_build, latest_version, latest_build)) {
    return "up-to-date";
  }
  return "unavailable";
}

std::expected<ApplicationUpdateProjection, std::string> parse_update_status(std::string_view text,
                                                                            const std::string& running_version,
                                                                            const std::string& running_build_sha) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto parsed = json::parse(text, options);
  if (!parsed) return std::unexpected(std::string("update status is not valid JSON"));
  const json::Value* schema = parsed->find("schema");
  // Compares the number's text, so only a literal 1 is accepted and 1.0 is refused.
  if (!parsed->is_object() || schema == nullptr || !schema->is_number() || schema->as_number().text != "1") {
    return std::unexpected(std::string("update status uses an unsupported schema"));
  }
  const StatusReader doc(parsed->as_object());
  ApplicationUpdateProjection p = initial_application_update_projection();
  // The required members come first, and their order fixes which failure is reported when several
  // are wrong. A failure at one of them returns at once, so the half-filled `p` is dropped.
  QM_READ(p.installation_owner, doc.word("installation_owner", kOwnerWords, "installation owner"));
  QM_READ(p.update_mechanism, doc.word("update_mechanism", kMechanismWords, "update mechanism"));
  QM_READ(p.update_action_kind, doc.word("update_action_kind", kActionWords, "update action"));
  QM_READ(p.freshness, doc.word("freshness", kFreshnessWords, "freshness"));
  QM_READ(p.installed_version, doc.text("installed_version"));
  QM_READ(p.installed_build_sha, doc.text("installed_build_sha"));
  QM_READ(p.latest_version, doc.text("latest_version"));
  QM_READ(p.latest_build_sha, doc.text("latest_build_sha"));
  // Kept out of the record: both are the document's claims, and the record's own values are worked
  // out further down from these and other members.
  bool document_update_available = false;
  bool document_updates_enabled = false;
  QM_READ(document_update_available, doc.flag("update_available"));
  QM_READ(p.automatic_apply_supported, doc.flag("automatic_apply_supported"));
  QM_READ(document_updates_enabled, doc.flag("application_updates_enabled"));
  QM_READ(p.check_supported, doc.flag("check_supported"));
  QM_READ(p.automatic_apply_default, doc.flag("automatic_apply_default"));
  QM_READ(p.automatic_apply_setting_visible, doc.flag("automatic_apply_setting_visible"));
  QM_READ(p.application_updates_recorded, doc.flag("application_updates_recorded"));
  QM_READ(p.default_enabled_notice, doc.flag("default_enabled_notice"));
  QM_READ(p.checked_at, doc.text("checked_at"));
  QM_READ(p.health, doc.text("health"));

  // From here on nothing can fail. An absent member still overwrites the initial value: without
  // `provenance` the field becomes empty, not "unknown", and without a reason the initial reason
  // is cleared. Free text and file system paths go through redact_text before they enter the
  // record.
  p.unmanaged_launchers = doc.launchers();
  p.automatic_apply_unsupported_reason = doc.optional_reason("automatic_apply_unsupported_reason");
  p.channel = doc.optional_text("channel");
  p.packaging_format = doc.optional_text("packaging_format");
  p.package_health = doc.optional_text("package_health");
  p.diagnostic = redact_text(doc.optional_text("diagnostic"));
  p.installed = doc.optional_flag("installed");
  p.provenance = doc.optional_text("provenance");
  p.path = redact_text(doc.optional_text("path"));
  p.executable = redact_text(doc.optional_text("executable"));
  p.repair_available = doc.optional_flag("repair_available");
  p.native_migration_available = doc.optional_flag("native_migration_available");

  // The document does not supply these. `checking` has to be reset because the initial record has
  // it true. A result never carries a deferral, so a caller that tracks one must set it again.
  p.schema = 1;
  p.checking = false;
  p.applying = false;
  p.deferred_since = std::nullopt;
  p.running_version = running_version;
  p.running_build_sha = running_build_sha;
  // An enabled preference counts only where automatic apply is supported: enabled true with
  // supported false is recorded as false. The preference as the document gave it is not kept.
  p.application_updates_enabled = document_updates_enabled && p.automatic_apply_supported;

  // Must follow both the reads and the running release above, since it works on the values already
  // in `p`.
  const std::string relationship =
      version_relationship(p.freshness, p.running_version, p.running_build_sha, p.installed_version,
                           p.installed_build_sha, p.latest_version, p.latest_build_sha);
  const bool package_manager =
      p.update_mechanism == "homebrew-cask" || p.update_mechanism == "apt" || p.update_mechanism == "dnf";
  // For a package manager the document's own flag can stand in for a comparison that found no
  // update. With apt, a blank latest version and `update_available` true, the relationship is
  // "unavailable" but the record says "update-available". A needed restart or an inconsistent
  // installation still comes first. For other mechanisms the flag is read, and must be present,
  // but has no effect.
  if (package_manager && relationship != "restart-required" && relationship != "installation-inconsistent" &&
      document_update_available) {
    p.version_relationship = "update-available";
    p.update_available = true;
    p.restart_required = false;
  } else {
    // Both flags follow from the relationship, so they cannot contradict it or each other.
    p.version_relationship = relationship;
    p.update_available = relationship == "update-available";
    p.restart_required = relationship == "restart-required";
    // Replaces the action the document named, since the new release is already installed and only
    // a restart is left. In the other cases the document's action stands.
    if (p.restart_required) p.update_action_kind = "restart";
  }
  return p;
}

UpdateNoticeText update_notice_text(UpdateNoticeKind kind, const ApplicationUpdateProjection& projection) {
  switch (kind) {
    case UpdateNoticeKind::restart:
      return {"Restart Quillmesh to finish updating",
              "The new release is installed. Open Updates and select Restart now."};
    case UpdateNoticeKind::waiting:
      return {"Quillmesh update is waiting",
              "Active work has deferred this update for 24 hours. It will not be forced."};
    case UpdateNoticeKind::automatic_on:
      return {"Automatic application updates are on",
              "Quillmesh installs verified updates by itself at a safe moment. You can turn this off in "
              "Settings \u203A Advanced \u203A Updates."};
    case UpdateNoticeKind::needs_attention:
      return {"Quillmesh update needs attention",
              "The previous working release remains available. Open Updates for the failure reason."};
    // Leaves the switch for the one notice whose body is chosen from the record.
    case UpdateNoticeKind::update_available:
      break;
  }
  const std::string& action = projection.update_action_kind;
  // The default body stays for every action without an upgrade command of its own, such as
  // "apply-automatically" or "none". At most one of the tests below can match.
  std::string body = "Open Updates to review and apply it.";
  if (action == "homebrew-upgrade") body = "Open Updates to review the Homebrew upgrade command.";
  if (action == "apt-upgrade") body = "Open Updates to review the APT upgrade command.";
  if (action == "dnf-upgrade") body = "Open Updates to review the DNF upgrade command.";
  return {"Quillmesh update available", body};
}

}  // namespace qm::tray::updates
