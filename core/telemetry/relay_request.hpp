// One request of the relay's loopback HTTP/1.0 endpoint: its head checked
// for method, path and nonce, its body read within the size limit, reduced
// to allowlisted usage events and queued, and its answer, which closes the
// connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/telemetry/relay_health.hpp"
#include "core/telemetry/relay_queue.hpp"

namespace qm {

// The limits of one request.
inline constexpr std::size_t kRelayReadSize = 4096;
inline constexpr std::size_t kRelayHeadLimit = 65536;  // more buffered without a blank line: closed
inline constexpr std::size_t kRelayBodyLimit = 262144;
// One request's body must arrive within this from the moment its serving
// began, so that a client trickling bytes cannot keep a connection for longer.
inline constexpr int kRelayRequestDeadlineMs = 10000;
// A connection must show its whole head, and with it the nonce, within this
// from its accept.
inline constexpr int kRelayHeadDeadlineMs = 2000;
// How long a request with the nonce may wait for a connection thread
// before it is told to come back later.
inline constexpr int kRelayWaitLimitMs = 4000;
// Connections whose head is still being read, on the accept thread, where
// they hold no place among the requests served and cost no buffer until
// they send. Accepting never waits: one more pushes out the oldest head
// that has sent nothing yet, or else the oldest, so a flood of connections
// that send nothing only shortens the time each of them is let be, and a
// client that sends its head at once is read before it could be pushed out.
// The relay lowers the bound to what its limit on open files allows.
inline constexpr std::size_t kRelayMaxHeads = 4096;
// The longest Retry-After of a full or failing queue, which needs the
// flusher to run; each answer picks from 1 to this many seconds.
inline constexpr int kRelayQueueRetrySeconds = 2;

// What the connections of one relay share: the configuration as loaded at
// start, the relay directory, the time limits, the drops waiting to be
// counted, the appender that commits concurrent requests together and what
// the relay knows of its own health.
struct RelayContext {
  json::Object config;
  std::string dir;
  int request_deadline_ms = kRelayRequestDeadlineMs;
  int head_deadline_ms = kRelayHeadDeadlineMs;
  int wait_limit_ms = kRelayWaitLimitMs;
  std::size_t max_heads = kRelayMaxHeads;
  RelayDropBatch drops;
  RelayQueueAppender queue;
  RelayHealth health;
  // The connections the listener has accepted, which tell the flusher when
  // the relay has gone quiet.
  std::atomic<std::uint64_t> arrivals{0};
  // Set once the relay stops (at its stop signal, or when the listener
  // stops): a request not queued yet is told to come back (503 with a
  // Retry-After) instead of being queued, since the relay may be gone before
  // its answer would go out.
  std::atomic<bool> stopping{false};
};

// What a complete head gets before any of its body is read: closed without
// an answer (not UTF-8), refused with `status` and `body` (501 for a method
// other than POST, 404 for another path, 401 for a missing or wrong nonce,
// which is counted), answered with the relay's health (a GET of the health
// path with the nonce), or served.
struct RelayHeadCheck {
  enum class Outcome : std::uint8_t { serve, refuse, close, health };
  Outcome outcome = Outcome::serve;
  int status = 0;
  json::Object body;
};
// `head`: the bytes up to and including the first blank line.
[[nodiscard]] RelayHeadCheck check_relay_head(std::string_view head, RelayContext& ctx);

// Serves a request whose head passed `check_relay_head` on connection `fd`:
// `received` holds the bytes read so far, the head first. The rest of the
// body is read, its usage queued and the answer written; `answering` runs
// just before the answer goes out. The caller closes `fd`.
void serve_relay_request(int fd, std::string_view received, RelayContext& ctx, const std::function<void()>& answering);

// Writes one whole answer to `fd`; a failure (the client has gone) is ignored.
void write_relay_answer(int fd, int status, const json::Object& body, int retry_after = 0);

// One complete answer: the status line, the fixed headers with `date`, a
// Retry-After line when `retry_after` is not 0, and the canonical body.
[[nodiscard]] std::string format_relay_http_response(int status, const json::Object& body, std::string_view date,
                                                     int retry_after = 0);

// The current time as an HTTP date ("Tue, 15 Nov 1994 08:12:31 GMT").
[[nodiscard]] std::string relay_http_date();

// Whether `given` equals `expected`, in time that does not depend on where they differ.
[[nodiscard]] bool relay_nonce_matches(std::string_view given, std::string_view expected);

}  // namespace qm
