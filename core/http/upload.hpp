// The upload form of the HTTP client, for posts that may be abandoned while
// they run: the caller's cancel check is examined before the request starts
// and at every tick while it runs, redirects are followed only to https, the
// answer's headers are kept and its body is not read. The endpoint must be
// https, or plain http to this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct UploadRequest {
  std::string url;
  // Sent in order; curl's own Accept and Expect headers are not sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{3000};
  // The whole exchange, redirects included, must end within this.
  std::chrono::milliseconds timeout{12000};
  long max_redirects = 10;
};

struct UploadResponse {
  long status = 0;
  // The headers of the final answer in the order received, names in lower
  // case, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (lower case), when present.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

enum class UploadError : std::uint8_t {
  unusable,   // the URL or a header cannot be sent; nothing went out
  transport,  // no answer: connection, TLS, time-out, a refused redirect
  cancelled,  // the cancel check asked to stop
};

// True asks the upload to stop; it is called on the caller's thread.
using UploadCancelCheck = std::function<bool()>;

// Checks `request` without sending it.
[[nodiscard]] bool is_usable_upload(const UploadRequest& request);

// Posts `request` and waits for the answer's status and headers. `cancelled`
// is called first, then whenever `tick` has passed; a tick that passes
// together with the answer is examined before the answer is taken.
[[nodiscard]] std::expected<UploadResponse, UploadError> http_upload(
    const UploadRequest& request, const UploadCancelCheck& cancelled,
    std::chrono::milliseconds tick = std::chrono::milliseconds(25));

}  // namespace qm
