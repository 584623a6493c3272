// The relay's conversations with the service other than uploads: the one
// authenticated request of the relay API, credential revocation and the
// sign-in probe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm::cli {

// A status and body of the relay API, whatever the status.
struct RelayApiResponse {
  std::uint16_t status = 0;
  std::string body;
};

// `method` on the manifest origin followed by `path`, with the session
// bearer, the manifest's workspace header and, with a body, its canonical
// JSON; 60 s for the whole request, no redirect followed, and a bearer only
// over https or to this machine. A connection or credential failure is an
// error text beginning "error:".
[[nodiscard]] std::expected<RelayApiResponse, std::string> relay_api_request(std::string_view method,
                                                                             std::string_view path,
                                                                             const std::optional<json::Value>& body,
                                                                             bool refresh_forbidden);

// Asks the service to revoke the relay credential `id`; true for a 2xx answer.
// An id that is not 1 to 128 of A-Z a-z 0-9 _ - is never sent.
[[nodiscard]] bool revoke_relay_credential(std::string_view id, bool refresh_forbidden);

// Whether a sign-in exists: a connection manifest and a credential that was
// found, even when it cannot be refreshed now.
[[nodiscard]] bool relay_sign_in_available();

}  // namespace qm::cli
