// Token refresh and the private credential write.
#include "core/auth/token_refresh.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/auth/session_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/http/http_client.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDefaultLifetime = 3600;
// Applies only when the caller gives no deadline; it does not cap a deadline that lies further
// off.
constexpr std::chrono::milliseconds kRequestLimit{20000};

SessionCredentialState state(CredentialState kind) { return SessionCredentialState::of(kind); }

SessionCredentialState refused(std::string detail) {
  SessionCredentialState s = state(CredentialState::refresh_failed);
  s.detail = std::move(detail);
  return s;
}

// std::from_chars takes a leading minus but no plus, so one plus is dropped first: "+42" gives 42.
// The whole text must be used up, so "12s" gives nothing, and neither does a number too large for
// 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Works without the locale and leaves bytes outside A to Z alone, UTF-8 sequences included.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// An OAuth error code fit to be shown: a short word of ASCII letters, digits and "_.-".
bool is_showable_error_code(std::string_view code) {
  // The code comes from the server and ends up in a message for the user, so its length is limited
  // and line breaks and control characters are kept out.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// The state of an error answer of the token endpoint. A plain refusal says
// what the server answered, so that a failing service is not mistaken for a
// missing session.
SessionCredentialState error_answer_state(long status, const std::string& body) {
  const auto parsed = json::parse(body);
  std::string error;
  // A body that is no JSON object, such as an HTML error page, leaves the error empty, and the
  // status alone decides.
  if (parsed && parsed->is_object()) {
    const json::Object& answer = parsed->as_object();
    error = json_string_member(answer, "error");
    if (error == "invalid_grant") return state(CredentialState::invalid_grant);
    // The reason may stand only in prose, so all three members are searched: "invalid refresh
    // token" in the message is enough for invalid_grant.
    const std::string text = ascii_lower(error + " " + json_string_member(answer, "error_description") + " " +
                                         json_string_member(answer, "message"));
    if (text.find("revoked") != std::string::npos || text.find("invalid refresh") != std::string::npos) {
      return state(CredentialState::invalid_grant);
    }
  }
  // Tested after the body, so a 500 answer that names invalid_grant still counts as one.
  if (status >= 500) return refused(fmt::format("the authorization server failed (HTTP {}).", status));
  if (is_showable_error_code(error)) {
    return refused(fmt::format("the authorization server refused the refresh (HTTP {}, {}).", status, error));
  }
  return refused(fmt::format("the authorization server refused the refresh (HTTP {}).", status));
}

}  // namespace

std::optional<std::int64_t> token_expires_in(const json::Object& response) {
  const json::Value* value = response.find("expires_in");
  if (!value || value->is_null()) return kDefaultLifetime;
  if (const bool* b = value->if_bool()) return *b ? 1 : kDefaultLifetime;
  if (value->is_number()) {
    // A negative number is passed on as it is; the refresh rejects it later.
    if (const auto whole = value->to_i64()) return *whole == 0 ? kDefaultLifetime : *whole;
    const auto real = value->to_f64();
    if (!real || std::isnan(*real)) return kDefaultLifetime;
    const double truncated = std::trunc(*real);
    std::int64_t seconds = 0;
    // The bound is 2 to the power of 63. Converting a double outside the 64-bit range is undefined
    // behaviour, so such values are clamped before the cast. The largest 64-bit integer has no
    // exact double, hence the comparison with the power itself.
    if (truncated >= 9.2233720368547758e18) {
      seconds = std::numeric_limits<std::int64_t>::max();
    } else if (truncated <= -9.2233720368547758e18) {
      seconds = std::numeric_limits<std::int64_t>::min();
    } else {
      seconds = static_cast<std::int64_t>(truncated);
    }
    return seconds == 0 ? kDefaultLifetime : seconds;
  }
  if (const auto s = value->if_string()) {
    if (s->empty()) return kDefaultLifetime;
    // Zero is not replaced here: "0" gives 0, which ends the refresh, while the number 0 gives
    // 3600.
    return parse_i64(trim_unicode_whitespace(*s));
  }
  if (const json::Array* a = value->if_array()) {
    if (a->empty()) return kDefaultLifetime;
    return std::nullopt;
  }
  if (const json::Object* o = value->if_object()) {
    if (o->empty()) return kDefaultLifetime;
    return std::nullopt;
  }
  return std::nullopt;
}

IoResult<void> write_private_json_file(const std::string& path, const json::Object& object) {
  // The caller's object is const, so the members are copied, sorted and then moved into a new
  // object.
  std::vector<json::Object::Member> members(object.begin(), object.end());
  std::stable_sort(members.begin(), members.end(),
                   [](const json::Object::Member& a, const json::Object::Member& b) { return a.first < b.first; });
  json::Object sorted;
  sorted.reserve(members.size());
  for (auto& [key, value] : members) sorted.push_back(std::move(key), std::move(value));
  std::string text = json::write_pretty(json::Value(std::move(sorted)));
  text += '\n';
  // A bare file name has no parent part, so it is placed under "." to give the write a directory
  // to work in.
  const std::string target = parent_path(path).empty() ? join_path(".", path) : path;
  return write_file_atomic(target, text, AtomicWriteOptions{.mode = 0600, .create_parent = true, .parent_mode = 0700});
}

RefreshOutcome refresh_oauth_session(const std::string& path, bool refresh_forbidden,
                                     std::optional<Clock::time_point> deadline,
                                     std::optional<std::string_view> refused_token) {
  std::string root = oauth_lock_root().value_or(parent_path(path));
  if (root.empty()) root = ".";
  // The lock is held in a local until the function returns, so reading the session, asking the
  // server and writing the result form one step for other processes that take the same lock.
  auto lock = acquire_lock_dir(root, join_path(root, kSessionLockName), deadline);
  if (!lock) {
    // Other failures, such as a root that cannot be created, are not timeouts and give
    // refresh_failed.
    if (lock.error() == LockFailure::wait_expired && deadline)
      return std::unexpected(state(CredentialState::lock_timeout));
    return std::unexpected(state(CredentialState::refresh_failed));
  }

  // Read only once the lock is held; an earlier copy could contain a refresh token that another
  // process has since used up.
  auto session = read_json_object(path);
  if (!session) return std::unexpected(state(CredentialState::signed_out));

  // Another process may have refreshed while this one waited for the lock; a
  // token the service has refused is not taken however far its expiry lies.
  if (access_token_usable(*session, unix_now_seconds())) {
    std::string stored = json_string_member(*session, "access_token");
    // If "a" was refused and the file still holds "a", the refresh goes on. If it now holds "b",
    // another process has already replaced the token, and "b" is returned.
    if (!refused_token || stored != *refused_token) return stored;
  }

  const std::string refresh_token = json_string_member(*session, "refresh_token");
  const std::string client_id = json_string_member(*session, "client_id");
  const std::string url = json_string_member(*session, "url");
  const std::string issuer = issuer_of_mcp_url(url);
  // The request goes to the issuer derived from the URL. A stored issuer that differs means the
  // refresh token belongs to another server, so it is not sent. A session that names no issuer
  // passes.
  if (const std::string stored = json_string_member(*session, "issuer"); !stored.empty()) {
    if (trim_trailing_slashes(stored) != issuer) return std::unexpected(state(CredentialState::invalid_grant));
  }
  if (refresh_token.empty() || client_id.empty() || url.empty()) {
    return std::unexpected(state(CredentialState::signed_out));
  }
  // The last of the session checks, so expired_refreshable tells the caller that everything a
  // refresh needs is there.
  if (refresh_forbidden) return std::unexpected(state(CredentialState::expired_refreshable));

  std::chrono::milliseconds limit = kRequestLimit;
  if (deadline) {
    // Time spent waiting for the lock has already been used up at this point.
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(state(CredentialState::transport));
    // Rounding up keeps a short remainder from becoming a limit of zero: 0.4 ms gives 1 ms.
    limit = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(left));
  }

  HttpRequest request;
  request.url = issuer + "/token";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = form_urlencode({{"grant_type", "refresh_token"},
                                 {"refresh_token", refresh_token},
                                 {"client_id", client_id},
                                 {"scope", "mcp"},
                                 {"resource", url}});
  request.timeout = limit;
  // Puts the request under the rule that secrets do not travel over plain http to a remote host.
  request.carries_secret = true;
  const service::RequestDescription described("renewing the sign-in");
  auto response = http_send(request);
  if (!response) {
    // A refused URL or a redirect keeps its message, since it explains what is wrong with the
    // address. The other kinds become transport, which does not blame the session.
    switch (response.error().kind) {
      case HttpErrorKind::refused:
      case HttpErrorKind::redirect:
        return std::unexpected(refused(response.error().message));
      case HttpErrorKind::client:
      case HttpErrorKind::transport:
        return std::unexpected(state(CredentialState::transport));
    }
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(error_answer_state(response->status, response->body));
  }

  const auto parsed = json::parse(response->body);
  if (!parsed || !parsed->is_object()) return std::unexpected(state(CredentialState::refresh_failed));
  const json::Object& answer = parsed->as_object();
  const std::string access_token = json_string_member(answer, "access_token");
  // All checks of the answer come before the first change to the session, so a bad 200 answer
  // leaves the file as it was.
  if (access_token.empty()) return std::unexpected(state(CredentialState::refresh_failed));
  const auto lifetime = token_expires_in(answer);
  // A token with no lifetime left would be expired on arrival.
  if (!lifetime || *lifetime <= 0) return std::unexpected(state(CredentialState::refresh_failed));

  const std::string new_refresh = json_string_member(answer, "refresh_token");
  std::string scope = json_string_member(answer, "scope");
  // The scope comes from the answer, then from the stored session, then from the value that was
  // requested.
  if (scope.empty()) scope = json_string_member(*session, "scope");
  if (scope.empty()) scope = "mcp";
  // The object read from the file is changed in place, so members that are not set here are
  // written back as they were.
  session->set("access_token", access_token);
  // A rotated refresh token is stored in the same write as the new access
  // token, so it is never lost.
  session->set("refresh_token", new_refresh.empty() ? refresh_token : new_refresh);
  // The lifetime is relative and becomes an absolute time here, which later runs can compare with
  // their own clock.
  session->set("expires_at", unix_now_seconds() + static_cast<double>(*lifetime));
  session->set("updated_at", utc_now_text());
  session->set("issuer", issuer);
  session->set("scope", scope);
  if (!write_private_json_file(path, *session)) return std::unexpected(state(CredentialState::refresh_failed));
  return access_token;
}

}  // namespace qm
