// The relay listener. The accept loop waits in the io_context without any
// timer, so an idle relay does not wake up. Each connection's head is read
// there too, within a short deadline, and checked for method, path and
// nonce; only a request that carries the nonce goes on to a connection
// thread, so that clients that never show it cannot take the places of
// those that do. Connection threads are started as requests arrive, up to
// the limit, and each serves the next waiting request until none has come
// for 2 s; a request that waits too long is answered 503 with a spread-out
// Retry-After. Once the last request of a burst is done, the heap's free
// memory goes back to the system.
#include "core/telemetry/relay_listener.hpp"

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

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
  std::string buffer;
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

  // On the io thread only: the accept loop, the heads being read (the one
  // that sent a byte longest ago, or was accepted longest ago, first), the
  // signals that stop the relay, connections answered
  // there and drained before they are closed, and the pending trim of the
  // heap.
  std::function<void()> accept;
  std::list<std::shared_ptr<RelayIncoming>> heads;
  asio::signal_set signals{io};
  int stopped_by = 0;
  std::set<std::shared_ptr<RelayLingering>> lingering;
  asio::steady_timer sweep_timer{io};
  bool sweep_scheduled = false;
  asio::steady_timer trim_timer{io};
  bool trim_scheduled = false;
};

namespace {

json::Object error_body(std::string_view code) { return json::Object{{"error", std::string(code)}}; }

using Clock = std::chrono::steady_clock;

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

}  // namespace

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
      if (too_late) {
        slot.release();
        write_relay_answer(next.fd, 503, error_body("relay_busy"), retry);
      } else {
        serve_relay_request(next.fd, next.received, context, [&slot] { slot.release(); });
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

// Ends the reading of a head; the connection goes with `inc` unless its
// socket was moved on. `inc` is taken by value: it may be the very list
// entry that is erased here.
void end_head(RelayListener::Impl& impl, const std::shared_ptr<RelayIncoming> inc) {
  if (inc->done) return;
  inc->done = true;
  inc->timer.cancel();
  impl.heads.erase(inc->at);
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
  RelayHeadCheck check = check_relay_head(std::string_view(inc->buffer.data(), head_end + 4), context);
  switch (check.outcome) {
    case RelayHeadCheck::Outcome::close: {
      boost::system::error_code ignored;
      inc->socket.close(ignored);
      return;
    }
    case RelayHeadCheck::Outcome::refuse:
      answer_here(impl, std::move(inc->socket), check.status, check.body);
      return;
    case RelayHeadCheck::Outcome::health:
      answer_here(impl, std::move(inc->socket), 200, context.health.snapshot());
      return;
    case RelayHeadCheck::Outcome::serve:
      hand_over(impl, context, std::move(inc->socket), std::move(inc->buffer));
      return;
  }
}

// Waits for bytes and reads what has arrived, through one buffer of the io
// thread, so that a head that has sent nothing yet costs no buffer of its own.
void read_head(RelayListener::Impl& impl, RelayContext& context, std::shared_ptr<RelayIncoming> inc) {
  inc->socket.async_wait(tcp::socket::wait_read, [&impl, &context, inc](boost::system::error_code ec) {
    if (inc->done) return;
    if (ec) return drop_head(impl, inc);
    static thread_local std::array<char, kRelayReadSize> chunk;
    bool sent = false;
    for (;;) {
      const std::size_t n = inc->socket.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec == asio::error::interrupted) continue;
      if (ec) return drop_head(impl, inc);
      sent = sent || n > 0;
      const std::size_t from = inc->buffer.size() < 3 ? 0 : inc->buffer.size() - 3;
      inc->buffer.append(chunk.data(), n);
      const std::size_t end = inc->buffer.find("\r\n\r\n", from);
      if (end != std::string::npos) return finish_head(impl, context, inc, end);
      if (inc->buffer.size() > kRelayHeadLimit) return drop_head(impl, inc);
      if (n < chunk.size()) break;
    }
    // It sent bytes just now: it goes last among the heads to be shed.
    if (sent) impl.heads.splice(impl.heads.end(), impl.heads, inc->at);
    read_head(impl, context, inc);
  });
}

// Starts reading the head of an accepted connection, within the head
// deadline. With every place taken, the head that has been quiet longest
// goes: the one whose last byte (or, if it sent none, whose connect) came
// first. A connection just accepted is the newest of all, even while the
// bytes it sent with its connect wait to be read, so a flood of heads,
// silent or partial, pushes out its own older connections and not a client
// that sends its whole head at once.
void start_head(RelayListener::Impl& impl, RelayContext& context, tcp::socket socket) {
  context.arrivals.fetch_add(1, std::memory_order_relaxed);
  if (impl.heads.size() >= std::max<std::size_t>(context.max_heads, 1)) drop_head(impl, impl.heads.front());
  boost::system::error_code failed;
  socket.non_blocking(true, failed);
  if (failed) return;
  auto inc = std::make_shared<RelayIncoming>(std::move(socket));
  impl.heads.push_back(inc);
  inc->at = std::prev(impl.heads.end());
  const int deadline_ms = std::min(context.head_deadline_ms, context.request_deadline_ms);
  inc->timer.expires_after(std::chrono::milliseconds(deadline_ms));
  inc->timer.async_wait([&impl, inc](boost::system::error_code ec) {
    if (!ec) drop_head(impl, inc);
  });
  read_head(impl, context, inc);
}

// Ends everything the io thread waits for, so that its loop returns: the
// acceptor, the timers, the signals, the heads and the answered connections.
void shut_down(RelayListener::Impl& impl) {
  boost::system::error_code ignored;
  impl.acceptor.close(ignored);
  impl.trim_timer.cancel();
  impl.sweep_timer.cancel();
  impl.signals.cancel(ignored);
  for (const auto& inc : std::list(impl.heads)) drop_head(impl, inc);
  for (const auto& l : std::set(impl.lingering)) close_lingering(impl, l);
}

}  // namespace

int relay_busy_retry_seconds(std::size_t waiting, std::uint32_t random) {
  const std::size_t span = std::min<std::size_t>(2 + waiting / 256, kRelayMaxBusyRetrySeconds);
  return 1 + static_cast<int>(random % span);
}

RelayResult<void> RelayListener::serve(RelayContext& context, std::span<const int> stop_signals) {
  Impl& impl = *m_impl;
  impl.accept = [&]() {
    impl.acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      // A connection accepted just before the relay began to stop waits
      // here behind the stop, which closed the acceptor: it is closed
      // unanswered, and the closed acceptor is not asked for another.
      if (!impl.acceptor.is_open()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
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
        {
          const std::lock_guard lock(impl.mutex);
          impl.failure = ec.message();
        }
        shut_down(impl);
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
      start_head(impl, context, std::move(socket));
      impl.accept();
    });
  };
  for (const int signal : stop_signals) {
    boost::system::error_code ec;
    impl.signals.add(signal, ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (!stop_signals.empty()) {
    impl.signals.async_wait([&impl](boost::system::error_code ec, int signal) {
      if (ec) return;
      impl.stopped_by = signal;
      shut_down(impl);
    });
  }
  impl.accept();
  impl.io.run();
  // The stop. A request still waiting for a connection thread is not read:
  // it is told to come back and closed, so its exporter sends it again, once,
  // to the next relay. A request being served is not queued unless it
  // already got that far; one that did gets its answer, since only the
  // reading side of its connection is shut, which wakes a read that waits
  // for the rest of a body. Every request queued is answered before `serve`
  // returns, so an exporter never sends again what the relay has taken.
  std::unique_lock lock(impl.mutex);
  impl.stopping = true;
  context.stopping.store(true);
  std::deque<RelayWaiting> unserved = std::exchange(impl.ready, {});
  for (const RelayWaiting& waiting : unserved) {
    impl.open_fds.erase(waiting.fd);
    --impl.active;
  }
  for (const int fd : impl.open_fds) ::shutdown(fd, SHUT_RD);
  const int retry = busy_retry(impl);
  impl.work.notify_all();
  lock.unlock();
  for (const RelayWaiting& waiting : unserved) {
    write_relay_answer(waiting.fd, 503, error_body("relay_stopping"), retry);
    ::close(waiting.fd);
  }
  lock.lock();
  impl.idle.wait(lock, [&] { return impl.active == 0 && impl.workers == 0; });
  if (!impl.failure.empty()) return std::unexpected(impl.failure);
  return {};
}

int RelayListener::stopped_by() const { return m_impl->stopped_by; }

void RelayListener::stop() {
  Impl& impl = *m_impl;
  asio::post(impl.io, [&impl] { shut_down(impl); });
}

}  // namespace qm
