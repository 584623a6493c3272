// Text rules of document import.
#include "core/import/text_checks.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace qm {
namespace {

// Decodes the character at `pos` of valid UTF-8 `text` and advances `pos`.
char32_t next_char(std::string_view text, std::size_t& pos) {
  utf8proc_int32_t cp = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos);
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
  if (n <= 0) {
    n = 1;
    cp = 0xFFFD;
  }
  pos += static_cast<std::size_t>(n);
  return static_cast<char32_t>(cp);
}

// The byte length of the UTF-8 character that ends at `end` (exclusive).
std::size_t last_char_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  return start;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_space(next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_char_start(text, end);
    std::size_t pos = start;
    if (!is_unicode_space(next_char(text, pos))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool has_binary_character(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight printable ASCII bytes at a time: none below 0x20, none at or above 0x7F.
    if (i + 8 <= text.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, bytes + i, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
      const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
      const std::uint64_t x = w ^ (kOnes * 0x7F);
      const std::uint64_t is_del = (x - kOnes) & ~x & kHigh;
      if (((w & kHigh) | below_space | is_del) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = bytes[i];
    if (c < 0x20) {
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r') return true;
    } else if (c == 0x7F) {
      return true;
    } else if (c == 0xC2 && i + 1 < text.size() && bytes[i + 1] >= 0x80 && bytes[i + 1] <= 0x9F) {
      // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
      return true;
    }
    ++i;
  }
  return false;
}

}  // namespace qm
