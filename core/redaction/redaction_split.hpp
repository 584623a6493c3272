// Places where a text can be cut so that redacting the pieces one by one
// gives exactly what redacting the whole text gives: a long input is then
// redacted and written piece by piece, each piece small enough to stay in the
// cache, with no second buffer of the input's size.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// The first offset `p` with `from <= p < text.size()` at which `text` can be
// cut, given that `begin <= from` is itself such an offset (or 0): no match of
// any rule, at any step of `redact_text`, reaches over `p`, so
// `redact_text(text.substr(begin, p - begin)) + redact_text(text.substr(p))`
// equals `redact_text(text.substr(begin))`. `npos` when there is none, or when
// the regular expression library treats line breaks in a way the proof does
// not cover. Only a line break between two visible ASCII characters qualifies,
// and only where no private key block, quoted JSON value or assignment could
// continue over it; a text without one is simply not cut.
[[nodiscard]] std::size_t find_redaction_split(std::string_view text, std::size_t begin, std::size_t from);

}  // namespace qm
