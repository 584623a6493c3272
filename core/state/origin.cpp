/*
 * Reduces a server URL to its scheme, host and port, and refuses whatever does not fit a narrow
 * form. check_server_origin() runs its tests in a fixed order and stops at the first failure,
 * whose OriginError origin_error_text() turns into a message; parse_server_origin() gives the same
 * result without the reason. The host, port and IPv6 checks judge the text alone and look up no
 * name. Separate helpers check slugs, build the query of a room view and choose the MCP URLs,
 * where an environment variable goes before the built-in origin.
 */
#include "core/state/origin.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "core/base/net_address.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/redaction/redaction.hpp"

namespace qm {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_refused_char(utf8proc_int32_t c) {
  // `c` is a decoded code point, so 0x80 to 0x9F means the C1 control characters here, not the
  // continuation bytes of UTF-8.
  if (c < 0x21 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// False when `text` holds a control or white-space character, or bytes that
// are not UTF-8 at all.
bool has_only_visible_chars(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &c);
    // utf8proc_iterate() returns a negative value for malformed bytes. Stopping at zero or less
    // also ensures that each further pass moves forward.
    if (used <= 0 || is_refused_char(c)) return false;
    bytes += used;
    left -= used;
  }
  return true;
}

}  // namespace

std::string origin_error_text(OriginError error) {
  switch (error) {
    case OriginError::empty:
      return "The server URL is empty.";
    case OriginError::secret:
      return "The server URL carries credentials, a fragment or a token; give the plain MCP URL.";
    case OriginError::control_or_space:
      return "The server URL contains a control or white-space character.";
    case OriginError::scheme:
      return "The server URL must start with https:// (or http:// for a loopback address).";
    case OriginError::authority:
      return "The server URL's host or port is not valid.";
    case OriginError::path:
      return "The server URL's path must be empty, \"/\" or \"/mcp\", with no query or fragment.";
    case OriginError::plain_http_remote:
      return "Plain http is accepted only for loopback hosts (127.0.0.0/8, [::1], localhost); use https for any "
             "other server, because sign-in codes and tokens are sent to it.";
  }
  // Reached only by a value outside the enumerators listed above.
  return "The server URL is not valid.";
}

std::expected<std::string, OriginError> check_server_origin(std::string_view url) {
  if (url.empty()) return std::unexpected(OriginError::empty);
  // Any change made by redaction counts as a secret. This comes before the syntax tests, so a URL
  // that fails both is reported as carrying a secret.
  if (redact_text(url) != url) return std::unexpected(OriginError::secret);
  if (!has_only_visible_chars(url)) return std::unexpected(OriginError::control_or_space);

  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) return std::unexpected(OriginError::scheme);
  const std::string_view scheme = url.substr(0, separator);
  if (scheme != "http" && scheme != "https") return std::unexpected(OriginError::scheme);

  const std::string_view rest = url.substr(separator + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  if (!is_valid_authority(authority)) return std::unexpected(OriginError::authority);

  const std::string_view path = rest.substr(authority_end);
  if (!path.empty() && path != "/" && path != "/mcp") return std::unexpected(OriginError::path);

  if (scheme == "http") {
    std::string_view host = authority;
    // front() needs a non-empty host, which is_valid_authority() has ensured. It also ensured the
    // closing bracket: "[::1]:8080" has it at 4, so three characters from 1 give "::1".
    if (host.front() == '[') {
      host = host.substr(1, host.find(']') - 1);
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    if (!is_loopback_host(host)) return std::unexpected(OriginError::plain_http_remote);
  }
  // The path is dropped, while the authority is kept as written: letter case stays, and an
  // explicit ":443" is not removed.
  std::string origin(scheme);
  origin += "://";
  origin += authority;
  return origin;
}

std::optional<std::string> parse_server_origin(std::string_view url) {
  auto origin = check_server_origin(url);
  if (!origin) return std::nullopt;
  return std::move(*origin);
}

bool is_valid_authority(std::string_view authority) {
  if (authority.empty() || authority.size() > 255) return false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    if (!is_valid_ipv6_literal(authority.substr(1, close - 1))) return false;
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && is_valid_port(after.substr(1));
  }
  // An IPv6 address without brackets fails here, because a colon is left in the host part or the
  // host is empty. "host:" fails on its empty port.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return is_valid_host_name(authority);
  return is_valid_host_name(authority.substr(0, colon)) && is_valid_port(authority.substr(colon + 1));
}

bool is_valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  std::size_t start = 0;
  // The bound includes size() and the loop still ends, because the last label sets `start` to one
  // past it. For "a.b" `start` runs 0, 2, 4. In "a..b" the label between the dots is empty and is
  // refused.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; })) return false;
    start = dot + 1;
  }
  return true;
}

bool is_valid_ipv6_literal(std::string_view literal) {
  if (literal.empty() || literal.size() > 45) return false;
  if (literal.find(':') == std::string_view::npos || literal.find(":::") != std::string_view::npos) return false;
  return std::all_of(literal.begin(), literal.end(), [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
}

bool is_valid_port(std::string_view port) {
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Leading zeros
  // are accepted: "00080" counts as 80.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_ascii_digit)) return false;
  unsigned value = 0;
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

bool is_valid_slug(std::string_view slug) {
  // Only a leading hyphen is refused; one at the end is accepted.
  if (slug.empty() || slug.size() > 64 || slug.front() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-'; });
}

std::optional<std::string> room_view_query(std::string_view room_id) {
  if (room_id.empty() || room_id.size() > 160 || room_id.find("..") != std::string_view::npos) return std::nullopt;
  const bool allowed = std::all_of(room_id.begin(), room_id.end(), [](char c) {
    // None of the allowed characters separates or escapes parts of a query, so the id can be
    // appended below without encoding: "a.b:c" gives "?view=rooms&id=a.b:c".
    return is_ascii_alnum(c) || std::string_view("-.:@_~").find(c) != std::string_view::npos;
  });
  if (!allowed) return std::nullopt;
  return "?view=rooms&id=" + std::string(room_id);
}

std::string production_mcp_url() {
  // The variable's value is returned whole, with nothing appended, so it has to carry its own
  // path. Only the built-in origin gets "/mcp" added.
  if (auto value = non_empty_utf8_var("QM_ENV_PRODUCTION_URL")) return *value;
  return std::string(kProductionServerOrigin) + "/mcp";
}

std::string staging_mcp_url() {
  if (auto value = non_empty_utf8_var("QM_ENV_STAGING_URL")) return *value;
  return std::string(kStagingServerOrigin) + "/mcp";
}

}  // namespace qm
