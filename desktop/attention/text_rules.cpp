#include "desktop/attention/text_rules.hpp"

#include <algorithm>
#include <utility>

#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::tray::attention {

// Advances pos only on success; the end of the text and a malformed sequence both give none, so
// callers compare pos with the size to tell them apart. For example, E2 82 AC starts as 2, becomes
// 0x82, then 0x20AC, and pos moves by 3.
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
  // The minimum refuses overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte sequence
  // must reach. Surrogates and values past the Unicode range are refused as well.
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

// Malformed UTF-8 fails the check, while empty text passes, so a caller that needs content must
// test for it separately.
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
  // Text that redaction would alter is refused outright, since an altered identifier would no
  // longer name the same thing.
  if (redact_text(text) != text) return std::nullopt;
  return std::string(text);
}

// Length and alphabet are checked, not the calendar: "12:30" passes and "noon" does not.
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

namespace {

constexpr std::pair<char, std::string_view> kStandIns[] = {{'&', "\uE000"}, {'<', "\uE001"}, {'>', "\uE002"}};

bool holds_stand_in(std::string_view text) {
  for (const auto& [character, stand_in] : kStandIns) {
    if (text.find(stand_in) != std::string_view::npos) return true;
  }
  return false;
}

// Working byte by byte is sound in UTF-8, where these ASCII values do not occur inside a longer
// sequence.
std::string guarded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto* row =
        std::find_if(std::begin(kStandIns), std::end(kStandIns), [c](const auto& entry) { return entry.first == c; });
    if (row == std::end(kStandIns)) {
      out.push_back(c);
    } else {
      out.append(row->second);
    }
  }
  return out;
}

std::optional<std::string> restored(std::optional<std::string> cleaned) {
  if (!cleaned) return cleaned;
  for (const auto& [character, stand_in] : kStandIns) {
    // Three bytes shrink to one at the found position, so the search resumes just past the
    // restored character.
    for (auto at = cleaned->find(stand_in); at != std::string::npos; at = cleaned->find(stand_in, at + 1)) {
      cleaned->replace(at, stand_in.size(), 1, character);
    }
  }
  return cleaned;
}

}  // namespace

std::optional<std::string> sanitize_shown_text(std::string_view text, std::size_t max_input_bytes,
                                               std::size_t max_display_chars) {
  if (text.empty() || text.size() > max_input_bytes) return std::nullopt;
  if (holds_stand_in(text)) return sanitize_display_text(text, max_input_bytes, max_display_chars);
  // Each stand-in is one character of three bytes: the byte limit was checked on the text as written.
  const std::string guard = guarded(text);
  // The guarded size replaces the caller's limit because the swap lengthens the text: "a<b" grows
  // from 3 bytes to 5 and would overrun a limit of 3.
  return restored(sanitize_display_text(guard, guard.size(), max_display_chars));
}

std::optional<std::string> sanitize_cut_shown_text(std::string_view text, std::size_t max_input_bytes,
                                                   std::size_t max_display_chars) {
  if (text.size() <= max_input_bytes) return sanitize_shown_text(text, max_input_bytes, max_display_chars);
  if (holds_stand_in(text)) return sanitize_cut_display_text(text, max_input_bytes, max_display_chars);
  // As the core rule: the whole text is redacted before the cut, so that a
  // secret the limit falls inside is still found.
  const std::string redacted = redact_owned_text(std::string(text));
  // The cut falls between characters, so no partial sequence reaches the sanitizer. If redaction
  // leaves nothing, the result is none.
  return sanitize_shown_text(cut_at_character_boundary(redacted, max_input_bytes), max_input_bytes, max_display_chars);
}

}  // namespace qm::tray::attention
