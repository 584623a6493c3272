// Harness provisioning against the service double: the note of a grant
// request in flight, and the judgement of each chosen tool's credential that
// the reports print.
#include "core/login/harness_provisioning.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/json.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/release/checksum.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_grant_notes.hpp"
#include "core/service/session_refusal.hpp"
#include "core/state/state_files.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using testing::DoubleRequest;
using testing::DoubleResponse;

constexpr std::string_view kGrants = "/api/session/harness-grants";

std::string print_of(std::string_view token) { return sha256_hex(token).substr(0, 16); }

class HarnessProvisioningThread : public testing::SandboxTest {
 protected:
  void SetUp() override {
    reset_oauth_lock_root();
    testing::use_default_tool_homes(sandbox);
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    sandbox.set_env("QM_MCP_PROTOCOL_MODE", std::nullopt);
    issued = service->issue_session();
    url = service->mcp_url();
    sandbox.write("state/manifest.json", json::write_compact(json::Object{{"url", url}, {"clients", "claude,codex"}}));
  }
  void TearDown() override {
    service.reset();
    reset_oauth_lock_root();
  }

  // The session, recording `grants` (tool to token) in its family.
  void session(const std::map<std::string, std::string>& grants) {
    json::Object records;
    for (const auto& [tool, token] : grants) {
      records.push_back(tool, json::Object{{"grant_id", "g_" + tool},
                                           {"expires_at", "2030-01-01T00:00:00Z"},
                                           {"token_fingerprint", print_of(token)}});
    }
    const json::Object object{{"url", url},
                              {"issuer", service->base_url()},
                              {"client_id", issued.client_id},
                              {"access_token", issued.access_token},
                              {"refresh_token", issued.refresh_token},
                              {"expires_at", unix_now_seconds() + 3600},
                              {"family_id", issued.family_id},
                              {"harness_grants", std::move(records)}};
    ASSERT_TRUE(write_private_json_file(sandbox.path("state/oauth.json"), object));
  }

  // Claude Code's and Codex's entries for the double, with these bearers
  // (none when empty).
  void tool_files(const std::string& claude, const std::string& codex) {
    const std::string headers = claude.empty() ? "" : R"(,"headers":{"Authorization":"Bearer )" + claude + R"("})";
    sandbox.write("home/.claude.json",
                  R"({"mcpServers":{"quill-mesh":{"type":"http","url":")" + url + "\"" + headers + "}}}");
    std::string toml = "[mcp_servers.quill-mesh]\nurl = \"" + url + "\"\n";
    if (!codex.empty()) toml += "http_headers = { \"Authorization\" = \"Bearer " + codex + "\" }\n";
    sandbox.write("home/.codex/config.toml", toml);
  }

  // A grant-request note for `tool` left by a process that has ended.
  void ended_writers_note(const std::string& tool, const std::string& recorded_token) {
    const pid_t child = testing::dead_pid();
    sandbox.write("state/pending-harness-grant-" + tool + ".json",
                  json::write_compact(json::Object{{"harness", tool},
                                                   {"mcp_url", url},
                                                   {"family_id", issued.family_id},
                                                   {"recorded_fingerprint", print_of(recorded_token)},
                                                   {"pid", static_cast<long long>(child)}}));
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession issued;
  std::string url;
};

// Each grant request is sent with its note in place, naming the grant the
// session recorded; the note goes once the answer is recorded or the
// service answered without a grant, and stays for a request whose answer
// was lost.
TEST_F(HarnessProvisioningThread, EachRequestGoesOutWithItsNoteAndTheAnswerSettlesIt) {
  session({{"claude", "qmh_old_claude"}, {"codex", "qmh_old_codex"}});
  tool_files("qmh_old_claude", "qmh_old_codex");
  std::mutex mutex;
  std::map<std::string, std::string> noted;  // tool -> the note's recorded fingerprint, as the request arrived
  service->route("POST", std::string(kGrants), [&](const DoubleRequest& request) {
    const auto body = json::parse(request.body);
    const std::string tool(body->find("harness")->as_string());
    const auto note = read_json_object(sandbox.path("state/pending-harness-grant-" + tool + ".json"));
    {
      const std::lock_guard lock(mutex);
      noted[tool] = note ? json_string_member(*note, "recorded_fingerprint") : "<no note>";
    }
    if (tool == "codex") return DoubleResponse::api_error(503, "unavailable", "try later");
    return DoubleResponse::json(201, json::Object{{"parentGrantId", issued.family_id},
                                                  {"grantId", "g_new"},
                                                  {"harness", tool},
                                                  {"accessToken", "qmh_new_" + tool},
                                                  {"expiresAt", "2030-01-01T00:00:00Z"}});
  });
  const HarnessProvisioningReport report = provision_harness_credentials(url, issued.access_token, "", std::nullopt);
  EXPECT_EQ(noted, (std::map<std::string, std::string>{{"claude", print_of("qmh_old_claude")},
                                                       {"codex", print_of("qmh_old_codex")}}));
  EXPECT_TRUE(sandbox.read("state/pending-harness-grant-claude.json").empty()) << "recorded";
  EXPECT_TRUE(sandbox.read("state/pending-harness-grant-codex.json").empty()) << "answered without a grant";
  const auto grants = qm::service::read_harness_grants(sandbox.path("state/oauth.json"));
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->grants.at("claude").token_fingerprint, print_of("qmh_new_claude"));
  EXPECT_EQ(grants->grants.at("codex").token_fingerprint, print_of("qmh_old_codex")) << "Codex keeps what it had";

  // An answer lost after the request went out: the note stays for the
  // next command, whichever way the withdrawal goes.
  service->route("POST", std::string(kGrants),
                 [](const DoubleRequest&) { return DoubleResponse::api_error(503, "unavailable", "try later"); });
  service->set_fault("POST", std::string(kGrants), testing::Fault{.close_connection = true});
  (void)provision_harness_credentials(url, issued.access_token, "", std::nullopt);
  EXPECT_FALSE(sandbox.read("state/pending-harness-grant-claude.json").empty());
  EXPECT_FALSE(sandbox.read("state/pending-harness-grant-codex.json").empty());
}

// What each chosen tool's credential is judged, and the words and repairs
// the reports print for it.
TEST_F(HarnessProvisioningThread, EachChosenToolGetsOneIssueAndItsRepair) {
  session({{"claude", "qmh_a"}, {"codex", "qmh_b"}});
  // A bearer Quillmesh issued Codex before the grant the session records
  // replaced it: still Quillmesh's, no longer live.
  IssuedBearer replaced;
  replaced.token_fingerprint = print_of("qmh_replaced");
  replaced.harness = "codex";
  ASSERT_TRUE(record_issued_bearers(std::span<const IssuedBearer>(&replaced, 1)));
  struct Case {
    const char* name;
    std::string claude;  // Claude Code's bearer
    std::string codex;   // Codex's bearer
    bool claude_note;    // a note an ended process left for Claude Code's request
    bool refused;        // the service's last answer refused the session
    std::vector<ToolCredentialProblem> problems;
  };
  using I = ToolCredentialIssue;
  const std::vector<Case> cases = {
      {"both recorded", "qmh_a", "qmh_b", false, false, {}},
      {"one missing, one replaced", "", "qmh_replaced", false, false, {{"claude", I::missing}, {"codex", I::not_live}}},
      // A token nothing records is the user's own entry, not a tool of ours
      // without a working credential.
      {"the user's own token", "qmh_a", "qmh_users_own", false, false, {}},
      {"the user's own token while the session is refused",
       "qmh_a",
       "qmh_users_own",
       false,
       true,
       {{"claude", I::session_refused}}},
      {"an unrecorded request", "qmh_a", "qmh_b", true, false, {{"claude", I::may_be_replaced}}},
      {"an unrecorded request whose tool holds no bearer", "", "qmh_b", true, false, {{"claude", I::missing}}},
      {"a refused session", "qmh_a", "", true, true, {{"claude", I::session_refused}, {"codex", I::session_refused}}},
  };
  for (const Case& c : cases) {
    tool_files(c.claude, c.codex);
    ::unlink(sandbox.path("state/pending-harness-grant-claude.json").c_str());
    if (c.claude_note) ended_writers_note("claude", "qmh_a");
    if (c.refused) {
      record_session_refused("credential_invalid");
    } else {
      record_session_accepted();
    }
    EXPECT_EQ(chosen_tool_credential_problems(url), c.problems) << c.name;
  }

  struct Line {
    std::vector<ToolCredentialProblem> problems;
    std::vector<std::string> lines;
  };
  record_session_refused("credential_invalid");
  const std::vector<Line> lines = {
      {{{"claude", I::missing}},
       {"Claude Code has no working Quillmesh credential; run 'quillmesh setup apply --clients claude,codex'"}},
      {{{"codex", I::not_live}},
       {"Codex has no working Quillmesh credential; run 'quillmesh login --install-clients claude,codex'"}},
      {{{"claude", I::may_be_replaced}, {"codex", I::missing}},
       {"the Quillmesh credential of Claude Code may have been replaced at the service: a quillmesh command asked "
        "for a new one and did not record the answer; run 'quillmesh setup apply --clients claude,codex' to give it "
        "a new one",
        "Codex has no working Quillmesh credential; run 'quillmesh setup apply --clients claude,codex'"}},
      {{{"claude", I::session_refused}, {"codex", I::session_refused}},
       {"the service refused the sign-in session (credential_invalid), and with it the Quillmesh credentials of "
        "Claude Code and Codex; run 'quillmesh login' to sign in again and give them new ones"}},
  };
  for (const Line& line : lines) EXPECT_EQ(credential_problem_lines(line.problems, "claude,codex"), line.lines);
}

// The next command of any kind names a bearer that may have been replaced;
// the reports leave it to their own lines.
TEST_F(HarnessProvisioningThread, TheNextCommandNamesAReplacedBearer) {
  session({{"claude", "qmh_a"}, {"codex", "qmh_b"}});
  tool_files("qmh_a", "qmh_b");
  EXPECT_FALSE(unrecorded_grant_notice("rooms list"));
  ended_writers_note("claude", "qmh_a");
  const auto notice = unrecorded_grant_notice("rooms list");
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice,
            "the Quillmesh credential of Claude Code may have been replaced at the service: a quillmesh command "
            "asked for a new one and did not record the answer; run 'quillmesh setup apply --clients claude,codex' "
            "to give it a new one");
  for (const char* quiet : {"status", "doctor", "setup status", "agent hook-event", "serve", "__autoupdate-run"}) {
    EXPECT_FALSE(unrecorded_grant_notice(quiet)) << quiet;
  }
  // A later grant recorded for the tool settles it.
  session({{"claude", "qmh_c"}, {"codex", "qmh_b"}});
  tool_files("qmh_c", "qmh_b");
  EXPECT_FALSE(unrecorded_grant_notice("rooms list"));
}

}  // namespace
}  // namespace qm
