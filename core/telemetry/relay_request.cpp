// One request of the relay's loopback endpoint, by the relay's own small
// rules: the head parsed and checked for method, path and nonce, the body
// read by Content-Length or, without one, chunked, reduced to allowlisted
// usage events and queued, and the answer written straight out with the
// relay's fixed header lines.
#include "core/telemetry/relay_request.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/utf8_check.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"

namespace qm {

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Request Entity Too Large";
    case 501:
      return "Unsupported method";
    default:
      return "Error";
  }
}

json::Object error_body(std::string_view code) { return json::Object{{"error", std::string(code)}}; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct ParsedHead {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, a later one replaces

  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
};

ParsedHead parse_head(std::string_view head) {
  ParsedHead out;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (first) {
      first = false;
      std::size_t i = 0;
      const auto token = [&]() {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        return std::string(line.substr(start, i - start));
      };
      out.method = token();
      out.path = token();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    bool replaced = false;
    for (auto& [n, v] : out.headers) {
      if (n == name) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) out.headers.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// An optional "+" and decimal digits; saturates far above the body limit.
std::optional<std::size_t> parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = std::min<std::size_t>(value * 10 + static_cast<std::size_t>(c - '0'), kRelayBodyLimit * 10);
  }
  return value;
}

bool is_accepted_path(std::string_view path) {
  return path == "/v1/logs" || path == "/v1/traces" || path == "/v1/metrics" || path == "/v1/usage";
}

using Clock = std::chrono::steady_clock;

// Reads at most `want` bytes, waiting at most until `deadline`; false at
// the end of the stream, on an error or when the deadline passed. Bytes that
// have already arrived are taken without waiting, so a body that streams in
// costs one call per read instead of a wait and a read.
bool read_chunk(int fd, std::string& buffer, Clock::time_point deadline, std::size_t want = kRelayReadSize) {
  const std::size_t had = buffer.size();
  // The room is not cleared first: the read fills what is kept of it.
  buffer.resize_and_overwrite(had + want, [](char*, std::size_t n) { return n; });
  const auto received = [&](ssize_t n) {
    buffer.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  };
  for (;;) {
    if (Clock::now() >= deadline) return received(0);
    ssize_t n = 0;
    do {
      n = ::recv(fd, buffer.data() + had, want, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0 || errno != EAGAIN) return received(n);  // EWOULDBLOCK is EAGAIN on Linux
    int rc = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return received(0);
      pollfd p{fd, POLLIN, 0};
      rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kRelayRequestDeadlineMs)));
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return received(0);
  }
}

// One request being served: its descriptor, and what runs just before its
// answer goes out.
struct Connection {
  int fd;
  const std::function<void()>& answering;
};

void respond(Connection& conn, int status, const json::Object& body, int retry_after = 0) {
  conn.answering();
  write_relay_answer(conn.fd, status, body, retry_after);
}

enum class BodyRead : std::uint8_t { ok, truncated, too_large, malformed };

// Decodes a chunked body that starts at `at` in `buffer` into `body`, at
// most the body limit of decoded bytes; chunk extensions and trailers are
// read past. The bytes already decoded are dropped from the buffer as it
// goes, so that it holds at most one chunk besides the head.
BodyRead read_chunked(int fd, std::string& buffer, std::size_t at, std::string& body, Clock::time_point deadline) {
  constexpr std::size_t kLineLimit = 4096;
  const auto line_end = [&](std::size_t limit) -> std::optional<std::size_t> {
    for (;;) {
      const std::size_t end = buffer.find("\r\n", at);
      if (end != std::string::npos) return end;
      if (buffer.size() - at > limit) return std::nullopt;
      if (!read_chunk(fd, buffer, deadline)) return std::string::npos;
    }
  };
  for (;;) {
    const auto end = line_end(kLineLimit);
    if (!end) return BodyRead::malformed;
    if (*end == std::string::npos) return BodyRead::truncated;
    std::string_view size_text(buffer.data() + at, *end - at);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 8) return BodyRead::malformed;
    std::size_t size = 0;
    for (const char c : size_text) {
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return BodyRead::malformed;
      }
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    at = *end + 2;
    if (size == 0) {
      // Trailer lines up to the empty line that ends the body.
      for (;;) {
        const auto trailer = line_end(kRelayHeadLimit);
        if (!trailer) return BodyRead::malformed;
        if (*trailer == std::string::npos) return BodyRead::truncated;
        const bool last = *trailer == at;
        at = *trailer + 2;
        if (last) return BodyRead::ok;
      }
    }
    if (size > kRelayBodyLimit - body.size()) return BodyRead::too_large;
    while (buffer.size() < at + size + 2) {
      if (!read_chunk(fd, buffer, deadline)) return BodyRead::truncated;
    }
    if (buffer.compare(at + size, 2, "\r\n") != 0) return BodyRead::malformed;
    body.append(buffer, at, size);
    at += size + 2;
    buffer.erase(0, at);
    at = 0;
  }
}

// Whether the last transfer coding is chunked (and nothing else is asked).
bool is_chunked(std::string_view codings) { return ascii_lower(trim(codings)) == "chunked"; }

// OTLP's binary encoding, which the relay does not decode.
bool is_protobuf(std::string_view content_type) {
  const std::string media = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  return media == "application/x-protobuf" || media == "application/protobuf";
}

// The key under which OTLP's partial-success answer counts what a request
// of `path` had rejected.
std::string_view rejected_key(std::string_view path) {
  if (path == "/v1/logs") return "rejectedLogRecords";
  if (path == "/v1/traces") return "rejectedSpans";
  if (path == "/v1/metrics") return "rejectedDataPoints";
  return "rejectedEvents";
}

// The Retry-After of a full or failing queue: spread over the seconds the
// flusher needs to make room, so that the exporters of a burst do not all
// come back in the same second.
int queue_retry_seconds() {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  return 1 + static_cast<int>(jitter() % static_cast<std::uint32_t>(kRelayQueueRetrySeconds));
}

// Counts a refused request before it is answered, so that a relay killed
// right after still has it on disk; drops that arrive together share a write.
void count_drop(RelayContext& ctx, std::string_view reason, std::string_view detail) {
  ctx.drops.add(reason, detail);
  ctx.health.record_state_write(ctx.drops.sync(ctx.dir));
}

void serve_connection(Connection& conn, RelayContext& ctx, std::string_view received) {
  const int fd = conn.fd;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ctx.request_deadline_ms);
  // A connection thread keeps its buffer from one request to the next, so
  // that a stream of large exports does not map and fault in fresh pages
  // for each; the memory goes when the thread ends after a quiet moment.
  thread_local std::string buffer;
  buffer.assign(received);
  const std::size_t head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  const std::size_t head_length = head_end + 4;
  const ParsedHead request = parse_head(std::string_view(buffer.data(), head_end));
  if (const auto type = request.header("content-type"); type && is_protobuf(*type)) {
    count_drop(ctx, "malformed_payload", "only OTLP JSON bodies are accepted");
    return respond(conn, 415, error_body("unsupported_media_type"));
  }
  // The relay stops: the request is not queued, and its exporter sends it
  // again, once, to the relay that starts next.
  const auto stopping = [&] { respond(conn, 503, error_body("relay_stopping"), queue_retry_seconds()); };
  const auto length_text = request.header("content-length");
  const auto coding = request.header("transfer-encoding");
  const std::optional<std::size_t> length = length_text ? parse_content_length(*length_text) : std::nullopt;
  const auto too_large = [&] {
    count_drop(ctx, "payload_too_large", "bounded local relay body limit");
    respond(conn, 413, error_body("payload_too_large"));
  };
  const auto truncated = [&] {
    // A stop cuts the reading of a body short: the exporter sends it again
    // to the next relay, so nothing is lost and nothing is counted.
    if (ctx.stopping.load()) return stopping();
    count_drop(ctx, "malformed_payload", "request body was truncated");
    respond(conn, 400, error_body("malformed_payload"));
  };
  std::string chunked_body;
  std::string_view body;
  if (!length_text && coding && is_chunked(*coding)) {
    switch (read_chunked(fd, buffer, head_length, chunked_body, deadline)) {
      case BodyRead::ok:
        break;
      case BodyRead::too_large:
        return too_large();
      case BodyRead::truncated:
        return truncated();
      case BodyRead::malformed:
        count_drop(ctx, "malformed_payload", "chunked request body was malformed");
        return respond(conn, 400, error_body("malformed_payload"));
    }
    std::string().swap(buffer);
    body = chunked_body;
  } else {
    if (!length || *length > kRelayBodyLimit) return too_large();
    // The whole body in one buffer, read as it arrives, each read taking
    // all that is there up to the end of the body.
    buffer.reserve(head_length + *length);
    while (buffer.size() < head_length + *length) {
      if (!read_chunk(fd, buffer, deadline, head_length + *length - buffer.size())) return truncated();
    }
    body = std::string_view(buffer.data() + head_length, *length);
  }
  // A full queue: the exporter is asked to send again once the flusher
  // made room, instead of being told its data was taken. Nothing is lost, so
  // the refusal is counted as a retry asked for, not as a drop, before it
  // goes out.
  const auto overflow = [&] {
    ctx.health.record_state_write(ctx.drops.sync(ctx.dir));
    respond(conn, 503, json::Object{{"accepted", false}, {"error", "queue_full"}, {"queued", false}},
            queue_retry_seconds());
  };
  if (ctx.stopping.load()) return stopping();
  if (ctx.queue.still_full(ctx.dir)) {
    // The queue took nothing since it was found full: the request is
    // refused as the append would refuse it, without the work of reducing
    // its body, which a burst of retries would spend while the uploads
    // make room.
    ctx.drops.add(kRelayRetryAskedReason, kRelayRetryAskedDetail);
    return overflow();
  }
  auto parsed = json::parse(body);
  const std::string client = choose_relay_client(ctx.config, request.header("x-quillmesh-client").value_or(""));
  RelayUsageWalk walk;
  std::expected<json::Object, std::string> payload = std::unexpected(std::string());
  if (parsed) payload = extract_relay_usage_events(*parsed, json::Value(ctx.config), client, relay_utc_now(), &walk);
  parsed = json::Value();
  if (!payload) {
    count_drop(ctx, "malformed_payload", "payload did not contain allowlisted usage metadata");
    return respond(conn, 400, error_body("malformed_payload"));
  }
  // Checked once more just before the commit: a request that passes here is
  // answered whatever follows, since the listener's stop leaves the sending
  // side of a request being served open and waits for its answer.
  if (ctx.stopping.load()) return stopping();
  auto appended = ctx.queue.append(ctx.dir, ctx.config, std::move(*payload), &ctx.drops);
  if (!appended) {
    // Local storage failed: retryable, so the exporter keeps the data.
    ctx.health.record_queue_write(appended.error());
    return respond(conn, 503, error_body("queue_unavailable"), queue_retry_seconds());
  }
  ctx.health.record_queue_write("");
  if (!appended->queued) return overflow();
  json::Object answer{{"accepted", true},
                      {"queued", true},
                      {"sequence", json::Value(static_cast<unsigned long long>(appended->sequence))}};
  if (walk.left_out > 0) {
    // OTLP's partial success: the exporter learns that records past the
    // hundred one request may carry were not taken.
    answer.set("partialSuccess",
               json::Object{{std::string(rejected_key(request.path)),
                             json::Value(static_cast<unsigned long long>(walk.left_out))},
                            {"errorMessage", "the local relay takes at most 100 records from one request"}});
  }
  respond(conn, 202, answer);
}

}  // namespace

std::string format_relay_http_response(int status, const json::Object& body, std::string_view date, int retry_after) {
  // The fixed header lines in their order, written straight into the answer.
  const std::string text = serialize_relay_json(json::Value(body));
  std::string out = fmt::format(
      "HTTP/1.0 {} {}\r\nServer: quillmesh-local-relay/1 Python/3\r\nDate: {}\r\nContent-Type: "
      "application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: {}\r\n",
      status, reason_phrase(status), date, text.size());
  if (retry_after > 0) out += fmt::format("Retry-After: {}\r\n", retry_after);
  out += "\r\n";
  out += text;
  return out;
}

std::string relay_http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool relay_nonce_matches(std::string_view given, std::string_view expected) {
  std::size_t diff = given.size() ^ expected.size();
  const std::size_t n = std::max(given.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0U;
    const auto b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0U;
    diff |= a ^ b;
  }
  return diff == 0;
}

RelayHeadCheck check_relay_head(std::string_view head, RelayContext& ctx) {
  if (utf8_error_text(head)) return {RelayHeadCheck::Outcome::close, 0, {}};
  const std::size_t end = head.find("\r\n\r\n");
  const ParsedHead request = parse_head(head.substr(0, end));
  // The relay's own health, asked for by `telemetry status` with the nonce.
  const bool health = request.method == "GET" && request.path == kRelayHealthPath;
  if (request.method != "POST" && !health) {
    return {RelayHeadCheck::Outcome::refuse, 501, error_body("unsupported_method")};
  }
  if (!health && !is_accepted_path(request.path)) {
    return {RelayHeadCheck::Outcome::refuse, 404, error_body("not_found")};
  }
  const json::Value* nonce = ctx.config.find("nonce");
  const std::string_view expected = nonce && nonce->is_string() ? std::string_view(nonce->as_string()) : "";
  if (!relay_nonce_matches(request.header("x-quillmesh-relay-nonce").value_or(""), expected)) {
    // Counted within a second by the flusher: a flood without the nonce
    // costs no write each, and the answer is not held up for one.
    if (!health) ctx.drops.add("invalid_nonce", "missing or invalid local relay nonce");
    return {RelayHeadCheck::Outcome::refuse, 401, error_body("invalid_nonce")};
  }
  if (health) return {RelayHeadCheck::Outcome::health, 200, {}};
  return {RelayHeadCheck::Outcome::serve, 0, {}};
}

void serve_relay_request(int fd, std::string_view received, RelayContext& ctx, const std::function<void()>& answering) {
  Connection conn{fd, answering};
  serve_connection(conn, ctx, received);
}

void write_relay_answer(int fd, int status, const json::Object& body, int retry_after) {
  const std::string bytes = format_relay_http_response(status, body, relay_http_date(), retry_after);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace qm
