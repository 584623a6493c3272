// Automatic-update consent.
#include "core/updates/autoupdate_consent.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "core/updates/autoupdate_units.hpp"

namespace qm {

namespace {

constexpr std::string_view kDefaultInterval = "30m";
constexpr std::string_view kDefaultClients = "claude,codex";
constexpr std::array<std::string_view, 6> kClientKeys = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
// Manifest fields that `resolve_autoupdate_settings` reads and `render_scheduler_entries` deletes
// once the consent file holds their values.
constexpr std::array<std::string_view, 3> kLegacyManifestKeys = {"autoupdate_toolkit", "autoupdate_interval",
                                                                 "autoupdate_clients"};

std::optional<std::string_view> string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_string() : std::nullopt;
}

// Flags are stored as the string "true"; a JSON boolean true is not a string and therefore reads
// as false.
bool text_is_true(const json::Object& object, std::string_view key) {
  const auto text = string_member(object, key);
  return text && *text == "true";
}

// A manifest that cannot be read counts as empty, so the settings then come from the consent file
// or the defaults.
json::Object read_manifest_or_empty() { return read_json_object(connection_manifest_path()).value_or(json::Object{}); }

// stat follows links, so a link to a regular file qualifies too.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_client_key(std::string_view token) {
  for (auto key : kClientKeys) {
    if (token == key) return true;
  }
  return false;
}

// The known keys of a comma list, in first-seen order without repeats.
std::string filter_client_list(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // `<=` lets a trailing comma yield one last empty token, which is no client key. Tokens are not
  // trimmed: "codex, claude,codex" gives just "codex", because " claude" with its space is unknown
  // and the repeat is dropped.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view token = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    bool seen = false;
    for (auto k : kept) seen = seen || k == token;
    if (is_client_key(token) && !seen) kept.push_back(token);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::string out;
  for (auto k : kept) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// Decodes one UTF-8 sequence at `i` (the text is valid UTF-8).
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length, and nothing checks that the following bytes exist, hence
  // the need for valid UTF-8. For C2 A0 the length is 2: C2 & 1F is 2, shifted by six bits 0x80,
  // and with the low bits 0x20 of A0 the result is U+00A0.
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Rewrites a scheduler entry only when its content is the legacy text generated for this program
// and interval, so an entry edited by hand stays as it is. `interval` must therefore be the one
// the entry was written with. It can be run again after a failure, since entries that are already
// current still get their reload.
std::expected<void, std::string> migrate_scheduler_entries(std::string_view interval) {
  const std::string program = autoupdate_program();
  const std::string service = autoupdate_service_path();
  const std::string timer = autoupdate_timer_path();
  const auto current_service = current_service_text(program);
  if (file_content_is(service, legacy_service_text(program), std::nullopt) && current_service) {
    if (auto w = write_file_atomic(service, *current_service); !w) return std::unexpected(w.error().to_string());
  }
  if (file_content_is(timer, legacy_timer_text(interval), std::nullopt)) {
    if (auto w = write_file_atomic(timer, current_timer_text(interval)); !w) {
      return std::unexpected(w.error().to_string());
    }
  }
  // Tests for the current text and not for "just written": if an earlier run replaced the files
  // but failed to reload, this run reloads them. With neither entry present, systemd is not called
  // at all.
  if (file_content_is(service, current_service, std::nullopt) ||
      file_content_is(timer, current_timer_text(interval), std::nullopt)) {
    if (!run_scheduler_control(SchedulerKind::systemd, {"--user", "daemon-reload"})) {
      return std::unexpected(std::string("could not reload the migrated systemd scheduler entry"));
    }
  }
  const auto current_plist = current_plist_text(program, interval);
  if (current_plist) {
    const std::string plist = autoupdate_launchd_plist_path();
    if (file_content_is(plist, legacy_plist_text(program, interval), std::nullopt)) {
      if (auto w = write_file_atomic(plist, *current_plist); !w) return std::unexpected(w.error().to_string());
    }
    if (file_content_is(plist, current_plist, std::nullopt)) {
      // launchd refuses to bootstrap a label that is already loaded, so the old job is booted out
      // first. That result is ignored because the job may not be loaded, in which case bootout
      // fails harmlessly.
      const std::string uid = current_user_id();
      (void)run_scheduler_control(SchedulerKind::launchd,
                                  {"bootout", "gui/" + uid + "/" + std::string(kAutoupdateLaunchdLabel)});
      if (!run_scheduler_control(SchedulerKind::launchd, {"bootstrap", "gui/" + uid, plist})) {
        return std::unexpected(std::string("could not load the migrated launchd scheduler entry"));
      }
    }
  }
  return {};
}

// The order is fixed and does not depend on the input, so equal selections give equal text:
// "hermes,claude" parsed and written back becomes "claude,hermes".
std::string SkillRefreshClients::canonical_text() const {
  const std::pair<bool, std::string_view> flags[] = {{claude, "claude"}, {codex, "codex"},   {opencode, "opencode"},
                                                     {grok, "grok"},     {hermes, "hermes"}, {openclaw, "openclaw"}};
  std::string out;
  for (const auto& [set, key] : flags) {
    if (!set) continue;
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

std::string autoupdate_consent_path() { return join_path(state_dir_or_dot(), "autoupdate.json"); }
std::string autoupdate_last_run_path() { return join_path(state_dir_or_dot(), "autoupdate-last-run"); }

std::string damaged_autoupdate_consent_text() {
  const std::string path = autoupdate_consent_path();
  return path + " " + damaged_record_reason(path).value_or("is damaged (not a JSON object)") +
         "; run 'quillmesh update auto off' to write it again (automatic updates stay off until you turn them on)";
}

// A missing file is not damaged; this needs a regular file that does not read as a JSON object.
bool autoupdate_consent_damaged() {
  const std::string path = autoupdate_consent_path();
  return is_regular_file(path) && !read_json_object(path);
}

// Keeps two cases apart: a missing file gives an empty object that may be filled with defaults,
// while a damaged one is an error, so that callers do not write resolved settings over it.
std::expected<ConsentFile, std::string> read_autoupdate_consent_file() {
  const std::string path = autoupdate_consent_path();
  if (!is_regular_file(path)) return ConsentFile{};
  auto object = read_json_object(path);
  if (!object) return std::unexpected(damaged_autoupdate_consent_text());
  return ConsentFile{std::move(*object), true};
}

bool is_schema2_consent(const json::Object& object) {
  const json::Value* schema = object.find("schema");
  if (!schema || !schema->is_number()) return false;
  // Compares the number's source text rather than a converted value, so a long run of digits
  // cannot overflow. 002 counts as 2, but 2.0 and 2e0 do not, and a quoted "2" already failed the
  // number test.
  std::string_view text = schema->as_number().text;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text == "2";
}

// Fills `object` in memory from the manifest and the defaults and marks it as schema 2; saving it
// is up to the caller.
void resolve_autoupdate_settings(json::Object& object, bool exists) {
  const json::Object manifest = read_manifest_or_empty();
  // The manifest's toolkit flag counts only without a consent file; an existing file has the say,
  // even when it lacks the key.
  if (!exists && text_is_true(manifest, "autoupdate_toolkit")) object.set("toolkit", "true");
  // A non-empty manifest interval means skill refresh was on, so it replaces the skills, interval
  // and client values already in `object`. The client list is copied here unfiltered.
  if (const auto interval = string_member(manifest, "autoupdate_interval"); interval && !interval->empty()) {
    object.set("skills", "true");
    object.set("interval", *interval);
    const auto clients = string_member(manifest, "autoupdate_clients");
    object.set("clients", clients ? *clients : std::string(kDefaultClients));
  }
  // Reached in effect only when no manifest interval set the clients. The list is filtered, so
  // "codex,foo,codex" becomes "codex", and one without a known client falls back to the default.
  if (!object.contains("clients")) {
    auto found = string_member(manifest, "autoupdate_clients");
    if (!found) found = string_member(manifest, "clients");
    std::string clients = found ? filter_client_list(*found) : std::string();
    if (clients.empty()) clients = kDefaultClients;
    object.set("clients", clients);
  }
  if (!object.contains("interval")) object.set("interval", kDefaultInterval);
  // Set last; from now on `is_schema2_consent` holds, and a saved file is no longer resolved
  // against the manifest.
  object.set("schema", 2);
}

AutoupdateConsent parse_autoupdate_consent(const json::Object& object) {
  AutoupdateConsent consent;
  consent.skills = text_is_true(object, "skills");
  consent.skills_recorded = object.contains("skills");
  consent.toolkit = text_is_true(object, "toolkit");
  // An explicit "toolkit_recorded" wins. Without it, the mere presence of "toolkit" counts as a
  // recorded choice, so a lone "toolkit": "false" means the user was asked and it is off.
  if (const auto recorded = string_member(object, "toolkit_recorded")) {
    consent.toolkit_recorded = *recorded == "true";
  } else {
    consent.toolkit_recorded = object.contains("toolkit");
  }
  // A missing or non-string value leaves the default of `AutoupdateConsent` in place.
  if (const auto interval = string_member(object, "interval")) consent.interval = *interval;
  if (const auto clients = string_member(object, "clients")) consent.clients = *clients;
  return consent;
}

// Resolves older settings in memory only, so asking for the status neither writes the consent file
// nor touches the scheduler or the manifest.
std::expected<AutoupdateConsent, std::string> autoupdate_settings_for_status() {
  auto file = read_autoupdate_consent_file();
  if (!file) return std::unexpected(file.error());
  if (!is_schema2_consent(file->object)) resolve_autoupdate_settings(file->object, file->exists);
  return parse_autoupdate_consent(file->object);
}

// Brings older settings to schema 2 in a fixed order: migrate the scheduler entries, save the
// consent file, then delete the manifest fields. A failure at one step leaves the sources of the
// later ones intact, so the next call can repeat the work.
std::expected<AutoupdateConsent, std::string> render_scheduler_entries() {
  auto file = read_autoupdate_consent_file();
  if (!file) return std::unexpected(file.error());
  json::Object& object = file->object;
  if (!is_schema2_consent(object)) {
    resolve_autoupdate_settings(object, file->exists);
    const AutoupdateConsent resolved = parse_autoupdate_consent(object);
    // With both kinds of update off, the scheduler entries are left alone.
    if (resolved.skills || resolved.toolkit) {
      if (auto migrated = migrate_scheduler_entries(resolved.interval); !migrated) {
        return std::unexpected(migrated.error());
      }
    }
    // Has to succeed before the manifest fields go, as they may be the only other place that holds
    // these settings.
    if (auto w = write_json_atomic(autoupdate_consent_path(), object); !w) {
      return std::unexpected(w.error().to_string());
    }
  }
  const json::Object manifest = read_manifest_or_empty();
  // Also runs for a file that was already schema 2, which finishes a cleanup interrupted after the
  // save.
  for (auto key : kLegacyManifestKeys) {
    if (!manifest.contains(key)) continue;
    if (auto removed = remove_manifest_field(key); !removed) return std::unexpected(removed.error().to_string());
  }
  return parse_autoupdate_consent(object);
}

// Shows what a dry run needs without writing anything. A damaged consent file reads as empty here
// instead of failing, and because it still exists, the manifest's toolkit flag is not consulted
// and the toolkit shows as off.
AutoupdateConsent autoupdate_consent_dry_run_view() {
  const std::string path = autoupdate_consent_path();
  const json::Object file = read_json_object(path).value_or(json::Object{});
  if (is_schema2_consent(file)) return parse_autoupdate_consent(file);
  const json::Object manifest = read_manifest_or_empty();
  AutoupdateConsent view;
  if (is_regular_file(path)) {
    view.toolkit = text_is_true(file, "toolkit");
    view.toolkit_recorded = file.contains("toolkit") || text_is_true(file, "toolkit_recorded");
  } else {
    view.toolkit = text_is_true(manifest, "autoupdate_toolkit");
    view.toolkit_recorded = manifest.contains("autoupdate_toolkit");
  }
  const auto interval = string_member(manifest, "autoupdate_interval");
  view.skills = view.skills_recorded = interval && !interval->empty();
  if (interval && !interval->empty()) view.interval = *interval;
  if (const auto clients = string_member(manifest, "autoupdate_clients")) view.clients = *clients;
  return view;
}

std::expected<void, std::string> write_autoupdate_consent(const AutoupdateConsent& consent) {
  json::Object object;
  object.push_back("schema", 2);
  if (consent.skills) {
    object.push_back("skills", "true");
  } else if (consent.skills_recorded) {
    // The key is left out when skills are off and were never recorded, because
    // `parse_autoupdate_consent` derives `skills_recorded` from its presence. "toolkit" is written
    // in every case, so its recorded state needs a key of its own.
    object.push_back("skills", "false");
  }
  object.push_back("toolkit", consent.toolkit ? "true" : "false");
  object.push_back("toolkit_recorded", consent.toolkit_recorded ? "true" : "false");
  object.push_back("interval", consent.interval);
  object.push_back("clients", consent.clients);
  if (auto w = write_json_atomic(autoupdate_consent_path(), object); !w) return std::unexpected(w.error().to_string());
  return {};
}

// Stricter than `filter_client_list`: an unknown name is an error, and so is " codex" with a
// leading space. Empty tokens are skipped, so "codex,,grok" selects two clients and an empty text
// selects none.
std::expected<SkillRefreshClients, std::string> parse_client_selection(std::string_view text) {
  SkillRefreshClients flags;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view token = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (token == "claude") {
      flags.claude = true;
    } else if (token == "codex") {
      flags.codex = true;
    } else if (token == "grok") {
      flags.grok = true;
    } else if (token == "opencode") {
      flags.opencode = true;
    } else if (token == "hermes") {
      flags.hermes = true;
    } else if (token == "openclaw") {
      flags.openclaw = true;
    } else if (token == "all" || token == "both") {
      // Sets the flags by position, so the list must match the number of fields in
      // `SkillRefreshClients`. Tokens after it can only set flags again, never clear them.
      flags = {true, true, true, true, true, true};
    } else if (!token.empty()) {
      return std::unexpected("unknown client '" + std::string(token) +
                             "' (use claude,codex,grok,opencode,hermes,openclaw)");
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return flags;
}

std::string sanitize_one_line(std::string_view text) {
  // Redaction runs on the full text before the cut, so a secret at the limit is not halved and
  // missed. `lossy_utf8` then supplies the valid UTF-8 that `decode_at` relies on.
  const std::string redacted = lossy_utf8(redact_text(text));
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  bool seen_piece = false;
  // The limit counts code points, not bytes, so the result can be up to 8192 bytes long.
  for (std::size_t i = 0; i < redacted.size() && kept < 2048;) {
    const std::size_t begin = i;
    const char32_t cp = decode_at(redacted, i);
    if (is_unicode_space(cp)) {
      // A run of spaces is only noted and written when more text follows, so "  a \n b " becomes
      // "a b"; before the first piece nothing is noted.
      pending_space = seen_piece;
      continue;
    }
    seen_piece = true;
    if (pending_space) {
      out += ' ';
      ++kept;
      pending_space = false;
      // The separator counts towards the limit too; without this test the character after it would
      // be number 2049.
      if (kept >= 2048) break;
    }
    // Drops the remaining control characters; tab, newline and U+0085 were already treated as
    // spaces. Only the control character itself goes, so an escape sequence such as ESC "[31m"
    // leaves "[31m".
    if (cp < 32 || (cp >= 127 && cp < 160)) continue;
    out.append(redacted, begin, i - begin);
    ++kept;
  }
  return out;
}

}  // namespace qm
