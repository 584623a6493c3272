// Server origins derived from the service's MCP URL, the slug rule, and the
// query of the web application's rooms view link.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The built-in server origins; their MCP URLs are these followed by "/mcp".
inline constexpr std::string_view kProductionServerOrigin = "https://app.quillmesh.com";
inline constexpr std::string_view kStagingServerOrigin = "https://staging.quillmesh.com";

// QM_ENV_PRODUCTION_URL when set, valid UTF-8 and not empty; else the built-in URL.
[[nodiscard]] std::string production_mcp_url();

// QM_ENV_STAGING_URL when set, valid UTF-8 and not empty; else the built-in URL.
[[nodiscard]] std::string staging_mcp_url();

// Why a URL was refused as the server's MCP URL.
enum class OriginError : std::uint8_t {
  empty,              // the URL is empty
  secret,             // redaction would change it (credentials, fragment, token)
  control_or_space,   // a control or white-space character
  scheme,             // no "://", or a scheme other than lower-case http or https
  authority,          // the host and port are not acceptable
  path,               // anything after the authority but "", "/" or "/mcp"
  plain_http_remote,  // plain http to a host that is not a loopback address
};

// The whole-sentence text of `error`, naming the rule that refused the URL.
[[nodiscard]] std::string origin_error_text(OriginError error);

// The origin ("<scheme>://<authority>", exactly as written) of a server MCP
// URL, or why it is refused. Plain http is accepted only for loopback hosts
// (127.0.0.0/8, [::1], localhost), since tokens and sign-in codes travel to it.
[[nodiscard]] std::expected<std::string, OriginError> check_server_origin(std::string_view url);

// As `check_server_origin`, answering nothing for a refused URL.
[[nodiscard]] std::optional<std::string> parse_server_origin(std::string_view url);

// Whether `authority` is a host name or a bracketed IPv6 literal, optionally
// followed by ":" and a port; user information and percent escapes are refused.
[[nodiscard]] bool is_valid_authority(std::string_view authority);

// 1 to 253 bytes of dot-separated labels, each 1 to 63 ASCII letters, digits
// and "-", not beginning or ending with "-"; dotted IPv4 addresses pass.
[[nodiscard]] bool is_valid_host_name(std::string_view host);

// 1 to 45 bytes of hexadecimal digits, ":" and ".", with at least one ":" and
// no ":::".
[[nodiscard]] bool is_valid_ipv6_literal(std::string_view literal);

// 1 to 5 ASCII digits with a value from 1 to 65535.
[[nodiscard]] bool is_valid_port(std::string_view port);

// 1 to 64 bytes of a-z, 0-9 and "-", not beginning with "-".
[[nodiscard]] bool is_valid_slug(std::string_view slug);

// "?view=rooms&id=<id>" for a room id of at most 160 bytes of ASCII letters,
// digits and "-.:@_~" without ".."; nothing otherwise (also for the empty id).
[[nodiscard]] std::optional<std::string> room_view_query(std::string_view room_id);

}  // namespace qm
