// The window and utility commands: restoring the setup window, the first-run
// marker, the restart helper, install guides and the support mail, and the
// repair session's brief and terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "desktop/bridge/main_webview.hpp"
#include "desktop/bridge/window_commands.hpp"
#include "desktop/common/launch_intent.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/tests/fake_application.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::bridge {
namespace {

using testing::FakeApplication;

// Records every child; starts none (a fixed pid that is no child of ours).
class RecordingRunner final : public ProcessRunner {
 public:
  // A blocking run gets no result, so a command that needs a child's output sees the run as
  // failed.
  std::optional<ProcessResult> run(const ProcessSpec& spec) override {
    record(spec);
    return std::nullopt;
  }
  std::optional<pid_t> start(const ProcessSpec& spec) override {
    record(spec);
    return started ? std::optional<pid_t>(999'999) : std::nullopt;
  }
  // The attempt is recorded before either refusal, so take() also returns children that failed to
  // start. With started false, spawn_error is the answer whatever installed holds; the list counts
  // only while started is true.
  std::expected<PipedChild, int> spawn_piped(const ProcessSpec& spec) override {
    record(spec);
    if (!started) return std::unexpected(spawn_error);
    // Programs not installed fail to start as a missing program does.
    if (!installed.empty() && std::find(installed.begin(), installed.end(), spec.program) == installed.end()) {
      return std::unexpected(ENOENT);
    }
    PipedChild child;
    child.pid = 999'999;
    return child;
  }
  // The lock lets a command record from another thread while the test thread takes the list.
  void record(const ProcessSpec& spec) {
    std::lock_guard lock(mutex);
    specs.push_back(spec);
  }
  // Empties the list as it returns it, so a test sees just the attempts made since its last
  // take().
  std::vector<ProcessSpec> take() {
    std::lock_guard lock(mutex);
    return std::exchange(specs, {});
  }
  // Switches start() and spawn_piped() alike between success and failure.
  bool started = true;
  // The errno that spawn_piped() gives while started is false; tests change it to reach different
  // error messages.
  int spawn_error = ENOENT;
  // When not empty, the only programs that start.
  std::vector<std::string> installed;
  std::mutex mutex;
  std::vector<ProcessSpec> specs;
};

// The members' order matters: scoped holds a reference to runner, so runner is declared first and
// destroyed last.
class BridgeWindow : public qm::testing::SandboxTest {
 protected:
  RecordingRunner runner;
  ScopedProcessRunner scoped{runner};
};

TEST_F(BridgeWindow, TheFirstRunMarkerHasItsExactLayoutAndReadsAsCompleted) {
  const std::string path = sandbox.path("data/com.quillmesh.tray/first-run-complete.json");
  ASSERT_TRUE(write_first_run_marker(path));
  const auto text = read_file(path);
  ASSERT_TRUE(text);
  // The real file's build sha and completion time are not compared here; the layout with fixed
  // values is checked through first_run_marker_text below.
  EXPECT_TRUE(text->starts_with("{\n  \"build_sha\": \""));
  // The file stops at the closing brace, with no final newline. The version is a literal here, so
  // it has to match what the build writes.
  EXPECT_TRUE(text->ends_with("\"version\": \"0.5.92\"\n}") && !text->ends_with("\n")) << *text;
  EXPECT_NE(text->find("\n  \"schema\": 1,\n"), std::string::npos);
  EXPECT_TRUE(first_run_completion_recorded(path));
  // The keys stand in alphabetical order with an indent of two spaces, and the three arguments are
  // the time, the version and the sha, in that order.
  EXPECT_EQ(first_run_marker_text("2025-03-07T14:05:09Z", "0.5.92", "ab"),
            "{\n  \"build_sha\": \"ab\",\n  \"completed_at\": \"2025-03-07T14:05:09Z\",\n  \"schema\": 1,\n"
            "  \"version\": \"0.5.92\"\n}");
  // A second call replaces the marker and leaves no temporary file behind.
  ASSERT_TRUE(write_first_run_marker(path));
  // One entry means the marker alone: a leftover temporary file from either write would make it
  // two.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("data/com.quillmesh.tray"))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1U);
  const auto missing = write_first_run_marker(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not resolve the application data directory");
  // A regular file stands where a parent directory is needed, so creating blocker/app fails before
  // any marker is written. Only the start of the message is compared, as the cause follows it.
  sandbox.write("blocker", "x");
  const auto blocked = write_first_run_marker(sandbox.path("blocker/app/first-run-complete.json"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("could not create the application data directory: ")) << blocked.error();
}

TEST_F(BridgeWindow, MailComponentsAreEncodedBytewiseWithUpperCaseDigits) {
  // Escaping works on bytes, not characters: the two UTF-8 bytes C3 and A9 of one accented letter
  // become %C3%A9. Letters, hyphen, dot, underscore and tilde pass unchanged, a space becomes %20
  // rather than a plus sign, and a newline becomes %0A.
  for (const auto& [text, encoded] : std::vector<std::pair<std::string, std::string>>{
           {"Tray & window = broken?", "Tray%20%26%20window%20%3D%20broken%3F"},
           {"caf\xC3\xA9", "caf%C3%A9"},
           {"a-b.c_d~e\n", "a-b.c_d~e%0A"},
           {"", ""},
       }) {
    EXPECT_EQ(percent_encode_mail_component(text), encoded) << text;
  }
  // An empty subject still leaves its key in the link, and the body ends with two encoded
  // newlines, so that typing goes on below the introduction.
  const std::string url = support_mail_url("");
  EXPECT_NE(url.find("?subject=&body=The%20full%20diagnostic"), std::string::npos) << url;
  EXPECT_TRUE(url.starts_with("mailto:")) << url;
  EXPECT_TRUE(url.ends_with("below.%0A%0A")) << url;
}

TEST_F(BridgeWindow, InstallGuidesOpenOnlyForTheTwoToolsAndTheMailAlwaysOpens) {
  // Names must match exactly: a capital letter is enough for a refusal, and "claude-code" is
  // refused here although open_repair_session accepts it.
  for (const char* tool : {"Codex", "claude-code", ""}) {
    const auto refused = open_install_guide(tool);
    ASSERT_FALSE(refused) << tool;
    EXPECT_EQ(refused.error(), "no install guide for this tool");
  }
  // The refusal comes before any opener is tried, so nothing was recorded.
  EXPECT_TRUE(runner.take().empty());
  ASSERT_TRUE(open_install_guide("codex"));
  ASSERT_TRUE(open_install_guide("claude"));
  runner.started = false;  // an opener that cannot start changes nothing
  ASSERT_TRUE(open_support_email("Help"));
  const auto specs = runner.take();
  // The mail's failed opener counts as well, because the runner records an attempt before it
  // refuses it.
  ASSERT_EQ(specs.size(), 3U);
  for (const auto& spec : specs) EXPECT_EQ(spec.program, "/usr/bin/xdg-open");
  EXPECT_TRUE(specs[0].args.at(0).starts_with("https://") && specs[0].args[0].ends_with("/docs/codex/cli"));
  EXPECT_TRUE(specs[1].args.at(0).ends_with("/docs/en/quickstart"));
  EXPECT_TRUE(specs[2].args.at(0).starts_with("mailto:"));
}

TEST_F(BridgeWindow, TheBriefFencesTheTrimmedDiagnosisLongerThanAnyRunInside) {
  struct Case {
    std::string diagnosis;
    std::string fenced;
  };
  // The fence is at least four backticks and otherwise one longer than the longest run inside: no
  // backticks give four, a run of five gives six. Without this the diagnosis could close its own
  // block. Outer blanks and newlines are trimmed, and an empty diagnosis leaves one empty line
  // between the fences.
  for (const Case& c : std::vector<Case>{
           {"\n  home is broken \n\n", "````text\nhome is broken\n````\n"},
           {"", "````text\n\n````\n"},
           {"see `````x````` here", "``````text\nsee `````x````` here\n``````\n"},
       }) {
    const std::string brief = repair_brief_text(c.diagnosis);
    EXPECT_TRUE(brief.ends_with(c.fenced)) << brief.substr(brief.size() > 80 ? brief.size() - 80 : 0);
  }
  const std::string brief = repair_brief_text("x");
  EXPECT_TRUE(brief.starts_with("# Quillmesh repair brief\n\nYou are an AI coding agent."));
  EXPECT_NE(brief.find("\n4. Never print, copy, or commit secrets (`qm_` tokens, OAuth values).\n"), std::string::npos);
  EXPECT_NE(brief.find("tell the person what you found instead of improvising.\n\n## Diagnosis from the tray\n\n"),
            std::string::npos);
  // Counts the newlines ahead of the diagnosis heading; the one directly before the heading is
  // where find() points and is not counted. Adding or removing a line of the fixed text changes
  // this number.
  std::size_t lines = 0;
  for (std::size_t i = 0; i < brief.find("\n## Diagnosis from the tray"); ++i) lines += brief[i] == '\n';
  EXPECT_EQ(lines, 50U);
  // Secrets in a diagnosis are masked before the brief reaches the agent.
  EXPECT_EQ(repair_brief_text("token qm_Abc123defghijklmnopqrstuvwx leaked").find("qm_Abc123defghijklmnopqrstuvwx"),
            std::string::npos);
}

// The repair session opens in the same terminals as every agent session: a
// desktop whose only terminal is one the wake launcher knows (ptyxis) gets
// the agent there, its command passed as a private launcher script.
TEST_F(BridgeWindow, ARepairSessionWritesAPrivateBriefAndStartsTheAgentInATerminal) {
  // The terminal has to exist twice: as an executable file on a PATH that holds nothing else, and
  // in the runner's installed list. The stub itself never runs, since the runner starts no
  // process.
  sandbox.write("bin/ptyxis", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(sandbox.path("bin/ptyxis").c_str(), 0755), 0);
  sandbox.set_env("PATH", sandbox.path("bin"));
  runner.installed = {"ptyxis"};
  for (const char* label : {"claude", "grok", "opencode", "hermes"}) {
    const auto refused = open_repair_session(label, "d");
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error(), "This agent cannot be launched for a repair session.");
  }
  // The refused labels left no brief behind, so the label is checked before the file is written.
  EXPECT_FALSE(read_file(sandbox.state_dir() + "/repair-brief.md"));
  const auto opened = open_repair_session("codex", "broken");
  ASSERT_TRUE(opened) << opened.error();
  auto specs = runner.take();
  // Failed attempts at other terminals may come first in the list; the last entry is the one that
  // started.
  ASSERT_FALSE(specs.empty());
  const std::string brief = sandbox.state_dir() + "/repair-brief.md";
  EXPECT_EQ(specs.back().program, "ptyxis");
  ASSERT_EQ(specs.back().args.size(), 4U);
  EXPECT_EQ(specs.back().args[2], "--");
  EXPECT_EQ(specs.back().cwd, sandbox.home());
  const auto script = read_file(specs.back().args[3]);
  ASSERT_TRUE(script) << specs.back().args[3];
  // The prompt names the brief's path instead of carrying its text, and each argument is quoted on
  // its own for the shell.
  EXPECT_NE(script->find("'codex' '--sandbox' 'workspace-write' 'You are repairing a broken Quillmesh installation on "
                         "this machine. Read the repair brief at " +
                         brief + " and follow it exactly.'\n"),
            std::string::npos)
      << *script;
  EXPECT_NE(script->find(" 'env' 'PATH="), std::string::npos) << *script;
  struct stat info {};
  ASSERT_EQ(::stat(brief.c_str(), &info), 0);
  // The brief holds the diagnosis, so only its owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600U);

  // With an empty HOME the session starts in the state directory instead. The label "claude-code"
  // runs the program claude, with the prompt as its first argument.
  sandbox.set_env("HOME", "");
  ASSERT_TRUE(open_repair_session("claude-code", "broken"));
  specs = runner.take();
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.back().cwd, sandbox.state_dir());
  const auto claude = read_file(specs.back().args.back());
  ASSERT_TRUE(claude);
  EXPECT_NE(claude->find(" 'claude' 'You are repairing"), std::string::npos) << *claude;

  // Now every start fails with the runner's default ENOENT, which is reported as no terminal
  // found. EACCES, set further down, gives the other message: a terminal that is there but cannot
  // be launched.
  runner.installed.clear();
  runner.started = false;
  ASSERT_TRUE(write_file_atomic(brief, "old"));
  const auto none = open_repair_session("codex", "again");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No terminal application could be opened on this system.");
  // The old brief was replaced although no terminal opened, so writing it comes before the launch.
  EXPECT_NE(read_file(brief)->find("again"), std::string::npos);
  runner.spawn_error = EACCES;
  const auto failed = open_repair_session("codex", "again");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The agent terminal could not be launched.");
}

TEST_F(BridgeWindow, TheRestartStartsTheHelperWithItsEnvironmentOnlyWhenARestartIsDue) {
  FakeApplication app;
  const auto unavailable = restart_application(app);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error(), "application update supervisor is unavailable");
  app.state().manage(std::make_shared<ApplicationUpdateSupervisor>());
  // The flag is shared with the lambda, so the test can make a restart due after the source has
  // been registered.
  auto required = std::make_shared<bool>(false);
  app.state().manage(std::make_shared<ApplicationUpdateRestartSource>(
      ApplicationUpdateRestartSource{[required] { return *required; }}));
  const auto not_due = restart_application(app);
  ASSERT_FALSE(not_due);
  EXPECT_EQ(not_due.error(), "the installed application does not require a restart");
  EXPECT_TRUE(runner.take().empty());

  *required = true;
  // Both variables start with values the helper must not inherit: the owner has to disappear, and
  // the 0 has to become 1 without leaving a second entry for the same name.
  sandbox.set_env("QM_SKILLS_OAUTH_REFRESH_OWNER", "tray");
  sandbox.set_env("QM_SKILLS_NO_OAUTH_REFRESH", "0");
  runner.started = false;
  const auto cannot = restart_application(app);
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error(), "the verified restart helper could not start: No such file or directory");
  // A helper that cannot start must leave the application running, so no exit is requested.
  EXPECT_TRUE(app.exit_codes.empty());
  // Drops the failed attempt, so that the single entry expected below is the successful start.
  runner.take();

  runner.started = true;
  ASSERT_TRUE(restart_application(app));
  EXPECT_EQ(app.exit_codes, std::vector<int>{0});
  const auto specs = runner.take();
  ASSERT_EQ(specs.size(), 1U);
  EXPECT_EQ(specs[0].program, "quillmesh");
  EXPECT_EQ(specs[0].args, (std::vector<std::string>{"update", "restart"}));
  EXPECT_FALSE(specs[0].capture_stdout || specs[0].capture_stderr || specs[0].inherit_stdin);
  const auto& env = *specs[0].env;
  EXPECT_EQ(std::count(env.begin(), env.end(), "QM_SKILLS_NO_OAUTH_REFRESH=1"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("QM_SKILLS_OAUTH_REFRESH_OWNER="); }),
            0);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH="); }), 1);
}

// A main window that grants the focus or not, and records the requests.
class FakeWindow final : public MainWebview {
 public:
  bool usable() override { return !gone; }
  bool is_visible() override { return visible; }
  bool is_focused() override { return focused; }
  bool is_minimized() override { return minimized; }
  void unminimize() override { note("unminimize"), minimized = false; }
  void show() override { note("show"), visible = true; }
  // The request is recorded even when the focus is denied; is_focused() then tells the caller how
  // it went.
  void focus() override { note("focus"), focused = grants_focus; }
  void request_attention() override { note("attention"); }
  void destroy() override { note("destroy"), gone = true; }
  void note(std::string call) { calls.push_back(std::move(call)); }
  // The window starts hidden, minimized and unfocused, so a restore has to take all three steps to
  // reveal it.
  bool visible = false, focused = false, minimized = true, gone = false, grants_focus = true;
  std::vector<std::string> calls;
};

// Joins title, body and category with bars so that one string comparison covers a whole notice;
// the last argument is not recorded.
class RecordingAttention final : public Attention {
 public:
  std::shared_ptr<AttentionState> restore(const std::optional<std::string>&) override { return nullptr; }
  void notify(Application&, const std::string& title, const std::string& body, std::string_view category,
              bool) override {
    notices.push_back(title + "|" + body + "|" + std::string(category));
  }
  std::vector<std::string> notices;
};

// Runs the restore on a task thread while this thread serves the main-thread requests.
std::expected<json::Value, std::string> restore(FakeApplication& app) {
  // The restore needs its main-thread tasks served before it can finish, so waiting on the future
  // without running them would hang.
  auto result = std::async(std::launch::async, [&app] { return restore_setup_window(app); });
  while (result.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) app.run_main_tasks();
  // Serves what was queued between the last round and the end of the restore.
  app.run_main_tasks();
  return result.get();
}

TEST(BridgeRestoreWindow, TheWindowIsRevealedAndAnUnfocusedOneAsksForAttention) {
  for (const bool grants : {true, false}) {
    FakeApplication app;
    auto window = std::make_shared<FakeWindow>();
    window->grants_focus = grants;
    auto attention = std::make_shared<RecordingAttention>();
    auto subsystems = std::make_shared<Subsystems>();
    subsystems->attention = attention;
    app.state().manage(subsystems);
    app.state().manage(std::make_shared<MainWebviewLookup>(
        MainWebviewLookup{[window](shell::Application&) -> std::shared_ptr<MainWebview> { return window; }}));
    const auto answer = restore(app);
    ASSERT_TRUE(answer) << answer.error();
    if (grants) {
      EXPECT_EQ(json::write_compact(*answer), R"({"visible":true,"focused":true,"attention_requested":false})");
      EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
      EXPECT_TRUE(attention->notices.empty());
    } else {
      EXPECT_EQ(json::write_compact(*answer), R"({"visible":true,"focused":false,"attention_requested":true})");
      // Attention is requested after the focus attempt, and only when that attempt left the window
      // unfocused; the notice goes out in the same case.
      EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus", "attention"}));
      EXPECT_EQ(attention->notices, (std::vector<std::string>{"Sign-in finished|Open Quillmesh from the tray icon to "
                                                              "continue setup.|auth_system_blocking"}));
    }
  }
}

TEST(BridgeRestoreWindow, NoWindowOrAnUninstallRefusesAndChangesNothing) {
  // Nothing is registered yet, so the lookup for the main window is absent and the restore
  // refuses.
  FakeApplication app;
  const auto none = restore(app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the main window is not open");
  auto window = std::make_shared<FakeWindow>();
  app.state().manage(std::make_shared<MainWebviewLookup>(
      MainWebviewLookup{[window](shell::Application&) -> std::shared_ptr<MainWebview> { return window; }}));
  auto services = std::make_shared<TrayServices>();
  // A usable window is registered by now, so this refusal comes from the flag alone, and the empty
  // call list shows that the window was not touched.
  services->uninstall_in_progress->store(true);
  app.state().manage(services);
  const auto uninstalling = restore(app);
  ASSERT_FALSE(uninstalling);
  EXPECT_EQ(uninstalling.error(), "an uninstall is in progress");
  EXPECT_TRUE(window->calls.empty());
}

}  // namespace
}  // namespace qm::tray::bridge
