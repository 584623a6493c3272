// Where a text can be cut for piecewise redaction.
//
// A cut at offset `p` is safe when no match and no attempt of any rule, at
// any step (each rule reads the text the rules before it wrote), reads over
// `p`. Then each rule finds in the two pieces exactly the matches it finds in
// the whole text, and the pieces' results joined are the whole result. The
// cut is a line break "\n" (or "\r\n") between two visible ASCII characters
// neither of which is ":" or "=", so that:
//
// - the white space around the break is the break alone; the rules' white
//   space runs that may span lines are "Bearer\s+" and the "\s*" around the
//   ":" or "=" of an assignment or member, and each needs "Bearer", ":" or
//   "=" right beside such a run, which the two characters rule out;
// - a YAML block scalar, whose later lines start with a blank (or are
//   blank), cannot continue over it;
// - look-behinds, "\b" and "^" at the start of the second piece see the
//   same as after the break, and look-aheads at the end of the first piece
//   stop at the break, which no look-ahead can pass;
// - a replacement never starts or ends with a character that would undo
//   this: replacements start with "[", "B", "q", "w", a quote or the match's
//   own first character, and end with "]", a quote or "@".
//
// Two kinds of match may still hold a line break anywhere: a private key
// block (the first rule, so it reads the input itself) and a quoted JSON
// value after a secret member name, whose string may hold raw line breaks.
// The first is followed from each "-----BEGIN " to where its body must end;
// the second by following the quotes: a value may be open from a quote that
// follows another quote, a ":" and white space, up to a quote that no
// earlier rule can remove or escape.
#include "core/redaction/redaction_split.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qm {

namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kKeyBegin = "-----BEGIN ";
constexpr std::string_view kKeyEnd = "-----END ";

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
bool is_visible(char c) { return c > ' ' && c < 0x7F; }

// The length of the white space character outside ASCII that starts at `i`
// (what "\s" matches with Unicode properties), or 0.
std::size_t unicode_space_length(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U; };
  const unsigned lead = at(i);
  const unsigned b1 = at(i + 1);
  const unsigned b2 = at(i + 2);
  if (lead == 0xC2) return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  if (lead == 0xE1) return (b1 == 0x9A && b2 == 0x80) || (b1 == 0xA0 && b2 == 0x8E) ? 3 : 0;
  if (lead == 0xE2) {
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
  }
  if (lead == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  return 0;
}

// The proof needs "." and the multi-line "^" to take every "\n" for a line
// break, which the library's default line break setting decides.
bool line_breaks_are_lf() {
  static const bool lf = [] {
    std::uint32_t newline = 0;
    if (pcre2_config(PCRE2_CONFIG_NEWLINE, &newline) < 0) return false;
    return newline == PCRE2_NEWLINE_LF || newline == PCRE2_NEWLINE_ANYCRLF || newline == PCRE2_NEWLINE_ANY;
  }();
  return lf;
}

bool ends_with_bearer(std::string_view text, std::size_t end) {
  constexpr std::string_view kWord = "bearer";
  if (end < kWord.size()) return false;
  for (std::size_t k = 0; k < kWord.size(); ++k) {
    char c = text[end - kWord.size() + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[k]) return false;
  }
  return true;
}

// Follows one piece of text from `begin` (a safe cut, or 0) through the
// candidate cuts, which come in increasing order.
class Splitter {
 public:
  Splitter(std::string_view text, std::size_t begin)
      : m_text(text), m_begin(begin), m_key_pos(begin), m_quote_pos(begin), m_line_pos(begin) {
    start_line(begin);
  }

  // Whether a cut at `p` (just after a "\n", `p < size`) is safe.
  bool safe(std::size_t p) {
    std::size_t brk = p - 1;
    if (brk > m_begin && m_text[brk - 1] == '\r') --brk;
    if (brk <= m_begin) return false;
    const char before = m_text[brk - 1];
    const char after = m_text[p];
    if (!is_visible(before) || !is_visible(after)) return false;
    if (before == ':' || before == '=' || after == ':' || after == '=') return false;
    if (ends_with_bearer(m_text, brk)) return false;
    follow_keys(p);
    if (m_key_end != kNone && m_key_end >= brk) return false;
    follow_quotes(p);
    return !m_inside;
  }

 private:
  // Private key blocks that start before `p`. A block's body takes only
  // characters of its class (a superset is taken here: ASCII letters, digits,
  // "+/=:,.-\", white space and anything outside ASCII) and stops at the
  // first "-----END "; the END line that may follow holds no line break.
  void follow_keys(std::size_t p) {
    while (m_key_pos < p) {
      const std::size_t found = m_text.substr(0, p).find(kKeyBegin, m_key_pos);
      if (found == kNone) break;
      // A block starting inside the body of the previous one ends where that
      // one does.
      if (m_key_end == kNone || found >= m_key_end) m_key_end = key_body_end(found + kKeyBegin.size());
      m_key_pos = found + 1;
    }
    // A "-----BEGIN " cannot hold the "\n" before `p`.
    m_key_pos = p;
  }

  std::size_t key_body_end(std::size_t i) const {
    for (; i < m_text.size(); ++i) {
      const char c = m_text[i];
      if (c == '-') {
        if (m_text.compare(i, kKeyEnd.size(), kKeyEnd) == 0) return i;
        continue;
      }
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || is_ascii_space(c) ||
          is_high(c) || std::string_view("+/=:,.\\").find(c) != std::string_view::npos) {
        continue;
      }
      return i;
    }
    return m_text.size();
  }

  // Quoted JSON values that may be open at `p`.
  void follow_quotes(std::size_t p) {
    const char* data = m_text.data();
    while (m_quote_pos < p) {
      const void* hit = std::memchr(data + m_quote_pos, '"', p - m_quote_pos);
      if (hit == nullptr) {
        m_quote_pos = p;
        break;
      }
      const auto quote = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      m_quote_pos = quote + 1;
      if (m_inside) {
        if (!closes(quote)) continue;
        m_inside = false;
      }
      const std::size_t open = value_opened_after(quote);
      if (open != kNone) {
        m_inside = true;
        m_quote_pos = open + 1;
      }
    }
  }

  // Where a value's opening quote stands when the quote at `quote` closes a
  // member name: white space, ":", white space and a quote ("\s" is taken
  // as ASCII white space or anything outside ASCII); the end of the text
  // when the text ends on the way.
  std::size_t value_opened_after(std::size_t quote) const {
    std::size_t j = quote + 1;
    auto skip = [&] {
      while (j < m_text.size() && (is_ascii_space(m_text[j]) || is_high(m_text[j]))) ++j;
    };
    skip();
    if (j >= m_text.size()) return m_text.size();
    if (m_text[j] != ':') return kNone;
    ++j;
    skip();
    if (j >= m_text.size()) return m_text.size();
    return m_text[j] == '"' ? j : kNone;
  }

  // Whether the quote at `quote` ends an open value in every rule's text: no
  // backslash before it, and no earlier rule can remove it: not on a line
  // that starts with a blank or after a YAML block indicator (the lines of a
  // block scalar go), not after a single quote on its line (a single-quoted
  // assignment value goes), not inside a run that holds "://" (URL
  // credentials go), and not right after a ":" or "=" (the opening quote of
  // an assignment value, which opens rather than closes) or at the start of
  // its line.
  bool closes(std::size_t quote) {
    if (m_text[quote - 1] == '\\') return false;
    scan_line_to(quote);
    if (m_blank_start || m_block_indicator || m_single_quote || m_url || m_last == 0) return false;
    return m_last != ':' && m_last != '=';
  }

  void start_line(std::size_t begin) {
    m_line_pos = begin;
    m_blank_start = begin < m_text.size() && (m_text[begin] == ' ' || m_text[begin] == '\t');
    m_block_indicator = false;
    m_single_quote = false;
    m_url = false;
    m_last = 0;
    m_colon = AfterColon::no;
  }

  // Brings the facts about the current line up to `end`.
  void scan_line_to(std::size_t end) {
    const char* data = m_text.data();
    if (const void* nl = ::memrchr(data + m_line_pos, '\n', end - m_line_pos); nl != nullptr) {
      start_line(static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1);
    }
    for (std::size_t i = m_line_pos; i < end;) {
      const char c = m_text[i];
      if (is_ascii_space(c)) {
        m_url = false;
        if (m_colon != AfterColon::no && (c == ' ' || c == '\t')) {
          m_colon = AfterColon::after_blanks;
        } else {
          m_colon = AfterColon::no;
        }
        ++i;
        continue;
      }
      if (is_high(c)) {
        if (const std::size_t length = unicode_space_length(m_text, i); length != 0) {
          m_colon = AfterColon::no;
          i += length;
          continue;
        }
      }
      if (c == '\'') m_single_quote = true;
      if ((c == '|' || c == '>') && m_colon == AfterColon::after_blanks) m_block_indicator = true;
      m_colon = c == ':' ? AfterColon::right_after : AfterColon::no;
      if (c == ':' && i + 2 < m_text.size() && m_text[i + 1] == '/' && m_text[i + 2] == '/') m_url = true;
      m_last = c;
      ++i;
    }
    m_line_pos = end;
  }

  std::string_view m_text;
  std::size_t m_begin;
  // Private key blocks: searched up to `m_key_pos`; where the body of the
  // last one found ends.
  std::size_t m_key_pos;
  std::size_t m_key_end = kNone;
  // Quotes: followed up to `m_quote_pos`; whether a value may be open.
  std::size_t m_quote_pos;
  bool m_inside = false;
  // The line of the last quote looked at, read up to `m_line_pos`.
  std::size_t m_line_pos;
  bool m_blank_start = false;
  bool m_block_indicator = false;
  bool m_single_quote = false;
  bool m_url = false;
  char m_last = 0;  // the last character that is not white space, 0 for none
  // Where the scan stands after a ":": right after it, or past the blanks that follow it.
  enum class AfterColon : std::uint8_t { no, right_after, after_blanks };
  AfterColon m_colon = AfterColon::no;
};

}  // namespace

std::size_t find_redaction_split(std::string_view text, std::size_t begin, std::size_t from) {
  if (!line_breaks_are_lf() || begin >= text.size()) return kNone;
  Splitter splitter(text, begin);
  // A cut right after a "\n" at `brk`.
  std::size_t brk = std::max(from, begin + 1) - 1;
  const char* data = text.data();
  while (brk < text.size()) {
    const void* hit = std::memchr(data + brk, '\n', text.size() - brk);
    if (hit == nullptr) return kNone;
    brk = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    const std::size_t p = brk + 1;
    if (p >= text.size()) return kNone;
    if (splitter.safe(p)) return p;
    brk = p;
  }
  return kNone;
}

}  // namespace qm
