// HTTP client on libcurl.
#include "core/auth/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/base/net_address.hpp"

namespace qm {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct BodySink {
  std::string body;
  std::size_t max = 0;
  bool overflow = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->max) {
    sink->overflow = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message), 0}; }

}  // namespace

std::expected<void, HttpError> check_request_url(std::string_view url, bool carries_secret) {
  global_init();
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(error(HttpErrorKind::refused, fmt::format("invalid URL: {}", text)));
  }
  char* scheme_raw = nullptr;
  char* host_raw = nullptr;
  std::string scheme;
  std::string host;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme_raw, 0) == CURLUE_OK) scheme = scheme_raw;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host_raw, 0) == CURLUE_OK) host = host_raw;
  curl_free(scheme_raw);
  curl_free(host_raw);
  scheme = ascii_lower(scheme);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(error(HttpErrorKind::refused, fmt::format("unsupported URL scheme: {}", text)));
  }
  if (carries_secret && scheme == "http" && !is_loopback_host(host)) {
    return std::unexpected(
        error(HttpErrorKind::refused, fmt::format("refusing to send credentials over plain http to {}", text)));
  }
  return {};
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  global_init();
  std::string out;
  auto escape = [](const std::string& text) {
    std::string encoded;
    encoded.reserve(text.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        encoded += ch;
      } else if (c == ' ') {
        encoded += '+';
      } else {
        encoded += '%';
        encoded += kHex[c >> 4U];
        encoded += kHex[c & 0xFU];
      }
    }
    return encoded;
  };
  for (const auto& [name, value] : pairs) {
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
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));
  CURL* c = curl.get();

  curl_slist* raw_headers = curl_slist_append(nullptr, "Accept:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", name, value).c_str());
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw_headers);

  BodySink sink;
  sink.max = request.max_body;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool ok = true;
  ok &= curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK;
  // Loopback requests never go through a proxy from the environment.
  ok &= curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &write_body) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  if (request.method == "POST") {
    ok &= curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
    ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
  } else if (request.method != "GET") {
    ok &= curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (!request.body.empty()) {
      ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
      ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
    }
  }
  if (!ok) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));

  const CURLcode rc = curl_easy_perform(c);
  if (sink.overflow) {
    return std::unexpected(error(HttpErrorKind::transport,
                                 fmt::format("the answer from {} is larger than {} bytes", request.url, sink.max)));
  }
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(rc);
    return std::unexpected(
        error(HttpErrorKind::transport, fmt::format("request to {} failed: {}", request.url, detail)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (request.carries_secret && status >= 300 && status < 400) {
    return std::unexpected(HttpError{HttpErrorKind::redirect,
                                     fmt::format("{} answered with a redirect (HTTP {}); requests that carry "
                                                 "credentials do not follow redirects",
                                                 request.url, status),
                                     status});
  }
  return HttpResponse{status, std::move(sink.body)};
}

}  // namespace qm
