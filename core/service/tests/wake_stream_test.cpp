/*
 * Checks the wake-signal stream, first through its pure helpers for lines, delays, URLs and
 * messages, then as a whole against a WebSocket double. The WakeStream fixture replaces the
 * stream's services, so output is collected in memory and waits are recorded without sleeping. The
 * stream usually runs on its own thread while the test pushes messages or breaks the connection,
 * and a mutex guards what both sides touch. Since the stream otherwise retries without end, the
 * recorded wait returns false after a set number of calls to stop it.
 */
#include "core/service/wake_stream.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

namespace qm::wake {
namespace {

using std::chrono::milliseconds;
using testing::DoubleRequest;
using testing::DoubleResponse;

TEST(WakeStreamLines, StatusLinesAndSignalFilter) {
  EXPECT_EQ(wake_stream_status_line("connected", std::nullopt), R"({"schema":1,"type":"status","status":"connected"})");
  EXPECT_EQ(wake_stream_status_line("connect_failed", "http_401"),
            R"({"schema":1,"type":"status","status":"connect_failed","reason":"http_401"})");

  struct Case {
    std::string message;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {R"({ "type" : "wake", "n" : 1.50 })", R"({"type":"wake","n":1.50})"},
      {R"({"z":1e+2,"a":{"b":[-0.0, 10E3]},"type":"room"})", R"({"z":1e+2,"a":{"b":[-0.0,10E3]},"type":"room"})"},
      {"{\"s\":\"\\u00e9\\u0001\\/\\\"\"}", "{\"s\":\"\xc3\xa9\\u0001/\\\"\"}"},
      {R"({"type":"status","status":"x"})", std::nullopt},
      {R"({"type":["status"]})", R"({"type":["status"]})"},
      {"pong", std::nullopt},
      {"[1,2]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"not json", std::nullopt},
      {"{\"a\":1} trailing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_signal_line(c.message), c.line) << c.message;
}

TEST(WakeStreamBackoff, DelaysAndJitterBounds) {
  // The delay doubles from 1 second and is capped at 60, so 32 is followed by 60 and not 64.
  std::uint64_t d = 1;
  std::vector<std::uint64_t> seen;
  for (int i = 0; i < 9; ++i) {
    seen.push_back(d);
    d = next_retry_delay(d);
  }
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  EXPECT_EQ(wake_jitter_ms(1, 0), 0U);
  EXPECT_EQ(wake_jitter_ms(1, 255), 250U);
  // The largest random byte adds a quarter of the delay: 60 * 250 * 255 / 255 = 15000 ms.
  EXPECT_EQ(wake_jitter_ms(60, 255), 15000U);
  EXPECT_EQ(wake_jitter_ms(2, 128), 250U);  // floor(2 * 250 * 128 / 255)
  // The product does not fit into 64 bits here. The bound is what a product held at UINT64_MAX
  // would give after the division.
  EXPECT_LE(wake_jitter_ms(UINT64_MAX, 255), UINT64_MAX / 255);
}

TEST(WakeStreamUrl, ParsesSocketUrls) {
  auto url = parse_socket_url("wss://Example.com/tray/updates/socket");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->tls);
  EXPECT_EQ(url->port, "443");
  EXPECT_EQ(url->target, "/tray/updates/socket");
  // The brackets of an IPv6 address are not part of the host, and a URL without a path gets the
  // target "/".
  url = parse_socket_url("ws://[::1]:8080");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "::1");
  EXPECT_EQ(url->port, "8080");
  EXPECT_EQ(url->target, "/");
  for (const char* bad :
       {"http://h/x", "ws://", "ws://:80/x", "ws://u@h/x", "ws://h:0/", "ws://h:65536/", "ws://h:x/", "ws://[::1/"}) {
    // Refused are a scheme other than a WebSocket one, a missing host, user information, a port
    // outside 1 to 65535 or not numeric, and an unclosed bracket.
    EXPECT_FALSE(parse_socket_url(bad)) << bad;
  }
  // A tab and bytes from 0x80 up may appear in a header value. A newline may not, since it would
  // end the header line early, and neither may DEL.
  EXPECT_TRUE(valid_header_value("Bearer a\tb\x80"));
  EXPECT_FALSE(valid_header_value("Bearer a\nb"));
  EXPECT_FALSE(valid_header_value("x\x7f"));
}

TEST(WakeStreamAuth, Messages) {
  EXPECT_EQ(wake_stream_auth_error(SessionCredentialState::wrong_env("prod")),
            "OAuth session belongs to a different environment; run 'quillmesh env use prod'.");
  // Without a known environment name the hint shows a placeholder in its place.
  EXPECT_EQ(wake_stream_auth_error(SessionCredentialState::wrong_env(std::nullopt)),
            "OAuth session belongs to a different environment; run 'quillmesh env use <name>'.");
  EXPECT_EQ(wake_stream_auth_error(SessionCredentialState::of(CredentialState::signed_out)),
            "no OAuth session available for the wake-signal stream — run 'quillmesh login'.");
}

// The stream against the double's wake socket, on a thread of its own, with
// its output lines and waits recorded.
class WakeStream : public testing::ConnectedSandbox {
 protected:
  // The base class has to run first, as it sets up the service and token. The defaults are then
  // taken over and only some replaced, so credentials are still resolved the normal way unless a
  // test overrides that.
  void SetUp() override {
    ConnectedSandbox::SetUp();
    services = default_wake_stream_services();
    // A zero byte means zero jitter, which makes the recorded waits exact: 1000 ms for a delay of
    // 1 second.
    services.random_byte = [] { return std::optional<std::uint8_t>(0); };
    services.write_line = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
      return true;
    };
    services.write_error = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      errors += text;
    };
    // Returning false ends the stream. With max_waits at 1 the first wait already does so, because
    // the span is recorded before the sizes are compared.
    services.wait = [this](milliseconds span) {
      std::lock_guard lock(mutex);
      waits.push_back(span);
      return waits.size() < max_waits;
    };
  }
  // A failed ASSERT leaves the test before finish(), and destroying a thread that is still
  // joinable would terminate the whole program.
  void TearDown() override {
    if (runner.joinable()) runner.join();
  }

  void start(bool once) {
    runner =
        std::thread([this, once] { result = wake_signal_stream(service->wake_socket_url(), once, false, services); });
  }
  // Joining first guarantees that the result is the stream's final status. Call it once per
  // started runner, since a second join would throw.
  int finish() {
    runner.join();
    return result;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
  // The minute is only a ceiling for slow machines; the wait ends as soon as enough lines are
  // there.
  bool wait_for_lines(std::size_t n) {
    return testing::wait_until([&] { return snapshot().size() >= n; }, milliseconds(60000));
  }

  WakeStreamServices services;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::string errors;
  std::vector<milliseconds> waits;
  std::size_t max_waits = 1;
  std::thread runner;
  // The value -1 marks a stream that has not returned yet.
  std::atomic<int> result{-1};
};

constexpr const char* kConnected = R"({"schema":1,"type":"status","status":"connected"})";

TEST_F(WakeStream, RelaysSignalsDropsOtherKindsAndReportsServerClose) {
  write_manifest(service->mcp_url(), "team-a");
  start(false);
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  ASSERT_TRUE(wait_for_lines(1));
  service->push_wake_text(R"({"type":"status","status":"x"})");
  service->push_wake_text("pong");
  service->push_wake_text("[1]");
  service->push_wake_text("not json");
  // The payload would be a valid signal, so it is the binary frame type alone that gets it
  // dropped.
  service->push_wake_binary(R"({"type":"wake"})");
  service->push_wake_ping();
  // Messages arrive in order on one connection. Once this one has been relayed, the earlier ones
  // have been handled, and their absence from the output is conclusive.
  service->push_wake_text(R"({ "type" : "wake", "n" : 1.50, "room": "r\u00e9" })");
  ASSERT_TRUE(wait_for_lines(2));
  service->close_wake_connections();
  EXPECT_EQ(finish(), 1);  // the recorded wait ended the stream
  EXPECT_EQ(snapshot(), (std::vector<std::string>{
                            kConnected,
                            "{\"type\":\"wake\",\"n\":1.50,\"room\":\"r\xc3\xa9\"}",
                            R"({"schema":1,"type":"status","status":"disconnected","reason":"server_closed"})",
                        }));
  // A connection that was up is followed by the shortest delay, 1 second without jitter.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1000)}));
  // The upgrade carried the bearer and the workspace.
  const auto upgrades = service->requests_to("GET", "/tray/updates/socket");
  ASSERT_EQ(upgrades.size(), 1U);
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(upgrades[0].header("X-Quillmesh-Workspace"), "team-a");
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Version"), "13");
}

TEST_F(WakeStream, OnceEndsAfterTheFirstSignalWithoutADisconnectLine) {
  // A workspace that is no valid header value only costs the header: the upgrade still goes out
  // without it. An invalid bearer, by contrast, fails the attempt.
  write_manifest(service->mcp_url(), std::string("bad\x01value"));
  start(true);
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  service->push_wake_text(R"({"type":"wake","id":7})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{kConnected, R"({"type":"wake","id":7})"}));
  const auto upgrades = service->requests_to("GET", "/tray/updates/socket");
  ASSERT_EQ(upgrades.size(), 1U);
  EXPECT_FALSE(upgrades[0].header("X-Quillmesh-Workspace"));
}

TEST_F(WakeStream, RefusedUpgradeIsReportedWithItsStatus) {
  // The upgrade is really sent with this bearer, so the reason is the HTTP status. With no session
  // at all it would be no_oauth_session and nothing would be sent.
  sandbox.set_env("QM_TEST_BEARER", "not-a-live-token");
  start(true);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(
      snapshot(),
      (std::vector<std::string>{R"({"schema":1,"type":"status","status":"connect_failed","reason":"http_401"})"}));
}

TEST_F(WakeStream, ConnectFailuresBackOffWithJitterAndCredentialsAreResolvedEachTime) {
  int calls = 0;
  services.resolve_credential = [&](bool) -> CredentialResult {
    ++calls;
    // The newline makes this token unusable as a header value, so the third attempt fails locally
    // with a reason of its own.
    if (calls == 3) return "line\nbreak";
    return std::unexpected(SessionCredentialState::of(CredentialState::signed_out));
  };
  services.random_byte = [] { return std::optional<std::uint8_t>(255); };
  max_waits = 9;
  start(false);
  EXPECT_EQ(finish(), 1);
  // Jitter is added after the cap, so the longest wait is 60000 + 15000 = 75000 ms. The first is
  // 1000 + 250.
  const std::vector<long> expected = {1250, 2500, 5000, 10000, 20000, 40000, 75000, 75000, 75000};
  ASSERT_EQ(waits.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(waits[i].count(), expected[i]) << i;
  // Nine waits and nine lookups: the credential is resolved once per attempt and not kept from the
  // one before.
  EXPECT_EQ(calls, 9);
  const auto got = snapshot();
  ASSERT_EQ(got.size(), 9U);
  EXPECT_EQ(got[0], R"({"schema":1,"type":"status","status":"connect_failed","reason":"no_oauth_session"})");
  EXPECT_EQ(got[2], R"({"schema":1,"type":"status","status":"connect_failed","reason":"invalid_token_header"})");
  EXPECT_EQ(service->count("GET", "/tray/updates/socket"), 0U);
}

TEST_F(WakeStream, AnEndedConnectionWaitsOneSecondThenTheNextFailureTwo) {
  max_waits = 2;
  // The fault is set from inside the wait because that is the point between two attempts. Set
  // before start(), it would refuse the first upgrade as well.
  services.wait = [this](milliseconds span) {
    std::lock_guard lock(mutex);
    waits.push_back(span);
    // Between the attempts the service starts refusing upgrades.
    service->set_fault("GET", "/tray/updates/socket", testing::Fault{.status = 503});
    return waits.size() < max_waits;
  };
  start(false);
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  ASSERT_TRUE(wait_for_lines(1));
  // Dropping skips the closing handshake, so the stream reports read_failed where an orderly close
  // gives server_closed.
  service->drop_wake_connections();
  EXPECT_EQ(finish(), 1);
  const auto got = snapshot();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[1], R"({"schema":1,"type":"status","status":"disconnected","reason":"read_failed"})");
  EXPECT_EQ(got[2], R"({"schema":1,"type":"status","status":"connect_failed","reason":"http_503"})");
  // The failed upgrade continues the backoff from the 1 second already waited and does not start
  // over.
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000)}));
}

// Being signed out is worth a retry, but a session of another environment is final. It is written
// as an error message, not as a status line, and gives the exit status 2.
TEST_F(WakeStream, DifferentEnvironmentOnALaterAttemptEndsWithStatusTwo) {
  int calls = 0;
  services.resolve_credential = [&](bool refresh_forbidden) -> CredentialResult {
    EXPECT_TRUE(refresh_forbidden);
    if (++calls == 1) return std::unexpected(SessionCredentialState::of(CredentialState::signed_out));
    return std::unexpected(SessionCredentialState::wrong_env("staging"));
  };
  // Five waits leave room to spare, so it is the environment that ends the stream and not the wait
  // limit.
  max_waits = 5;
  // Started by hand because start() passes false for the third argument, which reaches
  // resolve_credential as refresh_forbidden.
  runner = std::thread([this] { result = wake_signal_stream(service->wake_socket_url(), false, true, services); });
  EXPECT_EQ(finish(), 2);
  EXPECT_EQ(errors, "error: OAuth session belongs to a different environment; run 'quillmesh env use staging'.\n");
  EXPECT_EQ(snapshot().size(), 1U);
}

TEST_F(WakeStream, SilentUpgradeIsBoundedAndRedirectsAreFollowedAtMostThreeTimes) {
  service->route("GET", "/hold", [](const DoubleRequest&) { return DoubleResponse::held(); });
  // The held route never answers, so only this limit ends the attempt, which is then reported as
  // io_error.
  services.connect_limit = milliseconds(300);
  const std::string base = "ws://127.0.0.1:" + std::to_string(service->port());
  EXPECT_EQ(wake_signal_stream(base + "/hold", true, false, services), 1);
  EXPECT_EQ(snapshot().back(), R"({"schema":1,"type":"status","status":"connect_failed","reason":"io_error"})");

  // Three hops reach the socket; the credentials stay with the socket URL's origin.
  for (int i = 1; i <= 4; ++i) {
    // The chain is r1, r2, r3, r4, socket. Starting at /r2 takes three redirects, starting at /r1
    // takes four.
    const std::string next = i == 4 ? service->wake_socket_url() : base + "/r" + std::to_string(i + 1);
    service->route("GET", "/r" + std::to_string(i),
                   [next](const DoubleRequest&) { return DoubleResponse::redirect(next, 307); });
  }
  services.connect_limit = milliseconds(30000);
  runner = std::thread([&] { result = wake_signal_stream(base + "/r2", true, false, services); });
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  service->push_wake_text(R"({"k":1})");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(snapshot().back(), R"({"k":1})");
  const auto upgrades = service->requests_to("GET", "/tray/updates/socket");
  ASSERT_EQ(upgrades.size(), 1U);
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer " + token);

  // No stream thread is running at this point, so the lines can be cleared without the lock.
  lines.clear();
  // The fourth redirect is not followed and the attempt ends as handshake_failed.
  EXPECT_EQ(wake_signal_stream(base + "/r1", true, false, services), 1);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{
                            R"({"schema":1,"type":"status","status":"connect_failed","reason":"handshake_failed"})"}));

  // A redirect to another origin (localhost is not 127.0.0.1) drops the bearer.
  lines.clear();
  // The target is the same double under another host name. It would accept the bearer, so its 401
  // shows that none was sent.
  service->route("GET", "/away", [this](const DoubleRequest&) {
    return DoubleResponse::redirect("ws://localhost:" + std::to_string(service->port()) + "/tray/updates/socket");
  });
  EXPECT_EQ(wake_signal_stream(base + "/away", true, false, services), 1);
  EXPECT_EQ(
      snapshot(),
      (std::vector<std::string>{R"({"schema":1,"type":"status","status":"connect_failed","reason":"http_401"})"}));
}

TEST_F(WakeStream, SendsHeartbeatsAndKeepsALiveConnection) {
  // The connection counts as half-open after two intervals without a
  // message: a second each leaves the double's answers room on a loaded
  // machine.
  services.heartbeat_interval = milliseconds(1000);
  // A read that times out is no failure in itself: with about one answer a second, 50 ms passes
  // many times without a message while the connection stays up.
  services.read_timeout = milliseconds(50);
  start(false);
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::size_t pings = 0;
        // Heartbeats are text messages saying "ping", not WebSocket ping frames. The third one
        // comes after more than two intervals, so the connection has outlived the silence limit.
        for (const auto& m : service->wake_messages()) pings += m.text && m.payload == "ping" ? 1 : 0;
        return pings >= 3;
      },
      milliseconds(60000)));
  // The service's "pong" answers keep the connection from counting as half-open.
  EXPECT_EQ(snapshot(), (std::vector<std::string>{kConnected}));
  service->close_wake_connections();
  EXPECT_EQ(finish(), 1);
}

// A peer that completes the upgrade and then never answers is noticed after
// two heartbeat intervals without any incoming message.
TEST_F(WakeStream, APeerThatFallsSilentCountsAsAFailedRead) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context ioc;
  // Port 0 lets the system choose a free port. The acceptor listens before either thread starts,
  // so the stream cannot connect too early.
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<std::size_t> heard{0};
  std::atomic<int> peer_fd{-1};
  std::thread peer([&] {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) return;
    // The descriptor is noted before the socket moves into the WebSocket stream; the test thread
    // needs it to break the connection from outside.
    peer_fd = socket.native_handle();
    websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    // Reads the heartbeats and answers none of them.
    boost::beast::flat_buffer buffer;
    // The loop ends with the first read error, which comes when the stream gives up the connection
    // or the test shuts it down.
    while (!ec) {
      ws.read(buffer, ec);
      if (!ec) ++heard;
      buffer.consume(buffer.size());
    }
  });
  // Two intervals make 300 ms of silence before the connection is given up.
  services.heartbeat_interval = milliseconds(150);
  services.read_timeout = milliseconds(20);
  runner = std::thread([&] {
    result =
        wake_signal_stream("ws://127.0.0.1:" + std::to_string(port) + "/tray/updates/socket", true, false, services);
  });
  // The result is kept and checked only after both joins. An ASSERT here could return while the
  // peer thread is still joinable.
  const bool noticed = wait_for_lines(2);
  // Without the silence rule the stream would wait forever; ending the peer
  // lets the test finish either way.
  if (!noticed && peer_fd >= 0) ::shutdown(peer_fd, SHUT_RDWR);
  const int status = finish();
  // The stream has to end first, since its closing of the connection is what releases the peer
  // from its read.
  peer.join();
  EXPECT_TRUE(noticed);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(snapshot(), (std::vector<std::string>{
                            kConnected,
                            R"({"schema":1,"type":"status","status":"disconnected","reason":"read_failed"})",
                        }));
  EXPECT_GE(heard.load(), 1U);  // the heartbeat went out before the connection was given up
}

// Nothing here closes the connection, so if a failed write did not end the stream, finish() would
// block.
TEST_F(WakeStream, OutputThatCannotBeWrittenEndsTheStream) {
  services.write_line = [](std::string_view) { return false; };
  start(false);
  EXPECT_EQ(finish(), 1);
}

}  // namespace
}  // namespace qm::wake
