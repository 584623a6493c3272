// What the service last answered about the active sign-in session, as the
// commands that asked it recorded: a refusal ("session-refusal.json" beside
// the session file) stands for the access token it was given to, until an
// answer accepts the session again. A refresh or a new sign-in replaces the
// token, and the refusal no longer applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The service refused the active session's current access token; `reason`
// is its outcome code ("credential_invalid", "invalid_grant", ...).
// Nothing is recorded without a session access token.
void record_session_refused(std::string_view reason);

// The service accepted the active session: a refusal recorded goes.
void record_session_accepted();

// The refusal recorded for the active session's current access token.
struct SessionRefusal {
  std::string reason;
  friend bool operator==(const SessionRefusal&, const SessionRefusal&) = default;
};
[[nodiscard]] std::optional<SessionRefusal> recorded_session_refusal();

// Whether an outcome code of the connection check means that the service
// refused the session's credential.
[[nodiscard]] bool is_session_refusal_code(std::string_view code);

}  // namespace qm
