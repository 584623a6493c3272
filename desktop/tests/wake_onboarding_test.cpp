// The first-run onboarding wake: the choice of the coding tool from the
// setup status report, the first-run agent's start, and the onboarding pass
// as a state machine over a command line that answers canned replies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/onboarding.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using supervisor::JobCanceled;
using supervisor::JobExited;
using supervisor::JobSpawnFailed;

constexpr const char* kWs = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kWake = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kLease = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The error text is optional here because some claim failures are recognised only by what the
// command line wrote to its error stream.
JobExited exited(int code, std::string out, std::string err = {}) { return {std::move(out), std::move(err), code}; }

// The command line as the onboarding jobs see it: each job answers the next
// canned reply queued for it (exit 1 with no output when none is left) and
// every call is written down with its arguments.
struct CannedCli {
  // Replies queue up per job, so a test may add them in any order between jobs; only the order
  // within one job matters.
  std::map<std::string, std::deque<CliJobOutput>> replies;
  std::vector<std::string> calls;
  std::optional<ToolEnvironment> env;

  // The call is recorded before the queue is looked at, so an unexpected call shows in `calls`
  // even though it just gets exit 1.
  CliJobOutput answer(const std::string& job, const std::string& call) {
    calls.push_back(call);
    auto& queue = replies[job];
    if (queue.empty()) return exited(1, "");
    // Copied before the pop, which destroys the element that `front()` refers to.
    CliJobOutput out = queue.front();
    queue.pop_front();
    return out;
  }
  void add(const std::string& job, CliJobOutput out) { replies[job].push_back(std::move(out)); }

  // The lambdas hold `this`, so the returned jobs are valid only as long as this object. They read
  // `env` at call time, so a test may still change it afterwards.
  OnboardingWakeJobs jobs() {
    OnboardingWakeJobs j;
    j.setup_status = [this](auto, const auto&) { return answer("setup_status", "setup status"); };
    j.tool_environment = [this] { return env; };
    // Only the presence of a device id is recorded, as its value is created anew for each sandbox.
    j.claim = [this](const std::string& device, auto, const auto&) {
      return answer("claim", "claim " + std::string(device.empty() ? "" : "device"));
    };
    j.claim_wake = [this](const std::string&, const std::string& wake, const std::string& ws, auto, const auto&) {
      return answer("claim_wake", "claim_wake " + wake + " " + ws);
    };
    j.ack = [this](const std::string& wake, const std::string& lease, const std::optional<std::string>& ws,
                   const std::string& state, const std::optional<std::string>& code, auto, const auto&) {
      // A missing workspace is written as "-", so leaving it out of an acknowledgement cannot pass
      // for sending it.
      return answer("ack", "ack " + wake.substr(0, 4) + " " + lease.substr(0, 4) + " " + ws.value_or("-").substr(0, 4) +
                               " " + state + (code ? " " + *code : ""));
    };
    j.claim_failure = [this](const std::string& code, auto, const auto&) {
      return answer("claim_failure", "claim_failure " + code);
    };
    return j;
  }
};

// A report that passes every readiness check. The tests change one field at a time, so a different
// result can be traced to that field.
nlohmann::json ready_report() {
  return nlohmann::json::parse(R"({"schema":1,"authentication":{"state":"valid"},
    "completion":{"complete":true,"no_tools":false,"clients":"codex, claude"},
    "tools":[{"tool":"claude","state":"configured","cli_available":true,"credential":{"state":"signed_in"}}]})");
}

class WakeOnboarding : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    claude = sandbox.write("bin/claude", "#!/bin/sh\nexit 0\n");
    ::chmod(claude.c_str(), 0755);
    ToolEnvironment env = tool_environment(sandbox.home());
    // The same folder appears twice, once with a trailing slash, so that the tool choice has to
    // recognise the duplicate when it builds the agent's PATH.
    env.path_dirs = {sandbox.path("bin"), sandbox.path("bin/")};
    cli.env = env;
    context = testing::fake_context(recorder, sandbox.state_dir(), sandbox.home());
  }
  void report(const nlohmann::json& r) { cli.add("setup_status", exited(0, r.dump())); }
  // Joins status and failure code with a slash, so "started/" also states that there is no code.
  // The mutex is taken because it guards the projection.
  std::string projection() {
    std::lock_guard lock(context.onboarding->mutex);
    return context.onboarding->projection.status + "/" + context.onboarding->projection.failure_code;
  }
  // Runs one whole pass and returns its notices. `stop` and `hold` are off by default; the cancel
  // flag is the fixture's own, so a test can see what the pass did to it.
  std::vector<OnboardingNotice> pass(bool stop = false, bool hold = false) {
    const OnboardingWakeJobs jobs = cli.jobs();
    return run_onboarding_wake(context, jobs, {stop, hold, cancel, std::chrono::seconds(5)});
  }
  // A claim with the one prompt kind that these tests expect to be launched; its ids match the
  // constants used in the expected calls.
  std::string claimed() {
    return nlohmann::json{
        {"wakeId", kWake}, {"leaseId", kLease}, {"workspaceId", kWs}, {"promptKind", "onboarding-v3-one-document"}}
        .dump();
  }

  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  WakeRuntimeContext context;
  CannedCli cli;
  std::string claude;
  // Shared between the test and the pass, so its value can be inspected after the pass has
  // returned.
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST(WakeOnboardingReadiness, TheClientListCredentialAndExpiryDecide) {
  // A fixed time keeps the expiry cases stable: 2026 lies before it and 2030 after it, whatever
  // the real clock says.
  const std::int64_t now = 1'800'000'000;  // 2027-01-15
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    bool ready;
  };
  // A missing field and a malformed one are treated differently. No client list counts as ready,
  // but a list of the wrong type does not; an expiry that is not a string is ignored, but a text
  // that is no date makes the tool unready.
  const Case cases[] = {
      {"listed in a comma-separated text", [](auto&) {}, true},
      {"listed in an array", [](auto& r) { r["completion"]["clients"] = {"claude"}; }, true},
      {"not listed", [](auto& r) { r["completion"]["clients"] = "codex"; }, false},
      {"clients of another type", [](auto& r) { r["completion"]["clients"] = 3; }, false},
      {"no clients list", [](auto& r) { r["completion"].erase("clients"); }, true},
      {"expired credential", [](auto& r) { r["tools"][0]["credential"]["expiresAt"] = "2026-01-01T00:00:00Z"; }, false},
      {"unparsable expiry", [](auto& r) { r["tools"][0]["credential"]["expiresAt"] = "soon"; }, false},
      {"future expiry", [](auto& r) { r["tools"][0]["credential"]["expiresAt"] = "2030-01-01T00:00:00+02:00"; }, true},
      {"expiry not a string", [](auto& r) { r["tools"][0]["credential"]["expiresAt"] = 5; }, true},
      {"unsupported server", [](auto& r) { r["tools"][0]["credential"]["state"] = "unsupported_server"; }, true},
      {"signed out", [](auto& r) { r["tools"][0]["credential"]["state"] = "signed_out"; }, false},
      {"not configured", [](auto& r) { r["tools"][0]["state"] = "missing"; }, false},
  };
  for (const auto& c : cases) {
    nlohmann::json r = ready_report();
    c.edit(r);
    // The report goes through text because the checked function takes the project's own JSON type,
    // not the library's.
    EXPECT_EQ(onboarding_client_ready(*json::parse(r.dump()), "claude", now), c.ready) << c.name;
  }
  nlohmann::json r = ready_report();
  EXPECT_TRUE(setup_status_signed_in(*json::parse(r.dump())));
  r["schema"] = 2;
  EXPECT_FALSE(setup_status_signed_in(*json::parse(r.dump())));
  r["schema"] = 1;
  // A sign-in whose revocation is pending counts as signed out even though its state still says
  // "valid".
  r["authentication"]["revocation"] = "pending";
  EXPECT_FALSE(setup_status_signed_in(*json::parse(r.dump())));
}

TEST_F(WakeOnboarding, TheToolChoiceReadsTheReportAndTheRegistry) {
  // The found claude program is registered, and its folder leads the agent's PATH once.
  report(ready_report());
  const auto selection =
      detect_onboarding_runtimes(sandbox.state_dir(), cli.jobs(), std::chrono::seconds(5), cancel, 1'800'000'000);
  const auto* spec = std::get_if<OnboardingLaunchSpec>(&selection);
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->runtime_label, "claude-code");
  // Each word is quoted separately, so a program path with a space in it would stay one word when
  // the template is split again.
  EXPECT_EQ(spec->launch_command_template, "\"" + claude + "\" \"--allowedTools\" \"mcp__quill-mesh\" \"-p\"");
  ASSERT_EQ(spec->env.size(), 1u);
  EXPECT_EQ(spec->env[0].first, "PATH");
  // The tool's own folder comes first, so the agent finds the same program that was detected.
  EXPECT_TRUE(spec->env[0].second.starts_with(sandbox.path("bin") + ":")) << spec->env[0].second;
  EXPECT_EQ(spec->env[0].second.find(sandbox.path("bin") + ":" + sandbox.path("bin")), std::string::npos);
  // An empty PATH entry means the current directory on POSIX systems, so none may arise when the
  // parts are joined.
  EXPECT_EQ(spec->env[0].second.find("::"), std::string::npos);
  // The choice has a side effect: the detected tool is now in the registry file, which did not
  // exist before.
  const auto registry = nlohmann::json::parse(sandbox.read("state/runtimes.json"));
  EXPECT_EQ(registry["runtimes"][0]["runtime_label"], "claude-code");

  // Everything the choice cannot read gives "setup required"; a finished setup without a usable tool "no runtime".
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The number is compared with the index of the returned variant, so it depends on the order of
    // the variant's alternatives.
    int expected;  // 0 setup required, 1 no runtime, 2 launchable
  };
  const Case cases[] = {
      {"schema 2", [&] { report(nlohmann::json::parse(R"({"schema":2})")); }, 0},
      {"status job fails", [&] { cli.add("setup_status", JobSpawnFailed{}); }, 0},
      {"report not JSON", [&] { cli.add("setup_status", exited(0, "nope")); }, 0},
      {"no tools chosen",
       [&] {
         auto r = ready_report();
         r["completion"]["no_tools"] = true;
         report(r);
       },
       1},
      {"tool without its program",
       [&] {
         auto r = ready_report();
         r["tools"][0]["cli_available"] = false;
         report(r);
       },
       1},
      {"setup not complete",
       [&] {
         // The tool lacks its program just as in the case before, but the unfinished setup takes
         // precedence: the user is asked to complete it and is not told that no tool exists.
         auto r = ready_report();
         r["tools"][0]["cli_available"] = false;
         r["completion"]["complete"] = false;
         report(r);
       },
       0},
  };
  for (const auto& c : cases) {
    // Each case queues exactly one status reply and the call below uses it up, so nothing is left
    // over for the next case.
    c.arrange();
    const auto s =
        detect_onboarding_runtimes(sandbox.state_dir(), cli.jobs(), std::chrono::seconds(5), cancel, 1'800'000'000);
    EXPECT_EQ(static_cast<int>(s.index()), c.expected) << c.name;
  }
}

// A PATH that cannot be one (a folder holding ":", or not UTF-8) removes the runtime.
TEST_F(WakeOnboarding, AFolderThatCannotBeOnAPathRemovesTheRuntime) {
  // A colon would split the entry into two folders, and a lone 0xE9 byte is not valid UTF-8.
  // Neither can be repaired by quoting, so the runtime is dropped.
  for (const std::string name : {"a:b", "caf\xe9"}) {
    const std::string odd = sandbox.path(name);
    sandbox.write(name + "/claude", "#!/bin/sh\n");
    ::chmod((odd + "/claude").c_str(), 0755);
    cli.env->path_dirs = {odd};
    report(ready_report());
    const auto s = detect_onboarding_runtimes(sandbox.state_dir(), cli.jobs(), std::chrono::seconds(5), cancel, 0);
    // The report itself is fully ready and the program exists, so the folder's name alone causes
    // this result.
    EXPECT_TRUE(std::holds_alternative<NoOnboardingRuntime>(s)) << name;
  }
}

TEST_F(WakeOnboarding, TheAgentStartsWithTheBuiltInArgumentsOnceAtATime) {
  const OnboardingLaunchSpec spec{"claude-code",
                                  "\"" + claude + "\" \"--allowedTools\" \"mcp__quill-mesh\" \"-p\"",
                                  sandbox.path(""),
                                  {{"PATH", "/x"}}};
  // The agent's launch goes through the same activation state and ledger as the other wake
  // launches, which is how a running agent is noticed later.
  EXPECT_EQ(launch_onboarding_agent(context, spec, kWs, kWake, kLease), OnboardingLaunchOutcome::Started);
  ASSERT_EQ(recorder->spawns.size(), 1u);
  const WakeLaunchSpec& started = recorder->spawns[0];
  EXPECT_EQ(started.program, claude);
  // The template's "-p" is gone and a session id has been added: two words for the allowed tools,
  // two for the session, and the prompt last.
  ASSERT_EQ(started.args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(started.args.begin(), started.args.begin() + 4),
            (std::vector<std::string>{"--allowedTools", "mcp__quill-mesh", "--session-id",
                                      "00000000-0000-4000-8000-000000000001"}));
  EXPECT_NE(started.args[4].find(std::string("wake_id \"") + kWake + "\" and lease_id \"" + kLease + "\""),
            std::string::npos);
  // The agent must be able to ask its user, for example to authorize access, so it starts as an
  // interactive session.
  EXPECT_TRUE(started.interactive);
  EXPECT_EQ(started.env, (std::vector<std::pair<std::string, std::string>>{{"PATH", "/x"}}));
  const auto ledger = nlohmann::json::parse(sandbox.read("state/wake-runs.json"));
  EXPECT_EQ(ledger["records"][0]["event_type"], "onboarding-v3-one-document");
  EXPECT_EQ(ledger["records"][0]["trigger"], "user_action");

  // A second start while the first agent runs starts nothing.
  EXPECT_EQ(launch_onboarding_agent(context, spec, kWs, kWake, kLease), OnboardingLaunchOutcome::AlreadyActive);
  // The refusal comes before anything is spawned, so the count stays at 1.
  EXPECT_EQ(recorder->spawns.size(), 1u);

  // codex with its default shape: its own plain name (not absolute) and the sandbox words.
  auto other = testing::fake_context(recorder, sandbox.state_dir(), sandbox.home());
  // A fresh activation cell has no live launch; with the shared one the codex start would be
  // answered with "already active".
  other.activation = std::make_shared<WakeActivationCell>();
  const OnboardingLaunchSpec codex{"codex", "codex exec --sandbox workspace-write", sandbox.path(""), {}};
  EXPECT_EQ(launch_onboarding_agent(other, codex, kWs, kWake, kLease), OnboardingLaunchOutcome::Started);
  EXPECT_EQ(recorder->spawns.back().program, "codex");
  EXPECT_EQ(recorder->spawns.back().args[0], "--sandbox");
  // "exec" is dropped from the default template, which leaves the sandbox option, its value and
  // the prompt.
  EXPECT_EQ(recorder->spawns.back().args.size(), 3u);
}

TEST_F(WakeOnboarding, APassClaimsAcknowledgesAndStartsTheAgent) {
  report(ready_report());
  cli.add("claim", exited(0, claimed()));
  // Two acknowledgements are queued because a start is reported twice: "launching" before the
  // agent is spawned and "started" after it.
  cli.add("ack", exited(0, "{}"));
  cli.add("ack", exited(0, "{}"));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(projection(), "started/");
  EXPECT_EQ(cli.calls, (std::vector<std::string>{"setup status", "claim device", "ack 7c9e 16fd 3f25 launching",
                                                 "ack 7c9e 16fd 3f25 started"}));
  ASSERT_EQ(recorder->spawns.size(), 1u);
  // With that agent running a later pass claims nothing.
  cli.calls.clear();
  EXPECT_TRUE(pass().empty());
  // Not even the setup status is asked for: the check for a running agent comes before any job.
  EXPECT_TRUE(cli.calls.empty());
  // The agent ends without joining: the next pass settles its note once.
  {
    // The inner block releases the activation lock before the next pass, which has to take it.
    // Clearing the launches and adding a note stands in for an agent that ended without joining.
    auto state = context.activation->lock();
    (*state)->live_launches.clear();
    (*state)->onboarding_notes.push_back({kWs, kWake, kLease});
  }
  cli.add("ack", exited(0, "{}"));
  report(ready_report());
  cli.add("claim", exited(0, R"({"wake":null})"));
  const auto notices = pass();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body,
            "The coding agent did not open the thread. If it asked to authorize Quillmesh, approve it, then retry from "
            "the web guide.");
  // The old note is settled before the pass looks for new work, so its acknowledgement is the
  // first call.
  EXPECT_EQ(cli.calls.front(), "ack 7c9e 16fd 3f25 failed agent_did_not_join");
  EXPECT_EQ(projection(), "none-pending/");
}

// The failure is recognised from the error code in the output or from the text on the error
// stream. What was reported and notified is remembered in the onboarding cell, so that repeated
// passes do not repeat the message.
TEST_F(WakeOnboarding, ClaimFailuresAreClassifiedReportedAndNotifiedOnce) {
  struct Case {
    JobExited reply;
    const char* code;
    // How the notice's body begins.
    std::string_view body;
  };
  const Case cases[] = {
      {exited(1, "", "error: could not reach the Quillmesh server"), "network_error", "The app cannot reach Quillmesh"},
      {exited(1, R"({"error":{"code":"unauthorized"}})"), "auth_error", "The app is not signed in"},
      {exited(1, "", "OAuth session expired"), "auth_error", "The app is not signed in"},
      // Signed in, but to another environment: the notice says so, not "not signed in".
      {exited(2, "", "error: OAuth session belongs to a different environment; run 'quillmesh env use production'."),
       "auth_error", "The app is signed in to a different Quillmesh environment"},
      {exited(2, "", "something else"), "cli_error", "The app could not start the first-run agent"},
  };
  for (const auto& c : cases) {
    // A new cell for each case: otherwise the second "auth_error" would count as already notified
    // and give no notice.
    context.onboarding = std::make_shared<OnboardingWakeCell>();
    cli.calls.clear();
    report(ready_report());
    cli.add("claim", c.reply);
    cli.add("claim_failure", exited(0, R"({"noted":true})"));
    const auto notices = pass();
    ASSERT_EQ(notices.size(), 1u) << c.code;
    EXPECT_TRUE(notices[0].body.starts_with(c.body)) << notices[0].body;
    EXPECT_EQ(projection(), std::string("claim_failed/") + c.code);
    // The report to the service is the last call of the pass, so it carries the code that has
    // already been settled on.
    EXPECT_EQ(cli.calls.back(), std::string("claim_failure ") + c.code);
  }
  // The same failure again: the report got an answer, so it is neither reported nor notified again.
  cli.calls.clear();
  report(ready_report());
  cli.add("claim", exited(2, "", "something else"));
  EXPECT_TRUE(pass().empty());
  // No "claim_failure" follows the claim, although the claim failed just as in the last case of
  // the table.
  EXPECT_EQ(cli.calls, (std::vector<std::string>{"setup status", "claim device"}));
  // A report without an answer is tried again on the next pass, still without a second notice.
  context.onboarding = std::make_shared<OnboardingWakeCell>();
  // The replies for both passes are queued up front; as each job answers in order, the first pass
  // uses the first set and the second pass the other.
  for (int i = 0; i < 2; ++i) {
    report(ready_report());
    cli.add("claim", exited(1, "", "network is unavailable"));
    cli.add("claim_failure", JobSpawnFailed{});
  }
  EXPECT_EQ(pass().size(), 1u);
  cli.calls.clear();
  EXPECT_TRUE(pass().empty());
  // Reporting and notifying are tracked separately: the unanswered report is sent once more while
  // the notice stays silent.
  EXPECT_EQ(cli.calls.back(), "claim_failure network_error");
}

// An empty claim is normal on an ordinary pass. Right after the wizard it may mean that a start
// request was lost, so the service is asked, and its "noted" answer decides between a failure and
// "none-pending".
TEST_F(WakeOnboarding, AMissingWakeAfterTheWizardAsksTheService) {
  context.onboarding->setup_complete_pending = true;
  report(ready_report());
  cli.add("claim", exited(0, R"({"wake":null})"));
  // "noted":true means that the service does have a journey waiting, so the missing wake is a real
  // failure and the user is told.
  cli.add("claim_failure", exited(0, R"({"noted":true})"));
  const auto notices = pass();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body,
            "The first-run agent did not start because no start request was found. Retry from the web guide.");
  EXPECT_EQ(projection(), "claim_failed/no_wake_for_pending_journey");
  // No journey waits after all: "none-pending", and the wizard's flag is cleared.
  context.onboarding = std::make_shared<OnboardingWakeCell>();
  context.onboarding->setup_complete_pending = true;
  report(ready_report());
  cli.add("claim", exited(0, R"({"wake":null})"));
  cli.add("claim_failure", exited(0, R"({"noted":false})"));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(projection(), "none-pending/");
  // Once cleared, later passes treat an empty claim as ordinary and no longer ask the service.
  EXPECT_FALSE(context.onboarding->setup_complete_pending.load());
}

TEST_F(WakeOnboarding, OtherBranchesOfThePass) {
  // Stop or hold: only the cancel flag is raised.
  EXPECT_TRUE(pass(true).empty());
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(pass(false, true).empty());
  // Neither a stop nor a hold asks for the setup status or a claim; the pass returns before its
  // first job.
  EXPECT_TRUE(cli.calls.empty());

  // A refused launching acknowledgement leaves "idle" and starts nothing.
  report(ready_report());
  cli.add("claim", exited(0, claimed()));
  // The "launching" acknowledgement works as a permit: when it is refused, the lease may no longer
  // be ours and no agent may be spawned.
  cli.add("ack", exited(1, "{}"));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(projection(), "idle/");
  EXPECT_TRUE(recorder->spawns.empty());
  // The flag was left raised by the stop and hold above, and a pass that really runs lowers it
  // again.
  EXPECT_FALSE(cancel->load());

  // Setup complete but no usable tool: claimed, then acknowledged "failed" with "no_runtime".
  auto r = ready_report();
  r["tools"][0]["cli_available"] = false;
  report(r);
  // The wake is claimed even though nothing can be launched, because the failure can be
  // acknowledged only with a lease.
  cli.add("claim", exited(0, claimed()));
  cli.add("ack", exited(0, "{}"));
  cli.calls.clear();
  const auto notices = pass();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, kNoRuntimeBody);
  EXPECT_EQ(cli.calls.back(), "ack 7c9e 16fd 3f25 failed no_runtime");
  EXPECT_EQ(projection(), "failed/no_runtime");

  // A wake of another prompt kind is neither acknowledged nor launched.
  report(ready_report());
  // The lease and workspace here are not UUIDs either, but an unknown prompt kind already ends the
  // pass without touching the lease.
  cli.add("claim", exited(0, R"({"wakeId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","leaseId":"x","workspaceId":"w",
                                 "promptKind":"something-else"})"));
  cli.calls.clear();
  EXPECT_TRUE(pass().empty());
  // Only two calls: the pass neither acknowledges the foreign wake as failed nor reports a claim
  // failure.
  EXPECT_EQ(cli.calls, (std::vector<std::string>{"setup status", "claim device"}));

  // An "agent_joined" refusal of a settled note changes nothing.
  {
    auto state = context.activation->lock();
    (*state)->onboarding_notes.push_back({kWs, kWake, kLease});
  }
  // The refusal says that the agent did join after all, so the note is dropped without the "did
  // not open the thread" notice.
  cli.add("ack", exited(1, R"({"state":"agent_joined"})"));
  report(ready_report());
  cli.add("claim", JobCanceled{});
  EXPECT_TRUE(pass().empty());
  // The cancelled claim gives no news either, so the projection still shows the result of the
  // earlier pass that had no tool.
  EXPECT_EQ(projection(), "failed/no_runtime");

  // Setup required after the wizard shows "setup-required" without a claim.
  context.onboarding->setup_complete_pending = true;
  report(nlohmann::json::parse(R"({"schema":2})"));
  cli.calls.clear();
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(projection(), "setup-required/");
  // The status report alone settles the pass, so no wake is claimed that this computer could not
  // serve.
  EXPECT_EQ(cli.calls, std::vector<std::string>{"setup status"});
}

}  // namespace
}  // namespace qm::tray::wake
