// The HTTP client of requests to the service, and its one-shot form, on libcurl.
#include "core/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/casefold.hpp"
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

// The command's deadline as steady-clock ticks; 0 when none is set.
std::atomic<std::chrono::steady_clock::rep> g_command_deadline{0};
// Each request's own deadline in milliseconds; 0 when none is set.
std::atomic<std::int64_t> g_request_deadline_ms{0};
// How long a request waits for its answer to begin; 0 when none is set.
std::atomic<std::int64_t> g_answer_wait_ms{0};
thread_local SlowWaitHook t_slow_wait_hook = nullptr;
thread_local bool t_cut = false;
thread_local const RequestDescription* t_description = nullptr;

// What the command has learnt of one service origin.
struct OriginRecord {
  std::string origin;
  // A request of the command has had the status line of an answer.
  bool api_answered = false;
  // Its root answered the probe of a request that waited.
  bool probe_answered = false;
  // A request waited out its whole limit with no byte of an answer although
  // the root answered: the root's answers say nothing about the API.
  bool api_hung = false;
  // The answer wait cut a request with nothing answered at all.
  bool silent = false;
  // A withdrawal sent after that had no answer either.
  bool silent_again = false;

  [[nodiscard]] bool answers() const { return api_answered || (probe_answered && !api_hung); }
};

// Guards the cuts and the origins below.
std::mutex g_cut_mutex;
std::optional<DeadlineCut> g_cut;
std::vector<DeadlineCut> g_cuts;
std::vector<OriginRecord> g_origins;
// Set once a signal asked every waiting request to end; the thread that set
// it keeps sending.
std::atomic<bool> g_interrupted{false};
thread_local bool t_sends_after_interrupt = false;

bool this_thread_interrupted() { return !t_sends_after_interrupt && g_interrupted.load(std::memory_order_acquire); }

// The multi handles of the transfers in flight, woken by an interrupt so
// that their waits end at once instead of at their next look.
std::mutex g_waiting_mutex;
std::vector<CURLM*> g_waiting;

class WaitingTransfer {
 public:
  explicit WaitingTransfer(CURLM* multi) : m_multi(multi) {
    const std::lock_guard lock(g_waiting_mutex);
    g_waiting.push_back(multi);
  }
  WaitingTransfer(const WaitingTransfer&) = delete;
  WaitingTransfer& operator=(const WaitingTransfer&) = delete;
  ~WaitingTransfer() {
    const std::lock_guard lock(g_waiting_mutex);
    std::erase(g_waiting, m_multi);
  }

 private:
  CURLM* m_multi;
};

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

OriginRecord& origin_record_locked(const std::string& origin) {
  for (OriginRecord& record : g_origins) {
    if (record.origin == origin) return record;
  }
  return g_origins.emplace_back(OriginRecord{.origin = origin});
}

OriginRecord origin_record(const std::string& origin) {
  const std::lock_guard lock(g_cut_mutex);
  return origin_record_locked(origin);
}

template <typename Change>
void change_origin(const std::string& origin, Change change) {
  const std::lock_guard lock(g_cut_mutex);
  change(origin_record_locked(origin));
}

bool origin_answers(const std::string& origin) { return origin_record(origin).answers(); }

void note_origin_answered(const std::string& origin) {
  change_origin(origin, [](OriginRecord& record) { record.api_answered = true; });
}

// How long a withdrawal waits for an origin that the answer wait found silent.
constexpr std::chrono::seconds kSilentOriginWait{2};

// When a waiting request sends its probe: a fifth of the answer wait (4 of
// 20 seconds), so that the root has the rest of the wait to answer.
std::chrono::milliseconds probe_after(std::chrono::milliseconds answer_wait) { return answer_wait / 5; }

std::size_t discard_header(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }
std::size_t discard_body(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) { return size * count; }

// A HEAD request for the root of `origin`, without credentials, on a
// connection of its own, run beside the request that waits, in the same
// multi handle: whether the service is there at all. Any status counts, a
// 404 or a 405 as much as a 200: the service answers, and the request
// waiting beside it is only slow.
class OriginProbe {
 public:
  OriginProbe(CURLM* multi, const std::string& origin, std::chrono::milliseconds limit)
      : m_multi(multi), m_url(origin + "/") {
    m_curl = curl_easy_init();
    if (m_curl == nullptr) return;
    bool ok = true;
    ok &= curl_easy_setopt(m_curl, CURLOPT_URL, m_url.c_str()) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1") == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(limit.count()))) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_HEADERFUNCTION, &discard_header) == CURLE_OK;
    ok &= curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &discard_body) == CURLE_OK;
    m_added = ok && curl_multi_add_handle(m_multi, m_curl) == CURLM_OK;
  }
  OriginProbe(const OriginProbe&) = delete;
  OriginProbe& operator=(const OriginProbe&) = delete;
  ~OriginProbe() {
    if (m_added) curl_multi_remove_handle(m_multi, m_curl);
    if (m_curl != nullptr) curl_easy_cleanup(m_curl);
  }

  // Takes the end of the transfer `easy` when it is the probe's.
  void take(CURL* easy) {
    if (!m_added || easy != m_curl) return;
    long status = 0;
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    m_answered = status >= 100;
    curl_multi_remove_handle(m_multi, m_curl);
    m_added = false;
  }

  [[nodiscard]] bool answered() const { return m_answered; }

 private:
  CURLM* m_multi;
  std::string m_url;
  CURL* m_curl = nullptr;
  bool m_added = false;
  bool m_answered = false;
};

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

// How one transfer waits, as `send` planned it.
struct WaitPlan {
  std::string origin;
  // The request's whole limit, which curl itself ends it at.
  std::chrono::milliseconds limit{0};
  // The wait for the answer to begin, counted from the last byte sent; 0
  // for none. It ends once the origin is known to answer.
  std::chrono::milliseconds answer_wait{0};
  // Whether the root's answer to a probe keeps the request waiting.
  bool may_probe = true;
  // Whether the request began before a signal: one that began after it is
  // a rollback's own and runs to its end.
  bool sent_before_interrupt = true;
  bool finishes_after_interrupt = false;
  // The waiting lines, when the calling thread asked for them.
  SlowWaitHook hook = nullptr;
  std::string shown_url;
  std::string purpose;
};

// How a transfer's wait ended, other than by curl's own end of it.
enum class WaitEnd : std::uint8_t { finished, interrupted, no_answer };

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

// Runs the transfer `easy` in `multi` to its end, or until the wait `plan`
// describes ends it (`result` then is CURLE_ABORTED_BY_CALLBACK). The loop
// wakes at each moment the plan names (the waiting lines, the probe, the
// end of the answer wait) and at once on an interrupt.
WaitEnd run_transfer(CURLM* multi, CURL* easy, const std::atomic<bool>& answered, WaitPlan& plan, CURLcode& result) {
  const WaitingTransfer registered(multi);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    result = CURLE_FAILED_INIT;
    return WaitEnd::finished;
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point last_sent = start;
  curl_off_t sent = 0;
  std::optional<OriginProbe> probe;
  bool told_checking = false;
  bool told_still = false;
  bool told_interrupt = false;
  WaitEnd end = WaitEnd::finished;
  result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      if (message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      } else if (probe) {
        probe->take(message->easy_handle);
      }
    }
    if (done) break;
    const Clock::time_point now = Clock::now();
    const bool begun = answered.load(std::memory_order_acquire);
    if (plan.answer_wait.count() > 0 && !begun) {
      curl_off_t up = 0;
      if (curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK && up != sent) {
        sent = up;
        last_sent = now;
      }
      if (probe && probe->answered()) {
        change_origin(plan.origin, [](OriginRecord& record) { record.probe_answered = true; });
      }
      // A request beside this one had its answer, or the root answered: the
      // service is there, and this request keeps its own limit.
      if (origin_answers(plan.origin)) plan.answer_wait = std::chrono::milliseconds(0);
    }
    if (plan.sent_before_interrupt && this_thread_interrupted()) {
      // A grant in flight is waited for only from a service that answers:
      // its answer says which credential the tool holds.
      if (!plan.finishes_after_interrupt || !origin_answers(plan.origin)) {
        end = WaitEnd::interrupted;
        break;
      }
      if (!told_interrupt && plan.hook != nullptr && !begun) {
        told_interrupt = true;
        plan.hook(SlowWait{.url = plan.shown_url,
                           .purpose = plan.purpose,
                           .limit = plan.limit,
                           .left = plan.limit - ms_between(start, now),
                           .after_interrupt = true});
      }
    }
    Clock::time_point next = now + std::chrono::seconds(1);
    const auto wake_at = [&](Clock::time_point at) { next = std::min(next, at); };
    if (plan.answer_wait.count() > 0 && !begun) {
      const auto waited = ms_between(last_sent, now);
      if (waited >= plan.answer_wait) {
        end = WaitEnd::no_answer;
        break;
      }
      if (!probe && plan.may_probe) {
        if (waited >= probe_after(plan.answer_wait)) {
          // The rest of the answer wait is the probe's to answer in.
          probe.emplace(multi, plan.origin, plan.answer_wait - waited);
        } else {
          wake_at(last_sent + probe_after(plan.answer_wait));
        }
      }
      wake_at(last_sent + plan.answer_wait);
    }
    if (plan.hook != nullptr && !begun) {
      if (!told_checking) {
        if (now - start >= std::chrono::seconds(1)) {
          told_checking = true;
          plan.hook(SlowWait{.url = plan.shown_url, .purpose = plan.purpose, .limit = plan.limit});
        } else {
          wake_at(start + std::chrono::seconds(1));
        }
      }
      if (!told_still) {
        if (now - start >= std::chrono::seconds(5)) {
          told_still = true;
          // The end that holds now: the answer wait's while the service has
          // answered nothing, else the request's own limit.
          Clock::time_point ends = start + plan.limit;
          bool until_answered = false;
          if (plan.answer_wait.count() > 0 && last_sent + plan.answer_wait < ends) {
            ends = last_sent + plan.answer_wait;
            until_answered = plan.may_probe;
          }
          // A wait about to end is not announced: the line would promise
          // time that is over.
          if (ends - now >= std::chrono::seconds(1)) {
            plan.hook(SlowWait{.url = plan.shown_url,
                               .purpose = plan.purpose,
                               .limit = ms_between(start, ends),
                               .still = true,
                               .left = ms_between(now, ends),
                               .until_answered = until_answered});
          }
        } else {
          wake_at(start + std::chrono::seconds(5));
        }
      }
    }
    const auto wait = std::clamp<std::chrono::milliseconds::rep>(ms_between(now, next).count(), 1, 1000);
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  probe.reset();
  curl_multi_remove_handle(multi, easy);
  if (end != WaitEnd::finished) result = CURLE_ABORTED_BY_CALLBACK;
  return end;
}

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
  // Runs the transfers, and keeps the connections to the service between
  // the requests of the client.
  CURLM* multi = nullptr;
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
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
  handle->multi = curl_multi_init();
  if (handle->curl == nullptr || handle->multi == nullptr) return std::nullopt;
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
  const OriginRecord known = origin_record(sink.origin);
  const bool interrupted = this_thread_interrupted();
  const auto not_sent = [&](std::string detail) -> std::expected<ServiceResponse, ServiceHttpError> {
    m_last_status = 0;
    m_last_not_sent = true;
    t_cut = true;
    m_last_detail = std::move(detail);
    return std::unexpected(ServiceHttpError::timed_out);
  };
  // A service that answered nothing within the answer wait is not waited for
  // again by this command: only a withdrawal of what the command may have
  // obtained goes out, with a short wait, and nothing once one of those has
  // had no answer either.
  const bool withdrawal = request.method == "DELETE";
  const bool follow_up = !known.answers() && known.silent;
  if (follow_up && (!withdrawal || known.silent_again)) {
    return not_sent("not sent: the service had not answered an earlier request of this command");
  }
  if (interrupted && !known.answers()) {
    // After a signal nothing waits for a service that has answered nothing:
    // the command ends now, and what it could not withdraw is noted by its
    // caller as owed.
    m_last_status = 0;
    m_last_not_sent = true;
    m_last_detail = std::string(kInterruptedDetail);
    return std::unexpected(ServiceHttpError::transport);
  }
  if (const auto left = command_time_left()) {
    if (left->count() == 0) {
      note_deadline_cut(request.url, whole_limit());
      return not_sent("not sent: the command's time limit had passed");
    }
    deadline_limits = *left < limit;
    limit = std::min(limit, *left);
  }
  if (follow_up) limit = std::min<std::chrono::milliseconds>(limit, kSilentOriginWait);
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
  if (!ok) return std::unexpected(ServiceHttpError::transport);

  WaitPlan plan;
  plan.origin = sink.origin;
  plan.limit = limit;
  // The answer wait holds until the origin is known to answer; a wait the
  // request's own limit ends first needs none, and a withdrawal to a silent
  // origin has its short limit alone.
  const std::chrono::milliseconds answer_wait(
      known.answers() || follow_up ? 0 : g_answer_wait_ms.load(std::memory_order_acquire));
  if (answer_wait.count() > 0 && answer_wait < limit) plan.answer_wait = answer_wait;
  plan.may_probe = !known.api_hung;
  plan.sent_before_interrupt = !interrupted;
  plan.finishes_after_interrupt = request.finishes_after_interrupt;
  m_last_status = 0;
  m_last_detail.clear();
  m_last_not_sent = false;
  if (interrupted && !withdrawal) {
    // After an interrupt only a DELETE goes out: what a rollback sends to
    // take back what the command obtained.
    m_last_not_sent = true;
    m_last_detail = std::string(kInterruptedDetail);
    return std::unexpected(ServiceHttpError::transport);
  }
  if (t_slow_wait_hook != nullptr) {
    plan.hook = t_slow_wait_hook;
    plan.shown_url = waiting_url(request.url);
    plan.purpose = request.description;
    if (plan.purpose.empty()) plan.purpose = std::string(current_request_description());
    if (plan.purpose.empty()) plan.purpose = request.purpose;
    if (plan.purpose.empty()) {
      const auto scheme = plan.shown_url.find("://");
      const auto path = scheme == std::string::npos ? std::string::npos : plan.shown_url.find('/', scheme + 3);
      plan.purpose =
          request.method + " " + (path == std::string::npos ? std::string("/") : plan.shown_url.substr(path));
    }
  }
  CURLcode rc = CURLE_OK;
  const WaitEnd end = run_transfer(m_handle->multi, c, sink.answered, plan, rc);
  if (rc != CURLE_OK) {
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    m_last_cut_after_sending = request_bytes > 0;
  }
  if (follow_up && !sink.got_status) {
    // The withdrawal had no answer either: nothing more goes to the origin.
    change_origin(sink.origin, [](OriginRecord& record) { record.silent_again = true; });
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && !sink.got_status && !follow_up) {
    const bool answered = origin_answers(sink.origin);
    // A request that waited out its whole limit with no byte of an answer,
    // while the root answered, shows the root's answers to say nothing of
    // the API: the command's later requests keep the answer wait.
    change_origin(sink.origin, [](OriginRecord& record) {
      if (!record.api_answered && record.probe_answered) record.api_hung = true;
    });
    if (deadline_limits) {
      // A service that has answered nothing of the command by the end of its
      // limit is given up on as one the answer wait cut.
      note_deadline_cut(request.url, command_limit().value_or(whole_limit()), !answered);
    }
  }
  if (end == WaitEnd::no_answer) {
    note_deadline_cut(request.url, plan.answer_wait, true);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    m_last_status = 0;
    m_last_detail = fmt::format("no answer began within {} seconds", (plan.answer_wait.count() + 999) / 1000);
    return std::unexpected(ServiceHttpError::timed_out);
  }
  if (end == WaitEnd::interrupted) {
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
  g_origins.clear();
}

void set_slow_wait_hook(SlowWaitHook hook) { t_slow_wait_hook = hook; }

SlowWaitHook slow_wait_hook() { return t_slow_wait_hook; }

bool this_thread_cut() { return t_cut; }

void forget_this_thread_cut() { t_cut = false; }

bool origin_has_answered(std::string_view url) { return origin_answers(origin_of(url)); }

RequestDescription::RequestDescription(std::string words) : m_words(std::move(words)), m_outer(t_description) {
  t_description = this;
}

RequestDescription::~RequestDescription() { t_description = m_outer; }

std::string_view current_request_description() {
  return t_description == nullptr ? std::string_view() : std::string_view(t_description->m_words);
}

void interrupt_waiting_requests() {
  t_sends_after_interrupt = true;
  g_interrupted.store(true, std::memory_order_release);
  // Each transfer in flight looks at once, instead of at its next wake.
  const std::lock_guard lock(g_waiting_mutex);
  for (CURLM* multi : g_waiting) curl_multi_wakeup(multi);
}

bool requests_interrupted() { return this_thread_interrupted(); }

namespace {
void note_deadline_cut(std::string_view url, std::chrono::milliseconds limit, bool silent) {
  t_cut = true;
  const std::lock_guard lock(g_cut_mutex);
  if (silent) origin_record_locked(origin_of(url)).silent = true;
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
