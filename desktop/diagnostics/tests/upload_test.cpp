/*
 * Tests the upload of one crash report, from building the envelope to turning the server's answer
 * into an outcome. Most cases go through `send`, which uploads a fixed event to a local ingest
 * double with a fixed clock and a shared stop flag. An answer is queued before the upload that
 * should receive it, and the double's request count shows whether anything was sent at all. Later
 * tests cover the endpoint override from the environment and, with a small socket server, answers
 * whose body never finishes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/http/upload.hpp"
#include "desktop/diagnostics/crash_report.hpp"
#include "desktop/diagnostics/upload.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/crash_ingest.hpp"

namespace qm::diagnostics {
namespace {

using testing::CrashIngestDouble;
using testing::IngestAnswer;

// A fixed present, so that the built report and the age check do not depend on the machine's
// clock.
constexpr std::int64_t kNow = 1800000000;
const WallClock kClock = [] { return kNow; };
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// A valid event ten seconds older than `kNow`; tests that need an invalid one change a copy.
Event stored_event() {
  Event event;
  event.event_id = "fedcba9876543210fedcba9876543210";
  event.occurred_at = 1799999990;
  event.release = "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567";
  event.code = DiagnosticCode::ChildSpawnFailed;
  event.source_file = DiagnosticSourceFile::Supervisor;
  event.source_line = 412;
  return event;
}

class CrashReportUpload : public testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ingest = std::make_unique<CrashIngestDouble>(*service, "4507", kKey);
    sandbox.write("state/active", "production\n");
  }

  CrashReportOutcome send(const Event& event = stored_event()) {
    return send_crash_report(target(), sandbox.path("state"), event, stop, kClock);
  }
  CrashReportTarget target() const { return {ingest->endpoint(), kKey}; }

  std::unique_ptr<testing::ServiceDouble> service;
  std::unique_ptr<CrashIngestDouble> ingest;
  // Zero means no stop is requested; otherwise it holds a StopReason, and setting it cancels an
  // upload under way.
  std::atomic<std::uint8_t> stop{0};
};

TEST_F(CrashReportUpload, DeliversTheEnvelopeWithItsHeaders) {
  const CrashReportOutcome outcome = send();
  EXPECT_EQ(outcome.kind, CrashReportOutcomeKind::Delivered);
  const auto received = ingest->received();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_EQ(received[0].event_id, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(received[0].item_type, "event");
  // The event is built a second time for comparison. The texts can match because both builds use
  // the same fixed clock.
  EXPECT_EQ(received[0].body, build_crash_report_event(stored_event(), kClock));
  const json::Value* level = received[0].payload.find("level");
  ASSERT_NE(level, nullptr);
  EXPECT_EQ(level->as_string(), "error");
  // Left empty if a header is missing, so the comparisons below then fail instead of being
  // skipped.
  std::optional<std::string> auth;
  std::optional<std::string> type;
  for (const auto& [name, value] : received[0].headers) {
    if (name == "x-sentry-auth") auth = value;
    if (name == "content-type") type = value;
  }
  EXPECT_EQ(auth, "Sentry sentry_version=7,sentry_key=0123456789abcdef0123456789abcdef,sentry_client=quillmesh-tray/1");
  EXPECT_EQ(type, "application/x-sentry-envelope");
}

TEST_F(CrashReportUpload, AnswersBecomeOutcomes) {
  // `answer` is what the double replies; `kind` and `seconds` are the expected outcome, with 0
  // where no delay was given.
  struct Case {
    const char* name;
    IngestAnswer answer;
    CrashReportOutcomeKind kind;
    std::uint64_t seconds;
  };
  // A 429 without a delay waits 60 seconds, and 2.5 is rounded up to 3. In the rate limit list,
  // the transaction entry does not concern errors; 30 names them and 90 has no category, so the
  // longer 90 wins. When a list is present but names just another category, the 120 in retry-after
  // is ignored too. A 413 discards the event even with a limit for errors.
  const Case cases[] = {
      {"accepted and paced",
       {.status = 200, .retry_after = "30", .record = true},
       CrashReportOutcomeKind::DeliveredThrottled,
       30},
      {"too many requests", {.status = 429}, CrashReportOutcomeKind::RetryAfter, 60},
      {"too many requests, fraction", {.status = 429, .retry_after = "2.5"}, CrashReportOutcomeKind::RetryAfter, 3},
      {"rate limited for errors",
       {.status = 429, .rate_limits = "60:transaction, 30:error;attachment, 90:"},
       CrashReportOutcomeKind::RetryAfter,
       90},
      {"unavailable", {.status = 503}, CrashReportOutcomeKind::RetryLater, 0},
      {"unavailable with delay", {.status = 503, .retry_after = "120"}, CrashReportOutcomeKind::RetryAfter, 120},
      {"other category only",
       {.status = 503, .rate_limits = "60:transaction", .retry_after = "120"},
       CrashReportOutcomeKind::RetryLater,
       0},
      {"too large", {.status = 413, .rate_limits = "60:error"}, CrashReportOutcomeKind::Discarded, 0},
      {"unprocessable", {.status = 422}, CrashReportOutcomeKind::Discarded, 0},
  };
  for (const auto& c : cases) {
    // One answer is queued for one upload, so a case cannot pick up the answer of another.
    ingest->queue_answer(c.answer);
    const CrashReportOutcome outcome = send();
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.seconds, c.seconds) << c.name;
  }
}

TEST_F(CrashReportUpload, TheIngestRefusesAWrongKeyAndABrokenEnvelope) {
  // A refused key is treated as a failure that may pass: the outcome is RetryLater and the event
  // is not discarded.
  const CrashReportTarget wrong{ingest->endpoint(), "ffffffffffffffffffffffffffffffff"};
  EXPECT_EQ(send_crash_report(wrong, sandbox.path("state"), stored_event(), stop, kClock).kind,
            CrashReportOutcomeKind::RetryLater);
  EXPECT_TRUE(ingest->received().empty());
  // The length in the item header must fit the payload exactly. 99 promises more bytes than
  // follow, 2 with "{}x" leaves one over, and 2 with "{}" is accepted.
  EXPECT_FALSE(testing::parse_envelope("{\"event_id\":\"a\"}\n{\"length\":99,\"type\":\"event\"}\n{}\n"));
  EXPECT_FALSE(testing::parse_envelope("{\"event_id\":\"a\"}\n{\"length\":2,\"type\":\"event\"}\n{}x\n"));
  EXPECT_TRUE(testing::parse_envelope("{\"event_id\":\"a\"}\n{\"length\":2,\"type\":\"event\"}\n{}\n"));
}

TEST_F(CrashReportUpload, NothingIsSentForAnInvalidEventOrAnUnusableTarget) {
  Event stale = stored_event();
  // Eight days old, 691200 seconds before `kNow`, which is too old to send.
  stale.occurred_at = kNow - 8 * 24 * 3600;
  EXPECT_EQ(send(stale).kind, CrashReportOutcomeKind::Discarded);
  // Targets refused before a connection is made. The last key contains a line break, which would
  // end the auth header and start another one.
  const CrashReportTarget targets[] = {
      {"not a url", kKey},
      {"http://ingest.example.com/api/4507/envelope/", kKey},  // plain http to a remote host
      {"ftp://127.0.0.1/api/4507/envelope/", kKey},
      {ingest->endpoint(), "key\r\nx-injected: 1"},
  };
  for (const auto& t : targets) {
    EXPECT_EQ(send_crash_report(t, sandbox.path("state"), stored_event(), stop, kClock).kind,
              CrashReportOutcomeKind::Discarded)
        << t.endpoint;
  }
  // An outcome of Discarded could also come from an answer such as 422; the request count shows
  // that none of these uploads reached the ingest.
  EXPECT_EQ(ingest->request_count(), 0U);
}

TEST_F(CrashReportUpload, TransportFailuresAndPlainHttpRedirectsAreRetriedLater) {
  // The redirect points back at the ingest itself, so following it would raise the request count
  // to two.
  ingest->queue_answer({.status = 307, .location = ingest->endpoint()});
  EXPECT_EQ(send().kind, CrashReportOutcomeKind::RetryLater);
  EXPECT_EQ(ingest->request_count(), 1U) << "the redirect to plain http was followed";

  // Copied first because the endpoint is asked from `ingest`, which is about to go; for the same
  // reason the target below is built by hand and not with `target()`.
  const std::string endpoint = ingest->endpoint();
  // The ingest goes before the service it was built on. After that nothing listens at the
  // endpoint, and the connection fails.
  ingest.reset();
  service.reset();
  EXPECT_EQ(send_crash_report({endpoint, kKey}, sandbox.path("state"), stored_event(), stop, kClock).kind,
            CrashReportOutcomeKind::RetryLater);
}

TEST_F(CrashReportUpload, AStopOrLostEligibilityAbandonsAHeldUpload) {
  ingest->queue_answer({.hold = true});
  // Waits until the request has arrived before setting the stop, so the upload is cancelled while
  // its answer is being held and not before it starts.
  std::thread stopper([this] {
    while (ingest->request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.store(static_cast<std::uint8_t>(StopReason::Withdraw));
  });
  EXPECT_EQ(send().kind, CrashReportOutcomeKind::Cancelled);
  stopper.join();

  // Must be cleared, or the second upload would be cancelled by the old stop and not by the lost
  // eligibility.
  stop.store(0);
  ingest->queue_answer({.hold = true});
  // The request count carries on from the first upload, so the held second one shows as 2.
  // Removing the state file then ends eligibility during the upload.
  std::thread switcher([this] {
    while (ingest->request_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::remove(sandbox.path("state/active"));
  });
  EXPECT_EQ(send().kind, CrashReportOutcomeKind::Cancelled);
  switcher.join();

  stop.store(static_cast<std::uint8_t>(StopReason::Exit));
  // Eligibility is restored so that the stop flag alone explains the last cancellation. The count
  // staying at 2 shows that a stop set beforehand prevents the request.
  sandbox.write("state/active", "production\n");
  EXPECT_EQ(send().kind, CrashReportOutcomeKind::Cancelled);
  EXPECT_EQ(ingest->request_count(), 2U);
}

}  // namespace
}  // namespace qm::diagnostics

namespace qm::diagnostics {
namespace {

TEST(CrashReportTestTarget, OnlyAPlainHttpLoopbackEndpointWithAKeyIsTaken) {
  struct Case {
    const char* endpoint;
    const char* key;
    bool taken;
  };
  // The host must be a loopback name or address as a whole. A comparison by prefix would let
  // 127.0.0.1.example.com through, and in the form with "@" the real host is what follows it.
  // HTTPS is refused even on loopback, as is a missing or empty key.
  const Case cases[] = {
      {"http://127.0.0.1:4312/api/4507/envelope/", kKey, true},
      {"http://localhost:80/api/1/envelope/", kKey, true},
      {"http://[::1]:4312/api/1/envelope/", kKey, true},
      {"http://127.0.0.1:4312/api/4507/envelope/", "", false},
      {"http://127.0.0.1:4312/api/4507/envelope/", nullptr, false},
      {nullptr, kKey, false},
      {"https://127.0.0.1:4312/api/1/envelope/", kKey, false},
      {"https://ingest.example.com/api/1/envelope/", kKey, false},
      {"http://ingest.example.com/api/1/envelope/", kKey, false},
      {"http://127.0.0.1.example.com/api/1/envelope/", kKey, false},
      {"http://127.0.0.1@ingest.example.com/api/1/envelope/", kKey, false},
      {"http://[::1.example.com]/api/1/envelope/", kKey, false},
  };
  for (const Case& c : cases) {
    const auto target = loopback_crash_report_target(c.endpoint, c.key);
    // The message replaces a null endpoint, which must not be streamed as a string.
    EXPECT_EQ(target.has_value(), c.taken) << (c.endpoint ? c.endpoint : "(none)");
    if (target) {
      // An accepted endpoint and key are handed on unchanged.
      EXPECT_EQ(target->endpoint, c.endpoint);
      EXPECT_EQ(target->public_key, c.key);
    }
  }
}

TEST_F(CrashReportUpload, TheEnvironmentPointsTheTrayAtALoopbackIngestOnly) {
  sandbox.set_env(std::string(kTestEndpointVariable), ingest->endpoint());
  sandbox.set_env(std::string(kTestPublicKeyVariable), kKey);
  EXPECT_EQ(default_crash_report_target().endpoint, ingest->endpoint());
  EXPECT_EQ(default_crash_report_target().public_key, kKey);

  // The key stays set, so the remote endpoint alone causes the fallback to the built-in one.
  sandbox.set_env(std::string(kTestEndpointVariable), "https://ingest.example.com/api/1/envelope/");
  EXPECT_EQ(default_crash_report_target().endpoint, QM_CRASH_REPORT_ENDPOINT_FOR_TESTS);
}

// A one-connection HTTP server on loopback that answers every request with
// `head` and then holds the connection open without sending more.
class HeadThenSilence {
 public:
  explicit HeadThenSilence(std::string head) : m_head(std::move(head)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the system picks a free one at bind; it is read back below for
    // `url`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, once the listener and the reply are in place, because the thread uses both.
    m_thread = std::thread([this] {
      const int client = ::accept(m_listener, nullptr, nullptr);
      // Reached when the server is destroyed before a client has connected.
      if (client < 0) return;
      char buffer[65536];
      std::string request;
      // Reads up to the blank line that ends the request headers. The text is collected because
      // that line may be split between two reads.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] const ssize_t sent = ::write(client, m_head.data(), m_head.size());
      // Held until the client gives up and closes its end.
      while (::read(client, buffer, sizeof buffer) > 0) {
      }
      ::close(client);
    });
  }
  // Shutting down the listener wakes a thread still blocked in accept. A connected client must
  // have closed its end by now, or the join below would wait for it.
  ~HeadThenSilence() {
    ::shutdown(m_listener, SHUT_RDWR);
    ::close(m_listener);
    // A thread that is still joinable when destroyed would terminate the program.
    m_thread.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/api/1/envelope/"; }

 private:
  std::string m_head;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST(UploadAnswer, AnAnswerWhoseBodyStallsIsTakenByItsStatusAndHeaders) {
  struct Case {
    const char* name;
    std::string head;
    long status;  // 0: no answer
  };
  // The first two heads are complete and announce 500 body bytes that never arrive in full; their
  // status must still count. The third lacks the blank line that ends the headers, so there is no
  // answer even though a status line was received.
  const Case cases[] = {
      {"accepted, the body never comes", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\nRetry-After: 7\r\n\r\n{", 200},
      {"refused, the body never comes", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 500\r\n\r\n", 429},
      {"the headers never end", "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n", 0},
  };
  for (const Case& c : cases) {
    // A new server per case, since one instance serves a single connection.
    HeadThenSilence server(c.head);
    UploadRequest request;
    request.url = server.url();
    request.body = "{}";
    // The server does not end the exchange by itself, so this timeout is what ends the upload.
    request.timeout = std::chrono::milliseconds(1500);
    // The callback asks whether to cancel; returning false leaves the timeout as the way out.
    const auto answer = http_upload(request, [] { return false; });
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
  }
  // Same stall, but checking a header: the pacing delay has to survive a body that breaks off
  // after one byte.
  HeadThenSilence paced("HTTP/1.1 200 OK\r\nRetry-After: 7\r\nContent-Length: 500\r\n\r\n{");
  UploadRequest request;
  request.url = paced.url();
  request.timeout = std::chrono::milliseconds(1500);
  const auto answer = http_upload(request, [] { return false; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->header("retry-after"), "7");
}

}  // namespace
}  // namespace qm::diagnostics
