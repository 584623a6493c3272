// Whose an MCP entry in a coding tool's configuration is.
#include "core/clients/entry_ownership.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/casefold.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The reference Hermes's entry holds for the bearer Quillmesh keeps in `.env`.
constexpr std::string_view kEnvBearerReference = "${MCP_QUILL_MESH_API_KEY}";

// Leaves `out` unchanged for an empty `url`, one without an HTTP origin or an origin already
// listed, so callers can pass the result of a lookup unchecked and the list stays free of
// duplicates in first-seen order.
void add_origin(std::vector<HttpOrigin>& out, std::string_view url) {
  if (url.empty()) return;
  auto origin = http_origin(url);
  if (origin && std::ranges::find(out, *origin) == out.end()) out.push_back(std::move(*origin));
}

// The names of the folders of `dir`, and of its ".json" files without the ending.
std::vector<std::string> names_in(const std::string& dir, bool json_files) {
  std::vector<std::string> out;
  DirectoryListing listing(dir);
  // A folder that cannot be opened yields an empty list, so a state directory without profiles or
  // attachments adds nothing and is no error.
  if (!listing.is_open()) return out;
  while (auto name = listing.next_name()) {
    // This also drops "." and "..", should the listing report them.
    if (name->starts_with('.')) continue;
    if (json_files) {
      // The 5 is the length of ".json": "work.json" has 9 characters and gives "work".
      if (name->ends_with(".json")) out.push_back(name->substr(0, name->size() - 5));
    } else {
      out.push_back(std::move(*name));
    }
  }
  return out;
}

// The manifest and session files of every environment: the connection's
// own, then each profile's.
std::vector<std::string> profile_files(std::string_view file) {
  const std::string state = state_dir_or_dot();
  // Only the profiles' paths are collected; callers handle the connection's own manifest or
  // session themselves.
  std::vector<std::string> out;
  for (const std::string& name : names_in(join_path(state, "envs"), false)) {
    // The name becomes a path component below, so one that is not a valid environment name is
    // skipped first. Whether `file` exists in the folder is not tested; the readers of these paths
    // have to cope with its absence.
    if (!is_valid_environment_name(name)) continue;
    out.push_back(join_path(join_path(join_path(state, "envs"), name), file));
  }
  return out;
}

// The fingerprints of the bearers Quillmesh issued to the coding tools: the
// record of every bearer it issued, and the grants every session records;
// read once per judgement, when a bearer is first asked about.
class RecordedBearers {
 public:
  // Tokens are compared by fingerprint only. Loading on the first question means that an entry
  // without an unknown bearer costs no file reads.
  [[nodiscard]] bool contains(std::string_view token) {
    if (!m_loaded) load();
    return m_fingerprints.contains(issued_bearer_fingerprint(token));
  }

 private:
  void load() {
    // Set before the reads, so that a record that turns out empty or unreadable is not read again
    // for each further token.
    m_loaded = true;
    m_fingerprints = issued_bearer_fingerprints();
    std::vector<std::string> sessions{oauth_session_path(), legacy_oauth_session_path()};
    for (std::string& path : profile_files("oauth.json")) sessions.push_back(std::move(path));
    for (const std::string& path : sessions) {
      // A session without readable grants is passed over; a bearer of its can still be found
      // through the record of issued bearers above.
      if (const auto grants = service::read_harness_grants(path)) {
        for (const auto& [harness, record] : grants->grants) m_fingerprints.insert(record.token_fingerprint);
      }
    }
  }

  bool m_loaded = false;
  std::set<std::string> m_fingerprints;
};

// What an `Authorization` value carries.
EntryCredential authorization_credential(std::string_view value, RecordedBearers& recorded) {
  // Turns one header value into a finding: blank is no credential, the `.env` reference or a
  // recorded bearer is Quillmesh's, and anything else is the user's.
  std::string_view text = trim_unicode_whitespace(value);
  if (text.empty()) return EntryCredential::none;
  // The match is exact, with a capital B and a space, so "Basic abc" and "bearer abc" both count
  // as the user's.
  if (!text.starts_with("Bearer ")) return EntryCredential::foreign;
  text = trim_unicode_whitespace(text.substr(7));
  // The reference is literal text and not a token, so it is compared before the fingerprint lookup
  // and needs no record.
  if (text == kEnvBearerReference) return EntryCredential::quillmesh;
  if (text.empty()) return EntryCredential::none;
  return recorded.contains(text) ? EntryCredential::quillmesh : EntryCredential::foreign;
}

// The stronger of two findings: one credential of the user's makes the
// entry the user's.
EntryCredential combine(EntryCredential a, EntryCredential b) {
  // The order foreign, quillmesh, none makes the result independent of the order of the headers:
  // quillmesh with none stays quillmesh, and quillmesh with foreign becomes foreign. `none`
  // changes nothing, which makes it the start value for a fold.
  if (a == EntryCredential::foreign || b == EntryCredential::foreign) return EntryCredential::foreign;
  if (a == EntryCredential::quillmesh || b == EntryCredential::quillmesh) return EntryCredential::quillmesh;
  return EntryCredential::none;
}

// Folds all headers into one finding. The caller passes `recorded` in so that several bearers in
// one entry share a single load of the records.
EntryCredential headers_credential_with(const json::Value* headers, RecordedBearers& recorded) {
  if (headers == nullptr || headers->is_null()) return EntryCredential::none;
  // Headers that are not a table of names cannot be told apart: they are the user's.
  if (!headers->is_object()) return EntryCredential::foreign;
  EntryCredential out = EntryCredential::none;
  for (const auto& [name, value] : headers->as_object()) {
    // A value that is not a string becomes nothing here: under `Authorization` it counts as
    // foreign, and under another name it is judged with "-" in place of its text.
    const std::optional<std::string_view> text =
        value.is_string() ? std::optional<std::string_view>(value.as_string()) : std::nullopt;
    // Names compare without case, and an object may hold both "Authorization" and "authorization";
    // each is combined into the result instead of the last one winning.
    if (ascii_iequals(name, "authorization")) {
      out = combine(out, text ? authorization_credential(*text, recorded) : EntryCredential::foreign);
    } else if (is_secret_bearing_header_edit(name, text.value_or(std::string_view("-")))) {
      // A plain assignment is enough, since `foreign` is the strongest finding and no later
      // `combine` can lower it.
      out = EntryCredential::foreign;
    }
  }
  return out;
}

// Null and an empty string count as absent, while a member of another type, such as a number or a
// table, counts as present.
bool has_member(const json::Value& entry, std::string_view name) {
  const json::Value* member = entry.is_object() ? entry.find(name) : nullptr;
  return member != nullptr && !member->is_null() && !(member->is_string() && member->as_string().empty());
}

// The tools that a command is choosing while it runs, read by every thread
// of the process (a large file is searched beside the commit).
std::mutex g_chosen_mutex;
// Guarded by `g_chosen_mutex`. Nested choices append to it, so a key may stand here more than
// once.
std::vector<std::string> g_chosen;

bool chosen_by_command(std::string_view key) {
  const std::lock_guard lock(g_chosen_mutex);
  return std::ranges::find(g_chosen, key) != g_chosen.end();
}

// Whether the comma-separated tool list `list` names `key` ("all" and
// "both" name every tool).
bool list_names(std::string_view list, std::string_view key) {
  // For the list "a, b" and the key "b", the first piece is "a" with the comma at 1; two
  // characters are dropped, and " b" is trimmed and matches. Pieces are compared whole and with
  // case, so "ab" does not name "a".
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view piece = trim_unicode_whitespace(list.substr(0, comma));
    if (piece == key || piece == "all" || piece == "both") return true;
    // The last piece must end the loop here: `npos + 1` wraps to 0, so the prefix removal would
    // drop nothing and the loop would never finish.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The TOML entry's table read as JSON from `text`; `fails` is set when the
// text does not parse.
std::optional<json::Value> toml_entry_value(std::string_view text, bool* fails = nullptr) {
  const std::vector<std::string> keys{"mcp_servers", std::string(kProductMcpEntryName)};
  // The result has two layers: no result means that the text could not be read as TOML, and a
  // result holding nothing means that the entry is absent. Only the first sets `fails`.
  auto value = toml_document_value(text, keys);
  if (!value) {
    // Set on failure but never cleared, so the caller has to start with false.
    if (fails != nullptr) *fails = true;
    return std::nullopt;
  }
  return std::move(*value);
}

// A missing member, one that is not a string and an empty string all give the same empty text.
std::string string_member(const json::Value& entry, std::string_view name) {
  const json::Value* member = entry.is_object() ? entry.find(name) : nullptr;
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Joins the evidence with the origin check and the tool records. `outside_block` stays false in
// the result, so a caller that needs it must set it after this call.
ProductEntryOwnership owned_as(const ProductEntryEvidence& evidence, std::span<const HttpOrigin> origins,
                               ClientKind kind) {
  ProductEntryOwnership out;
  out.url = evidence.url;
  out.owner = judge_product_entry(evidence, on_origin(evidence.url, origins), records_name_tool(kind));
  return out;
}

// Reads the entry twice, from the whole text and from the text without the managed block. An entry
// found only in the first reading stands in the block. An early return leaves the owner at `none`,
// meaning that there is no entry to judge.
ProductEntryOwnership toml_ownership(std::string_view text, std::span<const HttpOrigin> origins, ClientKind kind) {
  ProductEntryOwnership out;
  if (utf8_error_text(text)) return out;
  bool fails = false;
  const std::optional<json::Value> whole = toml_entry_value(text, &fails);
  if (fails || !whole) return out;
  const std::string outside = strip_managed_block(text, ManagedBlockSyntax::toml);
  bool outside_fails = false;
  const std::optional<json::Value> kept = toml_entry_value(outside, &outside_fails);
  ProductEntryEvidence evidence;
  // Taken from the whole text, so the URL is reported even when the entry stands only in the block
  // or the rest does not parse.
  evidence.url = string_member(*whole, "url");
  if (outside_fails) {
    // What stands outside the block cannot be told apart from it: nothing
    // of it is taken.
    evidence.editable_table = false;
    out = owned_as(evidence, origins, kind);
    out.outside_block = true;
    return out;
  }
  if (!kept) {
    // The entry setup writes stands in the managed block.
    evidence.in_managed_block = true;
    // No credential is worked out here, since `judge_product_entry` decides on the managed block
    // before it looks at one.
    return owned_as(evidence, origins, kind);
  }
  // Read from the part outside the block, so that headers inside the managed block cannot make a
  // table of the user's look like Quillmesh's.
  evidence.credential = entry_credential(kind, *kept);
  // The span is searched in the same stripped text. An entry that parses but has no header line of
  // its own gives no span and is thereby the user's.
  evidence.editable_table = find_toml_table_span(outside, toml_entry_header_line(kProductMcpEntryName)).has_value();
  out = owned_as(evidence, origins, kind);
  out.outside_block = true;
  return out;
}

// The evidence keeps its defaults, not in a block and editable, so only the credential, the origin
// and the tool records decide.
ProductEntryOwnership json_ownership(ClientKind kind, const json::Value& entry, std::span<const HttpOrigin> origins) {
  ProductEntryEvidence evidence;
  evidence.url = string_member(entry, "url");
  evidence.credential = entry_credential(kind, entry);
  return owned_as(evidence, origins, kind);
}

}  // namespace

std::vector<HttpOrigin> quillmesh_origins() {
  std::vector<HttpOrigin> out;
  // The built-in environments every installation has, then the user's own.
  add_origin(out, production_mcp_url());
  add_origin(out, staging_mcp_url());
  add_origin(out, read_json_string(connection_manifest_path(), "url"));
  for (const std::string& manifest : profile_files("manifest.json")) add_origin(out, read_json_string(manifest, "url"));
  // A registry that cannot be read is left out, and the origins from the other sources still
  // count.
  if (auto registry = read_environment_registry()) {
    for (const RegistryEntry& entry : *registry) add_origin(out, entry.mcp_url);
  }
  const std::string attachments = join_path(state_dir_or_dot(), "attachments");
  for (const std::string& name : names_in(attachments, true)) {
    // `names_in` cut the ending off, so it is put back to form the path.
    add_origin(out, read_json_string(join_path(attachments, name + ".json"), "url"));
  }
  return out;
}

bool on_origin(std::string_view url, std::span<const HttpOrigin> origins) {
  // A URL without an HTTP origin, the empty one included, is on none of them.
  const auto origin = http_origin(url);
  return origin && std::ranges::find(origins, *origin) != origins.end();
}

// The order of the tests is the rule: block, then editability, then credential, then origin and
// records. The answer is never `EntryOwner::none`, so callers must deal with an absent entry
// before they ask.
EntryOwner judge_product_entry(const ProductEntryEvidence& evidence, bool on_quillmesh_origin, bool named) {
  if (evidence.in_managed_block) return EntryOwner::quillmesh;
  if (!evidence.editable_table) return EntryOwner::user;
  switch (evidence.credential) {
    case EntryCredential::quillmesh:
      return EntryOwner::quillmesh;
    case EntryCredential::foreign:
      return EntryOwner::user;
    case EntryCredential::none:
      break;
  }
  // Both conditions are needed: an entry without a credential at a Quillmesh address stays the
  // user's when no record names its tool.
  return on_quillmesh_origin && named ? EntryOwner::quillmesh : EntryOwner::user;
}

EntryCredential entry_credential(ClientKind kind, const json::Value& entry) {
  if (!entry.is_object()) return EntryCredential::none;
  // Made anew for each call, so a bearer recorded since an earlier judgement is seen, and the
  // files are read at most once per entry.
  RecordedBearers recorded;
  const std::string_view headers_key = is_toml_client(kind) ? toml_header_table_key(kind) : "headers";
  EntryCredential out = headers_credential_with(entry.find(headers_key), recorded);
  if (is_toml_client(kind)) {
    // Codex reads a bearer from the variable these name: Quillmesh never writes them.
    if (has_member(entry, "bearer_token_env_var") || has_member(entry, "bearer_token")) {
      out = EntryCredential::foreign;
    }
    if (const json::Value* variables = entry.find("env_http_headers"); variables != nullptr) {
      // As with the headers above, a value that is not a table of names cannot be judged name by
      // name and counts as the user's.
      if (!variables->is_object()) return EntryCredential::foreign;
      for (const auto& [name, value] : variables->as_object()) {
        // Only the header's name is judged, with "-" standing in for its value; the member's own
        // value is not looked at.
        if (is_secret_bearing_header_edit(name, "-")) out = EntryCredential::foreign;
      }
    }
  }
  return out;
}

json::Value yaml_entry_value(std::string_view text, const YamlBlockEntry& server) {
  json::Object out;
  // A failed scan and an absent key both leave `url` out. So does a value that is not a plain or
  // quoted scalar, and the entry is then on no origin.
  if (auto url = find_yaml_nested_key(text, server.key_line_end, server.entry_end, "url"); url && *url) {
    if (auto value = yaml_scalar_text((*url)->value)) out.push_back("url", *value);
  }
  auto headers = find_yaml_nested_key(text, server.key_line_end, server.entry_end, "headers");
  if (!headers || !*headers) return json::Value(std::move(out));
  const YamlBlockEntry& block = **headers;
  // A flow mapping or another value on the key's own line cannot be read
  // header by header: it is a value of the user's.
  if (block.value == "{}") return json::Value(std::move(out));
  // The raw text is stored as a string on purpose: `headers_credential_with` finds something other
  // than an object and answers foreign. The test for "{}" has to come first, since an empty
  // mapping carries no credential.
  if (!block.value.empty()) {
    out.push_back("headers", block.value);
    return json::Value(std::move(out));
  }
  json::Object names;
  auto indent = yaml_child_indent(text, block, 0);
  auto entries = indent ? parse_yaml_block_entries(text, block.key_line_end, block.entry_end, *indent)
                        : std::expected<std::vector<YamlBlockEntry>, std::string>(std::unexpected(indent.error()));
  if (!entries) {
    // The word itself has no meaning; like the raw value above, a string in place of an object
    // makes the entry the user's.
    out.push_back("headers", "unreadable");
    return json::Value(std::move(out));
  }
  for (const YamlBlockEntry& header : *entries) {
    const std::optional<std::string> value = yaml_scalar_text(header.value);
    // A header whose value has no scalar text is kept as null instead of dropped, so its name is
    // still judged; an `Authorization` with a null value counts as foreign.
    names.push_back(header.key, value ? json::Value(*value) : json::Value());
  }
  out.push_back("headers", json::Value(std::move(names)));
  return json::Value(std::move(out));
}

bool records_name_tool(ClientKind kind) {
  const std::string_view key = client_key(kind);
  // Asked first, because a command that is still running may not have written its choice to disk
  // yet.
  if (chosen_by_command(key)) return true;
  const std::string choice = join_path(state_dir_or_dot(), "client-choice.json");
  struct stat st {};
  // Only a path that does not exist falls back to the manifest. `lstat` does not follow links, so
  // a dangling link counts as an existing record; it and a file that cannot be read end in false
  // below.
  if (::lstat(choice.c_str(), &st) != 0 && errno == ENOENT) {
    // An installation from before the choice was recorded named its tools
    // in the connection manifest.
    return list_names(read_json_string(connection_manifest_path(), "clients"), key);
  }
  const std::optional<json::Object> record = read_json_object(choice);
  const json::Value* schema = record ? record->find("schema") : nullptr;
  const json::Value* clients = record ? record->find("clients") : nullptr;
  // The record counts only with schema 1 and a string of clients; otherwise no tool is named, and
  // an entry without a credential stays the user's.
  if (schema == nullptr || schema->to_u64() != std::uint64_t{1} || clients == nullptr || !clients->is_string()) {
    return false;
  }
  if (list_names(clients->as_string(), key)) return true;
  // A file a recovery kept as another program changed it may still hold the
  // entry an interrupted command wrote: the record names that tool until
  // the next command that states the choice settles it.
  const json::Value* written = record->find("entries_written");
  return written != nullptr && written->is_string() && list_names(written->as_string(), key);
}

// Copies the tool names, so the span need not outlive the call. The earlier list is saved whole
// and extended, which keeps the tools of an enclosing choice named.
ToolsChosenByCommand::ToolsChosenByCommand(std::span<const std::string> tools) {
  const std::lock_guard lock(g_chosen_mutex);
  m_previous = g_chosen;
  g_chosen.insert(g_chosen.end(), tools.begin(), tools.end());
}

// Restores the saved list instead of removing its own tools, so objects must end in the reverse
// order of their creation. With A made before B, ending A first would let B's restore bring A's
// tools back for good.
ToolsChosenByCommand::~ToolsChosenByCommand() {
  const std::lock_guard lock(g_chosen_mutex);
  g_chosen = std::move(m_previous);
}

bool connected_entry_is_users(ClientKind kind, std::string_view name, const json::Value& entry, bool in_managed_block) {
  const EntryCredential credential = entry_credential(kind, entry);
  // For a name other than the product's, the tool records and the block play no part: without a
  // foreign credential the entry is not the user's.
  if (name != kProductMcpEntryName) return credential == EntryCredential::foreign;
  ProductEntryEvidence evidence;
  evidence.credential = credential;
  evidence.in_managed_block = in_managed_block;
  // It points at the server the command connects to, one of Quillmesh's.
  return judge_product_entry(evidence, true, records_name_tool(kind)) == EntryOwner::user;
}

ProductEntryOwnership product_entry_ownership(ClientKind kind, const std::string& path,
                                              std::span<const HttpOrigin> origins,
                                              const std::optional<std::string>& text, std::string_view also_ours) {
  // The origins are copied because the span is read-only and `also_ours` joins them; its empty
  // default adds nothing.
  std::vector<HttpOrigin> ours(origins.begin(), origins.end());
  add_origin(ours, also_ours);
  if (is_toml_client(kind)) {
    if (text) return toml_ownership(*text, ours, kind);
    auto read = read_file(path);
    if (!read) return {};
    return toml_ownership(*read, ours, kind);
  }
  auto entry = read_mcp_entry(kind, path, kProductMcpEntryName);
  // A failed read and an absent entry both give the default answer, with owner `none`.
  if (!entry || !*entry) return {};
  if (const auto* value = std::get_if<json::Value>(&**entry)) return json_ownership(kind, *value, ours);
  const auto& location = std::get<YamlMcpLocation>(**entry);
  // The entry's byte offsets refer to `location.text`, so the two must be passed together.
  // `server_entry` has to be set here.
  return json_ownership(kind, yaml_entry_value(location.text, *location.server_entry), ours);
}

ProductEntryOwnership json_product_entry_ownership(ClientKind kind, const std::string& path, std::string_view text,
                                                   bool text_checked, std::span<const HttpOrigin> origins,
                                                   std::string_view also_ours) {
  const std::vector<std::string> key_path = mcp_entry_key_path(kind, kProductMcpEntryName);
  auto entry = read_json_object(path, text, key_path, text_checked);
  // A read failure, a missing entry and an entry that is not an object all give owner `none`.
  if (!entry || !*entry || !(*entry)->is_object()) return {};
  std::vector<HttpOrigin> ours(origins.begin(), origins.end());
  add_origin(ours, also_ours);
  return json_ownership(kind, **entry, ours);
}

std::optional<std::string> users_own_product_entry(const ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                   std::string_view also_ours) {
  std::optional<std::string> text;
  if (is_toml_client(kind)) {
    auto planned = current_or_planned_text(plan.changes, path);
    // Neither a failure nor a file without text has an entry to report.
    if (!planned || !*planned) return std::nullopt;
    text = std::move(**planned);
  }
  const std::vector<HttpOrigin> origins = quillmesh_origins();
  ProductEntryOwnership owner = product_entry_ownership(kind, path, origins, text, also_ours);
  if (owner.owner != EntryOwner::user) return std::nullopt;
  // An entry of the user's without a URL gives an empty string, which differs from nothing;
  // `kept_by_user_text` words that case as "without a URL".
  return std::move(owner.url);
}

std::string kept_by_user_text(std::string_view client, std::string_view url, std::string_view config_path,
                              bool on_quillmesh_origin, std::string_view choice) {
  const std::string at = url.empty() ? std::string("without a URL") : fmt::format("at {}", url);
  std::string text = fmt::format("{} keeps its manually configured Quillmesh MCP entry ({})", client, at);
  // On an origin of Quillmesh's the text ends here, and the advice to rename or remove the entry
  // is given only for another server.
  if (on_quillmesh_origin) return text;
  const std::string rerun = choice.empty() ? std::string(
                                                 "'quillmesh setup apply --clients <list>' with every coding "
                                                 "tool Quillmesh should set up")
                                           : fmt::format("'quillmesh setup apply --clients {}'", choice);
  text += fmt::format(
      "; Quillmesh does not change it and does not connect {}: to let Quillmesh connect it, rename or remove the "
      "'quill-mesh' entry in {}, then run {}",
      client_display_name(client), config_path, rerun);
  return text;
}

bool is_recorded_bearer(std::string_view header_value) {
  // Takes the whole header value: a bare token without "Bearer " counts as foreign and gives
  // false.
  RecordedBearers recorded;
  return authorization_credential(header_value, recorded) == EntryCredential::quillmesh;
}

bool is_recorded_workspace(std::string_view value) {
  // An empty value must not match a manifest whose workspace reads as empty.
  if (value.empty()) return false;
  if (read_json_string(connection_manifest_path(), "workspace") == value) return true;
  return std::ranges::any_of(profile_files("manifest.json"),
                             [&](const std::string& path) { return read_json_string(path, "workspace") == value; });
}

}  // namespace qm
