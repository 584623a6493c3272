// The one cleaner of display texts taken from the service or the command-line
// program: room titles, statuses, event types, agent names, attention texts and
// notification titles and bodies pass through `sanitize_display_text` before
// the tray menu, the window, a desktop notification or a command shows them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// A short, single-line, redacted form of `text`, or none when nothing fit to
// show remains. None for an empty text, one over `max_input_bytes`, one that
// is not valid UTF-8, or one holding a control character (U+0000 to U+001F,
// U+007F to U+009F) or a bidirectional embedding, override or isolate
// control. White space and "&", "<", ">" become single spaces, "://" becomes
// a space, the text is trimmed, redacted, its white space collapsed, and its
// first `max_display_chars` characters are the answer (which ends in one
// space when the cut falls just after one).
[[nodiscard]] std::optional<std::string> sanitize_display_text(std::string_view text, std::size_t max_input_bytes,
                                                               std::size_t max_display_chars);

// `text` without the bytes past `max_bytes`, ending at the last character
// boundary at or before that limit (a cut never splits a UTF-8 sequence).
[[nodiscard]] std::string_view cut_at_character_boundary(std::string_view text, std::size_t max_bytes);

// `sanitize_display_text` of a text that may be longer than `max_input_bytes`:
// a long text is cut at a character boundary to that many bytes first, so a
// long title still shows its start instead of nothing.
[[nodiscard]] std::optional<std::string> sanitize_cut_display_text(std::string_view text, std::size_t max_input_bytes,
                                                                   std::size_t max_display_chars);

}  // namespace qm
