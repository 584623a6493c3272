#include "core/environment_switch/logout_journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/auth/issued_bearers.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/release/checksum.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUrl = "http://127.0.0.1:9/mcp";

std::string fingerprint(std::string_view token) { return sha256_hex(token).substr(0, 16); }

// A home signed in to `kUrl` as environment `legacy`, whose session records
// issuing Claude Code's bearer; OpenCode and Hermes hold bearers of their
// own in their Quillmesh entries.
class LogoutJournalTest : public qm::testing::SandboxTest {
 protected:
  LogoutJournalTest() {
    qm::testing::use_default_tool_homes(sandbox);
    sandbox.write("state/manifest.json", std::string(R"({"url": ")") + kUrl + "\"}\n");
    sandbox.write("state/active", "legacy\n");
    sandbox.write("state/envs/legacy/manifest.json", std::string(R"({"url": ")") + kUrl + "\"}\n");
    session_path = sandbox.state_dir() + "/envs/legacy/oauth.json";
    lay_out_tools();
  }

  void lay_out_tools() {
    sandbox.write("state/envs/legacy/oauth.json", session_text("fam_1", "qma_1", {{"claude", "qmh_claude"}}));
    sandbox.write("home/.claude.json", entry_json("mcpServers", "http", "qmh_claude", R"("numStartups": 3, )"));
    sandbox.write("home/.config/opencode/opencode.json", entry_json("mcp", "remote", "qmh_opencode", ""));
    sandbox.write("home/.hermes/config.yaml",
                  std::string("model: mine\nmcp_servers:\n  quill-mesh:\n    url: ") + kUrl +
                      "\n    headers:\n      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n");
    sandbox.write("home/.hermes/.env", "OPENAI_API_KEY=sk-mine\nMCP_QUILL_MESH_API_KEY=qmh_hermes\n");
  }

  // The record of issued bearers naming `tokens`, written by a process that
  // has ended (this pid with another start time).
  void issued_record(const std::vector<std::string>& tokens) {
    nlohmann::json bearers = nlohmann::json::array();
    for (const std::string& token : tokens) {
      bearers.push_back({{"token_fingerprint", fingerprint(token)},
                         {"pid", static_cast<int>(::getpid())},
                         {"start_ticks", std::to_string(this_process_identity().start_ticks + 1)}});
    }
    sandbox.write("state/issued-bearers.json", nlohmann::json{{"schema", 1}, {"bearers", bearers}}.dump());
  }

  static std::string session_text(const std::string& family, const std::string& token,
                                  const std::map<std::string, std::string>& issued) {
    nlohmann::json grants = nlohmann::json::object();
    for (const auto& [tool, bearer] : issued) {
      grants[tool] = {{"grant_id", "g_" + tool},
                      {"expires_at", "2030-01-01T00:00:00Z"},
                      {"token_fingerprint", fingerprint(bearer)}};
    }
    return nlohmann::json{{"url", kUrl},          {"access_token", token},
                          {"refresh_token", "r"}, {"expires_at", 4102444800},
                          {"family_id", family},  {"harness_grants", grants}}
        .dump();
  }

  static std::string entry_json(const std::string& table, const std::string& type, const std::string& bearer,
                                const std::string& before) {
    return "{" + before + "\"" + table + "\": {\"quill-mesh\": {\"type\": \"" + type + "\", \"url\": \"" + kUrl +
           "\", \"headers\": {\"Authorization\": \"Bearer " + bearer + "\"}}}}\n";
  }

  // The Authorization header of each tool's Quillmesh entry, read back with
  // Python's parsers; Hermes's is the key in its `.env`.
  std::map<std::string, std::string> bearers() const {
    std::map<std::string, std::string> out;
    const auto claude = qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json");
    out["claude"] =
        claude["mcpServers"]["quill-mesh"].value("headers", nlohmann::json::object()).value("Authorization", "");
    const auto opencode =
        qm::testing::read_with_independent_parser("json", sandbox.home() + "/.config/opencode/opencode.json");
    out["opencode"] =
        opencode["mcp"]["quill-mesh"].value("headers", nlohmann::json::object()).value("Authorization", "");
    const std::string env = sandbox.read("home/.hermes/.env");
    const auto at = env.find("MCP_QUILL_MESH_API_KEY=");
    out["hermes"] = at == std::string::npos ? "" : env.substr(at + 23, env.find('\n', at) - at - 23);
    return out;
  }

  std::string session_path;
};

// The strip takes the session's own bearers and every other one Quillmesh
// recorded issuing (OpenCode's and Hermes's: a sign-in cut off before its
// grants were recorded), but one another live sign-in records; a bearer
// nothing records is the user's own and stays, in its entry and in `.env`.
TEST_F(LogoutJournalTest, TheStripTakesTheBearersQuillmeshIssuedAndNeverTheUsersOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> issued;  // the record of issued bearers
    bool team_holds_hermes;           // another environment's session records Hermes's key
    std::vector<std::string> stripped;
    std::map<std::string, std::string> left;
    std::set<std::string> record_after;
  };
  const Case cases[] = {
      {"recorded issuing, one of them live in another sign-in",
       {"qmh_opencode", "qmh_hermes"},
       true,
       {"claude", "opencode"},
       {{"claude", ""}, {"opencode", ""}, {"hermes", "qmh_hermes"}},
       {fingerprint("qmh_hermes")}},
      {"recorded issuing",
       {"qmh_opencode", "qmh_hermes"},
       false,
       {"claude", "opencode", "hermes"},
       {{"claude", ""}, {"opencode", ""}, {"hermes", ""}},
       {}},
      {"nothing records them: the user's own tokens",
       {},
       false,
       {"claude"},
       {{"claude", ""}, {"opencode", "Bearer qmh_opencode"}, {"hermes", "qmh_hermes"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lay_out_tools();
    fs::remove(sandbox.state_dir() + "/issued-bearers.json");
    if (!c.issued.empty()) issued_record(c.issued);
    fs::remove(sandbox.state_dir() + "/envs/team/oauth.json");
    if (c.team_holds_hermes) {
      sandbox.write("state/envs/team/oauth.json", session_text("fam_team", "qma_team", {{"hermes", "qmh_hermes"}}));
    }
    std::vector<std::string> warnings;
    std::vector<std::string> seen;
    const auto stripped =
        strip_session_bearers(session_path, kUrl, warnings, [&](const std::string& tool) { seen.push_back(tool); });
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(stripped, c.stripped);
    EXPECT_EQ(seen, stripped);
    EXPECT_EQ(bearers(), c.left);
    // What is the user's stays.
    EXPECT_EQ(qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json")["numStartups"], 3);
    EXPECT_NE(sandbox.read("home/.hermes/.env").find("OPENAI_API_KEY=sk-mine\n"), std::string::npos);
    EXPECT_EQ(qm::testing::read_with_independent_parser("yaml", sandbox.home() + "/.hermes/config.yaml")["model"],
              "mine");
    // The record keeps what a tool's file still holds.
    EXPECT_EQ(issued_bearer_fingerprints(), c.record_after);
  }
}

TEST_F(LogoutJournalTest, TheNextCommandFinishesTheSignOutOfAGoneWriter) {
  struct Case {
    const char* name;
    bool writer_alive;  // the journal names this very process
    bool revoked;       // the service had confirmed the family gone
    bool replaced;      // a newer sign-in rewrote the session meanwhile
  };
  const Case cases[] = {
      {"revocation owed", false, false, false},
      {"revoked already", false, true, false},
      {"writer still at work", true, false, false},
      {"session replaced by a newer sign-in", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.write("state/envs/legacy/oauth.json", session_text("fam_1", "qma_1", {{"claude", "qmh_claude"}}));
    sandbox.write("home/.claude.json", entry_json("mcpServers", "http", "qmh_claude", ""));
    fs::remove(sandbox.state_dir() + "/envs/legacy/pending-revoke-fam_1.json");
    auto journal = begin_sign_out_journal(sandbox.state_dir(), "legacy", kUrl, session_path, "fam_1", "qma_1");
    ASSERT_TRUE(journal) << journal.error();
    if (c.revoked) ASSERT_TRUE(note_sign_out_revoked(*journal));
    const std::string name = fs::path(journal->path).filename().string();
    EXPECT_EQ(sign_out_journal_pid(name), ::getpid());
    if (!c.writer_alive) {
      // This process's pid with another start time: a later process got the
      // pid of the writer, which is gone.
      auto text = nlohmann::json::parse(sandbox.read("state/" + name));
      text["start_ticks"] = std::to_string(journal->writer.start_ticks + 1);
      sandbox.write("state/" + name, text.dump());
    }
    const std::string newer = session_text("fam_2", "qma_2", {{"claude", "qmh_newer"}});
    if (c.replaced) sandbox.write("state/envs/legacy/oauth.json", newer);
    EXPECT_EQ(interrupted_sign_out_left(sandbox.state_dir(), name), !c.writer_alive);

    recover_interrupted_logout(sandbox.state_dir());

    const bool finished = !c.writer_alive && !c.replaced;
    EXPECT_EQ(fs::exists(journal->path), c.writer_alive);
    EXPECT_EQ(bearers()["claude"], finished ? "" : "Bearer qmh_claude");
    EXPECT_EQ(fs::exists(session_path), !finished);
    if (c.replaced) EXPECT_EQ(sandbox.read("state/envs/legacy/oauth.json"), newer);
    // A revocation the service had not confirmed is owed, in the marker that
    // the session becomes.
    EXPECT_EQ(fs::exists(sandbox.state_dir() + "/envs/legacy/pending-revoke-fam_1.json"), finished && !c.revoked);
    fs::remove(journal->path);
  }
}

TEST(SignOutJournal, NamesAreThoseOfTheWriterPid) {
  EXPECT_EQ(sign_out_journal_pid(".logout.42.json"), 42);
  for (const char* name :
       {".logout..json", ".logout.4x.json", "logout.42.json", ".logout.42.json.qm.tmp.1", ".logout.0.json"}) {
    EXPECT_FALSE(sign_out_journal_pid(name).has_value()) << name;
  }
}

}  // namespace
}  // namespace qm
