// The HTTP client of requests to the service: libcurl with TLS verification
// always on, redirects never followed, one total time limit per request,
// answer bodies capped for announced and chunked lengths alike, and bodies
// that are not UTF-8 refused. One client keeps its handle, and so its
// connection to the service origin, across the requests of one command.
//
// One-shot requests to the service through the service HTTP client: TLS
// verification on, redirects never followed, an overall time limit, a 4 MiB
// cap on the answer, and a refusal to send a request that carries a
// credential over plain http to a host that is not this machine.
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
  // The connection alone must be made within this, apart from the client's
  // whole-request limit; none leaves it to that limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // A body longer than this (never above `kMaxResponseBytes`) is refused as
  // soon as its announced length or the bytes read so far pass it.
  std::size_t max_body_bytes = kMaxResponseBytes;
  // What the request asks in the protocol's own terms (a tool's name, say):
  // a waiting line shows it when nothing describes the request.
  std::string purpose;
  // What the request does, in the words a waiting line names it by ("the
  // Codex credential"); empty: the calling thread's `RequestDescription`,
  // else `purpose`, else its method and path.
  std::string description;
  // Once sent to a service that has answered this command (or its probe),
  // the request runs to its own limit even after
  // `interrupt_waiting_requests`: its answer says what the service did. To
  // a service that has answered nothing it ends with the others.
  bool finishes_after_interrupt = false;
};

// Describes every request the calling thread makes while it lives, unless
// the request describes itself: the words a waiting line names them by,
// given where a command makes them ("creating "notes""). The innermost of
// nested descriptions holds.
class RequestDescription {
 public:
  explicit RequestDescription(std::string words);
  RequestDescription(const RequestDescription&) = delete;
  RequestDescription& operator=(const RequestDescription&) = delete;
  ~RequestDescription();

 private:
  friend std::string_view current_request_description();
  std::string m_words;
  const RequestDescription* m_outer;
};

// The words of the calling thread's innermost `RequestDescription`; empty
// without one.
[[nodiscard]] std::string_view current_request_description();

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

  // Whether the last request failed before anything of it was sent: the
  // service cannot have acted on it.
  [[nodiscard]] bool last_not_sent() const { return m_last_not_sent; }

  // Whether the last request went out and its answer never came whole: the
  // service may have done what it asked.
  [[nodiscard]] bool last_cut_after_sending() const { return m_last_cut_after_sending; }

 private:
  struct Handle;
  ServiceHttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout);
  std::unique_ptr<Handle> m_handle;
  std::chrono::milliseconds m_timeout;
  std::uint16_t m_last_status = 0;
  std::string m_last_detail;
  bool m_last_not_sent = false;
  bool m_last_cut_after_sending = false;
};

// `url` as curl's URL parser prints it (lower-case scheme and host, default
// port dropped, "/" for an empty path); nothing when it does not parse.
[[nodiscard]] std::optional<std::string> normalized_url(std::string_view url);

// The limits of every request of the running command, on every thread.
// `deadline` ends every request at one point for the whole command; `each`
// instead gives every request that long from its own start, for a command
// whose requests each may take long and whose count grows with its input.
// `answer_wait` is how long a request waits for its answer to begin, once it
// has sent everything it had to send (a slow upload keeps its time), from a
// service origin that has not yet begun to answer any request of the
// command. A request that has waited a fifth of it sends a plain request for
// the origin's root beside it, credential-free: any answer to that within
// the answer wait shows that the service is there, and the request keeps
// its own limit. Once an origin has begun one answer, every later request to
// it keeps its own limit; but once a request has waited out its whole limit
// with no byte of an answer although the root answered, the root's answers
// count no more, and the answer wait holds again.
// The first request that the answer wait cuts makes the origin silent for
// the rest of the command: later requests to it are not sent, but the
// DELETEs with which the command withdraws what it may have obtained, which
// wait at most two seconds; once one of those has had no answer either,
// nothing more is sent to the origin. After a signal nothing is sent to an
// origin that has answered nothing.
struct CommandRequestLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> each;
  std::optional<std::chrono::milliseconds> answer_wait;
};

// Starts the limits of a command afresh (and forgets an earlier cut); the
// default limits end them, leaving each request to its client's own limit.
void set_command_request_limits(const CommandRequestLimits& limits);

// The first request that the command's limits cut: its URL (as a waiting
// line shows it) and the limit that cut it.
struct DeadlineCut {
  std::string url;
  std::chrono::milliseconds limit{0};
  friend bool operator==(const DeadlineCut&, const DeadlineCut&) = default;
};

// The first cut since the limits were set; nothing otherwise.
[[nodiscard]] std::optional<DeadlineCut> command_deadline_cut();

// Every URL the command's limits cut since they were set, the first of
// each in order (requests made side by side may each be cut).
[[nodiscard]] std::vector<DeadlineCut> command_deadline_cuts();

// Whether the command's limits cut a request of the calling thread (or
// refused one, the time being up) since the thread started or last asked
// `forget_this_thread_cut`: what a check run on its own thread reads to say
// it was not completed.
[[nodiscard]] bool this_thread_cut();
void forget_this_thread_cut();

// Whether the origin of `url` is known to answer this command: it has begun
// an answer to one of its requests since the limits were set, or its root
// answered while one waited and no request has since waited out its limit
// with nothing answered.
[[nodiscard]] bool origin_has_answered(std::string_view url);

// A request from the thread that set the hook that has waited a while with
// no answer begun: once after a second (`still` false), and once more after
// five (`still` true) when its wait does not end within the next second;
// and once when a signal came and the request still waits for its answer
// (`after_interrupt`). `url` has no query or user part; `limit` is the
// longest the request waits in all, `left` how much of that is left, and
// `until_answered` says that `limit` holds only while the service answers
// nothing: one that begins to answer is waited for as long as the request's
// own limit. Requests of other threads (background checks) never call it.
struct SlowWait {
  std::string_view url;
  std::string_view purpose;
  std::chrono::milliseconds limit{0};
  bool still = false;
  std::chrono::milliseconds left{0};
  bool until_answered = false;
  bool after_interrupt = false;
};
using SlowWaitHook = void (*)(const SlowWait& wait);
void set_slow_wait_hook(SlowWaitHook hook);
// The calling thread's hook, for a thread it starts to do part of its work.
[[nodiscard]] SlowWaitHook slow_wait_hook();

// Ends at once every request still waiting on a thread other than the
// calling one (as a transport failure that says it was interrupted) but one
// sent with `finishes_after_interrupt` to a service that has answered, which
// runs to its own limit, and makes every later request of those threads but
// a DELETE to such a service fail at once, unsent. The calling thread's own
// requests, and the DELETEs with which a rollback after Ctrl-C withdraws
// what the command obtained, still go out. Never undone in the process.
void interrupt_waiting_requests();

// Whether `interrupt_waiting_requests` has cut this thread's requests.
[[nodiscard]] bool requests_interrupted();

}  // namespace qm::service

namespace qm {

// Called before each one-shot request is sent; the background update check
// sets it once it is armed, so this layer needs to know nothing above it.
using RequestStartHook = void (*)();
void set_request_start_hook(RequestStartHook hook);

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
