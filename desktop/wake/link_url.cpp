// The URL Standard's basic parser, for absolute URLs without a base, and its
// serialiser.
#include "desktop/wake/link_url.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace qm::tray::wake {

namespace {

enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool in_query_set(unsigned char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// Whether the byte `c` is percent-encoded in `set`; every byte of a non-ASCII
// character is (a UTF-8 text encodes to its own bytes).
bool percent_encoded_in(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return in_query_set(c);
    case EncodeSet::special_query:
      return in_query_set(c) || c == '\'';
    case EncodeSet::path:
      return in_path_set(c);
    case EncodeSet::userinfo:
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
             c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (percent_encoded_in(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<unsigned> default_port_of(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host_byte(unsigned char c) {
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  const char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An address between brackets: hexadecimal groups, colons and an embedded
// dotted quad only; lower-cased.
std::optional<std::string> bracketed_host(std::string_view text) {
  if (text.size() < 4 || text.back() != ']') return std::nullopt;
  std::string host = "[";
  for (const char c : text.substr(1, text.size() - 2)) {
    if (hex_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
    host += ascii_lower(c);
  }
  if (host.find(':') == std::string::npos) return std::nullopt;
  return host + "]";
}

std::optional<std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') return bracketed_host(text);
  if (!special) {
    for (const char c : text) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    std::string host;
    append_encoded(host, text, EncodeSet::c0_control);
    return host;
  }
  const std::string decoded = percent_decoded(text);
  if (decoded.empty()) return std::nullopt;
  std::string host;
  for (const char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7f) return std::nullopt;
    host += ascii_lower(ch);
  }
  return host;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return s[0] == '.' ? is_single_dot(s.substr(1)) : (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  return s.size() == 6 && is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
}

struct ParsedUrl {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;
  std::optional<unsigned> port;
  bool opaque = false;
  std::string opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// The authority `text` (between the slashes and the path) into `url`.
bool parse_authority(std::string_view text, bool special, bool file, ParsedUrl& url) {
  const auto at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = text.substr(0, at);
    const auto colon = userinfo.find(':');
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    text.remove_prefix(at + 1);
    if (text.empty()) return false;
  }
  std::size_t colon = std::string_view::npos;
  bool bracket = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '[') bracket = true;
    if (text[i] == ']') bracket = false;
    if (text[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = text.substr(0, colon);
  if (host_text.empty()) {
    // Only a file URL or a non-special one may have an empty host, and then
    // without a port.
    if (colon != std::string_view::npos || (special && !file)) return false;
    url.host = std::string();
    return true;
  }
  if (colon != std::string_view::npos) {
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    for (const char c : port_text) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + static_cast<unsigned>(c - '0');
      if (port > 65535) return false;
    }
    if (!port_text.empty() && port != default_port_of(url.scheme)) url.port = port;
  }
  if (file && url.port) return false;
  auto host = parse_host(host_text, special);
  if (!host) return false;
  if (file && *host == "localhost") host->clear();
  url.host = std::move(*host);
  return true;
}

// The path, query and fragment from `text`, which starts right after the
// authority (or after the scheme's colon when there is none).
void parse_path_query_fragment(std::string_view text, bool special, ParsedUrl& url) {
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::size_t i = 0;
  const std::size_t n = text.size();
  const bool path_present = special || (i < n && text[i] != '?' && text[i] != '#');
  if (path_present) {
    if (i < n && is_slash(text[i])) ++i;
    std::string segment;
    for (;; ++i) {
      const bool at_end = i == n;
      const char c = at_end ? '\0' : text[i];
      if (at_end || is_slash(c) || c == '?' || c == '#') {
        const bool slash = !at_end && is_slash(c);
        if (is_double_dot(segment)) {
          if (!url.path.empty()) url.path.pop_back();
          if (!slash) url.path.emplace_back();
        } else if (is_single_dot(segment)) {
          if (!slash) url.path.emplace_back();
        } else {
          url.path.push_back(segment);
        }
        segment.clear();
        if (!slash) break;
      } else {
        append_encoded(segment, text.substr(i, 1), EncodeSet::path);
      }
    }
  }
  if (i < n && text[i] == '?') {
    const auto hash = text.find('#', i);
    url.query = std::string();
    append_encoded(*url.query,
                   text.substr(i + 1, hash == std::string_view::npos ? std::string_view::npos : hash - i - 1),
                   special ? EncodeSet::special_query : EncodeSet::query);
    i = hash == std::string_view::npos ? n : hash;
  }
  if (i < n && text[i] == '#') {
    url.fragment = std::string();
    append_encoded(*url.fragment, text.substr(i + 1), EncodeSet::fragment);
  }
}

void parse_opaque(std::string_view text, ParsedUrl& url) {
  url.opaque = true;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != '?' && text[i] != '#'; ++i) {
    const bool before_end = i + 1 < text.size() && (text[i + 1] == '?' || text[i + 1] == '#');
    if (text[i] == ' ' && before_end) {
      url.opaque_path += "%20";
    } else {
      append_encoded(url.opaque_path, text.substr(i, 1), EncodeSet::c0_control);
    }
  }
  parse_path_query_fragment(text.substr(i), false, url);
  url.path.clear();
}

std::string serialise(const ParsedUrl& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque) {
    out += url.opaque_path;
  } else {
    if (!url.host && url.path.size() > 1 && url.path.front().empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace

std::optional<std::string> serialise_absolute_url(std::string_view text) {
  // Surrounding C0 controls and spaces go first, then every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const std::string_view s = input;

  if (s.empty() || !is_ascii_alpha(s.front())) return std::nullopt;
  std::size_t colon = 1;
  while (colon < s.size() && (is_ascii_alpha(s[colon]) || is_ascii_digit(s[colon]) || s[colon] == '+' ||
                              s[colon] == '-' || s[colon] == '.')) {
    ++colon;
  }
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  ParsedUrl url;
  for (const char c : s.substr(0, colon)) url.scheme += ascii_lower(c);
  std::string_view rest = s.substr(colon + 1);
  const bool special = is_special_scheme(url.scheme);
  const bool file = url.scheme == "file";
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

  bool authority = false;
  if (file) {
    authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    if (authority) {
      rest.remove_prefix(2);
    } else {
      url.host = std::string();
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = true;
  } else if (!rest.starts_with("/")) {
    parse_opaque(rest, url);
    return serialise(url);
  }
  if (authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (!parse_authority(rest.substr(0, end), special, file, url)) return std::nullopt;
    rest.remove_prefix(end);
  }
  parse_path_query_fragment(rest, special, url);
  return serialise(url);
}

}  // namespace qm::tray::wake
