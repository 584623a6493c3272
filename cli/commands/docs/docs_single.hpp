// The pieces of a single-document import that tests reach directly.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// The prefix of the service's agent tokens: only requests made with one carry
// an idempotency key and may be sent twice.
inline constexpr std::string_view kAgentTokenPrefix = "qma_";

// Whether the `--folder` text is a UUID (optionally "urn:uuid:"-prefixed, in
// braces, hyphens anywhere).
[[nodiscard]] bool parse_urn_uuid(std::string_view text);

// The id of the one folder whose name matches `name`, or the exit code after
// the failure was written to `out`.
[[nodiscard]] std::expected<std::string, int> resolve_import_folder(std::string_view name, bool refresh_refused,
                                                                    CommandOutput& out);

// "docs-import-" and 32 lower-case hex digits of 16 random bytes.
[[nodiscard]] std::string new_idempotency_key();

// Whether a bearer `token` is an agent token, so that a create carries a key.
[[nodiscard]] bool token_wants_idempotency_key(std::string_view token);

// The create request as compact JSON.
[[nodiscard]] std::string create_document_request_json(std::string_view title, std::string_view content,
                                                       std::string_view review_mode,
                                                       const std::optional<std::string>& folder_id,
                                                       const std::optional<std::string>& key);

// Checks a create reply and prints it; returns 0 or 1.
int report_created_document(std::string_view result_text, bool json_output, CommandOutput& out);

}  // namespace qm::cli
