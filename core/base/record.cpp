// Record member tables: the error texts of record reads.
#include "core/base/record.hpp"

#include <fmt/format.h>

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

}  // namespace

bool TextReader::plain_string(std::string_view& out) {
  if (!take('"')) return false;
  const char* start = m_at;
  const void* quote = std::memchr(m_at, '"', static_cast<std::size_t>(m_end - m_at));
  if (quote == nullptr) return false;
  const char* close = static_cast<const char*>(quote);
  // Eight bytes at a time while none needs a closer look.
  const char* p = start;
  while (close - p >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    if (has_special_byte(word)) break;
    p += 8;
  }
  bool wide = false;
  for (; p != close; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // An escape or a control character is the general reader's to judge.
    if (c == '\\' || c < 0x20) return false;
    if (c >= 0x80) wide = true;
  }
  out = std::string_view(start, static_cast<std::size_t>(close - start));
  m_at = close + 1;
  return !wide || json::is_valid_utf8(out);
}

bool TextReader::whole_number(std::uint64_t& magnitude, bool& negative) {
  skip_space();
  negative = m_at != m_end && *m_at == '-';
  if (negative) ++m_at;
  if (m_at == m_end || *m_at < '0' || *m_at > '9') return false;
  const bool leading_zero = *m_at == '0';
  std::uint64_t value = 0;
  const char* first = m_at;
  while (m_at != m_end && *m_at >= '0' && *m_at <= '9') {
    const auto digit = static_cast<std::uint64_t>(*m_at - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    ++m_at;
  }
  // "01" is no JSON number; a fraction or an exponent is the general reader's.
  if (leading_zero && m_at - first > 1) return false;
  if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) return false;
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
