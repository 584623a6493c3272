// The modes of the tools' files across a private write and the write that
// takes the secret out again.
#include "core/clients/edit/kept_file_modes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/clients/edit/config_commit.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class KeptFileModes : public testing::SandboxTest {
 protected:
  // Commits one write of `text` to `path`, private or not.
  void write(const std::string& path, const std::string& text, bool is_private) {
    ConfigPlan plan;
    ASSERT_TRUE(plan_file_edit(plan, path, text, "edit", is_private));
    ASSERT_TRUE(commit_planned_file_changes(plan.changes));
  }
  std::string record() const { return sandbox.state_dir() + "/client-file-modes.json"; }
};

// The user's mode comes back once no secret of ours is left in the file,
// and not before; the record then forgets the file.
TEST_F(KeptFileModes, TheUsersModeComesBackOnceTheSecretIsGone) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {{"read-only", 0444}, {"group readable", 0640}, {"the usual", 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write("home/.codex/config.toml", "model = \"o3\"\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    write(path, "model = \"o3\"\n[x]\nhttp_headers = { \"Authorization\" = \"Bearer s3cret\" }\n", true);
    EXPECT_EQ(mode_of(path), 0600u) << "a bearer is written privately";
    EXPECT_EQ(testing::read_with_independent_parser("json", record())["modes"][path], fmt::format("{:04o}", c.mode));

    // A later write that keeps the bearer keeps the file private.
    write(path, "model = \"o4\"\n[x]\nhttp_headers = { \"AUTHORIZATION\" = \"Bearer s3cret\" }\n", false);
    EXPECT_EQ(mode_of(path), 0600u);
    // A private write again keeps the first mode, the user's.
    write(path, "model = \"o4\"\n[x]\nhttp_headers = { \"Authorization\" = \"Bearer n3w\" }\n", true);

    write(path, "model = \"o3\"\n", false);
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o3\"\n");
    EXPECT_FALSE(std::filesystem::exists(record())) << "the record goes with its last file";
  }
}

// Hermes keeps its bearer in `.env`; a file removed is forgotten; a file the
// user made 0600 again by hand after the write is not touched.
TEST_F(KeptFileModes, EnvFilesRemovalsAndOtherFiles) {
  const std::string env = sandbox.write("home/.hermes/.env", "OPENAI_API_KEY=sk-user\n");
  ASSERT_EQ(::chmod(env.c_str(), 0644), 0);
  write(env, "OPENAI_API_KEY=sk-user\nMCP_QUILL_MESH_API_KEY=qmh_x\n", true);
  const std::string other = sandbox.write("home/.grok/config.toml", "a = 1\n");
  ASSERT_EQ(::chmod(other.c_str(), 0444), 0);
  write(other, "a = 1\nAuthorization = \"Bearer b\"\n", true);

  write(env, "OPENAI_API_KEY=sk-user\n", false);
  EXPECT_EQ(mode_of(env), 0644u);
  EXPECT_EQ(kept_file_mode(record(), other), std::optional<mode_t>(0444));

  ConfigPlan removal;
  ASSERT_TRUE(plan_file_edit(removal, other, std::nullopt, "remove", false));
  ASSERT_TRUE(commit_planned_file_changes(removal.changes));
  EXPECT_FALSE(std::filesystem::exists(record()));

  // Written without a mode kept: a plain write keeps the mode it finds.
  const std::string plain = sandbox.write("home/.claude.json", "{}\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0600), 0);
  write(plain, "{\"a\": 1}\n", false);
  EXPECT_EQ(mode_of(plain), 0600u);
}

TEST(KeptFileModeCredential, AuthorizationAndTheHermesKeyInAnyCase) {
  EXPECT_TRUE(may_hold_a_credential("headers:\n  authorization: x\n"));
  EXPECT_TRUE(may_hold_a_credential("MCP_QUILL_MESH_API_KEY=qmh"));
  EXPECT_FALSE(may_hold_a_credential("bearer_token_env_var = \"MY_QM_TOKEN\"\n"));
  // Where the word stands and how it is spelt, in a large text.
  const std::string filler(1 << 20, 'z');
  const struct {
    std::string text;
    bool holds;
  } cases[] = {
      {"AUTHORIZATION", true},
      {"aUtHoRiZaTiOn: x", true},
      {filler + "\"Authorization\": \"Bearer qmh_x\"", true},
      {"\"Authorization\"" + filler, true},
      {filler + "mcp_quill_mesh_api_key", true},
      {filler + "authorizatio", false},
      {"uthorization" + filler + "authorizatiom", false},
      {"mcp_quill_mesh_api_ke", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_hold_a_credential(c.text), c.holds) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace qm
