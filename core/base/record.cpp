// Record member tables: the error texts of record reads.
#include "core/base/record.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm::record {

namespace {

std::string_view describe(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "a boolean";
    case json::Type::number:
      return "a number";
    case json::Type::string:
      return "a string";
    case json::Type::array:
      return "an array";
    case json::Type::object:
      return "an object";
  }
  return "a value";
}

}  // namespace

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each byte of `word` that may not be plain, the first byte
// in memory lowest (see load_word). Only the lowest bit set is exact: a
// borrow out of that byte may mark those above it too.
std::uint64_t unplain_bits(std::uint64_t word) {
  const std::uint64_t low = (word - 0x20 * kOnes) & ~word;
  const std::uint64_t backslash = word ^ (0x5C * kOnes);
  const std::uint64_t quote = word ^ (0x22 * kOnes);
  return (low | ((backslash - kOnes) & ~backslash) | ((quote - kOnes) & ~quote) | word) & kHighBits;
}

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at `p` that is not plain (a control
// character, '"', '\\' or a byte from 0x80 on), the first byte lowest.
unsigned unplain_mask16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed, the bytes from 0x80 on are below zero, so below 0x20 too.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
}
#endif

// The high bit of each byte of `word` that is not a decimal digit, the first
// byte in memory lowest (see load_word). As for unplain_bits(), only the
// lowest bit set is exact.
std::uint64_t non_digit_bits(std::uint64_t word) {
  return ((word + 0x46 * kOnes) | (word - 0x30 * kOnes) | word) & kHighBits;
}

// The value of the eight decimal digits of `word` (load_word), the first
// the most significant.
std::uint64_t eight_digits(std::uint64_t word) {
  word -= 0x30 * kOnes;
  word = word * 10 + (word >> 8);
  constexpr std::uint64_t kMask = 0x000000FF000000FFULL;
  constexpr std::uint64_t kMul1 = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t kMul2 = 1 + (std::uint64_t{10000} << 32);
  return (((word & kMask) * kMul1) + (((word >> 16) & kMask) * kMul2)) >> 32;
}

// The index of the first byte marked in an `unplain_bits` mask.
std::size_t first_marked_byte(std::uint64_t bits) { return static_cast<std::size_t>(std::countr_zero(bits)) / 8; }

template <class Word>
Word load(const char* p) {
  Word word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The eight bytes at `p`, the first in the lowest bits.
std::uint64_t load_word(const char* p) {
  auto word = load<std::uint64_t>(p);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Whether the `size` bytes at `a` and `b` are equal: two loads that overlap
// when the size is not a whole number of words, and no call, for the short
// texts the record readers compare.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t size) {
  if (size >= 8) {
    std::uint64_t differ = 0;
    std::size_t i = 0;
    for (; i + 8 < size; i += 8) differ |= load<std::uint64_t>(a + i) ^ load<std::uint64_t>(b + i);
    differ |= load<std::uint64_t>(a + size - 8) ^ load<std::uint64_t>(b + size - 8);
    return differ == 0;
  }
  if (size >= 4) {
    return ((load<std::uint32_t>(a) ^ load<std::uint32_t>(b)) |
            (load<std::uint32_t>(a + size - 4) ^ load<std::uint32_t>(b + size - 4))) == 0;
  }
  if (size >= 2) {
    return ((load<std::uint16_t>(a) ^ load<std::uint16_t>(b)) |
            (load<std::uint16_t>(a + size - 2) ^ load<std::uint16_t>(b + size - 2))) == 0;
  }
  return size == 0 || *a == *b;
}

// Whether the `count` bytes at `p` are all spaces.
[[gnu::always_inline]] inline bool all_spaces(const char* p, std::size_t count) {
  static constexpr std::string_view kSpaces = "                                                                ";
  while (count > kSpaces.size()) {
    if (!same_bytes(p, kSpaces.data(), kSpaces.size())) return false;
    p += kSpaces.size();
    count -= kSpaces.size();
  }
  return same_bytes(p, kSpaces.data(), count);
}

// What a byte is inside a JSON string literal.
enum class ByteKind : std::uint8_t {
  plain,    // printable ASCII other than '"' and '\\': copied as it is
  quote,    // '"'
  special,  // '\\' or a control character: an escape
  wide,     // 0x80 and above: part of a UTF-8 sequence
};

constexpr std::array<ByteKind, 256> make_byte_kinds() {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t c = 0; c < kinds.size(); ++c) {
    kinds[c] = c < 0x20 || c == '\\' ? ByteKind::special
               : c == '"'            ? ByteKind::quote
               : c >= 0x80           ? ByteKind::wide
                                     : ByteKind::plain;
  }
  return kinds;
}

constexpr std::array<ByteKind, 256> kByteKinds = make_byte_kinds();

// The longest plain string built on the stack before its one append; a
// longer one is appended in three steps.
constexpr std::size_t kStackText = 256;

}  // namespace

namespace detail {

bool is_plain_text(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (; end - p >= 8; p += 8) {
    if (unplain_bits(load_word(p)) != 0) return false;
  }
  for (; p != end; ++p) {
    if (kByteKinds[static_cast<unsigned char>(*p)] != ByteKind::plain) return false;
  }
  return true;
}

void write_string_text(std::string_view text, std::string& out, bool& replaced) {
  if (!is_plain_text(text)) {
    json::write_string(text, out, replaced);
    return;
  }
  if (text.size() + 2 <= kStackText) {
    char buffer[kStackText];
    buffer[0] = '"';
    std::memcpy(buffer + 1, text.data(), text.size());
    buffer[text.size() + 1] = '"';
    out.append(buffer, text.size() + 2);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

std::string_view key_lead(std::string_view key, bool any, std::size_t level, char* buffer) {
  // ",\n", the indent, the quoted key and ": ".
  const std::size_t size = (any ? 2 : 1) + level * 2 + key.size() + 4;
  if (size > kKeyLeadMax || !is_plain_text(key)) return {};
  char* p = buffer;
  if (any) *p++ = ',';
  *p++ = '\n';
  std::memset(p, ' ', level * 2);
  p += level * 2;
  *p++ = '"';
  std::memcpy(p, key.data(), key.size());
  p += key.size();
  *p++ = '"';
  *p++ = ':';
  *p++ = ' ';
  return {buffer, static_cast<std::size_t>(p - buffer)};
}

void write_key_text(std::string_view key, bool any, std::size_t level, std::string& out, bool& replaced) {
  char buffer[kKeyLeadMax];
  const std::string_view lead = key_lead(key, any, level, buffer);
  if (!lead.empty()) {
    out.append(lead);
    return;
  }
  out += any ? ",\n" : "\n";
  indent(out, level);
  json::write_string(key, out, replaced);
  out += ": ";
}

void write_number_text(unsigned long long value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

void write_number_text(long long value, std::string& out) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

}  // namespace detail

bool TextReader::take_lead(std::string_view lead, bool any) {
  if (!any) lead.remove_prefix(std::min<std::size_t>(1, lead.size()));
  if (lead.empty() || static_cast<std::size_t>(m_end - m_at) < lead.size() ||
      !same_bytes(m_at, lead.data(), lead.size())) {
    return false;
  }
  m_at += lead.size();
  return true;
}

bool TextReader::take_indent(std::size_t level) {
  const std::size_t indent = level * 2;
  if (static_cast<std::size_t>(m_end - m_at) < indent || !all_spaces(m_at, indent)) return false;
  m_at += indent;
  return true;
}

bool TextReader::plain_string(std::string_view& out) {
  if (!take('"')) return false;
  const char* start = m_at;
  const char* p = start;
  // Sixteen or eight bytes at a time while none needs a closer look, then
  // byte by byte from the first that does; a plain string ends at that byte,
  // its quote.
  const auto ends_at = [&](const char* quote) {
    if (*quote != '"') return false;
    out = std::string_view(start, static_cast<std::size_t>(quote - start));
    m_at = quote + 1;
    return true;
  };
  bool looked = false;
#if defined(__SSE2__)
  for (; m_end - p >= 16; p += 16) {
    if (const unsigned bits = unplain_mask16(p); bits != 0) {
      p += std::countr_zero(bits);
      if (ends_at(p)) return true;
      looked = true;
      break;
    }
  }
#endif
  for (; !looked && m_end - p >= 8; p += 8) {
    if (const std::uint64_t bits = unplain_bits(load_word(p)); bits != 0) {
      p += first_marked_byte(bits);
      if (ends_at(p)) return true;
      break;
    }
  }
  bool wide = false;
  for (;; ++p) {
    if (p == m_end) return false;
    const ByteKind kind = kByteKinds[static_cast<unsigned char>(*p)];
    if (kind == ByteKind::plain) continue;
    if (kind == ByteKind::quote) break;
    // An escape or a control character is the general reader's to judge.
    if (kind == ByteKind::special) return false;
    wide = true;
  }
  out = std::string_view(start, static_cast<std::size_t>(p - start));
  m_at = p + 1;
  return !wide || json::is_valid_utf8(out);
}

bool TextReader::whole_number(std::uint64_t& magnitude, bool& negative) {
  skip_space();
  negative = m_at != m_end && *m_at == '-';
  if (negative) ++m_at;
  const char* const first = m_at;
  const char* p = first;
  std::uint64_t value = 0;
  // The first eight digits at once when the text goes on for a whole word;
  // the rest one at a time.
  if (m_end - p >= 8) {
    const std::uint64_t word = load_word(p);
    const std::uint64_t bits = non_digit_bits(word);
    const std::size_t digits = bits == 0 ? 8 : first_marked_byte(bits);
    if (digits > 0) {
      // The digits moved to the top of the word, zero digits before them.
      const unsigned shift = static_cast<unsigned>(8 * (8 - digits));
      value = eight_digits(shift == 0 ? word : (word << shift) | ((0x30 * kOnes) >> (64 - shift)));
      p += digits;
    }
  }
  // Nineteen digits cannot overflow; only a longer number is checked digit by digit.
  const char* const unchecked_end = m_end - first > 19 ? first + 19 : m_end;
  for (; p < unchecked_end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  if (p == first) return false;
  if (p >= unchecked_end) {
    for (; p != m_end; ++p) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
      if (digit > 9) break;
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
  }
  m_at = p;
  // "01" is no JSON number; a fraction or an exponent is the general reader's.
  if (*first == '0' && p - first > 1) return false;
  if (p != m_end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
  magnitude = value;
  return true;
}

bool ReadContext::fail(std::string message, std::size_t offset) {
  error = json::ParseError{std::move(message), 0, 0};
  if (has_positions) {
    const json::LineColumn at = json::line_column_at(text, offset);
    error.line = at.line;
    error.column = at.column;
  }
  return false;
}

bool ReadContext::type_error(const json::Value& value, const json::Span* span, std::string_view expected) {
  std::string message =
      key.empty() ? fmt::format("invalid type: expected {}, found {}", expected, describe(value))
                  : fmt::format("invalid type for field `{}`: expected {}, found {}", key, expected, describe(value));
  return fail(std::move(message), span ? span->begin : 0);
}

bool ReadContext::value_error(const json::Span* span, std::string_view detail) {
  std::string message = key.empty() ? fmt::format("invalid value: {}", detail)
                                    : fmt::format("invalid value for field `{}`: {}", key, detail);
  return fail(std::move(message), span ? span->begin : 0);
}

}  // namespace qm::record
