#include "cli/serve.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// A dispatcher that records what it was asked and answers with `answer`.
struct FakeDispatch {
  std::vector<std::vector<std::string>> calls;
  std::vector<bool> no_refresh;
  std::optional<CommandOutput> answer = CommandOutput{.stdout_text = "out", .stderr_text = "err", .exit_code = 0};

  ServeDispatch fn() {
    return [this](const Words& argv, bool nr) {
      calls.emplace_back(argv.begin(), argv.end());
      no_refresh.push_back(nr);
      return answer;
    };
  }
};

std::string refused(std::string_view id, int code) {
  return R"({"schema":1,"id":")" + std::string(id) + R"(","ok":false,"exit_code":)" + std::to_string(code) +
         R"(,"stdout":"","stderr":")" + (code == 64 ? "unknown cmd" : "malformed request") + "\"}\n";
}

TEST(ServeRequests, ValidationOrderAndIdEcho) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"schema":1,"id":"8","cmd":"logout","attended":true})", refused("8", 64)},
      {"", refused("", 65)},
      {"\r", refused("", 65)},
      {"[1]", refused("", 65)},
      {"not json", refused("", 65)},
      {R"({"schema":1.0,"id":"a","cmd":"inbox","attended":true})", refused("a", 65)},
      {R"({"schema":1e0,"id":"a","cmd":"inbox","attended":true})", refused("a", 65)},
      {R"({"schema":"1","id":"a","cmd":"inbox","attended":true})", refused("a", 65)},
      {R"({"id":"a","cmd":"inbox","attended":true})", refused("a", 65)},
      {R"({"schema":1,"id":5,"cmd":"inbox","attended":true})", refused("", 65)},
      {R"({"schema":1,"cmd":"inbox","attended":true})", refused("", 65)},
      {R"({"schema":1,"id":"a","cmd":"Inbox","attended":true})", refused("a", 64)},
      {R"({"schema":1,"id":"a","cmd":"Inbox","attended":"yes"})", refused("a", 65)},
      {R"({"schema":1,"id":"a","cmd":7,"attended":true})", refused("a", 65)},
      {R"({"schema":1,"id":"a","cmd":"nope"})", refused("a", 65)},  // 65 comes before 64
      {R"({"schema":1,"id":"a","cmd":"room-events","attended":true,"room_id":"a/b","after_event_id":"1"})",
       refused("a", 65)},
      {R"({"schema":1,"id":"a","cmd":"room-events","attended":true,"room_id":"r1"})", refused("a", 65)},
      {R"({"schema":1,"id":"a","cmd":"room-events","attended":true,"room_id":"r 1","after_event_id":"1"})",
       refused("a", 65)},
      {R"({"schema":1,"id":"a","cmd":"room-events","attended":true,"room_id":")" + std::string(129, 'r') +
           R"(","after_event_id":"1"})",
       refused("a", 65)},
  };
  for (const auto& c : cases) {
    FakeDispatch fake;
    EXPECT_EQ(serve_reply_line(c.line, fake.fn()), c.reply) << c.line;
    EXPECT_TRUE(fake.calls.empty()) << c.line;
  }
}

TEST(ServeRequests, AllowlistMapsToFixedArgumentLists) {
  struct Case {
    std::string cmd;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"inbox", {"inbox", "--json"}},
      {"version", {"version", "--json"}},
      {"rooms-list", {"rooms", "list", "--json"}},
      {"env-status", {"status", "--json", "--env"}},
      {"skills-list", {"skills", "list", "--json"}},
      {"tray-status", {"tray", "status", "--json"}},
      {"rooms-status", {"rooms", "status", "--json"}},
      {"autoupdate-status", {"skills", "sync", "--auto", "--json"}},
  };
  for (const auto& c : cases) {
    FakeDispatch fake;
    // Room identifiers of other operations are ignored, whatever their values.
    const std::string line = R"({"room_id":3,"schema":1,"id":"","cmd":")" + c.cmd + R"(","attended":false})";
    EXPECT_EQ(serve_reply_line(line + "\r\n\n", fake.fn()),
              R"({"schema":1,"id":"","ok":true,"exit_code":0,"stdout":"out","stderr":"err"})"
              "\n");
    ASSERT_EQ(fake.calls.size(), 1U);
    EXPECT_EQ(fake.calls[0], c.argv);
    EXPECT_EQ(fake.no_refresh[0], c.cmd != "skills-list") << c.cmd;
  }
  FakeDispatch fake;
  const std::string room(128, 'R');
  (void)serve_reply_line(R"({"schema":1,"id":"x","cmd":"room-events","attended":true,"room_id":")" + room +
                             R"(","after_event_id":"a.b-c_9"})",
                         fake.fn());
  ASSERT_EQ(fake.calls.size(), 1U);
  EXPECT_EQ(fake.calls[0],
            (std::vector<std::string>{"rooms", "events", "--room", room, "--after-event-id", "a.b-c_9", "--json"}));
  EXPECT_FALSE(fake.no_refresh[0]);
}

TEST(ServeRequests, RouterWithoutAnswerIsUnknownAndFailuresKeepTheirCode) {
  FakeDispatch none;
  none.answer = std::nullopt;
  EXPECT_EQ(serve_reply_line(R"({"schema":1,"id":"q","cmd":"inbox","attended":true})", none.fn()), refused("q", 64));

  FakeDispatch failing;
  failing.answer = CommandOutput{.stdout_text = "", .stderr_text = "\"\\\t\x01 é", .exit_code = -3};
  EXPECT_EQ(serve_reply_line(R"({"schema":1,"id":"q","cmd":"inbox","attended":true})", failing.fn()),
            "{\"schema\":1,\"id\":\"q\",\"ok\":false,\"exit_code\":-3,\"stdout\":\"\",\"stderr\":\"\\\"\\\\\\t\\u0001 "
            "é\"}\n");

  FakeDispatch broken;
  broken.answer = CommandOutput{.stdout_text = "\xff", .stderr_text = "", .exit_code = 0};
  EXPECT_EQ(serve_reply_line(R"({"schema":1,"id":"q","cmd":"inbox","attended":true})", broken.fn()),
            std::string(kServeFallbackLine) + "\n");
}

TEST(ServeRequests, TextsAreCutOnACharacterBoundary) {
  std::string ascii(kServeTextLimit + 1, 'a');
  EXPECT_TRUE(cut_at_char_boundary(ascii, kServeTextLimit));
  EXPECT_EQ(ascii.size(), kServeTextLimit);

  std::string exact(kServeTextLimit, 'a');
  EXPECT_FALSE(cut_at_char_boundary(exact, kServeTextLimit));

  // A two-byte character on bytes 524,288 and 524,289 is dropped whole.
  std::string split(kServeTextLimit - 1, 'a');
  split += "é";
  EXPECT_TRUE(cut_at_char_boundary(split, kServeTextLimit));
  EXPECT_EQ(split.size(), kServeTextLimit - 1);

  std::string four(kServeTextLimit - 2, 'a');
  four += "\xF0\x9F\x98\x80";  // a four-byte character starting two bytes before the limit
  EXPECT_TRUE(cut_at_char_boundary(four, kServeTextLimit));
  EXPECT_EQ(four.size(), kServeTextLimit - 2);

  FakeDispatch big;
  big.answer = CommandOutput{.stdout_text = std::string(kServeTextLimit + 5, 'o'),
                             .stderr_text = std::string(kServeTextLimit, 'e'),
                             .exit_code = 0};
  const std::string reply = serve_reply_line(R"({"schema":1,"id":"t","cmd":"inbox","attended":true})", big.fn());
  const auto value = json::parse(reply);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("stdout")->as_string().size(), kServeTextLimit);
  ASSERT_NE(value->find("stdout_truncated"), nullptr);
  EXPECT_TRUE(value->find("stdout_truncated")->as_bool());
  EXPECT_EQ(value->find("stderr_truncated"), nullptr);
  EXPECT_TRUE(reply.ends_with("\"stdout_truncated\":true}\n"));
}

// --- The channel as a real child process. ---

const std::string kProgram = QM_CLI_PROGRAM;

class E2eServe : public qm::testing::SandboxTest {
 protected:
  qm::testing::RunResult serve(std::string input, std::vector<std::string> words = {"--stdio"}) {
    qm::testing::RunSpec spec;
    spec.argv = {kProgram, "serve"};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.stdin_data = std::move(input);
    spec.deadline = std::chrono::milliseconds(20000);
    return qm::testing::run(spec);
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

TEST_F(E2eServe, CommandLineOfServe) {
  auto r = serve("", {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "serve requires --stdio\n");
  r = serve("", {"--stdio", "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "unknown serve option: --json\n");
  r = serve("", {"--stdio", "--stdio"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(E2eServe, RepliesInOrderWithCrlfAndAFinalLineWithoutLineFeed) {
  const std::string version = R"({"schema":1,"id":"v","cmd":"version","attended":false})";
  const auto r = serve(R"({"schema":1,"id":"8","cmd":"logout","attended":true})"
                       "\r\n\n" +
                       version + "\r\r\n" + R"({"schema":1,"id":"i","cmd":"inbox","attended":true})" + "\n" + version);
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 5U) << r.out;
  EXPECT_EQ(lines[0], R"({"schema":1,"id":"8","ok":false,"exit_code":64,"stdout":"","stderr":"unknown cmd"})");
  EXPECT_EQ(lines[1], R"({"schema":1,"id":"","ok":false,"exit_code":65,"stdout":"","stderr":"malformed request"})");
  const auto v = json::parse(lines[2]);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("id")->as_string(), "v");
  EXPECT_TRUE(v->find("ok")->as_bool());
  EXPECT_TRUE(v->find("stdout")->as_string().starts_with("{\n  \"version\": \"0.5.92\","));
  const auto inbox = json::parse(lines[3]);
  ASSERT_TRUE(inbox);
  // Without a connection the inbox answers its not-connected object.
  EXPECT_EQ(inbox->find("exit_code")->to_i64(), 0);
  EXPECT_NE(inbox->find("stdout")->as_string().find("\"connection_state\": \"workspace-not-connected\""),
            std::string::npos);
  EXPECT_EQ(lines[4], lines[2]);
  EXPECT_TRUE(r.out.ends_with("\n"));
}

TEST_F(E2eServe, LineThatIsNotUtf8EndsTheRunWithoutReply) {
  const std::string ok = R"({"schema":1,"id":"v","cmd":"version","attended":true})";
  const auto r = serve(ok + "\n" + "{\"id\":\"\xff\"}\n" + ok + "\n");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines_of(r.out).size(), 1U);
}

TEST_F(E2eServe, LongCommandOutputIsCutOnACharacterBoundary) {
  // version --json carries the manifest's devkit_updated_at; place a two-byte
  // character across the limit so the cut must step back one byte.
  sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::string("b"));
  const std::string before =
      "{\n  \"version\": \"0.5.92\",\n  \"source\": \"Local Quillmesh CLI / devkit\",\n"
      "  \"build\": \"b\",\n  \"build_sha\": \"b\",\n  \"last_updated_at\": \"";
  const std::string filler(kServeTextLimit - 1 - before.size(), 'x');
  sandbox.write("state/manifest.json", "{\"devkit_updated_at\":\"" + filler + "é tail\"}");
  const auto r = serve(R"({"schema":1,"id":"big","cmd":"version","attended":true})"
                       "\n");
  EXPECT_EQ(r.exit_code, 0);
  const auto reply = json::parse(r.out);
  ASSERT_TRUE(reply) << r.out.substr(0, 200);
  const std::string out(reply->find("stdout")->as_string());
  EXPECT_EQ(out.size(), kServeTextLimit - 1);
  EXPECT_EQ(out, before + filler);
  ASSERT_NE(reply->find("stdout_truncated"), nullptr);
  EXPECT_EQ(reply->find("stderr_truncated"), nullptr);
}

// Starts the program on a standard output nobody reads, from a child of its
// own: see `ServeClosedOutputChild.Run`.
TEST_F(E2eServe, ClosedStandardOutputEndsTheRunQuietly) {
  const qm::testing::RunResult run = qm::testing::run(qm::testing::RunSpec{
      .argv = qm::testing::child_test_argv("ServeClosedOutputChild.Run"),
      .env = {{"QM_SERVE_CHILD_PROGRAM", kProgram}},
  });
  ASSERT_TRUE(run.started);
  ASSERT_FALSE(run.timed_out) << "the run went on after its output closed";
  ASSERT_EQ(run.term_signal, 0) << "signal " << run.term_signal;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The program took the child's place: its test never reported an end.
  EXPECT_NE(run.out.find("[ RUN      ] ServeClosedOutputChild.Run"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("[       OK ]"), std::string::npos) << run.out;
}

// The child side: standard output becomes a pipe whose reading end is already
// closed, standard input holds one request and never ends (this process keeps
// its writing end open across the exec), and the program replaces the child,
// so its exit status and standard error are the child's.
TEST(ServeClosedOutputChild, Run) {
  const char* program = std::getenv("QM_SERVE_CHILD_PROGRAM");
  if (program == nullptr) GTEST_SKIP() << "started only by the closed output test";
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  ::close(out_pipe[0]);  // nobody reads the replies
  const std::string request = R"({"schema":1,"id":"v","cmd":"version","attended":true})"
                              "\n";
  ASSERT_EQ(::write(in_pipe[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::fflush(nullptr);
  ::dup2(in_pipe[0], 0);
  ::dup2(out_pipe[1], 1);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::execl(program, program, "serve", "--stdio", static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace
}  // namespace qm::cli
