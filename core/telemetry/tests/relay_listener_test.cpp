#include "core/telemetry/relay_listener.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/telemetry/relay_upload.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"
#include "testing/connection_flood.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

constexpr std::string_view kNonce = "n0nce-n0nce-n0nce-n0nce-n0nce-n0nce-00";

// Sends `request` (closing the write side when `half_close`), then reads
// until the relay closes the connection.
std::string exchange(std::uint16_t port, std::string_view request, bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-quillmesh-relay-nonce: {}\r\n{}Content-Length: {}\r\n\r\n{}", path,
      kNonce, extra_headers, body.size(), body);
}

std::string body_of(const std::string& response) {
  const std::size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class RelayListenerThreadTest : public testing::RelayDirTest {
 protected:
  void SetUp() override {
    context.config = testing::valid_relay_config();
    context.dir = dir();
    auto bound = RelayListener::bind(0);
    ASSERT_TRUE(bound) << bound.error();
    listener = std::move(*bound);
    server = std::thread([this] {
      const auto served = listener->serve(context);
      EXPECT_TRUE(served) << served.error();
    });
  }
  void TearDown() override {
    listener->stop();
    server.join();
  }
  std::uint64_t dropped(std::string_view reason) {
    EXPECT_TRUE(context.drops.commit(dir()));
    auto state = load_relay_state(dir());
    const json::Value* n = state->find("droppedEventCounts")->find(reason);
    return n ? n->to_u64().value_or(0) : 0;
  }
  // Opens twice as many connections as there are places into `held`, each
  // trickling the start of a head that never shows the nonce.
  void open_nonceless_heads(std::vector<int>& held) {
    for (std::size_t i = 0; i < 2 * kRelayMaxConnections; ++i) {
      const int fd = connect_to(listener->port());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, "POST /v1/logs HTTP/1.1\r\nHo", 27, MSG_NOSIGNAL), 27);
      held.push_back(fd);
    }
  }

  RelayContext context;
  std::unique_ptr<RelayListener> listener;
  std::thread server;
};

const std::string kUsage = R"({"model":"claude-x","input_tokens":3,"output_tokens":4})";

TEST_F(RelayListenerThreadTest, RequestTable) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;  // empty: closed without an answer
    std::string body;
    std::string counted;  // the drop reason counted, if any
    bool half_close = false;
  };
  const std::string head_nonce = fmt::format("X-QUILLMESH-RELAY-NONCE: {}\r\n", kNonce);
  const std::vector<Case> cases = {
      {"get", "GET /v1/logs HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method", R"({"error":"unsupported_method"})",
       ""},
      {"lower-case post", "post /v1/logs HTTP/1.1\r\n\r\n", "HTTP/1.0 501 Unsupported method",
       R"({"error":"unsupported_method"})", ""},
      {"query string", "POST /v1/logs?x=1 HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", R"({"error":"not_found"})", ""},
      {"near path", "POST /v1/log HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", R"({"error":"not_found"})", ""},
      {"no nonce", "POST /v1/traces HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.0 401 Unauthorized",
       R"({"error":"invalid_nonce"})", "invalid_nonce"},
      {"nonce prefix",
       fmt::format("POST /v1/traces HTTP/1.1\r\nx-quillmesh-relay-nonce: {}\r\n\r\n", kNonce.substr(0, 20)),
       "HTTP/1.0 401 Unauthorized", R"({"error":"invalid_nonce"})", "invalid_nonce"},
      {"no length", fmt::format("POST /v1/logs HTTP/1.1\r\n{}\r\n", head_nonce),
       "HTTP/1.0 413 Request Entity Too Large", R"({"error":"payload_too_large"})", "payload_too_large"},
      {"protobuf body", post("/v1/traces", "\x0a\x02\x08\x01", "Content-Type: application/x-protobuf\r\n"),
       "HTTP/1.0 415 Error", R"({"error":"unsupported_media_type"})", "malformed_payload"},
      {"too long", fmt::format("POST /v1/logs HTTP/1.1\r\n{}Content-Length: 262145\r\n\r\n", head_nonce),
       "HTTP/1.0 413 Request Entity Too Large", R"({"error":"payload_too_large"})", "payload_too_large"},
      {"truncated",
       fmt::format("POST /v1/logs HTTP/1.1\r\n{}Content-Length: 100\r\n\r\n{}", head_nonce, std::string(60, ' ')),
       "HTTP/1.0 400 Bad Request", R"({"error":"malformed_payload"})", "malformed_payload", true},
      {"array body", post("/v1/logs", "[1,2]"), "HTTP/1.0 400 Bad Request", R"({"error":"malformed_payload"})",
       "malformed_payload"},
      {"no usage", post("/v1/metrics", R"({"resourceMetrics":[]})"), "HTTP/1.0 400 Bad Request",
       R"({"error":"malformed_payload"})", "malformed_payload"},
      {"plus length",
       fmt::format("POST /v1/usage HTTP/1.1\r\n{}Content-Length: +{}\r\n\r\n{}", head_nonce, kUsage.size(), kUsage),
       "HTTP/1.0 202 Accepted", R"({"accepted":true,"queued":true,"sequence":1})", ""},
      {"head too large", "POST /v1/logs HTTP/1.1\r\nX-Pad: " + std::string(70000, 'a'), "", "", ""},
      {"silent client closes", "POST /v1/logs HTTP/1.1\r\n", "", "", "", true},
  };
  std::map<std::string, std::uint64_t> expected_counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = exchange(listener->port(), c.request, c.half_close);
    if (c.status_line.empty()) {
      EXPECT_EQ(response, "");
    } else {
      EXPECT_TRUE(response.starts_with(c.status_line + "\r\nServer: quillmesh-local-relay/1 Python/3\r\nDate: "))
          << response;
      EXPECT_NE(response.find(" GMT\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: "
                              "close\r\nContent-Length: " +
                              std::to_string(c.body.size()) + "\r\n\r\n"),
                std::string::npos)
          << response;
      EXPECT_EQ(body_of(response), c.body);
    }
    if (!c.counted.empty()) ++expected_counts[c.counted];
    for (const auto& [reason, count] : expected_counts) EXPECT_EQ(dropped(reason), count) << reason;
  }
}

TEST_F(RelayListenerThreadTest, FullBodyLimitIsReadAndAFullQueueAsksTheExporterToRetry) {
  std::string big = R"({"model":"m","input_tokens":1,"output_tokens":2,"pad":")";
  big += std::string(262144 - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), 262144U);
  EXPECT_EQ(body_of(exchange(listener->port(), post("/v1/usage", big))),
            R"({"accepted":true,"queued":true,"sequence":1})");
  context.config.set("maxQueueEvents", 1);
  // A 2xx would tell the exporter that its data was taken.
  const std::string full = exchange(listener->port(), post("/v1/usage", kUsage));
  EXPECT_TRUE(full.starts_with("HTTP/1.0 503 Error\r\n")) << full;
  // Within the few seconds the flusher needs, spread so a burst does not come back at once.
  const std::size_t retry = full.find("\r\nRetry-After: ");
  ASSERT_NE(retry, std::string::npos) << full;
  const char seconds = full[retry + 15];
  EXPECT_TRUE(seconds >= '1' && seconds <= '2' && full.compare(retry + 16, 4, "\r\n\r\n") == 0) << full;
  // Counted before the answer went out.
  // Counted as a retry asked for, not as a drop: the exporter sends it again.
  EXPECT_EQ(body_of(full), R"({"accepted":false,"error":"queue_full","queued":false})");
  EXPECT_EQ(dropped("queue_full_retry"), 1U);
  EXPECT_EQ(dropped("queue_overflow"), 0U);
}

// The stock OTLP/HTTP exporters stream their bodies chunked, without a
// Content-Length; the decoded body is held to the same limit.
TEST_F(RelayListenerThreadTest, ChunkedBodies) {
  const auto chunked = [](std::string_view chunks) {
    return fmt::format("POST /v1/logs HTTP/1.1\r\nx-quillmesh-relay-nonce: {}\r\nTransfer-Encoding: chunked\r\n\r\n{}",
                       kNonce, chunks);
  };
  const auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  const std::string usage_a(kUsage.substr(0, 20));
  const std::string usage_b(kUsage.substr(20));
  std::string oversized;
  for (int i = 0; i < 5; ++i) oversized += chunk(std::string(60000, ' '));
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string counted;
    bool half_close = false;
  };
  const std::vector<Case> cases = {
      {"two chunks, an extension and a trailer",
       chunked(chunk(usage_a) + fmt::format("{:X};name=value\r\n{}\r\n", usage_b.size(), usage_b) +
               "0\r\nX-Trailer: 1\r\n\r\n"),
       "HTTP/1.0 202 Accepted", ""},
      {"over the body limit", chunked(oversized + "0\r\n\r\n"), "HTTP/1.0 413 Request Entity Too Large",
       "payload_too_large"},
      {"size that is not hex", chunked("zz\r\n{}\r\n0\r\n\r\n"), "HTTP/1.0 400 Bad Request", "malformed_payload"},
      {"data longer than its size", chunked("2\r\n{}}\r\n0\r\n\r\n"), "HTTP/1.0 400 Bad Request", "malformed_payload"},
      {"ends before the last chunk", chunked(chunk(usage_a)), "HTTP/1.0 400 Bad Request", "malformed_payload", true},
  };
  std::map<std::string, std::uint64_t> expected_counts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string response = exchange(listener->port(), c.request, c.half_close);
    EXPECT_TRUE(response.starts_with(c.status_line + "\r\n")) << response;
    if (!c.counted.empty()) ++expected_counts[c.counted];
    for (const auto& [reason, count] : expected_counts) EXPECT_EQ(dropped(reason), count) << reason;
  }
  auto items = list_relay_queue_items(dir());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1U);
  EXPECT_NE(read_file(items->front().path)->find("\"model\":\"claude-x\""), std::string::npos);
}

// OTLP's partial success: records past the hundred that one request may
// carry are named as rejected instead of vanishing under a 2xx.
TEST_F(RelayListenerThreadTest, RecordsPastTheLimitAreReportedAsRejected) {
  const auto logs = [](int records) {
    std::string list;
    for (int i = 0; i < records; ++i) {
      if (i > 0) list += ',';
      list += fmt::format(R"({{"attributes":[{{"key":"input_tokens","value":{{"intValue":{}}}}},)"
                          R"({{"key":"output_tokens","value":{{"intValue":1}}}}]}})",
                          i + 1);
    }
    return fmt::format(R"({{"resourceLogs":[{{"scopeLogs":[{{"logRecords":[{}]}}]}}]}})", list);
  };
  EXPECT_EQ(body_of(exchange(listener->port(), post("/v1/logs", logs(100)))),
            R"({"accepted":true,"queued":true,"sequence":1})");
  EXPECT_EQ(body_of(exchange(listener->port(), post("/v1/logs", logs(150)))),
            R"({"accepted":true,"partialSuccess":{"errorMessage":"the local relay takes at most 100 records from one )"
            R"(request","rejectedLogRecords":50},"queued":true,"sequence":2})");
  const std::string item = *read_file(relay_queue_item_path(dir(), 2));
  EXPECT_NE(item.find("\"inputTokens\":100,"), std::string::npos);
  EXPECT_EQ(item.find("\"inputTokens\":101,"), std::string::npos);
}

TEST_F(RelayListenerThreadTest, ALocalQueueFailureAsksTheExporterToRetry) {
  ASSERT_TRUE(write_file_atomic(join_path(dir(), "queue"), "not a directory"));
  const std::string response = exchange(listener->port(), post("/v1/usage", kUsage));
  EXPECT_TRUE(response.starts_with("HTTP/1.0 503 Error\r\n")) << response;
}

TEST_F(RelayListenerThreadTest, CapturedExporterPayloadsQueueOnlyAllowlistedUsage) {
  for (const std::string_view name : {"logs", "traces", "metrics"}) {
    SCOPED_TRACE(std::string(name));
    auto bytes = read_file(std::string(QM_OTLP_FIXTURES) + "/" + std::string(name) + ".json");
    ASSERT_TRUE(bytes);
    const std::string response = exchange(
        listener->port(), post(fmt::format("/v1/{}", name), *bytes, "Authorization: Bearer sk-should-not-travel\r\n"));
    // The metrics exporter's body carries no per-request token counts.
    const std::string expected = name == "metrics" ? "HTTP/1.0 400 Bad Request" : "HTTP/1.0 202 Accepted";
    EXPECT_TRUE(response.starts_with(expected)) << response;
  }
  auto items = list_relay_queue_items(dir());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2U);
  for (const RelayQueueEntry& item : *items) {
    const std::string text = *read_file(item.path);
    for (const std::string_view secret :
         {"refactor the secret module", "prompt", "sk-should-not-travel", "hello", "Authorization", "authorization"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_NE(text.find("\"inputTokens\":"), std::string::npos) << text;
  }
}

// Reads what the relay sends on `fd` until it closes or `wait` passes;
// nothing when it is still open then.
std::optional<std::string> read_until_closed(int fd, std::chrono::milliseconds wait) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Clients that never show the nonce, more of them than there are places and
// trickling their heads, hold no place: with the head deadline a minute
// away, a request with the nonce is still answered while all of them are
// connected (had they taken the places, it would wait for their cut).
TEST_F(RelayListenerThreadTest, ClientsWithoutTheNonceHoldNoPlace) {
  context.head_deadline_ms = 60000;
  context.wait_limit_ms = 60000;
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(open_nonceless_heads(held));
  ASSERT_TRUE(testing::wait_until([&] { return context.arrivals.load() >= held.size(); }, std::chrono::seconds(30)));
  auto answered = std::async(std::launch::async, [&] { return exchange(listener->port(), post("/v1/usage", kUsage)); });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the request waited for the heads";
  const std::string answer = answered.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 202 Accepted\r\n")) << answer;
  for (const int fd : held) {
    // Nothing to read, not even the end of the stream: still connected.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a head was cut before its deadline";
    ::close(fd);
  }
}

// The same clients are each cut, unanswered, at the head deadline.
TEST_F(RelayListenerThreadTest, ClientsWithoutTheNonceAreCutAtTheHeadDeadline) {
  context.head_deadline_ms = 800;
  std::vector<int> held;
  ASSERT_NO_FATAL_FAILURE(open_nonceless_heads(held));
  for (const int fd : held) {
    const auto cut = read_until_closed(fd, std::chrono::seconds(60));
    ASSERT_TRUE(cut) << "a head that never ended kept its connection";
    EXPECT_EQ(*cut, "");
    ::close(fd);
  }
}

// A head with the wrong nonce is refused before any of its body is read,
// and counted; a connection past the head-reading places is accepted at
// once and pushes out the oldest silent one.
TEST_F(RelayListenerThreadTest, MoreSilentConnectionsThanHeadPlacesPushOutTheOldest) {
  context.head_deadline_ms = 60000;
  context.request_deadline_ms = 60000;
  context.max_heads = 64;
  std::vector<int> silent;
  for (std::size_t i = 0; i < context.max_heads; ++i) {
    const int fd = connect_to(listener->port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Every silent connection holds a place before the next ones come.
  ASSERT_TRUE(testing::wait_until([&] { return context.arrivals.load() >= context.max_heads; }));
  const std::string answer = exchange(listener->port(), post("/v1/usage", kUsage));
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 202 Accepted\r\n")) << answer;
  const std::string wrong = exchange(listener->port(), fmt::format("POST /v1/logs HTTP/1.1\r\nx-quillmesh-relay-nonce: "
                                                                   "x\r\nContent-Length: 9\r\n\r\n"));
  EXPECT_TRUE(wrong.starts_with("HTTP/1.0 401 Unauthorized\r\n")) << wrong;
  EXPECT_EQ(dropped("invalid_nonce"), 1U);
  // The oldest silent connections went to make room; the newest are still open.
  ASSERT_TRUE(read_until_closed(silent.front(), std::chrono::seconds(60)));
  EXPECT_FALSE(read_until_closed(silent.back(), std::chrono::milliseconds(100)));
  for (const int fd : silent) ::close(fd);
}

// A flood of connections that each send the start of a head, many more of
// them than there are places, pushes out its own older connections, never a
// request with the nonce sent whole as it connects: though such a request
// is accepted before its bytes are read, every one is answered and none is
// reset or closed unanswered.
TEST_F(RelayListenerThreadTest, AFloodOfPartialHeadsPushesOutItsOwnConnectionsAndNoRequestWithTheNonce) {
  context.max_heads = 64;
  context.config.set("maxQueueEvents", 100000);
  qm::testing::ConnectionFlood flood(listener->port(), 4, 2000, 200, {}, "POST /v1/logs HTTP/1.1\r\nHost: x\r\n");
  // The flood outnumbers the places several times over before the first request.
  ASSERT_TRUE(testing::wait_until([&] { return flood.sent_first() > 4 * static_cast<long>(context.max_heads); }));
  std::atomic<int> answered{0};
  std::atomic<int> reset{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> probes;
  for (int p = 0; p < 4; ++p) {
    probes.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const int fd = connect_to(listener->port());
        if (fd < 0) {
          ++unanswered;
          continue;
        }
        const std::string request = post("/v1/usage", kUsage);
        std::string out;
        int failed = 0;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          failed = errno;
        }
        char buf[4096];
        ssize_t n = 0;
        while (failed == 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
        if (n < 0) failed = errno;
        ::close(fd);
        if (out.starts_with("HTTP/1.0 202 Accepted\r\n")) {
          ++answered;
        } else if (failed == ECONNRESET || failed == EPIPE) {
          ++reset;
        } else {
          ++unanswered;
        }
      }
    });
  }
  for (std::thread& t : probes) t.join();
  flood.stop();
  EXPECT_EQ(reset.load(), 0) << "requests with the nonce reset by the relay";
  EXPECT_EQ(unanswered.load(), 0) << "requests with the nonce closed unanswered";
  EXPECT_EQ(answered.load(), 100);
}

// A relay stopped while connections keep arriving ends cleanly: one accepted
// just before the stop is closed, and the closed acceptor is no failure.
TEST_F(RelayListenerThreadTest, AStopWhileConnectionsArriveIsNoFailure) {
  for (int round = 0; round < 50; ++round) {
    RelayContext context;
    context.config = testing::valid_relay_config();
    context.dir = dir();
    auto bound = RelayListener::bind(0);
    ASSERT_TRUE(bound) << bound.error();
    const std::unique_ptr<RelayListener> listener = std::move(*bound);
    RelayResult<void> served;
    std::thread server([&] { served = listener->serve(context); });
    {
      qm::testing::ConnectionFlood flood(listener->port(), 2, 4000, 100);
      EXPECT_TRUE(testing::wait_until([&] { return context.arrivals.load() > 50; }));
      listener->stop();
      server.join();
    }
    EXPECT_TRUE(served) << "round " << round << ": " << served.error();
  }
}

// A stop while requests are served and others wait for a connection
// thread: none of them is queued unanswered. Those waiting are told to come
// back; those still reading their body are too, and nothing is counted as
// lost.
TEST_F(RelayListenerThreadTest, AStopTellsTheWaitingAndTheUnreadToComeBackAndQueuesNone) {
  RelayContext stopping;
  stopping.config = testing::valid_relay_config();
  stopping.dir = dir();
  stopping.wait_limit_ms = 300;
  auto bound = RelayListener::bind(0);
  ASSERT_TRUE(bound) << bound.error();
  const std::unique_ptr<RelayListener> relay = std::move(*bound);
  RelayResult<void> served;
  std::thread server([&] { served = relay->serve(stopping); });
  const std::string head_only = fmt::format(
      "POST /v1/usage HTTP/1.1\r\nx-quillmesh-relay-nonce: {}\r\nContent-Length: {}\r\n\r\n", kNonce, kUsage.size());
  // Every connection thread reads a body that has not come yet ...
  std::vector<int> reading;
  for (std::size_t i = 0; i < kRelayMaxConnections; ++i) {
    const int fd = connect_to(relay->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head_only.data(), head_only.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head_only.size()));
    reading.push_back(fd);
  }
  // A request told it waited too long shows that every thread is taken.
  const std::string whole = post("/v1/usage", kUsage);
  std::size_t probes_taken = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    const std::string answer = exchange(relay->port(), whole);
    if (answer.starts_with("HTTP/1.0 202 ")) ++probes_taken;
    return body_of(answer) == R"({"error":"relay_busy"})";
  }));
  // ... and whole requests wait for one.
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) {
    const int fd = connect_to(relay->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL), static_cast<ssize_t>(whole.size()));
    waiting.push_back(fd);
  }
  relay->stop();
  const auto told_to_come_back = [](const std::string& answer) {
    return answer.starts_with("HTTP/1.0 503 Error\r\n") && answer.find("\r\nRetry-After: ") != std::string::npos;
  };
  for (const int fd : reading) {
    const auto answer = read_until_closed(fd, std::chrono::seconds(10));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(told_to_come_back(*answer)) << *answer;
    EXPECT_EQ(body_of(*answer), R"({"error":"relay_stopping"})");
    ::close(fd);
  }
  // A waiting request is told to come back, or closed unread when the stop
  // came before its head was read (or, on a slow machine, told it waited
  // too long): never taken.
  for (const int fd : waiting) {
    const auto answer = read_until_closed(fd, std::chrono::seconds(10));
    ASSERT_TRUE(answer);
    if (!answer->empty()) {
      EXPECT_TRUE(told_to_come_back(*answer)) << *answer;
      EXPECT_TRUE(body_of(*answer) == R"({"error":"relay_stopping"})" ||
                  body_of(*answer) == R"({"error":"relay_busy"})")
          << *answer;
    }
    ::close(fd);
  }
  server.join();
  EXPECT_TRUE(served) << served.error();
  EXPECT_EQ(list_relay_queue_items(dir())->size(), probes_taken);
  EXPECT_TRUE(stopping.drops.take().empty());
}

// Stops while eight clients post without a pause: every request the relay
// queued was answered 202, and every 202 names a queued item, so an
// exporter never sends again what the relay took.
TEST_F(RelayListenerThreadTest, EveryRequestQueuedBeforeAStopIsAnswered) {
  std::size_t accepted = 0;
  std::size_t told_to_come_back = 0;
  for (int round = 0; round < 12; ++round) {
    RelayContext stopping;
    stopping.config = testing::valid_relay_config();
    // Room for every request of every round: only the stop refuses any.
    stopping.config.set("maxQueueEvents", 1000000);
    stopping.dir = dir();
    auto bound = RelayListener::bind(0);
    ASSERT_TRUE(bound) << bound.error();
    const std::unique_ptr<RelayListener> relay = std::move(*bound);
    RelayResult<void> served;
    std::thread server([&] { served = relay->serve(stopping); });
    std::atomic<bool> done{false};
    std::atomic<std::size_t> answered_202{0};
    std::atomic<std::size_t> answered_503{0};
    std::atomic<std::size_t> other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        while (!done) {
          const std::string answer = exchange(relay->port(), post("/v1/usage", kUsage));
          if (answer.starts_with("HTTP/1.0 202 ")) {
            ++answered_202;
          } else if (answer.starts_with("HTTP/1.0 503 ")) {
            ++answered_503;
            EXPECT_TRUE(body_of(answer) == R"({"error":"relay_stopping"})" ||
                        body_of(answer) == R"({"error":"relay_busy"})")
                << answer;
          } else if (!answer.empty() && answer != "<no connection>") {
            ++other;
            ADD_FAILURE() << answer;
          }
        }
      });
    }
    // A stop at a different moment of the stream each round.
    const std::uint64_t after = 20 + 15 * static_cast<std::uint64_t>(round);
    EXPECT_TRUE(testing::wait_until([&] { return stopping.arrivals.load() > after; }));
    relay->stop();
    server.join();
    done = true;
    for (std::thread& t : clients) t.join();
    EXPECT_TRUE(served) << served.error();
    accepted += answered_202.load();
    told_to_come_back += answered_503.load();
    const auto items = list_relay_queue_items(dir());
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), accepted) << "round " << round;
    EXPECT_EQ(other.load(), 0U);
  }
  std::cerr << "stops: " << accepted << " requests queued and answered, " << told_to_come_back
            << " told to come back\n";
}

// Requests with the nonce beyond the connection threads wait for one; a
// request that waited past the limit is answered 503 with a Retry-After,
// and once the threads are free requests are served again.
TEST_F(RelayListenerThreadTest, RequestsBeyondTheThreadsWaitAndTheLateAreToldToComeBack) {
  context.wait_limit_ms = 300;
  std::vector<int> held;
  const std::string head_only = fmt::format(
      "POST /v1/usage HTTP/1.1\r\nx-quillmesh-relay-nonce: {}\r\nContent-Length: {}\r\n\r\n", kNonce, kUsage.size());
  for (std::size_t i = 0; i < kRelayMaxConnections; ++i) {
    const int fd = connect_to(listener->port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head_only.data(), head_only.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head_only.size()));
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const std::string busy = exchange(listener->port(), post("/v1/usage", kUsage));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(busy.starts_with("HTTP/1.0 503 Error\r\n")) << busy;
  EXPECT_TRUE(busy.find("\r\nRetry-After: 1\r\n") != std::string::npos ||
              busy.find("\r\nRetry-After: 2\r\n") != std::string::npos)
      << busy;
  EXPECT_EQ(body_of(busy), R"({"error":"relay_busy"})");
  // The held requests send their bodies and are all taken.
  for (const int fd : held) {
    ASSERT_EQ(::send(fd, kUsage.data(), kUsage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kUsage.size()));
    const auto answer = read_until_closed(fd, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 202 Accepted\r\n")) << *answer;
    ::close(fd);
  }
  EXPECT_NE(body_of(exchange(listener->port(), post("/v1/usage", kUsage))).find("\"queued\":true"), std::string::npos);
}

// The span grows with the wait but stays far inside the 10 s a stock
// exporter gives a whole export, retries included.
TEST(RelayResponse, BusyRetryAfterIsSpreadOverASpanThatGrowsWithTheWait) {
  const struct {
    std::size_t waiting;
    int highest;
  } cases[] = {{0, 2}, {255, 2}, {256, 3}, {4095, 3}, {1000000, 3}};
  for (const auto& c : cases) {
    std::set<int> seen;
    for (std::uint32_t r = 0; r < 100; ++r) seen.insert(relay_busy_retry_seconds(c.waiting, r * 2654435761U));
    EXPECT_EQ(*seen.begin(), 1) << c.waiting;
    EXPECT_EQ(*seen.rbegin(), c.highest) << c.waiting;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.highest)) << c.waiting << ": every second in the span is used";
  }
}

// As many clients as there are places, each connecting again as soon as it
// has read its answer, are never told the relay is busy: a connection's
// place is free once its answer is out, not once the relay closed it.
TEST_F(RelayListenerThreadTest, ClientsThatFillEveryPlaceAndReconnectAtOnceAreNeverTurnedAway) {
  context.config.set("maxQueueEvents", 100000);
  std::atomic<int> busy{0};
  std::atomic<int> queued{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < kRelayMaxConnections; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        const std::string answer = exchange(listener->port(), post("/v1/usage", kUsage));
        if (answer.starts_with("HTTP/1.0 503")) ++busy;
        if (answer.starts_with("HTTP/1.0 202")) ++queued;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(queued.load(), static_cast<int>(kRelayMaxConnections) * 15);
}

// A request that arrives in pieces, with pauses longer than it takes the
// relay to drain what came, is waited for and read whole; a large request
// followed by a small one on the same connection thread reads only its own
// bytes from the buffer the thread keeps.
TEST_F(RelayListenerThreadTest, RequestsArrivingInPiecesAreReadWhole) {
  const std::string big_record =
      R"({"model":"claude-x","input_tokens":5,"output_tokens":6,"pad":")" + std::string(200000, 'p') + R"("})";
  const struct {
    const char* name;
    std::string request;
    std::size_t piece;
    std::uint64_t input_tokens;
  } cases[] = {
      {"head and body byte runs", post("/v1/logs", kUsage), 7, 3},
      {"a large body in reads' worth", post("/v1/logs", big_record), 5000, 5},
      {"a small body after the large one", post("/v1/usage", kUsage), 1 << 20, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_to(listener->port());
    ASSERT_GE(fd, 0);
    for (std::size_t at = 0; at < c.request.size(); at += c.piece) {
      const std::size_t n = std::min(c.piece, c.request.size() - at);
      ASSERT_EQ(::send(fd, c.request.data() + at, n, MSG_NOSIGNAL), static_cast<ssize_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.piece < 100 ? 5 : 20));
    }
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_TRUE(out.starts_with("HTTP/1.0 202 Accepted\r\n")) << out;
    const auto answer = json::parse(body_of(out));
    ASSERT_TRUE(answer);
    const std::uint64_t sequence = answer->find("sequence")->to_u64().value_or(0);
    auto item = read_relay_json_file(relay_queue_item_path(dir(), sequence));
    ASSERT_TRUE(item);
    const json::Value& event = item->find("payload")->find("events")->as_array().at(0);
    EXPECT_EQ(event.find("inputTokens")->to_u64(), c.input_tokens);
  }
}

// A client that keeps sending a byte now and then holds its connection no
// longer than the request deadline, whatever its pace.
TEST_F(RelayListenerThreadTest, ATricklingClientIsCutAtTheRequestDeadline) {
  context.request_deadline_ms = 1500;
  const int fd = connect_to(listener->port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  // A head long enough to trickle for a minute: a relay that cut it at its
  // deadline has ended it long before, however slow the machine.
  const std::string head = fmt::format("POST /v1/logs HTTP/1.1\r\nx-quillmesh-relay-nonce: {}\r\nx-pad: {}\r\n", kNonce,
                                       std::string(250, 'p'));
  bool cut = false;
  for (const char c : head) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char b = 0;
      if (::recv(fd, &b, 1, 0) <= 0) {
        cut = true;
        break;
      }
    }
  }
  ::close(fd);
  EXPECT_TRUE(cut) << "the connection outlived " << head.size() * 200 << " ms of trickling";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Every accepted request gives back every descriptor it used: a relay that
// kept one per request would stop answering within minutes.
TEST_F(RelayListenerThreadTest, DescriptorsAreUnchangedAfterThousandsOfRequests) {
  ASSERT_EQ(body_of(exchange(listener->port(), post("/v1/usage", kUsage))).find("\"queued\":true") != std::string::npos,
            true);
  // Whatever the HTTP client keeps open for the process comes before the count.
  ASSERT_TRUE(flush_relay_queue(context.config, dir()));
  const std::size_t before = testing::open_descriptor_count();
  ASSERT_GT(before, 0U);
  context.config.set("maxQueueEvents", 100000);
  // Sixteen clients at a time, so that the run stays short while hundreds
  // of commits still open and write files.
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5000 / 16 + 1; ++i) {
        const std::string answer = body_of(exchange(listener->port(), post("/v1/usage", kUsage)));
        ASSERT_NE(answer.find("\"queued\":true"), std::string::npos) << i << ": " << answer;
      }
    });
  }
  // The flusher's state writes come between the appends, as in the relay.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(flush_relay_queue(context.config, dir()));
  }
  for (std::thread& t : clients) t.join();
  // A connection of the warm-up exchange may still have been open when the
  // count was taken: fewer afterwards is no leak.
  EXPECT_TRUE(testing::wait_until([&] { return testing::open_descriptor_count() <= before; }))
      << testing::open_descriptor_count() << " descriptors open, " << before << " before";
}

TEST(RelayResponse, HttpDateAndNonceComparison) {
  const std::string date = relay_http_date();
  EXPECT_TRUE(date.ends_with(" GMT"));
  EXPECT_EQ(date.size(), 29U);
  EXPECT_TRUE(relay_nonce_matches("abc", "abc"));
  EXPECT_FALSE(relay_nonce_matches("ab", "abc"));
  EXPECT_FALSE(relay_nonce_matches("abd", "abc"));
  EXPECT_FALSE(relay_nonce_matches("", "abc"));
  EXPECT_EQ(format_relay_http_response(404, json::Object{{"error", "not_found"}}, "Thu, 01 Jan 1970 00:00:00 GMT"),
            "HTTP/1.0 404 Not Found\r\nServer: quillmesh-local-relay/1 Python/3\r\nDate: Thu, 01 Jan 1970 00:00:00 "
            "GMT\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
            "21\r\n\r\n{\"error\":\"not_found\"}");
  // The answers that ask an exporter to come back carry Retry-After last.
  EXPECT_EQ(format_relay_http_response(503, json::Object{{"error", "relay_busy"}}, "Thu, 01 Jan 1970 00:00:00 GMT", 1),
            "HTTP/1.0 503 Error\r\nServer: quillmesh-local-relay/1 Python/3\r\nDate: Thu, 01 Jan 1970 00:00:00 "
            "GMT\r\nContent-Type: application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
            "22\r\nRetry-After: 1\r\n\r\n{\"error\":\"relay_busy\"}");
  EXPECT_EQ(format_relay_http_response(202, json::Object{{"queued", true}, {"accepted", true}}, "D"),
            "HTTP/1.0 202 Accepted\r\nServer: quillmesh-local-relay/1 Python/3\r\nDate: D\r\nContent-Type: "
            "application/json\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: "
            "31\r\n\r\n{\"accepted\":true,\"queued\":true}");
}

}  // namespace
}  // namespace qm
