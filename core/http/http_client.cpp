// The HTTP client of requests to the service, and its one-shot form, on libcurl.
#include "core/http/http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/net_address.hpp"

namespace qm::service {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The command's deadline as steady-clock ticks; 0 when none is set.
std::atomic<std::chrono::steady_clock::rep> g_command_deadline{0};
// Each request's own deadline in milliseconds; 0 when none is set.
std::atomic<std::int64_t> g_request_deadline_ms{0};
// How long a request waits for its answer to begin; 0 when none is set.
std::atomic<std::int64_t> g_answer_wait_ms{0};
thread_local SlowWaitHook t_slow_wait_hook = nullptr;
thread_local bool t_cut = false;
// Guards the cut and the origins below.
std::mutex g_cut_mutex;
std::optional<DeadlineCut> g_cut;
std::vector<DeadlineCut> g_cuts;
// The origins that have begun an answer to a request of the command, and
// those whose first answer the answer wait gave up on.
std::vector<std::string> g_answered_origins;
std::vector<std::string> g_silent_origins;
// Set once a signal asked every waiting request to end; the thread that set
// it keeps sending.
std::atomic<bool> g_interrupted{false};
thread_local bool t_sends_after_interrupt = false;

bool this_thread_interrupted() { return !t_sends_after_interrupt && g_interrupted.load(std::memory_order_acquire); }

// `url`'s scheme, host and port, as the origin whose answers count.
std::string origin_of(std::string_view url) {
  std::string shown = normalized_url(url).value_or(std::string(url));
  const auto scheme = shown.find("://");
  if (scheme == std::string::npos) return shown;
  const auto path = shown.find_first_of("/?#", scheme + 3);
  if (path != std::string::npos) shown.resize(path);
  if (const auto at = shown.find('@', scheme + 3); at != std::string::npos)
    shown.erase(scheme + 3, at + 1 - scheme - 3);
  return shown;
}

bool listed(const std::vector<std::string>& origins, const std::string& origin) {
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

bool origin_answered(const std::string& origin) {
  const std::lock_guard lock(g_cut_mutex);
  return listed(g_answered_origins, origin);
}

void note_origin_answered(const std::string& origin) {
  const std::lock_guard lock(g_cut_mutex);
  if (!listed(g_answered_origins, origin)) g_answered_origins.push_back(origin);
}

// What the progress callback of one transfer knows and decides.
struct Progress {
  bool sent_before_interrupt = false;
  bool finishes_after_interrupt = false;
  const std::atomic<bool>* answered = nullptr;
  // The answer wait, 0 for none, counted from the last byte sent; it ends
  // once another request of the command has had an answer from `origin`.
  std::chrono::milliseconds answer_wait{0};
  std::string origin;
  curl_off_t sent = 0;
  std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();
  bool probed = false;
  bool no_answer = false;
};

// The part of the answer wait given to the probe that tells a slow request
// from a service that answers nothing.
std::chrono::milliseconds probe_limit(std::chrono::milliseconds answer_wait) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(5), answer_wait / 2);
}

std::size_t discard_header(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// Whether `origin` answers anything at all: a HEAD request for its root,
// without credentials, on a connection of its own, within `limit`. Any
// status counts, a 404 or a 405 as much as a 200: the service is there, and
// the request waiting beside it is only slow.
bool origin_answers(const std::string& origin, std::chrono::milliseconds limit) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return false;
  const std::string url = origin + "/";
  bool ok = true;
  ok &= curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count()))) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &discard_header) == CURLE_OK;
  long status = 0;
  if (ok) {
    (void)curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  }
  curl_easy_cleanup(c);
  return status >= 100;
}

// libcurl calls this several times a second while a transfer runs, and
// about once a second while it waits for an answer; a non-zero return ends
// the transfer: after an interrupt, or once the answer has not begun within
// the answer wait of the last byte sent.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* progress = static_cast<Progress*>(user);
  if (progress->sent_before_interrupt && !progress->finishes_after_interrupt && this_thread_interrupted()) return 1;
  if (progress->answer_wait.count() == 0 || progress->answered->load(std::memory_order_acquire)) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (ulnow != progress->sent) {
    progress->sent = ulnow;
    progress->last_sent = now;
    return 0;
  }
  const auto waited = now - progress->last_sent;
  if (!progress->probed && waited >= progress->answer_wait - probe_limit(progress->answer_wait)) {
    // Shortly before the wait ends: is the service there at all?
    progress->probed = true;
    if (origin_answers(progress->origin, probe_limit(progress->answer_wait))) {
      note_origin_answered(progress->origin);
      progress->answer_wait = std::chrono::milliseconds(0);
      return 0;
    }
    return 0;
  }
  if (waited < progress->answer_wait) return 0;
  if (origin_answered(progress->origin)) {
    // A request beside this one had its answer: the service answers, and
    // this request keeps its own limit.
    progress->answer_wait = std::chrono::milliseconds(0);
    return 0;
  }
  progress->no_answer = true;
  return 1;
}

constexpr std::string_view kInterruptedDetail = "the request was interrupted";

// Notes the first request that the command's limits ended; with `silent`
// (the answer wait cut it), that its origin is not waited for again.
void note_deadline_cut(std::string_view url, std::chrono::milliseconds limit, bool silent = false);

// The limit of the command's deadline that holds for a request starting
// now: each request's own, else the whole command's, else none.
std::optional<std::chrono::milliseconds> command_limit() {
  if (const auto each = g_request_deadline_ms.load(std::memory_order_acquire); each > 0) {
    return std::chrono::milliseconds(each);
  }
  return std::nullopt;
}

// How long a request starting now may wait by the command's deadline (or
// each request's own); nothing without either.
std::optional<std::chrono::milliseconds> command_time_left() {
  if (const auto each = command_limit()) return each;
  const auto ticks = g_command_deadline.load(std::memory_order_acquire);
  if (ticks == 0) return std::nullopt;
  const auto left = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks)) -
                    std::chrono::steady_clock::now();
  return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

// The whole command's limit in milliseconds, as the deadline line names it.
std::atomic<std::int64_t> g_whole_limit_ms{0};
std::chrono::milliseconds whole_limit() {
  return std::chrono::milliseconds(g_whole_limit_ms.load(std::memory_order_acquire));
}

// The URL a waiting line shows: no user part (it may hold a password) and no
// query (it may hold anything the caller put there).
std::string waiting_url(std::string_view url) {
  std::string shown = normalized_url(url).value_or(std::string(url));
  if (const auto query = shown.find_first_of("?#"); query != std::string::npos) shown.resize(query);
  if (const auto scheme = shown.find("://"); scheme != std::string::npos) {
    const auto host = scheme + 3;
    const auto at = shown.find('@', host);
    if (at != std::string::npos && at < shown.find('/', host)) shown.erase(host, at + 1 - host);
  }
  return shown;
}

// Calls `hook` once a request has waited a second with no answer begun,
// and once more after five seconds, on a thread that takes no signals; ends
// with the request.
class SlowWaitWatch {
 public:
  SlowWaitWatch(SlowWaitHook hook, std::string url, std::string purpose, std::chrono::milliseconds limit,
                const std::atomic<bool>& answered) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      m_thread = std::thread([this, hook, shown = std::move(url), what = std::move(purpose), limit, &answered] {
        const auto started = std::chrono::steady_clock::now();
        std::unique_lock lock(m_mutex);
        for (const bool still : {false, true}) {
          const auto at = started + (still ? std::chrono::seconds(5) : std::chrono::seconds(1));
          if (m_cv.wait_until(lock, at, [this] { return m_done; })) return;
          if (answered.load(std::memory_order_acquire)) return;
          hook(SlowWait{.url = shown, .purpose = what, .limit = limit, .still = still});
        }
      });
    } catch (const std::system_error&) {
      // No thread: the request runs without its waiting lines.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  SlowWaitWatch(const SlowWaitWatch&) = delete;
  SlowWaitWatch& operator=(const SlowWaitWatch&) = delete;
  ~SlowWaitWatch() {
    {
      const std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// What the callbacks collect while one answer arrives.
struct Sink {
  std::string body;
  std::optional<std::string> etag;
  bool got_status = false;
  // Set with the first status line; read by the slow-wait watch.
  std::atomic<bool> answered{false};
  bool announced_over = false;
  bool body_over = false;
  std::size_t max_bytes = kMaxResponseBytes;
  CURL* curl = nullptr;
  std::string origin;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer) starts a fresh header block.
    if (!sink->got_status) note_origin_answered(sink->origin);
    sink->got_status = true;
    sink->answered.store(true, std::memory_order_release);
    sink->etag.reset();
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // End of the header block: an announced length above the cap ends the
    // transfer before any of the body is read.
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
        static_cast<std::uint64_t>(length) > sink->max_bytes) {
      long status = 0;
      curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        sink->announced_over = true;
        return 0;
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  if (ascii_iequals(line.substr(0, colon), "etag") && !sink->etag) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    sink->etag = std::string(value);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->body_over = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

struct ServiceHttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

std::string_view service_http_error_text(ServiceHttpError error) {
  switch (error) {
    case ServiceHttpError::refused:
      return "The request URL was refused.";
    case ServiceHttpError::transport:
      return "The request could not be sent.";
    case ServiceHttpError::timed_out:
      return "The request timed out.";
    case ServiceHttpError::announced_over:
      return "The response announced a body above the size limit.";
    case ServiceHttpError::body_over:
      return "The response body exceeded the size limit.";
    case ServiceHttpError::read_failed:
      return "The response body could not be read.";
    case ServiceHttpError::read_timed_out:
      return "The response body timed out.";
    case ServiceHttpError::not_utf8:
      return "The response body was not UTF-8.";
  }
  return "The request failed.";
}

bool is_body_error(ServiceHttpError error) {
  return error == ServiceHttpError::body_over || error == ServiceHttpError::read_failed ||
         error == ServiceHttpError::read_timed_out || error == ServiceHttpError::not_utf8;
}

std::optional<ServiceHttpClient> ServiceHttpClient::create(std::chrono::milliseconds timeout) {
  global_init();
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return std::nullopt;
  return ServiceHttpClient(std::move(handle), timeout);
}

ServiceHttpClient::ServiceHttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout)
    : m_handle(std::move(handle)), m_timeout(timeout) {}
ServiceHttpClient::ServiceHttpClient(ServiceHttpClient&&) noexcept = default;
ServiceHttpClient& ServiceHttpClient::operator=(ServiceHttpClient&&) noexcept = default;
ServiceHttpClient::~ServiceHttpClient() = default;

std::expected<ServiceResponse, ServiceHttpError> ServiceHttpClient::send(const ServiceRequest& request) {
  // Every request here carries a bearer: plain http only to this machine.
  m_last_not_sent = true;
  m_last_cut_after_sending = false;
  if (!check_request_url(request.url, true)) return std::unexpected(ServiceHttpError::refused);
  CURL* c = m_handle->curl;
  // Resetting keeps the connection cache, so a second request to the same
  // origin reuses the open connection.
  curl_easy_reset(c);

  curl_slist* raw = curl_slist_append(nullptr, "Accept:");
  raw = curl_slist_append(raw, "Expect:");
  for (const auto& [name, value] : request.headers) {
    raw = curl_slist_append(raw, fmt::format("{}: {}", name, value).c_str());
  }
  const std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  Sink sink;
  sink.curl = c;
  sink.origin = origin_of(request.url);
  sink.max_bytes = std::min(request.max_body_bytes, kMaxResponseBytes);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  bool ok = true;
  ok &= curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  std::chrono::milliseconds limit = m_timeout;
  bool deadline_limits = false;
  bool origin_silent = false;
  bool origin_has_answered = false;
  {
    const std::lock_guard lock(g_cut_mutex);
    origin_silent = listed(g_silent_origins, sink.origin);
    origin_has_answered = listed(g_answered_origins, sink.origin);
  }
  // A service that answered nothing within the answer wait is not waited for
  // again by this command; a rollback's DELETE still goes out.
  if (origin_silent && !origin_has_answered && request.method != "DELETE") {
    m_last_status = 0;
    m_last_not_sent = true;
    t_cut = true;
    m_last_detail = "not sent: the service had not answered an earlier request of this command";
    return std::unexpected(ServiceHttpError::timed_out);
  }
  if (const auto left = command_time_left()) {
    if (left->count() == 0) {
      note_deadline_cut(request.url, whole_limit());
      m_last_status = 0;
      m_last_not_sent = true;
      m_last_detail = "not sent: the command's time limit had passed";
      return std::unexpected(ServiceHttpError::timed_out);
    }
    deadline_limits = *left < limit;
    limit = std::min(limit, *left);
  }
  // The answer wait holds only until the origin has begun an answer.
  const std::chrono::milliseconds answer_wait(origin_has_answered ? 0
                                                                  : g_answer_wait_ms.load(std::memory_order_acquire));
  ok &= curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK;
  if (request.connect_timeout) {
    // At least a millisecond: curl reads 0 as its own default of 300 s.
    const long connect_ms = std::max<long>(1, static_cast<long>(request.connect_timeout->count()));
    ok &= curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK;
  }
  ok &= curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  // The body arrives as sent: no transparent decoding that could hide its size.
  ok &= curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK;
  if (request.method == "GET") {
    ok &= curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  } else {
    if (request.method != "POST") ok &= curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (request.body || request.method == "POST") {
      const std::string& body = request.body ? *request.body : std::string();
      ok &= curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK;
      ok &= curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK;
      ok &= curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK;
    }
  }
  // After an interrupt only a DELETE goes out: what a rollback sends to take
  // back what the command obtained. The requests waiting when it came, and
  // any other sent later, end at once.
  Progress progress;
  progress.sent_before_interrupt = !this_thread_interrupted();
  progress.finishes_after_interrupt = request.finishes_after_interrupt;
  progress.answered = &sink.answered;
  // A wait the request's own limit ends first needs no watch.
  if (answer_wait.count() > 0 && answer_wait < limit) progress.answer_wait = answer_wait;
  progress.origin = sink.origin;
  ok &= curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
  ok &= curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress) == CURLE_OK;
  if (!ok) return std::unexpected(ServiceHttpError::transport);

  m_last_status = 0;
  m_last_detail.clear();
  m_last_not_sent = false;
  if (!progress.sent_before_interrupt && request.method != "DELETE") {
    m_last_not_sent = true;
    m_last_detail = std::string(kInterruptedDetail);
    return std::unexpected(ServiceHttpError::transport);
  }
  std::optional<SlowWaitWatch> watch;
  if (t_slow_wait_hook != nullptr) {
    std::string purpose = request.purpose;
    if (purpose.empty()) {
      const std::string shown = waiting_url(request.url);
      const auto scheme = shown.find("://");
      const auto path = scheme == std::string::npos ? std::string::npos : shown.find('/', scheme + 3);
      purpose = request.method + " " + (path == std::string::npos ? std::string("/") : shown.substr(path));
    }
    // The request's own limit: a service that is there keeps it; one that
    // answers nothing is named as such when the answer wait ends.
    watch.emplace(t_slow_wait_hook, waiting_url(request.url), std::move(purpose), limit, sink.answered);
  }
  const CURLcode rc = curl_easy_perform(c);
  watch.reset();
  if (rc != CURLE_OK) {
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    m_last_cut_after_sending = request_bytes > 0;
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline_limits) {
    // A service that has answered nothing of the command by the end of its
    // limit is given up on as one the answer wait cut.
    note_deadline_cut(request.url, command_limit().value_or(whole_limit()), !origin_answered(sink.origin));
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && progress.no_answer) {
    note_deadline_cut(request.url, progress.answer_wait, true);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    m_last_status = 0;
    m_last_detail = fmt::format("no answer began within {} seconds", (progress.answer_wait.count() + 999) / 1000);
    return std::unexpected(ServiceHttpError::timed_out);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    m_last_detail = std::string(kInterruptedDetail);
  } else if (rc != CURLE_OK) {
    m_last_detail = error_buffer[0] != 0 ? error_buffer : curl_easy_strerror(rc);
  }
  // The buffer lives on this stack frame only.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status <= 999) m_last_status = static_cast<std::uint16_t>(status);
  if (sink.announced_over) return std::unexpected(ServiceHttpError::announced_over);
  if (sink.body_over) return std::unexpected(ServiceHttpError::body_over);
  if (rc != CURLE_OK) {
    const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (status >= 200)
      return std::unexpected(timed_out ? ServiceHttpError::read_timed_out : ServiceHttpError::read_failed);
    m_last_status = 0;
    return std::unexpected(timed_out ? ServiceHttpError::timed_out : ServiceHttpError::transport);
  }
  if (!json::is_valid_utf8(sink.body)) return std::unexpected(ServiceHttpError::not_utf8);
  m_last_status = 0;
  ServiceResponse response;
  response.status = static_cast<std::uint16_t>(status);
  char* effective = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.effective_url = effective;
  }
  response.etag = std::move(sink.etag);
  response.body = std::move(sink.body);
  return response;
}

void set_command_request_limits(const CommandRequestLimits& limits) {
  // A deadline at the clock's epoch would read as none: one tick later.
  const auto ticks =
      limits.deadline ? std::max<std::chrono::steady_clock::rep>(1, limits.deadline->time_since_epoch().count()) : 0;
  const auto positive_ms = [](const std::optional<std::chrono::milliseconds>& span) -> std::int64_t {
    return span ? std::max<std::int64_t>(1, span->count()) : 0;
  };
  const std::lock_guard lock(g_cut_mutex);
  const auto whole =
      limits.deadline
          ? std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - std::chrono::steady_clock::now())
          : std::chrono::milliseconds(0);
  g_whole_limit_ms.store(std::max<std::int64_t>(0, whole.count()), std::memory_order_release);
  g_command_deadline.store(ticks, std::memory_order_release);
  g_request_deadline_ms.store(positive_ms(limits.each), std::memory_order_release);
  g_answer_wait_ms.store(positive_ms(limits.answer_wait), std::memory_order_release);
  g_cut.reset();
  g_cuts.clear();
  g_answered_origins.clear();
  g_silent_origins.clear();
}

void set_slow_wait_hook(SlowWaitHook hook) { t_slow_wait_hook = hook; }

SlowWaitHook slow_wait_hook() { return t_slow_wait_hook; }

bool this_thread_cut() { return t_cut; }

void forget_this_thread_cut() { t_cut = false; }

bool origin_has_answered(std::string_view url) { return origin_answered(origin_of(url)); }

void interrupt_waiting_requests() {
  t_sends_after_interrupt = true;
  g_interrupted.store(true, std::memory_order_release);
}

bool requests_interrupted() { return this_thread_interrupted(); }

namespace {
void note_deadline_cut(std::string_view url, std::chrono::milliseconds limit, bool silent) {
  t_cut = true;
  const std::lock_guard lock(g_cut_mutex);
  if (silent) {
    const std::string origin = origin_of(url);
    if (!listed(g_silent_origins, origin)) g_silent_origins.push_back(origin);
  }
  const DeadlineCut cut{waiting_url(url), limit};
  if (!g_cut) g_cut = cut;
  if (std::none_of(g_cuts.begin(), g_cuts.end(), [&](const DeadlineCut& seen) { return seen.url == cut.url; })) {
    g_cuts.push_back(cut);
  }
}
}  // namespace

std::optional<DeadlineCut> command_deadline_cut() {
  const std::lock_guard lock(g_cut_mutex);
  return g_cut;
}

std::vector<DeadlineCut> command_deadline_cuts() {
  const std::lock_guard lock(g_cut_mutex);
  return g_cuts;
}

std::optional<std::string> normalized_url(std::string_view url) {
  global_init();
  const std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::string value(raw);
    curl_free(raw);
    return value;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  if (!scheme || !host) return std::nullopt;
  std::string out = ascii_lower(*scheme) + "://";
  if (const auto user = part(CURLUPART_USER, 0)) {
    out += *user;
    if (const auto password = part(CURLUPART_PASSWORD, 0)) out += ":" + *password;
    out += "@";
  }
  out += ascii_lower(*host);
  if (const auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out += ":" + *port;
  const auto path = part(CURLUPART_PATH, 0);
  out += path && !path->empty() ? *path : "/";
  if (const auto query = part(CURLUPART_QUERY, 0)) out += "?" + *query;
  return out;
}

}  // namespace qm::service

namespace qm {
namespace {

std::atomic<RequestStartHook> g_request_start_hook{nullptr};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HttpError error(HttpErrorKind kind, std::string message) { return HttpError{kind, std::move(message), 0}; }

}  // namespace

void set_request_start_hook(RequestStartHook hook) { g_request_start_hook.store(hook, std::memory_order_release); }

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
  if (RequestStartHook hook = g_request_start_hook.load(std::memory_order_acquire)) hook();
  // One libcurl path for every request to the service: the service client's.
  auto client = service::ServiceHttpClient::create(request.timeout);
  if (!client) return std::unexpected(error(HttpErrorKind::client, "could not set up the HTTP client."));
  service::ServiceRequest sent;
  sent.method = request.method;
  sent.url = request.url;
  sent.headers = request.headers;
  if (request.method != "GET" && (request.method == "POST" || !request.body.empty())) sent.body = request.body;
  auto answer = client->send(sent);
  if (!answer) {
    const service::ServiceHttpError kind = answer.error();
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
