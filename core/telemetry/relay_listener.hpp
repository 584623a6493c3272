// The relay's loopback HTTP/1.0 endpoint, on Boost.Asio: the accept loop,
// the reading of each connection's head, and the connection threads that
// serve the requests that carry the nonce, one request per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_request.hpp"

namespace qm {

// Requests with the nonce served at once, each on a connection thread.
inline constexpr std::size_t kRelayMaxConnections = 32;
// Requests with the nonce that wait for a connection thread, in arrival
// order; past this, or past the wait limit, the client is answered 503
// with a Retry-After spread over a few seconds, so that a burst's retries
// do not come back together and each lands well inside the exporter's own
// deadline for the whole export.
inline constexpr std::size_t kRelayMaxWaiting = 4096;
// The longest Retry-After of a busy relay, in seconds.
inline constexpr int kRelayMaxBusyRetrySeconds = 3;

// The Retry-After of a busy relay with `waiting` requests queued: a pick
// from 1 to 2 + `waiting` / 256 seconds, never more than the longest, by
// `random` (any unsigned value).
[[nodiscard]] int relay_busy_retry_seconds(std::size_t waiting, std::uint32_t random);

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
  // `stop` is called or one of `stop_signals` arrives (success) or an accept
  // fails for good (its error). Returns after every connection thread has
  // ended.
  [[nodiscard]] RelayResult<void> serve(RelayContext& context, std::span<const int> stop_signals = {});

  // The signal that ended `serve`, or 0.
  [[nodiscard]] int stopped_by() const;

  // Makes `serve` return: requests waiting for a connection thread are told
  // to come back, and those being served end with their answer. Thread-safe.
  void stop();

  struct Impl;

 private:
  explicit RelayListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace qm
