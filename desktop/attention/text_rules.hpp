// Text rules shared by the attention feed: UTF-8 walking, control and
// white-space classes, the identifier and timestamp checks, and the cleaning
// of display texts that come from the service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/redaction/display_text.hpp"

namespace qm::tray::attention {

// Decodes the code point at `pos` of `text`, advancing `pos`; none for an
// invalid sequence.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// U+0000 to U+001F and U+007F to U+009F.
[[nodiscard]] bool is_control_code_point(char32_t c);

// The space, the ASCII white-space controls and the Unicode space separators.
[[nodiscard]] bool is_unicode_space(char32_t c);

// Valid UTF-8 without control characters or white space of any kind.
[[nodiscard]] bool is_clean_token_text(std::string_view text);

// 1 to 160 bytes, unchanged by secret redaction, only ASCII letters, digits and
// "-.:@_". Answers a copy of the text when it passes.
[[nodiscard]] std::optional<std::string> validated_identifier(std::string_view text);

// The text trimmed of white space when it is 4 to 40 bytes of digits, space and
// "+-.:TZ"; none otherwise.
[[nodiscard]] std::optional<std::string> plausible_timestamp_text(std::string_view text);

// The one display text cleaner of the core library.
using qm::sanitize_cut_display_text;
using qm::sanitize_display_text;

// `sanitize_display_text` and `sanitize_cut_display_text` for the texts the
// tray shows, except that "&", "<" and ">" stay as written: the window shows
// them as text, the menu doubles "&" for its mnemonics, a notification's
// summary is plain text and its body is escaped where the service reads
// markup, so "Ship R&D release notes?" is shown as the service wrote it. A
// text that already holds one of the private-use stand-ins used on the way
// is cleaned by the core rule.
[[nodiscard]] std::optional<std::string> sanitize_shown_text(std::string_view text, std::size_t max_input_bytes,
                                                             std::size_t max_display_chars);
[[nodiscard]] std::optional<std::string> sanitize_cut_shown_text(std::string_view text, std::size_t max_input_bytes,
                                                                 std::size_t max_display_chars);

}  // namespace qm::tray::attention
