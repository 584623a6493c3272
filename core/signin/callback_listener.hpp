// The loopback listener that takes the browser's OAuth callback: bound to
// 127.0.0.1 on a kernel-chosen port, it answers each browser request with a
// small HTTP/1.1 response and ends on a valid callback, a cancel from the
// error page, or its time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qm {

struct CallbackExpectation;

// A listening socket on 127.0.0.1 for one sign-in run; closed when destroyed.
class CallbackListener {
 public:
  // Binds 127.0.0.1 port 0. The error is one of the listener messages of the
  // sign-in flow ("could not start the local OAuth callback listener", ...).
  [[nodiscard]] static std::expected<CallbackListener, std::string> open();
  CallbackListener(CallbackListener&&) noexcept;
  CallbackListener& operator=(CallbackListener&&) noexcept;
  ~CallbackListener();

  // The port the kernel chose.
  [[nodiscard]] std::uint16_t port() const;
  // Closes the socket; later connections are refused.
  void close();

  struct Impl;

 private:
  friend std::expected<std::string, std::string> await_oauth_callback(CallbackListener& listener,
                                                                      const CallbackExpectation& expected);
  explicit CallbackListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// What one wait for the callback checks.
struct CallbackExpectation {
  std::string path_token;  // the random path segment after "/callback/"
  std::string state;       // the expected `state`
  std::string issuer;      // the expected `iss`, compared without trailing "/"
  std::string retry_url;   // the authorization URL, offered again on the error page
  std::string cancel_url;  // "{redirect URI}/cancel", posted to when the error page is left
  // The whole wait ends this long after it starts.
  std::chrono::milliseconds time_limit = std::chrono::seconds(240);
  // A connection that has not sent its whole request within this is dropped.
  std::chrono::milliseconds read_limit = std::chrono::seconds(2);
};

// Waits for the browser's callback on `listener`: the authorization code, or
// the one-line message of the time-out, the cancel, a listener failure, or
// the last rejected callback. Requests are read side by side, so a silent
// connection holds up none of the others, and answered one at a time.
[[nodiscard]] std::expected<std::string, std::string> await_oauth_callback(CallbackListener& listener,
                                                                           const CallbackExpectation& expected);

// The display form of an `error` or `error_description` value: its first 500
// characters, control characters as spaces, trimmed, redacted.
[[nodiscard]] std::string sanitize_callback_error_text(std::string_view text);

// The complete 200 response carrying `html`.
[[nodiscard]] std::string html_response(int status, std::string_view html);

}  // namespace qm
