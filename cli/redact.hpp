// `redact`: standard input to standard output through the redaction rules.
#pragma once

#include <cstddef>

namespace qm::cli {

// Runs `redact` with `word_count` words after it: any word is a usage error
// (2); otherwise reads all of standard input, which must be UTF-8 (else 1),
// and writes it redacted, exactly, with nothing added (0).
[[nodiscard]] int run_redact(std::size_t word_count);

}  // namespace qm::cli
