// Damaged state records met as a user meets them: each one cut, made
// unreadable or refused by the service, then `status`, `doctor` and
// `env use` run on it; each names the file, what is wrong with it and the
// one command that repairs it, no advice moves the tools to another
// environment, and the advised command, run as written, repairs it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/tests/signin_fixture.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

const std::string kProgram = QM_CLI_PROGRAM;

class E2eDamagedRecords : public qm::testing::SandboxTest {
 protected:
  E2eDamagedRecords() {
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
    // The scheduler of automatic updates, recorded instead of run.
    const std::string systemctl = sandbox.write("fake/systemctl", "#!/bin/sh\nexit 0\n");
    ::chmod(systemctl.c_str(), 0755);
    sandbox.set_env("QM_SYSTEMCTL", systemctl);
    sandbox.set_env("QM_SCHEDULER", std::string("systemd"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_DRY_RUN", std::nullopt);
    sandbox.set_env("QM_QUIET", std::nullopt);
    sandbox.set_env("NO_COLOR", "1");
  }

  qm::testing::RunResult cli(const std::vector<std::string>& args) { return qm::testing::run_program(kProgram, args); }

  // Signs in with two tools set up, the way a user starts.
  void sign_in() {
    const auto r = cli({"login", "--server", service->mcp_url(), "--install-clients", "claude,codex"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  // The command that `text` advises in "run '<command>'" or "run: <command>",
  // as its words; empty when it advises none.
  static std::vector<std::string> advised_command(const std::string& text) {
    std::smatch m;
    std::string command;
    if (std::regex_search(text, m, std::regex(R"(run '(quillmesh [^']+)')"))) {
      command = m[1];
    } else if (std::regex_search(text, m, std::regex(R"(run: (quillmesh [^\n(;]+))"))) {
      command = m[1];
    }
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < command.size()) {
      const std::size_t end = command.find(' ', at);
      const std::string word = command.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (!word.empty()) words.push_back(word);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (!words.empty()) words.erase(words.begin());  // the program's own name
    while (!words.empty() && words.back().empty()) words.pop_back();
    return words;
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

// The same text in every place that names the damage: the file, its fault.
struct Damage {
  std::string name;
  std::function<void(qm::testing::Sandbox&)> damage;
  std::string named;             // what each report that names it says
  std::string remedy;            // the advice that goes with it
  std::vector<std::string> use;  // the `env use` run on it
  int use_exit = 0;
};

// A cut profile manifest, a registry that is not UTF-8 or is a directory, a
// cut automatic-update record: each through status, doctor, env use and the
// command that repairs it.
TEST_F(E2eDamagedRecords, EachDamagedRecordIsNamedWithTheCommandThatRepairsIt) {
  ASSERT_TRUE(service);
  const std::string state = sandbox.state_dir();
  const std::string url = service->mcp_url();
  const std::string profile = state + "/envs/legacy/manifest.json";
  const std::string registry = state + "/environments.json";
  const std::string autoupdate = state + "/autoupdate.json";
  const auto cut = [](const std::string& path) {
    return [path](qm::testing::Sandbox&) {
      std::string text = *read_file(path);
      text.resize(text.size() / 2);
      ASSERT_TRUE(write_file_atomic(path, text));
    };
  };
  // The sign-in that repairs the profile manifest replaces the session the
  // other cases start from, so it comes last.
  const std::vector<Damage> cases = {
      {"a registry that is not UTF-8",
       [&](qm::testing::Sandbox& box) {
         box.write("state/environments.json",
                   "{\"environments\":{\"team\":{\"mcpUrl\":\"http://127.0.0.1:9/mcp\",\"note\":\"caf\xe9\"}}}\n");
       },
       "it is not UTF-8 text (",
       "fix or remove " + registry,
       {"env", "use", "team"},
       2},
      {"a registry that cannot be read",
       [&](qm::testing::Sandbox&) { std::filesystem::create_directory(registry); },
       "it cannot be read (Is a directory)",
       "fix or remove " + registry,
       {"env", "use", "team"},
       2},
      {"a cut automatic-update record",
       cut(autoupdate),
       "the automatic-update record " + autoupdate + " is damaged (not a JSON object)",
       "run 'quillmesh update auto off' to write it again",
       {"env", "use", "legacy"},
       0},
      {"a cut profile manifest",
       cut(profile),
       "the environment manifest " + profile + " is damaged (not a JSON object)",
       "run 'quillmesh login --server " + url + "' to write it again",
       {"env", "use", "legacy"},
       1},
  };

  // Each case starts from the same signed-in machine, whose setup the
  // sign-in completed; this copy of quillmesh is not on PATH, which is no
  // breakage.
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const auto setup = cli({"setup", "status"});
  EXPECT_NE(setup.out.find("  exposure: not on PATH (quillmesh does not resolve on PATH)\n"), std::string::npos)
      << setup.out;
  EXPECT_NE(setup.out.find("  setup complete: true\n  claude: configured\n  codex: configured\n"), std::string::npos)
      << setup.out;
  const std::string saved = sandbox.path("saved");
  std::filesystem::create_directories(saved);
  for (const std::string& dir : {sandbox.home(), state}) {
    std::filesystem::copy(dir, saved + "/" + std::filesystem::path(dir).filename().string(),
                          std::filesystem::copy_options::recursive);
  }
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& dir : {sandbox.home(), state}) {
      std::filesystem::remove_all(dir);
      std::filesystem::copy(saved + "/" + std::filesystem::path(dir).filename().string(), dir,
                            std::filesystem::copy_options::recursive);
    }
    ASSERT_NO_FATAL_FAILURE(c.damage(sandbox));

    const auto status = cli({"status"});
    const std::string status_text = status.out + status.err;
    EXPECT_NE(status_text.find(c.named), std::string::npos) << status_text;
    EXPECT_EQ(status_text.find("env use production"), std::string::npos) << status_text;
    EXPECT_EQ(status_text.find("run 'quillmesh env use legacy'"), std::string::npos) << status_text;

    const auto doctor = cli({"doctor"});
    EXPECT_EQ(doctor.exit_code, 1) << doctor.out << doctor.err;
    EXPECT_NE(doctor.out.find(c.named), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find(c.remedy), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("env use production"), std::string::npos) << doctor.out;

    const auto use = cli(c.use);
    EXPECT_EQ(use.exit_code, c.use_exit) << use.out << use.err;
    if (c.use_exit != 0) {
      EXPECT_NE(use.err.find(c.named), std::string::npos) << use.err;
      EXPECT_EQ(use.err.find("unknown environment"), std::string::npos) << use.err;
      EXPECT_EQ(use.err.find("add it to"), std::string::npos) << use.err;
    }
    EXPECT_EQ(sandbox.read("state/active"), "legacy\n") << "the active environment changed";

    // The advice, run as written where it is a command, else done by hand.
    const std::vector<std::string> advised = advised_command(doctor.out.substr(doctor.out.find(c.named)));
    if (c.remedy.starts_with("run '")) {
      ASSERT_FALSE(advised.empty()) << doctor.out;
      const auto repaired = cli(advised);
      EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
    } else {
      std::filesystem::remove_all(registry);
    }
    EXPECT_EQ(sandbox.read("state/active"), "legacy\n");
    const auto again = cli({"doctor"});
    EXPECT_EQ(again.out.find(c.named), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("is damaged"), std::string::npos) << again.out;
    const auto back = cli({"env", "use", "legacy"});
    EXPECT_EQ(back.exit_code, 0) << back.out << back.err;
    for (const std::string& record : {profile, autoupdate}) {
      if (!std::filesystem::exists(record)) continue;
      EXPECT_TRUE(nlohmann::json::parse(*read_file(record), nullptr, false).is_object()) << record;
    }
  }
}

// The service refuses the session (its grant family revoked): setup says to
// sign in again, not to run itself again, and that advice works.
TEST_F(E2eDamagedRecords, ASessionTheServiceRefusedIsRepairedBySigningInAgain) {
  ASSERT_TRUE(service);
  // Signed in before any tool is set up: the setup provisions each one.
  const auto signed_in = cli({"login", "--server", service->mcp_url()});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err << signed_in.out;
  const std::string active = "state/envs/legacy/oauth.json";
  const auto session = nlohmann::json::parse(sandbox.read(active));
  service->revoke_family(session["family_id"].get<std::string>());
  const auto refused = cli({"setup", "apply", "--clients", "claude,codex"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  const std::string text = refused.out + refused.err;
  EXPECT_NE(text.find("the service refused the sign-in session; run 'quillmesh login', then 'quillmesh setup apply "
                      "--clients claude,codex'"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("again when the service answers"), std::string::npos) << text;
  const auto login = cli({"login"});
  EXPECT_EQ(login.exit_code, 0) << login.out << login.err;
  const auto applied = cli({"setup", "apply", "--clients", "claude,codex"});
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  EXPECT_EQ(applied.err.find("no credential yet"), std::string::npos) << applied.err;
}

// A registry that answers 404 to the active environment: installing or
// updating a skill says what the listing says, never to switch to the
// environment that is active already.
TEST_F(E2eDamagedRecords, SkillCommandsAgainstAMissingRegistryNameTheServer) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(sign_in());
  service->route("GET", "/api/skills", [](const qm::testing::DoubleRequest&) {
    return qm::testing::DoubleResponse::api_error(404, "not_found", "no such route");
  });
  const auto list = cli({"skills", "list"});
  EXPECT_EQ(list.exit_code, 1) << list.err;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"skills", "install", "review-tester"}, {"skills", "update"}}) {
    SCOPED_TRACE(args[1]);
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err.find("env use"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(list.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qm
