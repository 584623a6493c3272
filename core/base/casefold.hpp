// The comparison key of names that match without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// `text` with both sharp s forms as "ss", A-Z lower-cased, and every
// character from U+00C0 up replaced by its full lower-case mapping; nothing
// else changes (no normalisation). `text` is UTF-8.
[[nodiscard]] std::string casefold_name(std::string_view text);

// Whether `a` and `b` are the same with A-Z taken as a-z and every other byte
// compared as it is (header names, key names).
[[nodiscard]] bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace qm
