// Tests of skill provenance records, client skill directories and the check
// that guards removals.
#include "core/skills/skill_provenance.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/service/skill_provenance_path.hpp"
#include "testing/sandbox.hpp"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

class SkillProvenanceTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME"}) {
      // The variables are removed, not emptied, so values from the shell that runs the tests
      // cannot move a client's directory or make a rename fail.
      sandbox.set_env(name, std::nullopt);
    }
  }
  // The root and files are the same whatever slug and client are passed, so a record for "alpha"
  // still points at the demo folder. The values are given by position and must follow the order of
  // the struct's members. installed_by is left at its default, which keeps it out of the written
  // text.
  SkillProvenance record(std::string slug = "demo", std::string client = "claude") const {
    return SkillProvenance{slug,
                           client,
                           "1.0",
                           "sha256:ab",
                           sandbox.home() + "/.claude/skills/demo",
                           "SKILL.md;docs/a.md;SKILL.md",
                           std::string(32, 'a'),
                           "host-1",
                           "2026-03-05T07:04:09Z"};
  }
};

TEST_F(SkillProvenanceTest, ClientSkillDirectories) {
  sandbox.set_env("HERMES_HOME", sandbox.path("hermes"));
  sandbox.set_env("OPENCLAW_STATE_DIR", sandbox.path("claw"));
  const std::string home = sandbox.home();
  // The directory does not always follow the client's name: Codex's skills go under .agents, and
  // OpenCode's under .config.
  EXPECT_EQ(client_skill_dir("claude", "demo"), home + "/.claude/skills/demo");
  EXPECT_EQ(client_skill_dir("codex", "demo"), home + "/.agents/skills/demo");
  EXPECT_EQ(client_skill_dir("grok", "demo"), home + "/.grok/skills/demo");
  EXPECT_EQ(client_skill_dir("opencode", "demo"), home + "/.config/opencode/skills/demo");
  EXPECT_EQ(client_skill_dir("hermes", "demo"), sandbox.path("hermes") + "/skills/demo");
  EXPECT_EQ(client_skill_dir("openclaw", "demo"), sandbox.path("claw") + "/skills/demo");
  EXPECT_EQ(client_skill_dir("vim", "demo"), std::nullopt);
}

TEST_F(SkillProvenanceTest, RemovalRoots) {
  const std::string home = sandbox.home();
  // A root need not lie under the present home: an absolute path ending in a client's own skills
  // directory and the slug is enough. The slug alone (Documents/demo) or a plain skills directory
  // (/etc/skills/demo) is not, and a ".." is refused even where the path would resolve to an
  // accepted root.
  const std::pair<std::string, bool> cases[] = {
      {home + "/.claude/skills/demo", true},
      {"/old/home/.agents/skills/demo", true},  // a former home of a tool
      {"/srv/x/.hermes/skills/demo", true},
      {home + "/.claude/skills/other", false},  // another slug
      {home + "/Documents/demo", false},
      {"/etc/skills/demo", false},
      {home + "/.claude/skills/../skills/demo", false},
      {"relative/.claude/skills/demo", false},
      {"", false},
  };
  for (const auto& [root, ok] : cases) EXPECT_EQ(is_client_skill_root(root, "demo"), ok) << root;
}

TEST_F(SkillProvenanceTest, TimestampFormat) {
  using namespace std::chrono;
  // The sum has a precision of seconds, so it is cast to the system clock's own duration before
  // the call.
  const auto march = sys_days{year{2026} / 3 / 5} + hours{7} + minutes{4} + seconds{9};
  EXPECT_EQ(utc_timestamp(time_point_cast<system_clock::duration>(march)), "2026-03-05T07:04:09Z");
  // A time before the epoch is held at the epoch; unclamped, this one would read 1969-12-31.
  EXPECT_EQ(utc_timestamp(system_clock::time_point{} - hours{24}), "1970-01-01T00:00:00Z");
}

// How a copy came into a tool is recorded after the older members; a record
// from before the member reads as empty, and only a named install stays
// when its tool leaves the choice.
TEST_F(SkillProvenanceTest, HowTheCopyCameIsRecordedAndOlderRecordsGoWithTheChoice) {
  struct Case {
    std::string installed_by;
    bool goes;
  };
  for (const Case& c : {Case{"", true}, Case{"choice", true}, Case{"named", false}}) {
    SCOPED_TRACE(c.installed_by);
    SkillProvenance written = record();
    written.installed_by = c.installed_by;
    ASSERT_TRUE(write_provenance(written));
    const std::string text = sandbox.read("state/skills/demo.claude.provenance");
    const auto parsed = nlohmann::json::parse(text);
    // An empty value leaves the member out instead of writing an empty string, so the text has the
    // same form as an older record.
    EXPECT_EQ(parsed.contains("installed_by"), !c.installed_by.empty()) << text;
    // The guard is needed because parsed is const: in nlohmann's library, operator[] on a const
    // object requires the key to exist.
    if (!c.installed_by.empty()) {
      EXPECT_EQ(parsed["installed_by"], c.installed_by);
    }
    const auto back = read_provenance(service::skill_provenance_path("demo", "claude"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->installed_by, c.installed_by);
    EXPECT_EQ(back->installed_at, "2026-03-05T07:04:09Z");
    EXPECT_EQ(goes_with_the_choice(*back), c.goes);
  }
}

TEST_F(SkillProvenanceTest, RecordIsWrittenByteExactAndReadBack) {
  ASSERT_TRUE(write_provenance(record()));
  const std::string path = service::skill_provenance_path("demo", "claude");
  EXPECT_EQ(path, sandbox.state_dir() + "/skills/demo.claude.provenance");
  // Spelled out by hand because the order of members, the two-space indent and the final newline
  // are part of the check. Comparing parsed objects would miss all three.
  const std::string expected =
      "{\n  \"schema\": 1,\n  \"slug\": \"demo\",\n  \"client\": \"claude\",\n"
      "  \"version\": \"1.0\",\n  \"content_hash\": \"sha256:ab\",\n  \"root\": \"" +
      sandbox.home() +
      "/.claude/skills/demo\",\n  \"files\": \"SKILL.md;docs/a.md;SKILL.md\",\n"
      "  \"machine_id\": \"" +
      std::string(32, 'a') + "\",\n  \"machine_label\": \"host-1\",\n  \"installed_at\": \"2026-03-05T07:04:09Z\"\n}\n";
  EXPECT_EQ(sandbox.read("state/skills/demo.claude.provenance"), expected);
  EXPECT_EQ(nlohmann::json::parse(expected)["files"], "SKILL.md;docs/a.md;SKILL.md");
  const auto back = read_provenance(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, "SKILL.md;docs/a.md;SKILL.md");
  // Empty pieces are dropped, so stray separators at the start, middle or end do no harm.
  EXPECT_EQ(split_files(";a;;b;"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::is_empty(sandbox.state_dir() + "/skills") == false);
  for (const auto& entry : fs::directory_iterator(sandbox.state_dir() + "/skills")) {
    EXPECT_EQ(entry.path().string().find("qm.tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(SkillProvenanceTest, FailedRenameKeepsTheOldRecordAndNoTemporary) {
  ASSERT_TRUE(write_provenance(record()));
  const std::string before = sandbox.read("state/skills/demo.claude.provenance");
  // Set after the first write, which has to succeed so that there is an old record to keep.
  sandbox.set_env("QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME", "1");
  SkillProvenance next = record();
  next.version = "2.0";
  EXPECT_FALSE(write_provenance(next));
  EXPECT_EQ(sandbox.read("state/skills/demo.claude.provenance"), before);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(sandbox.state_dir() + "/skills")) {
    // A leftover temporary weighs 100 and any other file 1, so the sum is 1 only for a single
    // record with nothing beside it. One record and one temporary would give 101.
    entries += entry.path().filename().string().find("qm.tmp") == std::string::npos ? 1 : 100;
  }
  EXPECT_EQ(entries, 1U);
}

TEST_F(SkillProvenanceTest, SlugsAndIntactFiles) {
  ASSERT_TRUE(write_provenance(record("zeta", "codex")));
  ASSERT_TRUE(write_provenance(record("alpha", "claude")));
  ASSERT_TRUE(write_provenance(record("alpha", "codex")));
  // Neither name is a record of a skill: vim is no known client, and the second has nothing before
  // the client's name. The listing must pass over both, name alpha once for its two clients, and
  // sort the slugs.
  sandbox.write("state/skills/stray.vim.provenance", "{}");
  sandbox.write("state/skills/.codex.provenance", "{}");
  EXPECT_EQ(installed_registry_slugs(), (std::vector<std::string>{"alpha", "zeta"}));

  const std::string path = service::skill_provenance_path("alpha", "claude");
  // The record exists, but none of the files it lists do.
  EXPECT_FALSE(provenance_files_intact(path));
  // The files go into the demo folder although the slug is alpha, because the check follows the
  // root stored in the record.
  sandbox.write("home/.claude/skills/demo/SKILL.md", "s");
  sandbox.write("home/.claude/skills/demo/docs/a.md", "a");
  EXPECT_TRUE(provenance_files_intact(path)) << sandbox.home();
  // One missing file out of those listed is enough to make the copy not intact.
  fs::remove(sandbox.home() + "/.claude/skills/demo/docs/a.md");
  EXPECT_FALSE(provenance_files_intact(path));
}

}  // namespace
}  // namespace qm::skills
