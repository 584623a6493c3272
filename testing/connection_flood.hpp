// A flood of loopback connections that send nothing, or only the start of a
// head, for the load tests and benchmarks of a local listener: each flooder
// thread opens connections at its share of the rate and keeps only its
// newest ones open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class ConnectionFlood {
 public:
  // Starts `flooders` threads that together open `per_second` connections a
  // second to 127.0.0.1:`port`, each keeping its newest `held_per_flooder`
  // open; `on_start` runs first on each thread (a CPU affinity, say). Each
  // connection sends `sent_first` (say, a head without its end) as soon as
  // it is connected, and then nothing more.
  ConnectionFlood(std::uint16_t port, int flooders, int per_second, std::size_t held_per_flooder,
                  const std::function<void()>& on_start = {}, std::string sent_first = {}) {
    const auto interval = std::chrono::microseconds(1000000LL * flooders / per_second);
    for (int f = 0; f < flooders; ++f) {
      m_threads.emplace_back([this, port, interval, held_per_flooder, on_start, sent_first] {
        if (on_start) on_start();
        std::deque<int> held;
        auto next = std::chrono::steady_clock::now();
        while (!m_stop) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(port);
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          if (!sent_first.empty()) {
            // A connect in progress is given a moment to complete; one that
            // the listener's backlog did not take stays silent.
            pollfd out{fd, POLLOUT, 0};
            if (connected || ::poll(&out, 1, 100) > 0) {
              if (::send(fd, sent_first.data(), sent_first.size(), MSG_NOSIGNAL) > 0) ++m_sent;
            }
          }
          held.push_back(fd);
          ++m_opened;
          if (held.size() > held_per_flooder) {
            ::close(held.front());
            held.pop_front();
          }
          next += interval;
          std::this_thread::sleep_until(next);
        }
        for (const int fd : held) ::close(fd);
      });
    }
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;
  ~ConnectionFlood() { stop(); }

  // How many connections the flood has opened so far.
  [[nodiscard]] long opened() const { return m_opened.load(); }
  // How many of them sent `sent_first`.
  [[nodiscard]] long sent_first() const { return m_sent.load(); }

  // Ends the flood and closes every connection it holds.
  void stop() {
    m_stop = true;
    for (std::thread& t : m_threads) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> m_stop{false};
  std::atomic<long> m_opened{0};
  std::atomic<long> m_sent{0};
  std::vector<std::thread> m_threads;
};

}  // namespace qm::testing
