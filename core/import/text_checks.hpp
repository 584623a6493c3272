// Small text rules of document import: Unicode white space, character counts
// and the binary-text test shared by Markdown input and the inventory scan.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm {

// Whether `cp` has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_space(char32_t cp);

// `text` (UTF-8) without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

// The number of Unicode scalar values of `text`, which must be valid UTF-8.
[[nodiscard]] std::size_t utf8_char_count(std::string_view text);

// Whether valid UTF-8 `text` holds a character that marks binary data: U+0000
// to U+001F other than tab, line feed, form feed and carriage return, or
// U+007F to U+009F.
[[nodiscard]] bool has_binary_character(std::string_view text);

}  // namespace qm
