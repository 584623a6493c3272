// Tests of the loopback callback listener over real sockets: the routes, the
// state and issuer checks, rejected callbacks that keep the wait going, the
// cancel, silent and oversized connections and the time limit.
#include "core/signin/callback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Fixed values in place of random ones, so that tests can write callback paths and queries by
// hand.
constexpr std::string_view kToken = "AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kState = "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS";

// A client connection to the listener.
class Client {
 public:
  // Records the outcome and does not assert it, because one test expects a refused connection. A
  // successful connect means that the kernel has queued the connection; the listener may not have
  // accepted it yet.
  explicit Client(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  // The destructor closes the descriptor, so a copy would close the same number twice and might
  // hit a descriptor opened since.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(m_fd); }

  void send(std::string_view bytes) const {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the test process. `send` may take part of the bytes, hence the loop, and it gives up
      // quietly when the listener has stopped reading.
      const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Everything until the server closes, or what came within `limit`.
  [[nodiscard]] std::string receive(std::chrono::milliseconds limit = 10s) const {
    std::string out;
    // A fixed deadline, from which the remaining time is worked out on every turn, so that data
    // arriving in small pieces cannot stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Must come before `poll`, which takes a negative timeout as waiting without end.
      if (left <= 0ms) break;
      pollfd p{m_fd, POLLIN, 0};
      // A timeout or an error ends the reading with what has arrived and leaves `closed` false.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[65536];
      const ssize_t n = ::recv(m_fd, chunk, sizeof(chunk), 0);
      // Zero is an orderly close by the listener; a negative result, such as a reset, counts as
      // closed too.
      if (n <= 0) {
        closed = true;
        break;
      }
      out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool connected = false;
  // Tells a connection that was closed from one that merely stayed silent, since `receive` returns
  // an empty string for both. Mutable because `receive` is const.
  mutable bool closed = false;

 private:
  int m_fd = -1;
};

// One request on a new connection; the whole answer.
std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  client.send(request);
  return client.receive();
}

std::string get(std::string_view target) { return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

std::string callback_target(std::string_view query) {
  return "/callback/" + std::string(kToken) + "?" + std::string(query);
}

// Runs the wait on a second thread while the test's thread plays the browser over real sockets.
// Tests adjust `expectation`, call `start`, send their requests and collect the outcome with
// `finish`.
class CallbackListenerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = CallbackListener::open();
    ASSERT_TRUE(opened) << opened.error();
    // The optional lets the fixture exist before a listener does; it is filled after `open` has
    // succeeded.
    listener.emplace(std::move(*opened));
    expectation.path_token = kToken;
    expectation.state = kState;
    // Written without a trailing slash; the issuer test sends variants of it with none, one and
    // several.
    expectation.issuer = "http://127.0.0.1:9999";
    expectation.retry_url = "http://127.0.0.1:9999/authorize?x=1";
    // Does not lead to this listener. The tests post their cancels to the listener's own port
    // instead.
    expectation.cancel_url = "http://127.0.0.1:1/callback/t/cancel";
    expectation.time_limit = 20s;
  }
  // The async policy forces a thread; a deferred call would not run until `finish`, and the
  // requests in between would get no answer. No pause is needed afterwards, because a client
  // connecting early waits in the socket's queue. Change `expectation` before this call, since the
  // other thread reads it.
  void start() {
    result = std::async(std::launch::async, [this] { return await_oauth_callback(*listener, expectation); });
  }
  // Blocks until the wait ends and uses up the future, so it may be called once for each `start`.
  // The listener stays open, and a test can start another wait on it.
  std::expected<std::string, std::string> finish() { return result.get(); }
  [[nodiscard]] std::uint16_t port() const { return listener->port(); }

  std::optional<CallbackListener> listener;
  CallbackExpectation expectation;
  std::future<std::expected<std::string, std::string>> result;
};

TEST_F(CallbackListenerThread, WrongStateShowsErrorPageAndLaterValidCallbackWins) {
  start();
  const std::string rejected = exchange(port(), get(callback_target("state=wrong&code=abc")));
  // A rejected callback still answers 200, with an error page; what matters is that the wait goes
  // on behind it.
  EXPECT_TRUE(rejected.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "));
  EXPECT_NE(
      rejected.find("\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"),
      std::string::npos);
  EXPECT_NE(rejected.find("Reference: INVALID_REQUEST"), std::string::npos);
  EXPECT_NE(rejected.find(R"(const retryUrl = "http://127.0.0.1:9999/authorize?x=1";)"), std::string::npos);

  // The right state is not enough: an empty code is rejected in the same way, and the wait
  // continues.
  const std::string empty_code = exchange(port(), get(callback_target("state=" + std::string(kState) + "&code=")));
  EXPECT_NE(empty_code.find("Reference: INVALID_REQUEST"), std::string::npos);

  const std::string accepted =
      exchange(port(), get(callback_target("code=the%20code+x&scope=mcp&state=" + std::string(kState))));
  EXPECT_NE(accepted.find("Authentication complete"), std::string::npos);
  const auto code = finish();
  ASSERT_TRUE(code) << code.error();
  // `%20` and `+` both decode to a space, so `the%20code+x` becomes `the code x`. The extra
  // `scope` parameter is ignored, and the order of the parameters does not matter.
  EXPECT_EQ(*code, "the code x");
  // The answer's declared length matches its body.
  const std::size_t head_end = accepted.find("\r\n\r\n");
  // 16 is the length of `Content-Length: `, so this is where the digits start; `stoul` stops at
  // the line end. The 4 below is the blank line's CRLF CRLF: with the head ending at 150 and 1154
  // bytes in all, the body is 1000.
  const std::size_t length_at = accepted.find("Content-Length: ") + 16;
  EXPECT_EQ(std::stoul(accepted.substr(length_at)), accepted.size() - head_end - 4);
}

TEST_F(CallbackListenerThread, UnknownRoutesAnswer404AndKeepWaiting) {
  start();
  const std::string cb = "/callback/" + std::string(kToken);
  // A query that would be accepted on the right route, so the refusals below come from the path or
  // the method alone.
  const std::string valid_query = "?state=" + std::string(kState) + "&code=c";
  // The route has to match exactly: a trailing slash, another token, a lower-case method and HEAD
  // all miss it. The cancel path answers to POST, so a GET on it is unknown as well.
  const std::vector<std::string> requests = {
      get(cb + "/" + valid_query),
      get("/callback/BBBBBBBBBBBBBBBBBBBBBB" + valid_query),
      "HEAD " + cb + valid_query + " HTTP/1.1\r\n\r\n",
      "get " + cb + valid_query + " HTTP/1.1\r\n\r\n",
      "POST " + cb + valid_query + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      get(cb + "/cancel"),
      get("/"),
  };
  for (const std::string& request : requests) {
    const std::string answer = exchange(port(), request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n")) << request;
    EXPECT_TRUE(answer.ends_with("<html><body><h1>Quillmesh login callback not found.</h1></body></html>")) << request;
  }
  // Requests that cannot be read are closed without an answer.
  EXPECT_EQ(exchange(port(), "\xff\xfe GET / HTTP/1.1\r\n\r\n"), "");
  EXPECT_EQ(exchange(port(), "GET\r\n\r\n"), "");
  EXPECT_EQ(exchange(port(), "\r\n\r\n"), "");

  // None of the ten requests before this ended or spoiled the wait: the first valid callback still
  // completes it.
  EXPECT_NE(exchange(port(), get(cb + valid_query)).find("Authentication complete"), std::string::npos);
  const auto code = finish();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "c");
}

TEST_F(CallbackListenerThread, IssuerIsComparedWithoutTrailingSlashes) {
  struct Case {
    std::string iss;
    bool accepted;
  };
  // Slashes at the end are dropped before the comparison; a different port or scheme is a
  // mismatch. An empty `iss` counts as given and fails, whereas a callback without the parameter
  // is accepted, as the end of the test shows.
  const Case cases[] = {
      {"http%3A%2F%2F127.0.0.1%3A9999", true},          {"http%3A%2F%2F127.0.0.1%3A9999%2F", true},
      {"http%3A%2F%2F127.0.0.1%3A9999%2F%2F%2F", true}, {"http%3A%2F%2F127.0.0.1%3A9998", false},
      {"https%3A%2F%2F127.0.0.1%3A9999", false},        {"", false},
  };
  for (const Case& c : cases) {
    // Every case ends its own wait, either by acceptance or by the cancel, so each needs a new one
    // on the same listener.
    start();
    const std::string answer =
        exchange(port(), get(callback_target("state=" + std::string(kState) + "&code=k&iss=" + c.iss)));
    if (c.accepted) {
      EXPECT_NE(answer.find("Authentication complete"), std::string::npos) << c.iss;
      EXPECT_TRUE(finish()) << c.iss;
      continue;
    }
    EXPECT_NE(answer.find("Reference: INVALID_REQUEST"), std::string::npos) << c.iss;
    // The error page's cancel ends the wait with the rejection's message.
    const std::string cancel =
        "POST /callback/" + std::string(kToken) + "/cancel HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(exchange(port(), cancel),
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    const auto outcome = finish();
    ASSERT_FALSE(outcome) << c.iss;
    // After a rejected callback, the cancel returns the remembered rejection and not the message
    // for a plain cancel.
    EXPECT_EQ(outcome.error(), "OAuth authorization failed: issuer mismatch");
  }
  // Without `iss` the callback is accepted.
  start();
  exchange(port(), get(callback_target("state=" + std::string(kState) + "&code=k")));
  EXPECT_TRUE(finish());
}

// Each case sends an error callback, reads the reference on the page and cancels to get the
// message. Most queries carry no state and still get the reference for their error, so the error
// is looked at before the state.
TEST_F(CallbackListenerThread, ErrorCallbacksAndCancel) {
  struct Case {
    std::string query;
    std::string reference;
    std::string message;  // after a cancel
  };
  const std::string long_text(600, 'x');
  // The message takes the description, or the error name when the description is absent or empty.
  // One made up of control characters is not empty as sent, so the name is not used and the
  // cleaned text is blank. 600 characters are cut to 500, the encoded line break becomes a space,
  // and the invalid byte FF becomes the replacement character.
  const Case cases[] = {
      {"error=access_denied&error_description=User%20said%20no", "ACCESS_DENIED",
       "OAuth authorization failed: User said no"},
      {"error=access_denied", "ACCESS_DENIED", "OAuth authorization failed: access_denied"},
      {"error=slow_down&error_description=", "RATE_LIMITED", "OAuth authorization failed: slow_down"},
      {"error=x&error_description=%01%02%7F%C2%80", "UNKNOWN", "OAuth authorization failed: "},
      {"error=x&error_description=" + long_text, "UNKNOWN", "OAuth authorization failed: " + std::string(500, 'x')},
      {"error=x&error_description=a%0Ab%FF", "UNKNOWN", "OAuth authorization failed: a b\xEF\xBF\xBD"},
      // The error wins over a valid state and code.
      {"error=forbidden&state=" + std::string(kState) + "&code=c", "NO_WORKSPACE_ACCESS",
       "OAuth authorization failed: forbidden"},
  };
  const std::string cancel = "POST /callback/" + std::string(kToken) + "/cancel HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  for (const Case& c : cases) {
    start();
    const std::string page = exchange(port(), get(callback_target(c.query)));
    EXPECT_NE(page.find("Reference: " + c.reference), std::string::npos) << c.query;
    // Without this the wait would go on until the 20-second limit, because an error callback does
    // not end it.
    exchange(port(), cancel);
    const auto outcome = finish();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.message) << c.query;
  }
  // A cancel without a rejected callback before it.
  start();
  EXPECT_TRUE(exchange(port(), cancel).starts_with("HTTP/1.1 204 No Content\r\n"));
  const auto outcome = finish();
  ASSERT_FALSE(outcome);
  // The loop before left rejections from earlier waits on this listener; the plain message shows
  // that they do not carry over to a new one.
  EXPECT_EQ(outcome.error(), "OAuth authorization was canceled before it completed");
}

// Both idle connections are opened before the real callback, so a listener that served one
// connection at a time would have to sit out their read limits first.
TEST_F(CallbackListenerThread, SilentConnectionDelaysNoCallbackAndIsDropped) {
  expectation.read_limit = 500ms;
  start();
  // A browser's preconnect: connected, never sends a byte.
  Client silent(port());
  ASSERT_TRUE(silent.connected);
  Client half(port());
  half.send("GET /callback/");  // a partial request that never completes
  // A real callback while both are still open is answered at once.
  const std::string answer = exchange(port(), get(callback_target("state=" + std::string(kState) + "&code=z")));
  EXPECT_NE(answer.find("Authentication complete"), std::string::npos);
  const auto code = finish();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "z");
  // Nothing is ever sent to the silent connections.
  EXPECT_EQ(silent.receive(2s), "");
  EXPECT_EQ(half.receive(2s), "");
}

TEST_F(CallbackListenerThread, SilentConnectionIsClosedWithoutAnswerAfterReadLimit) {
  expectation.read_limit = 300ms;
  start();
  Client silent(port());
  // Waits well past the 300 ms read limit. An empty result would also come from a mere timeout, so
  // the next check on `closed` is what proves the drop.
  EXPECT_EQ(silent.receive(5s), "");
  EXPECT_TRUE(silent.closed) << "the listener closed the silent connection";
  // The wait goes on.
  exchange(port(), get(callback_target("state=" + std::string(kState) + "&code=after")));
  const auto code = finish();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "after");
}

TEST_F(CallbackListenerThread, OversizedRequestIsParsedAsRead) {
  start();
  // No blank line ever comes: reading stops at 16 KiB and the request line is used.
  Client client(port());
  client.send("GET " + callback_target("state=" + std::string(kState) + "&code=big") + " HTTP/1.1");
  // 20000 filler bytes exceed the 16384 that are read. The listener may close while they are still
  // being sent, which `send` tolerates, so the test looks at the outcome of the wait and not at an
  // answer.
  client.send("\r\nX-Filler: " + std::string(20000, 'a'));
  const auto code = finish();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "big");
}

TEST_F(CallbackListenerThread, TimeLimitEndsTheWait) {
  expectation.time_limit = 200ms;
  // Called on the test's own thread, since no client has to act during this wait.
  auto outcome = await_oauth_callback(*listener, expectation);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "timed out waiting for browser authorization");

  expectation.time_limit = 1500ms;
  start();
  exchange(port(), get(callback_target("state=bad&code=1")));
  outcome = finish();
  ASSERT_FALSE(outcome);
  // When a callback was rejected during the wait, the limit returns that rejection's message and
  // not the timeout text.
  EXPECT_EQ(outcome.error(), "OAuth authorization failed: invalid callback state");
}

// The descriptors of this process that are sockets bound to `port` on this
// side, each with whether it is close-on-exec.
std::vector<bool> sockets_on_port(std::uint16_t port) {
  std::vector<bool> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    // Fails for descriptors that are not sockets, which are skipped. `size` is set anew for each
    // entry because the call writes to it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != port) continue;
    out.push_back((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
  }
  return out;
}

// Neither the listening socket nor an accepted connection may reach a child
// the sign-in starts (the browser): both are close-on-exec from the start.
TEST_F(CallbackListenerThread, ListenerAndConnectionsAreCloseOnExec) {
  // Before any client connects, the listening socket is the one match.
  EXPECT_EQ(sockets_on_port(port()), std::vector<bool>{true});
  start();
  Client held(port());
  ASSERT_TRUE(held.connected);
  // An unfinished request keeps the accepted connection open, so that there is something to
  // inspect; a complete one would be answered and closed.
  held.send("GET /callback/");
  std::vector<bool> seen;
  // The listener accepts on its own thread, so the test looks again every 5 ms, up to 1000 times
  // or about 5 seconds, until the second socket shows up.
  for (int i = 0; i < 1000 && seen.size() < 2; ++i) {
    std::this_thread::sleep_for(5ms);
    seen = sockets_on_port(port());
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, true}));
  // Ends the wait with a valid callback; otherwise `finish` would block until the time limit.
  exchange(port(), get(callback_target("code=c&state=" + std::string(kState))));
  ASSERT_TRUE(finish());
}

TEST(CallbackListener, BindsLoopbackOnAnEphemeralPort) {
  auto first = CallbackListener::open();
  auto second = CallbackListener::open();
  // Both listeners are open at the same time, so their ports have to differ.
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->port(), 0);
  EXPECT_NE(first->port(), second->port());
  Client client(first->port());
  // Connects although nobody is waiting for a callback: an open listener already takes connections
  // into its queue.
  EXPECT_TRUE(client.connected);
  first->close();
  Client refused(second->port() == 0 ? 1 : first->port());
  EXPECT_FALSE(refused.connected);
}

TEST(CallbackListener, SanitizesErrorTexts) {
  EXPECT_EQ(sanitize_callback_error_text("  plain text \t"), "plain text");
  EXPECT_EQ(sanitize_callback_error_text("\x01\x02\x1f"), "");
  // The literal is split because a hex escape takes in every hex digit that follows: `\x7fb` would
  // be read as one escape. DEL and the two-byte control character U+0085 each become a space.
  EXPECT_EQ(sanitize_callback_error_text("a\x7f"
                                         "b\xc2\x85"
                                         "c"),
            "a b c");
  std::string long_text;
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";  // é, two bytes each
  // 600 two-byte characters are 1200 bytes; cutting at 500 characters leaves 1000. A cut at 500
  // bytes would leave 250 characters.
  EXPECT_EQ(sanitize_callback_error_text(long_text).size(), 1000U) << "500 characters, not bytes";
  const std::string secret = "token Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  // Checks that the bearer value is gone from the text, not what stands in its place.
  EXPECT_EQ(sanitize_callback_error_text(secret).find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

}  // namespace
}  // namespace qm
