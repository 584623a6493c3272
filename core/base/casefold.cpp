// Case-folded comparison keys.
#include "core/base/casefold.hpp"

#include <utf8proc.h>

namespace qm {

// Builds comparison keys in one pass over the text, decoding a character at a time and appending
// its folded form, and compares ASCII names directly without building a key. "Straße" and
// "STRASSE" both give "strasse", so a key can have more characters than its text.
std::string casefold_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // Not UTF-8: keep the byte as it is.
      out.push_back(static_cast<char>(*p));
      // Only one byte is skipped, so decoding picks up again at the next valid character after a
      // bad one.
      ++p;
      --left;
      continue;
    }
    if (cp == 0x00DF || cp == 0x1E9E) {
      out += "ss";
    } else if (cp >= 'A' && cp <= 'Z') {
      out.push_back(static_cast<char>(cp - 'A' + 'a'));
    } else if (cp == 0x0130) {
      // The one unconditional lower-case mapping to several characters.
      out += "i\xCC\x87";
    } else if (cp >= 0x00C0) {
      utf8proc_uint8_t buf[4];
      const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    } else {
      // U+0080 to U+00BF, and ASCII other than A-Z, pass through as their source bytes.
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace qm
