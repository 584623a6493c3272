// The text rules of usage events: the sensitive pattern that keeps content
// and secrets on the machine, the form of an event's time stamp, and the
// trimming of attribute texts.
#pragma once

#include <string_view>

namespace qm {

// `c` with an ASCII capital letter lowered; every other byte as it is.
inline constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` names or holds content that must not leave the machine
// (prompts, messages, secrets, tool input and output, ...); matched without
// regard to case anywhere in the text. A text the pattern cannot be decided
// on counts as sensitive.
[[nodiscard]] bool matches_sensitive_pattern(std::string_view text);

// Whether `text` is an event time stamp: four digits, "-", two, "-", two,
// "T", 1 to 32 characters that are no white space, and a final "Z". A text
// the pattern cannot be decided on is not one.
[[nodiscard]] bool is_usage_timestamp(std::string_view text);

// False only when `text` cannot be an event time stamp; cheaper than
// `is_usage_timestamp`, for texts that are mostly something else.
[[nodiscard]] bool may_be_usage_timestamp(std::string_view text);

// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_usage_text(std::string_view text);

}  // namespace qm
