#include "core/auth/issued_bearers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "core/base/process/process_identity.hpp"
#include "core/release/checksum.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::string print_of(std::string_view token) { return sha256_hex(token).substr(0, 16); }

IssuedBearer bearer(std::string_view token, std::string harness) {
  IssuedBearer out;
  out.token_fingerprint = print_of(token);
  out.harness = std::move(harness);
  out.family_id = "fam_1";
  return out;
}

class IssuedBearerRecordTest : public testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.state_dir() + "/issued-bearers.json"; }
  nlohmann::json stored() const { return nlohmann::json::parse(sandbox.read("state/issued-bearers.json")); }
};

// Recorded fingerprints only, each once, in a file of mode 0600 that names
// the process that wrote them; a second record of what is there writes nothing.
TEST_F(IssuedBearerRecordTest, RecordsEachFingerprintOnceAndNeverTheBearer) {
  const IssuedBearer first[] = {bearer("qmh_claude", "claude"), bearer("qmh_codex", "codex")};
  ASSERT_TRUE(record_issued_bearers(first));
  const IssuedBearer again[] = {bearer("qmh_codex", "codex"), bearer("qmh_hermes", "hermes")};
  ASSERT_TRUE(record_issued_bearers(again));

  const std::string text = sandbox.read("state/issued-bearers.json");
  EXPECT_EQ(text.find("qmh_"), std::string::npos) << text;
  const nlohmann::json record = stored();
  EXPECT_EQ(record["schema"], 1);
  ASSERT_EQ(record["bearers"].size(), 3U);
  EXPECT_EQ(record["bearers"][0]["token_fingerprint"], print_of("qmh_claude"));
  EXPECT_EQ(record["bearers"][0]["harness"], "claude");
  EXPECT_EQ(record["bearers"][0]["family_id"], "fam_1");
  EXPECT_EQ(record["bearers"][0]["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ(record["bearers"][0]["start_ticks"], std::to_string(this_process_identity().start_ticks));
  EXPECT_EQ(issued_bearer_fingerprints(),
            (std::set<std::string>{print_of("qmh_claude"), print_of("qmh_codex"), print_of("qmh_hermes")}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  const auto inode = st.st_ino;
  ASSERT_TRUE(record_issued_bearers(first));
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode) << "nothing new, nothing written";
}

// A bearer goes once no tool file holds it and the process that recorded it
// has ended; one another running process recorded may be on its way into a
// file. The pruning process's own are its own to judge.
TEST_F(IssuedBearerRecordTest, PruneDropsWhatNoFileHoldsOnceItsWriterIsGone) {
  enum class Writer { gone, another_running, this_process };
  const pid_t parent = ::getppid();
  const auto entry = [&](std::string_view token, Writer writer) {
    nlohmann::json out{{"token_fingerprint", print_of(token)}, {"harness", "claude"}};
    switch (writer) {
      case Writer::gone:
        out["pid"] = static_cast<int>(parent);
        out["start_ticks"] = std::to_string(process_start_ticks(parent).value_or(0) + 1);
        break;
      case Writer::another_running:
        out["pid"] = static_cast<int>(parent);
        out["start_ticks"] = std::to_string(process_start_ticks(parent).value_or(0));
        break;
      case Writer::this_process:
        out["pid"] = static_cast<int>(::getpid());
        out["start_ticks"] = std::to_string(this_process_identity().start_ticks);
        break;
    }
    return out;
  };
  sandbox.write(
      "state/issued-bearers.json",
      nlohmann::json{{"schema", 1},
                     {"bearers",
                      {entry("qmh_held", Writer::gone), entry("qmh_dropped", Writer::gone),
                       entry("qmh_in_flight", Writer::another_running), entry("qmh_own", Writer::this_process)}}}
          .dump());
  auto pruned = prune_issued_bearers({print_of("qmh_held")});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 2U);
  EXPECT_EQ(issued_bearer_fingerprints(), (std::set<std::string>{print_of("qmh_held"), print_of("qmh_in_flight")}));

  // Nothing held and every writer gone: the record goes.
  sandbox.write("state/issued-bearers.json",
                nlohmann::json{{"schema", 1}, {"bearers", {entry("qmh_held", Writer::gone)}}}.dump());
  ASSERT_TRUE(prune_issued_bearers({}));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(*prune_issued_bearers({}), 0U) << "no record, nothing to do";
}

// A record that does not read as one is neither written over nor pruned:
// what it named stays unknown rather than lost, and the error names it.
TEST_F(IssuedBearerRecordTest, ARecordThatCannotBeReadIsLeftAsItIs) {
  for (const char* damaged : {"{not json", R"({"schema": 2, "bearers": []})", R"({"schema": 1, "bearers": [{}]})"}) {
    SCOPED_TRACE(damaged);
    sandbox.write("state/issued-bearers.json", damaged);
    const IssuedBearer one[] = {bearer("qmh_claude", "claude")};
    const auto recorded = record_issued_bearers(one);
    ASSERT_FALSE(recorded);
    EXPECT_NE(recorded.error().to_string().find(path()), std::string::npos) << recorded.error().to_string();
    EXPECT_FALSE(prune_issued_bearers({}));
    EXPECT_EQ(sandbox.read("state/issued-bearers.json"), damaged);
    EXPECT_TRUE(issued_bearer_fingerprints().empty());
  }
}

// What a tool's file may carry, in every format the tools use; a stray
// match only keeps a record longer, a missed one would lose it.
TEST(BearerFingerprintsIn, FindsTheTokensOfEveryFormat) {
  struct Case {
    const char* name;
    std::string text;
    std::set<std::string> tokens;
  };
  const Case cases[] = {
      {"JSON headers",
       R"({"mcpServers":{"quill-mesh":{"headers":{"Authorization":"Bearer qmh_a-1_B"}}}})",
       {"qmh_a-1_B"}},
      {"TOML inline table", "http_headers = { \"Authorization\" = \"Bearer qmh_t\" }\n", {"qmh_t"}},
      {"TOML inline table with a bare key", "http_headers = { Authorization = 'Bearer qmh_t2' }\n", {"qmh_t2"}},
      {"YAML", "mcp_servers:\n  quill-mesh:\n    headers:\n      Authorization: Bearer qmh_y\n", {"qmh_y"}},
      {"Hermes's .env", "OPENAI_API_KEY=sk-mine\nMCP_QUILL_MESH_API_KEY=qmh_env\r\n", {"qmh_env"}},
      {"two entries", R"({"a":"Bearer qmh_one","b":"Bearer   qmh_two"})", {"qmh_one", "qmh_two"}},
      {"a word, not a header", "Bearers of news; Bearer\n", {}},
      {"a key of another name", "MY_MCP_QUILL_MESH_API_KEY=qmh_other\n", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> wanted;
    for (const std::string& token : c.tokens) wanted.insert(print_of(token));
    EXPECT_EQ(bearer_fingerprints_in(c.text), wanted) << c.name;
  }
  EXPECT_TRUE(bearer_fingerprints_in("MCP_QUILL_MESH_API_KEY=\"qmh_q\"\n").contains(print_of("qmh_q")));
}

}  // namespace
}  // namespace qm
