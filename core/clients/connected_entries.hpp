// MCP entries of any name that point at the service: found by the HTTP
// origin of their URL in all three file formats (the user's own left out),
// with readers of their headers and URL and the plan that changes one header
// in all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clients/client_kind.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// What decides whether two URLs point at the same server.
struct HttpOrigin {
  std::string scheme;      // "http" or "https"
  std::string host;        // ASCII letters lower-cased
  std::uint16_t port = 0;  // the explicit port, else 80 or 443
  friend bool operator==(const HttpOrigin&, const HttpOrigin&) = default;
};

// The origin of `url`; absent when it does not parse, is not http or https,
// carries a user name or a password, or has no host.
[[nodiscard]] std::optional<HttpOrigin> http_origin(std::string_view url);

// As `http_origin`, from libcurl's URL parser alone. `http_origin` reads a
// URL of the plain shape (a host name or dotted IPv4 address, a decimal
// port, a path of unreserved characters) itself, with the same answer, so
// that a command that only compares URLs never loads libcurl.
[[nodiscard]] std::optional<HttpOrigin> curl_http_origin(std::string_view url);

// Where an entry lives: the member names from a JSON file's root to the
// entry object, a TOML table header line (trimmed), or the key of a YAML
// entry under the top-level `mcp_servers`.
struct JsonKeyPath {
  std::vector<std::string> keys;
  friend bool operator==(const JsonKeyPath&, const JsonKeyPath&) = default;
};
struct TomlTableHeader {
  std::string header_line;
  friend bool operator==(const TomlTableHeader&, const TomlTableHeader&) = default;
};
struct YamlEntryKey {
  std::string key;
  friend bool operator==(const YamlEntryKey&, const YamlEntryKey&) = default;
};
using McpEntryLocator = std::variant<JsonKeyPath, TomlTableHeader, YamlEntryKey>;

// One entry of a file that points at the server.
struct ConnectedMcpEntry {
  McpEntryLocator locator;
  // The member name, table name or key.
  std::string name;
  // "global", or "project:<name>" for a Claude Code project scope.
  std::string location;
  ClientKind kind = ClientKind::ClaudeCode;
  friend bool operator==(const ConnectedMcpEntry&, const ConnectedMcpEntry&) = default;
};

// Which text of a planned change.
enum class PlannedText : std::uint8_t { before, after };

// The entries connected to the server `server_url` that a search found in the
// `which` text of `change` (as `find_connected_mcp_entries` gives them for a
// client of `kind`), when the plan kept them beside that text; null when it
// did not (the caller searches the text itself). Valid while `change` is.
[[nodiscard]] const std::vector<ConnectedMcpEntry>* known_connected_mcp_entries(const PlannedFileChange& change,
                                                                                PlannedText which, ClientKind kind,
                                                                                std::string_view server_url);

// Keeps `entries`, which `find_connected_mcp_entries` gives for the `which`
// text of `change` as it is now (kind `kind`, server `server_url`), beside
// that text; an `after` text that changes later drops them.
void keep_connected_mcp_entries(PlannedFileChange& change, PlannedText which, ClientKind kind,
                                std::string_view server_url, std::vector<ConnectedMcpEntry> entries);

// The connected entries of the file `path` on disk; empty when it is missing.
[[nodiscard]] ClientConfigResult<std::vector<ConnectedMcpEntry>> read_connected_mcp_entries(
    ClientKind kind, const std::string& path, std::string_view server_url);

// The entries of `text` (the content of `path`) whose URL has the HTTP
// origin of `server_url`, in file order, but the user's own
// (`connected_entry_is_users`): no header of Quillmesh's goes into those.
[[nodiscard]] ClientConfigResult<std::vector<ConnectedMcpEntry>> find_connected_mcp_entries(
    ClientKind kind, const std::string& path, std::string_view text, std::string_view server_url);

// As `find_connected_mcp_entries`; a JSON `text` that the strict reader is
// known to accept (`text_checked`: a planned text the plan checked) is not
// checked again.
[[nodiscard]] ClientConfigResult<std::vector<ConnectedMcpEntry>> find_connected_mcp_entries(
    ClientKind kind, const std::string& path, std::string_view text, std::string_view server_url, bool text_checked);

// The string value of header `header_name` of `entry`, read from disk;
// absent when the file, the entry, its headers or the header are missing.
[[nodiscard]] ClientConfigResult<std::optional<std::string>> inspect_mcp_entry_headers(ClientKind kind,
                                                                                       const std::string& path,
                                                                                       const ConnectedMcpEntry& entry,
                                                                                       std::string_view header_name);

// Plans the set (`value`) or clear of header `header_name` in every entry of
// `path` connected to `server_url`; returns the entries planned for. Edits
// planned before an error stay in the plan.
[[nodiscard]] ClientConfigResult<std::vector<ConnectedMcpEntry>> plan_connected_entry_headers(
    ConfigPlan& plan, ClientKind kind, const std::string& path, std::string_view server_url,
    std::string_view header_name, std::optional<std::string_view> value, bool secret);

// As above, for `entries`: what `find_connected_mcp_entries` gives for the
// text of `path` as `plan` has it now, found by the caller in that very text,
// so that a text of megabytes is not searched again.
[[nodiscard]] ClientConfigResult<std::vector<ConnectedMcpEntry>> plan_connected_entry_headers(
    ConfigPlan& plan, ClientKind kind, const std::string& path, std::vector<ConnectedMcpEntry> entries,
    std::string_view header_name, std::optional<std::string_view> value, bool secret);

// The URL of the entry `name` of `path` on disk; absent when the file, the
// entry or its URL is missing.
[[nodiscard]] ClientConfigResult<std::optional<std::string>> read_mcp_entry_url(ClientKind kind,
                                                                                const std::string& path,
                                                                                std::string_view name);

}  // namespace qm
