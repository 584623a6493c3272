// The standalone program: base URL on the first line, requests logged to
// standard error, and a clean stop when standard input closes or on SIGTERM.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/service_double/tests/test_support.hpp"

extern char** environ;

namespace qm::testing::sd_test {
namespace {

// The program running in the background with pipes on its standard streams.
struct Program {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error

  explicit Program(std::vector<std::string> args) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) posix_spawn_file_actions_addclose(&actions, fd);
    args.insert(args.begin(), QM_SERVICE_DOUBLE_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in = in_pipe[1];
    out = out_pipe[0];
    err = err_pipe[0];
  }
  ~Program() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
  }

  // Writes the control line `line` to its standard input; whether all of it went.
  bool send(std::string_view line) const {
    return write(in, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The access token of a new signed-in session, from the "session" control line.
  std::string session_token() const { return send("session\n") ? first_line() : std::string(); }

  std::string first_line() const {
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
  // Waits for the exit; the exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(StandaloneProgram, ServesUntilStandardInputCloses) {
  Program program({"--mcp-format", "sse", "--tool", "quillmesh_get_workspace_info=team"});
  ASSERT_GT(program.pid, 0);
  const std::string base = program.first_line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  const auto registered = curl({"-H", "Content-Type: application/json", "--data",
                                R"({"redirect_uris":["http://127.0.0.1:1/cb"]})", base + "/register"});
  EXPECT_EQ(registered.status, 201);
  EXPECT_EQ(curl({base + "/mcp", "--data", "{}"}).status, 401);

  close(program.in);
  program.in = -1;
  EXPECT_EQ(program.wait(), 0);
  const std::string log = Program::drain(program.err);
  EXPECT_NE(log.find("POST /register"), std::string::npos) << log;
  EXPECT_NE(log.find("POST /mcp"), std::string::npos) << log;
}

TEST(StandaloneProgram, StopsOnSigtermAndRefusesBadOptions) {
  Program program({"--port", "0"});
  ASSERT_GT(program.pid, 0);
  ASSERT_TRUE(program.first_line().starts_with("http://127.0.0.1:"));
  kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(), 0);

  const RunResult bad = run(RunSpec{.argv = {QM_SERVICE_DOUBLE_PROGRAM, "--mcp-era", "ancient"}});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("usage: quillmesh-service-double"), std::string::npos);
}

// The control lines on standard input change what the double serves: the
// needs-you feed of a workspace gains items, a new session's token comes out
// on standard output, and no onboarding wake is pending.
TEST(StandaloneProgram, ControlLinesFeedTheWorkspacesItServes) {
  Program program({"--workspace", "team=ws-1"});
  ASSERT_GT(program.pid, 0);
  const std::string base = program.first_line();
  const auto send = [&](std::string_view line) { ASSERT_TRUE(program.send(line)); };
  const std::string token = program.session_token();
  ASSERT_FALSE(token.empty());
  const std::string bearer = "Authorization: Bearer " + token;
  const std::string feed = base + "/api/workspaces/team/needs-you?schema=4";
  const auto items = [&] {
    const auto answer = curl({"-H", bearer, feed});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return body_object(answer);
  };
  const auto empty = items();
  ASSERT_NE(empty.find("items"), nullptr);
  EXPECT_TRUE(empty.find("items")->as_array().empty());
  EXPECT_EQ(empty.find("workspaceId")->as_string(), "ws-1");

  send("item team Review the plan\n");
  send("item nowhere Lost\n");
  send(
      R"(item team {"type":"mention","itemId":"m-1","workspaceId":"ws-1","title":"Hi","createdAt":"2026-01-01T00:00:00Z"})"
      "\n");
  json::Object two;
  ASSERT_TRUE(wait_until(
      [&] {
        two = items();
        return two.find("items") != nullptr && two.find("items")->as_array().size() == 2;
      },
      std::chrono::seconds(10)));
  const auto& first = two.find("items")->as_array()[0].as_object();
  EXPECT_EQ(str(first, "title"), "Review the plan");
  EXPECT_EQ(str(first, "type"), "proposal");
  EXPECT_EQ(str(first, "workspaceId"), "ws-1");
  EXPECT_EQ(str(two.find("items")->as_array()[1].as_object(), "itemId"), "m-1");
  EXPECT_EQ(two.find("needsYouCount")->to_u64(), 2U);
  EXPECT_EQ(curl({feed}).status, 401);
  EXPECT_EQ(curl({"-H", bearer, base + "/api/workspaces/other/needs-you?schema=4"}).status, 404);

  const auto claim = curl({"-H", bearer, "-H", "Content-Type: application/json", "--data", R"({"deviceIdHash":"x"})",
                           base + "/api/desktop/onboarding-v3/wakes/claim"});
  EXPECT_EQ(claim.status, 200);
  EXPECT_EQ(claim.body, R"({"wake":null})");

  send("clear team\n");
  ASSERT_TRUE(wait_until([&] { return items().find("needsYouCount")->to_u64() == 0U; }, std::chrono::seconds(60)));
  close(program.in);
  program.in = -1;
  EXPECT_EQ(program.wait(), 0);
  const std::string log = Program::drain(program.err);
  EXPECT_NE(log.find("no workspace nowhere"), std::string::npos) << log;
}

// A control line makes the session API refuse revoked tokens as revoked, as
// services that remember revocations do; by default they are only invalid.
TEST(StandaloneProgram, RevokedTokensAreNamedWhenAsked) {
  Program program({});
  ASSERT_GT(program.pid, 0);
  const std::string base = program.first_line();
  const auto send = [&](std::string_view line) { ASSERT_TRUE(program.send(line)); };
  const std::string token = program.session_token();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> revoke = {"-X", "DELETE", "-H", "Authorization: Bearer " + token,
                                           base + "/api/session/grant-families/current"};
  // The code of the session API's refusal of the revoked token.
  const auto refusal = [&] {
    const CurlResult answer = curl(revoke);
    EXPECT_EQ(answer.status, 401) << answer.body;
    const json::Object body = body_object(answer);
    const json::Value* error = body.find("error");
    return error != nullptr && error->is_object() ? str(error->as_object(), "code") : std::string();
  };
  EXPECT_EQ(curl(revoke).status, 204);
  EXPECT_EQ(refusal(), "token_revoked");
  send("revoked-answer invalid_token\n");
  EXPECT_TRUE(wait_until([&] { return refusal() == "invalid_token"; }, std::chrono::seconds(60)));
  send("revoked-answer token_revoked\n");
  EXPECT_TRUE(wait_until([&] { return refusal() == "token_revoked"; }, std::chrono::seconds(60)));
  close(program.in);
  program.in = -1;
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
}  // namespace qm::testing::sd_test
