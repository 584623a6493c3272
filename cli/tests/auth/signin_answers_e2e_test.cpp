// What the built program says when the service or the local state is not
// what it should be: a URL that answers 404 to everything, a session file cut
// short, revocations the service did already (in its own words), and the
// short answers to a command line that names nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using qm::testing::DoubleRequest;
using qm::testing::DoubleResponse;

const std::string kProgram = QM_CLI_PROGRAM;
constexpr const char* kFamiliesCurrent = "/api/session/grant-families/current";

class E2eServiceAnswers : public qm::testing::SandboxTest {
 protected:
  E2eServiceAnswers() {
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    for (const char* name : {"NO_COLOR", "QM_QUIET", "QM_DRY_RUN", "QM_MCP_PROTOCOL_MODE"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }

  qm::testing::RunResult cli(const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    return qm::testing::run_program(kProgram, args, std::move(env));
  }

  void login(qm::testing::ServiceDouble& target) {
    const auto r = cli({"login", "--server", target.mcp_url()});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  std::string session_path() const { return sandbox.state_dir() + "/envs/legacy/oauth.json"; }
  std::string session_value(std::string_view key) const {
    const auto session = nlohmann::json::parse(sandbox.read("state/envs/legacy/oauth.json"), nullptr, false);
    return session.is_object() ? session.value(std::string(key), "") : "";
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

// Every path answers 404: neither `status` nor `doctor` takes that for an
// older server. An older server that does answer its own era stays healthy.
TEST_F(E2eServiceAnswers, AUrlThatAnswersNotFoundToEverythingIsNoServer) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login(*service));
  const auto not_found = [](const DoubleRequest&) {
    return DoubleResponse::json(404, json::Object{{"error", "not_found"}});
  };
  service->route("*", "/mcp", not_found);
  service->route("POST", "/mcp", not_found);
  service->route_prefix("*", "/", not_found);
  const std::string url = service->mcp_url();
  const std::string check =
      url +
      " answered HTTP 404 (not found) to the MCP requests: check the server URL, then sign in to the right one "
      "with 'quillmesh login --server https://<host>/mcp'.";

  const auto status = cli({"status"});
  EXPECT_NE(status.exit_code, 0) << status.out;
  EXPECT_EQ(status.out.find("ok   connected"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("state: healthy"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  server:        " + url + " (failed the connection check)\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find("  state: failed (client_endpoint_not_found). " + check + "\n"), std::string::npos)
      << status.out;
  EXPECT_NE(status.err.find("the Quillmesh service at " + url +
                            " answered the connection check with a failure (client_endpoint_not_found). " + check),
            std::string::npos)
      << status.err;

  const auto doctor = cli({"doctor"});
  EXPECT_EQ(doctor.exit_code, 1) << doctor.out;
  EXPECT_NE(doctor.out.find("  FAIL the Quillmesh service at " + url +
                            " answered the connection check with a failure (client_endpoint_not_found)"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find(check), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("all checks passed"), std::string::npos) << doctor.out;
}

TEST_F(E2eServiceAnswers, AnOlderServerThatAnswersItsOwnEraStaysHealthy) {
  auto older = qm::testing::start_double_with_workspaces();
  ASSERT_TRUE(older);
  older->set_mcp_era(qm::testing::McpEra::legacy);
  ASSERT_NO_FATAL_FAILURE(login(*older));
  const auto status = cli({"status"});
  EXPECT_NE(status.out.find("  ok   connected: " + older->mcp_url() + "\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  state: healthy (legacy; mode auto; fallback accepted)\n"), std::string::npos)
      << status.out;
  const auto doctor = cli({"doctor"});
  EXPECT_NE(doctor.out.find("  ok   the Quillmesh service at " + older->mcp_url() + " answered"), std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("client_endpoint_not_found"), std::string::npos) << doctor.out;
}

// A session file cut short: `logout` removes it and says so, and ends the
// server session when the access token in it is still whole.
TEST_F(E2eServiceAnswers, LogoutRemovesACutSessionFileAndRevokesWhatItCanRead) {
  ASSERT_TRUE(service);
  const std::string damaged =
      "warning: the session file " + session_path() + " is damaged (not a JSON object); removed it\n";
  struct Case {
    const char* name;
    bool token_whole;
    std::string err;
  };
  const Case cases[] = {
      {"cut inside the token", false,
       damaged + "warning: the file no longer holds a whole access token, so the server session could not be ended "
                 "from here; it ends when it expires\n"},
      {"cut after the token", true, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(login(*service));
    const std::string token = session_value("access_token");
    const std::string text = sandbox.read("state/envs/legacy/oauth.json");
    const auto at = text.find(token);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t keep = c.token_whole ? at + token.size() + 1 : 30;
    ASSERT_LT(keep, at + token.size() + (c.token_whole ? 2 : 0));
    sandbox.write("state/envs/legacy/oauth.json", text.substr(0, keep));

    const auto r = cli({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "signed out (legacy)\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(session_path()));
    EXPECT_EQ(service->is_valid_bearer(token), !c.token_whole);
    EXPECT_EQ(cli({"logout"}).out, "not signed in\n");
  }
}

// A family the service revoked already, in the words services use for it:
// a 404 for the family in any code, or the bearer refused as revoked. Either
// counts as done; a plain refusal of the bearer leaves the revocation owed
// until the service says it is done.
TEST_F(E2eServiceAnswers, RevocationsTheServiceDidAlready) {
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    std::optional<qm::testing::Fault> fault;
    bool revoked_before;  // the family is revoked at the service before logout
    bool names_revoked;   // the service answers "token_revoked" for a revoked bearer
    bool owed;
  };
  const std::string family_not_found = R"({"error":{"code":"grant_family_not_found","message":"No such family."}})";
  const Case cases[] = {
      {"404 grant_family_not_found", qm::testing::Fault{.status = 404, .body = family_not_found}, false, false, false},
      {"401 token_revoked", std::nullopt, true, true, false},
      {"401 invalid_token", std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service->clear_faults();
    service->set_forgets_revocations(!c.names_revoked);
    ASSERT_NO_FATAL_FAILURE(login(*service));
    const std::string family = session_value("family_id");
    if (c.fault) service->set_fault("DELETE", kFamiliesCurrent, *c.fault);
    if (c.revoked_before) service->revoke_family(family);
    const auto r = cli({"logout"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.owed ? "signed out (legacy); family revocation pending — retried automatically\n"
                            : "signed out (legacy)\n");
    EXPECT_EQ(r.err, "");
    const std::string marker = "state/envs/legacy/pending-revoke-" + family + ".json";
    EXPECT_EQ(fs::exists(sandbox.path(marker)), c.owed);
    if (!c.owed) continue;

    // Owed: `auth reconcile` keeps it while the bearer is only "invalid", and
    // drops it once the service says the token was revoked.
    const auto pending = cli({"auth", "reconcile", "--json"});
    const auto pending_doc = nlohmann::json::parse(pending.out, nullptr, false);
    ASSERT_TRUE(pending_doc.is_object()) << pending.out;
    EXPECT_EQ(pending_doc["pending"], nlohmann::json::array({family})) << pending.out;
    EXPECT_TRUE(fs::exists(sandbox.path(marker)));
    service->set_forgets_revocations(false);
    const auto done = cli({"auth", "reconcile"});
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_EQ(done.out, "revoked: " + family + "\n");
    EXPECT_FALSE(fs::exists(sandbox.path(marker)));
  }
}

// The short answers, through the program: a command line that names nothing
// points at the help in one line; damaged state files are named with what
// to do; the main help ends with what an installed program has.
TEST_F(E2eServiceAnswers, ShortAnswersNameWhatToDo) {
  ASSERT_TRUE(service);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> unknown = {
      {{"frob"}, 2, "", "error: unknown command: frob\nRun 'quillmesh help' for the list of commands.\n"},
      {{"auth", "frob"}, 2, "", "error: unknown command: auth frob\nRun 'quillmesh help auth' for its commands.\n"},
      {{"frob", "--help"},
       2,
       "",
       "error: unknown command: frob --help\nRun 'quillmesh help' for the list of commands.\n"},
  };
  for (const Case& c : unknown) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const auto main = cli({"help"});
  EXPECT_EQ(main.exit_code, 0);
  EXPECT_NE(main.out.find("\nMore: 'quillmesh help <command>' shows the options of one command.\n"), std::string::npos)
      << main.out;
  EXPECT_EQ(main.out.find("README"), std::string::npos) << main.out;

  // After "--", a word that looks like an option is an operand: it asks for no help.
  const auto help_asked = cli({"env", "use", "--help"});
  EXPECT_EQ(help_asked.exit_code, 0) << help_asked.err;
  EXPECT_TRUE(help_asked.out.starts_with("usage: quillmesh env use")) << help_asked.out;
  const auto operand = cli({"env", "use", "--", "--help"});
  EXPECT_EQ(operand.exit_code, 2) << operand.out;
  EXPECT_EQ(operand.out.find("usage: quillmesh env use"), std::string::npos) << operand.out;

  // Signed in with no coding tool connected, a workspace choice says so.
  ASSERT_NO_FATAL_FAILURE(login(*service));
  const auto chosen = cli({"workspace", "use", "beta"});
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  EXPECT_NE(chosen.out.find("Workspace: Beta \u2014 beta (ws_2)\nNo coding tool is connected yet; 'quillmesh setup "
                            "apply --clients <tools>' connects them to this workspace.\n"),
            std::string::npos)
      << chosen.out;
  EXPECT_EQ(chosen.out.find("Claude"), std::string::npos) << chosen.out;

  // Damaged state files are named, with the command that puts each right.
  const std::string session = sandbox.read("state/envs/legacy/oauth.json");
  sandbox.write("state/envs/legacy/oauth.json", session.substr(0, 30));
  const auto cut = cli({"workspace", "list"});
  EXPECT_NE(cut.exit_code, 0);
  const std::string session_problem = "the session file " + session_path() + " is damaged (not a JSON object)";
  EXPECT_EQ(cut.err.find("error: not signed in (no OAuth session): " + session_problem +
                         "; run 'quillmesh logout' to remove it, then 'quillmesh login' to sign in again.\n"),
            0U)
      << cut.err;
  const auto cut_doctor = cli({"doctor"});
  EXPECT_EQ(cut_doctor.exit_code, 1);
  EXPECT_NE(cut_doctor.out.find("  FAIL " + session_problem +
                                "\n     -> run 'quillmesh logout' to remove it, then 'quillmesh login' to sign in "
                                "again\n"),
            std::string::npos)
      << cut_doctor.out;
  sandbox.write("state/envs/legacy/oauth.json", session);

  const std::string manifest_problem =
      "the connection manifest " + sandbox.state_dir() + "/manifest.json is damaged (not a JSON object)";
  sandbox.write("state/manifest.json", "{\"url\": \"http");
  const auto broken = cli({"status"});
  EXPECT_NE(broken.err.find("warn not connected: " + manifest_problem +
                            "; run 'quillmesh login --server https://<host>/mcp' to write it again\n"),
            std::string::npos)
      << broken.err;
  const auto broken_doctor = cli({"doctor"});
  EXPECT_EQ(broken_doctor.exit_code, 1);
  EXPECT_NE(broken_doctor.out.find("  FAIL " + manifest_problem), std::string::npos) << broken_doctor.out;
}

}  // namespace
}  // namespace qm
