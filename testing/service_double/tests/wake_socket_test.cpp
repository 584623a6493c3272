// The wake-signal WebSocket with a Beast client: the upgrade's bearer check,
// pushed frames, the heartbeat, close codes and dropped connections.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/service_double/tests/test_support.hpp"

namespace qm::testing::sd_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A WebSocket client whose every operation has a deadline, so that a missing
// frame fails the test instead of hanging it. Beast's blocking calls take no
// time limit (and asio polls again when SO_RCVTIMEO fires), so each operation
// runs asynchronously under `run_for`.
struct WakeClient {
  static constexpr std::chrono::seconds kDeadline{5};

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type response;
  std::vector<std::string> pings;

  // Runs the I/O until `done` or the deadline; then the socket is closed and the error is timed_out.
  void run(const bool& done, beast::error_code& ec) {
    ioc.restart();
    ioc.run_for(kDeadline);
    if (done) return;
    beast::error_code ignored;
    ws.next_layer().close(ignored);
    ioc.restart();
    ioc.run();
    ec = asio::error::timed_out;
  }

  // Connects and upgrades; the error of the handshake, if any.
  beast::error_code connect(std::uint16_t port, const std::optional<std::string>& token) {
    beast::error_code ec;
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      if (token) request.set(beast::http::field::authorization, "Bearer " + *token);
    }));
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings.emplace_back("ping");
    });
    bool done = false;
    ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), "/tray/updates/socket", [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run(done, ec);
    return ec;
  }

  // Reads one message: its text, whether it was text, or the error.
  std::pair<std::string, bool> read(beast::error_code& ec) {
    beast::flat_buffer buffer;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    run(done, ec);
    return {beast::buffers_to_string(buffer.data()), ws.got_text()};
  }
};

class WakeSocketTest : public DoubleTest {
 protected:
  void SetUp() override {
    DoubleTest::SetUp();
    session = service->issue_session();
  }
  IssuedSession session;
};

TEST_F(WakeSocketTest, PushedFramesAndHeartbeats) {
  WakeClient client;
  ASSERT_FALSE(client.connect(service->port(), session.access_token));
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  EXPECT_EQ(service->requests_to("GET", "/tray/updates/socket").at(0).bearer(), session.access_token);

  beast::error_code ec;
  service->push_wake_text(R"({ "type" : "wake", "n" : 1.50 })");
  auto [text, is_text] = client.read(ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(text, R"({ "type" : "wake", "n" : 1.50 })");
  EXPECT_TRUE(is_text);

  service->push_wake_binary(std::string("\x01\x02", 2));
  auto binary = client.read(ec);
  EXPECT_EQ(binary.first, std::string("\x01\x02", 2));
  EXPECT_FALSE(binary.second);

  client.ws.text(true);
  client.ws.write(asio::buffer(std::string("ping")), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(client.read(ec).first, "pong");
  ASSERT_EQ(service->wake_messages().size(), 1u);
  EXPECT_EQ(service->wake_messages()[0].payload, "ping");

  // A ping frame is answered by the client inside its read; the next text shows it arrived first.
  service->push_wake_ping();
  service->push_wake_text("after");
  EXPECT_EQ(client.read(ec).first, "after");
  EXPECT_EQ(client.pings.size(), 1u);
}

TEST_F(WakeSocketTest, CloseCodesAndDroppedConnections) {
  WakeClient closed;
  ASSERT_FALSE(closed.connect(service->port(), session.access_token));
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  service->close_wake_connections(4001, "going away");
  beast::error_code ec;
  closed.read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(closed.ws.reason().code, 4001);
  EXPECT_EQ(std::string(closed.ws.reason().reason.data(), closed.ws.reason().reason.size()), "going away");

  // The closed session leaves the hub only after the close handshake; counting
  // it as the next client's would drop nothing but that stale session.
  ASSERT_TRUE(wait_until([&] { return service->wake_connections() == 0; }));
  WakeClient dropped;
  ASSERT_FALSE(dropped.connect(service->port(), session.access_token));
  ASSERT_TRUE(service->wait_for_wake_connections(1));
  service->drop_wake_connections();
  dropped.read(ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);  // no close frame came
  EXPECT_NE(ec, asio::error::timed_out);
  EXPECT_TRUE(wait_until([&] { return service->wake_connections() == 0; }));
}

TEST_F(WakeSocketTest, UpgradeChecksTheBearerAndTakesFaults) {
  // Beast's client keeps a refused upgrade's response to itself, so curl sends the upgrade here.
  const auto upgrade_result = [&](const std::string& token) {
    std::vector<std::string> args = {"--max-time", "2",
                                     "-H",         "Connection: Upgrade",
                                     "-H",         "Upgrade: websocket",
                                     "-H",         "Sec-WebSocket-Version: 13",
                                     "-H",         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back(service->base_url() + "/tray/updates/socket");
    return curl(args);
  };
  const auto upgrade = [&](const std::string& token) { return upgrade_result(token).status; };
  const auto anonymous_upgrade = upgrade_result("");
  EXPECT_EQ(anonymous_upgrade.status, 401);
  const std::string challenge = anonymous_upgrade.header("www-authenticate").value_or("");
  EXPECT_TRUE(challenge.starts_with("Bearer ")) << challenge;
  EXPECT_NE(challenge.find(R"(error="invalid_token")"), std::string::npos) << challenge;
  // A plain request on the socket's path is told to upgrade.
  const auto plain =
      curl({"-H", "Authorization: Bearer " + session.access_token, service->wake_socket_url().replace(0, 2, "http")});
  EXPECT_EQ(plain.status, 426);
  EXPECT_EQ(plain.header("upgrade"), "websocket");
  service->revoke_family(session.family_id);
  EXPECT_EQ(upgrade(session.access_token), 401);

  const IssuedSession fresh = service->issue_session();
  service->set_fault("GET", "/tray/updates/socket", Fault{.status = 503, .times = 1});
  EXPECT_EQ(upgrade(fresh.access_token), 503);
  WakeClient accepted;
  EXPECT_FALSE(accepted.connect(service->port(), fresh.access_token));
  EXPECT_EQ(accepted.response.result_int(), 101u);
  EXPECT_TRUE(service->wait_for_wake_connections(1));
  WakeClient anonymous;
  EXPECT_TRUE(anonymous.connect(service->port(), std::nullopt));
}

}  // namespace
}  // namespace qm::testing::sd_test
