// One-shot requests to the service through the service HTTP client: TLS
// verification on, redirects never followed, an overall time limit, a 4 MiB
// cap on the answer, and a refusal to send a request that carries a
// credential over plain http to a host that is not this machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// One request.
struct HttpRequest {
  std::string method = "POST";
  std::string url;
  // Extra headers in order; curl's default Accept header is not sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The whole request, connection included, must end within this.
  std::chrono::milliseconds timeout{20000};
  // The request carries a token, refresh token, code or verifier: plain http
  // is refused for remote hosts and a redirect answer is an error.
  bool carries_secret = true;
};

// A complete answer.
struct HttpResponse {
  long status = 0;
  std::string body;
};

// Why no answer is returned.
enum class HttpErrorKind : std::uint8_t {
  refused,    // the request was not sent (bad URL, plain http to a remote host)
  client,     // the client could not be set up
  transport,  // no complete answer arrived in time (connection, TLS, time-out, size)
  redirect,   // a 3xx answer to a request that carries a secret
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;  // a whole sentence
  long status = 0;      // the status of a redirect answer
};

// Sends `request` and waits for the whole answer.
[[nodiscard]] std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request);

// Checks that `url` is an http or https URL and, when `carries_secret`, that
// plain http goes only to a loopback host; the refusal text names the URL.
[[nodiscard]] std::expected<void, HttpError> check_request_url(std::string_view url, bool carries_secret);

// `pairs` as an application/x-www-form-urlencoded body, in order.
[[nodiscard]] std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qm
