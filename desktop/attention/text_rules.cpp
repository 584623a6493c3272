#include "desktop/attention/text_rules.hpp"

#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::tray::attention {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++pos;
    return static_cast<char32_t>(b0);
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_control_code_point(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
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

bool is_clean_token_text(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_code_point(text, pos);
    if (!c || is_control_code_point(*c) || is_unicode_space(*c)) return false;
  }
  return true;
}

std::optional<std::string> validated_identifier(std::string_view text) {
  if (text.empty() || text.size() > 160) return std::nullopt;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '@' || c == '_';
    if (!ok) return std::nullopt;
  }
  if (redact_text(text) != text) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> plausible_timestamp_text(std::string_view text) {
  // Trimmed of white space of any kind first, then measured.
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.size() < 4 || trimmed.size() > 40) return std::nullopt;
  for (const char c : trimmed) {
    const bool ok =
        (c >= '0' && c <= '9') || c == ' ' || c == '+' || c == '-' || c == '.' || c == ':' || c == 'T' || c == 'Z';
    if (!ok) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace qm::tray::attention
