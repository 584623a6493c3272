// The loopback HTTP/1.1 server of the service double: one listener on
// 127.0.0.1 and one thread per connection with blocking Beast I/O, which keeps
// delays and held answers simple. Faults are applied here, between the route
// lookup and the write.
#include <sys/socket.h>

#include <atomic>
#include <list>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testing/service_double/beast_internal.hpp"
#include "testing/service_double/double_state.hpp"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Serves the double's HTTP traffic with one accept thread and one blocking thread per connection.
// Each request is parsed by Beast, copied into a DoubleRequest and given to m_impl.dispatch, whose
// fault and handler decide the answer. An authorised upgrade on the wake path leaves this loop,
// and its socket goes to the wake hub. m_mutex guards the connection list, the done flags and
// m_stopped. A held answer ends only when the shared state is stopping, so that must be signalled
// before stop() joins the threads.
constexpr std::uint64_t kBodyLimit = 64ull * 1024 * 1024;

DoubleRequest to_double_request(const BeastRequest& request) {
  DoubleRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  const auto question = out.target.find('?');
  // "/a?x=1" splits into path "/a" and query "x=1". Without a question mark substr takes the whole
  // target and the query stays empty.
  out.path = out.target.substr(0, question);
  if (question != std::string::npos) out.query = out.target.substr(question + 1);
  for (const auto& field : request) out.headers.emplace_back(field.name_string(), field.value());
  out.body = request.body();
  return out;
}

http::response<http::string_body> to_beast_response(const DoubleResponse& response, bool keep_alive) {
  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(response.status));
  out.set(http::field::server, "quillmesh-service-double");
  // insert adds a field where set would replace it, so a handler can send the same header more
  // than once.
  for (const auto& [name, value] : response.headers) out.insert(name, value);
  out.body() = response.body;
  out.keep_alive(keep_alive);
  // The body is framed in one way only: chunked, or by the Content-Length that prepare_payload
  // sets.
  if (response.chunked) {
    out.chunked(true);
  } else {
    out.prepare_payload();
  }
  return out;
}

// Keeps a reference to the shared state, which must outlive the server. Destruction stops and
// joins the threads, so none of them outlives the object.
class BeastHttpServer final : public HttpServer {
 public:
  explicit BeastHttpServer(ServiceDouble::Impl& impl) : m_impl(impl), m_acceptor(m_ioc) {}
  ~BeastHttpServer() override { stop(); }

  std::expected<void, std::string> listen(std::uint16_t port) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Each step runs only if the ones before it succeeded, so `ec` holds the first failure.
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec) m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) m_acceptor.bind(endpoint, ec);
    if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return std::unexpected("The service double could not listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             ec.message() + ".");
    // Port 0 lets the system choose a free port, so the real number is read back from the socket.
    m_port = m_acceptor.local_endpoint().port();
    // Before the first thread starts: the connection threads read it unlocked.
    m_impl.port = m_port;
    m_accept_thread = std::thread([this] { accept_loop(); });
    return {};
  }

  [[nodiscard]] std::uint16_t port() const override { return m_port; }

  void stop() override {
    {
      std::lock_guard lock(m_mutex);
      // A second call, such as the one from the destructor after an explicit stop, does nothing.
      if (m_stopped) return;
      m_stopped = true;
      // Unblocks the accept and every blocking read; the threads then close their sockets.
      ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
      for (auto& connection : m_connections) {
        if (!connection.done) ::shutdown(connection.socket->native_handle(), SHUT_RDWR);
      }
    }
    // The accept thread is joined first, so no connection can be added once the list is taken over
    // below.
    if (m_accept_thread.joinable()) m_accept_thread.join();
    std::list<Connection> connections;
    {
      std::lock_guard lock(m_mutex);
      // Swapping a std::list leaves its nodes in place, so the references held by running threads
      // stay valid. The joins then run without the lock, because finish needs it to end a thread.
      connections.swap(m_connections);
    }
    for (auto& connection : connections) {
      if (connection.thread.joinable()) connection.thread.join();
    }
    beast::error_code ec;
    m_acceptor.close(ec);
  }

 private:
  // One accepted client. `done` is guarded by m_mutex and means that the socket is closed or
  // handed over, so its descriptor must no longer be touched from here.
  struct Connection {
    std::shared_ptr<tcp::socket> socket;
    std::thread thread;
    bool done = false;
  };

  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(m_ioc);
      beast::error_code ec;
      // Blocks without the lock, so connections can finish meanwhile. The lock is taken only to
      // look at m_stopped and to change the list.
      m_acceptor.accept(*socket, ec);
      std::lock_guard lock(m_mutex);
      if (m_stopped) {
        socket->close(ec);
        return;
      }
      if (ec) continue;
      // Ended threads are collected when the next client arrives; those left over are joined in
      // stop().
      reap_locked();
      auto& connection = m_connections.emplace_back();
      connection.socket = socket;
      Connection* entry = &connection;
      // The thread starts while the lock is held, so it cannot set `done` before its handle is
      // stored in the entry.
      connection.thread = std::thread([this, entry] { serve(*entry); });
    }
  }

  // Joins the threads of connections that have ended.
  void reap_locked() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      // A thread sets `done` in the last section where it holds m_mutex, so joining it with the
      // lock held cannot deadlock.
      if (it->done && it->thread.joinable()) {
        it->thread.join();
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Marks the connection ended and closes its socket (under the lock, so that
  // `stop` never shuts down a descriptor that was reused meanwhile).
  void finish(Connection& connection) {
    std::lock_guard lock(m_mutex);
    beast::error_code ec;
    if (connection.socket->is_open()) {
      connection.socket->shutdown(tcp::socket::shutdown_both, ec);
      connection.socket->close(ec);
    }
    connection.done = true;
  }

  void serve(Connection& connection) {
    tcp::socket& socket = *connection.socket;
    // Lives as long as the connection, because a read can take in bytes of the following request
    // that the next round needs.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // A body above 64 MiB makes the read fail, and the connection is closed without an answer.
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      BeastRequest request = parser.release();
      const DoubleRequest double_request = to_double_request(request);
      const Dispatch dispatch = m_impl.dispatch(double_request);
      const bool keep_alive = request.keep_alive();

      std::optional<DoubleResponse> response;
      std::optional<std::size_t> cut_after;
      std::chrono::milliseconds answer_delay{0};
      if (dispatch.fault) {
        answer_delay = dispatch.fault->answer_delay;
        const Fault& fault = *dispatch.fault;
        // The delay comes before the close, so a fault with both waits first and then drops the
        // client. A false result means the double is stopping.
        if (fault.delay.count() > 0 && !m_impl.wait(fault.delay)) break;
        if (fault.close_connection) break;
        // A fault status sets the response here, so the route's handler is not run.
        if (fault.status) response = DoubleResponse::text(*fault.status, fault.body, fault.content_type);
        cut_after = fault.cut_body_after;
      }
      const bool wake_path = double_request.path == kWakeSocketPath;
      // A route that a test puts on the wake path has a handler and so takes precedence over the
      // built-in upgrade.
      if (!response && wake_path && !dispatch.handler) {
        const auto token = double_request.bearer();
        if (!beast::websocket::is_upgrade(request)) {
          response = DoubleResponse::text(426, "Upgrade Required\n");
          response->headers.emplace_back("Upgrade", "websocket");
        } else if (!token || !m_impl.bearer_record(*token)) {
          response =
              DoubleResponse::api_error(401, "invalid_token", "The access token is missing, expired or revoked.");
          response->headers.emplace_back("WWW-Authenticate",
                                         bearer_challenge(m_impl, "The access token is missing, expired or revoked."));
        } else {
          hand_over(connection, std::move(request));
          // finish is skipped because the connection no longer owns the socket.
          return;
        }
      }
      if (!response) response = answer(dispatch, double_request);
      if (response->hold) {
        m_impl.wait_for_stop();
        break;
      }
      // This delay comes after the handler has run, so its effects are already in place while the
      // client still waits.
      if (answer_delay.count() > 0 && !m_impl.wait(answer_delay)) break;
      // A cut answer ends the connection; otherwise the client would take the next response for
      // the missing body bytes.
      if (!write(socket, *response, keep_alive && !cut_after, cut_after) || !keep_alive || cut_after) break;
    }
    finish(connection);
  }

  DoubleResponse answer(const Dispatch& dispatch, const DoubleRequest& request) {
    if (!dispatch.handler) {
      return DoubleResponse::json(404, json::Object{{"error", "not_found"}, {"path", request.path}});
    }
    // An exception that left the thread function would end the whole process, so it becomes a 500
    // answer carrying its message.
    try {
      return dispatch.handler(request);
    } catch (const std::exception& e) {
      return DoubleResponse::json(500, json::Object{{"error", "handler_failed"}, {"message", e.what()}});
    }
  }

  // Writes `response`; with `cut_after` the headers announce the whole body
  // but only that many bytes of it are sent.
  static bool write(tcp::socket& socket, const DoubleResponse& response, bool keep_alive,
                    std::optional<std::size_t> cut_after) {
    if (cut_after) {
      // A cut body is announced whole by its length, so the client knows it came short.
      DoubleResponse announced = response;
      announced.chunked = false;
      return write_cut(socket, to_beast_response(announced, keep_alive), *cut_after);
    }
    auto message = to_beast_response(response, keep_alive);
    beast::error_code ec;
    http::write(socket, message, ec);
    return !ec;
  }

  static bool write_cut(tcp::socket& socket, const http::response<http::string_body>& message, std::size_t cut_after) {
    beast::error_code ec;
    std::ostringstream text;
    text << message;
    const std::string raw = text.str();
    const auto header_end = raw.find("\r\n\r\n");
    const std::size_t head = header_end == std::string::npos ? raw.size() : header_end + 4;
    // The headers are sent whole and only the body is cut. With 120 header bytes and a cut after
    // 10, 130 bytes go out; a cut beyond the body sends everything.
    const std::size_t length = std::min(raw.size(), head + cut_after);
    asio::write(socket, asio::buffer(raw.data(), length), ec);
    return !ec;
  }

  void hand_over(Connection& connection, BeastRequest request) {
    int fd = -1;
    {
      std::lock_guard lock(m_mutex);
      beast::error_code ec;
      // Releasing the descriptor and setting `done` under one lock keeps stop() from shutting down
      // a socket that now belongs to the wake hub.
      fd = connection.socket->release(ec);
      connection.done = true;
      if (ec) return;
    }
    accept_wake_client(*m_impl.wake, fd, std::move(request));
  }

  ServiceDouble::Impl& m_impl;
  asio::io_context m_ioc;
  tcp::acceptor m_acceptor;
  std::uint16_t m_port = 0;
  std::thread m_accept_thread;
  std::mutex m_mutex;
  // A list, because threads keep pointers to their entries while others are added and erased.
  std::list<Connection> m_connections;
  bool m_stopped = false;
};

}  // namespace

std::expected<std::unique_ptr<HttpServer>, std::string> start_http_server(ServiceDouble::Impl& impl,
                                                                          std::uint16_t port) {
  auto server = std::make_unique<BeastHttpServer>(impl);
  // On failure the server is destroyed here; its stop() copes with an accept thread that never
  // started.
  if (auto listening = server->listen(port); !listening) return std::unexpected(listening.error());
  return server;
}

}  // namespace qm::testing
