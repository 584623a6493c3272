#include "core/http/upload.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/http/http_client.hpp"

namespace qm {
namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool usable_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!is_token_char(c)) return false;
  }
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\r' || byte == '\n' || byte == 0 || byte == 0x7F) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The headers of the answer being read, and whether its header block has ended.
struct HeaderState {
  std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool complete = false;
};

// Collects the headers of each answer; a new status line starts over, so
// only the final answer's headers remain after redirects.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<HeaderState*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    state->headers->clear();
    state->complete = false;
    return size * count;
  }
  if (line == "\r\n" || line == "\n") {
    state->complete = true;
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  state->headers->emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
  return size * count;
}

// The body is never read: the first bytes of it end the transfer, since the
// status and headers before it are the whole answer the caller uses.
std::size_t stop_at_body(char* /*data*/, std::size_t /*size*/, std::size_t /*count*/, void* /*user*/) { return 0; }

// A redirect that curl goes on to follow: its answer is not the final one.
bool is_followed_redirect(long status, const HeaderState& state) {
  if (status < 300 || status > 399) return false;
  return std::any_of(state.headers->begin(), state.headers->end(),
                     [](const auto& header) { return header.first == "location"; });
}

}  // namespace

std::optional<std::string> UploadResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

bool is_usable_upload(const UploadRequest& request) {
  if (!check_request_url(request.url, true)) return false;
  for (const auto& [name, value] : request.headers) {
    if (!usable_header(name, value)) return false;
  }
  return true;
}

std::expected<UploadResponse, UploadError> http_upload(const UploadRequest& request, const UploadCancelCheck& cancelled,
                                                       std::chrono::milliseconds tick) {
  if (!is_usable_upload(request)) return std::unexpected(UploadError::unusable);
  if (cancelled && cancelled()) return std::unexpected(UploadError::cancelled);

  const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return std::unexpected(UploadError::transport);

  curl_slist* raw_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(raw_list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(raw_list);
      return std::unexpected(UploadError::transport);
    }
    raw_list = next;
  }
  for (const char* suppressed : {"Accept:", "Expect:"}) {
    if (curl_slist* next = curl_slist_append(raw_list, suppressed)) raw_list = next;
  }
  const std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

  UploadResponse response;
  CURL* handle = easy.get();
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, request.max_redirects);
  // A redirect to plain http, loopback included, is a transport failure.
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  HeaderState header_state{&response.headers};
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &header_state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);

  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) return std::unexpected(UploadError::transport);
  // The easy handle leaves the multi handle before either is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), handle};

  auto next_tick = std::chrono::steady_clock::now() + tick;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return std::unexpected(UploadError::transport);
    std::optional<CURLcode> done;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == handle) done = message->data.result;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      // The tick comes first: a stop seen now wins over an answer that is ready.
      if (cancelled && cancelled()) return std::unexpected(UploadError::cancelled);
      next_tick = now + tick;
    }
    if (done) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      // An answer whose status and headers arrived whole is the answer, however
      // its body then went (cut short here, slow or broken): judging it by the
      // body would send a delivered report again.
      const bool answered = header_state.complete && status >= 100 && !is_followed_redirect(status, header_state);
      if (*done != CURLE_OK && !answered) return std::unexpected(UploadError::transport);
      response.status = status;
      return response;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now);
    const int wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1));
    if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      return std::unexpected(UploadError::transport);
    }
  }
}

}  // namespace qm
