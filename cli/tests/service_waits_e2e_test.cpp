// The built program against the service double as a user meets its waits:
// a service that accepts and never answers is waited for once per command
// and named, a session lock another command holds is named as soon as the
// wait begins, a damaged hand-written environment registry is named with
// its line and column where it is read, and the command line takes the
// option forms users type.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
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
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::LiveRun;
const std::string kProgram = QM_CLI_PROGRAM;
const std::string kEllipsis = "\xE2\x80\xA6";

// Signed in (`login`) with no tool chosen yet: `setup apply` then asks the
// service for each tool's credential.
class E2eServiceWaits : public qm::testing::ClaudeAndCodexUserTest {
 protected:
  E2eServiceWaits() : ClaudeAndCodexUserTest(kProgram) {}
};

// Against a service that never answers, every command that asks it ends
// after one wait with the line that said what it waits for and the line that
// names what did not answer. The first request that meets the limit ends the
// command's waiting: the requests after it are never sent (a command that
// waited request by request would send one per tool, and end many limits
// later). The tray's dry run reads each of its files within the feed's limit.
TEST_F(E2eServiceWaits, AHungServiceIsWaitedForOncePerCommand) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string markdown = sandbox.write("notes/a.md", "# A\n\nText.\n");
  service->set_hung(true);
  // The tests' deadline of 2 s shortens every limit: each command would
  // otherwise wait 20 s for the service to begin its answer. It leaves a
  // second between the waiting line, which comes after a second, and the end.
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "2000");
  const std::string mcp = service->mcp_url();
  const std::string grants = service->base_url() + "/api/session/harness-grants";
  struct Case {
    std::vector<std::string> args;
    std::string waited_for;  // the URL of the waiting line and the deadline line
    std::string method;      // the requests that must go out once only
    std::string path;
  };
  const std::vector<Case> cases = {
      {{"setup", "apply", "--clients", "claude,codex"}, grants, "POST", "/api/session/harness-grants"},
      {{"env", "use", "legacy"}, mcp, "POST", "/mcp"},
      {{"skills", "install", "review-tester"}, service->base_url() + "/api/skills", "GET", "/api/skills"},
      {{"workspace", "clear"}, mcp, "POST", "/mcp"},
      {{"docs", "import", markdown, "--no-folder"}, mcp, "POST", "/mcp"},
      {{"workspace", "use", "beta"}, mcp, "POST", "/mcp"},
      {{"status"}, mcp, "POST", "/mcp"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.args) shown += " " + word;
    SCOPED_TRACE(shown);
    const std::size_t sent = service->count(c.method, c.path);
    const auto started = std::chrono::steady_clock::now();
    LiveRun run(c.args);
    ASSERT_TRUE(run.started());
    const std::string waiting = "checking " + c.waited_for + kEllipsis + "\n";
    EXPECT_TRUE(run.wait_for(waiting, true, std::chrono::seconds(30))) << run.err();
    EXPECT_TRUE(run.running());
    const int code = run.finish(std::chrono::seconds(60));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ hung service ]" << shown << ": exit " << code << " after " << seconds << " s\n";
    // `env use` keeps the saved workspace it could not check and succeeds.
    EXPECT_EQ(code, c.args[0] == "env" ? 0 : 1) << run.err() << run.out();
    EXPECT_EQ(run.err().find(waiting), run.err().rfind(waiting)) << "one line per URL: " << run.err();
    EXPECT_NE(run.err().find("         " + c.waited_for + " did not answer within the command's 2 second limit.\n"),
              std::string::npos)
        << run.err();
    // `status` makes its connection and workspace checks side by side: one
    // request each.
    EXPECT_EQ(service->count(c.method, c.path), sent + (c.args[0] == "status" ? 2 : 1))
        << "one request waited, the later ones never sent";
  }

  // An inbox that could not be read is not shown empty. It waits for the
  // inbox's own 5 s budget while the next two commands run.
  LiveRun inbox({"inbox"});
  ASSERT_TRUE(inbox.started());

  // The dry run of a tray install reads the feed's small files within the
  // feed's own limit and says what it could not read.
  sandbox.set_env("QM_TRAY_BASE_URL", service->base_url() + "/feed");
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", "1");
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "2");
  const auto started = std::chrono::steady_clock::now();
  const auto dry = cli({"tray", "install", "--dry-run", "--format", "appimage"});
  std::cout << "[ hung service ] tray install --dry-run: exit " << dry.exit_code << " after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  EXPECT_EQ(dry.exit_code, 1) << dry.err;
  EXPECT_NE(dry.err.find("download failed: " + service->base_url() + "/feed/SHA256SUMS ("), std::string::npos)
      << dry.err;
  EXPECT_NE(dry.err.find("nothing would be installed."), std::string::npos) << dry.err;

  // `status --json` does not call a service that fails its check connected.
  const auto json_status = cli({"status", "--json"});
  const auto document = json::parse(json_status.out);
  ASSERT_TRUE(document && document->is_object()) << json_status.out;
  const json::Value* connected = document->find("connected");
  ASSERT_TRUE(connected && connected->is_bool()) << json_status.out;
  EXPECT_FALSE(connected->as_bool());
  EXPECT_EQ(inbox.finish(std::chrono::seconds(60)), 1) << inbox.err();
  EXPECT_EQ(inbox.out().find("nothing needs your attention"), std::string::npos) << inbox.out();
  EXPECT_NE(inbox.err().find("error: needs-you feed request reached the 5 second command deadline."), std::string::npos)
      << inbox.err();

  // A sign-in whose registration goes unanswered names the URL and its limit.
  const auto signin = cli({"login", "--server", mcp});
  EXPECT_NE(signin.exit_code, 0);
  EXPECT_NE(signin.err.find("could not reach the Quillmesh OAuth registration endpoint at " + service->base_url() +
                            "/register (no answer began within 2 seconds; each request of the sign-in waits at most "
                            "20 seconds)"),
            std::string::npos)
      << signin.err;

  // Answering again, the same commands neither wait nor name a limit.
  service->set_hung(false);
  const auto listed = cli({"workspace", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err.find("checking "), std::string::npos) << listed.err;
  EXPECT_TRUE(cli({"status", "--json"}).out.find("\"connected\": true") != std::string::npos);
}

// The limit users are promised, without the tests' shorter one: a command
// against a hung service ends after the 20 s answer wait and says so. A
// suite of its own, so that its wait runs beside the other suites.
using E2eServiceAnswerWait = E2eServiceWaits;
TEST_F(E2eServiceAnswerWait, AHungServiceEndsTheCommandAtItsTwentySecondLimit) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_hung(true);
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"workspace", "clear"});
  ASSERT_TRUE(run.started());
  const std::string waiting = "checking " + service->mcp_url() + kEllipsis + "\n";
  EXPECT_TRUE(run.wait_for(waiting, true, std::chrono::seconds(30))) << run.err();
  EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1) << run.err();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(20)) << "it gave up before its limit";
  EXPECT_LT(waited, std::chrono::seconds(25)) << "one wait, not one per request";
  EXPECT_NE(
      run.err().find("         " + service->mcp_url() + " did not answer within the command's 20 second limit.\n"),
      std::string::npos)
      << run.err();
}

// A silent feed is not read for the download's 300 s: a dry run of the tray
// install ends once its first file has sent nothing within 20 s, in the
// product's words, and its waiting line gives that limit.
TEST_F(E2eServiceAnswerWait, ATrayDryRunStopsAtASilentFeedsTwentySecondLimit) {
  ASSERT_TRUE(service);
  service->set_hung(true);
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", std::nullopt);
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", std::nullopt);
  sandbox.set_env("QM_TRAY_BASE_URL", service->base_url() + "/feed");
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", "1");
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"tray", "install", "--dry-run", "--format", "appimage"});
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(std::chrono::seconds(120)), 1) << run.err() << run.out();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(20)) << run.err();
  EXPECT_LT(waited, std::chrono::seconds(65)) << "the feed's 20 s, not the download's 300 s";
  const std::string all = run.out() + run.err();
  EXPECT_NE(all.find("still waiting for SHA256SUMS: nothing received for 15 s (0 bytes so far; the download gives up "
                     "after 20 s)"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("download failed: " + service->base_url() +
                     "/feed/SHA256SUMS (the release server sent nothing within 20 seconds; it is not answering)"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Operation timed out"), std::string::npos) << all;
  EXPECT_NE(all.find("nothing would be installed."), std::string::npos) << all;
}

// The six tools' programs, for a setup of all of them.
constexpr std::string_view kSixTools = "claude,codex,grok,opencode,hermes,openclaw";

// Against a service that accepts and never answers, with the limits users
// are promised: a setup of six tools meets it once. The first grant
// request waits out the 20 s (its probe of the root unanswered too), the
// withdrawal of what it may have issued gets a short wait, and no other
// tool's grant is asked for; the withdrawal left owed is noted for
// 'quillmesh auth reconcile'. A Ctrl-C while the probe runs ends the command
// at once, with every change undone and the owed withdrawal named.
class E2eSilentSetup : public E2eServiceWaits {
 protected:
  E2eSilentSetup() {
    for (const char* program : {"grok", "opencode", "hermes", "openclaw"}) {
      const std::string path = sandbox.write(std::string("bin/") + program, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", std::nullopt);
  }

  [[nodiscard]] std::string grants_url() const { return service->base_url() + "/api/session/harness-grants"; }

  // Whether a withdrawal of `tool`'s grant is noted as owed.
  bool owed(std::string_view tool) {
    return std::filesystem::exists(
        sandbox.path("state/envs/legacy/pending-harness-revoke-" + std::string(tool) + ".json"));
  }
};

TEST_F(E2eSilentSetup, ASixToolSetupMeetsASilentServiceOnce) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_hung(true);
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"setup", "apply", "--clients", std::string(kSixTools)});
  ASSERT_TRUE(run.started());
  const std::string still = "still waiting for " + grants_url() +
                            " (the Claude Code credential): the service has not answered yet; up to 20 seconds "
                            "unless it does" +
                            kEllipsis + "\n";
  EXPECT_TRUE(run.wait_for(still, true, std::chrono::seconds(60))) << run.err();
  EXPECT_EQ(run.finish(std::chrono::seconds(120)), 1) << run.err() << run.out();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(20)) << run.err();
  EXPECT_LT(waited, std::chrono::seconds(45)) << "one 20 s wait and a short withdrawal, not one wait per tool";
  EXPECT_NE(run.err().find("         " + grants_url() + " did not answer within the command's 20 second limit.\n"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 1U) << "the other tools' grants never asked for";
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude"), 1U);
  EXPECT_TRUE(owed("claude"));
  // The probe asked the root once, without the session's bearer.
  const auto probes = service->requests_to("HEAD", "/");
  ASSERT_EQ(probes.size(), 1U);
  EXPECT_FALSE(probes[0].header("Authorization"));
}

TEST_F(E2eSilentSetup, ACtrlCWhileTheProbeRunsEndsTheSetupAtOnce) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const bool had_claude = std::filesystem::exists(sandbox.path("home/.claude.json"));
  service->set_hung(true);
  LiveRun run({"setup", "apply", "--clients", std::string(kSixTools)});
  ASSERT_TRUE(run.started());
  // The probe of the root is out, and hangs like the rest.
  ASSERT_TRUE(qm::testing::wait_until([&] { return service->count("HEAD", "/") == 1; }, std::chrono::seconds(60)))
      << run.err();
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(run.finish(std::chrono::seconds(60)), 130) << run.err() << run.out();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10))
      << "a grant to a service that has answered nothing is not waited for";
  EXPECT_NE(run.err().find("error: interrupted by SIGINT; every change this command had made was undone.\n"),
            std::string::npos)
      << run.err();
  EXPECT_NE(run.err().find("warn the service may have issued a Claude Code credential before the interruption; "
                           "'quillmesh auth reconcile' withdraws it\n"),
            std::string::npos)
      << run.err();
  EXPECT_TRUE(owed("claude")) << "the rollback keeps the note";
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 1U);
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude"), 0U) << "nothing sent after the signal";
  EXPECT_EQ(std::filesystem::exists(sandbox.path("home/.claude.json")), had_claude);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.codex/config.toml")));
}

// Removing six tools from a silent service: the first revocation waits out
// the 20 s, the next one its short wait, and the rest are not sent; every
// one is noted as owed and named, and 'quillmesh auth reconcile' delivers
// them once the service answers again.
using E2eSilentRevocations = E2eSilentSetup;
TEST_F(E2eSilentRevocations, RevocationsASilentServiceMissedAreOwedAndDeliveredLater) {
  ASSERT_TRUE(service);
  const auto signed_in = cli({"login", "--server", service->mcp_url(), "--install-clients", std::string(kSixTools)});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err << signed_in.out;
  ASSERT_EQ(service->live_harness_grants().size(), 5U) << "OpenClaw takes no credential";
  service->set_hung(true);
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"setup", "apply", "--clients", "none"});
  ASSERT_TRUE(run.started());
  const int code = run.finish(std::chrono::seconds(120));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(code, 0) << run.err() << run.out();
  EXPECT_GE(waited, std::chrono::seconds(20)) << run.err();
  EXPECT_LT(waited, std::chrono::seconds(45)) << "not 20 s per revocation";
  std::size_t sent = 0;
  for (const std::string_view tool : {"claude", "codex", "grok", "hermes", "opencode"}) {
    SCOPED_TRACE(tool);
    sent += service->count("DELETE", "/api/session/harness-grants/" + std::string(tool));
    EXPECT_TRUE(owed(tool));
    EXPECT_NE((run.out() + run.err())
                  .find("could not revoke the harness credential for " + std::string(tool) +
                        " (transport); it is retried by 'quillmesh auth reconcile'"),
              std::string::npos)
        << run.out() << run.err();
  }
  EXPECT_LE(sent, 2U) << "one revocation waited out, one short one, the rest not sent";

  service->set_hung(false);
  const auto reconciled = cli({"auth", "reconcile"});
  EXPECT_EQ(reconciled.exit_code, 0) << reconciled.err << reconciled.out;
  EXPECT_TRUE(service->live_harness_grants().empty());
  for (const std::string_view tool : {"claude", "codex", "grok", "hermes", "opencode"}) EXPECT_FALSE(owed(tool));
}

// Behind a front that answers HEAD at once while its API hangs, the probe
// first says the service is there: the grant waits its own 60 s. Once it has
// waited that out with nothing, the front's word counts no more: the
// withdrawal keeps the 20 s rule, and the other grant is not asked for.
using E2eHeadOnlyFront = E2eSilentSetup;
TEST_F(E2eHeadOnlyFront, AFrontWhoseApiHangsIsWaitedOutOnceThenKeepsTheTwentySecondRule) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_head_only_front(true);
  const auto started = std::chrono::steady_clock::now();
  LiveRun run({"setup", "apply", "--clients", "claude,codex"});
  ASSERT_TRUE(run.started());
  const std::string grant_wait =
      "still waiting for " + grants_url() + " (the Claude Code credential): up to 60 seconds" + kEllipsis + "\n";
  EXPECT_TRUE(run.wait_for(grant_wait, true, std::chrono::seconds(60))) << run.err();
  EXPECT_EQ(run.finish(std::chrono::seconds(240)), 1) << run.err() << run.out();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::seconds(80)) << run.err();
  EXPECT_LT(waited, std::chrono::seconds(125)) << "the grant's 60 s and the 20 s rule, not 60 s per request";
  EXPECT_NE(run.err().find("still waiting for " + grants_url() +
                           "/claude (withdrawing the Claude Code credential): up to 20 seconds" + kEllipsis + "\n"),
            std::string::npos)
      << run.err();
  EXPECT_NE(
      run.err().find("         " + grants_url() + "/claude did not answer within the command's 20 second limit.\n"),
      std::string::npos)
      << run.err();
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 1U);
  EXPECT_TRUE(owed("claude"));
}

// Two commands on one session lock: the second says at once which command
// holds it (its words and pid, from the lock's record) and how long it waits
// at most, and goes on once the first has ended.
TEST_F(E2eServiceWaits, ASecondCommandNamesTheCommandThatHoldsTheLock) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->set_hung(true);
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "3000");
  LiveRun first({"setup", "apply", "--clients", "claude,codex"});
  ASSERT_TRUE(first.started());
  const std::string record = sandbox.path("state/.oauth-refresh.lock/command");
  ASSERT_TRUE(qm::testing::wait_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(30)));
  // Its command, then which process it is beyond its pid.
  EXPECT_TRUE(sandbox.read("state/.oauth-refresh.lock/command")
                  .starts_with("quillmesh setup apply\nprocess " + std::to_string(first.pid()) + " started "))
      << sandbox.read("state/.oauth-refresh.lock/command");

  LiveRun second({"setup", "apply", "--clients", "claude"});
  ASSERT_TRUE(second.started());
  const std::string named = "waiting for another quillmesh command (pid " + std::to_string(first.pid()) +
                            ": quillmesh setup apply), which is changing the coding tools' setup (at most 30 seconds)" +
                            kEllipsis + "\n";
  EXPECT_TRUE(second.wait_for(named, true, std::chrono::seconds(20))) << second.err();
  EXPECT_EQ(first.finish(std::chrono::seconds(60)), 1) << first.err();
  // Once the first has let go, the second takes the lock and meets the
  // service on its own: it names no holder again.
  EXPECT_EQ(second.finish(std::chrono::seconds(60)), 1) << second.err();
  EXPECT_EQ(second.err().find(named), second.err().rfind(named)) << second.err();
  EXPECT_EQ(second.err().find(") held it."), std::string::npos) << second.err();
  EXPECT_FALSE(std::filesystem::exists(record));
}

// A cut or mistyped hand-written environment registry is named with what is
// wrong (the line and column of a cut) and what to do, where it is read; the
// doctor never advises a switch of environment because of it, and the
// environment in use goes on working.
TEST_F(E2eServiceWaits, ADamagedEnvironmentRegistryIsNamedWhereItIsRead) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string path = sandbox.path("state/environments.json");
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"cut", R"({"environments":{"team":)", "it is not valid JSON (line 1, column 25"},
      {"cut on a later line", "{\n  \"environments\": {\n    \"team\": {\"mcpUrl\": \"https://team.example/mcp\"\n",
       "it is not valid JSON (line 4, column 1"},
      {"mistyped", R"({"environments":{"team":{"mcpURL":"https://team.example/mcp"}}})",
       "environment 'team' has no \"mcpUrl\" text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("state/environments.json", c.text);
    const auto doctor = cli({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
    EXPECT_NE(doctor.out.find("FAIL the environment registry cannot be read: " + c.problem), std::string::npos)
        << doctor.out;
    EXPECT_NE(doctor.out.find("fix or remove " + path), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("env use production"), std::string::npos) << doctor.out;

    const auto status = cli({"status"});
    EXPECT_NE(status.out.find("ok   connected: " + service->mcp_url()), std::string::npos) << status.out;
    EXPECT_NE(status.err.find("warn the environment registry cannot be read: " + path + ": " + c.problem),
              std::string::npos)
        << status.err;
    EXPECT_NE(status.err.find("; fix or remove it"), std::string::npos) << status.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"env", "list"}, std::vector<std::string>{"env", "use", "team"}}) {
      const auto r = cli(args);
      EXPECT_EQ(r.exit_code, 2) << args[1];
      EXPECT_NE(r.err.find("error: malformed environment registry: " + path + ": " + c.problem), std::string::npos)
          << r.err;
    }
    // The environment in use is not touched: its workspaces still list.
    EXPECT_EQ(cli({"workspace", "list"}).exit_code, 0);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(cli({"doctor"}).out.find("environment registry"), std::string::npos);
}

// The option forms users type work for every command: "--opt=value" as
// "--opt value", a lone "--" ends the options, an unknown flag has one
// wording, and the main help lists the environment commands.
TEST_F(E2eServiceWaits, TheCommandLineTakesTheFormsUsersType) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const auto spaced = cli({"setup", "plan", "--clients", "claude"});
  ASSERT_EQ(spaced.exit_code, 0) << spaced.err;
  const auto joined = cli({"setup", "plan", "--clients=claude"});
  EXPECT_EQ(joined.exit_code, 0) << joined.err;
  EXPECT_EQ(joined.out, spaced.out);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // the whole standard error; "*" when anything goes
  };
  const std::vector<Case> cases = {
      {{"version", "--"}, 0, ""},
      {{"--", "version"}, 0, ""},
      {{"env", "list", "--"}, 0, ""},
      {{"workspace", "use", "--", "beta"}, 0, "*"},
      {{"skills", "install", "--", "--weird"},
       2,
       "error: '--weird' comes after '--', so it is not an option, and no command takes an operand that begins "
       "with '-'\n"},
      {{"doctor", "--json"}, 2, "error: unknown flag for doctor: --json\n"},
      {{"logout", "--json"}, 2, "error: unknown flag for logout: --json\n"},
      {{"uninstall", "--json"}, 2, "error: unknown flag for uninstall: --json\n"},
      {{"update", "--json"}, 2, "error: unknown flag for update: --json\n"},
      {{"setup", "plan", "--bogus=1"}, 2, "*"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.args) shown += " " + word;
    SCOPED_TRACE(shown);
    const auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    if (c.err != "*") {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.err.find("unknown flag for " + c.args[0] + ": --\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(cli({"workspace", "use", "--", "beta"}).exit_code, 0);
  const auto bogus = cli({"setup", "plan", "--bogus=1"});
  EXPECT_NE(bogus.err.find("unknown flag for setup plan: --bogus"), std::string::npos) << bogus.err;

  // A document whose name begins with a dash, after "--".
  sandbox.write("-dash.md", "# Dash\n");
  qm::testing::RunSpec spec;
  spec.argv = {kProgram, "docs", "import", "--no-folder", "--", "-dash.md"};
  spec.cwd = sandbox.root();
  const auto dash = qm::testing::run(spec);
  EXPECT_EQ(dash.err.find("unknown flag"), std::string::npos) << dash.err;
  EXPECT_EQ(dash.err.find("readable file"), std::string::npos) << dash.err;

  const auto help = cli({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const std::string line :
       {"  env list [--json]\n", "  env use NAME [--dry-run] [--force]\n", "  env attach NAME --as SERVER-NAME\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qm
