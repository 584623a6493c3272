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

// The first byte from `p` on that is not plain (ByteKind::plain: printable
// ASCII other than '"' and '\\'), or `end`: sixteen or eight bytes at a
// time, then byte by byte for the last few.
[[gnu::always_inline]] inline const char* first_unplain(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned bits = unplain_mask16(p); bits != 0) return p + std::countr_zero(bits);
  }
#endif
  for (; end - p >= 8; p += 8) {
    if (const std::uint64_t bits = unplain_bits(load_word(p)); bits != 0) return p + first_marked_byte(bits);
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return p;
  }
  return end;
}

// The end of the whole number at `p`, its first byte a digit, when it has
// at most fifteen digits and stands there as the writer gives it: no leading
// zero, and no fraction or exponent after it; nullptr for any other text (a
// longer number included), which is left to TextReader::whole_number. Reads
// at most two words from `p`, and only within the text.
[[gnu::always_inline]] inline const char* short_number_end(const char* p, const char* end) {
  if (end - p < 8) return nullptr;
  const std::uint64_t first = non_digit_bits(load_word(p));
  std::size_t digits = 0;
  if (first != 0) {
    digits = first_marked_byte(first);
  } else {
    if (end - p < 16) return nullptr;
    const std::uint64_t second = non_digit_bits(load_word(p + 8));
    if (second == 0) return nullptr;
    digits = 8 + first_marked_byte(second);
  }
  const char* const after = p + digits;
  if (*p == '0' && digits > 1) return nullptr;
  if (*after == '.' || *after == 'e' || *after == 'E') return nullptr;
  return after;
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

// Whether the `size` bytes at `a` and `b` are equal, for the leads of the
// record scans (twenty to forty bytes for the ledgers): sixteen bytes at a
// time, the last sixteen overlapping those before.
[[gnu::always_inline]] inline bool same_lead(const char* a, const char* b, std::size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    const auto differ = [&](std::size_t at) {
      return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at)));
    };
    __m128i any = _mm_or_si128(differ(0), differ(size - 16));
    for (std::size_t at = 16; at + 16 < size; at += 16) any = _mm_or_si128(any, differ(at));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
  }
#endif
  return same_bytes(a, b, size);
}

// How much of a lead stands at a text (match_lead).
enum class LeadMatch : std::uint8_t {
  none,          // not all of its bytes before the last
  all_but_last,  // its bytes before the last, but not the last
  all,
};

// How much of the `size` bytes (at least two) at `lead` stand at `text`,
// which has at least `size` bytes: one compare tells a member's lead with
// its value's opening quote, the lead without that quote, and neither.
[[gnu::always_inline]] inline LeadMatch match_lead(const char* text, const char* lead, std::size_t size) {
#if defined(__SSE2__)
  if (size >= 16) {
    // A bit for each equal byte of the sixteen at `at`; the last sixteen
    // overlap those before them.
    const auto equal = [&](std::size_t at) {
      return static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(lead + at)))));
    };
    unsigned before = equal(0);
    for (std::size_t at = 16; at + 16 < size; at += 16) before &= equal(at);
    const unsigned last = before == 0xFFFF ? equal(size - 16) : 0;
    return last == 0xFFFF ? LeadMatch::all : last == 0x7FFF ? LeadMatch::all_but_last : LeadMatch::none;
  }
#endif
  if (same_bytes(text, lead, size)) return LeadMatch::all;
  return same_bytes(text, lead, size - 1) ? LeadMatch::all_but_last : LeadMatch::none;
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

// The scans of records take their indents and their literals in line.
namespace {

[[gnu::always_inline]] inline bool indent_at(const char* at, const char* end, std::size_t level) {
  const std::size_t indent = level * 2;
  return static_cast<std::size_t>(end - at) >= indent && all_spaces(at, indent);
}

// Takes `bytes` at `at` when they come next, as TextReader::take_exact.
template <std::size_t N>
[[gnu::always_inline]] inline bool take_literal(const char*& at, const char* end, const char (&bytes)[N]) {
  constexpr std::size_t size = N - 1;
  if (static_cast<std::size_t>(end - at) < size || !same_bytes(at, bytes, size)) return false;
  at += size;
  return true;
}

}  // namespace

bool TextReader::plain_string(std::string_view& out) {
  if (!take('"')) return false;
  const char* start = m_at;
  // Many bytes at a time to the first that needs a closer look; a plain
  // string ends at that byte, its quote. From there byte by byte.
  const char* p = first_unplain(start, m_end);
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

[[gnu::always_inline]] inline bool TextReader::take_members(const std::vector<detail::MemberScan>& members,
                                                            std::size_t level, bool& any, ItemSpans* spans) {
  // The members of the common kinds, a plain ASCII string or a short whole
  // number, are taken here with their leads, without a call. Any text of
  // theirs that these steps do not take (an escape, a byte from 0x80 on,
  // "null", a minus sign, a long number, or a text that is not the writer's)
  // is left, from the start of the member, to the member's own scan, which
  // takes or refuses it as always; the steps here take only what that scan
  // would take, to the same place.
  const char* at = m_at;
  const char* const end = m_end;
  bool seen = any;
  for (const detail::MemberScan& m : members) {
    // The lead, without its comma before the first member (take_lead).
    const std::size_t skip = seen ? 0 : 1;
    const char* const lead = m.lead.data() + skip;
    const std::size_t lead_size = m.lead_size - skip;
    const auto left = static_cast<std::size_t>(end - at);
    if (m.value.kind == detail::ValueKind::string && left > lead_size) {
      // The lead and the opening quote; then the string to its closing quote.
      const LeadMatch match = match_lead(at, lead, lead_size + 1);
      if (match == LeadMatch::all) {
        const char* const text = at + lead_size + 1;
        const char* const quote = first_unplain(text, end);
        if (quote != end && *quote == '"' && (!m.not_default || quote != text)) {
          at = quote + 1;
          seen = true;
          continue;
        }
      } else if (match == LeadMatch::none) {
        // Absent: the writer leaves out only a default value.
        if (!m.may_be_absent) return false;
        continue;
      }
    } else if (m.value.kind == detail::ValueKind::whole && left >= lead_size) {
      if (!same_lead(at, lead, lead_size)) {
        if (!m.may_be_absent) return false;
        continue;
      }
      // Digits in the type's range whatever they are; a zero only where the
      // writer writes one.
      const char* const digits = at + lead_size;
      if (digits != end && *digits >= '0' && *digits <= '9') {
        const char* const after = short_number_end(digits, end);
        if (after != nullptr && after - digits <= m.value.short_digits && (!m.not_default || *digits != '0')) {
          at = after;
          seen = true;
          continue;
        }
      }
    }
    m_at = at;
    bool any_here = seen;
    if (!m.scan(*this, std::string_view(m.lead.data(), m.lead_size), m.presence, m.write, level, any_here, spans)) {
      return false;
    }
    seen = any_here;
    at = m_at;
  }
  m_at = at;
  any = seen;
  return true;
}

[[gnu::always_inline]] inline bool TextReader::take_record(const std::vector<detail::MemberScan>* members,
                                                           std::size_t level, ItemSpans* spans) {
  if (!take_literal(m_at, m_end, "{") || !enter() || members == nullptr) return false;
  bool any = false;
  if (!take_members(*members, level, any, spans)) return false;
  // "}" after the line feed and the indent when a member came before.
  if (any) {
    const std::size_t indent = level * 2;
    if (m_at == m_end || *m_at != '\n' || !indent_at(m_at + 1, m_end, level) || m_at + 1 + indent == m_end ||
        m_at[indent + 1] != '}') {
      return false;
    }
    m_at += indent + 2;
  } else if (!take_literal(m_at, m_end, "}")) {
    return false;
  }
  leave();
  return true;
}

bool TextReader::scan_record(const std::vector<detail::MemberScan>* members, std::size_t level, ItemSpans* spans) {
  return take_record(members, level, spans);
}

bool TextReader::scan_records(const std::vector<detail::MemberScan>* members, std::size_t level, bool not_default,
                              ItemSpans* spans) {
  const char* const open = m_at;
  if (take_literal(m_at, m_end, "[]")) {
    if (spans != nullptr) spans->arrays.emplace_back(open, 2);
    return !not_default;
  }
  if (!take_literal(m_at, m_end, "[\n") || !enter()) return false;
  for (;;) {
    if (!indent_at(m_at, m_end, level + 1)) return false;
    m_at += (level + 1) * 2;
    const char* const begin = m_at;
    if (!take_record(members, level + 1, nullptr)) return false;
    if (spans != nullptr) spans->items.push_back(std::string_view(begin, static_cast<std::size_t>(m_at - begin)));
    if (take_literal(m_at, m_end, ",\n")) continue;
    if (!take_literal(m_at, m_end, "\n")) return false;
    break;
  }
  if (!take_indent(level) || !take_literal(m_at, m_end, "]")) return false;
  if (spans != nullptr) spans->arrays.emplace_back(open, static_cast<std::size_t>(m_at - open));
  leave();
  return true;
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
