#include "core/redaction/display_text.hpp"

#include <utility>

#include "core/redaction/redaction.hpp"

namespace qm {

namespace {

// Decodes the scalar value at `pos`, advancing it; none for a malformed,
// overlong or surrogate sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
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

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Embedding, override and isolate controls reorder what follows them, so a
// title could make the text after it read backwards.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// The Unicode White_Space set without its control characters, and the
// three markup characters.
bool is_separator(char32_t c) {
  switch (c) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case '&':
    case '<':
    case '>':
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// White space as the trim and the final split see it; redaction writes only
// ASCII, so the text holds no control characters by then.
bool is_white_space(char32_t c) {
  if (c == '&' || c == '<' || c == '>') return false;
  return c == 0x85 || (c >= 0x09 && c <= 0x0D) || is_separator(c);
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The words of `text` (split at white space, empty pieces dropped) joined
// with single spaces; also the trim. A byte that does not decode stays a
// word byte.
std::string collapse(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_scalar(text, pos);
    if (!c) pos = start + 1;
    if (c && is_white_space(*c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.append(text, start, pos - start);
  }
  return out;
}

}  // namespace

std::optional<std::string> sanitize_display_text(std::string_view text, std::size_t max_input_bytes,
                                                 std::size_t max_display_chars) {
  if (text.empty() || text.size() > max_input_bytes) return std::nullopt;
  std::string spaced;
  spaced.reserve(text.size());
  bool last_was_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next_scalar(text, pos);
    if (!c || is_control(*c) || is_bidi_control(*c)) return std::nullopt;
    if (is_separator(*c)) {
      if (!last_was_separator) spaced.push_back(' ');
      last_was_separator = true;
      continue;
    }
    append(spaced, *c);
    last_was_separator = false;
  }
  std::string unschemed;
  unschemed.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size();) {
    if (spaced.compare(i, 3, "://") == 0) {
      unschemed.push_back(' ');
      i += 3;
    } else {
      unschemed.push_back(spaced[i++]);
    }
  }
  const auto first = unschemed.find_first_not_of(' ');
  const auto last = unschemed.find_last_not_of(' ');
  std::string trimmed = first == std::string::npos ? std::string() : unschemed.substr(first, last - first + 1);
  const std::string joined = collapse(redact_owned_text(std::move(trimmed)));
  if (joined.empty()) return std::nullopt;
  std::size_t end = 0;
  for (std::size_t chars = 0; end < joined.size() && chars < max_display_chars; ++chars) {
    const std::size_t start = end;
    if (!next_scalar(joined, end)) end = start + 1;
  }
  return joined.substr(0, end);
}

std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character the
  // limit falls in; a sequence that ends exactly at the limit is kept.
  std::size_t back = end;
  while (back > 0 && back + 4 > end && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
  if ((static_cast<unsigned char>(text[back]) & 0xC0) != 0x80) end = back;
  return text.substr(0, end);
}

std::optional<std::string> sanitize_cut_display_text(std::string_view text, std::size_t max_input_bytes,
                                                     std::size_t max_display_chars) {
  if (text.size() <= max_input_bytes) return sanitize_display_text(text, max_input_bytes, max_display_chars);
  // The whole text is redacted before the cut, so that a secret the limit
  // falls inside is still found by the pattern that needs all of it.
  const std::string redacted = redact_owned_text(std::string(text));
  return sanitize_display_text(cut_at_character_boundary(redacted, max_input_bytes), max_input_bytes,
                               max_display_chars);
}

}  // namespace qm
