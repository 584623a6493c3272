// HTTP client on libcurl.
#include "core/auth/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/net_address.hpp"
#include "core/service/http_client.hpp"
#include "core/updates/update_notice.hpp"

namespace qm {
namespace {

// libcurl's global set-up must come before its other calls and may not be thread-safe, so
// call_once runs it a single time and makes concurrent callers wait until it is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Changes A to Z only and ignores the locale, so a scheme compares the same on every machine.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message), 0}; }

}  // namespace

// Parses the URL with libcurl's own parser instead of searching the text. Nothing is sent here;
// http_send calls this before anything else.
std::expected<void, HttpError> check_request_url(std::string_view url, bool carries_secret) {
  global_init();
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));
  const std::string text(url);
  // Flags of 0 mean that no scheme is guessed, so "example/path" without one is refused as
  // invalid.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(error(HttpErrorKind::refused, fmt::format("invalid URL: {}", text)));
  }
  // Both pointers start as null because a failed curl_url_get may leave them unset, and curl_free
  // accepts null. The text is copied first, since libcurl owns the allocation.
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  std::string scheme;
  std::string host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme_raw, 0) == CURLUE_OK) scheme = scheme_raw;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host_raw, 0) == CURLUE_OK) host = host_raw;
  curl_free(scheme_raw);
  curl_free(host_raw);
  scheme = ascii_lower(scheme);
  // libcurl's parser also takes schemes such as ftp, so a URL that parsed may still be refused
  // here.
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(error(HttpErrorKind::refused, fmt::format("unsupported URL scheme: {}", text)));
  }
  // https passes for any host. Plain http with a secret passes only for a loopback host, and
  // without a secret for any host.
  if (carries_secret && scheme == "http" && !is_loopback_host(host)) {
    return std::unexpected(
        error(HttpErrorKind::refused, fmt::format("refusing to send credentials over plain http to {}", text)));
  }
  return {};
}

// Encodes names and values byte by byte. The pair "q" and "a b&c" becomes "q=a+b%26c"; escaping
// the "&" keeps it from reading as the start of another pair.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  global_init();
  std::string out;
  auto escape = [](const std::string& text) {
    std::string encoded;
    encoded.reserve(text.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      // A plain char may be signed; without the cast, bytes from 0x80 up would turn negative and
      // index outside kHex.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        encoded += ch;
      } else if (c == ' ') {
        encoded += '+';
      } else {
        encoded += '%';
        // The high four bits come first: "&" is 0x26, which gives "2" and then "6".
        encoded += kHex[c >> 4U];
        encoded += kHex[c & 0xFU];
      }
    }
    return encoded;
  };
  for (const auto& [name, value] : pairs) {
    // Every finished pair leaves at least "=" in the output, so an empty output means that this is
    // the first pair, even when its name is empty.
    if (!out.empty()) out += '&';
    out += escape(name);
    out += '=';
    out += escape(value);
  }
  return out;
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  if (auto checked = check_request_url(request.url, request.carries_secret); !checked) {
    return std::unexpected(checked.error());
  }
  // Comes after the URL check, so a refused request does not start an update check.
  spawn_update_check_once();
  // One libcurl path for every request to the service: the service client's.
  auto client = service::ServiceHttpClient::create(request.timeout);
  if (!client) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));
  service::ServiceRequest sent;
  sent.method = request.method;
  sent.url = request.url;
  sent.headers = request.headers;
  // A GET never carries a body, a POST has one set even when it is empty, and other methods get
  // one only when there is something to send.
  if (request.method != "GET" && (request.method == "POST" || !request.body.empty())) sent.body = request.body;
  auto answer = client->send(sent);
  if (!answer) {
    const service::ServiceHttpError kind = answer.error();
    // Both size failures, the announced length and the bytes received, get one message that names
    // the limit, since the general text below would not tell the user the size.
    if (kind == service::ServiceHttpError::announced_over || kind == service::ServiceHttpError::body_over) {
      return std::unexpected(error(HttpErrorKind::transport, fmt::format("the answer from {} is larger than {} bytes",
                                                                         request.url, service::kMaxResponseBytes)));
    }
    const std::string detail = client->last_error_detail().empty() ? std::string(service::service_http_error_text(kind))
                                                                   : client->last_error_detail();
    return std::unexpected(
        error(HttpErrorKind::transport, fmt::format("request to {} failed: {}", request.url, detail)));
  }
  const long status = answer->status;
  // The redirect is an error only for requests with a secret; others get the 3xx answer back as an
  // ordinary response and must look at its status.
  if (request.carries_secret && status >= 300 && status < 400) {
    return std::unexpected(HttpError{HttpErrorKind::redirect,
                                     fmt::format("{} answered with a redirect (HTTP {}); requests that carry "
                                                 "credentials do not follow redirects",
                                                 request.url, status),
                                     status});
  }
  return HttpResponse{status, std::move(answer->body)};
}

}  // namespace qm
