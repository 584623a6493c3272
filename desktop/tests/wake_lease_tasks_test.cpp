// The wake-lease agent tasks and the desktop-application links: what each
// claim reply leads to (acknowledgement, notification, terminal), and how a
// room's workspace folder is found and handed to the Claude applications.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/desktop_app.hpp"
#include "desktop/wake/lease_tasks.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using supervisor::JobExited;

// The three ids differ in their first four characters (3f25, 7c9e, 16fd), which is all the
// recorded acknowledgement keeps of each, so a swapped argument still shows in the expected text.
constexpr const char* kWs = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kWake = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kLease = "16fd2706-8baf-433b-82eb-8c7fada847da";

JobExited exited(int code, std::string out) { return {std::move(out), {}, code}; }

// Builds a reply that is valid in every field the task checks, then lets `edit` change it before
// it becomes text. A failing case therefore differs from the working claim by only the field it
// edits.
std::string import_claim(const std::function<void(nlohmann::json&)>& edit = {}) {
  // The source pointer carries outer spaces and a control byte on purpose: the prompt is expected
  // to hold just ~/Documents/notes. The null runtime leaves the choice to the registry.
  nlohmann::json reply{{"wakeId", kWake},
                       {"leaseId", kLease},
                       {"promptKind", "document-import-files"},
                       {"sourcePointer", " ~/Documents/notes\x01 "},
                       {"requestedRuntime", nullptr}};
  if (edit) edit(reply);
  return reply.dump();
}

class WakeLeaseTasks : public qm::testing::SandboxTest {
 protected:
  // The base class must set up first because the context is built from the sandbox's paths. The
  // lambdas below capture `this` and write to the fixture's vectors, so they may only be called
  // while the fixture lives.
  void SetUp() override {
    SandboxTest::SetUp();
    context = testing::fake_context(recorder, sandbox.state_dir(), sandbox.home());
    // One enabled entry without a working directory: it is what a claim with a null runtime
    // resolves to, and it makes the home directory the place where the terminal opens.
    registry(R"([{"runtime_label":"codex","launch_command_template":"codex exec","enabled":true}])");
    settings.notify = [this](const std::string& title, const std::string& body) {
      notes.push_back(title + "|" + body);
    };
    // The request is stored before the missing terminal is reported, so `terminals` counts
    // attempts and not successes.
    settings.launch = [this](const TerminalLaunchRequest& request) -> std::expected<void, TerminalLaunchError> {
      terminals.push_back(request);
      if (terminal_missing) return std::unexpected(TerminalLaunchError{TerminalLaunchError::Kind::not_found, "x"});
      return {};
    };
    jobs.claim = [this](const std::string& device, const std::string& wake, const std::string& ws, auto,
                        const auto&) -> CliJobOutput {
      // Only a device id of exactly 32 characters earns the " device" suffix. The machine-id file
      // is one byte longer, so an id passed on with its line end would fail the comparison.
      calls.push_back("claim " + wake + " " + ws + (device.size() == 32 ? " device" : ""));
      return claim_reply;
    };
    jobs.ack = [this](const std::string& wake, const std::string& lease, const std::string& ws,
                      const std::string& state, const std::optional<std::string>& code, auto,
                      const auto&) -> CliJobOutput {
      // The code is appended only when there is one: a good start reads "ack 7c9e 16fd 3f25
      // started", a failure "ack 7c9e 16fd 3f25 failed no_runtime".
      calls.push_back("ack " + wake.substr(0, 4) + " " + lease.substr(0, 4) + " " + ws.substr(0, 4) + " " + state +
                      (code ? " " + *code : ""));
      return exited(0, "{}");
    };
  }
  // Takes the JSON array of runtimes as text and replaces the whole registry file. A registry
  // written by one table case stays in force for the cases after it.
  void registry(const std::string& runtimes) {
    sandbox.write("state/runtimes.json", R"({"schema":1,"runtimes":)" + runtimes + "}");
  }
  // The workspace comes first here, while the claim job receives the wake before the workspace.
  void run(const std::string& ws = kWs, const std::string& wake = kWake) {
    run_document_import_agent_task(context, jobs, settings, ws, wake);
  }
  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  WakeRuntimeContext context;
  DocumentImportJobs jobs;
  LeaseTaskSettings settings;
  CliJobOutput claim_reply = exited(0, import_claim());
  bool terminal_missing = false;
  std::vector<std::string> calls;
  std::vector<std::string> notes;
  std::vector<TerminalLaunchRequest> terminals;
};

// The path without any failure: claim, resolve the runtime, open the terminal, acknowledge
// "started", and tell the user nothing.
TEST_F(WakeLeaseTasks, AnImportClaimStartsTheAgentInATerminal) {
  run();
  // The streamed `notes[0]` is evaluated only when the expectation fails, that is, when there is a
  // note, so the empty vector is never indexed.
  EXPECT_TRUE(notes.empty()) << notes[0];
  EXPECT_EQ(calls, (std::vector<std::string>{std::string("claim ") + kWake + " " + kWs + " device",
                                             "ack 7c9e 16fd 3f25 started"}));
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].program, "codex");
  // The three arguments are the sandbox option, its value and the prompt. The template's "exec"
  // word is not passed on, since the agent runs in a terminal where the user can answer it.
  ASSERT_EQ(terminals[0].args.size(), 3u);
  EXPECT_EQ(terminals[0].args[0], "--sandbox");
  EXPECT_EQ(terminals[0].args[2], import_prompt("~/Documents/notes"));
  EXPECT_NE(terminals[0].args[2].find("gather the documents in ~/Documents/notes and propose"), std::string::npos);
  EXPECT_EQ(terminals[0].working_directory, sandbox.home());
  // The flag that marks an import launch as opening must be down again after the task, or the next
  // import would be refused as busy.
  EXPECT_FALSE(context.import_launch_running->load());
  // The machine id was created for the claim.
  EXPECT_EQ(sandbox.read("state/machine-id").size(), 33u);
}

// The cases form two groups. Without a usable claim there is no lease to answer for, so only the
// user is told. Once wake and lease ids are readable, each later failure must also be acknowledged
// as "failed" with a code, beside the one notification.
TEST_F(WakeLeaseTasks, EachImportFailureEndsInItsNotificationAndAcknowledgement) {
  const std::string prefix = "Quillmesh document import|Could not start the import agent: ";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;
    const char* ack;  // the acknowledgement, or nullptr for none
  };
  // The order of the cases matters: the loop restores the claim reply and the recordings, but not
  // the registry, the missing terminal or the busy flag, which the later cases set and undo
  // themselves.
  const Case cases[] = {
      {"forbidden workspace",
       [&] { claim_reply = exited(1, R"({"error":{"code":"workspace_forbidden","message":"no"}})"); },
       "this computer's Quillmesh sign-in does not include this workspace; sign in again on this computer, include "
       "the workspace, and retry",
       nullptr},
      {"forbidden as a tagged object",
       [&] { claim_reply = exited(1, R"({"error":{"code":{"workspace_forbidden":null},"message":"no"}})"); },
       "this computer's Quillmesh sign-in does not include this workspace; sign in again on this computer, include "
       "the workspace, and retry",
       nullptr},
      {"forbidden without a message", [&] { claim_reply = exited(1, R"({"error":{"code":"workspace_forbidden"}})"); },
       "the send could not be confirmed with the server", nullptr},
      {"another code", [&] { claim_reply = exited(1, R"({"error":{"code":"gone","message":"no"}})"); },
       "the send could not be confirmed with the server", nullptr},
      {"claim not started", [&] { claim_reply = supervisor::JobDeadlineExceeded{}; },
       "the send could not be confirmed with the server", nullptr},
      {"nothing claimable", [&] { claim_reply = exited(0, R"({"wake":null})"); },
       "that send is no longer claimable; send it again from the Upload document dialog", nullptr},
      {"lease not a UUID", [&] { claim_reply = exited(0, import_claim([](auto& r) { r["leaseId"] = "L"; })); },
       "the send could not be confirmed with the server", nullptr},
      {"another wake",
       [&] {
         // The lease's id serves as the wake id here: it is well formed, so the refusal comes from
         // its not being the requested wake and not from its shape.
         claim_reply = exited(0, import_claim([](auto& r) { r["wakeId"] = "16fd2706-8baf-433b-82eb-8c7fada847da"; }));
       },
       "the claimed send cannot be launched by this tray version", "failed not_claimable"},
      {"unknown runtime",
       [&] { claim_reply = exited(0, import_claim([](auto& r) { r["requestedRuntime"] = "cursor"; })); },
       "the claimed send cannot be launched by this tray version", "failed not_claimable"},
      {"blank source pointer",
       [&] { claim_reply = exited(0, import_claim([](auto& r) { r["sourcePointer"] = " \x02\t\u0085 "; })); },
       "the claimed send cannot be launched by this tray version", "failed not_claimable"},
      {"requested runtime not registered",
       [&] { claim_reply = exited(0, import_claim([](auto& r) { r["requestedRuntime"] = "claude-code"; })); },
       "the selected coding tool is not enabled on this computer", "failed no_runtime"},
      {"requested runtime disabled",
       [&] {
         // The entry still exists but is switched off, and the claim names it outright. The result
         // is the same as for a runtime that is not registered.
         registry(R"([{"runtime_label":"codex","launch_command_template":"codex exec","enabled":false}])");
         claim_reply = exited(0, import_claim([](auto& r) { r["requestedRuntime"] = "codex"; }));
       },
       "the selected coding tool is not enabled on this computer", "failed no_runtime"},
      {"no terminal",
       [&] {
         // Brings back the enabled runtime that the case before switched off; otherwise this case
         // would end in "no_runtime" before a terminal is tried.
         registry(R"([{"runtime_label":"codex","launch_command_template":"codex exec","enabled":true}])");
         terminal_missing = true;
       },
       "the import agent failed to start", "failed launch_failed"},
      {"another launch opening",
       [&] {
         terminal_missing = false;
         // Raises the flag as a launch in progress would. The claim is still made, so the lease
         // has to be acknowledged with "launch_busy".
         context.import_launch_running->store(true);
       },
       "another import launch is already opening", "failed launch_busy"},
  };
  for (const auto& c : cases) {
    // A fresh valid reply for each case, so that cases which change only the registry, the
    // terminal or the flag still get a claim that can be launched.
    claim_reply = exited(0, import_claim());
    calls.clear();
    notes.clear();
    c.arrange();
    run();
    // Comparing the whole vector also proves that there was exactly one notification. The message
    // in the table lacks its full stop, which is added here.
    EXPECT_EQ(notes, std::vector<std::string>{prefix + c.message + "."}) << c.name;
    // The claim is recorded too, so a non-empty list is not enough: the last call has to be an
    // acknowledgement. The emptiness check comes first because `back()` needs an element.
    const bool acked = !calls.empty() && calls.back().starts_with("ack");
    EXPECT_EQ(acked, c.ack != nullptr) << c.name;
    if (c.ack != nullptr && acked) {
      // The claimed wake and lease, with the link's workspace.
      EXPECT_TRUE(calls.back().ends_with(std::string(" 16fd 3f25 ") + c.ack)) << c.name << ": " << calls.back();
    }
  }
  // The busy flag belongs to the other launch and stays set.
  EXPECT_TRUE(context.import_launch_running->load());

  // A second UUID that is not canonical runs no job.
  calls.clear();
  notes.clear();
  // The same digits as the usual wake id without the hyphens. The form is checked before the
  // claim, which is why not even a "claim" call is recorded.
  run(kWs, "7c9e6679742540de944be07fc1f90ae7");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(notes, std::vector<std::string>{prefix + "the send could not be confirmed with the server."});
}

// The link's task and the worker's pass share `pass_running`. The first half finds the guard
// taken, the second takes it and has to give it back.
TEST_F(WakeLeaseTasks, AnOnboardingLinkSharesThePassGuard) {
  OnboardingWakeJobs onboarding;
  std::vector<std::string> seen;
  onboarding.setup_status = [&](auto, const auto&) -> CliJobOutput {
    seen.emplace_back("setup status");
    // A report of schema 2 is not one the tool choice can use, so it leads to "setup required"
    // however the tools on this computer look.
    return exited(0, R"({"schema":2})");
  };
  onboarding.tool_environment = [&] { return std::optional<ToolEnvironment>(tool_environment(sandbox.home())); };
  // The claim is recorded although neither half should reach it; its absence from `seen` is what
  // the expectations below check.
  onboarding.claim_wake = [&](auto&&...) -> CliJobOutput {
    seen.emplace_back("claim");
    return exited(1, "");
  };
  onboarding.ack = [&](auto&&...) -> CliJobOutput { return exited(0, "{}"); };

  // While the worker's pass holds the guard the link only gets the generic notification.
  context.onboarding->pass_running = true;
  run_onboarding_link_agent_task(context, onboarding, settings, kWs, kWake);
  EXPECT_EQ(notes, std::vector<std::string>{"Quillmesh first-run agent|The coding agent did not start. Retry from the "
                                            "web guide."});
  EXPECT_TRUE(seen.empty());
  // The link did not take the guard, so it must not release it: the other pass would lose its
  // protection while still running.
  EXPECT_TRUE(context.onboarding->pass_running.load());

  // Without a usable tool: "setup-required" and its own notification, without a claim.
  context.onboarding->pass_running = false;
  notes.clear();
  run_onboarding_link_agent_task(context, onboarding, settings, kWs, kWake);
  EXPECT_EQ(notes, std::vector<std::string>{"Finish coding tool setup|Configure a coding tool with an installed "
                                            "command-line tool, then retry onboarding."});
  EXPECT_EQ(seen, std::vector<std::string>{"setup status"});
  EXPECT_EQ(context.onboarding->projection.status, "setup-required");
  // Here the link did take the guard, and it must be free again even though the task ended early
  // without a claim.
  EXPECT_FALSE(context.onboarding->pass_running.load());
}

TEST_F(WakeLeaseTasks, AnOnboardingLinkAgentGetsTheClaimedLease) {
  // The template has four words, the built-in shape for this tool. In a terminal only the program
  // and one argument, the prompt, remain: "--allowedTools", its value and "-p" are left out, which
  // the argument count of 1 below confirms.
  const OnboardingLaunchSpec spec{
      "claude-code", "\"/opt/claude\" \"--allowedTools\" \"mcp__quill-mesh\" \"-p\"", "/work", {{"PATH", "/opt"}}};
  EXPECT_EQ(launch_onboarding_link_agent(spec, kWs, kWake, kLease, settings.launch), LeaseLaunchOutcome::Started);
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].program, "/opt/claude");
  ASSERT_EQ(terminals[0].args.size(), 1u);
  EXPECT_NE(terminals[0].args[0].find(std::string("lease_id \"") + kLease), std::string::npos);
  EXPECT_EQ(terminals[0].env, spec.env);
  EXPECT_EQ(terminals[0].working_directory, "/work");
  // A command of its own shape runs as its words.
  const OnboardingLaunchSpec own{"codex", "\"/opt/codex\" \"--profile\" \"x\"", "/work", {}};
  // This template does not have the built-in shape for codex, so its words are kept in order in
  // place of the built-in arguments.
  EXPECT_EQ(launch_onboarding_link_agent(own, kWs, kWake, kLease, settings.launch), LeaseLaunchOutcome::Started);
  EXPECT_EQ(terminals[1].args.front(), "--profile");
}

// The desktop application side: folders, probes and the link.
class WakeDesktopApp : public WakeLeaseTasks {
 protected:
  // Presence and title are optional, as many cases need only the application. Each attempt is
  // recorded as "program link" with one space between, before the opener's result is returned, so
  // failed attempts count as well.
  void open(DesktopApp app, const std::optional<SessionPresenceSummary>& presence = std::nullopt,
            const std::string& title = "") {
    open_workspace_in_desktop_app(context, "room-1", title, presence, app, settings.notify,
                                  [this](const std::string& program, const std::string& link) {
                                    opened.push_back(program + " " + link);
                                    return opener_works;
                                  });
  }
  std::vector<std::string> opened;
  bool opener_works = true;
};

// The query pairs of a link, decoded as application/x-www-form-urlencoded.
std::map<std::string, std::string> query_of(const std::string& link) {
  std::map<std::string, std::string> pairs;
  // Cutting at the first '?' also drops whatever precedes the link, so a recorded "program link"
  // text can be passed in whole.
  std::string rest = link.substr(link.find('?') + 1);
  const auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() + 1) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        // Two digits are consumed besides the '%': for "%2F" the digits give 47, which is '/', and
        // the loop's own step then moves past the last digit.
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Pairs are split at raw '&' and '=' first and decoded afterwards. Done the other way round, a
    // folder sent as "a%26b%3Dc" would turn into "a&b=c" too early and break apart.
    pairs[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return pairs;
}

TEST_F(WakeDesktopApp, TheNewestLocalBindingGivesTheFolder) {
  const std::string older = sandbox.path("work/a&b=c");
  const std::string newer = sandbox.path("work/new");
  // The files exist only to create their folders; "work/gone" gets none and so stays missing on
  // disk.
  sandbox.write("work/a&b=c/.keep", "");
  sandbox.write("work/new/.keep", "");
  // A fixed machine id lets the binding with time 20 count as this computer's own and the one with
  // time 30 as another's.
  sandbox.write("state/machine-id", "0123456789abcdef0123456789abcdef\n");
  sandbox.write("state/room-sessions.json",
                R"({"schema":1,"bindings":[
    {"room_id":"room-1","runtime_label":"codex","working_directory":")" +
                    older + R"(","updated_at":10},
    {"room_id":"room-1","runtime_label":"codex","working_directory":")" +
                    newer + R"(","machine_id":"ffffffffffffffffffffffffffffffff","updated_at":30},
    {"room_id":"room-1","runtime_label":"codex","working_directory":")" +
                    sandbox.path("work/gone") + R"(","updated_at":40},
    {"room_id":"room-1","runtime_label":"codex","working_directory":")" +
                    newer + R"(","machine_id":"0123456789abcdef0123456789abcdef","updated_at":20}]})");
  // Time 40 is the newest but its folder does not exist, and time 30 names another machine. Of the
  // remaining two, 20 beats 10, which carries no machine id at all.
  open(DesktopApp::claude_code, std::nullopt, "Design");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("/usr/bin/xdg-open claude://code/new?q=Continue+the+work+in+Quillmesh+room+"))
      << opened[0];
  const auto query = query_of(opened[0].substr(opened[0].find(' ') + 1));
  EXPECT_EQ(query.at("q"), desktop_app_prompt("room-1", "Design"));
  EXPECT_EQ(query.at("folder"), newer);
  EXPECT_TRUE(notes.empty());
}

// The search looks at the repository first and the branch second: a checkout on the right branch
// beats a newer one of the same repository, which serves only as the fallback.
TEST_F(WakeDesktopApp, ACheckoutOnThePresencesBranchWinsWithinSixteenProbes) {
  std::map<std::string, GitCheckoutInfo> checkouts;
  std::vector<std::string> probed;
  // The probe notes each folder it is asked about, so the tests can count probes as well as check
  // the result.
  context.ops.git_probe = [&](const std::string& dir) -> std::optional<GitCheckoutInfo> {
    probed.push_back(dir);
    if (auto it = checkouts.find(dir); it != checkouts.end()) return it->second;
    return std::nullopt;
  };
  std::string bindings;
  // Writes folders /w/0 to /w/16 with times 100 down to 84, so the newest-first order equals the
  // numbering and /w/16 is the seventeenth candidate.
  for (int i = 0; i < 17; ++i) {
    bindings += std::string(i ? "," : "") + R"({"room_id":"other","runtime_label":"codex","working_directory":"/w/)" +
                std::to_string(i) + R"(","updated_at":)" + std::to_string(100 - i) + "}";
  }
  sandbox.write("state/room-sessions.json", R"({"schema":1,"bindings":[)" + bindings + "]}");
  SessionPresenceSummary presence{"laptop", "tool", "main", std::nullopt, 0, 0, false};
  // Reloads the ledger and empties the probe list on each call, so the count always belongs to the
  // latest search.
  const auto locate = [&] {
    probed.clear();
    const auto ledger = load_room_session_ledger(sandbox.path("state/room-sessions.json"));
    return locate_workspace_checkout(context, presence, ledger.bindings, std::nullopt, {});
  };
  checkouts["/w/3"] = {"tool", "dev"};
  checkouts["/w/5"] = {"tool", "main"};
  // /w/3 is met first but is on "dev"; the search goes on and prefers /w/5 on "main".
  EXPECT_EQ(locate(), std::optional<std::string>("/w/5"));
  checkouts["/w/5"] = {"tool", "dev"};
  EXPECT_EQ(locate(), std::optional<std::string>("/w/3"));
  // With no branch match the search cannot stop early, so it uses up all sixteen probes before it
  // falls back to /w/3, the first checkout of the repository.
  EXPECT_EQ(probed.size(), 16u);
  checkouts.clear();
  checkouts["/w/16"] = {"tool", "main"};
  // /w/16 would match in both repository and branch, but it lies one place past the limit and is
  // never probed.
  EXPECT_EQ(locate(), std::nullopt);
  // Without a repository in the presence there is nothing to compare a checkout with, so no probe
  // is spent.
  presence.repo.reset();
  EXPECT_EQ(locate(), std::nullopt);
  EXPECT_TRUE(probed.empty());
}

TEST_F(WakeDesktopApp, FailuresAreLoggedAndNotifiedOnce) {
  // No folder: Claude Cowork opens with only the prompt; an opener that cannot start says Claude is missing.
  registry("[]");
  opener_works = false;
  open(DesktopApp::claude_cowork);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(query_of(opened[0]).count("folder"), 0u);
  EXPECT_TRUE(opened[0].find(" claude://cowork/new?q=Continue+the+work+in+Quillmesh+room+room-1.+Use") !=
              std::string::npos);
  EXPECT_EQ(notes, std::vector<std::string>{"Quillmesh|Could not open the workspace in Claude Cowork: Claude Desktop "
                                            "is not installed on this computer."});
  // ChatGPT never opens here; the registry folder was found first.
  registry(
      R"([{"runtime_label":"codex","launch_command_template":"codex","working_directory":"/srv/w","enabled":true}])");
  notes.clear();
  opened.clear();
  open(DesktopApp::chatgpt_desktop);
  EXPECT_TRUE(opened.empty());
  // The platform refusal comes without any call to the opener, and the user still gets one
  // notification naming the application.
  EXPECT_EQ(notes, std::vector<std::string>{"Quillmesh|Could not open the workspace in ChatGPT desktop app: workspace "
                                            "launch is supported only on macOS."});
  const std::string log = sandbox.read("state/logs/default/tray.log");
  // Both attempts write to the same log. The step field tells how far the folder search got:
  // nothing found in the first, the registry's directory in the second.
  EXPECT_NE(log.find("action=open_room_workspace_in_app error=LauncherUnavailable step=no_folder"), std::string::npos)
      << log;
  EXPECT_NE(log.find("action=open_room_workspace_in_app error=UnsupportedPlatform step=registry_working_directory"),
            std::string::npos)
      << log;
}

TEST_F(WakeDesktopApp, AFreshTerminalSessionOpensInThePresencesCheckout) {
  // The binding belongs to another room on purpose: the folder can be reached only by matching the
  // checkout with the presence, not through the room's own bindings.
  sandbox.write("state/room-sessions.json",
                R"({"schema":1,"bindings":[{"room_id":"other","runtime_label":"codex","working_directory":"/w/tool",)"
                R"("updated_at":5}]})");
  context.ops.git_probe = [](const std::string& dir) -> std::optional<GitCheckoutInfo> {
    if (dir == "/w/tool") return GitCheckoutInfo{"tool", std::string("main")};
    return std::nullopt;
  };
  const SessionPresenceSummary presence{"laptop", "tool", "main", std::nullopt, 0, 0, false};
  const auto session = open_room_session_in_terminal(
      context, "room-1", "", {RoomSessionRequest::Kind::start_new, "codex"}, presence, settings.launch);
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(terminals.size(), 1u);
  EXPECT_EQ(terminals[0].working_directory, "/w/tool");
  // Without a presence the registry location (the home directory) serves.
  ASSERT_TRUE(open_room_session_in_terminal(context, "room-1", "", {RoomSessionRequest::Kind::start_new, "codex"},
                                            std::nullopt, settings.launch)
                  .has_value());
  // The same binding is still in the ledger, but without a presence it is not considered for this
  // room.
  EXPECT_EQ(terminals[1].working_directory, sandbox.home());
}

}  // namespace
}  // namespace qm::tray::wake
