// `redact`: standard input to standard output through the redaction rules.
#pragma once

#include <cstddef>
#include <optional>

#include "cli/command_table.hpp"

namespace qm::cli {

// Runs `redact` with `word_count` words after it: any word is a usage error
// (2); otherwise reads all of standard input, which must be UTF-8 (else 1),
// and writes it redacted, exactly, with nothing added (0).
[[nodiscard]] int run_redact(std::size_t word_count);

// The `redact` row: `run_redact` with the number of words after `redact`.
[[nodiscard]] std::optional<CommandOutput> handle_redact(const CommandCall& call);

}  // namespace qm::cli
