// The session and credential states that `status`, `doctor`, `setup status`
// and `setup apply` print, run with the built program against the service
// double: they say what the service last answered, not what the local
// records alone suggest.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "core/base/json.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using qm::testing::Fault;
using namespace std::chrono_literals;

constexpr std::string_view kGrants = "/api/session/harness-grants";

class CredentialStates : public qm::testing::ClaudeAndCodexUserTest {
 protected:
  CredentialStates() : ClaudeAndCodexUserTest(QM_CLI_PROGRAM) {}

  // The active environment's session file.
  std::string session_file() {
    std::string active = sandbox.read("state/active");
    while (!active.empty() && active.back() == '\n') active.pop_back();
    return "state/envs/" + active + "/oauth.json";
  }

  // The credential state `--json` output `text` gives `tool`, under
  // `clients` (status) or `tools` (setup status).
  static std::string credential_state(const std::string& text, const std::string& tool) {
    const auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return "<not json>";
    const json::Value* row = nullptr;
    if (const json::Value* clients = doc->find("clients"); clients != nullptr && clients->is_object()) {
      row = clients->find(tool);
    } else if (const json::Value* tools = doc->find("tools"); tools != nullptr && tools->is_array()) {
      for (const json::Value& entry : tools->as_array()) {
        const json::Value* key = entry.find("tool");
        if (key != nullptr && key->is_string() && key->as_string() == tool) row = &entry;
      }
    }
    const json::Value* credential = row != nullptr ? row->find("credential") : nullptr;
    const json::Value* state = credential != nullptr ? credential->find("state") : nullptr;
    return state != nullptr && state->is_string() ? std::string(state->as_string()) : "<none>";
  }

  // One command's words: what it must say and what it must not.
  struct Words {
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };

  void expect_words(const std::vector<Words>& table) {
    for (const Words& c : table) {
      const auto r = cli(c.args);
      const std::string all = r.out + r.err;
      std::string name;
      for (const std::string& arg : c.args) name += arg + " ";
      EXPECT_EQ(r.exit_code, c.exit_code) << name << "\n" << all;
      for (const std::string& text : c.says)
        EXPECT_NE(all.find(text), std::string::npos) << name << text << "\n" << all;
      for (const std::string& text : c.never)
        EXPECT_EQ(all.find(text), std::string::npos) << name << text << "\n" << all;
    }
  }
};

// The sign-in's grant family revoked at the service (as "sign out this
// computer" on the web does): once a report has asked the service, no
// command calls the session valid or a tool signed in, each says to sign in
// again first, and `setup apply` does not call the setup complete. A new
// sign-in puts everything right.
using E2eRefusedSession = CredentialStates;
TEST_F(E2eRefusedSession, EveryReportSaysRefusedAndAdvisesASignInFirst) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login({"--install-clients", "claude,codex"}));
  const auto session = json::parse(sandbox.read(session_file()));
  ASSERT_TRUE(session && session->find("family_id")) << sandbox.read(session_file());
  service->revoke_family(session->find("family_id")->as_string());

  const std::string sign_in = "run 'quillmesh login'";
  expect_words({
      {{"status"},
       1,
       {"OAuth session: refused by the service (", "unverified: the service refused the sign-in session",
        "Run 'quillmesh login' to sign in again.",
        "the service refused the sign-in session (client_authentication_failed), and with it the Quillmesh "
        "credentials of Claude Code and Codex; " +
            sign_in},
       {"OAuth session: valid", "setup apply", "selector status is unavailable"}},
      {{"doctor"},
       1,
       {"  OAuth session refused by the service (", "     -> run: quillmesh login\n",
        "workspace selector not verified (the Quillmesh service refused the sign-in session)",
        "harness credential: refused with the sign-in session — " + sign_in,
        "FAIL the service refused the sign-in session, and with it the Quillmesh credentials of Claude Code and "
        "Codex\n     -> " +
            sign_in},
       {"ok   OAuth session valid", "harness credential: signed in", "setup apply", "did not answer"}},
      {{"setup", "status"},
       0,
       {"  authentication: refused by the service (",
        "  claude: configured, but the service refused the sign-in "
        "session, and its Quillmesh credential with it; " +
            sign_in},
       {"authentication: valid", "claude: configured\n"}},
      {{"setup", "apply", "--clients", "claude,codex"},
       1,
       {"the service refused the sign-in session; run 'quillmesh login'"},
       {"Setup is complete."}},
  });
  EXPECT_EQ(credential_state(cli({"setup", "status", "--json"}).out, "claude"), "signed_out");
  const auto json_status = cli({"status", "--json"});
  EXPECT_EQ(json_status.exit_code, 1);
  EXPECT_EQ(credential_state(json_status.out, "codex"), "signed_out");

  // A new sign-in: the service accepts the session again, and the tools get
  // new credentials with it.
  ASSERT_NO_FATAL_FAILURE(login());
  expect_words({
      {{"status"}, 0, {"OAuth session: valid"}, {"refused", "credential"}},
      {{"setup", "status"}, 0, {"  claude: configured\n", "  codex: configured\n"}, {"refused"}},
  });
  EXPECT_EQ(credential_state(cli({"setup", "status", "--json"}).out, "claude"), "signed_in");
}

// A grant the service would not issue (HTTP 503): the sign-in is fine, and
// `setup status` says the tool has no credential yet and what gives it one,
// not that it is signed out; its JSON keeps the state the tray reads.
using E2eGrantNotIssued = CredentialStates;
TEST_F(E2eGrantNotIssued, SetupStatusNamesTheMissingCredentialNotASignedOutUser) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login({"--install-clients", "claude"}));
  service->set_fault("POST", std::string(kGrants), Fault{.status = 503});
  const auto applied = cli({"setup", "apply", "--clients", "claude,codex"});
  EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
  const std::string repair = "run 'quillmesh setup apply --clients claude,codex'";
  expect_words({
      {{"setup", "status"},
       0,
       {"  authentication: valid ", "  claude: configured\n",
        "  codex: configured, but it holds no Quillmesh credential yet; " + repair + " to give it one\n"},
       {"signed_out", "signed out"}},
      {{"status"}, 1, {"Codex has no working Quillmesh credential; " + repair}, {"OAuth session: refused"}},
  });
  EXPECT_EQ(credential_state(cli({"setup", "status", "--json"}).out, "codex"), "signed_out");

  service->clear_faults();
  EXPECT_EQ(cli({"setup", "apply", "--clients", "claude,codex"}).exit_code, 0);
  expect_words({{{"setup", "status"}, 0, {"  codex: configured\n"}, {"credential"}}});
}

// A tray release feed that answers later than its five seconds: `status`
// does not say it waits "up to 5 seconds" once those are over, and still
// says what it waits for where a wait remains.
using E2eStatusWaitingLines = CredentialStates;
TEST_F(E2eStatusWaitingLines, NoWaitIsPromisedOnceItsLimitIsOver) {
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login({"--install-clients", "claude"}));
  service->set_fault("GET", "/tray/releases/latest/download/RELEASE-METADATA.json", Fault{.answer_delay = 8s});
  service->set_fault("POST", "/mcp", Fault{.answer_delay = 7s});
  const auto status = cli({"status"});
  EXPECT_NE(status.err.find("still waiting for " + service->mcp_url() + " ("), std::string::npos) << status.err;
  EXPECT_EQ(status.err.find("up to 5 seconds"), std::string::npos) << status.err;
}

}  // namespace
}  // namespace qm
