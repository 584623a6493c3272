// Record member tables: the error texts of record reads.
#include "core/base/record.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstring>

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

// Whether any byte of `word` is below 0x20, a backslash or 0x80 and above.
bool has_special_byte(std::uint64_t word) {
  const std::uint64_t low = (word - 0x20 * kOnes) & ~word;
  const std::uint64_t backslash = word ^ (0x5C * kOnes);
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((low | is_backslash) & kHighBits) != 0 || (word & kHighBits) != 0;
}

// Whether any byte of `word` is a control character, '"', '\\' or 0x80 and above.
bool has_unplain_byte(std::uint64_t word) {
  const std::uint64_t quote = word ^ (0x22 * kOnes);
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  return has_special_byte(word) || (is_quote & kHighBits) != 0;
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
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (has_unplain_byte(word)) return false;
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

std::string_view TextReader::kept_lead(std::string_view key, bool any, std::size_t level) {
  const auto matches = [&](const KeptLead& kept) {
    return kept.key == key.data() && kept.key_size == key.size() && kept.level == level && kept.any == any;
  };
  // The member after the last one found comes next in most records.
  std::size_t i = m_next_lead;
  if (i >= m_kept || !matches(m_leads[i])) {
    for (i = 0; i < m_kept && !matches(m_leads[i]); ++i) {
    }
    if (i == m_kept) return {};
  }
  m_next_lead = i + 1;
  return {m_lead_text + m_leads[i].offset, m_leads[i].size};
}

bool TextReader::take_key_lead(std::string_view key, bool any, std::size_t level) {
  if (const std::string_view kept = kept_lead(key, any, level); !kept.empty()) return take_exact(kept);
  char buffer[detail::kKeyLeadMax];
  const std::string_view lead = detail::key_lead(key, any, level, buffer);
  if (lead.empty()) return false;
  if (m_kept < kKeptLeads && lead.size() <= kKeptLeadBytes - m_kept_bytes) {
    std::memcpy(m_lead_text + m_kept_bytes, lead.data(), lead.size());
    m_leads[m_kept] = KeptLead{key.data(),
                               static_cast<std::uint16_t>(key.size()),
                               static_cast<std::uint16_t>(level),
                               static_cast<std::uint16_t>(m_kept_bytes),
                               static_cast<std::uint16_t>(lead.size()),
                               any};
    m_kept_bytes += lead.size();
    m_next_lead = ++m_kept;
  }
  return take_exact(lead);
}

bool TextReader::plain_string(std::string_view& out) {
  if (!take('"')) return false;
  const char* start = m_at;
  const char* p = start;
  // Eight bytes at a time while none needs a closer look, then byte by byte.
  while (m_end - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (has_unplain_byte(word)) break;
    p += 8;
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
  // Nineteen digits cannot overflow; only a longer number is checked digit by digit.
  const char* const unchecked_end = m_end - p > 19 ? p + 19 : m_end;
  std::uint64_t value = 0;
  for (; p != unchecked_end; ++p) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(*p)) - unsigned{'0'};
    if (digit > 9) break;
    value = value * 10 + digit;
  }
  if (p == first) return false;
  if (p == unchecked_end) {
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
