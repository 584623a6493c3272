// The wake-signal WebSocket of the service double: upgraded connections run
// asynchronously on one I/O thread, so that a test can push frames, pings and
// close frames while each client's read is pending. A text "ping" (the client
// heartbeat) is answered with a text "pong".
#include <unistd.h>

#include <deque>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/service_double/beast_internal.hpp"

namespace qm::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Callers on other threads reach the sessions through posted work: the hub snapshots its session
// list and posts one action per session to the io_context, where the session queues and writes
// frames. accept_wake_client takes a descriptor whose upgrade request is already read and posts
// start(), which registers the session and begins its read loop. The loop runs until a read fails,
// and that failure removes the session from the hub. Session state needs no lock because it is
// used on the I/O thread, while m_mutex guards the session list and message log, which other
// threads also read.
class BeastWakeHub;

enum class OutKind : std::uint8_t { text, binary, ping, close };

struct Outgoing {
  OutKind kind = OutKind::text;
  std::string payload;
  std::uint16_t code = 1000;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(BeastWakeHub& hub, tcp::socket socket) : m_hub(hub), m_ws(std::move(socket)) {}

  void start(BeastRequest request);
  void send(Outgoing out);
  // Ends the connection without a close frame and skips anything still queued. The pending read
  // then fails, which leads to ended(). Errors are ignored because the peer may already be gone.
  void drop() {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(m_ws);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

 private:
  void read();
  void write_next();
  void ended();

  BeastWakeHub& m_hub;
  websocket::stream<tcp::socket> m_ws;
  BeastRequest m_request;
  beast::flat_buffer m_buffer;
  std::deque<Outgoing> m_queue;
  bool m_writing = false;
  bool m_ended = false;
};

class BeastWakeHub final : public WakeHub {
 public:
  explicit BeastWakeHub(std::function<void()> on_change)
      : m_work(asio::make_work_guard(m_ioc)), m_on_change(std::move(on_change)) {
    // Started in the body, not the initializer list, because m_mutex and the vectors are declared
    // after m_thread and must exist before a handler runs.
    m_thread = std::thread([this] { m_ioc.run(); });
  }
  ~BeastWakeHub() override { stop(); }

  asio::io_context& ioc() { return m_ioc; }

  [[nodiscard]] std::size_t connections() const override {
    std::lock_guard lock(m_mutex);
    return m_sessions.size();
  }

  void push(std::string payload, bool text) override {
    for_each([out = Outgoing{text ? OutKind::text : OutKind::binary, std::move(payload)}](Session& s) { s.send(out); });
  }
  void ping() override {
    for_each([](Session& s) { s.send(Outgoing{OutKind::ping, {}}); });
  }
  void close(std::uint16_t code, std::string reason) override {
    for_each([out = Outgoing{OutKind::close, std::move(reason), code}](Session& s) { s.send(out); });
  }
  void drop() override {
    for_each([](Session& s) { s.drop(); });
  }

  [[nodiscard]] std::vector<WakeMessage> messages() const override {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }

  // Must not run on the I/O thread, and so not from m_on_change, because it joins that thread. A
  // second call, such as the destructor's, finds nothing to join and returns.
  void stop() override {
    if (!m_thread.joinable()) return;
    drop();
    m_work.reset();
    m_ioc.stop();
    m_thread.join();
    std::lock_guard lock(m_mutex);
    m_sessions.clear();
  }

  // Called on the I/O thread.
  void connected(const std::shared_ptr<Session>& session) {
    {
      std::lock_guard lock(m_mutex);
      m_sessions.push_back(session);
    }
    // Called after the lock is released, so the callback can call connections() without
    // deadlocking on the non-recursive mutex.
    m_on_change();
  }
  void disconnected(const Session* session) {
    {
      std::lock_guard lock(m_mutex);
      std::erase_if(m_sessions, [&](const auto& s) { return s.get() == session; });
    }
    m_on_change();
  }
  void received(WakeMessage message) {
    std::lock_guard lock(m_mutex);
    m_messages.push_back(std::move(message));
  }

 private:
  // Runs `action` on the I/O thread for every connected session.
  template <typename Action>
  void for_each(Action action) {
    // The copied pointers keep a session alive until its action runs, even if it disconnects
    // first; send() then does nothing. A session that connects after the copy misses the action.
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(m_mutex);
      sessions = m_sessions;
    }
    for (auto& session : sessions) {
      asio::post(m_ioc, [session, action] { action(*session); });
    }
  }

  asio::io_context m_ioc;
  // Keeps run() from returning while no client is connected.
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  std::function<void()> m_on_change;
  std::thread m_thread;
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Session>> m_sessions;
  std::vector<WakeMessage> m_messages;
};

void Session::start(BeastRequest request) {
  m_request = std::move(request);
  m_ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "quillmesh-service-double");
  }));
  m_ws.async_accept(m_request, [self = shared_from_this()](beast::error_code ec) {
    // A failed handshake never registers the session, so releasing the last pointer to it closes
    // the socket.
    if (ec) return;
    self->m_hub.connected(self);
    self->read();
  });
}

void Session::read() {
  m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->ended();
      return;
    }
    WakeMessage message{self->m_ws.got_text(), beast::buffers_to_string(self->m_buffer.data())};
    // async_read appends to the buffer, so without this a "ping" followed by "a" would be read as
    // "pingaˮ.
    self->m_buffer.consume(self->m_buffer.size());
    const bool heartbeat = message.text && message.payload == "ping";
    // Recorded before the pong is queued, so a test that has received "pong" will find the "ping"
    // in messages().
    self->m_hub.received(std::move(message));
    if (heartbeat) self->send(Outgoing{OutKind::text, "pong"});
    self->read();
  });
}

void Session::send(Outgoing out) {
  if (m_ended) return;
  m_queue.push_back(std::move(out));
  if (!m_writing) write_next();
}

// Writes one frame at a time, in queue order: with A and B queued, A's completion pops A and
// starts B.
void Session::write_next() {
  if (m_queue.empty() || m_ended) {
    m_writing = false;
    return;
  }
  m_writing = true;
  auto done = [self = shared_from_this()](beast::error_code ec, std::size_t = 0) {
    // Popped only on completion, because the pending write points into the front element's
    // payload. Appending to a deque leaves that reference valid.
    self->m_queue.pop_front();
    if (ec) {
      self->m_writing = false;
      return;
    }
    self->write_next();
  };
  Outgoing& out = m_queue.front();
  switch (out.kind) {
    case OutKind::text:
    case OutKind::binary:
      m_ws.text(out.kind == OutKind::text);
      m_ws.async_write(asio::buffer(out.payload), done);
      break;
    case OutKind::ping:
      m_ws.async_ping({}, [done](beast::error_code ec) { done(ec); });
      break;
    case OutKind::close:
      m_ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(out.code), out.payload),
                       [done](beast::error_code ec) { done(ec); });
      break;
  }
}

void Session::ended() {
  if (m_ended) return;
  // Set before the hub is told, so actions already posted for this session queue nothing more.
  m_ended = true;
  drop();
  m_hub.disconnected(this);
}

}  // namespace

void accept_wake_client(WakeHub& hub, int fd, BeastRequest request) {
  // Valid only for hubs from make_wake_hub.
  auto& beast_hub = static_cast<BeastWakeHub&>(hub);
  tcp::socket socket(beast_hub.ioc());
  beast::error_code ec;
  // On success the socket owns fd; on failure it is still ours to close.
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto session = std::make_shared<Session>(beast_hub, std::move(socket));
  asio::post(beast_hub.ioc(),
             [session, request = std::move(request)]() mutable { session->start(std::move(request)); });
}

std::unique_ptr<WakeHub> make_wake_hub(std::function<void()> on_change) {
  return std::make_unique<BeastWakeHub>(std::move(on_change));
}

}  // namespace qm::testing
