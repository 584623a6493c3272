// JSON output and connection credentials of commands.
#include "cli/commands/common/json_output.hpp"

#include "core/auth/credentials.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

// Builds the JSON text that commands print and fetches the bearer they need for the service. The
// error envelope goes through the same pretty writer as ordinary records, so both end in one line
// feed. The credential lookup checks for a connection before it asks for a session, and each of
// its failures carries a finished output.
std::string to_pretty_json_line(const json::Value& value) {
  std::string out = json::write_pretty(value);
  out += '\n';
  return out;
}

CommandOutput json_error_output(const CommandOutput& output) {
  // Invalid UTF-8 is converted before trimming, so the envelope can be written whatever bytes the
  // failed command printed.
  const std::string message = json::is_valid_utf8(output.stderr_text)
                                  ? std::string(trim_unicode_whitespace(output.stderr_text))
                                  : std::string(trim_unicode_whitespace(lossy_utf8(output.stderr_text)));
  json::Object envelope;
  envelope.push_back("error", message);
  envelope.push_back("exit_code", output.exit_code);
  return CommandOutput{.stdout_text = to_pretty_json_line(envelope), .stderr_text = {}, .exit_code = output.exit_code};
}

std::expected<std::string, CredentialFailure> require_connection_credentials(bool refresh_forbidden) {
  // An empty url means there is no connection; the failure then carries no state, which sets it
  // apart from a credential problem.
  if (read_json_string(connection_manifest_path(), "url").empty()) {
    const auto damaged = damaged_connection_manifest();
    return std::unexpected(CredentialFailure{
        std::nullopt,
        usage_error(damaged ? "error: not connected: " + damaged->text() + ".\n"
                            : "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n")});
  }
  auto credential = resolve_session_credential(refresh_forbidden, std::nullopt);
  if (credential) return std::move(*credential);
  // One "error:" line for the failure; the lines after it continue it. The
  // words "no OAuth session" are what the desktop app reads as signed out.
  const auto damaged =
      credential.error().kind == CredentialState::signed_out ? damaged_session_file() : std::optional<DamagedRecord>();
  std::string text = credential.error().kind != CredentialState::signed_out ? session_error_message(credential.error())
                     : damaged
                         ? "error: not signed in (no OAuth session): " + damaged->text() + ".\n"
                         : std::string("error: not signed in (no OAuth session); run 'quillmesh login' to sign in.\n");
  // A session of another environment gets no sign-in advice. For the others the "Run:" line is
  // added only if the text does not name the login command yet: the plain signed-out text does, so
  // it gains the CI line alone.
  if (credential.error().kind != CredentialState::wrong_environment) {
    if (text.find("quillmesh login") == std::string::npos) text += "         Run: quillmesh login\n";
    text += "         CI/headless fallback: quillmesh login --token-env QUILLMESH_TOKEN\n";
  }
  return std::unexpected(CredentialFailure{credential.error(), usage_error(std::move(text))});
}

}  // namespace qm::cli
