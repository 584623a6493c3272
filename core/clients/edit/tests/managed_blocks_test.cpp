/*
 * Checks edits to text that a user and the program share: a marked guidance block, a marked export
 * line in a shell profile, and one key in an env file. The first tests call strip_managed_block on
 * plain strings and compare what remains. The fixture tests write a sandbox file, let a plan
 * function add a change to the shared plan, then inspect that change or commit it and read the
 * file back. A plan left empty means that the file already has the wanted content or that the edit
 * was refused.
 */
#include "core/clients/edit/managed_blocks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clients/edit/config_commit.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

const std::string kStart(kGuidanceBlockStart);
const std::string kEnd(kGuidanceBlockEnd);
const std::string kMarker(kPathBlockMarker);

// Puts an ending after the end marker too, so block("x") is the start marker, "x" and the end
// marker, each on a full line. Cases whose end marker is the file's last bytes are spelled out by
// hand.
std::string block(std::string_view body, std::string_view eol = "\n") {
  return kStart + std::string(eol) + std::string(body) + std::string(eol) + kEnd + std::string(eol);
}

// Pins down how much goes with a block. In "user\n\n" + block + "\n\n" the empty line before the
// block goes and the two after it stay, which leaves "user\n\n\n". A line holding spaces or tabs
// is the user's and does not count as the separator. The line ending before the block is taken
// only when no empty line precedes the block and no text follows it. A start marker pairs with an
// end marker only if no other start marker lies between them.
TEST(StripManagedBlock, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no marker: unchanged", "a\n\n  \nb", "a\n\n  \nb"},
      // Only the block and the empty line written before it go; blank lines
      // of the user's, white space in them and trailing ones, stay.
      {"block at the end", "user\n\n" + block("x") + "\n\n", "user\n\n\n"},
      {"block in the middle", "a\n \t\n" + block("x") + "b\n", "a\n \t\nb\n"},
      {"separator in the middle", "a\n\n" + block("x") + "b\n", "a\nb\n"},
      {"white space lines before", "x\n    \n\t\n\n" + block("x"), "x\n    \n\t\n"},
      {"two blocks", block("1") + "keep\n\n" + block("2"), "keep\n"},
      // A block right after text that had no final line ending takes that
      // ending with it.
      {"no final line feed", "a\n" + kStart + "\nx\n" + kEnd, "a"},
      {"after a last line without ending", "a\nb\n" + block("x"), "a\nb"},
      {"orphan start keeps the text after it", "a\n" + kStart + "\nmine\nalso mine\n",
       "a\n" + kStart + "\nmine\nalso mine\n"},
      {"orphan start before a complete block", "a\n" + kStart + "\nmine\n\n" + block("x"), "a\n" + kStart + "\nmine\n"},
      {"stray end marker is not a pair", "a\n" + kEnd + "\nb\n", "a\n" + kEnd + "\nb\n"},
      {"CRLF marker lines", "a\r\n\r\n" + block("x", "\r\n") + "b\r\n", "a\r\nb\r\n"},
      {"CRLF blank lines stay", "a\r\n\r\n\r\n" + block("x", "\r\n"), "a\r\n\r\n"},
      {"only a block", block("x"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_managed_block(c.text), c.expected) << c.name;
}

// With TOML syntax the markers count only outside strings, so a block the user pasted into a
// multi-line value survives while a real block after it is removed. The third check shows that the
// default syntax does cut the pasted block, so a caller editing TOML has to pass the syntax.
TEST(StripManagedBlock, TomlMarkersInsideMultiLineStringsAreText) {
  const std::string inside = "notes = \"\"\"\n" + block("pasted") + "\"\"\"\n";
  EXPECT_EQ(strip_managed_block(inside, ManagedBlockSyntax::toml), inside);
  EXPECT_EQ(strip_managed_block(inside + "\n" + block("x"), ManagedBlockSyntax::toml), inside);
  EXPECT_EQ(strip_managed_block(inside), "notes = \"\"\"\n\"\"\"\n") << "plain text sees the markers";
  const std::string literal = "notes = \'\'\'\n" + block("pasted") + "\'\'\'\n";
  EXPECT_EQ(strip_managed_block(literal, ManagedBlockSyntax::toml), literal);
}

// Holds the one plan that the tests fill. The plan functions add to it, so it must be empty before
// each step that checks changes[0], the number of changes or empty().
class ManagedBlocksTest : public qm::testing::SandboxTest {
 protected:
  // Writes the planned changes and then clears the plan for the next step. ASSERT_TRUE leaves only
  // this helper when a commit fails: the plan then keeps its changes and the calling test runs on.
  void commit() {
    auto committed = commit_planned_file_changes(plan.changes);
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
    plan = {};
  }
  ConfigPlan plan;
};

TEST_F(ManagedBlocksTest, GuidanceBlockLifecycle) {
  const std::string path = sandbox.path("AGENTS.md");
  // A missing file starts with the marker.
  ASSERT_TRUE(plan_guidance_block(plan, path, "Use the tools.\n\n").has_value());
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "write managed guidance block");
  // The body's own trailing line feeds are dropped, so "Use the tools.\n\n" does not leave empty
  // lines before the end marker.
  EXPECT_EQ(plan.changes[0].after, block("Use the tools."));
  // Dropped without a commit, so AGENTS.md still does not exist when the next step writes it.
  plan = {};

  // A first write after text without a final line feed, then a refresh
  // that changes nothing, a new content, and a removal that gives back the
  // original bytes.
  sandbox.write("AGENTS.md", "# My rules\nbe brief");
  ASSERT_TRUE(plan_guidance_block(plan, path, "v1").has_value());
  commit();
  EXPECT_EQ(sandbox.read("AGENTS.md"), "# My rules\nbe brief\n" + block("v1"));
  ASSERT_TRUE(plan_guidance_block(plan, path, "v1").has_value());
  // Equal content must plan no change at all, so that repeated refreshes do not rewrite the file.
  EXPECT_TRUE(plan.empty());
  ASSERT_TRUE(plan_guidance_block(plan, path, "v2").has_value());
  commit();
  EXPECT_EQ(sandbox.read("AGENTS.md"), "# My rules\nbe brief\n" + block("v2"));
  // A body of nullopt asks for removal.
  ASSERT_TRUE(plan_guidance_block(plan, path, std::nullopt).has_value());
  commit();
  EXPECT_EQ(sandbox.read("AGENTS.md"), "# My rules\nbe brief");

  // After a final line feed the block follows an empty line; removal takes
  // exactly that line and the block, and the user's trailing lines stay.
  sandbox.write("AGENTS.md", "# My rules\n  \n");
  ASSERT_TRUE(plan_guidance_block(plan, path, "v2").has_value());
  commit();
  // The line of two spaces does not serve as the separator, so an empty line is added after it.
  // Removal can then take that line and leave the user's spaces alone.
  EXPECT_EQ(sandbox.read("AGENTS.md"), "# My rules\n  \n\n" + block("v2"));
  ASSERT_TRUE(plan_guidance_block(plan, path, std::nullopt).has_value());
  EXPECT_EQ(plan.changes[0].label, "remove managed guidance block");
  commit();
  EXPECT_EQ(sandbox.read("AGENTS.md"), "# My rules\n  \n");

  // A file that holds only the block is kept, empty.
  sandbox.write("AGENTS.md", block("v2"));
  ASSERT_TRUE(plan_guidance_block(plan, path, std::nullopt).has_value());
  commit();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(sandbox.read("AGENTS.md"), "");

  // Removing from a missing file plans nothing.
  ASSERT_TRUE(plan_guidance_block(plan, sandbox.path("CLAUDE.md"), std::nullopt).has_value());
  EXPECT_TRUE(plan.empty());
}

// Bodies are passed with plain line feeds and are converted to the file's endings before they are
// compared or written. Without that, the first refresh here would see a difference in "\r\n" alone
// and rewrite the file.
TEST_F(ManagedBlocksTest, TheBlockTakesTheFileLineEndings) {
  const std::string path = sandbox.write("CLAUDE.md", "rules\r\n\r\n" + block("v1", "\r\n"));
  ASSERT_TRUE(plan_guidance_block(plan, path, "v1").has_value());
  EXPECT_TRUE(plan.empty()) << "a refresh of a CRLF file changes nothing";
  ASSERT_TRUE(plan_guidance_block(plan, path, "line 1\nline 2").has_value());
  commit();
  // The line feed inside the body becomes "\r\n" as well, not just the endings around the markers.
  EXPECT_EQ(sandbox.read("CLAUDE.md"), "rules\r\n\r\n" + block("line 1\r\nline 2", "\r\n"));
  ASSERT_TRUE(plan_guidance_block(plan, path, std::nullopt).has_value());
  commit();
  EXPECT_EQ(sandbox.read("CLAUDE.md"), "rules\r\n");
}

// A start marker without an end must not make the rest of the file count as block content. The new
// block is appended after the user's lines, so the file then holds two start markers and one end
// marker, and the end pairs with the nearer start.
TEST_F(ManagedBlocksTest, UnterminatedBlockNeverCostsUserText) {
  const std::string user = "intro\n" + kStart + "\nmy own notes\nmore notes\n";
  const std::string path = sandbox.write("SOUL.md", user);
  ASSERT_TRUE(plan_guidance_block(plan, path, "v1").has_value());
  commit();
  EXPECT_EQ(sandbox.read("SOUL.md"), user + "\n" + block("v1"));
  // The next refresh pairs the new block only and keeps every user line.
  ASSERT_TRUE(plan_guidance_block(plan, path, "v2").has_value());
  commit();
  EXPECT_EQ(sandbox.read("SOUL.md"), user + "\n" + block("v2"));
  ASSERT_TRUE(plan_guidance_block(plan, path, std::nullopt).has_value());
  commit();
  EXPECT_EQ(sandbox.read("SOUL.md"), user);
}

// The marker must be followed directly by the wanted export line. If it is, trailing blanks aside,
// the status is present. If another line or no line follows, the status is conflict and the
// profile stays as it is. Without a marker the two lines are added, after an empty line when the
// file has text.
TEST_F(ManagedBlocksTest, PathProfileBlock) {
  const std::string exp = "export PATH=\"$HOME/.local/bin:$PATH\"";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    PathBlockStatus status;
    std::optional<std::string> written;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, PathBlockStatus::added, kMarker + "\n" + exp + "\n"},
      {"empty file", "", PathBlockStatus::added, kMarker + "\n" + exp + "\n"},
      {"no final line feed", "alias x=y", PathBlockStatus::added, "alias x=y\n\n" + kMarker + "\n" + exp + "\n"},
      {"final line feed", "alias x=y\n", PathBlockStatus::added, "alias x=y\n\n" + kMarker + "\n" + exp + "\n"},
      {"present with trailing spaces", "a\n" + kMarker + "  \t\n" + exp + "   \n", PathBlockStatus::present,
       std::nullopt},
      {"present with CRLF", "a\r\n" + kMarker + "\r\n" + exp + "\r\n", PathBlockStatus::present, std::nullopt},
      {"other export line", kMarker + "\nexport PATH=/elsewhere\n", PathBlockStatus::conflict, std::nullopt},
      {"marker is the last line", "a\n" + kMarker + "\n", PathBlockStatus::conflict, std::nullopt},
  };
  for (const auto& c : cases) {
    plan = {};
    const std::string path = sandbox.path("profile");
    // The cases share one file name, so the previous case's file has to go first or "missing file"
    // would find it. Removing a file that does not exist is not an error.
    std::filesystem::remove(path);
    if (c.text) sandbox.write("profile", *c.text);
    auto status = plan_path_profile_block(plan, path, exp);
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error().to_string();
    EXPECT_EQ(*status, c.status) << c.name;
    if (c.written) {
      ASSERT_EQ(plan.changes.size(), 1u) << c.name;
      EXPECT_EQ(plan.changes[0].after, c.written) << c.name;
      EXPECT_EQ(plan.changes[0].label, "add Quillmesh PATH profile block");
      EXPECT_FALSE(plan.changes[0].is_private);
    } else {
      EXPECT_TRUE(plan.empty()) << c.name;
    }
  }
  EXPECT_EQ(plan_path_profile_block(plan, sandbox.path("p2"), "").error().reason,
            "empty PATH block marker or export line");
  // The byte 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the profile is
  // refused as invalid configuration.
  sandbox.write("bad", "\xc3(");
  EXPECT_EQ(plan_path_profile_block(plan, sandbox.path("bad"), exp).error().kind,
            ClientConfigError::Kind::InvalidConfig);
}

// Setting and removing treat repeated lines differently. A set replaces the first line of the key,
// drops its indentation, keeps its line ending and leaves a second line of the key alone. A
// removal takes all lines of the key. The name has to end at "=", so a longer name with the same
// beginning is not touched.
TEST_F(ManagedBlocksTest, EnvFileApiKey) {
  const std::string key = "MCP_QUILL_MESH_API_KEY=";
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> value;
    std::optional<std::string> written;  // absent: nothing planned
  };
  const std::vector<Case> cases = {
      {"set in missing file", std::nullopt, "k1", key + "k1\n"},
      {"append after text without line feed", "OTHER=1", "k1", "OTHER=1\n" + key + "k1\n"},
      {"append with CRLF", "OTHER=1\r\n", "k1", "OTHER=1\r\n" + key + "k1\r\n"},
      {"replace indented line", "A=1\n  " + key + "old\r\nB=2\n" + key + "second\n", "k2",
       "A=1\n" + key + "k2\r\nB=2\n" + key + "second\n"},
      {"replace last line without ending", "A=1\n" + key + "old", "k2", "A=1\n" + key + "k2"},
      {"remove line", "A=1\n" + key + "old\nB=2\n", std::nullopt, "A=1\nB=2\n"},
      {"remove every line of the key", key + "a\r\nA=1\n  " + key + "b", std::nullopt, "A=1\n"},
      {"remove missing key", "A=1\n", std::nullopt, std::nullopt},
      {"a prefix of the name is another key", "MCP_QUILL_MESH_API_KEY_OLD=x\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    plan = {};
    const std::string path = sandbox.path(".env");
    std::filesystem::remove(path);
    if (c.text) sandbox.write(".env", *c.text);
    auto planned = plan_env_file_api_key(plan, path, c.value);
    ASSERT_TRUE(planned.has_value()) << c.name << ": " << planned.error().to_string();
    // With nothing planned there is no changes[0] to look at, so the case ends here.
    if (!c.written) {
      EXPECT_TRUE(plan.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(plan.changes.size(), 1u) << c.name;
    EXPECT_EQ(plan.changes[0].after, c.written) << c.name;
    // The change is private exactly when it writes a key. A removal is planned as an ordinary
    // write.
    EXPECT_EQ(plan.changes[0].is_private, c.value.has_value()) << c.name;
    EXPECT_EQ(plan.changes[0].label, c.value ? "write secret-bearing configuration" : "update env file") << c.name;
  }
}

// With its one line gone the env file would be empty, so the plan deletes it. The guidance file
// differs: it is kept, empty.
TEST_F(ManagedBlocksTest, EnvFileHoldingOnlyTheKeyIsRemovedWithIt) {
  const std::string path = sandbox.write(".env", "MCP_QUILL_MESH_API_KEY=qmh_1\n");
  ASSERT_TRUE(plan_env_file_api_key(plan, path, std::nullopt));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].action, ChangeAction::remove);
  EXPECT_FALSE(plan.changes[0].after.has_value());
}

// A line break in the value would start a new line in the env file and so define another variable.
// Such values and those with a NUL byte are refused before a change is planned.
TEST_F(ManagedBlocksTest, EnvValueCannotInjectVariables) {
  const std::string path = sandbox.write(".env", "A=1\n");
  // The length is given because a std::string made from the bare literal would stop at the NUL and
  // hold just "k".
  for (const std::string& bad : {std::string("k\nEVIL=1"), std::string("k\rEVIL=1"), std::string("k\0x", 3)}) {
    auto planned = plan_env_file_api_key(plan, path, bad);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind, ClientConfigError::Kind::InvalidConfig);
    EXPECT_TRUE(plan.empty());
  }
  sandbox.write(".env", "A=\xff\n");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it open.
  EXPECT_EQ(plan_env_file_api_key(plan, path, "k").error().reason.rfind("not valid UTF-8: ", 0), 0u);
}

}  // namespace
}  // namespace qm
