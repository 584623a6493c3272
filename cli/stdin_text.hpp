// Standard input read whole into one string, for the commands that filter or
// parse what they are given.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "core/base/large_buffer.hpp"

namespace qm::cli {

enum class StdinRead { ok, too_large, failed };

// Reads standard input to its end into `out`, straight into the string's
// storage: sized from the file when it is one (from its current offset),
// else grown by doubling. More than `limit` bytes stop the read with
// `too_large`; `out` is empty unless the result is `ok`.
[[nodiscard]] StdinRead read_standard_input(std::string& out,
                                            std::size_t limit = std::numeric_limits<std::size_t>::max());

// Reads standard input to its end into `out` (replacing what it held),
// growing it without copying what it has read so far: the form for inputs of
// any size that are kept whole. A pipe is made larger (never smaller), and
// each region of `out` is one huge page only when the pipe shows that it will
// be filled. `failed` when a read fails or memory runs out.
[[nodiscard]] StdinRead read_standard_input(LargeBuffer& out);

}  // namespace qm::cli
