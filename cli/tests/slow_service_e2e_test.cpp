// The built program against a service that answers, only late: the double
// does what it is asked and holds its answer. No test switch shortens any
// limit here, so these runs take as long as a user's would; each suite runs
// beside the others. Nothing here asserts how long a run took.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/live_run.hpp"
#include "cli/tests/signin_fixture.hpp"
#include "core/base/json.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/import_tools.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::Fault;
using qm::testing::LiveRun;
using namespace std::chrono_literals;

const std::string kEllipsis = "\xE2\x80\xA6";
constexpr std::string_view kGrants = "/api/session/harness-grants";

class SlowService : public qm::testing::ClaudeAndCodexUserTest {
 protected:
  SlowService() : ClaudeAndCodexUserTest(QM_CLI_PROGRAM) {}

  // The tool's configuration file as it is now.
  std::string tool_file(std::string_view tool) {
    return sandbox.read(tool == "claude" ? "home/.claude.json" : "home/.codex/config.toml");
  }

  // Whether the tool's file holds a bearer the service honours.
  bool holds_live_bearer(std::string_view tool) {
    const std::string text = tool_file(tool);
    for (const std::string& token : service->live_harness_grants()) {
      if (text.find(token) != std::string::npos) return true;
    }
    return false;
  }

  // Every live grant at the service is in one of the tools' files.
  void expect_every_live_grant_named() {
    const std::string files = tool_file("claude") + tool_file("codex");
    for (const std::string& token : service->live_harness_grants()) {
      EXPECT_NE(files.find(token), std::string::npos) << "a live grant no file names";
    }
  }
};

// An import whose create call the service answers after 25 s is waited for:
// the document is made once, the command says it is still waiting and for
// what, and reports the document.
using E2eSlowImport = SlowService;
TEST_F(E2eSlowImport, AnImportAnsweredAfterTwentyFiveSecondsIsMadeOnce) {
  ASSERT_TRUE(service);
  qm::testing::ImportTools tools;
  tools.install(*service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string file = sandbox.write("notes/notes.md", "# Notes\n\nText.\n");
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 25s, .body_contains = "quillmesh_create_document"});
  LiveRun run({"docs", "import", file, "--no-folder"});
  ASSERT_TRUE(run.started());
  const std::string still =
      "still waiting for " + service->mcp_url() + " (creating \"notes\"): up to 60 seconds" + kEllipsis + "\n";
  EXPECT_TRUE(run.wait_for(still, true, 60s)) << run.err();
  EXPECT_EQ(run.finish(120s), 0) << run.err() << run.out();
  EXPECT_NE(run.out().find("Imported managed"), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find("did not answer"), std::string::npos) << run.err();
  EXPECT_EQ(tools.created().size(), 1U) << "one document at the service";

  // An answer later than the call's own limit: the call waits out its
  // 60 s (the service's root answers), and its one repeat under the same
  // key, now that a request has waited out its limit with nothing, keeps
  // the 20 s rule. The user is told the document may exist and where to
  // look, not to run it again blindly.
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 70s, .body_contains = "quillmesh_create_document"});
  const auto started = std::chrono::steady_clock::now();
  LiveRun cut({"docs", "import", file, "--no-folder"});
  ASSERT_TRUE(cut.started());
  EXPECT_EQ(cut.finish(150s), 1) << cut.err();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 80s + 45s) << "the repeat waited its own 60 s again";
  EXPECT_NE(cut.err().find("the service may have created \"notes\" before its answer was cut; look for it in "
                           "Quillmesh on the web before importing it again."),
            std::string::npos)
      << cut.err();
  EXPECT_NE(cut.err().find("         " + service->mcp_url() + " did not answer within the command's 20 second limit."),
            std::string::npos)
      << cut.err();
  EXPECT_EQ(tools.created().size(), 2U) << "the repeat under the same key made no second document";
}

// A service whose root takes 8 s to answer HEAD and whose first answer of
// the command comes after 25 s: the probe, sent early in the wait, is
// answered within the 20 s, so the request keeps its own limit and the
// command succeeds.
using E2eSlowRoot = SlowService;
TEST_F(E2eSlowRoot, ARootSlowerThanFiveSecondsStillShowsTheServiceIsThere) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_fault("HEAD", "/", Fault{.delay = 8s});
  service->set_fault("POST", "/mcp", Fault{.times = 1, .answer_delay = 25s});
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"workspace", "list"});
  ASSERT_TRUE(run.started());
  // At five seconds the root has not answered yet: the line says what ends
  // the wait unless it does.
  const std::string still = "still waiting for " + service->mcp_url() +
                            " (your workspace list): the service has not answered yet; up to 20 seconds unless it "
                            "does" +
                            kEllipsis + "\n";
  EXPECT_TRUE(run.wait_for(still, true, 60s)) << run.err();
  EXPECT_EQ(run.finish(120s), 0) << run.err() << run.out();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 25s);
  EXPECT_LT(waited, 70s) << run.err();
  EXPECT_NE(run.out().find("acme"), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find("did not answer"), std::string::npos) << run.err();
  EXPECT_EQ(service->count("HEAD", "/"), 1U);
}

// A sign-in whose Claude Code grant is answered after 25 s and whose Codex
// grant only after 70 s: Claude Code gets its credential, Codex's cut grant
// is withdrawn at the service, and the run, `status` and `doctor` name Codex
// with the command that repairs it, which then does.
using E2eSlowGrants = SlowService;
TEST_F(E2eSlowGrants, AGrantCutByItsLimitIsWithdrawnAndItsToolNamed) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_fault("POST", std::string(kGrants), Fault{.answer_delay = 25s, .body_contains = "\"claude\""});
  service->set_fault("POST", std::string(kGrants), Fault{.answer_delay = 70s, .body_contains = "\"codex\""});
  LiveRun run({"login", "--server", service->mcp_url(), "--install-clients", "claude,codex"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(200s), 1) << run.err() << run.out();
  const std::string repair = "run 'quillmesh setup apply --clients claude,codex'";
  EXPECT_TRUE(holds_live_bearer("claude")) << tool_file("claude");
  EXPECT_FALSE(holds_live_bearer("codex"));
  expect_every_live_grant_named();
  EXPECT_NE(run.err().find("Codex has no working Quillmesh credential; " + repair + " to give it one\n"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(run.err().find("Claude Code: misconfigured"), std::string::npos) << run.err();
  EXPECT_NE(run.out().find("ok Claude Code: signed in"), std::string::npos) << run.out();

  service->clear_faults();
  const auto status = cli({"status"});
  EXPECT_EQ(status.exit_code, 1) << status.err;
  EXPECT_NE(status.err.find("Codex has no working Quillmesh credential; " + repair), std::string::npos) << status.err;
  const auto setup = cli({"setup", "status"});
  EXPECT_EQ(setup.out.find("  codex: configured\n"), std::string::npos) << setup.out;
  const auto doctor = cli({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
  EXPECT_NE(doctor.out.find("Codex has no working Quillmesh credential"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("all checks passed"), std::string::npos) << doctor.out;

  const auto repaired = cli({"setup", "apply", "--clients", "claude,codex"});
  EXPECT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_TRUE(holds_live_bearer("claude"));
  EXPECT_TRUE(holds_live_bearer("codex"));
  expect_every_live_grant_named();
  const auto after = cli({"status"});
  EXPECT_EQ(after.err.find("no working Quillmesh credential"), std::string::npos) << after.err;
}

// `status` against a service whose every answer comes 6 s late: its text
// and its JSON say the same about the connection (connected, or the check
// the command's limit cut), and neither calls the service dead.
using E2eSlowStatus = SlowService;
TEST_F(E2eSlowStatus, TextAndJsonAgreeAboutASlowService) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login({"--install-clients", "claude,codex"}));
  for (const char* method : {"GET", "POST"}) service->set_fault(method, "/mcp", Fault{.answer_delay = 6s});
  const auto text = cli({"status"});
  const auto json_run = cli({"status", "--json"});
  const auto document = json::parse(json_run.out);
  ASSERT_TRUE(document && document->is_object()) << json_run.out << json_run.err;
  const json::Value* connected = document->find("connected");
  ASSERT_TRUE(connected && connected->is_bool()) << json_run.out;
  EXPECT_EQ(text.out.find("(not answering)"), std::string::npos) << text.out;
  const bool text_connected = text.out.find("  ok   connected: " + service->mcp_url()) != std::string::npos;
  const bool text_not_checked = text.out.find(
                                    "(not checked: the command's 20 second limit ran out during the connection "
                                    "check)") != std::string::npos;
  EXPECT_TRUE(text_connected || text_not_checked) << text.out;
  EXPECT_EQ(connected->as_bool(), text_connected) << text.out << json_run.out;
  EXPECT_EQ(text.exit_code, json_run.exit_code) << text.err << json_run.err;
}

// SIGTERM, SIGINT and SIGHUP while an install-only sign-in waits for a
// grant answer: the answer in flight is awaited, the run ends 128 + the
// signal, and afterwards every chosen tool's bearer works at the service,
// or the run names the tool with its repair.
using E2eGrantSignals = SlowService;
TEST_F(E2eGrantSignals, ASignalDuringTheGrantsLeavesEveryToolWorkingOrNamed) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login({"--install-clients", "claude,codex"}));
  ASSERT_TRUE(holds_live_bearer("claude"));
  ASSERT_TRUE(holds_live_bearer("codex"));
  service->set_fault("POST", std::string(kGrants), Fault{.answer_delay = 3s});
  struct Case {
    int signal;
    std::size_t during;  // the grant request in flight when it comes: 1 or 2
  };
  for (const Case c : {Case{SIGTERM, 1}, Case{SIGINT, 2}, Case{SIGHUP, 1}, Case{SIGTERM, 2}}) {
    SCOPED_TRACE(std::to_string(c.signal) + " during grant " + std::to_string(c.during));
    const std::size_t before = service->count("POST", kGrants);
    LiveRun run({"login", "--server", service->mcp_url(), "--install-clients", "claude,codex"});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(qm::testing::wait_until([&] { return service->count("POST", kGrants) >= before + c.during; }, 60s))
        << run.err();
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    EXPECT_EQ(run.finish(120s), 128 + c.signal) << run.err() << run.out();
    EXPECT_NE(run.err().find("interrupted by SIG"), std::string::npos) << run.err();
    // The grant in flight is waited for, from a service that has answered,
    // and the user is told so.
    EXPECT_NE(run.err().find("interrupted: waiting up to "), std::string::npos) << run.err();
    EXPECT_NE(run.err().find(" more for " + service->base_url() + std::string(kGrants) + " (the "), std::string::npos)
        << run.err();
    expect_every_live_grant_named();
    for (const std::string_view tool : {"claude", "codex"}) {
      if (holds_live_bearer(tool)) continue;
      const std::string name = tool == "claude" ? "Claude Code" : "Codex";
      EXPECT_NE(run.err().find(name + " has no working Quillmesh credential; run 'quillmesh setup apply --clients "
                                      "claude,codex'"),
                std::string::npos)
          << run.err();
      // The repair, so that the next case starts from working tools.
      service->clear_faults();
      EXPECT_EQ(cli({"setup", "apply", "--clients", "claude,codex"}).exit_code, 0);
      service->set_fault("POST", std::string(kGrants), Fault{.answer_delay = 3s});
    }
  }
}

}  // namespace
}  // namespace qm
