// Relay API requests.
#include "cli/commands/telemetry/telemetry_api.hpp"

#include <sys/stat.h>

#include <chrono>

#include "cli/commands/common/json_output.hpp"
#include "cli/manifest_origin.hpp"
#include "core/auth/credentials.hpp"
#include "core/http/http_client.hpp"
#include "core/state/state_files.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm::cli {

// Gathers credential, origin and client in turn and stops at the first that fails, before anything
// is sent. An answer with an error status is still a value here; callers must check the status
// themselves.
std::expected<RelayApiResponse, std::string> relay_api_request(std::string_view method, std::string_view path,
                                                               const std::optional<json::Value>& body,
                                                               bool refresh_forbidden) {
  auto credential = require_connection_credentials(refresh_forbidden);
  // The credential check already words its failure for stderr, so its text is passed on unchanged.
  if (!credential) return std::unexpected(credential.error().output.stderr_text);
  const std::optional<std::string> origin = manifest_server_origin();
  if (!origin) return std::unexpected("invalid API origin");
  auto client = service::ServiceHttpClient::create(std::chrono::seconds(60));
  if (!client) return std::unexpected("could not create the HTTP client");
  service::ServiceRequest request;
  request.method = std::string(method);
  request.url = *origin + std::string(path);
  request.headers.emplace_back("Authorization", "Bearer " + *credential);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = serialize_relay_json(*body);
  }
  const std::string workspace = read_json_string(connection_manifest_path(), "workspace");
  // Without a workspace in the manifest the header is left out, not sent empty.
  if (!workspace.empty()) request.headers.emplace_back("X-Quillmesh-Workspace", workspace);
  auto response = client->send(request);
  if (!response) return std::unexpected(std::string(service::service_http_error_text(response.error())));
  return RelayApiResponse{response->status, std::move(response->body)};
}

bool revoke_relay_credential(std::string_view id, bool refresh_forbidden) {
  // The id is put into the URL path without escaping, so the check must come first; it also turns
  // an empty id away.
  if (!is_relay_credential_id(id)) return false;
  auto response =
      relay_api_request("DELETE", "/api/telemetry/v1/relay/config/" + std::string(id), std::nullopt, refresh_forbidden);
  // No response and a non-2xx status both give false, so callers treat the credential as still to
  // be revoked.
  return response && response->status >= 200 && response->status <= 299;
}

bool relay_sign_in_available() {
  struct stat st {};
  if (::stat(connection_manifest_path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const CredentialResult credential = resolve_session_credential(false, std::nullopt);
  if (credential) return true;
  const CredentialState kind = credential.error().kind;
  // Other failures mean a credential was found but cannot be used now, which still counts as a
  // sign-in.
  return kind != CredentialState::signed_out && kind != CredentialState::token_env_unset;
}

}  // namespace qm::cli
