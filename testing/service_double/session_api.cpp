// The session API of the service double: child credentials ("harness
// grants") issued from a session's grant, and the revocation of a harness
// grant or of a whole grant family.
#include <array>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

using Impl = ServiceDouble::Impl;

// The harness names a grant can be issued for or revoked by. create_grant checks the JSON body
// against this list and revoke_harness the path; the match is exact and case-sensitive, so "Codex"
// gets 400 while "codex" passes.
constexpr std::array<std::string_view, 6> kHarnesses = {"claude", "codex", "grok", "hermes", "opencode", "openclaw"};
constexpr std::string_view kHarnessGrantsPath = "/api/session/harness-grants";
// Ends in a slash, unlike kHarnessGrantsPath, so revoke_family cuts the ID off at exactly this
// length while revoke_harness has to skip one character more.
constexpr std::string_view kFamiliesPath = "/api/session/grant-families/";

// Checks only the form of an ID: 1 to 128 ASCII letters, digits, "_" or "-". An ID with a slash,
// such as "a/b", fails, so a path with further segments gets 400. Whether the family exists is
// settled later by the scan over the tokens.
bool valid_family_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      return false;
    }
  }
  return true;
}

// The refusal of the request's bearer: "token_revoked" for a token the
// double revoked, unless it forgets revocations, else "invalid_token".
DoubleResponse unauthorized(const Impl& impl, const DoubleRequest& request) {
  if (const auto token = request.bearer(); token && impl.refuses_as_revoked(*token)) {
    return DoubleResponse::api_error(401, "token_revoked", "The access token was revoked.");
  }
  return DoubleResponse::api_error(401, "invalid_token", "The access token is missing, expired or revoked.");
}

DoubleResponse no_content() { return DoubleResponse{204, {}, {}}; }

// The record of the request's bearer when it is a session access token.
std::optional<TokenRecord> session_bearer(const Impl& impl, const DoubleRequest& request) {
  const auto token = request.bearer();
  if (!token) return std::nullopt;
  auto record = impl.bearer_record(*token);
  // A harness grant is a bearer too, but it is turned away here, so a child credential can neither
  // issue nor revoke harness grants. revoke_family skips this helper and accepts both kinds.
  if (!record || record->kind != TokenKind::access) return std::nullopt;
  return record;
}

// Checks the bearer first and the harness name second, so a request wrong in both gets 401. The
// new grant inherits family and client from the bearer's record, which is what lets revoke_family
// reach it later.
DoubleResponse create_grant(Impl& impl, const DoubleRequest& request) {
  const auto bearer = session_bearer(impl, request);
  if (!bearer) return unauthorized(impl, request);
  const auto body = json::parse(request.body);
  // A body that does not parse, one that is not an object and a missing "harness" all become a
  // null pointer here and share the 400 below. The pointer refers into `body`, which must stay
  // alive while it is used.
  const json::Value* harness = body && body->is_object() ? body->find("harness") : nullptr;
  if (harness == nullptr || !harness->is_string() ||
      std::find(kHarnesses.begin(), kHarnesses.end(), harness->as_string()) == kHarnesses.end()) {
    return DoubleResponse::api_error(400, "invalid_harness", "The harness name is invalid.");
  }
  const std::string name(harness->as_string());
  // The token is the credential and the key of its record in impl.oauth.tokens; the grant ID is
  // only a name for the grant, stored in the record and returned beside the token.
  const std::string token = random_token(kHarnessGrantPrefix);
  const std::string grant_id = random_token("grant_", 12);
  std::chrono::seconds lifetime{};
  {
    // Revoking the old grant and inserting the new one happen under one lock, so two simultaneous
    // requests for the same family and harness cannot leave two unrevoked grants.
    std::lock_guard lock(impl.mutex);
    // One child grant per harness: a new one replaces the previous.
    for (auto& [key, record] : impl.oauth.tokens) {
      if (record.kind == TokenKind::harness && record.family_id == bearer->family_id && record.harness == name) {
        // The record is marked, not erased, so the double still knows the replaced token. Grants
        // of other families and other harnesses keep working.
        record.revoked = true;
      }
    }
    lifetime = impl.oauth.harness_lifetime;
    impl.oauth.tokens[token] = TokenRecord{TokenKind::harness,
                                           bearer->family_id,
                                           bearer->client_id,
                                           name,
                                           grant_id,
                                           std::chrono::system_clock::now() + lifetime,
                                           false};
  }
  return DoubleResponse::json(201, json::Object{
                                       {"parentGrantId", bearer->family_id},
                                       {"grantId", grant_id},
                                       {"harness", name},
                                       {"accessToken", token},
                                       {"expiresAt", utc_text(lifetime)},
                                   });
}

// Revokes the caller's own grant for one harness: the family comes from the bearer and only the
// harness name from the path.
DoubleResponse revoke_harness(Impl& impl, const DoubleRequest& request) {
  const auto bearer = session_bearer(impl, request);
  if (!bearer) return unauthorized(impl, request);
  // The extra 1 skips the slash that the prefix route guarantees, so substr stays in range:
  // "/api/session/harness-grants/codex" gives "codex", and a path ending at the slash gives an
  // empty name, which is refused with 400.
  const std::string name = request.path.substr(kHarnessGrantsPath.size() + 1);
  if (std::find(kHarnesses.begin(), kHarnesses.end(), name) == kHarnesses.end()) {
    return DoubleResponse::api_error(400, "invalid_harness", "The harness name is invalid.");
  }
  bool found = false;
  std::lock_guard lock(impl.mutex);
  for (auto& [key, record] : impl.oauth.tokens) {
    // Grants revoked before do not count as found, so repeating a successful DELETE gets 404.
    // Expiry is not looked at: an expired but unrevoked grant still yields 204.
    if (record.kind == TokenKind::harness && record.family_id == bearer->family_id && record.harness == name &&
        !record.revoked) {
      record.revoked = true;
      found = true;
    }
  }
  if (!found) return DoubleResponse::api_error(404, "not_found", "No grant exists for this harness.");
  return no_content();
}

DoubleResponse revoke_family(Impl& impl, const DoubleRequest& request) {
  const auto token = request.bearer();
  const auto bearer = token ? impl.bearer_record(*token) : std::nullopt;
  if (!bearer) return unauthorized(impl, request);
  std::string family = request.path.substr(kFamiliesPath.size());
  // Must come before the format check: "current" would itself pass as a valid ID and then be
  // searched for literally.
  if (family == "current") family = bearer->family_id;
  if (!valid_family_id(family)) return DoubleResponse::api_error(400, "invalid_family_id", "The family ID is invalid.");
  // A family revoked already is as unknown as one never issued: the
  // service answers both alike.
  bool found = false;
  std::lock_guard lock(impl.mutex);
  for (auto& [key, record] : impl.oauth.tokens) {
    // The token kind is not tested, so session and harness records of the family go together. When
    // the family is the caller's own, the bearer of this very request is revoked as well.
    if (record.family_id == family && !record.revoked) {
      found = true;
      record.revoked = true;
    }
  }
  if (!found) return DoubleResponse::api_error(404, "not_found", "The grant family does not exist.");
  return no_content();
}

}  // namespace

void install_session_api_routes(Impl& impl) {
  Impl* p = &impl;
  // POST matches the exact path, while the two DELETE routes match by prefix and leave the rest of
  // the path to their handlers. The handlers keep a pointer to `impl`, which must outlive the
  // routes.
  impl.add_route(Route{"POST", std::string(kHarnessGrantsPath), false,
                       [p](const DoubleRequest& r) { return create_grant(*p, r); }});
  impl.add_route(Route{"DELETE", std::string(kHarnessGrantsPath) + "/", true,
                       [p](const DoubleRequest& r) { return revoke_harness(*p, r); }});
  impl.add_route(
      Route{"DELETE", std::string(kFamiliesPath), true, [p](const DoubleRequest& r) { return revoke_family(*p, r); }});
}

}  // namespace qm::testing
