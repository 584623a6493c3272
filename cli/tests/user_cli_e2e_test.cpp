// The built program as a user meets it at a terminal, against the service
// double: lines that arrive while the work still runs, a sign-in that shows
// its URL before it waits, QM_DRY_RUN refusals, a doctor and a status that
// fail when the service does, and colour only where a terminal shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

const std::string kProgram = QM_CLI_PROGRAM;

// The program running with its standard output and standard error on two
// pipes (or standard output on a terminal), read as the lines come.
class LiveRun {
 public:
  explicit LiveRun(const std::vector<std::string>& args, bool stdout_on_terminal = false) {
    ProcessSpec spec{.program = kProgram, .args = args};
    UniqueFd terminal_side;
    if (stdout_on_terminal) {
      int master = -1;
      int slave = -1;
      if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
      ::fcntl(master, F_SETFD, FD_CLOEXEC);
      ::fcntl(slave, F_SETFD, FD_CLOEXEC);
      m_out = UniqueFd(master);
      terminal_side = UniqueFd(slave);
      const char* terminal = ::ttyname(slave);
      if (terminal == nullptr) return;
      // The program's standard output is the terminal; its standard error stays a pipe.
      spec.capture_stdout = false;
      spec.stdout_file = terminal;
    }
    auto child = spawn_piped_process(spec);
    if (!child) return;
    m_pid = child->pid;
    if (!stdout_on_terminal) m_out = std::move(child->stdout_pipe);
    m_err = std::move(child->stderr_pipe);
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
  ~LiveRun() {
    if (m_pid > 0 && !m_status) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
  }

  [[nodiscard]] bool started() const { return m_pid > 0; }
  [[nodiscard]] const std::string& out() const { return m_out_text; }
  [[nodiscard]] const std::string& err() const { return m_err_text; }

  // Reads until `text` shows on standard output (or standard error), the
  // program ends, or `deadline` passes; whether it showed.
  bool wait_for(std::string_view text, bool on_stderr, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    const std::string& seen = on_stderr ? m_err_text : m_out_text;
    while (seen.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) break;
    }
    return seen.find(text) != std::string::npos;
  }

  // Whether the program is still running.
  [[nodiscard]] bool running() {
    if (m_status) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = status;
      return false;
    }
    return true;
  }

  // Reads everything to the end and returns the exit code (-1 after a signal).
  int finish(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(left)) break;
    }
    if (!m_status) {
      int status = 0;
      if (::waitpid(m_pid, &status, 0) == m_pid) m_status = status;
    }
    return m_status && WIFEXITED(*m_status) ? WEXITSTATUS(*m_status) : -1;
  }

 private:
  // One poll over both streams; false once both ended or the wait passed.
  bool read_some(std::chrono::milliseconds wait) {
    UniqueFd* streams[2] = {&m_out, &m_err};
    pollfd fds[2] = {{m_out.get(), POLLIN, 0}, {m_err.get(), POLLIN, 0}};
    if (m_out.get() < 0 && m_err.get() < 0) return false;
    if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return false;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      UniqueFd& fd = *streams[i];
      if (fd.get() < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? m_out_text : m_err_text).append(buffer, static_cast<std::size_t>(n));
        any = true;
      } else {
        fd.reset();
      }
    }
    return any || m_out.get() >= 0 || m_err.get() >= 0;
  }

  pid_t m_pid = -1;
  UniqueFd m_out;
  UniqueFd m_err;
  std::string m_out_text;
  std::string m_err_text;
  std::optional<int> m_status;
};

class E2eUserCli : public qm::testing::SandboxTest {
 protected:
  E2eUserCli() {
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    sandbox.set_env("NO_COLOR", std::nullopt);
    sandbox.set_env("QM_QUIET", std::nullopt);
    sandbox.set_env("QM_DRY_RUN", std::nullopt);
  }

  qm::testing::RunResult cli(std::vector<std::string> args,
                             std::chrono::milliseconds deadline = std::chrono::milliseconds(120000)) {
    qm::testing::RunSpec request;
    request.argv = {kProgram};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.deadline = deadline;
    return qm::testing::run(request);
  }

  void login() {
    const auto r = cli({"login", "--server", service->mcp_url()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  // The session file of the active environment.
  [[nodiscard]] std::string session_path() const {
    const std::string active = sandbox.read("state/active");
    const std::string name = active.substr(0, active.find('\n'));
    return sandbox.state_dir() + "/envs/" + name + "/oauth.json";
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

// A tray install whose feed never answers has shown its first line already:
// the lines go out as the work happens, not when the command ends.
TEST_F(E2eUserCli, TrayInstallShowsItsProgressBeforeTheFeedAnswers) {
  ASSERT_TRUE(service);
  service->route_prefix("GET", "/feed/",
                        [](const qm::testing::DoubleRequest&) { return qm::testing::DoubleResponse::held(); });
  sandbox.set_env("QM_TRAY_BASE_URL", service->base_url() + "/feed");
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", "1");
  LiveRun run({"tray", "install", "--format", "appimage"});
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(run.wait_for("Installing the Quillmesh tray app", false, std::chrono::seconds(30)))
      << "stdout: " << run.out() << "\nstderr: " << run.err();
  EXPECT_TRUE(run.running());
  EXPECT_TRUE(qm::testing::wait_until([&] { return service->count("GET", "/feed/SHA256SUMS") > 0; }));
}

// With standard output on a terminal and standard error on a pipe, the error
// line written to the pipe carries no colour codes; the terminal's lines may.
TEST_F(E2eUserCli, ColourFollowsTheStreamThatCarriesTheLine) {
  LiveRun run({"tray", "repair", "--bogus"}, true);
  ASSERT_TRUE(run.started());
  EXPECT_EQ(run.finish(std::chrono::seconds(60)), 2);
  EXPECT_EQ(run.err(), "error: unknown flag for tray repair: --bogus\n");
}

// Sign-in with a browser that starts and never reaches the page: the URL and
// the waiting line are on standard error while the program waits.
TEST_F(E2eUserCli, LoginShowsTheUrlAndThatItWaitsBeforeWaiting) {
  ASSERT_TRUE(service);
  sandbox.set_env("BROWSER", "/bin/true");
  LiveRun run({"login", "--server", service->mcp_url()});
  ASSERT_TRUE(run.started());
  EXPECT_TRUE(run.wait_for("(press Ctrl-C to cancel)", true, std::chrono::seconds(30))) << run.err();
  EXPECT_TRUE(run.running());
  EXPECT_NE(run.err().find("Open this URL to sign in: " + service->base_url() + "/authorize?"), std::string::npos)
      << run.err();
  EXPECT_EQ(run.out(), "");
}

// QM_DRY_RUN=1 is a preview: commands without one refuse instead of signing
// in or out; read-only commands run as usual.
TEST_F(E2eUserCli, DryRunVariableStopsLoginAndLogout) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string path = session_path();
  const std::string session = sandbox.read(std::filesystem::relative(path, sandbox.root()).string());
  ASSERT_FALSE(session.empty());
  sandbox.set_env("QM_DRY_RUN", "1");
  const std::size_t tokens_before = service->tokens_issued();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"logout"}, std::vector<std::string>{"login", "--server", service->mcp_url()},
        std::vector<std::string>{"auth", "reconcile"}}) {
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, "error: this command does not support --dry-run\n") << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  EXPECT_EQ(sandbox.read(std::filesystem::relative(path, sandbox.root()).string()), session);
  EXPECT_EQ(service->tokens_issued(), tokens_before);
  const auto listed = cli({"env", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
}

// The doctor asks the service once, within its deadline: a service that
// never answers, or one that no longer knows the session, is a failed check.
TEST_F(E2eUserCli, DoctorFailsWhenTheServiceHangsOrRefusesTheSession) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const auto healthy = cli({"doctor"});
  EXPECT_NE(healthy.out.find("  ok   the Quillmesh service at " + service->mcp_url() + " answered"), std::string::npos)
      << healthy.out;

  service->route("*", "/mcp", [](const qm::testing::DoubleRequest&) { return qm::testing::DoubleResponse::held(); });
  const auto hung = cli({"doctor"});
  EXPECT_EQ(hung.exit_code, 1) << hung.out;
  EXPECT_NE(hung.out.find("  FAIL the Quillmesh service at " + service->mcp_url() + " did not answer"),
            std::string::npos)
      << hung.out;
  EXPECT_EQ(hung.out.find("doctor: all checks passed."), std::string::npos) << hung.out;
}

TEST_F(E2eUserCli, DoctorFailsWhenTheServiceRevokedTheSession) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const auto session = json::parse(sandbox.read(std::filesystem::relative(session_path(), sandbox.root()).string()));
  ASSERT_TRUE(session && session->is_object());
  const json::Value* family = session->find("family_id");
  ASSERT_TRUE(family != nullptr && family->is_string());
  service->revoke_family(family->as_string());
  const auto refused = cli({"doctor"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  EXPECT_NE(refused.out.find("  FAIL the Quillmesh service at " + service->mcp_url()), std::string::npos)
      << refused.out;
  EXPECT_EQ(refused.out.find("doctor: all checks passed."), std::string::npos) << refused.out;
}

// "ok connected" only for a signed-in session that the service answers;
// otherwise the report says why on standard error.
TEST_F(E2eUserCli, StatusSaysConnectedOnlyWhenItIs) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const auto connected = cli({"status"});
  EXPECT_NE(connected.out.find("  ok   connected: " + service->mcp_url() + "\n"), std::string::npos) << connected.out;

  service->route("*", "/mcp",
                 [](const qm::testing::DoubleRequest&) { return qm::testing::DoubleResponse::text(503, "down"); });
  const auto down = cli({"status"});
  EXPECT_EQ(down.out.find("ok   connected"), std::string::npos) << down.out;
  EXPECT_NE(down.err.find("  warn the Quillmesh service at " + service->mcp_url() + " did not answer"),
            std::string::npos)
      << down.err;
  if (down.exit_code != 0) {
    EXPECT_FALSE(down.err.empty());
  }

  const auto out = cli({"logout"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const auto signed_out = cli({"status"});
  EXPECT_EQ(signed_out.out.find("ok   connected"), std::string::npos) << signed_out.out;
  EXPECT_NE(signed_out.err.find("  warn not signed in to " + service->mcp_url()), std::string::npos) << signed_out.err;

  // A manifest of a schema this version does not know is named, with the schema.
  std::string manifest = sandbox.read("state/manifest.json");
  const std::size_t at = manifest.find("\"schema\": 1");
  ASSERT_NE(at, std::string::npos) << manifest;
  manifest.replace(at, 11, "\"schema\": 99");
  sandbox.write("state/manifest.json", manifest);
  const auto unknown = cli({"status"});
  EXPECT_NE(unknown.err.find(sandbox.state_dir() + "/manifest.json uses schema 99, which this version"),
            std::string::npos)
      << unknown.err;
}

// A needs-you feed the service does not have (HTTP 404) is not answered with
// a switch to the environment that is already active.
TEST_F(E2eUserCli, InboxWithoutAFeedAdvisesAStepThatChangesSomething) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->route_prefix("GET", "/api/workspaces/", [](const qm::testing::DoubleRequest&) {
    return qm::testing::DoubleResponse::api_error(404, "not_found", "no such route");
  });
  const auto r = cli({"inbox"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.err.find("env use"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no needs-you feed for workspace 'acme'"), std::string::npos) << r.err;
}

// A manifest of a schema this version does not know stops the commands that
// work from it, naming the file and the schema, and changes no file; the
// commands that diagnose or replace it still run.
TEST_F(E2eUserCli, ManifestsOfAnUnknownSchemaAreRefusedByTheCommandsThatReadThem) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string active = sandbox.read("state/active");
  const std::string profile = "state/envs/" + active.substr(0, active.find('\n')) + "/manifest.json";
  const std::string connection_text = sandbox.read("state/manifest.json");
  const std::string profile_text = sandbox.read(profile);
  struct Case {
    std::string file;
    std::string schema;
  };
  const std::vector<Case> cases = {
      {"state/manifest.json", "99"}, {"state/manifest.json", "1.0"}, {"state/manifest.json", "\"1\""}, {profile, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " schema " + c.schema);
    sandbox.write("state/manifest.json", connection_text);
    sandbox.write(profile, profile_text);
    std::string text = sandbox.read(c.file);
    const std::size_t at = text.find("\"schema\": 1");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 11, "\"schema\": " + c.schema);
    sandbox.write(c.file, text);
    const std::string named =
        sandbox.root() + "/" + c.file + " uses schema " + c.schema + ", which this version of quillmesh does not know";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"inbox"}, {"workspace", "list"}, {"skills", "list"}, {"env", "use", "production"}, {"rooms", "list"}}) {
      const auto r = cli(args);
      EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.err << r.out;
      EXPECT_EQ(r.err, "error: " + named + "; update quillmesh, or remove the file and run 'quillmesh login'\n")
          << args[0];
    }
    const auto json = cli({"inbox", "--json"});
    const auto document = json::parse(json.out);
    ASSERT_TRUE(document && document->is_object()) << json.out;
    const json::Value* error = document->find("error");
    ASSERT_TRUE(error && error->is_string()) << json.out;
    EXPECT_NE(std::string(error->as_string()).find(named), std::string::npos) << json.out;
    EXPECT_EQ(sandbox.read(c.file), text);
    // The diagnosis runs and is not refused.
    const auto status = cli({"status"});
    EXPECT_EQ(status.err.find("error: " + named), std::string::npos) << status.err;
  }
  sandbox.write("state/manifest.json", connection_text);
  sandbox.write(profile, profile_text);
  EXPECT_EQ(cli({"workspace", "list"}).exit_code, 0);
}

}  // namespace
}  // namespace qm
