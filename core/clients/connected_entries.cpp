// Connected MCP entries: every entry whose URL reaches the server, whatever
// its name, so that a header change follows into all of them.
#include "core/clients/connected_entries.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/edit/yaml_block.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/toml_headers.hpp"
#include "core/clients/yaml_entry_edits.hpp"

namespace qm {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A tool file's text as this command last read or wrote it, while the file
// is still as it was then (else as read from disk now), with what is known
// of it (`kStrictClientJsonMark`); absent when the file is missing.
struct ReusedText {
  std::optional<std::string> text;
  FileIdentity identity;
  unsigned marks = 0;
};

ClientConfigResult<ReusedText> read_reused(const std::string& path) {
  ReusedText out;
  auto bytes = read_file_reusing(path, out.identity, &out.marks);
  if (bytes) {
    out.text = std::move(*bytes);
    return out;
  }
  if (bytes.error().is_not_found()) return out;
  return std::unexpected(ClientConfigError::from_io(std::move(bytes).error()));
}

// Hands `read`'s text back for the next reader of the same file in this
// command; `passed_check` adds that the strict reader accepted it.
void give_back(const std::string& path, ReusedText& read, bool passed_check) {
  if (!read.text) return;
  const unsigned marks = read.marks | (passed_check ? kStrictClientJsonMark : 0u);
  offer_file_text(path, read.identity, std::move(*read.text), marks);
}

// The URL value of a TOML `url = ...` statement's right-hand side: a basic
// or literal string decoded; otherwise the text with quotation marks and
// apostrophes stripped at both ends.
std::string toml_url_value(std::string_view value) {
  std::string_view v = trim_unicode_whitespace(value);
  if (auto decoded = parse_toml_string(v)) return std::move(*decoded);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// The value of the first `url` statement of a TOML table's text.
std::optional<std::string> first_toml_url(std::string_view table_text) {
  const std::vector<std::string> wanted{"url"};
  for (const TomlLine& line : scan_toml_lines(table_text)) {
    if (toml_line_key(line) == wanted) return toml_url_value(toml_line_value(line));
  }
  return std::nullopt;
}

bool same_origin(std::string_view url, const HttpOrigin& server) {
  const auto origin = http_origin(url);
  return origin && *origin == server;
}

// The entries of `container` that point at `server`, but the user's own
// (`connected_entry_is_users`): no header of Quillmesh's goes into those.
void collect_json_connected_entries(const json::Object& container, const std::vector<std::string>& container_path,
                                    const HttpOrigin& server, ClientKind kind, const std::string& location,
                                    std::vector<ConnectedMcpEntry>& out) {
  for (const auto& [name, value] : container) {
    const json::Value* url = value.is_object() ? value.find("url") : nullptr;
    if (url == nullptr || !url->is_string() || !same_origin(url->as_string(), server)) continue;
    if (connected_entry_is_users(kind, name, value, false)) continue;
    std::vector<std::string> keys = container_path;
    keys.push_back(name);
    out.push_back({JsonKeyPath{std::move(keys)}, name, location, kind});
  }
}

// `container_span`, when given, gets where the object holding the entries lies
// in `text` (unset when there is none).
ClientConfigResult<std::vector<ConnectedMcpEntry>> find_json_entries(
    ClientKind kind, const std::string& path, std::string_view text, const HttpOrigin& server, bool text_checked,
    std::optional<JsonSpan>* container_span = nullptr) {
  // One strict check of the whole file (none for a text known to pass it),
  // then one walk over the root's members finds the server table and walks
  // the projects for their server tables as it passes them, and only those
  // tables are built: a Claude Code file can hold megabytes of project
  // history.
  if (!text_checked) {
    if (auto checked = json::validate(text, kClientJsonParseOptions); !checked)
      return std::unexpected(json_config_error(path, text, checked.error()));
  }
  const auto invalid = [&](const std::string& reason) { return std::unexpected(invalid_config_error(path, reason)); };
  std::vector<std::string> container_path = mcp_entry_key_path(kind, "");
  container_path.pop_back();
  const bool claude = kind == ClientKind::ClaudeCode;
  const std::vector<std::vector<std::string>> wanted{container_path};
  // The projects are walked only for Claude Code; no other tool's file has
  // a root member of an empty name.
  auto found = find_json_objects_with_members(text, wanted, claude ? "projects" : "", "mcpServers");
  if (!found) return invalid(found.error());
  std::vector<ConnectedMcpEntry> out;
  if (container_span != nullptr) *container_span = found->objects[0];
  if (const std::optional<JsonSpan>& span = found->objects[0]) {
    auto container = json::parse(text.substr(span->open, span->end - span->open), kClientJsonParseOptions);
    if (!container) return std::unexpected(json_config_error(path, text, container.error()));
    collect_json_connected_entries(container->as_object(), container_path, server, kind, "global", out);
  }
  if (!claude) return out;
  for (const JsonMemberWithInner& project : found->outer_members) {
    if (text[project.member.value_start] != '{') continue;
    const std::optional<JsonMemberSpan>& servers = project.inner;
    if (!servers || text[servers->value_start] != '{') continue;
    auto value = json::parse(text.substr(servers->value_start, servers->value_end - servers->value_start),
                             kClientJsonParseOptions);
    if (!value) return std::unexpected(json_config_error(path, text, value.error()));
    collect_json_connected_entries(value->as_object(), {"projects", project.member.key, "mcpServers"}, server, kind,
                                   "project:" + project.member.key, out);
  }
  return out;
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> find_toml_entries(ClientKind kind, const std::string& path,
                                                                     std::string_view text, const HttpOrigin& server) {
  if (auto bad = utf8_error_text(text)) return std::unexpected(invalid_config_error(path, *bad));
  std::vector<ConnectedMcpEntry> out;
  // Whose each table is comes from the document as the parser reads it; a
  // file that does not parse is refused by every edit of it anyway.
  const std::vector<std::string> servers_key{"mcp_servers"};
  const auto servers = toml_document_value(text, servers_key);
  std::optional<std::string> outside;
  for (const TomlLine& line : scan_toml_lines(text)) {
    if (!is_toml_header_line(line)) continue;
    const auto keys = parse_toml_table_header(line.code());
    if (!keys || keys->size() != 2 || keys->front() != "mcp_servers") continue;
    const std::string header(trim_unicode_whitespace(line.code()));
    const auto span = find_toml_table_span(text, header);
    if (!span || span->start != line.offset) continue;
    const auto url = first_toml_url(text.substr(span->start, span->end - span->start));
    if (!url || !same_origin(*url, server)) continue;
    if (servers && *servers) {
      const json::Value* entry = (*servers)->is_object() ? (*servers)->find((*keys)[1]) : nullptr;
      if (!outside) outside = strip_managed_block(text, ManagedBlockSyntax::toml);
      const bool in_block = !find_toml_table_span(*outside, header);
      if (entry != nullptr && connected_entry_is_users(kind, (*keys)[1], *entry, in_block)) continue;
    }
    out.push_back({TomlTableHeader{header}, (*keys)[1], "global", kind});
  }
  return out;
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> find_yaml_entries(ClientKind kind, const std::string& path,
                                                                     std::string_view bytes, const HttpOrigin& server) {
  const auto invalid = [&](const std::string& reason) { return std::unexpected(invalid_config_error(path, reason)); };
  auto text = validate_yaml_shape(bytes);
  if (!text) return invalid(text.error());
  auto servers = find_yaml_block_key(*text, 0, text->size(), 0, "mcp_servers");
  if (!servers) return invalid(servers.error());
  std::vector<ConnectedMcpEntry> out;
  if (!*servers || (*servers)->value == "{}") return out;
  auto indent = yaml_child_indent(*text, **servers, 2);
  if (!indent) return invalid(indent.error());
  auto entries = parse_yaml_block_entries(*text, (*servers)->key_line_end, (*servers)->entry_end, *indent);
  if (!entries) return invalid(entries.error());
  for (const YamlBlockEntry& entry : *entries) {
    if (!entry.value.empty()) continue;
    auto url = find_yaml_nested_key(*text, entry.key_line_end, entry.entry_end, "url");
    if (!url) return invalid(url.error());
    if (!*url) continue;
    const auto value = yaml_scalar_text((*url)->value);
    if (!value || !same_origin(*value, server)) continue;
    if (connected_entry_is_users(kind, entry.key, yaml_entry_value(*text, entry), false)) continue;
    out.push_back({YamlEntryKey{entry.key}, entry.key, "global", kind});
  }
  return out;
}

}  // namespace

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A dotted IPv4 address of four decimal parts, none with a leading zero.
bool is_plain_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t at = 0;
  while (at <= host.size()) {
    const std::size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    unsigned value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// A host name of letters, digits and hyphens in dot-separated labels, the
// last starting with a letter (so that no parser reads it as a number).
bool is_plain_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t last = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (i == last) return false;
      last = i + 1;
    } else if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-') {
      return false;
    }
  }
  return last < host.size() && is_ascii_letter(host[last]);
}

// The origin of a URL of the plain shape; absent for any other URL, which
// libcurl then reads.
std::optional<HttpOrigin> plain_http_origin(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  HttpOrigin origin;
  origin.scheme = ascii_lower(std::string(url.substr(0, colon)));
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  const std::string_view rest = url.substr(colon + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, end);
  for (char c : rest.substr(end)) {
    const bool unreserved = is_ascii_letter(c) || is_ascii_digit(c) ||
                            std::string_view("-._~/?#=&+,;:!*").find(c) != std::string_view::npos;
    if (!unreserved) return std::nullopt;
  }
  const std::size_t port_colon = authority.find(':');
  const std::string_view host = authority.substr(0, port_colon);
  if (!is_plain_ipv4(host) && !is_plain_host_name(host)) return std::nullopt;
  origin.host = ascii_lower(std::string(host));
  if (port_colon == std::string_view::npos) {
    origin.port = origin.scheme == "https" ? 443 : 80;
    return origin;
  }
  const std::string_view port = authority.substr(port_colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  origin.port = static_cast<std::uint16_t>(value);
  return origin;
}

}  // namespace

std::optional<HttpOrigin> http_origin(std::string_view url) {
  if (auto plain = plain_http_origin(url)) return plain;
  return curl_http_origin(url);
}

std::optional<HttpOrigin> curl_http_origin(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  HttpOrigin origin;
  origin.scheme = ascii_lower(*scheme);
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (auto user = url_part(handle.get(), CURLUPART_USER); user && !user->empty()) return std::nullopt;
  if (auto password = url_part(handle.get(), CURLUPART_PASSWORD); password && !password->empty()) return std::nullopt;
  const auto host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  origin.host = ascii_lower(*host);
  const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  unsigned value = 0;
  if (!port || std::from_chars(port->data(), port->data() + port->size(), value).ec != std::errc{} || value > 65535)
    return std::nullopt;
  origin.port = static_cast<std::uint16_t>(value);
  return origin;
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> find_connected_mcp_entries(ClientKind kind, const std::string& path,
                                                                              std::string_view text,
                                                                              std::string_view server_url) {
  return find_connected_mcp_entries(kind, path, text, server_url, false);
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> find_connected_mcp_entries(ClientKind kind, const std::string& path,
                                                                              std::string_view text,
                                                                              std::string_view server_url,
                                                                              bool text_checked) {
  const auto server = http_origin(server_url);
  if (!server) return std::unexpected(invalid_config_error(path, "connected Quillmesh URL has an invalid HTTP origin"));
  if (is_json_client(kind)) return find_json_entries(kind, path, text, *server, text_checked);
  if (is_toml_client(kind)) return find_toml_entries(kind, path, text, *server);
  return find_yaml_entries(kind, path, text, *server);
}

namespace {

// The entries connected to one server in one planned text, with where the
// object holding them lies when that is known.
struct ConnectedEntriesFinding final : JsonObjectFinding {
  ClientKind kind = ClientKind::ClaudeCode;
  HttpOrigin server;
  std::vector<ConnectedMcpEntry> entries;
};

}  // namespace

const std::vector<ConnectedMcpEntry>* known_connected_mcp_entries(const PlannedFileChange& change, PlannedText which,
                                                                  ClientKind kind, std::string_view server_url) {
  const bool present = which == PlannedText::before ? change.before.has_value() : change.after.has_value();
  const auto& kept = which == PlannedText::before ? change.before_found : change.after_found;
  const auto* finding = dynamic_cast<const ConnectedEntriesFinding*>(kept.get());
  if (!present || change.link || finding == nullptr || finding->kind != kind) return nullptr;
  const auto server = http_origin(server_url);
  if (!server || *server != finding->server) return nullptr;
  return &finding->entries;
}

void keep_connected_mcp_entries(PlannedFileChange& change, PlannedText which, ClientKind kind,
                                std::string_view server_url, std::vector<ConnectedMcpEntry> entries) {
  auto& kept = which == PlannedText::before ? change.before_found : change.after_found;
  const auto server = http_origin(server_url);
  const bool present = which == PlannedText::before ? change.before.has_value() : change.after.has_value();
  if (!server || !present || change.link) {
    kept.reset();
    return;
  }
  auto finding = std::make_shared<ConnectedEntriesFinding>();
  // A location kept for this text holds for it still.
  if (which == PlannedText::after) {
    if (const JsonObjectFinding* object = known_json_object(change)) {
      finding->key_path = object->key_path;
      finding->span = object->span;
    }
  }
  finding->kind = kind;
  finding->server = *server;
  finding->entries = std::move(entries);
  kept = std::move(finding);
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> read_connected_mcp_entries(ClientKind kind, const std::string& path,
                                                                              std::string_view server_url) {
  // The inspection, the plan and the report after a commit read the same
  // file, which can be megabytes of JSON: it is read and checked once.
  QM_TRY_ASSIGN(ReusedText read, read_reused(path));
  if (!read.text) return std::vector<ConnectedMcpEntry>();
  const bool json = is_json_client(kind);
  const bool checked = json && (read.marks & kStrictClientJsonMark) != 0;
  auto entries = find_connected_mcp_entries(kind, path, *read.text, server_url, checked);
  give_back(path, read, json && entries.has_value());
  return entries;
}

ClientConfigResult<std::optional<std::string>> inspect_mcp_entry_headers(ClientKind kind, const std::string& path,
                                                                         const ConnectedMcpEntry& entry,
                                                                         std::string_view header_name) {
  QM_TRY_ASSIGN(ReusedText read, read_reused(path));
  if (!read.text) return std::optional<std::string>();
  const std::string& text = *read.text;
  bool passed_check = false;
  const auto header = [&]() -> ClientConfigResult<std::optional<std::string>> {
    if (kind != entry.kind)
      return std::unexpected(invalid_config_error(path, "MCP entry does not belong to this client"));
    if (const auto* keys = std::get_if<JsonKeyPath>(&entry.locator); keys && is_json_client(kind)) {
      const bool checked = (read.marks & kStrictClientJsonMark) != 0;
      QM_TRY_ASSIGN(const std::optional<json::Value> entry_value, read_json_object(path, text, keys->keys, checked));
      passed_check = true;
      if (!entry_value) return std::optional<std::string>();
      const json::Value* headers = entry_value->find("headers");
      if (headers == nullptr) return std::optional<std::string>();
      if (!headers->is_object()) return std::unexpected(invalid_config_error(path, "headers is not an object"));
      const json::Value* value = headers->find(header_name);
      if (value == nullptr || !value->is_string()) return std::optional<std::string>();
      return std::optional<std::string>(value->as_string());
    }
    if (const auto* table = std::get_if<TomlTableHeader>(&entry.locator); table && is_toml_client(kind)) {
      if (!find_toml_table_span(text, table->header_line)) return std::optional<std::string>();
      auto headers = read_toml_entry_headers(text, table->header_line, kind);
      if (!headers) return std::unexpected(invalid_config_error(path, headers.error()));
      if (!*headers) return std::optional<std::string>();
      return (*headers)->string_value(header_name);
    }
    if (const auto* key = std::get_if<YamlEntryKey>(&entry.locator); key && is_yaml_client(kind)) {
      return read_yaml_entry_header(text, path, key->key, header_name);
    }
    return std::unexpected(invalid_config_error(path, "MCP entry does not belong to this client format"));
  }();
  give_back(path, read, passed_check);
  return header;
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> plan_connected_entry_headers(
    ConfigPlan& plan, ClientKind kind, const std::string& path, std::string_view server_url,
    std::string_view header_name, std::optional<std::string_view> value, bool secret) {
  // The text is only looked at before the edits below change the plan.
  std::optional<std::string> read_bytes;
  bool checked = false;
  auto current = view_current_or_planned_text(plan.changes, path, read_bytes, checked);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  if (!*current) return std::unexpected(invalid_config_error(path, "file does not exist"));
  std::vector<ConnectedMcpEntry> entries;
  if (is_json_client(kind)) {
    const auto server = http_origin(server_url);
    if (!server) {
      return std::unexpected(invalid_config_error(path, "connected Quillmesh URL has an invalid HTTP origin"));
    }
    // The search walks the root's members to the object that holds the
    // entries; a planned text keeps where it found it, so that the edits
    // inside it below start from there.
    std::optional<JsonSpan> container;
    QM_TRY_ASSIGN(entries, find_json_entries(kind, path, **current, *server, checked, &container));
    if (container && !read_bytes) {
      std::vector<std::string> container_path = mcp_entry_key_path(kind, "");
      container_path.pop_back();
      for (PlannedFileChange& change : plan.changes) {
        if (change.link || !change.after || change.after->data() != (*current)->data()) continue;
        keep_json_object(change, std::move(container_path), *container);
        break;
      }
    }
  } else {
    QM_TRY_ASSIGN(entries, find_connected_mcp_entries(kind, path, **current, server_url, checked));
  }
  read_bytes.reset();
  QM_TRY_ASSIGN(std::vector<ConnectedMcpEntry> edited,
                plan_connected_entry_headers(plan, kind, path, std::move(entries), header_name, value, secret));
  // A header set or cleared inside a JSON entry changes neither its URL nor
  // where it lies, nor any other entry, so the entries found before the edits
  // are those of the text they leave; they are kept beside it for a later
  // reader of that text.
  // The plan names the file it writes with links followed.
  if (const auto target = resolve_edit_target(path); is_json_client(kind) && target) {
    for (PlannedFileChange& change : plan.changes) {
      if (change.link || !change.after || !same_path_lexically(change.path, *target)) continue;
      keep_connected_mcp_entries(change, PlannedText::after, kind, server_url, edited);
      break;
    }
  }
  return edited;
}

ClientConfigResult<std::vector<ConnectedMcpEntry>> plan_connected_entry_headers(
    ConfigPlan& plan, ClientKind kind, const std::string& path, std::vector<ConnectedMcpEntry> entries,
    std::string_view header_name, std::optional<std::string_view> value, bool secret) {
  for (const ConnectedMcpEntry& entry : entries) {
    if (const auto* keys = std::get_if<JsonKeyPath>(&entry.locator)) {
      QM_TRY(plan_json_entry_header(plan, kind, path, keys->keys, header_name, value, secret));
    } else if (const auto* table = std::get_if<TomlTableHeader>(&entry.locator)) {
      QM_TRY(plan_toml_entry_header(plan, kind, path, table->header_line, header_name, value, secret));
    } else if (const auto* key = std::get_if<YamlEntryKey>(&entry.locator)) {
      QM_TRY(plan_yaml_entry_header(plan, path, key->key, header_name, value, secret));
    }
  }
  return entries;
}

ClientConfigResult<std::optional<std::string>> read_mcp_entry_url(ClientKind kind, const std::string& path,
                                                                  std::string_view name) {
  QM_TRY_ASSIGN(const std::optional<McpEntry> entry, read_mcp_entry(kind, path, name));
  if (!entry) return std::optional<std::string>();
  if (const auto* value = std::get_if<json::Value>(&*entry)) {
    const json::Value* url = value->find("url");
    if (url == nullptr || !url->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(url->as_string());
  }
  if (const auto* table = std::get_if<TomlEntryTable>(&*entry)) {
    auto inline_table = read_inline_header_table(table->text, toml_header_table_key(kind));
    if (!inline_table) return std::unexpected(invalid_config_error(path, inline_table.error()));
    if (auto bad = utf8_error_text(table->text)) return std::unexpected(invalid_config_error(path, *bad));
    return first_toml_url(table->text);
  }
  const auto& location = std::get<YamlMcpLocation>(*entry);
  const YamlBlockEntry& server = *location.server_entry;
  auto url = find_yaml_nested_key(location.text, server.key_line_end, server.entry_end, "url");
  if (!url) return std::unexpected(invalid_config_error(path, url.error()));
  if (!*url) return std::optional<std::string>();
  return yaml_scalar_text((*url)->value);
}

}  // namespace qm
