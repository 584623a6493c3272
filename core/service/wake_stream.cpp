/*
 * Keeps a single-threaded WebSocket client running and turns what arrives into lines on standard
 * output. The outer loop in `wake_signal_stream` resolves a credential, parses the URL and calls
 * `attempt`, which follows redirects by giving each hop a fresh stream through `attempt_on`.
 * `Connection::run` then connects and upgrades, and `connected` reads and sends heartbeats until
 * something ends the connection. The result travels back up as an `AttemptOutcome`, which the loop
 * maps to an exit status, or to a status line and a wait. Only the retry delay is carried from one
 * attempt to the next.
 */
#include "core/service/wake_stream.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <type_traits>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/state/state_files.hpp"

namespace qm::wake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An incoming message above this size makes the read fail, which ends the connection with
// `read_failed`.
constexpr std::size_t kMaxMessageBytes = 67108864;
constexpr int kMaxRedirects = 3;

bool write_all(int fd, std::string_view bytes) { return write_all_to_fd(fd, bytes); }

// A monotonic sleep resumed with the remaining time when a signal interrupts it.
bool monotonic_sleep(milliseconds duration) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Whole seconds and the millisecond rest are added apart, so the nanosecond field stays below
  // one second as the call requires. For 1500 ms at tv_nsec 700000000 the sum is 1200000000, so
  // tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
  const auto total_ns = static_cast<long long>(deadline.tv_nsec) + (duration.count() % 1000) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(duration.count() / 1000 + total_ns / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(total_ns % 1000000000LL);
  // The deadline is absolute, so repeating the call after a signal does not lengthen the wait.
  // This function returns its error number directly and leaves errno alone.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
  return true;
}

std::optional<std::uint8_t> os_random_byte() {
  std::uint8_t byte = 0;
  for (;;) {
    const ssize_t got = ::getrandom(&byte, 1, 0);
    if (got == 1) return byte;
    // A signal before the byte arrives is no failure. Other errors give nothing, and the caller
    // then waits without jitter.
    if (got < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// How one connection attempt ended.
struct AttemptOutcome {
  // `signal_written` arises only with `once`. `redirect` is consumed inside `attempt`, and
  // `output_lost` means a line could not be written.
  enum Kind : std::uint8_t { connect_failed, disconnected, signal_written, output_lost, redirect } kind;
  std::string reason;
  std::string location;  // `redirect`
};

// Separates transport trouble, reported as `io_error`, from protocol or certificate trouble,
// reported as `handshake_failed`.
bool is_io_error(const beast::error_code& ec) {
  return ec.category() == boost::system::system_category() || ec == asio::error::eof ||
         ec == asio::error::would_block || ec == asio::error::try_again || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted;
}

struct Headers {
  std::string authorization;
  std::string workspace;
  // The URL the stream was started with. It stays the same across redirects and decides whether a
  // hop receives the credentials.
  SocketUrl origin;
};

bool same_origin(const SocketUrl& a, const SocketUrl& b) {
  return a.tls == b.tls && a.host == b.host && a.port == b.port;
}

// The Location of a redirect answer resolved against `base`.
std::string resolve_location(const SocketUrl& base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) {
    std::string text(location);
    // Redirects name HTTP schemes, while `parse_socket_url` accepts only the WebSocket ones, so
    // http becomes ws and https becomes wss. Any other scheme passes through and is refused by the
    // parser.
    if (text.starts_with("http://")) text = "ws://" + text.substr(7);
    if (text.starts_with("https://")) text = "wss://" + text.substr(8);
    return text;
  }
  std::string host = base.host.find(':') != std::string::npos ? "[" + base.host + "]" : base.host;
  std::string prefix = (base.tls ? "wss://" : "ws://") + host + ":" + base.port;
  if (location.starts_with("/")) return prefix + std::string(location);
  return prefix + "/" + std::string(location);
}

// One connection on a plain or TLS WebSocket stream: connect, upgrade, then
// read until the connection ends. Everything runs on `ioc` in the calling
// thread; every operation started here has completed (or been cancelled and
// drained) before the member that started it returns, so no handler outlives
// the locals it writes to.
template <typename Ws>
class Connection {
 public:
  static constexpr bool kTls = !std::is_same_v<Ws, websocket::stream<tcp::socket>>;

  Connection(asio::io_context& ioc, Ws& ws, const WakeStreamServices& services, bool once)
      : m_ioc(ioc), m_ws(ws), m_services(services), m_once(once) {}

  AttemptOutcome run(const SocketUrl& url, const Headers& headers) {
    // One deadline covers all the steps below. It is taken before the name lookup, so a slow
    // lookup uses up part of the time left for connecting.
    const auto deadline = Clock::now() + m_services.connect_limit;
    auto& socket = beast::get_lowest_layer(m_ws);

    // The name is resolved synchronously (the system resolver's own
    // time-outs bound it); Asio's asynchronous resolver runs the same lookup
    // on a thread of its own and gains nothing here.
    tcp::resolver resolver(m_ioc);
    beast::error_code ec;
    const tcp::resolver::results_type endpoints = resolver.resolve(url.host, url.port, ec);
    // No socket operation has started yet, so there is nothing to drain and `failed` is enough.
    if (ec) return failed("io_error");

    bool done = false;
    // Shared completion handler for the steps of this method. It writes to locals by reference, so
    // a step that misses the deadline must go through `abandon`, which drains the handler before
    // these locals die.
    const auto finished = [&](beast::error_code e) {
      ec = e;
      done = true;
    };
    asio::async_connect(socket, endpoints, [&](beast::error_code e, const tcp::endpoint&) { finished(e); });
    if (!pump(done, deadline)) return abandon("io_error");
    if (ec) return failed("io_error");

    if constexpr (kTls) {
      auto& ssl = m_ws.next_layer();
      // Sends the host name in the TLS handshake, so that a server with several names can pick the
      // right certificate. It must be set before the handshake starts.
      if (!SSL_set_tlsext_host_name(ssl.native_handle(), url.host.c_str())) return abandon("handshake_failed");
      // Chain verification alone would accept a valid certificate issued for another host. This
      // also ties the certificate to the name being connected to.
      ssl.set_verify_callback(asio::ssl::host_name_verification(url.host));
      done = false;
      ssl.async_handshake(asio::ssl::stream_base::client, finished);
      if (!pump(done, deadline)) return abandon("io_error");
      if (ec) return abandon(is_io_error(ec) ? "io_error" : "handshake_failed");
    }

    m_ws.read_message_max(kMaxMessageBytes);
    m_ws.auto_fragment(false);
    // A redirect to another scheme, host or port still connects, but without the bearer token and
    // the workspace header.
    const bool send_credentials = same_origin(url, headers.origin);
    // The decorator runs while the upgrade request is built, so it has to be installed before
    // `async_handshake`. The captured `headers` belongs to the caller and outlives the connection.
    m_ws.set_option(websocket::stream_base::decorator([&headers, send_credentials](websocket::request_type& request) {
      if (!send_credentials) return;
      request.set(http::field::authorization, headers.authorization);
      if (!headers.workspace.empty()) request.set("X-Quillmesh-Workspace", headers.workspace);
    }));
    websocket::response_type response;
    // The port is left out when it is the scheme's default: TLS on 443 gives just the host, TLS on
    // 8443 gives host:8443. IPv6 hosts get their brackets back.
    const std::string host_header = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) +
                                    ((url.port == (url.tls ? "443" : "80")) ? "" : ":" + url.port);
    done = false;
    m_ws.async_handshake(response, host_header, url.target, finished);
    if (!pump(done, deadline)) return abandon("io_error");
    if (ec) {
      const unsigned status = response.result_int();
      if (ec == websocket::error::upgrade_declined || (status != 0 && status != 101)) {
        if (status >= 300 && status < 400) {
          const auto location = response.find(http::field::location);
          if (location != response.end() && !location->value().empty()) {
            // The target is copied out before the socket is closed, and `attempt` opens the next
            // hop on a new stream. A 3xx answer without a Location falls through and is reported
            // by its number, such as http_302.
            std::string next(location->value());
            shut();
            return AttemptOutcome{AttemptOutcome::redirect, {}, std::move(next)};
          }
        }
        if (status != 0) return abandon("http_" + std::to_string(status));
      }
      return abandon(is_io_error(ec) ? "io_error" : "handshake_failed");
    }
    return connected();
  }

 private:
  static AttemptOutcome failed(std::string reason) {
    return AttemptOutcome{AttemptOutcome::connect_failed, std::move(reason), {}};
  }

  // Runs handlers until `done` is set or `deadline` passes; false when the
  // deadline came first.
  bool pump(const bool& done, Clock::time_point deadline) {
    // An `io_context` that has run out of work stays stopped, and would return at once without
    // running the handlers of the next operation.
    m_ioc.restart();
    while (!done) {
      // Zero handlers run means that the deadline passed or no work was left, so the flag itself
      // gives the answer.
      if (m_ioc.run_one_until(deadline) == 0) return done;
    }
    return true;
  }

  AttemptOutcome abandon(std::string reason) {
    shut();
    return failed(std::move(reason));
  }

  // The loop keeps at most one read and one write in flight. Handlers only record their result in
  // the locals, and the loop acts on it afterwards. Every way out passes through `shut`, because
  // pending handlers and the control callback refer to these locals.
  AttemptOutcome connected() {
    if (!m_services.write_line(wake_stream_status_line("connected", std::nullopt))) return close_with_lost();
    auto last_heartbeat = Clock::now();
    auto last_incoming = last_heartbeat;
    // Pings and pongs of the WebSocket layer count as incoming messages too.
    m_ws.control_callback(
        [&last_incoming](websocket::frame_type, beast::string_view) { last_incoming = Clock::now(); });

    beast::flat_buffer buffer;
    // `reading` and `writing` mean that an operation is in flight, while `read_done` and
    // `write_done` mean that its handler has run and its result awaits handling.
    bool reading = false;
    bool read_done = false;
    beast::error_code read_ec;
    bool writing = false;
    bool write_done = false;
    beast::error_code write_ec;
    const std::string heartbeat = "ping";
    // With the default interval of 45 s, a connection is given up after 90 s without anything
    // incoming.
    const auto silence_limit = 2 * m_services.heartbeat_interval;

    for (;;) {
      const auto now = Clock::now();
      // The interval counts from the completion of the previous heartbeat, and no second one
      // starts while a write is pending. The text buffer is a local declared outside the loop,
      // because it must outlive the asynchronous write.
      if (!writing && now - last_heartbeat >= m_services.heartbeat_interval) {
        if (!m_ws.is_open()) return end("heartbeat_send_failed");
        writing = true;
        write_done = false;
        m_ws.text(true);
        m_ws.async_write(asio::buffer(heartbeat), [&](beast::error_code e, std::size_t) {
          write_ec = e;
          write_done = true;
        });
      }
      if (!reading) {
        if (!m_ws.is_open()) return end("read_failed");
        reading = true;
        read_done = false;
        m_ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
          read_ec = e;
          read_done = true;
        });
      }
      // Wake at least every read time-out, and in time for the next
      // heartbeat and for the silence limit.
      auto wake_at = now + m_services.read_timeout;
      // While a heartbeat is being written, its due time already lies in the past. Including it
      // would make the wait return at once and the loop spin.
      if (!writing) wake_at = std::min(wake_at, last_heartbeat + m_services.heartbeat_interval);
      wake_at = std::min(wake_at, last_incoming + silence_limit);
      m_ioc.restart();
      // Control frames and partial reads can run handlers without finishing a message, so the wait
      // goes on towards the same `wake_at` until a flag is set.
      while (!read_done && !write_done && m_ioc.run_one_until(wake_at) > 0) {
      }
      if (write_done) {
        writing = false;
        write_done = false;
        if (write_ec) return end("heartbeat_send_failed");
        last_heartbeat = Clock::now();
      }
      if (read_done) {
        reading = false;
        read_done = false;
        // A closing handshake by the server is told apart from a connection that broke off.
        if (read_ec == websocket::error::closed) return end("server_closed");
        if (read_ec) return end("read_failed");
        last_incoming = Clock::now();
        const bool text = m_ws.got_text();
        const std::string message = beast::buffers_to_string(buffer.data());
        // The text has been copied out. Without emptying the buffer, the next message would be
        // appended to this one.
        buffer.consume(buffer.size());
        // Binary messages yield no line, but they have already refreshed `last_incoming` and so
        // keep the connection alive.
        if (!text) continue;
        const auto line = wake_signal_line(message);
        if (!line) continue;
        if (!m_services.write_line(*line)) return close_with_lost();
        if (m_once) {
          shut();
          return AttemptOutcome{AttemptOutcome::signal_written, {}, {}};
        }
        continue;
      }
      // A connection without any incoming message for two heartbeat
      // intervals is taken as half-open.
      if (Clock::now() - last_incoming >= silence_limit) return end("read_failed");
    }
  }

  // Closes the socket without a closing handshake and runs the cancelled
  // operations to their end, so none of their handlers is left behind.
  void shut() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(m_ws);
    socket.cancel(ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    m_ioc.restart();
    m_ioc.run();
    m_ws.control_callback();
  }

  AttemptOutcome end(std::string reason) {
    shut();
    return AttemptOutcome{AttemptOutcome::disconnected, std::move(reason), {}};
  }

  AttemptOutcome close_with_lost() {
    shut();
    return AttemptOutcome{AttemptOutcome::output_lost, {}, {}};
  }

  asio::io_context& m_ioc;
  Ws& m_ws;
  const WakeStreamServices& m_services;
  bool m_once;
};

// The verifying client context; none when OpenSSL cannot be had (the program
// loads it on first use) or memory runs out, which Asio reports by throwing.
std::optional<asio::ssl::context> tls_client_context() {
  try {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    // A certificate that does not chain to the default trust store fails the handshake. The host
    // name check is added per connection in `run`.
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const boost::system::system_error&) {
    return std::nullopt;
  }
}

// The `io_context` and the TLS context are declared before the stream that uses them, so they are
// destroyed after it. Each call starts with fresh ones, and no state leaks from one hop to the
// next.
AttemptOutcome attempt_on(const SocketUrl& url, const Headers& headers, const WakeStreamServices& services, bool once) {
  asio::io_context ioc;
  if (!url.tls) {
    websocket::stream<tcp::socket> ws(ioc);
    Connection<decltype(ws)> connection(ioc, ws, services, once);
    return connection.run(url, headers);
  }
  std::optional<asio::ssl::context> ctx = tls_client_context();
  if (!ctx) return AttemptOutcome{AttemptOutcome::connect_failed, "handshake_failed", {}};
  websocket::stream<asio::ssl::stream<tcp::socket>> ws(ioc, *ctx);
  Connection<decltype(ws)> connection(ioc, ws, services, once);
  return connection.run(url, headers);
}

// One attempt with its redirects.
AttemptOutcome attempt(const SocketUrl& origin, const Headers& headers, const WakeStreamServices& services, bool once) {
  SocketUrl url = origin;
  for (int hop = 0;; ++hop) {
    AttemptOutcome outcome = attempt_on(url, headers, services, once);
    if (outcome.kind != AttemptOutcome::redirect) return outcome;
    // Hops 0 to 3 may connect, so three redirects are followed and a fourth ends the attempt. This
    // also stops redirect loops.
    if (hop >= kMaxRedirects) return AttemptOutcome{AttemptOutcome::connect_failed, "handshake_failed", {}};
    // A relative location is resolved against the current hop, not against the original URL.
    auto next = parse_socket_url(resolve_location(url, outcome.location));
    if (!next) return AttemptOutcome{AttemptOutcome::connect_failed, "handshake_failed", {}};
    url = std::move(*next);
  }
}

}  // namespace

std::string wake_stream_status_line(std::string_view status, std::optional<std::string_view> reason) {
  json::Object line{{"schema", json::Value(json::Number{"1"})}, {"type", "status"}, {"status", std::string(status)}};
  if (reason) line.push_back("reason", std::string(*reason));
  return json::write_compact(line);
}

bool print_wake_stream_status(std::string_view status, std::optional<std::string_view> reason) {
  return write_all(STDOUT_FILENO, wake_stream_status_line(status, reason) + "\n");
}

std::string wake_stream_auth_error(const SessionCredentialState& failure) {
  if (failure.kind == CredentialState::wrong_environment) return wrong_environment_message(failure.environment);
  return "no OAuth session available for the wake-signal stream — run 'quillmesh login'.";
}

std::optional<std::string> wake_signal_line(std::string_view message) {
  // The answer to the "ping" heartbeat is not JSON, so it is dropped before parsing.
  if (message == "pong") return std::nullopt;
  auto parsed = json::parse(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* type = parsed->find("type");
  // Dropping these keeps the output unambiguous: a line of type `status` comes from this stream
  // and not from the service. A `type` that is not a string does not count, and the object is
  // passed on.
  if (type != nullptr && type->is_string() && type->as_string() == "status") return std::nullopt;
  return json::write_compact(*parsed);
}

// Starting from 1 the delays run 2, 4, 8, 16, 32, 60 and then stay at 60, as min(32, 30) x 2 is
// already 60.
std::uint64_t next_retry_delay(std::uint64_t delay_s) { return std::min<std::uint64_t>(delay_s, 30) * 2; }

// Adds up to a quarter of the delay: 1 s with r = 128 gives 32000 / 255 = 125 ms, and with r = 255
// the full 250 ms.
std::uint64_t wake_jitter_ms(std::uint64_t delay_s, std::uint8_t r) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(delay_s, std::uint64_t{250}, &product)) return kMax / 255;
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(product, std::uint64_t{r}, &scaled)) scaled = kMax;
  return scaled / 255;
}

bool valid_header_value(std::string_view value) {
  for (char c : value) {
    // As a plain char, a byte above 127 could be negative and would be refused as a control byte.
    // Such bytes are allowed here.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

std::optional<SocketUrl> parse_socket_url(std::string_view url) {
  SocketUrl out;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    url.remove_prefix(6);
  } else {
    return std::nullopt;
  }
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  // The fragment is dropped, as it is not part of what an HTTP request sends.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  for (char c : out.host) {
    if (static_cast<unsigned char>(c) <= 32 || c == '/' || c == '\\') return std::nullopt;
  }
  if (!port.empty()) {
    // At most five digits keeps the sum below 100000, so it cannot overflow before the range
    // check.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    // Written back from the number, so a port such as 0443 becomes 443 and compares equal in
    // `same_origin`.
    out.port = std::to_string(value);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  return out;
}

WakeStreamServices default_wake_stream_services() {
  WakeStreamServices services;
  services.resolve_credential = [](bool refresh_forbidden) {
    return resolve_session_credential(refresh_forbidden, std::nullopt);
  };
  services.wait = monotonic_sleep;
  services.random_byte = os_random_byte;
  services.write_line = [](std::string_view line) { return write_all(STDOUT_FILENO, std::string(line) + "\n"); };
  services.write_error = [](std::string_view text) { (void)write_all(STDERR_FILENO, text); };
  return services;
}

int wake_signal_stream(std::string_view socket_url, bool once, bool refresh_forbidden) {
  return wake_signal_stream(socket_url, once, refresh_forbidden, default_wake_stream_services());
}

int wake_signal_stream(std::string_view socket_url, bool once, bool refresh_forbidden,
                       const WakeStreamServices& services) {
  std::uint64_t delay_s = 1;
  // Waits the given seconds plus jitter, which spreads out clients that lost their connection
  // together. At the longest delay of 60 s this is 60000 to 75000 ms. Without a random byte the
  // wait still takes place.
  auto backoff = [&](std::uint64_t seconds) {
    const std::optional<std::uint8_t> r = services.random_byte();
    const std::uint64_t jitter = r ? wake_jitter_ms(seconds, *r) : 0;
    constexpr std::uint64_t kCapMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
    const std::uint64_t total = std::min(kCapMs, seconds * 1000 + jitter);
    return services.wait(milliseconds(static_cast<milliseconds::rep>(total)));
  };
  const auto status = [&](std::string_view word, std::string_view reason) {
    return services.write_line(wake_stream_status_line(word, reason));
  };

  for (;;) {
    std::string reason;
    // Resolved anew on every round, so a sign-in made while the stream is waiting is picked up by
    // the next attempt.
    const CredentialResult credential = services.resolve_credential(refresh_forbidden);
    // Retrying is pointless here, so this ends the stream even without `once`, with a message on
    // standard error and no status line.
    if (!credential && credential.error().kind == CredentialState::wrong_environment) {
      services.write_error("error: " + wake_stream_auth_error(credential.error()) + "\n");
      return 2;
    }
    std::optional<SocketUrl> url = parse_socket_url(socket_url);
    if (!credential) {
      reason = "no_oauth_session";
    } else if (!url) {
      reason = "invalid_socket_url";
    } else if (const std::string bearer = "Bearer " + *credential; !valid_header_value(bearer)) {
      reason = "invalid_token_header";
    } else {
      Headers headers{bearer, read_json_string(connection_manifest_path(), "workspace"), *url};
      // An unusable workspace does not stop the attempt: an empty value makes the upgrade request
      // omit that header.
      if (!valid_header_value(headers.workspace)) headers.workspace.clear();
      const AttemptOutcome outcome = attempt(*url, headers, services, once);
      switch (outcome.kind) {
        case AttemptOutcome::signal_written:
          return 0;
        case AttemptOutcome::output_lost:
          return 1;
        case AttemptOutcome::disconnected:
          if (!status("disconnected", outcome.reason)) return 1;
          if (once) return 1;
          // A connection that had been established resets the backoff: the next attempt comes
          // after about 1 s, and a failure of that one waits 2 s.
          if (!backoff(1)) return 1;
          delay_s = 2;
          continue;
        case AttemptOutcome::connect_failed:
        case AttemptOutcome::redirect:
          reason = outcome.reason;
          break;
      }
    }
    // Shared by attempts that failed and by those never made for want of a usable credential or
    // URL. The line is written before the wait, so a reader learns of the failure at once.
    if (!status("connect_failed", reason)) return 1;
    if (once) return 1;
    if (!backoff(delay_s)) return 1;
    delay_s = next_retry_delay(delay_s);
  }
}

}  // namespace qm::wake
