// What commands share for their JSON output and their service credentials:
// the pretty JSON line, the JSON error envelope, and the bearer of the
// connection or the ready-made failure that tells the user how to connect.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cli/output.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// `value` as pretty JSON (two spaces a level) followed by one line feed.
[[nodiscard]] std::string to_pretty_json_line(const json::Value& value);

// The JSON error form of a failed result: standard output is the pretty JSON
// of {"error": <stderr without surrounding white space>, "exit_code": <code>}
// with a line feed, standard error empty, the same exit code.
[[nodiscard]] CommandOutput json_error_output(const CommandOutput& output);

// Why a command has no bearer: no connection (no `state`), or the credential
// state; `output` is the failure to print (exit code 2).
struct CredentialFailure {
  std::optional<SessionCredentialState> state;
  CommandOutput output;
};

// The bearer of the connection manifest's service, or the failure with the
// not-connected line or the credential message and the sign-in advice.
[[nodiscard]] std::expected<std::string, CredentialFailure> require_connection_credentials(bool refresh_forbidden);

}  // namespace qm::cli
