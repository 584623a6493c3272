// The recorded refusal of the sign-in session.
#include "core/service/session_refusal.hpp"

#include <unistd.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kRecordName = "session-refusal.json";

std::string record_path(const std::string& session_path) {
  const std::string dir = parent_path(session_path);
  return join_path(dir.empty() ? std::string(".") : dir, std::string(kRecordName));
}

// The fingerprint of the session's access token as grants store theirs;
// empty without a token.
std::string access_token_fingerprint(const std::string& session_path) {
  // The token is hashed and cut exactly as fingerprint_harness_grant does it, so the record can
  // identify a token without containing it.
  const std::string token = read_json_string(session_path, "access_token");
  return token.empty() ? std::string() : sha256_hex(token).substr(0, 16);
}

}  // namespace

// Each refusal overwrites the one before. The write's result is dropped, so callers cannot tell
// whether the refusal was stored.
void record_session_refused(std::string_view reason) {
  const std::string session_path = oauth_session_path();
  const std::string fingerprint = access_token_fingerprint(session_path);
  if (fingerprint.empty()) return;
  json::Object record;
  record.push_back("reason", std::string(reason));
  record.push_back("token_fingerprint", fingerprint);
  record.push_back("refused_at", utc_now_text());
  AtomicWriteOptions options;
  // Readable and writable by the owner only.
  options.mode = 0600;
  const std::string text = json::write_pretty(json::Value(std::move(record))) + "\n";
  (void)write_file_atomic(record_path(session_path), text, options);
}

// Having no record to remove is the normal case, so the result of unlink is ignored.
void record_session_accepted() { (void)::unlink(record_path(oauth_session_path()).c_str()); }

std::optional<SessionRefusal> recorded_session_refusal() {
  const std::string session_path = oauth_session_path();
  const auto record = read_json_object(record_path(session_path));
  if (!record) return std::nullopt;
  const std::string fingerprint = access_token_fingerprint(session_path);
  // If token A was refused and a refresh has since stored token B, the fingerprints differ and no
  // refusal is returned. The old file stays on disk without effect, since this function only
  // reads.
  if (fingerprint.empty() || json_string_member(*record, "token_fingerprint") != fingerprint) return std::nullopt;
  std::string reason = json_string_member(*record, "reason");
  // A record without a reason still counts as a refusal, so callers get a non-empty text.
  if (reason.empty()) reason = "refused";
  return SessionRefusal{std::move(reason)};
}

// An exact match on two codes. "invalid_grant" gives false here, although record_session_refused
// accepts it as a reason.
bool is_session_refusal_code(std::string_view code) {
  return code == "credential_invalid" || code == "client_authentication_failed";
}

}  // namespace qm
