/*
 * Tests the tray events watch command at three levels: the pure mapping from server URL to socket
 * URL, errors returned by an in-process call before a connection is made, and the real program run
 * against the fixture's service. The connected sandbox supplies the manifest, the bearer and that
 * service. Tests that push a signal or kill a parent first wait until the service sees a wake
 * connection, so they act on an open stream and not on one still starting.
 */
#include "cli/commands/tray_events.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"

extern char** environ;

namespace qm::cli {
namespace {

using std::chrono::milliseconds;

// The scheme picks ws or wss, the path and query are replaced, and the host is lowercased. A port
// is dropped only when it is the default of its own scheme: 443 goes with https but stays with
// http. Other schemes, an empty host and a port above 65535 give nullopt.
TEST(TrayEventsUrl, DerivedFromTheManifestUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> socket;
  };
  const std::vector<Case> cases = {
      {"https://svc.example.com/mcp", "wss://svc.example.com/tray/updates/socket"},
      {"https://svc.example.com:443/mcp", "wss://svc.example.com/tray/updates/socket"},
      {"https://svc.example.com:8443/a/b?x=1", "wss://svc.example.com:8443/tray/updates/socket"},
      {"http://127.0.0.1:5000/mcp", "ws://127.0.0.1:5000/tray/updates/socket"},
      {"http://host:80/mcp", "ws://host/tray/updates/socket"},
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

// The views point at the caller's characters, so pass literals or strings that outlive the vector.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

class TrayEventsCommand : public testing::ConnectedSandbox {};

// Each step leaves one condition unmet and expects its own message with exit code 2.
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
  sandbox.write("state/manifest.json", R"({"url":"ftp://host/mcp"})");
  CommandOutput out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: could not derive the wake-signal socket URL from the connected server.\n");
  EXPECT_EQ(out.exit_code, 2);
  // A manifest that parses but has no url counts as not connected.
  sandbox.write("state/manifest.json", R"({"workspace":"w"})");
  out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  EXPECT_EQ(out.exit_code, 2);
  // Points the manifest back at the live service, so the missing bearer is the only thing left to
  // fail.
  write_manifest(service->mcp_url(), "");
  sandbox.set_env("QM_TEST_BEARER", std::nullopt);
  out = cmd_tray_events(words({"watch", "--once"}), false);
  EXPECT_EQ(out.stderr_text, "error: no OAuth session available for the wake-signal stream — run 'quillmesh login'.\n");
  EXPECT_EQ(out.exit_code, 2);
  // Shows that none of the calls above got as far as requesting the socket.
  EXPECT_EQ(service->count("GET", "/tray/updates/socket"), 0U);
}

class E2eTrayEvents : public testing::ConnectedSandbox {
 protected:
  void SetUp() override { ConnectedSandbox::SetUp(); }
};

TEST_F(E2eTrayEvents, OnceRelaysOneSignal) {
  // The run below blocks until the program exits, so the signal has to come from a second thread.
  std::thread pusher([&] {
    if (service->wait_for_wake_connections(1, milliseconds(30000)))
      service->push_wake_text(R"({ "type":"wake", "x":2.0 })");
  });
  const auto result = testing::run({.argv = {QM_CLI_PROGRAM, "tray", "events", "watch", "--once", "--json"}});
  pusher.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Whitespace is stripped from the signal, but 2.0 keeps its spelling; passing it through a
  // double could print 2.
  EXPECT_EQ(result.out, "{\"schema\":1,\"type\":\"status\",\"status\":\"connected\"}\n{\"type\":\"wake\",\"x\":2.0}\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(E2eTrayEvents, RefusedUpgrade) {
  // A bearer is present, so the local check passes and the service rejects it: exit code 1 here,
  // not the 2 of a local error.
  sandbox.set_env("QM_TEST_BEARER", "expired-or-unknown");
  const auto result = testing::run({.argv = {QM_CLI_PROGRAM, "tray", "events", "watch", "--once"}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "{\"schema\":1,\"type\":\"status\",\"status\":\"connect_failed\",\"reason\":\"http_401\"}\n");
}

// The stream ends soon after its parent goes away: the test becomes the
// subreaper of a middle process that starts the watcher and is then killed.
TEST_F(E2eTrayEvents, EndsWhenItsParentDies) {
  // Makes the orphaned watcher a child of this process; otherwise waitpid could not collect its
  // exit status.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // ThreadSanitizer sleeps a second before a process exits; the watcher's
  // exit is measured without that pause. The environment is built before
  // fork, since the child of a threaded process may only exec.
  std::vector<std::string> env_text;
  std::string tsan_options = "atexit_sleep_ms=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // An inherited value is kept and placed first, so halt_on_error=1 becomes
    // halt_on_error=1:atexit_sleep_ms=0 and the later setting wins. The 13 is the length of the
    // matched prefix.
    if (text.starts_with("TSAN_OPTIONS=")) {
      tsan_options = std::string(text.substr(13)) + ":" + tsan_options;
    } else {
      env_text.emplace_back(text);
    }
  }
  env_text.push_back("TSAN_OPTIONS=" + tsan_options);
  std::vector<char*> envp;
  // These pointers reach into env_text, so it must not grow after this loop.
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  char* const argv[] = {const_cast<char*>(QM_CLI_PROGRAM), const_cast<char*>("tray"), const_cast<char*>("events"),
                        const_cast<char*>("watch"), nullptr};
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t watcher = ::fork();
    if (watcher == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::execve(QM_CLI_PROGRAM, argv, envp.data());
      ::_exit(127);
    }
    (void)!::write(pipe_fds[1], &watcher, sizeof watcher);
    // The middle process stays alive as the watcher's parent until it is killed, and never falls
    // through into the rest of the test.
    for (;;) ::pause();
  }
  ::close(pipe_fds[1]);
  pid_t watcher = 0;
  ASSERT_EQ(::read(pipe_fds[0], &watcher, sizeof watcher), static_cast<ssize_t>(sizeof watcher));
  ::close(pipe_fds[0]);
  ASSERT_TRUE(service->wait_for_wake_connections(1, milliseconds(30000)));

  ::kill(middle, SIGKILL);
  // Once this returns the middle process is gone and the watcher has been reparented, so the clock
  // starts at the right moment.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  const auto died = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;
  // The watch checks every 250 ms; the margin covers a loaded machine and sanitizers.
  while (std::chrono::steady_clock::now() - died < std::chrono::seconds(5)) {
    // WNOHANG returns 0 while the watcher still runs, which makes this a poll.
    if (::waitpid(watcher, &status, WNOHANG) == watcher) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - died);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Cleanup comes before the assertion, which would leave the function with the watcher still
  // running.
  if (!ended) {
    ::kill(watcher, SIGKILL);
    ::waitpid(watcher, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The 5 second loop only bounds the wait; this is the real limit. An exit after 1500 ms ends the
  // loop normally but fails here.
  EXPECT_LT(elapsed.count(), 1000) << "ended " << elapsed.count() << " ms after its parent";
  RecordProperty("exit_after_parent_ms", static_cast<int>(elapsed.count()));
}

}  // namespace
}  // namespace qm::cli
