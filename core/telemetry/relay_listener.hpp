// The relay's loopback HTTP/1.0 endpoint, on Boost.Asio and Beast: one
// request per connection, checked for method, path, nonce and size, reduced
// to allowlisted usage events and queued; every answer closes the connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_queue.hpp"

namespace qm {

// The limits of one request.
inline constexpr std::size_t kRelayReadSize = 4096;
inline constexpr std::size_t kRelayHeadLimit = 65536;  // more buffered without a blank line: closed
inline constexpr std::size_t kRelayBodyLimit = 262144;
// One request, head and body, must arrive within this from its accept, so
// that a client trickling bytes cannot keep a connection for longer.
inline constexpr int kRelayRequestDeadlineMs = 10000;
// A connection must show its whole head, and with it the nonce, within this
// from its accept. Heads are read on the accept thread and hold no place
// among the connections served; only a head with the right nonce is given
// one.
inline constexpr int kRelayHeadDeadlineMs = 2000;
// Connections whose head is still being read; one more pushes out the
// oldest once that one had a fair moment to send its head, or waits in the
// kernel's backlog.
inline constexpr std::size_t kRelayMaxHeads = 256;
// Requests with the nonce served at once, each on a connection thread.
inline constexpr std::size_t kRelayMaxConnections = 32;
// Requests with the nonce that wait for a connection thread, and how long
// one may wait; past either the client is answered 503 with a Retry-After
// spread over a span that grows with the wait, so that a burst's retries do
// not come back together.
inline constexpr std::size_t kRelayMaxWaiting = 512;
inline constexpr int kRelayWaitLimitMs = 4000;
// The Retry-After of a full or failing queue, which needs the flusher to run.
inline constexpr int kRelayQueueRetrySeconds = 2;

// The Retry-After of a busy relay with `waiting` requests queued: a pick
// from 1 to 2 + `waiting` / 64 seconds, by `random` (any unsigned value).
[[nodiscard]] int relay_busy_retry_seconds(std::size_t waiting, std::uint32_t random);

// What the connections of one relay share: the configuration as loaded at
// start, the relay directory, the drops waiting to be counted and the
// appender that commits concurrent requests together.
struct RelayContext {
  json::Object config;
  std::string dir;
  int request_deadline_ms = kRelayRequestDeadlineMs;
  int head_deadline_ms = kRelayHeadDeadlineMs;
  int wait_limit_ms = kRelayWaitLimitMs;
  RelayDropBatch drops;
  RelayQueueAppender queue;
};

// One complete answer: the status line, the fixed headers with `date`, a
// Retry-After line when `retry_after` is not 0, and the canonical body.
[[nodiscard]] std::string format_relay_http_response(int status, const json::Object& body, std::string_view date,
                                                     int retry_after = 0);

// The current time as an HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT").
[[nodiscard]] std::string relay_http_date();

// Whether `given` equals `expected`, in time that does not depend on where they differ.
[[nodiscard]] bool relay_nonce_matches(std::string_view given, std::string_view expected);

// The bound listener and its accept loop.
class RelayListener {
 public:
  // Binds 127.0.0.1:`port` (0 for any free port); the error is the system's text.
  [[nodiscard]] static RelayResult<std::unique_ptr<RelayListener>> bind(std::uint16_t port);
  RelayListener(const RelayListener&) = delete;
  RelayListener& operator=(const RelayListener&) = delete;
  ~RelayListener();

  [[nodiscard]] std::uint16_t port() const;

  // Accepts and serves connections on connection threads, until
  // `stop` is called (success) or an accept fails for good (its error).
  // Returns after every connection thread has ended.
  [[nodiscard]] RelayResult<void> serve(RelayContext& context);

  // Makes `serve` return; open connections are cut. Thread-safe.
  void stop();

  struct Impl;

 private:
  explicit RelayListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qm
