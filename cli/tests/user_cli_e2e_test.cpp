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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/live_run.hpp"
#include "cli/tests/signin_fixture.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::LiveRun;
const std::string kProgram = QM_CLI_PROGRAM;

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
  // The tests' shorter deadline: the check would otherwise wait 10 s.
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "5000");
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
  // It answered, with a failure: said so, not that it did not answer.
  EXPECT_NE(down.err.find("  warn the Quillmesh service at " + service->mcp_url() +
                          " answered the connection check with a failure"),
            std::string::npos)
      << down.err;
  EXPECT_NE(down.out.find(service->mcp_url() + " (failed the connection check)\n"), std::string::npos) << down.out;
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

// A service that accepts and never answers: each read ends within its one
// deadline for the whole command, says what it waits for after a second,
// and names what did not answer; machine forms print no waiting line.
TEST_F(E2eUserCli, AHungServiceGetsAWaitingLineAndOneDeadlinePerCommand) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  const std::string markdown = sandbox.write("notes/a.md", "# A\n\nText.\n");
  service->set_hung(true);
  // A short deadline keeps the run short; each request's own limit is 20 s
  // or more, so a command that waited request by request would not end. The
  // waiting line comes once a request has waited a second: the deadline
  // leaves a slow machine's start-up seconds before that.
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "5000");
  const std::string waiting = "checking " + service->mcp_url() + "\xE2\x80\xA6\n";
  struct Case {
    std::vector<std::string> args;
    std::string waiting_line;
  };
  const std::vector<Case> cases = {
      {{"status"}, waiting},
      {{"workspace", "list"}, waiting},
      {{"rooms", "list"}, waiting},
      {{"skills", "list"}, "checking " + service->base_url() + "/api/skills\xE2\x80\xA6\n"},
      {{"docs", "import", markdown, "--no-folder"}, waiting},
  };
  // The machine form prints no waiting line; it waits beside the others.
  LiveRun json_status({"status", "--json"});
  ASSERT_TRUE(json_status.started());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    LiveRun run(c.args);
    ASSERT_TRUE(run.started());
    // The line comes while the command still waits, not with its result.
    EXPECT_TRUE(run.wait_for(c.waiting_line, true, std::chrono::seconds(30))) << run.err();
    EXPECT_TRUE(run.running());
    EXPECT_EQ(run.finish(std::chrono::seconds(60)), 1) << run.err();
    EXPECT_EQ(run.err().find(c.waiting_line), run.err().rfind(c.waiting_line)) << "one line per URL: " << run.err();
    if (c.args[0] != "status") {
      EXPECT_NE(run.err().find(" did not answer within the command's 5 second limit.\n"), std::string::npos)
          << run.err();
    }
  }
  EXPECT_NE(json_status.finish(std::chrono::seconds(60)), -1) << json_status.err();
  EXPECT_EQ(json_status.err().find("checking "), std::string::npos) << json_status.err();
  const auto document = json::parse(json_status.out());
  EXPECT_TRUE(document && document->is_object()) << json_status.out();

  // Answering again, the same commands print no waiting line.
  service->set_hung(false);
  const auto listed = cli({"workspace", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err.find("checking "), std::string::npos) << listed.err;
}

// Signed in, a login to another server is refused with a way that works;
// signed out, the same login makes that server's environment. The status,
// the inbox and the sign-in's own output say where the user stands.
TEST_F(E2eUserCli, ASignedOutUserSignsInToAnotherServer) {
  ASSERT_TRUE(service);
  auto other = qm::testing::start_double_with_workspaces();
  ASSERT_TRUE(other);
  const auto first = cli({"login", "--server", service->mcp_url()});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The sign-in URL is shown once, on standard error, before the wait.
  EXPECT_EQ(first.out.find("/authorize?"), std::string::npos) << first.out;
  EXPECT_NE(first.err.find("/authorize?"), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("/authorize?"), first.err.rfind("/authorize?")) << first.err;

  const auto connected = [&]() -> std::optional<std::pair<bool, std::string>> {
    const auto r = cli({"status", "--json"});
    const auto document = json::parse(r.out);
    if (!document || !document->is_object()) return std::nullopt;
    const json::Value* flag = document->find("connected");
    const json::Value* url = document->find("url");
    if (flag == nullptr || !flag->is_bool() || url == nullptr || !url->is_string()) return std::nullopt;
    return std::pair<bool, std::string>{flag->as_bool(), std::string(url->as_string())};
  };
  EXPECT_EQ(connected(), (std::pair<bool, std::string>{true, service->mcp_url()}));

  const auto refused = cli({"login", "--server", other->mcp_url()});
  EXPECT_EQ(refused.exit_code, 2) << refused.out;
  EXPECT_NE(refused.err.find("Run 'quillmesh logout' and then 'quillmesh login --server " + other->mcp_url() +
                             "' to sign in to it as a new environment, or pass --server " + service->mcp_url() + "."),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("environments.json"), std::string::npos) << refused.err;
  EXPECT_EQ(other->tokens_issued(), 0U);

  ASSERT_EQ(cli({"logout"}).exit_code, 0);
  EXPECT_EQ(connected(), (std::pair<bool, std::string>{false, service->mcp_url()}));
  const auto inbox = cli({"inbox"});
  EXPECT_EQ(inbox.exit_code, 2);
  EXPECT_EQ(inbox.err, "error: not signed in (no OAuth session); run 'quillmesh login' to sign in.\n");

  const auto moved = cli({"login", "--server", other->mcp_url()});
  ASSERT_EQ(moved.exit_code, 0) << moved.err << moved.out;
  EXPECT_EQ(connected(), (std::pair<bool, std::string>{true, other->mcp_url()}));
  EXPECT_GT(other->tokens_issued(), 0U);
  const auto listed = cli({"workspace", "list"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_GT(other->count("POST", "/mcp"), 0U);
}

// Help answers on standard output for every topic the main help names; a
// topic or a family typed wrong or alone says so on standard error; a
// command followed only by --help shows that command's help, and inside a
// docs import line the docs family reads its own words.
TEST_F(E2eUserCli, HelpAndUsageAnswerWhereTheUserLooks) {
  const std::string markdown = sandbox.write("notes/a.md", "# A\n");
  const std::string folder = sandbox.path("notes");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_start;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"help", "workspace"}, 0, "usage: quillmesh workspace\n", ""},
      {{"workspace", "--help"}, 0, "usage: quillmesh workspace\n", ""},
      {{"workspace"}, 2, "", "error: workspace needs a subcommand\nusage: quillmesh workspace\n"},
      {{"help", "installation"}, 0, "usage: quillmesh installation\n  quillmesh installation repair-homebrew-cask", ""},
      {{"help", "redact"}, 0, "usage: quillmesh redact\n  quillmesh redact\n", ""},
      {{"help", "serve"}, 0, "usage: quillmesh serve\n  quillmesh serve --stdio\n", ""},
      {{"help", "nothing"}, 2, "", "error: no help topic 'nothing'; run 'quillmesh help' for the list of commands\n"},
      {{"tray"}, 2, "", "error: tray needs a subcommand\nusage: quillmesh tray\n"},
      {{"docs", "--help"}, 0, "usage: quillmesh docs\n", ""},
      {{"docs", "-h"}, 0, "usage: quillmesh docs\n", ""},
      {{"docs", "import", "--help"}, 0, "usage: quillmesh docs import\n", ""},
      {{"update", "--help"}, 0, "usage: quillmesh update\n  quillmesh update [--dry-run]", ""},
      {{"tray", "status", "-h"}, 0, "usage: quillmesh tray status\n", ""},
      {{"docs", "import", markdown, "--no-folder", "-h"},
       2,
       "",
       "error: docs import accepts exactly one path or '-'.\n"},
      {{"docs", "import", markdown, "--help"}, 2, "", "error: unknown flag for docs import: --help\n"},
      {{"docs", "import", folder, "--no-folder"},
       2,
       "",
       "error: " + folder + " is a folder: 'quillmesh docs import " + folder +
           " --recursive' imports it (without --folder, --no-folder, --title or --working).\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.args) shown += " " + word;
    SCOPED_TRACE(shown);
    const auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
  // The main help's last paragraph points at what an installed program has:
  // its own help, not a file of the source tree.
  const auto main = cli({"--help"});
  EXPECT_NE(main.out.find("\nMore: 'quillmesh help <command>' shows the options of one command.\n"), std::string::npos)
      << main.out;
  EXPECT_EQ(main.out.find("README"), std::string::npos) << main.out;
}

// An argument of 100,000 bytes is cut in the error that echoes it, for a
// usage error and a failure alike; a short one is shown whole.
TEST_F(E2eUserCli, AHugeArgumentIsCutInItsError) {
  const std::string huge(100000, 'a');
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status", huge}, {"workspace", "use", huge}, {"frobnicate-" + huge}, {"help", huge}}) {
    const auto r = cli(args);
    EXPECT_NE(r.exit_code, 0) << args[0];
    EXPECT_LT(r.err.size() + r.out.size(), 8000U) << args[0];
    EXPECT_NE(r.err.find(std::string(40, 'a') + "\xE2\x80\xA6 ("), std::string::npos)
        << args[0] << ": " << r.err.substr(0, 300);
  }
  const auto shorter = cli({"status", "--bogus"});
  EXPECT_EQ(shorter.exit_code, 2);
  EXPECT_NE(shorter.err.find("--bogus"), std::string::npos) << shorter.err;
}

// A skill registry the service does not have (HTTP 404) is not answered
// with a switch to the environment that is already active.
TEST_F(E2eUserCli, SkillsListWithoutARegistryNamesTheServerNotTheActiveEnvironment) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login());
  service->route("GET", "/api/skills", [](const qm::testing::DoubleRequest&) {
    return qm::testing::DoubleResponse::api_error(404, "not_found", "no such route");
  });
  const auto r = cli({"skills", "list"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err.find("env use"), std::string::npos) << r.err;
  EXPECT_EQ(r.err,
            "error: the service has no skill registry in the active environment 'legacy' (HTTP 404).\n"
            "         Sign in to the right server with 'quillmesh login --server https://<host>/mcp'.\n");
}

// The tray's dry run and the tray-owned toolkit's `update --dry-run` read the
// feed's small files with the real run's checks: each names the release it
// would install, or says why the real run would refuse (exit 1), and nothing
// is installed or downloaded either way.
TEST_F(E2eUserCli, TrayInstallDryRunRefusesWhereTheRealRunRefuses) {
  ASSERT_TRUE(service);
  sandbox.set_env("QM_TRAY_BASE_URL", service->base_url() + "/feed");
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", "1");
  const auto missing = cli({"tray", "install", "--format", "appimage", "--dry-run"});
  EXPECT_EQ(missing.exit_code, 1) << missing.out;
  EXPECT_NE(missing.err.find("error: download failed: " + service->base_url() + "/feed/SHA256SUMS ("),
            std::string::npos)
      << missing.err;
  EXPECT_NE(missing.err.find("error: the install would stop at the check above; nothing would be installed.\n"),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out.find("Dry run complete"), std::string::npos) << missing.out;

  // The asset the dry run names for this machine, listed in the feed.
  const std::string marker = "  asset:   ";
  const auto at = missing.out.find(marker);
  ASSERT_NE(at, std::string::npos) << missing.out;
  const std::string asset =
      missing.out.substr(at + marker.size(), missing.out.find(' ', at + marker.size()) - (at + marker.size()));
  service->publish_files("/feed", {{"SHA256SUMS", std::string(64, 'c') + "  other.deb\n"}, {"VERSION", "0.9.1\n"}});
  const auto unlisted = cli({"tray", "install", "--format", "appimage", "--dry-run"});
  EXPECT_EQ(unlisted.exit_code, 1);
  EXPECT_NE(unlisted.err.find("SHA256SUMS has no usable entry for " + asset), std::string::npos) << unlisted.err;

  service->publish_files("/feed", {{"SHA256SUMS", std::string(64, 'c') + "  " + asset + "\n"}, {"VERSION", "0.9.1\n"}});
  const auto offered = cli({"tray", "install", "--format", "appimage", "--dry-run"});
  EXPECT_EQ(offered.exit_code, 0) << offered.err;
  EXPECT_NE(offered.out.find("  [dry-run] the feed offers release 0.9.1 (" + asset +
                             ", verified only by SHA256SUMS: an unsigned mirror, allowed by "
                             "QM_TRAY_ALLOW_UNSIGNED_MIRROR=1)\n"),
            std::string::npos)
      << offered.out;
  EXPECT_EQ(service->count("GET", "/feed/" + asset), 0U);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("home/.local/opt")));
}

}  // namespace
}  // namespace qm
