// The built program against the service double: the inbox and the rooms
// reads in text, JSON and through `serve --stdio`, and the update notice of
// an interactive command in a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/release_feed.hpp"

namespace qm::cli {
namespace {

using json::Array;
using json::Object;
using Json = nlohmann::ordered_json;

constexpr std::string_view kRoom = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kEvent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Runs the program with `args`, its standard streams on a new pseudo-terminal,
// and gives what it wrote there; the exit status is the program's. Killed at
// the deadline.
testing::RunResult run_in_terminal(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  testing::RunResult result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return result;
  const UniqueFd owned(master);
  std::array<char, 128> name{};
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name.data(), name.size()) != 0) {
    return result;
  }
  ProcessSpec spec{.program = QM_CLI_PROGRAM, .args = args};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.terminal = std::string(name.data());
  auto child = spawn_piped_process(spec);
  if (!child) return result;
  result.started = true;
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::array<char, 65536> buffer{};
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{.fd = master, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      result.timed_out = true;
      ::kill(child->pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // The terminal reads EIO (or nothing) once the program and all it started have closed it.
    if (n <= 0) break;
    result.out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  int status = 0;
  if (::waitpid(child->pid, &status, 0) == child->pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  }
  return result;
}

class E2eServiceReads : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    feed = std::make_unique<testing::NeedsYouFeedDouble>(*service);
    rooms = std::make_unique<testing::AgentRoomsDouble>(*service);
    feed->put_feed("team-a",
                   Object{{"items", Array{Object{{"type", "review"}, {"title", "Spec"}}}}, {"digests", Array{}}});
    rooms->set_entries(Array{Object{
        {"room", Object{{"id", "room-1"}, {"title", "Launch"}, {"workspaceId", "ws-1"}, {"updatedAt", "2025-01-01"}}},
        {"participant", Object{{"runtime", "codex"}}}}});
    rooms->add_room(std::string(kRoom), Array{Object{{"id", std::string(kEvent)}}, Object{{"id", "next"}}});
    write_manifest(service->mcp_url(), "team-a");
    for (const char* name : {"QM_CLI_RELEASE_BASE_URL", "QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY",
                             "QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT", "QM_MCP_URL"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  testing::RunResult program(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    spec.deadline = std::chrono::milliseconds(30000);
    return testing::run(spec);
  }
  testing::RunResult in_terminal(const std::vector<std::string>& args) {
    return run_in_terminal(args, std::chrono::milliseconds(30000));
  }
  std::size_t feed_reads() const { return service->count("GET", "/feed/cli-manifest.json"); }

  // A newer release on the double's loopback feed, signed by the real minisign program.
  void publish_newer_release() {
    testing::MinisignTool tool(sandbox);
    const auto key = tool.generate("release");
    testing::CliReleaseSpec spec;
    spec.version = "9.1.0";
    spec.sequence = 7;
    spec.flat = true;
    spec.signing_key_id = key.key_id;
    const std::string manifest = testing::cli_manifest_text(spec, testing::MinisignKeyPair::generate());
    service->publish_files("/feed",
                           {{"cli-manifest.json", manifest}, {"cli-manifest.json.minisig", tool.sign(key, manifest)}});
    sandbox.set_env("QM_CLI_RELEASE_BASE_URL", service->base_url() + "/feed");
    sandbox.set_env("QM_CLI_SIGNING_KEY_ID", key.key_id);
    sandbox.set_env("QM_CLI_SIGNING_PUBKEY", key.public_key);
  }

  std::unique_ptr<testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<testing::AgentRoomsDouble> rooms;
};

TEST_F(E2eServiceReads, TextAndJson) {
  auto r = program({"inbox"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Needs you (1 items) — workspace team-a [cache: miss]\n")) << r.out;
  r = program({"inbox", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["cache"], "hit");
  r = program({"rooms", "list"});
  EXPECT_EQ(r.out, "Quillmesh rooms\n  ROOM ID\tWORKSPACE\tPARTICIPANTS\tUPDATED\n  room-1\tws-1\tcodex\t2025-01-01\n");
  r = program({"rooms", "list", "--json"});
  EXPECT_EQ(Json::parse(r.out)["rooms"][0]["title"], "Launch");
  r = program({"rooms", "events", "--room", std::string(kRoom), "--after-event-id", std::string(kEvent)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["events"][0]["id"], "next");
}

TEST_F(E2eServiceReads, ThroughTheServeChannel) {
  const std::string input = R"({"schema":1,"id":"1","cmd":"inbox","attended":false})"
                            "\n"
                            R"({"schema":1,"id":"2","cmd":"rooms-list","attended":false})"
                            "\n"
                            R"({"schema":1,"id":"3","cmd":"room-events","attended":false,"room_id":")" +
                            std::string(kRoom) + R"(","after_event_id":")" + std::string(kEvent) + "\"}\n";
  const auto r = program({"serve", "--stdio"}, input);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Json> replies;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const auto nl = r.out.find('\n', start);
    replies.push_back(Json::parse(r.out.substr(start, nl - start)));
    start = nl + 1;
  }
  ASSERT_EQ(replies.size(), 3U) << r.out;
  for (const auto& reply : replies) EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(Json::parse(replies[0]["stdout"].get<std::string>())["items"][0]["title"], "Spec");
  EXPECT_EQ(Json::parse(replies[1]["stdout"].get<std::string>())["rooms"][0]["roomId"], "room-1");
  EXPECT_EQ(Json::parse(replies[2]["stdout"].get<std::string>())["events"][0]["id"], "next");
}

// The notice shows on a terminal once a day, after the command's own output;
// JSON output, redirected standard error and excluded commands never check.
TEST_F(E2eServiceReads, UpdateNoticeInATerminal) {
  publish_newer_release();
  // The service answers slowly, so the check has delivered before the command
  // ends (the feed answers within milliseconds); the wait is past the second
  // after which a command says what it waits for.
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  service->set_fault("POST", "/mcp", slow);
  const std::vector<std::string> events{
      "rooms", "events", "--room", std::string(kRoom), "--after-event-id", std::string(kEvent)};
  auto r = in_terminal(events);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string notice = "quillmesh 9.1.0 is available; run 'quillmesh update'.";
  ASSERT_NE(r.out.find(notice), std::string::npos) << r.out;
  EXPECT_LT(r.out.find("\"next\""), r.out.find(notice));
  EXPECT_TRUE(std::filesystem::exists(sandbox.path("state/update-notice-last-shown")));
  EXPECT_EQ(feed_reads(), 1U);

  // Shown today already: the check runs, the notice does not.
  r = in_terminal(events);
  EXPECT_EQ(r.out.find(notice), std::string::npos) << r.out;
  EXPECT_EQ(feed_reads(), 2U);

  std::filesystem::remove(sandbox.path("state/update-notice-last-shown"));
  auto with_json = events;
  with_json.push_back("--json");
  r = in_terminal(with_json);
  EXPECT_EQ(r.out.find(notice), std::string::npos) << r.out;
  r = in_terminal({"inbox"});
  EXPECT_EQ(r.out.find(notice), std::string::npos) << r.out;
  r = program(events);  // standard error is a pipe
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The slow answer gets its waiting line, and no notice follows it.
  EXPECT_EQ(r.err, "checking " + service->mcp_url() + "\xE2\x80\xA6\n");
  EXPECT_EQ(feed_reads(), 2U);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/update-notice-last-shown")));
}

// A check that has not finished when the command ends is dropped: the
// program leaves without waiting for a feed that never answers.
TEST_F(E2eServiceReads, CommandDoesNotWaitForTheCheck) {
  publish_newer_release();
  service->route("GET", "/feed/cli-manifest.json",
                 [](const testing::DoubleRequest&) { return testing::DoubleResponse::held(); });
  sandbox.set_env("QM_UPDATE_CHECK_TEST_DEADLINE_MS", "600000");
  testing::Fault slow;
  slow.delay = std::chrono::milliseconds(300);
  service->set_fault("POST", "/mcp", slow);
  const auto r =
      in_terminal({"rooms", "events", "--room", std::string(kRoom), "--after-event-id", std::string(kEvent)});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out.find("is available"), std::string::npos) << r.out;
  EXPECT_EQ(feed_reads(), 1U);
}

}  // namespace
}  // namespace qm::cli
