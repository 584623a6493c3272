// The HTTP client of requests to the service: libcurl with TLS verification
// always on, redirects never followed, one total time limit per request,
// answer bodies capped for announced and chunked lengths alike, and bodies
// that are not UTF-8 refused. One client keeps its handle, and so its
// connection to the service origin, across the requests of one command.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::service {

// The largest answer body the client accepts.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{4} << 20U;

// One request.
struct ServiceRequest {
  std::string method = "GET";
  std::string url;
  // Headers in order; curl's own Accept and Expect headers are not sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

// A complete answer.
struct ServiceResponse {
  std::uint16_t status = 0;
  // The URL of the answer as curl's URL parser prints it.
  std::string effective_url;
  // The first ETag header value exactly as received, when there is one.
  std::optional<std::string> etag;
  std::string body;
};

// Why no complete answer is returned.
enum class ServiceHttpError : std::uint8_t {
  refused,         // the URL is not usable, or plain http to a remote host would carry a credential
  transport,       // no answer arrived: connection, TLS, invalid header value
  timed_out,       // the time limit passed before an answer arrived
  announced_over,  // the answer announced a body longer than the cap
  body_over,       // the body grew past the cap while it was read
  read_failed,     // the answer began but its body could not be read whole
  read_timed_out,  // the time limit passed while the body was read
  not_utf8,        // the body is not valid UTF-8
};

// A short sentence for `error`, for diagnostics.
[[nodiscard]] std::string_view service_http_error_text(ServiceHttpError error);

// Whether `error` happened while the body was read (after the status arrived).
[[nodiscard]] bool is_body_error(ServiceHttpError error);

class ServiceHttpClient {
 public:
  // A client whose every request must end within `timeout`; nothing when
  // libcurl cannot give a handle.
  [[nodiscard]] static std::optional<ServiceHttpClient> create(std::chrono::milliseconds timeout);
  ServiceHttpClient(ServiceHttpClient&&) noexcept;
  ServiceHttpClient& operator=(ServiceHttpClient&&) noexcept;
  ~ServiceHttpClient();

  // Sends `request` and reads the whole answer.
  [[nodiscard]] std::expected<ServiceResponse, ServiceHttpError> send(const ServiceRequest& request);

  [[nodiscard]] std::chrono::milliseconds timeout() const { return m_timeout; }

  // The status of the last answer whose body failed to read; 0 otherwise.
  [[nodiscard]] std::uint16_t last_status() const { return m_last_status; }

  // libcurl's description of the last transport failure; empty otherwise.
  [[nodiscard]] const std::string& last_error_detail() const { return m_last_detail; }

 private:
  struct Handle;
  ServiceHttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout);
  std::unique_ptr<Handle> m_handle;
  std::chrono::milliseconds m_timeout;
  std::uint16_t m_last_status = 0;
  std::string m_last_detail;
};

// `url` as curl's URL parser prints it (lower-case scheme and host, default
// port dropped, "/" for an empty path); nothing when it does not parse.
[[nodiscard]] std::optional<std::string> normalized_url(std::string_view url);

}  // namespace qm::service
