// The supervisor's runners with the real built `quillmesh`, installed as the
// development build of a loopback connection: the same reads through a
// plain child per read and through one `serve --stdio` child agree.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/base/json.hpp"
#include "desktop/supervisor/serve_client.hpp"
#include "desktop/supervisor/worker.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;

// Runs the built command-line program against files written into a sandbox, first by calling the
// two transports directly and then through a running supervisor worker. The fixture's constructor
// writes both state files, so they exist before any read starts. The worker test has to follow a
// fixed order: start the worker thread, claim the tray, send the read, then stop the supervisor.
class RealCli : public testing::SandboxTest {
 protected:
  RealCli() {
    // The built program's own name is "quillmesh"; the marker names it directly.
    sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
    sandbox.write("state/manifest.json", R"({"url":"http://127.0.0.1:9/mcp"})");
  }
  // Never set in these tests, so a read ends by finishing or by its time limit.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(RealCli, ReadsAgreeThroughBothTransports) {
  // One client serves all three reads, and the check after the loop wants its child still there.
  ServeClient serve;
  for (RendererReadKind kind : {RendererReadKind::Version, RendererReadKind::RoomsList, RendererReadKind::Inbox}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const CliJobOutput plain = run_cli_read(kind, false, 30s, cancel);
    const auto* plain_exit = std::get_if<JobExited>(&plain);
    ASSERT_NE(plain_exit, nullptr);
    auto reply = serve.request(*read_serve_command(kind), false, std::nullopt, std::nullopt, 30s, cancel);
    ASSERT_TRUE(reply.has_value());
    // Only equality is asked for, so a read may fail as long as both transports fail alike. A
    // plain run without an exit code counts as -1.
    EXPECT_EQ(reply->exit_code, plain_exit->exit_code.value_or(-1));
    // The inbox reports how long its steps took, which differs run to run.
    const auto untimed = [](const std::string& text) {
      // Turns "timings": {"a": 3} into "timings": {} on both sides. The match ends at the first
      // closing brace, so it suits a flat object only.
      return std::regex_replace(text, std::regex(R"("timings": \{[^}]*\})"), R"("timings": {})");
    };
    EXPECT_EQ(untimed(reply->stdout_text), untimed(plain_exit->stdout_text));
    if (kind == RendererReadKind::Version) {
      EXPECT_EQ(plain_exit->exit_code, 0);
      auto doc = json::parse(plain_exit->stdout_text);
      ASSERT_TRUE(doc.has_value());
      EXPECT_TRUE(doc->is_object());
    }
  }
  EXPECT_TRUE(serve.has_child());
}

TEST_F(RealCli, WorkerServesARendererReadOverServe) {
  auto serve = std::make_shared<ServeClient>();
  WorkerSetup setup;
  setup.read = [serve](RendererReadKind kind, bool attended, std::chrono::milliseconds timeout,
                       const CancelFlag& flag) { return serve_or_cli_read(*serve, kind, attended, timeout, flag); };
  auto core = build_supervisor_core(std::move(setup));
  // Ties the serve child to the supervisor's stop; the last check of this test depends on it.
  core->stop_children.emplace_back([serve] { serve->stop(); });
  {
    // Both mutexes are held while the thread is stored and the starter is cleared, so no holder of
    // either sees the one without the other.
    std::lock_guard lock(core->start_mutex);
    std::lock_guard join(core->join_mutex);
    core->worker_thread = (*core->worker_starter)();
    core->worker_starter.reset();
  }
  // A promise cannot be copied, so the command and the test share it through a pointer.
  auto claimed = std::make_shared<std::promise<ClaimReply>>();
  auto claim = claimed->get_future();
  core->commands->send(CmdClaimTray{0, claimed});
  // Waits for the claim's answer before the read is sent.
  ASSERT_TRUE(claim.get().claimed);
  auto done = std::make_shared<std::promise<CliJobOutput>>();
  auto answer = done->get_future();
  core->commands->send(
      CmdRendererRead{RendererReadKind::Version, true, [done](CliJobOutput out) { done->set_value(std::move(out)); }});
  const CliJobOutput out = answer.get();
  const auto* exited = std::get_if<JobExited>(&out);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, 0);
  // Shows that the serve child was started, which a correct answer alone would not prove.
  EXPECT_TRUE(serve->has_child());
  stop_supervisor(*core);
  EXPECT_FALSE(serve->has_child());
}

}  // namespace
}  // namespace qm::tray::supervisor
