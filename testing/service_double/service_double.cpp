// The service double's public face: routes, faults, the request log and the
// scripting calls of each protocol, over the shared state.
#include "testing/service_double/service_double.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

// Holds the scripting side of the double and the state its modules share. A connection thread
// calls Impl::dispatch, which logs the request, picks a fault and copies out the handler to run,
// while the test changes or reads the same data through ServiceDouble. Impl::mutex guards routes,
// faults, the log, tokens and MCP settings; the methods ending in _locked expect their caller to
// hold it. `changed` wakes threads that wait for a delay, for the stop or for wake connections.
// Routes are installed before the server listens, and shutdown sets `stopping` before it joins
// threads.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, whatever the locale, so other bytes must be equal.
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "*" is a wildcard only as the pattern. Otherwise case counts, so "get" does not match "GET".
bool method_matches(std::string_view pattern, std::string_view method) { return pattern == "*" || pattern == method; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value: "a+b" gives "a b" and "%41" gives "A". A percent sign without two hex
// digits after it is kept as it stands, so "100%" stays "100%" and decoding never fails.
std::string form_decode_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- helpers shared by the modules ----

std::string random_token(std::string_view prefix, std::size_t bytes) {
  // There is no error to return from here, so a failed set-up ends the process.
  // ServiceDouble::start checks the same call first and reports the failure.
  if (sodium_init() < 0) std::abort();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // 12 random bytes encode to 16 characters, so the prefix "grant_" gives a token of 22. The
  // URL-safe alphabet needs no escaping in a query, and the extra NUL is cut off below.
  std::string encoded(sodium_base64_encoded_len(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  encoded.resize(encoded.size() - 1);
  return std::string(prefix) + encoded;
}

std::map<std::string, std::string> decode_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Empty pairs are skipped, so "a=1&&b" gives a = "1" and b = "".
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The text is split before it is decoded, so an escaped separator stays data: "a=x%26y" gives
    // a = "x&y". Only the first "=" splits a pair, and a repeated name keeps its last value.
    const std::string name = form_decode_part(pair.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string{} : form_decode_part(pair.substr(eq + 1));
    out[name] = value;
  }
  return out;
}

std::string form_encode(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // As an unsigned byte, a non-ASCII character prints as two hex digits each: "é" in UTF-8
    // becomes "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string utc_text(std::chrono::seconds offset) {
  // A negative offset gives a time in the past; the fraction of a second is not printed.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// ---- requests and responses ----

std::optional<std::string> DoubleRequest::header(std::string_view name) const {
  // The first header with the name wins, and the case of the name is ignored.
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::map<std::string, std::string> DoubleRequest::query_params() const { return decode_form(query); }
std::map<std::string, std::string> DoubleRequest::form_params() const { return decode_form(body); }

std::optional<std::string> DoubleRequest::bearer() const {
  const auto value = header("Authorization");
  // 7 is the length of "Bearer " with its space. A value of just that length has no token and
  // counts as missing.
  if (!value || value->size() <= 7 || !ascii_iequal(value->substr(0, 7), "Bearer ")) return std::nullopt;
  return value->substr(7);
}

DoubleResponse DoubleResponse::json(int status, const json::Value& body) {
  return DoubleResponse{status, {{"Content-Type", "application/json"}}, json::write_compact(body)};
}

DoubleResponse DoubleResponse::text(int status, std::string body, std::string content_type) {
  return DoubleResponse{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

DoubleResponse DoubleResponse::redirect(std::string location, int status) {
  return DoubleResponse{status, {{"Location", std::move(location)}}, {}};
}

DoubleResponse DoubleResponse::api_error(int status, std::string_view code, std::string_view message) {
  return json(status, json::Object{{"error", json::Object{{"code", code}, {"message", message}}}});
}

// The connection loop looks at `hold` before it writes, so the other fields of this response are
// never sent.
DoubleResponse DoubleResponse::held() {
  DoubleResponse response;
  response.hold = true;
  return response;
}

ToolResult ToolResult::text(std::string text) {
  return ToolResult{json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", std::move(text)}}}}}};
}

ToolResult ToolResult::error(std::string text) {
  ToolResult result = ToolResult::text(std::move(text));
  result.result.as_object().set("isError", true);
  return result;
}

// ---- shared state ----

ServiceDouble::Impl::Impl() = default;
ServiceDouble::Impl::~Impl() = default;

std::string ServiceDouble::Impl::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }
std::string ServiceDouble::Impl::mcp_url() const { return base_url() + std::string(kMcpPath); }

// The description goes into a quoted string without escaping, so it must not contain a double
// quote.
std::string bearer_challenge(const ServiceDouble::Impl& impl, std::string_view description) {
  return fmt::format(R"(Bearer error="invalid_token", error_description="{}", resource_metadata="{}{}")", description,
                     impl.base_url(), kResourceMetadataPath);
}

void ServiceDouble::Impl::add_route(Route route) {
  std::lock_guard lock(mutex);
  // A route with the same method, path and kind is replaced, so a test can override a built-in
  // route by adding its own.
  std::erase_if(routes, [&](const Route& r) {
    return r.method == route.method && r.path == route.path && r.prefix == route.prefix;
  });
  routes.push_back(std::move(route));
}

Dispatch ServiceDouble::Impl::dispatch(const DoubleRequest& request) {
  Dispatch out;
  std::lock_guard lock(mutex);
  // Logged before faults are looked at, so requests that are dropped or held are still counted.
  log.push_back(request);
  if (options.log_to_stderr) std::fprintf(stderr, "%s %s\n", request.method.c_str(), request.target.c_str());
  for (auto& entry : faults) {
    // A count of 0 is spent and skipped, a positive one drops by one per match, and a negative one
    // never runs out. With a count of 2 the first two matching requests get the fault and the
    // third does not.
    if (entry.fault.times == 0 || entry.path != request.path || !method_matches(entry.method, request.method)) {
      continue;
    }
    if (!entry.fault.body_contains.empty() && request.body.find(entry.fault.body_contains) == std::string::npos) {
      continue;
    }
    if (entry.fault.times > 0) --entry.fault.times;
    // Only the first matching fault applies. It is copied, because the list may change once the
    // lock is released.
    out.fault = entry.fault;
    break;
  }
  const Route* best = nullptr;
  for (const auto& route : routes) {
    if (!route.prefix && route.path == request.path && method_matches(route.method, request.method)) {
      // A route for the exact method wins over a "*" route.
      if (best == nullptr || best->method == "*") best = &route;
    }
  }
  // Prefix routes are tried only when no exact path matched, and the longest prefix wins:
  // "/files/cli/a" goes to "/files/cli/" rather than "/files/".
  if (best == nullptr) {
    for (const auto& route : routes) {
      if (route.prefix && request.path.starts_with(route.path) && method_matches(route.method, request.method) &&
          (best == nullptr || route.path.size() > best->path.size())) {
        best = &route;
      }
    }
  }
  // The handler is copied out and runs without the lock, so it may call methods that take the
  // lock, such as bearer_record.
  if (best != nullptr) out.handler = best->handler;
  // Hanging takes precedence over the HEAD-only mode. Both drop the fault, since its status or
  // close would otherwise come before the held answer.
  if (hung) {
    out.fault.reset();
    out.handler = [](const DoubleRequest&) { return DoubleResponse::held(); };
  } else if (head_only_front) {
    out.fault.reset();
    out.handler = [](const DoubleRequest& held) {
      return held.method == "HEAD" ? DoubleResponse::text(200, "") : DoubleResponse::held();
    };
  }
  return out;
}

bool ServiceDouble::Impl::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  // wait_for returns the value of `stopping`, so the result is true when the full delay has passed
  // and false when the double stops first.
  return !changed.wait_for(lock, delay, [&] { return stopping; });
}

void ServiceDouble::Impl::wait_for_stop() {
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stopping; });
}

std::optional<TokenRecord> ServiceDouble::Impl::bearer_record(std::string_view token) const {
  std::lock_guard lock(mutex);
  const auto it = oauth.tokens.find(std::string(token));
  if (it == oauth.tokens.end()) return std::nullopt;
  const TokenRecord& record = it->second;
  // A refresh token is not accepted as a bearer token, and a token is already expired at the exact
  // moment of expires_at.
  if (record.kind == TokenKind::refresh || record.revoked || record.expires_at <= std::chrono::system_clock::now()) {
    return std::nullopt;
  }
  return record;
}

bool ServiceDouble::Impl::refuses_as_revoked(std::string_view token) const {
  std::lock_guard lock(mutex);
  const auto it = oauth.tokens.find(std::string(token));
  // Tells a revoked token from an unknown one. With forgets_revocations set, the answer is false
  // for both.
  return !oauth.forgets_revocations && it != oauth.tokens.end() && it->second.kind != TokenKind::refresh &&
         it->second.revoked;
}

// The caller must hold the mutex. An empty family_id starts a new family; passing an existing one
// keeps the new pair within reach of revoke_family_locked.
IssuedSession ServiceDouble::Impl::issue_tokens_locked(const std::string& client_id, std::string family_id) {
  if (family_id.empty()) family_id = random_token("grant_", 12);
  const auto now = std::chrono::system_clock::now();
  IssuedSession session;
  session.client_id = client_id;
  session.family_id = family_id;
  session.access_token = random_token(kAccessTokenPrefix);
  session.refresh_token = random_token(kRefreshTokenPrefix);
  session.expires_in = oauth.access_lifetime.count();
  oauth.tokens[session.access_token] =
      TokenRecord{TokenKind::access, family_id, client_id, {}, {}, now + oauth.access_lifetime, false};
  oauth.tokens[session.refresh_token] =
      TokenRecord{TokenKind::refresh, family_id, client_id, {}, {}, now + oauth.refresh_lifetime, false};
  // Counts pairs, not tokens: one call stores two records but adds one here.
  ++oauth.tokens_issued;
  return session;
}

void ServiceDouble::Impl::revoke_family_locked(std::string_view family_id) {
  for (auto& [token, record] : oauth.tokens) {
    // Records are marked and not erased, so that refuses_as_revoked can still recognise the
    // tokens.
    if (record.family_id == family_id) record.revoked = true;
  }
}

// ---- ServiceDouble ----

ServiceDouble::ServiceDouble(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::expected<std::unique_ptr<ServiceDouble>, std::string> ServiceDouble::start() { return start(Options{}); }

std::expected<std::unique_ptr<ServiceDouble>, std::string> ServiceDouble::start(Options options) {
  if (sodium_init() < 0) return std::unexpected("The random source of the service double could not be initialised.");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  Impl* raw = impl.get();
  // Called by the wake hub to wake waiters. Taking and releasing the mutex first closes a gap: a
  // waiter that has just read too few connections but is not asleep yet would otherwise miss the
  // notification. The raw pointer stays valid because the Impl stays at its heap address when its
  // unique_ptr is moved.
  impl->wake = make_wake_hub([raw] {
    { std::lock_guard lock(raw->mutex); }
    raw->changed.notify_all();
  });
  install_oauth_routes(*impl);
  install_session_api_routes(*impl);
  install_mcp_routes(*impl);
  // From here on requests can arrive, so the wake hub and the built-in routes must already be in
  // place.
  auto server = start_http_server(*impl, options.port);
  if (!server) {
    impl->wake->stop();
    return std::unexpected(server.error());
  }
  impl->server = std::move(*server);
  return std::unique_ptr<ServiceDouble>(new ServiceDouble(std::move(impl)));
}

ServiceDouble::~ServiceDouble() {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  // Frees the threads in wait and wait_for_stop; without it the server's stop would wait forever
  // to join a held answer.
  m_impl->changed.notify_all();
  m_impl->server->stop();
  // The hub stops last, because a connection thread can still hand it a socket until the server
  // has joined them all.
  m_impl->wake->stop();
}

std::uint16_t ServiceDouble::port() const { return m_impl->port; }
std::string ServiceDouble::base_url() const { return m_impl->base_url(); }
std::string ServiceDouble::mcp_url() const { return m_impl->mcp_url(); }
std::string ServiceDouble::wake_socket_url() const {
  return fmt::format("ws://127.0.0.1:{}{}", m_impl->port, kWakeSocketPath);
}

void ServiceDouble::route(std::string method, std::string path, RouteHandler handler) {
  m_impl->add_route(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void ServiceDouble::route_prefix(std::string method, std::string prefix, RouteHandler handler) {
  m_impl->add_route(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void ServiceDouble::api_route(std::string method, std::string path, RouteHandler handler) {
  Impl* impl = m_impl.get();
  route(std::move(method), std::move(path), [impl, handler = std::move(handler)](const DoubleRequest& request) {
    const auto token = request.bearer();
    // The token is checked on each request, so one that expires or is revoked after the route was
    // added is refused from then on.
    if (!token || !impl->bearer_record(*token)) {
      return DoubleResponse::api_error(401, "invalid_token", "The access token is missing, expired or revoked.");
    }
    return handler(request);
  });
}

void ServiceDouble::set_fault(std::string method, std::string path, Fault fault) {
  std::lock_guard lock(m_impl->mutex);
  // A fault is identified by method, path and body_contains. Setting it again replaces it with a
  // fresh count and moves it behind the others, and earlier faults match first.
  std::erase_if(m_impl->faults, [&](const FaultEntry& e) {
    return e.method == method && e.path == path && e.fault.body_contains == fault.body_contains;
  });
  m_impl->faults.push_back(FaultEntry{std::move(method), std::move(path), std::move(fault)});
}

void ServiceDouble::clear_faults() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->faults.clear();
}

std::vector<DoubleRequest> ServiceDouble::requests() const {
  std::lock_guard lock(m_impl->mutex);
  // Returns a copy, so the caller can read it while further requests are logged.
  return m_impl->log;
}

std::vector<DoubleRequest> ServiceDouble::requests_to(std::string_view method, std::string_view path) const {
  std::vector<DoubleRequest> out;
  std::lock_guard lock(m_impl->mutex);
  for (const auto& request : m_impl->log) {
    // The path is compared without the query, and "*" as the method finds requests of every
    // method.
    if (request.path == path && method_matches(method, request.method)) out.push_back(request);
  }
  return out;
}

std::size_t ServiceDouble::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

void ServiceDouble::clear_log() {
  std::lock_guard lock(m_impl->mutex);
  m_impl->log.clear();
}

void ServiceDouble::set_authorize_mode(AuthorizeMode mode) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->oauth.authorize_mode = mode;
}

void ServiceDouble::set_authorize_issuer(std::optional<std::string> issuer) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->oauth.authorize_issuer = std::move(issuer);
}

void ServiceDouble::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(m_impl->mutex);
  // Applies to tokens issued later; existing ones keep the expiry set when they were made.
  m_impl->oauth.access_lifetime = lifetime;
}

void ServiceDouble::set_refresh_rotation(bool rotate) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->oauth.rotate_refresh = rotate;
}

IssuedSession ServiceDouble::issue_session() {
  std::lock_guard lock(m_impl->mutex);
  const std::string client_id = random_token("client_", 12);
  // The client is registered along with its tokens, so the session does not depend on an earlier
  // registration request.
  m_impl->oauth.clients[client_id] = OAuthClient{client_id, {}, {"authorization_code", "refresh_token"}, "none", {}};
  return m_impl->issue_tokens_locked(client_id, {});
}

void ServiceDouble::expire_access_tokens() {
  std::lock_guard lock(m_impl->mutex);
  const auto past = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (auto& [token, record] : m_impl->oauth.tokens) {
    // Refresh tokens keep their expiry, so a client can be tested on renewing its session.
    if (record.kind == TokenKind::access) record.expires_at = past;
  }
}

void ServiceDouble::revoke_family(std::string_view family_id) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->revoke_family_locked(family_id);
}

void ServiceDouble::set_forgets_revocations(bool forgets) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->oauth.forgets_revocations = forgets;
}

bool ServiceDouble::is_valid_bearer(std::string_view token) const { return m_impl->bearer_record(token).has_value(); }

std::vector<std::string> ServiceDouble::live_harness_grants() const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<std::string> live;
  const auto now = std::chrono::system_clock::now();
  for (const auto& [token, record] : m_impl->oauth.tokens) {
    // Uses the same rule as bearer_record: neither revoked nor expired.
    if (record.kind == TokenKind::harness && !record.revoked && record.expires_at > now) live.push_back(token);
  }
  return live;
}

std::size_t ServiceDouble::tokens_issued() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->oauth.tokens_issued;
}

void ServiceDouble::set_hung(bool hung) {
  std::lock_guard lock(m_impl->mutex);
  // Turning this off affects new requests only; those already held wait until the double stops.
  m_impl->hung = hung;
}

void ServiceDouble::set_head_only_front(bool head_only) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->head_only_front = head_only;
}

void ServiceDouble::set_mcp_era(McpEra era) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->mcp.era = era;
}

void ServiceDouble::set_mcp_reply_format(McpReplyFormat format) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->mcp.format = format;
}

void ServiceDouble::set_mcp_rejection_status(McpRejectionStatus status) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->mcp.rejection_status = status;
}

void ServiceDouble::set_discovery_ttl_ms(std::optional<std::uint64_t> ttl_ms) {
  std::lock_guard lock(m_impl->mutex);
  m_impl->mcp.discovery_ttl_ms = ttl_ms;
}

void ServiceDouble::add_tool(std::string name, ToolHandler handler, std::string description) {
  std::lock_guard lock(m_impl->mutex);
  auto& tools = m_impl->mcp.tools;
  // A tool of the same name is replaced, and the new one goes to the end of the list.
  std::erase_if(tools, [&](const McpTool& t) { return t.name == name; });
  tools.push_back(McpTool{std::move(name), std::move(description), std::move(handler)});
}

std::size_t ServiceDouble::wake_connections() const { return m_impl->wake->connections(); }

bool ServiceDouble::wait_for_wake_connections(std::size_t n, std::chrono::milliseconds deadline) {
  std::unique_lock lock(m_impl->mutex);
  // Returns true at once if enough connections are already open, and false if the deadline passes
  // first.
  return m_impl->changed.wait_for(lock, deadline, [&] { return m_impl->wake->connections() >= n; });
}

void ServiceDouble::push_wake_text(std::string text) { m_impl->wake->push(std::move(text), true); }
void ServiceDouble::push_wake_binary(std::string bytes) { m_impl->wake->push(std::move(bytes), false); }
void ServiceDouble::push_wake_ping() { m_impl->wake->ping(); }
void ServiceDouble::close_wake_connections(std::uint16_t code, std::string reason) {
  m_impl->wake->close(code, std::move(reason));
}
void ServiceDouble::drop_wake_connections() { m_impl->wake->drop(); }
std::vector<WakeMessage> ServiceDouble::wake_messages() const { return m_impl->wake->messages(); }

// Adds one GET route per file. Trailing slashes of the prefix are dropped, so "/releases/" and
// "/releases" both serve "/releases/manifest.json". Publishing again replaces equal paths, but a
// file that is absent from the new map is still served.
void ServiceDouble::publish_files(std::string_view prefix, const std::map<std::string, std::string>& files) {
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (const auto& [relative, bytes] : files) {
    // The handler keeps its own copy of the bytes, so the caller's map may go away.
    route("GET", base + "/" + relative,
          [bytes](const DoubleRequest&) { return DoubleResponse::text(200, bytes, "application/octet-stream"); });
  }
}

}  // namespace qm::testing
