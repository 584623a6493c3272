// The browser OAuth flow: registration, authorization page, loopback
// callback, code exchange.
#include "core/signin/browser_oauth.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/http/http_client.hpp"
#include "core/signin/callback_listener.hpp"
#include "core/state/origin.hpp"

namespace qm {
namespace {

// Signs the user in through the browser and turns the outcome into a session object. Both public
// entry points go through run_flow, which opens the loopback listener, registers a client, sends
// the browser to the authorization page, waits for the callback and trades the code for tokens.
// The redirect URI holds the listener's port, so the listener must be open before registration,
// and it stays open until run_flow returns. A failed step ends the flow with a line of text,
// except that a browser that does not start leaves the user to open the URL by hand.
constexpr std::chrono::milliseconds kRequestLimit{20000};
constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::string_view kRandomFailure = "the operating system could not generate OAuth random data";

std::string base64url(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts a terminating NUL: 16 bytes need 23 characters here, of which 22
  // remain after the resize.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Reads on until the buffer is full, since one read may give fewer bytes than asked for. An error
// or end of file leaves the loop instead of returning, so that the descriptor is closed on one
// path.
bool fill_from_urandom(unsigned char* buffer, std::size_t size) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == size;
}

// Asks until `size` bytes are there, as getrandom may return a part or be interrupted by a signal.
// A kernel without the call reports ENOSYS; the device then fills only the part still open.
bool fill_random(unsigned char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) return fill_from_urandom(buffer + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void write_notice(const BrowserOAuthOptions& options, std::string_view line) {
  if (options.notice) {
    options.notice(line);
    return;
  }
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// POSTs `body` and sorts the answer into the flow's messages.
struct Answer {
  long status = 0;
  std::string body;
};

// Returns an answer for a 2xx status only. `unreachable` opens the message when no answer came,
// `failed_prefix` the one for a redirect or any other status, so run_flow can pass the error on
// unchanged.
std::expected<Answer, std::string> post(const std::string& url, std::string content_type, std::string body,
                                        std::string_view unreachable, std::string_view failed_prefix) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", std::move(content_type));
  request.body = std::move(body);
  request.timeout = kRequestLimit;
  // Codes and verifiers travel here: never over a redirect, never in clear to a remote host.
  request.carries_secret = true;
  auto response = http_send(request);
  if (!response) {
    if (response.error().kind == HttpErrorKind::redirect) {
      return std::unexpected(fmt::format("{} (HTTP {}).", failed_prefix, response.error().status));
    }
    if (response.error().kind == HttpErrorKind::client) {
      return std::unexpected(std::string("could not initialize the OAuth client"));
    }
    // Which URL did not answer, why, and how long the sign-in waited for it.
    std::string detail = response.error().message;
    // Keeps only the reason, because the URL is named again below; 9 is the length of the
    // separator. A message ending in " failed: timed out." leaves "timed out.", and the loop below
    // takes off the full stop, since the text goes into parentheses.
    if (const auto at = detail.find(" failed: "); at != std::string::npos) detail.erase(0, at + 9);
    while (!detail.empty() && (detail.back() == '.' || detail.back() == '\n')) detail.pop_back();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kRequestLimit).count();
    return std::unexpected(fmt::format("{} at {} ({}; each request of the sign-in waits at most {} seconds)",
                                       unreachable, url, detail, seconds));
  }
  // Any 2xx passes, even with an empty body; run_flow turns down a body it cannot use.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(fmt::format("{} (HTTP {}).", failed_prefix, response->status));
  }
  return Answer{response->status, std::move(response->body)};
}

// The authorization endpoint's URL text, or nothing when it does not parse.
std::optional<std::string> authorize_endpoint(const std::string& issuer) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string text = issuer + "/authorize";
  char* serialised = nullptr;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &serialised, 0) == CURLUE_OK && serialised != nullptr) {
    out = serialised;
  }
  // Both calls run whether or not parsing worked: `serialised` is still null after a failure,
  // which curl_free accepts, and `out` holds its own copy of the text.
  curl_free(serialised);
  curl_url_cleanup(url);
  return out;
}

std::uint64_t unix_now_whole() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

struct FlowResult {
  json::Object session;
  std::string authorization_url;
};

// The issuer comes from the MCP URL, and the three endpoints are fixed paths under it: /register,
// /authorize and /token. `announce` changes only when and how the URL is shown to the user.
std::expected<FlowResult, std::string> run_flow(const std::string& mcp_url,
                                                const std::optional<std::string>& workspace_slug, bool announce,
                                                const BrowserOAuthOptions& options) {
  const std::optional<std::string> issuer = parse_server_origin(mcp_url);
  if (!issuer) return std::unexpected(std::string("invalid Quillmesh MCP URL"));

  auto listener = CallbackListener::open();
  if (!listener) return std::unexpected(listener.error());
  auto path_token = oauth_random_token(16);
  if (!path_token) return std::unexpected(path_token.error());
  // The same text goes into the registration, the authorization URL and the token exchange,
  // because OAuth requires them to match. The random path part lets handle_request tell the
  // callback from other requests to this port.
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback/{}", listener->port(), *path_token);

  auto state = oauth_random_token(24);
  if (!state) return std::unexpected(state.error());
  // 64 bytes become 86 characters, within the 43 to 128 that PKCE allows for a verifier. The
  // authorization URL carries only its hash.
  auto verifier = oauth_random_token(64);
  if (!verifier) return std::unexpected(verifier.error());
  const std::string challenge = pkce_code_challenge(*verifier);

  json::Object registration{
      {"client_name", "Quillmesh CLI"},
      {"redirect_uris", json::Array{redirect_uri}},
      {"grant_types", json::Array{"authorization_code", "refresh_token"}},
      {"response_types", json::Array{"code"}},
      {"scope", "mcp"},
      {"token_endpoint_auth_method", "none"},
  };
  // Held for the registration request alone and dropped before the wait for the browser; the token
  // exchange sets its own.
  std::optional<service::RequestDescription> described(std::in_place, "registering Quillmesh for sign-in");
  auto registered =
      post(*issuer + "/register", "application/json", json::write_compact(json::Value(registration)),
           "could not reach the Quillmesh OAuth registration endpoint", "Quillmesh OAuth registration failed");
  described.reset();
  if (!registered) return std::unexpected(registered.error());
  // Stays empty when the body is not JSON, is not an object or has no such member, so one check
  // below covers all three.
  std::string client_id;
  if (const auto parsed = json::parse(registered->body); parsed && parsed->is_object()) {
    client_id = json_string_member(parsed->as_object(), "client_id");
  }
  if (client_id.empty()) return std::unexpected(std::string("OAuth registration response did not include a client id"));

  const std::optional<std::string> endpoint = authorize_endpoint(*issuer);
  if (!endpoint) return std::unexpected(std::string("could not construct the OAuth authorization URL"));
  std::vector<std::pair<std::string, std::string>> query{
      {"response_type", "code"},
      {"client_id", client_id},
      {"state", *state},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"scope", "mcp"},
      {"resource", mcp_url},
  };
  if (workspace_slug) query.emplace_back("workspace", *workspace_slug);
  const std::string authorization_url = *endpoint + "?" + form_urlencode(query);

  if (announce) {
    write_notice(options, "Authorize the Quillmesh CLI by opening this URL in your browser:");
    write_notice(options, authorization_url);
  }
  // A browser program that starts may still never reach the page (SSH, no
  // desktop, a browser that fails at once): the URL is always shown before
  // the wait, so that the user can finish the sign-in by hand while the
  // listener waits within its time limit.
  if (!open_in_browser(authorization_url) || !announce) {
    // Starting the browser is the first operand, so it happens in both modes; with the operands
    // swapped, `!announce` would skip the call.
    write_notice(options, "Open this URL to sign in: " + authorization_url);
  }
  write_notice(options, "Waiting for the browser to finish signing in (press Ctrl-C to cancel)...");

  CallbackExpectation expectation;
  expectation.path_token = *path_token;
  expectation.state = *state;
  expectation.issuer = *issuer;
  expectation.retry_url = authorization_url;
  // handle_request builds the same cancel path from the path token, so the two must change
  // together.
  expectation.cancel_url = redirect_uri + "/cancel";
  expectation.time_limit = options.callback_time_limit;
  auto code = await_oauth_callback(*listener, expectation);
  if (!code) return std::unexpected(code.error());

  described.emplace("the sign-in's tokens");
  // The verifier leaves the process here for the first time. The server hashes it and compares the
  // result with the challenge sent earlier, which ties the code to this run.
  auto exchanged = post(*issuer + "/token", "application/x-www-form-urlencoded",
                        form_urlencode({{"grant_type", "authorization_code"},
                                        {"code", *code},
                                        {"redirect_uri", redirect_uri},
                                        {"client_id", client_id},
                                        {"code_verifier", *verifier},
                                        {"resource", mcp_url}}),
                        "could not reach the Quillmesh OAuth token endpoint", "Quillmesh OAuth token exchange failed");
  if (!exchanged) return std::unexpected(exchanged.error());
  const auto parsed = json::parse(exchanged->body);
  if (!parsed) return std::unexpected(std::string("OAuth token endpoint returned an invalid response"));
  // Null when the body is JSON but not an object. The access token is then empty and the flow
  // returns, so the uses of `answer` further down never meet a null pointer.
  const json::Object* answer = parsed->if_object();
  const std::string access_token = answer != nullptr ? json_string_member(*answer, "access_token") : std::string{};
  if (access_token.empty()) {
    return std::unexpected(std::string("OAuth token response did not include an access token"));
  }
  const std::string refresh_token = json_string_member(*answer, "refresh_token");
  const std::uint64_t lifetime = parse_expires_in(answer->find("expires_in"));
  const std::uint64_t now = unix_now_whole();
  // Compares before adding, because unsigned addition wraps. At 1700000000 a lifetime of 3600
  // gives 1700003600; a lifetime near the 64-bit maximum would wrap into the past and is held at
  // the maximum instead.
  const std::uint64_t expires_at = lifetime > std::numeric_limits<std::uint64_t>::max() - now
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + lifetime;
  const std::string grant_id = json_string_member(*answer, "grant_id");

  json::Object session;
  session.push_back("schema", 1);
  session.push_back("url", mcp_url);
  session.push_back("client_id", client_id);
  session.push_back("access_token", access_token);
  session.push_back("refresh_token", refresh_token);
  session.push_back("expires_at", static_cast<unsigned long long>(expires_at));
  session.push_back("updated_at", utc_now_text());
  if (!grant_id.empty()) session.push_back("family_id", grant_id);
  // The listener closes here, after the exchange; later connections are never answered.
  return FlowResult{std::move(session), authorization_url};
}

}  // namespace

// Base64url makes 4 characters of 3 bytes, so 24 bytes give 32 characters, and none of them needs
// escaping in a path or a query.
std::expected<std::string, std::string> oauth_random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (!fill_random(buffer.data(), buffer.size())) return std::unexpected(std::string(kRandomFailure));
  return base64url(buffer.data(), buffer.size());
}

std::string pkce_code_challenge(std::string_view verifier) {
  // Hashes the verifier's characters, not the random bytes behind them, because the server sees
  // only the text. The 32-byte digest becomes 43 characters.
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

std::uint64_t parse_expires_in(const json::Value* expires_in) {
  std::optional<std::uint64_t> seconds;
  if (expires_in != nullptr && expires_in->is_number()) {
    seconds = expires_in->to_u64();
  } else if (expires_in != nullptr && expires_in->is_string()) {
    std::string_view text = expires_in->as_string();
    // One plus sign is taken off: "+90" gives 90, while "++90" still holds a sign, fails the digit
    // test and ends as 3600.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::uint64_t value = 0;
    const bool digits_only = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only) {
      const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // Digits too large for 64 bits make from_chars report an error, so `seconds` stays empty and
      // the default applies.
      if (ec == std::errc() && ptr == text.data() + text.size()) seconds = value;
    }
  }
  return seconds.value_or(0) == 0 ? kDefaultLifetime : *seconds;
}

bool open_in_browser(const std::string& url) {
  ProcessSpec spec;
  const std::optional<std::string> browser = non_empty_var("BROWSER");
  spec.program = browser.value_or("/usr/bin/xdg-open");
  spec.args = {url};
  // Lets a text-mode browser use the terminal: it shares the keyboard, and its output is not
  // captured.
  spec.inherit_stdin = true;
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  return start_process(spec).has_value();
}

std::expected<std::pair<json::Object, std::string>, std::string> browser_oauth_login(
    const std::string& mcp_url, const std::optional<std::string>& workspace_slug, const BrowserOAuthOptions& options) {
  auto result = run_flow(mcp_url, workspace_slug, false, options);
  if (!result) return std::unexpected(result.error());
  return std::pair{std::move(result->session), std::move(result->authorization_url)};
}

std::expected<json::Object, std::string> authorize_environment_in_browser(const std::string& mcp_url,
                                                                          const BrowserOAuthOptions& options) {
  auto result = run_flow(mcp_url, std::nullopt, true, options);
  if (!result) return std::unexpected(result.error());
  return std::move(result->session);
}

}  // namespace qm
