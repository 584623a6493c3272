// The relay listener. The accept loop waits in the io_context without any
// timer, so an idle relay does not wake up. Each connection's head is read
// there too, within a short deadline, and checked for method, path and
// nonce; only a request that carries the nonce goes on to a connection
// thread, so that clients that never show it cannot take the places of
// those that do. Connection threads are started as requests arrive, up to
// the limit, and each serves the next waiting request until none has come
// for 2 s; a request that waits too long is answered 503 with a spread-out
// Retry-After. The head is parsed by the relay's own small rules (one
// request; a body by Content-Length or, without one, chunked), and the
// answer is written straight out with the relay's fixed header lines. Once
// the last request of a burst is done, the heap's free memory goes back to
// the system.
#include "core/telemetry/relay_listener.hpp"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/utf8_check.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connection answered on the accept thread (a refused head, a busy
// relay): its request is read and thrown away until the client closes or a
// short time passes, so that closing it does not reset the connection before
// the client read the answer.
struct RelayLingering {
  explicit RelayLingering(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
};

// A connection whose head is being read on the accept thread.
struct RelayIncoming {
  explicit RelayIncoming(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  std::string buffer;
  std::array<char, 4096> chunk{};
  bool done = false;
  std::list<std::shared_ptr<RelayIncoming>>::iterator at;
};

// A request with the nonce, waiting for a connection thread: its
// descriptor, the bytes read so far (the head, and what came with it) and
// when it began to wait.
struct RelayWaiting {
  int fd = -1;
  std::string received;
  std::chrono::steady_clock::time_point since;
};

struct RelayListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;  // requests waiting for or on a connection thread
  std::set<int> open_fds;  // their connections, cut on stop
  bool stopping = false;
  std::string failure;

  // Requests wait here for a connection thread; a thread that finds none
  // for a while ends, so an idle relay keeps none.
  std::deque<RelayWaiting> ready;
  std::condition_variable work;
  std::size_t workers = 0;
  std::size_t idle_workers = 0;
  std::minstd_rand jitter{std::random_device{}()};

  // On the io thread only: the accept loop, the heads being read (oldest
  // first), whether accepting waits for a head to end, connections answered
  // there and drained before they are closed, and the pending trim of the
  // heap.
  std::function<void()> accept;
  std::list<std::shared_ptr<RelayIncoming>> heads;
  bool accept_paused = false;
  asio::steady_timer pause_timer{io};
  std::set<std::shared_ptr<RelayLingering>> lingering;
  asio::steady_timer sweep_timer{io};
  bool sweep_scheduled = false;
  asio::steady_timer trim_timer{io};
  bool trim_scheduled = false;
};

namespace {

std::string_view reason_phrase(int status) {
  switch (status) {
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

// A connection's place among those served at once. It is given back as the
// answer goes out rather than once the connection is closed, so that a
// client that connects again as soon as it has read its answer finds its
// place free.
class Slot {
 public:
  explicit Slot(RelayListener::Impl& impl) : m_impl(impl) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  // Gives the place back; only the first call does.
  void release();

 private:
  RelayListener::Impl& m_impl;
  bool m_released = false;
};

// One connection being served: its descriptor and its place.
struct Connection {
  int fd;
  Slot& slot;
};

// Write failures are ignored: the client has gone.
void respond(Connection& conn, int status, const json::Object& body, int retry_after = 0) {
  const std::string bytes = format_relay_http_response(status, body, relay_http_date(), retry_after);
  const int fd = conn.fd;
  conn.slot.release();
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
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

// The answer a complete head gets before any of its body is read: 501, 404
// or 401 (counted), or nothing for a request that goes on.
struct HeadRefusal {
  int status = 0;
  json::Object body;
};
std::optional<HeadRefusal> refuse_head(const ParsedHead& request, RelayContext& ctx) {
  if (request.method != "POST") return HeadRefusal{501, error_body("unsupported_method")};
  if (!is_accepted_path(request.path)) return HeadRefusal{404, error_body("not_found")};
  const json::Value* nonce = ctx.config.find("nonce");
  const std::string_view expected = nonce && nonce->is_string() ? std::string_view(nonce->as_string()) : "";
  if (!relay_nonce_matches(request.header("x-quillmesh-relay-nonce").value_or(""), expected)) {
    ctx.drops.add("invalid_nonce", "missing or invalid local relay nonce");
    return HeadRefusal{401, error_body("invalid_nonce")};
  }
  return std::nullopt;
}

// Serves a request whose head (in `received`, with any bytes that came
// after it) has passed `refuse_head`.
void serve_connection(Connection& conn, RelayContext& ctx, const std::string& received) {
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
    ctx.drops.add("malformed_payload", "only OTLP JSON bodies are accepted");
    return respond(conn, 415, error_body("unsupported_media_type"));
  }
  const auto length_text = request.header("content-length");
  const auto coding = request.header("transfer-encoding");
  const std::optional<std::size_t> length = length_text ? parse_content_length(*length_text) : std::nullopt;
  const auto too_large = [&] {
    ctx.drops.add("payload_too_large", "bounded local relay body limit");
    respond(conn, 413, error_body("payload_too_large"));
  };
  const auto truncated = [&] {
    ctx.drops.add("malformed_payload", "request body was truncated");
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
        ctx.drops.add("malformed_payload", "chunked request body was malformed");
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
  auto parsed = json::parse(body);
  const std::string client = choose_relay_client(ctx.config, request.header("x-quillmesh-client").value_or(""));
  RelayUsageWalk walk;
  std::expected<json::Object, std::string> payload = std::unexpected(std::string());
  if (parsed) payload = extract_relay_usage_events(*parsed, json::Value(ctx.config), client, relay_utc_now(), &walk);
  parsed = json::Value();
  if (!payload) {
    ctx.drops.add("malformed_payload", "payload did not contain allowlisted usage metadata");
    return respond(conn, 400, error_body("malformed_payload"));
  }
  auto appended = ctx.queue.append(ctx.dir, ctx.config, std::move(*payload), &ctx.drops);
  if (!appended) {
    // Local storage failed: retryable, so the exporter keeps the data.
    return respond(conn, 503, error_body("queue_unavailable"), kRelayQueueRetrySeconds);
  }
  if (!appended->queued) {
    // A full queue: the exporter is asked to send again once the flusher
    // made room, instead of being told its data was taken.
    return respond(conn, 503, json::Object{{"accepted", false}, {"dropped", appended->dropped}, {"queued", false}},
                   kRelayQueueRetrySeconds);
  }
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

RelayListener::RelayListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

RelayListener::~RelayListener() = default;

RelayResult<std::unique_ptr<RelayListener>> RelayListener::bind(std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<RelayListener>(new RelayListener(std::move(impl)));
}

std::uint16_t RelayListener::port() const { return m_impl->port; }

namespace {

constexpr std::size_t kMaxLingering = 256;
constexpr auto kIdleThreadTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = kRelayHeadLimit + kRelayBodyLimit;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How long the oldest head is let be before a new connection pushes it out.
constexpr auto kHeadGrace = std::chrono::milliseconds(250);

void close_lingering(RelayListener::Impl& impl, const std::shared_ptr<RelayLingering>& l) {
  boost::system::error_code ignored;
  l->timer.cancel();
  l->socket.close(ignored);
  impl.lingering.erase(l);
}

void drain_lingering(RelayListener::Impl& impl, std::shared_ptr<RelayLingering> l) {
  l->socket.async_read_some(asio::buffer(l->sink), [&impl, l](boost::system::error_code ec, std::size_t n) {
    l->drained += n;
    if (ec || l->drained > kLingerBytes) return close_lingering(impl, l);
    drain_lingering(impl, l);
  });
}

// Answers on the io thread, without a connection thread or a read of the body.
void answer_here(RelayListener::Impl& impl, tcp::socket socket, int status, const json::Object& body,
                 int retry_after = 0) {
  const std::string bytes = format_relay_http_response(status, body, relay_http_date(), retry_after);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  // A fresh connection's send buffer takes the short answer whole.
  if (!ec) (void)::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (impl.lingering.size() >= kMaxLingering) {
    socket.close(ec);
    return;
  }
  auto l = std::make_shared<RelayLingering>(std::move(socket));
  impl.lingering.insert(l);
  l->timer.expires_after(kLingerTime);
  l->timer.async_wait([&impl, l](boost::system::error_code timer_ec) {
    if (!timer_ec) close_lingering(impl, l);
  });
  drain_lingering(impl, l);
}

// The Retry-After for a busy answer now; under the lock.
int busy_retry(RelayListener::Impl& impl) {
  return relay_busy_retry_seconds(impl.ready.size(), static_cast<std::uint32_t>(impl.jitter()));
}

// Once no connection is being served for a moment, the memory a burst took
// goes back to the system. Runs on the io thread.
void schedule_trim(RelayListener::Impl& impl) {
  if (impl.trim_scheduled) return;
  impl.trim_scheduled = true;
  impl.trim_timer.expires_after(std::chrono::milliseconds(500));
  impl.trim_timer.async_wait([&impl](boost::system::error_code ec) {
    impl.trim_scheduled = false;
    if (ec) return;
    bool idle = false;
    {
      const std::lock_guard lock(impl.mutex);
      idle = impl.active == 0;
    }
    if (idle) ::malloc_trim(0);
  });
}

void Slot::release() {
  if (m_released) return;
  m_released = true;
  const std::lock_guard lock(m_impl.mutex);
  RelayListener::Impl& impl = m_impl;
  if (--impl.active == 0 && !impl.stopping) asio::post(impl.io, [&impl] { schedule_trim(impl); });
  impl.idle.notify_all();
}

// Serves waiting requests one after the other, each completely, and ends
// once none has come for a while or the listener stops. A request that
// waited past the limit is told to come back later instead.
void connection_thread(RelayListener::Impl& impl, RelayContext& context) {
  std::unique_lock lock(impl.mutex);
  for (;;) {
    ++impl.idle_workers;
    const bool found = impl.work.wait_for(lock, kIdleThreadTime, [&] { return !impl.ready.empty() || impl.stopping; });
    --impl.idle_workers;
    if (!found || impl.ready.empty()) break;
    RelayWaiting next = std::move(impl.ready.front());
    impl.ready.pop_front();
    const bool too_late = Clock::now() - next.since > std::chrono::milliseconds(context.wait_limit_ms);
    const int retry = too_late ? busy_retry(impl) : 0;
    lock.unlock();
    {
      Slot slot(impl);
      Connection conn{next.fd, slot};
      if (too_late) {
        respond(conn, 503, error_body("relay_busy"), retry);
      } else {
        serve_connection(conn, context, next.received);
      }
      std::string().swap(next.received);
      ::shutdown(next.fd, SHUT_RDWR);
      // A connection closed without an answer gives its place back here.
    }
    lock.lock();
    impl.open_fds.erase(next.fd);
    ::close(next.fd);
    impl.idle.notify_all();
  }
  // The thread's cached blocks go back to the heap as it ends: trim again.
  if (--impl.workers == 0 && !impl.stopping) asio::post(impl.io, [&impl] { schedule_trim(impl); });
  impl.idle.notify_all();
}

// Answers 503 to the requests that waited past the limit for a connection
// thread, oldest first, and looks again when the next one is due. Runs on
// the io thread while requests wait.
void sweep_waiting(RelayListener::Impl& impl, RelayContext& context) {
  const auto limit = std::chrono::milliseconds(context.wait_limit_ms);
  std::vector<std::pair<int, int>> late;  // descriptor, Retry-After
  std::optional<Clock::time_point> next_due;
  {
    const std::lock_guard lock(impl.mutex);
    const Clock::time_point now = Clock::now();
    while (!impl.ready.empty() && now - impl.ready.front().since > limit) {
      late.emplace_back(impl.ready.front().fd, busy_retry(impl));
      impl.open_fds.erase(impl.ready.front().fd);
      impl.ready.pop_front();
      --impl.active;
    }
    if (!impl.ready.empty()) next_due = impl.ready.front().since + limit + std::chrono::milliseconds(1);
    if (impl.active == 0 && !impl.stopping) asio::post(impl.io, [&impl] { schedule_trim(impl); });
    impl.idle.notify_all();
  }
  for (const auto& [fd, retry] : late) {
    boost::system::error_code ec;
    tcp::socket socket(impl.io);
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    answer_here(impl, std::move(socket), 503, error_body("relay_busy"), retry);
  }
  impl.sweep_scheduled = next_due.has_value();
  if (!next_due) return;
  impl.sweep_timer.expires_at(*next_due);
  impl.sweep_timer.async_wait([&impl, &context](boost::system::error_code ec) {
    impl.sweep_scheduled = false;
    if (!ec) sweep_waiting(impl, context);
  });
}

// Queues a request with the nonce for a connection thread, starting one
// when none is free and the limit allows; answers 503 at once when too
// many wait already.
void hand_over(RelayListener::Impl& impl, RelayContext& context, tcp::socket socket, std::string received) {
  {
    std::unique_lock lock(impl.mutex);
    if (impl.stopping) return;
    if (impl.ready.size() >= kRelayMaxWaiting) {
      const int retry = busy_retry(impl);
      lock.unlock();
      answer_here(impl, std::move(socket), 503, error_body("relay_busy"), retry);
      return;
    }
    ++impl.active;
  }
  // The connection thread owns a plain descriptor, so nothing of the
  // io_context is touched off its thread.
  const int fd = ::dup(socket.native_handle());
  boost::system::error_code ignored;
  socket.close(ignored);
  if (fd < 0) {
    const std::lock_guard lock(impl.mutex);
    --impl.active;
    return;
  }
  bool spawn = false;
  {
    const std::lock_guard lock(impl.mutex);
    impl.open_fds.insert(fd);
    impl.ready.push_back(RelayWaiting{fd, std::move(received), Clock::now()});
    spawn = impl.ready.size() > impl.idle_workers && impl.workers < kRelayMaxConnections;
    if (spawn) ++impl.workers;
  }
  impl.work.notify_one();
  if (!impl.sweep_scheduled) {
    impl.sweep_scheduled = true;
    impl.sweep_timer.expires_after(std::chrono::milliseconds(context.wait_limit_ms + 1));
    impl.sweep_timer.async_wait([&impl, &context](boost::system::error_code ec) {
      impl.sweep_scheduled = false;
      if (!ec) sweep_waiting(impl, context);
    });
  }
  if (!spawn) return;
  try {
    std::thread([&impl, &context] { connection_thread(impl, context); }).detach();
  } catch (const std::system_error&) {
    // No thread could be started: a running thread takes the request, or
    // it is closed unanswered.
    const std::lock_guard lock(impl.mutex);
    --impl.workers;
    if (impl.workers == 0) {
      for (const RelayWaiting& waiting : impl.ready) {
        impl.open_fds.erase(waiting.fd);
        ::close(waiting.fd);
        --impl.active;
      }
      impl.ready.clear();
    }
  }
}

void resume_accept(RelayListener::Impl& impl) {
  if (!impl.accept_paused) return;
  impl.accept_paused = false;
  impl.pause_timer.cancel();
  impl.accept();
}

// Ends the reading of a head; the connection goes with `inc` unless its
// socket was moved on. `inc` is taken by value: it may be the very list
// entry that is erased here.
void end_head(RelayListener::Impl& impl, const std::shared_ptr<RelayIncoming> inc) {
  if (inc->done) return;
  inc->done = true;
  inc->timer.cancel();
  impl.heads.erase(inc->at);
  resume_accept(impl);
}

void drop_head(RelayListener::Impl& impl, const std::shared_ptr<RelayIncoming> inc) {
  end_head(impl, inc);
  boost::system::error_code ignored;
  inc->socket.close(ignored);
}

// A complete head: refused here, or handed to a connection thread.
void finish_head(RelayListener::Impl& impl, RelayContext& context, const std::shared_ptr<RelayIncoming>& inc,
                 std::size_t head_end) {
  end_head(impl, inc);
  const std::string_view head(inc->buffer.data(), head_end + 4);
  if (utf8_error_text(head)) {
    boost::system::error_code ignored;
    inc->socket.close(ignored);
    return;
  }
  if (auto refusal = refuse_head(parse_head(head.substr(0, head_end)), context)) {
    answer_here(impl, std::move(inc->socket), refusal->status, refusal->body);
    return;
  }
  hand_over(impl, context, std::move(inc->socket), std::move(inc->buffer));
}

void read_head(RelayListener::Impl& impl, RelayContext& context, std::shared_ptr<RelayIncoming> inc) {
  inc->socket.async_read_some(asio::buffer(inc->chunk),
                              [&impl, &context, inc](boost::system::error_code ec, std::size_t n) {
                                if (inc->done) return;
                                if (ec) return drop_head(impl, inc);
                                const std::size_t from = inc->buffer.size() < 3 ? 0 : inc->buffer.size() - 3;
                                inc->buffer.append(inc->chunk.data(), n);
                                const std::size_t end = inc->buffer.find("\r\n\r\n", from);
                                if (end != std::string::npos) return finish_head(impl, context, inc, end);
                                if (inc->buffer.size() > kRelayHeadLimit) return drop_head(impl, inc);
                                read_head(impl, context, inc);
                              });
}

// Starts reading the head of an accepted connection, within the head
// deadline; false when accepting should wait for a head to end first.
bool start_head(RelayListener::Impl& impl, RelayContext& context, tcp::socket socket) {
  auto inc = std::make_shared<RelayIncoming>(std::move(socket));
  impl.heads.push_back(inc);
  inc->at = std::prev(impl.heads.end());
  const int deadline_ms = std::min(context.head_deadline_ms, context.request_deadline_ms);
  inc->timer.expires_after(std::chrono::milliseconds(deadline_ms));
  inc->timer.async_wait([&impl, inc](boost::system::error_code ec) {
    if (!ec) drop_head(impl, inc);
  });
  read_head(impl, context, inc);
  if (impl.heads.size() < kRelayMaxHeads) return true;
  // Full: the oldest head goes once it had its moment; a client that sends
  // its head at once is never pushed out by one that trickles.
  const std::shared_ptr<RelayIncoming> oldest = impl.heads.front();
  if (Clock::now() - oldest->accepted >= kHeadGrace) {
    drop_head(impl, oldest);
    return true;
  }
  return false;
}

}  // namespace

int relay_busy_retry_seconds(std::size_t waiting, std::uint32_t random) {
  const std::size_t span = 2 + waiting / 64;
  return 1 + static_cast<int>(random % span);
}

RelayResult<void> RelayListener::serve(RelayContext& context) {
  Impl& impl = *m_impl;
  impl.accept = [&]() {
    impl.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a connection reset before it was accepted:
        // the relay keeps serving; anything else ends it.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system) ||
            ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          impl.accept();
          return;
        }
        const std::lock_guard lock(impl.mutex);
        impl.failure = ec.message();
        return;
      }
      {
        const std::lock_guard lock(impl.mutex);
        if (impl.stopping) {
          boost::system::error_code ignored;
          socket.close(ignored);
          return;
        }
      }
      if (start_head(impl, context, std::move(socket))) {
        impl.accept();
        return;
      }
      // Every head is young: the next connection waits in the backlog until
      // one ends or the oldest is old enough to be pushed out.
      impl.accept_paused = true;
      impl.pause_timer.expires_after(kHeadGrace);
      impl.pause_timer.async_wait([&impl](boost::system::error_code timer_ec) {
        if (timer_ec || !impl.accept_paused) return;
        if (!impl.heads.empty()) drop_head(impl, impl.heads.front());
        resume_accept(impl);
      });
    });
  };
  impl.accept();
  impl.io.run();
  std::unique_lock lock(impl.mutex);
  impl.stopping = true;
  for (const int fd : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
  impl.work.notify_all();
  impl.idle.wait(lock, [&] { return impl.active == 0 && impl.workers == 0; });
  if (!impl.failure.empty()) return std::unexpected(impl.failure);
  return {};
}

void RelayListener::stop() {
  Impl& impl = *m_impl;
  asio::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
    impl.trim_timer.cancel();
    impl.sweep_timer.cancel();
    impl.accept_paused = false;
    impl.pause_timer.cancel();
    for (const auto& inc : std::list(impl.heads)) drop_head(impl, inc);
    for (const auto& l : std::set(impl.lingering)) close_lingering(impl, l);
  });
}

}  // namespace qm
