// The UTF-8 check of configuration texts, with an error text that names the
// byte index of the first bad sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Nothing when `bytes` is well-formed UTF-8; else the decoding error's text,
// "invalid utf-8 sequence of N bytes from index I" or, for a sequence cut off
// by the end, "incomplete utf-8 byte sequence from index I".
[[nodiscard]] std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace qm
