/*
 * Checks how the wake-signal watcher finds its socket, what it refuses before connecting, and how
 * the running program behaves. The URL table and the refusal cases call the functions in this
 * process, while the end-to-end tests start the real command line program against the local
 * service of the connected sandbox. The parent death test needs three processes: the test, a
 * middle process that is this test program started again, and the watcher. They share a pid file
 * whose path travels in an environment variable, and the middle process must be killed only after
 * the watcher's stream is open.
 */
#include "cli/commands/tray/tray_events.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_table.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

namespace qm::cli {
namespace {

using std::chrono::milliseconds;

TEST(TrayEventsUrl, DerivedFromTheManifestUrl) {
  struct Case {
    std::string url;
    // An empty value means that no socket URL can be derived from this address.
    std::optional<std::string> socket;
  };
  const std::vector<Case> cases = {
      {"https://svc.example.com/mcp", "wss://svc.example.com/tray/updates/socket"},
      {"https://svc.example.com:443/mcp", "wss://svc.example.com:443/tray/updates/socket"},
      {"https://svc.example.com:8443/a/b?x=1", "wss://svc.example.com:8443/tray/updates/socket"},
      {"http://127.0.0.1:5000/mcp", "ws://127.0.0.1:5000/tray/updates/socket"},
      {"http://host:80/mcp", "ws://host:80/tray/updates/socket"},
      {"http://host/a:b", "ws://host/tray/updates/socket"},
      {"http://[::1]/mcp", "ws://[::1]/tray/updates/socket"},
      {"http://host:443/mcp", "ws://host:443/tray/updates/socket"},
      {"HTTPS://Svc.Example.com/mcp", "wss://svc.example.com/tray/updates/socket"},
      {"http://[::1]:9000/mcp", "ws://[::1]:9000/tray/updates/socket"},
      {"ftp://host/mcp", std::nullopt},
      {"ws://host/mcp", std::nullopt},
      {"https:///mcp", std::nullopt},
      {"not a url", std::nullopt},
      {"http://host:99999/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_socket_url_for(c.url), c.socket) << c.url;
}

// The vector copies the views, not the characters, so callers must pass text that outlives the
// result, as string literals do.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

class TrayEventsCommand : public testing::ConnectedSandbox {};

// The refusals run from the words to the manifest to the session, and each setup gets one check
// further than the one before it.
TEST_F(TrayEventsCommand, ChecksBeforeTheStream) {
  struct Case {
    std::vector<std::string_view> words;
    std::string err;
    int code;
  };
  const std::vector<Case> cases = {
      {words({"list"}), "error: unknown tray events subcommand: list (try 'quillmesh tray events watch --help')\n", 2},
      {words({"watch", "--once", "--follow"}), "error: unknown flag for tray events watch: --follow\n", 2},
  };
  for (const auto& c : cases) {
    const CommandOutput out = cmd_tray_events(c.words, false);
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.exit_code, c.code);
  }
  // The command line reaches these texts: "tray events" alone, or with a
  // stray word or flag first, is not an unknown tray subcommand.
  for (const auto& [line, err] : std::vector<std::pair<std::vector<std::string_view>, std::string>>{
           {{"tray", "events"}, "error: unknown tray events subcommand:  (try 'quillmesh tray events watch --help')\n"},
           {{"tray", "events", "--once"},
            "error: unknown tray events subcommand: --once (try 'quillmesh tray events watch --help')\n"}}) {
    // The row is looked up from the same words the user would type, so a change in the command
    // table that sends them elsewhere fails here. The pointer is dereferenced right after, hence
    // the assertion.
    const CommandRow* row = find_command_row(line);
    ASSERT_NE(row, nullptr);
    const auto out = run_command_row(CommandCall{.row = *row, .args = line});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stderr_text, err);
    EXPECT_EQ(out->exit_code, 2);
  }
  // This manifest has a URL, but its scheme has no socket counterpart. The next one has no URL at
  // all and therefore counts as not connected.
  sandbox.write("state/manifest.json", R"({"url":"ftp://host/mcp"})");
  CommandOutput out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: could not derive the wake-signal socket URL from the connected server.\n");
  EXPECT_EQ(out.exit_code, 2);
  sandbox.write("state/manifest.json", R"({"workspace":"w"})");
  out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  EXPECT_EQ(out.exit_code, 2);
  // With a usable server address in the manifest, the missing bearer is the only reason left to
  // refuse.
  write_manifest(service->mcp_url(), "");
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: no OAuth session available for the wake-signal stream — run 'quillmesh login'.\n");
  EXPECT_EQ(out.exit_code, 2);
  // Even the last case, whose manifest names this running service, must be refused without a
  // request for the socket.
  EXPECT_EQ(service->count("GET", "/tray/updates/socket"), 0U);
}

class E2eTrayEvents : public testing::ConnectedSandbox {
 protected:
  void SetUp() override { ConnectedSandbox::SetUp(); }
};

TEST_F(E2eTrayEvents, OnceRelaysOneSignal) {
  // The run below blocks until the watcher exits, and with --once that takes a signal, so the push
  // has to come from another thread. It waits for the connection first, so that there is a
  // receiver for the signal.
  std::thread pusher([&] {
    if (service->wait_for_wake_connections(1, milliseconds(30000)))
      service->push_wake_text(R"({ "type":"wake", "x":2.0 })");
  });
  const auto result = testing::run({.argv = {QM_CLI_PROGRAM, "tray", "events", "watch", "--once", "--json"}});
  pusher.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The status line comes before the relayed signal. The signal loses its spaces but keeps the
  // number spelled 2.0, so it must not be rewritten as 2.
  EXPECT_EQ(result.out, "{\"schema\":1,\"type\":\"status\",\"status\":\"connected\"}\n{\"type\":\"wake\",\"x\":2.0}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(E2eTrayEvents, RefusedUpgrade) {
  // The bearer is present, so the command passes its local checks and the refusal comes from the
  // service. It is reported as a status line on stdout with exit code 1, not 2 as for the local
  // refusals.
  sandbox.set_env("QM_TEST_BEARER", "expired-or-unknown");
  const auto result = testing::run({.argv = {QM_CLI_PROGRAM, "tray", "events", "watch", "--once"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "{\"schema\":1,\"type\":\"status\",\"status\":\"connect_failed\",\"reason\":\"http_401\"}\n");
}

// The stream ends soon after its parent goes away: the test becomes the
// subreaper of a middle process (`TrayEventsChild.Middle`) that starts the
// watcher and is then killed.
TEST_F(E2eTrayEvents, EndsWhenItsParentDies) {
  // Once the middle process dies, Linux hands its orphaned child to the nearest subreaper. Without
  // this call the watcher would go to another process and the waitpid on it below would fail.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // ThreadSanitizer sleeps a second before a process exits; the watcher's
  // exit is measured without that pause.
  std::vector<std::string> env;
  std::string tsan_options = "atexit_sleep_ms=0";
  for (const auto& entry : current_environment()) {
    if (entry.starts_with("TSAN_OPTIONS=")) {
      // The prefix "TSAN_OPTIONS=" is 13 characters long. Inherited options go first because a
      // later setting wins: "halt_on_error=1" becomes "halt_on_error=1:atexit_sleep_ms=0". The old
      // entry is not copied, so the variable appears once in the new environment.
      tsan_options = entry.substr(13) + ":" + tsan_options;
    } else {
      env.push_back(entry);
    }
  }
  env.push_back("TSAN_OPTIONS=" + tsan_options);
  const std::string pid_file = sandbox.path("watcher.pid");
  env.push_back("QM_TRAY_CHILD_PID_FILE=" + pid_file);
  const std::vector<std::string> argv = testing::child_test_argv("TrayEventsChild.Middle");
  const std::optional<pid_t> started = start_process(ProcessSpec{.program = argv[0], .args = {argv[1]}, .env = env});
  ASSERT_TRUE(started);
  const pid_t middle = *started;
  pid_t watcher = 0;
  const bool reported = testing::wait_until(
      [&] {
        const auto text = read_file(pid_file);
        // A missing file or text that is not a number gives 0, which keeps the polling going.
        watcher = text ? static_cast<pid_t>(std::atoi(text->c_str())) : 0;
        return watcher > 0;
      },
      milliseconds(30000));
  // The middle process never ends by itself, so it is killed and reaped before the assertion
  // leaves the test.
  if (!reported) {
    ::kill(middle, SIGKILL);
    ::waitpid(middle, nullptr, 0);
  }
  ASSERT_TRUE(reported) << "the middle process did not start the watcher";
  // The parent must die while the stream is open, not while the watcher is still starting.
  ASSERT_TRUE(service->wait_for_wake_connections(1, milliseconds(30000)));

  // The stream is open and would stay open: the watcher ends only because
  // its parent went away. The watch checks every 250 ms; the generous limit
  // only keeps a broken watcher from hanging the test.
  const bool ran_until_its_parent_died = [&] {
    // Still the middle process's child: running, and not a zombie.
    std::ifstream stat("/proc/" + std::to_string(watcher) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The line has the form "1234 (name) S 1200 ...". The name may itself contain spaces or
    // parentheses, so the last ")" is the reliable mark, and the state letter stands two
    // characters after it.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  }();
  ::kill(middle, SIGKILL);
  // Reaping the middle process confirms its death, so the clock below starts only when the watcher
  // has really lost its parent.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  const auto died = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;
  while (std::chrono::steady_clock::now() - died < std::chrono::seconds(60)) {
    // WNOHANG returns at once while the watcher still runs, which lets the loop enforce its limit
    // of 60 seconds.
    if (::waitpid(watcher, &status, WNOHANG) == watcher) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - died);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // A watcher that outlived the limit is killed and reaped before the assertions, so it is not
  // left running after a failure.
  if (!ended) {
    ::kill(watcher, SIGKILL);
    ::waitpid(watcher, nullptr, 0);
  }
  EXPECT_TRUE(ran_until_its_parent_died) << "the watcher ended before its parent";
  ASSERT_TRUE(ended);
  // The watcher has to leave by itself with code 0; death by a signal does not count.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The time is only recorded with the test result and is not compared with a limit.
  RecordProperty("exit_after_parent_ms", static_cast<int>(elapsed.count()));
}

// The middle process of `EndsWhenItsParentDies`: starts the watcher, writes
// its pid to QM_TRAY_CHILD_PID_FILE and waits to be killed. Skipped unless
// started by that test.
TEST(TrayEventsChild, Middle) {
  const char* pid_file = std::getenv("QM_TRAY_CHILD_PID_FILE");
  // An ordinary run of the whole test program also reaches this test, and without the skip it
  // would wait forever.
  if (pid_file == nullptr) GTEST_SKIP() << "started only by the parent death test";
  const std::optional<pid_t> watcher =
      start_process(ProcessSpec{.program = QM_CLI_PROGRAM, .args = {"tray", "events", "watch"}});
  ASSERT_TRUE(watcher);
  // The atomic write means the polling test sees either no file or the whole pid, never its first
  // digits.
  ASSERT_TRUE(write_file_atomic(pid_file, std::to_string(*watcher)));
  // pause returns after a handled signal, hence the loop. This process must neither exit nor stop
  // the watcher itself, because its sudden death is what the test is about.
  for (;;) ::pause();
}

}  // namespace
}  // namespace qm::cli
