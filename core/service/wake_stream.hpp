// The wake-signal stream: one WebSocket connection to the service's wake
// socket, each wake signal written again as one compact JSON line on standard
// output, the connection's own state as status lines in the same stream, and
// reconnection with exponential backoff and jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/credentials.hpp"

namespace qm::wake {

// The path of the wake-signal socket on the service's origin.
inline constexpr std::string_view kWakeSocketPath = "/tray/updates/socket";

// The status line: {"schema":1,"type":"status","status":..} and `reason`
// only when given; no trailing newline.
[[nodiscard]] std::string wake_stream_status_line(std::string_view status, std::optional<std::string_view> reason);

// Writes the status line and a newline to standard output and flushes it;
// false when standard output can no longer be written.
bool print_wake_stream_status(std::string_view status, std::optional<std::string_view> reason);

// The message for a failed credential resolution: the different-environment
// sentence naming the environment, else the sign-in sentence.
[[nodiscard]] std::string wake_stream_auth_error(const SessionCredentialState& failure);

// The signal line for a text message of the service (compact, members in the
// order sent, number texts kept); nothing for "pong", text that is not a JSON
// object, and objects whose `type` is the string "status".
[[nodiscard]] std::optional<std::string> wake_signal_line(std::string_view message);

// The delay before the retry after one of `delay_s` seconds: min(d, 30) x 2.
[[nodiscard]] std::uint64_t next_retry_delay(std::uint64_t delay_s);

// The jitter in milliseconds for a wait of `delay_s` seconds and the random
// byte `r`: floor(d x 250 x r / 255), saturating instead of overflowing.
[[nodiscard]] std::uint64_t wake_jitter_ms(std::uint64_t delay_s, std::uint8_t r);

// Whether `value` may be sent as an HTTP header value: no byte 0 to 31 other
// than TAB, and no byte 127.
[[nodiscard]] bool valid_header_value(std::string_view value);

// The parts of a ws:// or wss:// URL.
struct SocketUrl {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // the named port, else 80 or 443
  std::string target;  // path and query, "/" when empty
};

// Parses a ws:// or wss:// URL; nothing for another scheme, no host, user
// information or a bad port.
[[nodiscard]] std::optional<SocketUrl> parse_socket_url(std::string_view url);

// What the stream uses from its surroundings; tests replace parts of it.
struct WakeStreamServices {
  // The bearer credential before every attempt.
  std::function<CredentialResult(bool refresh_forbidden)> resolve_credential;
  // The wait before a retry; returning false ends the stream with status 1.
  std::function<bool(std::chrono::milliseconds)> wait;
  // One byte of the operating system's random source, or nothing.
  std::function<std::optional<std::uint8_t>()> random_byte;
  // Writes one line (a newline is added) to standard output and flushes it;
  // false when it can no longer be written, which ends the stream with status 1.
  std::function<bool(std::string_view)> write_line;
  // Writes text to standard error.
  std::function<void(std::string_view)> write_error;
  std::chrono::milliseconds heartbeat_interval{45000};
  std::chrono::milliseconds read_timeout{5000};
  // Connect, TLS and upgrade together, per hop.
  std::chrono::milliseconds connect_limit{30000};
};

// The real services: `resolve_session_credential`, a monotonic sleep,
// getrandom(2), and the process's standard output and error.
[[nodiscard]] WakeStreamServices default_wake_stream_services();

// Runs the stream on `socket_url`. With `once` it ends after the first signal
// line (0) or the first failed or ended connection (1). A different-environment
// credential ends it with 2; without `once` nothing else ends it (except the
// services, see above).
[[nodiscard]] int wake_signal_stream(std::string_view socket_url, bool once, bool refresh_forbidden);
[[nodiscard]] int wake_signal_stream(std::string_view socket_url, bool once, bool refresh_forbidden,
                                     const WakeStreamServices& services);

}  // namespace qm::wake
