/*
 * Turns the output of a skills check into a status, and that status into the window's JSON, a
 * notification text and the decision whether to notify or queue a report. Data flows from
 * read_skills_document through refresh_skills_list, which validates the list and sets a numeric
 * tag and, for a disconnected state, a kind; the later functions switch on those two numbers. One
 * unreadable record rejects the whole document. Repeat suppression for notifications and reports
 * rests on state objects the caller passes in and must keep between calls.
 */
#include "desktop/supervisor/skills_view.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/base/json.hpp"
#include "core/state/origin.hpp"

namespace qm::tray::supervisor {

namespace {

// Reading stops at the first problem; the reason is not kept.
struct Unreadable {};

// One record read by name or by position: `at(i, key)` is the value of the
// i-th field, or null when it is absent.
class Fields {
 public:
  // Exactly one of the two pointers is set, which at() relies on when it dereferences m_array.
  // They point into `value`, which must outlive this object. A scalar or null is no record and
  // throws.
  explicit Fields(const json::Value& value) {
    if (const auto* o = value.if_object()) {
      m_object = o;
    } else if (const auto* a = value.if_array()) {
      m_array = a;
    } else {
      throw Unreadable{};
    }
  }
  // Surplus positional values make the record unreadable.
  void expect_at_most(std::size_t count) const {
    // Applies to the positional form; unknown keys of an object are ignored.
    if (m_array != nullptr && m_array->size() > count) throw Unreadable{};
  }
  [[nodiscard]] const json::Value* at(std::size_t index, std::string_view key) const {
    if (m_object != nullptr) return m_object->find(key);
    return index < m_array->size() ? &(*m_array)[index] : nullptr;
  }

 private:
  const json::Object* m_object = nullptr;
  const json::Array* m_array = nullptr;
};

// Refuses an absent field only. A null is passed on, and the typed readers then throw on it.
const json::Value& required(const Fields& f, std::size_t i, std::string_view key) {
  const auto* v = f.at(i, key);
  if (v == nullptr) throw Unreadable{};
  return *v;
}

std::string string_of(const json::Value& v) {
  const auto s = v.if_string();
  if (!s) throw Unreadable{};
  return std::string(*s);
}

bool bool_of(const json::Value& v) {
  const auto* b = v.if_bool();
  if (b == nullptr) throw Unreadable{};
  return *b;
}

// Absent and null mean the same here; a value of another type is still an error.
std::optional<std::string> optional_string(const Fields& f, std::size_t i, std::string_view key) {
  const auto* v = f.at(i, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return string_of(*v);
}

std::optional<bool> optional_bool(const Fields& f, std::size_t i, std::string_view key) {
  const auto* v = f.at(i, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return bool_of(*v);
}

NativePinnedProvenance pinned_of(const json::Value& value) {
  const Fields f(value);
  f.expect_at_most(4);
  return {string_of(required(f, 0, "version")), string_of(required(f, 1, "content_hash")),
          string_of(required(f, 2, "root")), string_of(required(f, 3, "installed_at"))};
}

// The indices are the positional order and must stay in step with the names. A positional record
// needs at least its first four values: ["ready", null, true, false] reads as an installed client
// without an update.
NativeSkillClient client_of(const json::Value& value) {
  const Fields f(value);
  f.expect_at_most(10);
  NativeSkillClient c;
  // Unlike the optional fields, state and pending_intent may be absent but not null: null reaches
  // the typed reader and throws.
  if (const auto* state = f.at(0, "state")) c.state = string_of(*state);
  c.registry_state = optional_string(f, 1, "registry_state");
  c.installed = bool_of(required(f, 2, "installed"));
  c.update_available = bool_of(required(f, 3, "update_available"));
  if (const auto* pending = f.at(4, "pending_intent")) c.pending_intent = bool_of(*pending);
  c.local_origin = optional_string(f, 5, "local_origin");
  c.reconciliation_required = optional_bool(f, 6, "reconciliation_required");
  c.failure_reason = optional_string(f, 7, "failure_reason");
  if (const auto* pinned = f.at(8, "pinned"); pinned != nullptr && !pinned->is_null()) c.pinned = pinned_of(*pinned);
  c.tool_detected = optional_bool(f, 9, "tool_detected");
  return c;
}

NativeSkillEntry entry_of(const json::Value& value) {
  const Fields f(value);
  f.expect_at_most(6);
  NativeSkillEntry e;
  e.slug = string_of(required(f, 0, "slug"));
  e.name = string_of(required(f, 1, "name"));
  e.source = optional_string(f, 2, "source");
  e.version = optional_string(f, 3, "version");
  e.content_hash = optional_string(f, 4, "content_hash");
  // The clients value is itself a record, so it too may come by name or by position.
  const Fields clients(required(f, 5, "clients"));
  clients.expect_at_most(3);
  e.clients.claude = client_of(required(clients, 0, "claude"));
  e.clients.codex = client_of(required(clients, 1, "codex"));
  // This client may be left out, and then keeps its initial values; a null in its place makes the
  // document unreadable.
  if (const auto* grok = clients.at(2, "grok")) e.clients.grok = client_of(*grok);
  return e;
}

// Accepts plain decimal digits only, so "-1", "1.0" and "1e0" are refused even where their value
// would be whole. A number that to_u64 cannot convert is refused too.
std::uint64_t unsigned_of(const json::Value& v) {
  const auto n = v.if_number();
  if (!n || n->text.empty() ||
      !std::all_of(n->text.begin(), n->text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Unreadable{};
  }
  const auto value = v.to_u64();
  if (!value) throw Unreadable{};
  return *value;
}

// Folds ASCII letters alone, independent of the locale; bytes of other characters pass unchanged.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Needles must be in lower case, since callers pass text that went through lowered().
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string::npos; });
}

// One to 64 lower-case letters, digits or hyphens, not starting with a hyphen: "a-b" passes, "-a"
// and "A" do not. The characters ":", "@" and ",", which join the update keys, therefore cannot
// occur in a slug.
bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The three clients the tray tells apart, with their keys.
std::vector<std::pair<std::string_view, const NativeSkillClient*>> tray_clients(const NativeSkillEntry& e) {
  // The pointers refer into `e`, which must outlive the result. This order also fixes the order of
  // clients in the JSON, the install targets and the update keys.
  return {{"claude", &e.clients.claude}, {"codex", &e.clients.codex}, {"grok", &e.clients.grok}};
}

// An unknown tool_detected still counts as an update here, because an empty optional differs from
// false. An empty state stands for a client without data and never counts.
bool has_update(const NativeSkillClient& c) {
  return !c.state.empty() && c.installed && c.update_available && c.tool_detected != false;
}

// Stricter than has_update: the tool must be known to be present, so an empty tool_detected rules
// the client out.
bool installable(const NativeSkillClient& c) {
  return !c.state.empty() && !c.installed && c.state != "disabled" && c.state != "installing" &&
         c.tool_detected == true;
}

// A JSON string: only the quotation mark, the backslash and the control
// characters below U+0020 are escaped.
void put_string(std::string& out, std::string_view text) { json::write_string(text, out); }

// The comma goes before the key unless it is the first of its object: "slug" with `first` set
// gives the key alone, and the following "name" gets a leading comma. Passing the flag wrongly
// yields invalid JSON.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  put_string(out, key);
  out.push_back(':');
}

void put_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void put_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    put_string(out, *value);
  } else {
    out += "null";
  }
}

// Empty optionals are left out altogether, whereas write_skill_entry writes an empty version or
// content hash as null.
void write_client(const NativeSkillClient& c, std::string& out) {
  out += "{";
  put_key(out, "state", true);
  put_string(out, c.state);
  if (c.registry_state) {
    put_key(out, "registry_state");
    put_string(out, *c.registry_state);
  }
  put_key(out, "installed");
  put_bool(out, c.installed);
  put_key(out, "update_available");
  put_bool(out, c.update_available);
  put_key(out, "pending_intent");
  put_bool(out, c.pending_intent);
  if (c.local_origin) {
    put_key(out, "local_origin");
    put_string(out, *c.local_origin);
  }
  if (c.reconciliation_required) {
    put_key(out, "reconciliation_required");
    put_bool(out, *c.reconciliation_required);
  }
  if (c.failure_reason) {
    put_key(out, "failure_reason");
    put_string(out, *c.failure_reason);
  }
  if (c.pinned) {
    put_key(out, "pinned");
    out += "{";
    put_key(out, "version", true);
    put_string(out, c.pinned->version);
    put_key(out, "content_hash");
    put_string(out, c.pinned->content_hash);
    put_key(out, "root");
    put_string(out, c.pinned->root);
    put_key(out, "installed_at");
    put_string(out, c.pinned->installed_at);
    out += "}";
  }
  if (c.tool_detected) {
    put_key(out, "tool_detected");
    put_bool(out, *c.tool_detected);
  }
  out += "}";
}

struct Problem {
  const char* cause;
  const char* reason;
};
// Indexed by the kind that classify_auth_error_text returns, so the order is fixed: kind 3 is
// "expired-refreshable". The rows in skills_notification_text follow the same order and must
// change together with these.
constexpr Problem kProblems[] = {
    {"not-linked", "Workspace not connected"},
    {"signed-out", "Sign in required"},
    {"session-expired", "Workspace session expired"},
    {"expired-refreshable", "Session expired — refresh available"},
    {"revoked", "Session revoked — sign in again"},
    {"wrong-environment", "Wrong environment — select the active profile"},
    {"offline", "Offline — refresh will retry when online"},
    {"refresh-failed", "Session refresh failed — try again"},
};

}  // namespace

// Checks shape and types but not meaning: the schema number, the origin and the slugs are judged
// in refresh_skills_list. A repeated key fails the parse.
std::optional<RawSkillsDocument> read_skills_document(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto doc = json::parse(text, options);
  if (!doc) return std::nullopt;
  try {
    const Fields f(*doc);
    f.expect_at_most(4);
    RawSkillsDocument out;
    out.schema = unsigned_of(required(f, 0, "schema"));
    out.api_base = string_of(required(f, 1, "api_base"));
    out.workspace = string_of(required(f, 2, "workspace"));
    const auto* skills = required(f, 3, "skills").if_array();
    if (skills == nullptr) return std::nullopt;
    for (const auto& entry : *skills) out.skills.push_back(entry_of(entry));
    return out;
  } catch (const Unreadable&) {
    // Turns the helpers' exception into an empty result, so Unreadable does not leave this
    // function.
    return std::nullopt;
  }
}

// Appends to `out` without clearing it. All three clients are written, even one that was absent
// when the entry was read.
void write_skill_entry(const NativeSkillEntry& e, std::string& out) {
  out += "{";
  put_key(out, "slug", true);
  put_string(out, e.slug);
  put_key(out, "name");
  put_string(out, e.name);
  if (e.source) {
    put_key(out, "source");
    put_string(out, *e.source);
  }
  put_key(out, "version");
  put_optional_string(out, e.version);
  put_key(out, "content_hash");
  put_optional_string(out, e.content_hash);
  put_key(out, "clients");
  out += "{";
  bool first = true;
  for (const auto& [key, client] : tray_clients(e)) {
    put_key(out, key, first);
    first = false;
    write_client(*client, out);
  }
  // Closes the clients object and then the entry.
  out += "}}";
}

// Compares just what the tag gives meaning to: the kind for 2, the document for 5 and 6. Two
// statuses with tag 3 are equal whatever their other fields hold.
bool SkillsStatus::same_as(const SkillsStatus& other) const {
  if (tag != other.tag) return false;
  if (tag == 2) return kind == other.kind;
  if (tag == 5 || tag == 6) return document == other.document;
  return true;
}

std::string SkillsStatus::api_base() const { return document ? document->api_base : std::string(); }

// Exit code 2 counts as an authentication error whatever the text says; a missing exit code leaves
// the decision to the text.
bool is_auth_error_text(std::optional<int> exit_code, std::string_view text) {
  const std::string lower = lowered(text);
  if (contains_any(lower, {"not connected", "no oauth session", "sign in required", "oauth session",
                           "expired-refreshable", "expired but is refreshable", "revoked", "wrong environment",
                           "different environment", "refresh failed", "login --token-env", "workspace not linked"})) {
    return true;
  }
  return exit_code == 2;
}

// The first match wins, so specific phrases precede general ones. "Expired but is refreshable"
// also contains "expired" and must give 3 before the test for 2; "refresh token revoked" gives 4,
// not 2. Text without a match gives 0, the row for an unconnected workspace.
std::uint8_t classify_auth_error_text(std::string_view text) {
  const std::string lower = lowered(text);
  if (contains_any(lower, {"wrong environment", "different environment"})) return 5;
  if (contains_any(lower, {"revoked", "invalid_grant"})) return 4;
  if (contains_any(lower, {"offline", "network is unavailable", "waiting for another process"})) return 6;
  if (contains_any(lower, {"refresh failed"})) return 7;
  if (contains_any(lower, {"expired but is refreshable", "expired-refreshable"})) return 3;
  if (contains_any(lower, {"expired", "refresh token"})) return 2;
  if (contains_any(lower, {"no oauth session", "sign in required"})) return 1;
  return 0;
}

// Tags set here: 1 for a missing CLI, 2 for disconnected with a kind, 3 for a failed check, 4 for
// an unreadable answer, 5 for a list with nothing to do and 6 for one with updates or installs. A
// canceled run returns the status as initialized.
SkillsStatus refresh_skills_list(const CliJobOutput& output) {
  SkillsStatus status;
  if (std::holds_alternative<JobCanceled>(output)) return status;
  if (std::holds_alternative<JobCliNotFound>(output)) {
    status.tag = 1;
    return status;
  }
  const auto* exited = std::get_if<JobExited>(&output);
  // Any outcome other than a normal exit is a failed check, without a look at its details.
  if (exited == nullptr) {
    status.tag = 3;
    return status;
  }
  if (exited->exit_code == 0) {
    auto raw = read_skills_document(exited->stdout_text);
    // Exit code 0 is not enough: the list must also have schema 1 and a base that parses as a
    // server origin.
    if (!raw || raw->schema != 1 || !parse_server_origin(raw->api_base)) {
      status.tag = 4;
      return status;
    }
    SkillsDocument document;
    document.schema = raw->schema;
    document.api_base = std::move(raw->api_base);
    document.workspace = std::move(raw->workspace);
    for (const auto& entry : raw->skills) {
      // A single bad slug or empty name rejects the whole list rather than dropping that entry.
      if (!valid_slug(entry.slug) || entry.name.empty()) {
        status.tag = 4;
        return status;
      }
      SkillInstallTarget target{entry.slug, entry.name, {}, entry.version.value_or("?")};
      for (const auto& [key, client] : tray_clients(entry)) {
        // Updates are counted per client, install targets per skill. One skill with updates for
        // two clients adds 2 to the count, while one installable for two clients makes a single
        // target naming both.
        if (has_update(*client)) ++document.update_count;
        if (installable(*client)) target.clients.emplace_back(key);
      }
      if (!target.clients.empty()) document.install_targets.push_back(std::move(target));
    }
    // Moved only after the loop, which still reads the entries.
    document.skills = std::move(raw->skills);
    status.tag = document.update_count > 0 || !document.install_targets.empty() ? 6 : 5;
    status.document = std::move(document);
    return status;
  }
  const std::string lower = lowered(exited->stderr_text);
  // Tested before the authentication check, because exit code 2 would otherwise turn "could not
  // reach" into kind 0, an unconnected workspace, instead of 6, offline.
  if (contains_any(lower, {"could not reach", "network is unavailable", "offline"})) {
    status.tag = 2;
    status.kind = 6;
  } else if (is_auth_error_text(exited->exit_code, exited->stderr_text)) {
    status.tag = 2;
    status.kind = classify_auth_error_text(exited->stderr_text);
  } else {
    status.tag = 3;
  }
  return status;
}

SkillsSnapshot build_skills_snapshot(const SkillsStatus& status, std::uint64_t last_successful_check_at, bool checking,
                                     std::uint64_t in_flight_update_count) {
  // Tag 0 has no result to show yet, so it is presented as checking even if the caller passes
  // false.
  return SkillsSnapshot{status, last_successful_check_at, checking || status.tag == 0, in_flight_update_count};
}

// Builds the text in one pass, so each opened brace must be closed on the same path. The one
// failure is a ready tag without a document.
std::expected<std::string, std::string> serialize_skills_snapshot(const SkillsSnapshot& snapshot) {
  const SkillsStatus& s = snapshot.status;
  std::string out = "{";
  put_key(out, "phase", true);
  out += "{";
  put_key(out, "kind", true);
  switch (s.tag) {
    case 1:
      put_string(out, "disconnected");
      put_key(out, "reason");
      put_string(out, "CLI not installed");
      put_key(out, "cause");
      put_string(out, "cli-missing");
      break;
    case 2: {
      // A kind outside the table falls back to row 0 instead of reading past its end.
      const Problem& p = kProblems[s.kind < 8 ? s.kind : 0];
      put_string(out, "disconnected");
      put_key(out, "reason");
      put_string(out, p.reason);
      put_key(out, "cause");
      put_string(out, p.cause);
      break;
    }
    case 3:
    case 4:
      put_string(out, "error");
      put_key(out, "message");
      put_string(out, s.tag == 3 ? "The Skills check failed." : "The CLI returned an unreadable Skills response.");
      break;
    case 5:
    case 6: {
      // The partly built text is dropped here, so the caller gets either complete JSON or an
      // error.
      if (!s.document) return std::unexpected(std::string("a ready skills status carries no skills list"));
      const SkillsDocument& d = *s.document;
      put_string(out, "ready");
      put_key(out, "snapshot");
      out += "{";
      put_key(out, "schema", true);
      out += std::to_string(d.schema);
      put_key(out, "api_base");
      put_string(out, d.api_base);
      put_key(out, "workspace");
      put_string(out, d.workspace);
      put_key(out, "update_count");
      out += std::to_string(d.update_count);
      put_key(out, "install_targets");
      out += "[";
      for (std::size_t i = 0; i < d.install_targets.size(); ++i) {
        const auto& t = d.install_targets[i];
        if (i > 0) out += ",";
        out += "{";
        put_key(out, "slug", true);
        put_string(out, t.slug);
        put_key(out, "name");
        put_string(out, t.name);
        put_key(out, "clients");
        out += "[";
        for (std::size_t j = 0; j < t.clients.size(); ++j) {
          if (j > 0) out += ",";
          put_string(out, t.clients[j]);
        }
        out += "]";
        put_key(out, "version");
        put_string(out, t.version);
        out += "}";
      }
      out += "]";
      put_key(out, "skills");
      out += "[";
      for (std::size_t i = 0; i < d.skills.size(); ++i) {
        if (i > 0) out += ",";
        write_skill_entry(d.skills[i], out);
      }
      out += "]}";
      break;
    }
    // Tag 0 and any unknown tag are shown as polling.
    default:
      put_string(out, "polling");
  }
  out += "}";
  put_key(out, "last_successful_check_at");
  out += std::to_string(snapshot.last_successful_check_at);
  put_key(out, "checking");
  put_bool(out, snapshot.checking);
  put_key(out, "in_flight_update_count");
  out += std::to_string(snapshot.in_flight_update_count);
  out += "}";
  return out;
}

std::vector<std::string> skill_update_keys(const SkillsDocument& document) {
  std::vector<std::string> keys;
  for (const auto& entry : document.skills) {
    for (const auto& [key, client] : tray_clients(entry)) {
      if (has_update(*client)) keys.push_back(entry.slug + ":" + std::string(key) + "@" + entry.version.value_or("?"));
    }
  }
  return keys;
}

// `format_count` may supply a title for tag 6. When it is empty or returns nothing, the English
// title below is used.
std::optional<SkillsNotificationText> skills_notification_text(
    const SkillsStatus& status, const std::function<std::optional<std::string>(std::uint64_t)>& format_count) {
  constexpr std::string_view kConnect = "Connect a workspace, then check again.";
  switch (status.tag) {
    case 1:
      return SkillsNotificationText{"Quillmesh CLI not found", "Install the Quillmesh CLI, then check again."};
    case 2: {
      // Same order as kProblems, one row per kind. The data() pointers are null-terminated because
      // kConnect views a string literal.
      static const std::pair<const char*, const char*> kRows[] = {
          {"Quillmesh — not connected", kConnect.data()},
          {"Quillmesh — sign in required", kConnect.data()},
          {"Quillmesh — session expired", "Check Again can retry the attended sign-in refresh."},
          {"Quillmesh — session expired", "The session can be refreshed without a browser. Check Again to retry."},
          {"Quillmesh — session revoked", "Sign in again to reconnect this tray environment."},
          {"Quillmesh — wrong environment", "Select the matching environment profile, then check again."},
          {"Quillmesh — offline", "The tray will retry the session refresh when the network returns."},
          {"Quillmesh — refresh failed", "Check Again can retry the session refresh, or sign in again."},
      };
      const auto& row = kRows[status.kind < 8 ? status.kind : 0];
      return SkillsNotificationText{row.first, row.second};
    }
    case 3:
      return SkillsNotificationText{"Quillmesh — update check failed",
                                    "The check did not complete. Try again, or run: quillmesh doctor"};
    case 4:
      return SkillsNotificationText{
          "Quillmesh — update check failed",
          "The CLI returned an unreadable Skills response. Try again, or run: quillmesh doctor"};
    case 5:
      return SkillsNotificationText{"Quillmesh — all skills up to date", "No installed skills need updating."};
    case 6: {
      // Adds skills to install and client updates: 2 targets and 3 updates give 5.
      const std::uint64_t count =
          status.document ? status.document->install_targets.size() + status.document->update_count : 0;
      std::optional<std::string> title = format_count ? format_count(count) : std::nullopt;
      if (!title) {
        title = count == 1 ? std::string("1 skill update or install option available")
                           : std::to_string(count) + " skill update or install options available";
      }
      return SkillsNotificationText{std::move(*title), "Open Quillmesh to review and apply them."};
    }
    default:
      return std::nullopt;
  }
}

// Notifies when the set of pending updates changes, or again after a day if it stays the same.
// `state` carries the last set and its time, and must be kept between calls.
std::optional<SkillsNotification> decide_skills_notification(
    SkillsNotificationState& state, const SkillsStatus& status, std::uint64_t now_unix,
    const std::function<std::optional<std::string>(std::uint64_t)>& format_count) {
  // A tag 6 that comes from install options alone has no updates; it raises no notification and
  // clears the stored key.
  if (status.tag == 6 && status.document && status.document->update_count != 0) {
    auto keys = skill_update_keys(*status.document);
    // Sorted so that the same updates listed in another order give the same joined key.
    std::sort(keys.begin(), keys.end());
    std::string key;
    for (std::size_t i = 0; i < keys.size(); ++i) key += (i > 0 ? "," : "") + keys[i];
    // A clock set back would wrap the unsigned difference to a huge number and notify at once; it
    // counts as no time passed instead.
    const std::uint64_t since = now_unix >= state.notified_at ? now_unix - state.notified_at : 0;
    if (state.key == key && since < 86'400) return std::nullopt;
    state.key = std::move(key);
    state.notified_at = now_unix;
    auto text = skills_notification_text(status, format_count);
    if (!text) return std::nullopt;
    return SkillsNotification{std::move(*text), SkillsNotificationCategory::skills_updates};
  }
  // Forgets the set but not the time, so the same updates are announced again if they return after
  // any other status.
  state.key.reset();
  // Any other status is what the window shows: an attended check is one the
  // window asked for and draws as it ends, and an unattended one that finds
  // nothing new has nothing to say. A toast would repeat the screen.
  return std::nullopt;
}

// True means the document is now pending and the caller should send it, then call
// settle_runtime_report. A different document replaces a pending one and is not held back by the
// 300 s limit, which applies to repeats of the last one sent.
bool should_queue_runtime_report(RuntimeReportLedger& ledger, const SkillsDocument& document, Clock::time_point now) {
  if (ledger.pending == document) return false;
  if (ledger.last_sent == document && ledger.last_sent_at) {
    // A `now` before the last sending also counts as too soon.
    if (now < *ledger.last_sent_at || now - *ledger.last_sent_at < std::chrono::seconds(300)) return false;
  }
  ledger.pending = document;
  return true;
}

void settle_runtime_report(RuntimeReportLedger& ledger, const SkillsDocument& document, bool sent,
                           Clock::time_point now) {
  // Cleared only if it is still the settled document; a newer one queued during the sending stays
  // pending.
  if (ledger.pending == document) ledger.pending.reset();
  // A failed sending leaves the last-sent record alone, so the same document may be queued again
  // without the 300 s wait, unless it equals the last one sent.
  if (sent) {
    ledger.last_sent = document;
    ledger.last_sent_at = now;
  }
}

}  // namespace qm::tray::supervisor
