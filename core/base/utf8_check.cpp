// UTF-8 validation with positioned error texts.
#include "core/base/utf8_check.hpp"

#include <fmt/format.h>

#include <cstddef>

namespace qm {

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The allowed range of the second byte excludes overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      // A second byte of 0xA0 or more after 0xED would encode a surrogate: ED A0 80 is U+D800.
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Stray continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and everything from 0xF5 up end here.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // Bytes are checked in order, so a bad byte ahead of the cut wins: E2 28 at the end is
      // invalid, while E2 82 is incomplete.
      if (i + k >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      // Here k is the number of good bytes before the bad one: E2 82 41 reports 2 bytes.
      if (c < lo || c > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace qm
