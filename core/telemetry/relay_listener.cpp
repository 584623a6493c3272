// The relay listener. The accept loop waits in the io_context without any
// timer, so an idle relay does not wake up; each accepted connection is read
// on its own thread with a 10 s limit per read. The head is parsed by the
// relay's own small rules (one request, a body only by Content-Length), and
// the answer is serialised by Beast with the relay's fixed header lines.
#include "core/telemetry/relay_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/utf8_check.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"

namespace qm {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct RelayListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t active = 0;
  std::set<int> open_fds;  // the connections being served, cut on stop
  bool stopping = false;
  std::string failure;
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

http::response<http::string_body> build_response(int status, const json::Object& body, std::string_view date) {
  http::response<http::string_body> res;
  res.version(10);
  res.result(static_cast<unsigned>(status));
  const std::string_view phrase = reason_phrase(status);
  res.reason(boost::beast::string_view(phrase.data(), phrase.size()));
  res.body() = serialize_relay_json(json::Value(body));
  res.set("Server", "quillmesh-local-relay/1 Python/3");
  res.set("Date", std::string(date));
  res.set("Content-Type", "application/json");
  res.set("Cache-Control", "no-store");
  res.set("Connection", "close");
  res.set("Content-Length", std::to_string(res.body().size()));
  return res;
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

// Reads at most one chunk, waiting at most the read limit; false at the end
// of the stream, on an error or when the limit passed.
bool read_chunk(int fd, std::string& buffer) {
  pollfd p{fd, POLLIN, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, kRelayReadTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return false;
  char chunk[kRelayReadSize];
  ssize_t n = 0;
  do {
    n = ::recv(fd, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Write failures are ignored: the client has gone.
void respond(int fd, int status, const json::Object& body) {
  const std::string bytes = format_relay_http_response(status, body, relay_http_date());
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void serve_connection(int fd, RelayContext& ctx) {
  std::string buffer;
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kRelayHeadLimit) return;
    if (!read_chunk(fd, buffer)) return;
  }
  const std::size_t head_length = head_end + 4;
  const std::string_view head(buffer.data(), head_length);
  if (utf8_error_text(head)) return;
  const ParsedHead request = parse_head(head.substr(0, head_end));
  if (request.method != "POST") return respond(fd, 501, error_body("unsupported_method"));
  if (!is_accepted_path(request.path)) return respond(fd, 404, error_body("not_found"));
  const json::Value* nonce = ctx.config.find("nonce");
  const std::string_view expected = nonce && nonce->is_string() ? std::string_view(nonce->as_string()) : "";
  if (!relay_nonce_matches(request.header("x-quillmesh-relay-nonce").value_or(""), expected)) {
    ctx.drops.add("invalid_nonce", "missing or invalid local relay nonce");
    return respond(fd, 401, error_body("invalid_nonce"));
  }
  const auto length_text = request.header("content-length");
  const std::optional<std::size_t> length = length_text ? parse_content_length(*length_text) : std::nullopt;
  if (!length || *length > kRelayBodyLimit) {
    ctx.drops.add("payload_too_large", "bounded local relay body limit");
    return respond(fd, 413, error_body("payload_too_large"));
  }
  while (buffer.size() < head_length + *length) {
    if (!read_chunk(fd, buffer)) {
      ctx.drops.add("malformed_payload", "request body was truncated");
      return respond(fd, 400, error_body("malformed_payload"));
    }
  }
  const std::string_view body(buffer.data() + head_length, *length);
  auto parsed = json::parse(body);
  const std::string client = choose_relay_client(ctx.config, request.header("x-quillmesh-client").value_or(""));
  std::expected<json::Object, std::string> payload = std::unexpected(std::string());
  if (parsed) payload = extract_relay_usage_events(*parsed, json::Value(ctx.config), client, relay_utc_now());
  if (!payload) {
    ctx.drops.add("malformed_payload", "payload did not contain allowlisted usage metadata");
    return respond(fd, 400, error_body("malformed_payload"));
  }
  auto appended = ctx.queue.append(ctx.dir, ctx.config, std::move(*payload), &ctx.drops);
  if (!appended) {
    // Local storage failed: retryable, so the exporter keeps the data.
    return respond(fd, 503, error_body("queue_unavailable"));
  }
  if (appended->queued) {
    return respond(fd, 202,
                   json::Object{{"accepted", true},
                                {"queued", true},
                                {"sequence", json::Value(static_cast<unsigned long long>(appended->sequence))}});
  }
  respond(fd, 202, json::Object{{"accepted", false}, {"dropped", appended->dropped}, {"queued", false}});
}

}  // namespace

std::string format_relay_http_response(int status, const json::Object& body, std::string_view date) {
  auto res = build_response(status, body, date);
  std::ostringstream stream;
  stream << res;
  return stream.str();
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

RelayResult<void> RelayListener::serve(RelayContext& context) {
  Impl& impl = *m_impl;
  std::function<void()> accept_next;
  accept_next = [&]() {
    impl.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        // Out of descriptors or a connection reset before it was accepted:
        // the relay keeps serving; anything else ends it.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system) ||
            ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          accept_next();
          return;
        }
        const std::lock_guard lock(impl.mutex);
        impl.failure = ec.message();
        return;
      }
      {
        std::unique_lock lock(impl.mutex);
        if (impl.stopping || impl.active >= kRelayMaxConnections) {
          lock.unlock();
          boost::system::error_code ignored;
          socket.close(ignored);
          accept_next();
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
        accept_next();
        return;
      }
      {
        const std::lock_guard lock(impl.mutex);
        impl.open_fds.insert(fd);
      }
      try {
        std::thread([&impl, &context, fd]() {
          serve_connection(fd, context);
          ::shutdown(fd, SHUT_RDWR);
          const std::lock_guard lock(impl.mutex);
          impl.open_fds.erase(fd);
          ::close(fd);
          --impl.active;
          impl.idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        // No thread could be started: this connection is closed unanswered.
        const std::lock_guard lock(impl.mutex);
        impl.open_fds.erase(fd);
        ::close(fd);
        --impl.active;
      }
      accept_next();
    });
  };
  accept_next();
  impl.io.run();
  std::unique_lock lock(impl.mutex);
  impl.stopping = true;
  for (const int fd : impl.open_fds) ::shutdown(fd, SHUT_RDWR);
  impl.idle.wait(lock, [&] { return impl.active == 0; });
  if (!impl.failure.empty()) return std::unexpected(impl.failure);
  return {};
}

void RelayListener::stop() {
  Impl& impl = *m_impl;
  asio::post(impl.io, [&impl] {
    boost::system::error_code ignored;
    impl.acceptor.close(ignored);
  });
}

}  // namespace qm
