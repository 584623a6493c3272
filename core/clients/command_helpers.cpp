// Shared command helpers.
#include "core/clients/command_helpers.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/casefold.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process_utils.hpp"

namespace qm {

namespace {

// Offers step functions over directory listings, JSON values, process ids and plan actions, and
// builders for JSON rows. The step functions keep no state of their own: the position lives in the
// caller's cursor or in the DirectoryListing. It moves past an item before that item is judged, so
// a repeated call resumes behind the last result and rejected items do not come up again. An empty
// optional or a null pointer marks the end.
constexpr std::string_view kProvenanceSuffix = ".codex.provenance";
constexpr std::string_view kRevokePrefix = "pending-revoke-";
constexpr std::string_view kRevokeSuffix = ".json";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Unlike follows_revocation_rule this allows dots: "team.a" passes here and fails there. The limit
// of 128 counts bytes and is inclusive.
bool follows_workspace_rule(std::string_view s) {
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool follows_revocation_rule(std::string_view s) {
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Control characters (C0, DEL and C1) become spaces; then white space is trimmed.
std::string clean_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080 to U+009F
      // Skips the second byte of the pair, which would otherwise be copied alone and leave broken
      // UTF-8. The bytes C2 85 thus become a single space.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Trimming comes after the replacement, so control characters at either end vanish too: a tab
  // before "Team" leaves just "Team".
  return std::string(trim_unicode_whitespace(out));
}

// A missing name gives empty text but an explicit null gives "None", so find_folder_by_name treats
// the two differently. Numbers, arrays and objects are matched by their compact JSON text.
std::string folder_name_text(const json::Value* name) {
  if (!name) return {};
  switch (name->type()) {
    case json::Type::string:
      return name->as_string();
    case json::Type::null:
      return "None";
    case json::Type::boolean:
      return name->as_bool() ? "True" : "False";
    default:
      return json::write_compact(*name);
  }
}

// Gives empty text when the command cannot be read, for instance because the process ended after
// the search; next_tray_pid skips such ids.
std::string process_command(const std::string& pid, std::string_view os_name) {
  if (os_name == "linux") {
    const auto bytes = read_file("/proc/" + pid + "/cmdline");
    if (!bytes) return {};
    // The arguments in cmdline are separated by NUL bytes, so only the first one is kept. Without
    // a NUL, npos makes substr take the whole text.
    const std::size_t nul = bytes->find('\0');
    return lossy_utf8(std::string_view(*bytes).substr(0, nul));
  }
  // The empty title after "command=" suppresses the header line. This output includes the
  // arguments, which is why next_tray_pid also accepts a prefix match here.
  const auto result = run_command_output("ps", {"-p", pid, "-o", "command="});
  if (!result) return {};
  std::string text = lossy_utf8(result->out);
  while (!text.empty() && is_ascii_space(text.back())) text.pop_back();
  return text;
}

}  // namespace

// m_path is declared before m_dir and so is initialised first; opendir must read it there because
// `dir` has already been moved from.
DirectoryListing::DirectoryListing(std::string dir) : m_path(std::move(dir)), m_dir(::opendir(m_path.c_str())) {}

DirectoryListing::~DirectoryListing() {
  if (m_dir) ::closedir(m_dir);
}

std::optional<std::string> DirectoryListing::next_name() {
  if (!m_dir) return std::nullopt;
  while (const dirent* entry = ::readdir(m_dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Copied because a later readdir or closedir may invalidate the entry's buffer.
    return std::string(name);
  }
  return std::nullopt;
}

PendingRevocationEntry make_pending_revocation_entry(std::string_view family_id, std::string_view dir,
                                                     std::string_view name) {
  return {std::string(family_id), join_path(dir, name)};
}

// Compares keys at any depth, exactly and with case, but not string values: {"a": {"github": 1}}
// matches, ["github"] does not.
bool config_mentions_linear_or_github(const json::Value& value) {
  if (const json::Object* o = value.if_object()) {
    for (const auto& [k, v] : *o) {
      if (k == "linear" || k == "github") return true;
      if (config_mentions_linear_or_github(v)) return true;
    }
    return false;
  }
  if (const json::Array* a = value.if_array()) {
    return std::any_of(a->begin(), a->end(), [](const json::Value& v) { return config_mentions_linear_or_github(v); });
  }
  return false;
}

void collect_directories_bottom_up(const std::string& dir, std::vector<std::string>& out) {
  {
    // Stays open during the recursion, so one directory handle is held per nesting level. The
    // enclosing block closes it before `dir` is appended.
    DirectoryListing listing(dir);
    while (auto name = listing.next_name()) {
      const std::string path = dir + "/" + *name;
      struct stat followed {};
      if (::stat(path.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) continue;
      struct stat own {};
      // Links to directories are never entered; a failing second look still recurses.
      if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) continue;
      collect_directories_bottom_up(path, out);
    }
  }
  out.push_back(dir);
}

std::optional<std::string> next_codex_provenance_stem(DirectoryListing& listing) {
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name)) continue;
    // A name that is nothing but the suffix is accepted and yields an empty stem.
    if (name->size() >= kProvenanceSuffix.size() && name->ends_with(kProvenanceSuffix)) {
      return name->substr(0, name->size() - kProvenanceSuffix.size());
    }
  }
  return std::nullopt;
}

std::optional<PendingRevocationEntry> next_pending_revocation_file(DirectoryListing& listing) {
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name)) continue;
    // The prefix has 15 bytes and the suffix 5, so at least 20 keeps the length subtraction below
    // from wrapping. Exactly 20 leaves an empty id, which the revocation rule refuses.
    if (name->size() < 20 || !name->starts_with(kRevokePrefix) || !name->ends_with(kRevokeSuffix)) continue;
    const std::string_view id = std::string_view(*name).substr(
        kRevokePrefix.size(), name->size() - kRevokePrefix.size() - kRevokeSuffix.size());
    if (!follows_revocation_rule(id)) continue;
    struct stat st {};
    const std::string path = join_path(listing.dir(), *name);
    // lstat does not follow links, so a link to a regular file is skipped as well.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return make_pending_revocation_entry(id, listing.dir(), *name);
  }
  return std::nullopt;
}

std::optional<WorkspaceEntry> collect_workspace_entries(std::span<const json::Value> values, std::size_t& cursor) {
  while (cursor < values.size()) {
    const json::Value& v = values[cursor++];
    const json::Value* id = v.find("id");
    const json::Value* slug = v.find("slug");
    const json::Value* name = v.find("name");
    if (!id || !slug || !name || !id->is_string() || !slug->is_string() || !name->is_string()) continue;
    // Only the id and the slug must follow the rule. The name is free text that gets cleaned
    // instead, and it may end up empty.
    if (!follows_workspace_rule(id->as_string()) || !follows_workspace_rule(slug->as_string())) continue;
    return WorkspaceEntry{id->as_string(), slug->as_string(), clean_name(name->as_string())};
  }
  return std::nullopt;
}

std::optional<std::string> next_tray_pid(std::string_view search_output, std::size_t& cursor, std::string_view os_name,
                                         std::string_view expected_executable) {
  while (cursor < search_output.size()) {
    while (cursor < search_output.size() && is_ascii_space(search_output[cursor])) ++cursor;
    const std::size_t start = cursor;
    while (cursor < search_output.size() && !is_ascii_space(search_output[cursor])) ++cursor;
    const std::string word(search_output.substr(start, cursor - start));
    // Only digits may go on into the /proc path or the ps argument. Trailing white space produces
    // an empty word, which is dropped here before the loop ends.
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string command = process_command(word, os_name);
    if (command.empty() || expected_executable.empty()) continue;
    // Off Linux the byte after the prefix must be a space: "/opt/tray --x" matches "/opt/tray",
    // "/opt/tray2" does not.
    const bool match = os_name == "linux"
                           ? command == expected_executable
                           : command == expected_executable || (command.starts_with(expected_executable) &&
                                                                command.size() > expected_executable.size() &&
                                                                command[expected_executable.size()] == ' ');
    if (match) return word;
  }
  return std::nullopt;
}

const json::Value* find_folder_by_name(std::span<const json::Value> folders, std::string_view key,
                                       std::size_t& cursor) {
  while (cursor < folders.size()) {
    const json::Value& folder = folders[cursor++];
    if (!folder.is_object()) continue;
    // Only the folder's name is folded, so `key` must arrive folded already. The returned pointer
    // refers into the caller's `folders` and lives no longer than they do.
    if (casefold_name(folder_name_text(folder.find("name"))) == key) return &folder;
  }
  return nullptr;
}

std::optional<std::string> first_error_line(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moves on before any `continue`, so each pass makes progress; a last line without a newline
    // sets `pos` to the end.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_whitespace(line);
    const std::size_t at = trimmed.find("error:");
    if (at == std::string_view::npos) continue;
    // Text before the marker is dropped: "fatal error: disk full" gives "error: disk full". The
    // search is case-sensitive.
    const std::string_view piece = trim_unicode_whitespace(trimmed.substr(at));
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

std::vector<std::string> skills_to_json_values(std::span<const json::Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(json::write_compact(v));
  return out;
}

json::Array setup_tool_results_json(std::span<const std::string> clients,
                                    const std::function<ClientSurfaceReport(const std::string&)>& inspect,
                                    std::string_view server_origin, std::span<const std::string> changed_tools,
                                    const std::map<std::string, std::string>& credential_states) {
  json::Array out;
  for (const auto& client : clients) {
    json::Object row;
    row.push_back("tool", client);
    // Only the state word is kept; the detail text does not reach the row.
    row.push_back("state", client_setup_state(inspect(client), server_origin).state);
    row.push_back("changed", std::find(changed_tools.begin(), changed_tools.end(), client) != changed_tools.end());
    if (auto it = credential_states.find(client); it != credential_states.end())
      row.push_back("credential", it->second);
    out.push_back(std::move(row));
  }
  return out;
}

json::Array setup_actions_json(std::span<const SetupPlanAction> actions) {
  json::Array out;
  for (const auto& a : actions) {
    json::Object row;
    row.push_back("action", a.action);
    row.push_back("scope", a.scope);
    // Written as null when absent, so each row has the same five keys, whereas
    // setup_tool_results_json leaves "credential" out.
    row.push_back("tool", a.tool ? json::Value(*a.tool) : json::Value(nullptr));
    row.push_back("path", lossy_utf8(a.path));
    row.push_back("description", a.description);
    out.push_back(std::move(row));
  }
  return out;
}

std::optional<SetupPlanAction> next_migration_action(std::span<const SetupPlanAction> actions, std::size_t& cursor) {
  while (cursor < actions.size()) {
    const SetupPlanAction& a = actions[cursor++];
    if (a.scope == "migration") return a;
  }
  return std::nullopt;
}

}  // namespace qm
