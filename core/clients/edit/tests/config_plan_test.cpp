/*
 * Exercises the planning of client config edits, from a requested text or removal to the entry it
 * leaves in a plan. A request goes through plan_file_edit, which either returns an error or merges
 * the edit into the plan's list of changes, at most one entry per path in these tests. The tests
 * then read the list directly, through the planned-text lookups or through the printed
 * descriptions. Order matters within a test: successive calls build on the same plan, so later
 * indices and counts depend on the earlier edits. The last tests check text positions and error
 * wording without a plan.
 */
#include "core/clients/edit/config_plan.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/fs/paths.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ConfigPlanTest : public qm::testing::SandboxTest {
 protected:
  void plan_ok(const std::string& path, std::optional<std::string> content, std::string_view label = "edit",
               bool is_private = false) {
    // The assertion returns from this helper only. After a refused edit the calling test carries
    // on, so its next count or index check may fail as well.
    auto planned = plan_file_edit(plan, path, std::move(content), label, is_private);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  }
  // Shared by the calls of one test. GoogleTest builds a new fixture for each test, so every test
  // starts with an empty plan.
  ConfigPlan plan;
};

TEST_F(ConfigPlanTest, MergesEditsOfOneFileInPlace) {
  const std::string a = sandbox.write("a.md", "disk a\n");
  const std::string b = sandbox.write("b.md", "disk b\n");

  // Writing the disk content plans nothing.
  plan_ok(a, "disk a\n");
  EXPECT_TRUE(plan.empty());

  plan_ok(a, "first a\n", "first label");
  plan_ok(b, "first b\n", "b label");
  plan_ok(a, "second a\n", "second label");
  // Three edits give two entries, because the second edit of a replaces the text and label of its
  // first entry and keeps the original disk text as the before value.
  ASSERT_EQ(plan.changes.size(), 2u);
  EXPECT_EQ(plan.changes[0].path, a);  // stays where it was first planned
  EXPECT_EQ(plan.changes[0].before, "disk a\n");
  EXPECT_EQ(plan.changes[0].after, "second a\n");
  EXPECT_EQ(plan.changes[0].label, "second label");
  EXPECT_EQ(plan.changes[0].action, ChangeAction::update);

  // Later editors see the planned content, not the disk.
  EXPECT_EQ(*current_or_planned_text(plan.changes, a), std::optional<std::string>("second a\n"));

  // An edit back to the disk content cancels the change.
  plan_ok(a, "disk a\n");
  // The entry of a is erased rather than kept as a no-op, so b moves from index 1 to index 0. The
  // checks below rely on that index.
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].path, b);

  // Removal of a planned creation cancels it; removal of nothing adds nothing.
  const std::string c = sandbox.path("new/c.md");
  plan_ok(c, "created\n", "create c");
  EXPECT_EQ(plan.changes.back().action, ChangeAction::create);
  plan_ok(c, std::nullopt);
  plan_ok(sandbox.path("missing.md"), std::nullopt);
  ASSERT_EQ(plan.changes.size(), 1u);

  // A removal of a planned update keeps the disk content as `before`.
  plan_ok(b, std::nullopt, "drop b");
  EXPECT_EQ(plan.changes[0].action, ChangeAction::remove);
  EXPECT_EQ(plan.changes[0].before, "disk b\n");
  // The outer dereference opens the result, and the inner nullopt means the file counts as absent
  // once its removal is planned, although it is still on disk.
  EXPECT_EQ(*current_or_planned_text(plan.changes, b), std::nullopt);
}

TEST_F(ConfigPlanTest, PrivateFlagIsSticky) {
  const std::string a = sandbox.write("a.env", "K=1\n");
  const std::string b = sandbox.write("b.env", "K=2\n");
  plan_ok(a, "K=3\n");
  plan_ok(b, "K=4\n");
  // The text equals what is already planned, so the label stays "edit" and only the flag changes.
  plan_ok(a, "K=3\n", "same again", true);  // a private no-op marks the change
  EXPECT_TRUE(plan.changes[0].is_private);
  EXPECT_EQ(plan.changes[0].label, "edit");
  EXPECT_FALSE(plan.changes[1].is_private);
  // Passing false for a new text must not clear the flag set by the earlier call.
  plan_ok(a, "K=5\n", "later", false);
  EXPECT_TRUE(plan.changes[0].is_private);
}

TEST_F(ConfigPlanTest, WritesFollowLinksAndRemovalsDoNot) {
  const std::string target = sandbox.write("real/config.json", "{}");
  const std::string link = sandbox.path("link.json");
  std::filesystem::create_directories(sandbox.path("links"));
  ASSERT_EQ(::symlink("real/config.json", link.c_str()), 0);
  // A relative chain through a second link.
  ASSERT_EQ(::symlink("../link.json", sandbox.path("links/second.json").c_str()), 0);
  const std::string dangling = sandbox.path("dangling.json");
  ASSERT_EQ(::symlink("real/absent.json", dangling.c_str()), 0);

  EXPECT_EQ(*resolve_edit_target(sandbox.path("links/second.json")), sandbox.path("links/../real/config.json"));

  plan_ok(sandbox.path("links/second.json"), "{\"a\":1}");
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_TRUE(same_path_lexically(plan.changes[0].path, sandbox.path("links/../real/config.json")));
  EXPECT_EQ(plan.changes[0].action, ChangeAction::update);

  plan_ok(dangling, "{}");
  // A write through a dangling link names the absent target, so it is a creation and not an update
  // of the link.
  EXPECT_EQ(plan.changes[1].path, sandbox.path("real/absent.json"));
  EXPECT_EQ(plan.changes[1].action, ChangeAction::create);

  // The removal is filed under the link's own path, apart from the write planned for its target.
  // Its before value is therefore the disk text read through the link, not the planned text.
  plan_ok(link, std::nullopt, "remove link");
  EXPECT_EQ(plan.changes[2].path, link);
  EXPECT_EQ(plan.changes[2].before, "{}");
  (void)target;
}

TEST_F(ConfigPlanTest, LinkCycleFailsWithEloop) {
  const std::string a = sandbox.path("a");
  const std::string b = sandbox.path("b");
  ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
  auto planned = plan_file_edit(plan, a, "x", "edit", false);
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().kind, ClientConfigError::Kind::Io);
  EXPECT_EQ(planned.error().io.code, ELOOP);
  EXPECT_EQ(current_or_planned_text(plan.changes, a).error().code, ELOOP);
  EXPECT_TRUE(plan.empty());
}

TEST_F(ConfigPlanTest, TomlWritesMustStillParse) {
  const std::string good = sandbox.write("codex/config.toml", "[a]\nx = 1\n");
  auto refused = plan_file_edit(plan, good, "[a]\nx = 1\ny = \n", "edit", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientConfigError::Kind::InvalidConfig);
  const std::string text = refused.error().to_string();
  // Searching with rfind from position 0 and expecting 0 is a prefix test. The parser's own
  // message follows the prefix and is left open.
  EXPECT_EQ(text.rfind("invalid client config " + good +
                           ": the planned edit would corrupt the configuration (in the text the edit writes after "
                           "line 2 of the file: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("); no file was changed"), std::string::npos) << text;
  EXPECT_TRUE(plan.empty());

  // Not UTF-8: the decoding error names the byte index.
  refused = plan_file_edit(plan, good, std::string("x = \"\xff\"\n"), "edit", false);
  ASSERT_FALSE(refused.has_value());
  // The text x = " takes bytes 0 to 4, so the bad byte is at index 5.
  EXPECT_EQ(refused.error().reason, "invalid utf-8 sequence of 1 bytes from index 5");

  // A file that was broken before is not checked.
  const std::string broken = sandbox.write("grok/config.toml", "[[[");
  plan_ok(broken, "still = = broken");
  // A new file is checked.
  EXPECT_FALSE(plan_file_edit(plan, sandbox.path("new/config.toml"), "= 1", "edit", false).has_value());

  // Only the exact extension "toml" is validated.
  for (const char* name : {"config.TOML", "config.toml.bak", ".toml"}) {
    // The standard path rules give ".toml" no extension, since its only dot leads the name. The
    // other two differ by case or end in "bak".
    plan_ok(sandbox.path(std::string("other/") + name), "= = =");
  }
  // One change for the broken file plus three for the names above. The refused edits added
  // nothing.
  EXPECT_EQ(plan.changes.size(), 4u);
}

TEST_F(ConfigPlanTest, JsonWritesMustStillParse) {
  const std::string good = sandbox.write("claude.json", "{\"a\": 1}\n");
  auto refused = plan_file_edit(plan, good, "{\"a\": 1,}\n", "edit", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ClientConfigError::Kind::InvalidConfig);
  EXPECT_NE(refused.error().reason.find("line 1, column "), std::string::npos) << refused.error().reason;
  EXPECT_TRUE(plan.empty());
  // Empty text is not a JSON document, so a new .json file cannot be planned empty.
  EXPECT_FALSE(plan_file_edit(plan, sandbox.path("new.json"), "", "edit", false).has_value());
  const std::string broken = sandbox.write("broken.json", "{");
  plan_ok(broken, "{\"still\":");
  plan_ok(sandbox.path("notes.jsonc"), "{ // comment\n}");
}

// A planned text is marked checked only when it is JSON that the strict
// reader accepts, so that its readers may skip their own check of it.
TEST_F(ConfigPlanTest, OnlyStrictJsonWritesAreMarkedChecked) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> before;  // absent: no file
    std::optional<std::string> content;
    bool checked;
  };
  const Case cases[] = {
      {"json object", "a.json", "{}", "{\"a\": 1}\n", true},
      {"new json file", "b.json", std::nullopt, "[1, 2]", true},
      {"lone surrogate escape the tools write", "c.json", "{}", "{\"s\": \"\\ud83d\"}", true},
      {"broken file left broken", "d.json", "{", "{\"still\":", false},
      {"toml", "e.toml", "a = 1\n", "a = 2\n", false},
      {"json with comments", "f.jsonc", "{}", "{ // c\n}", false},
      {"removal", "g.json", "{}", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.path(c.file);
    if (c.before) sandbox.write(c.file, *c.before);
    // A new plan for each row keeps the row's change at index 0.
    ConfigPlan one;
    ASSERT_TRUE(plan_file_edit(one, path, c.content, "edit", false));
    ASSERT_EQ(one.changes.size(), 1u);
    EXPECT_EQ(one.changes[0].after_checked, c.checked);
    std::optional<std::string> read_bytes;
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails the
    // check.
    bool checked = !c.checked;
    auto view = view_current_or_planned_text(one.changes, path, read_bytes, checked);
    ASSERT_TRUE(view);
    EXPECT_EQ(checked, c.checked);
  }
  // A later edit of the same file that is not strict JSON clears the mark.
  const std::string path = sandbox.write("h.json", "{");
  ConfigPlan two;
  ASSERT_TRUE(plan_file_edit(two, path, "{\"a\": 1}", "edit", false));
  EXPECT_TRUE(two.changes[0].after_checked);
  // Accepted only because the file on disk is already broken. Over a valid file this text would be
  // refused and the mark could not be seen to clear.
  ASSERT_TRUE(plan_file_edit(two, path, "{\"a\": ", "edit", false));
  EXPECT_FALSE(two.changes[0].after_checked);
  // The disk's text is never marked.
  const std::string disk = sandbox.write("i.json", "{}");
  std::optional<std::string> read_bytes;
  // Starts true so that the lookup has to clear it. The plan has no entry for this file, which
  // sends the lookup to the disk.
  bool checked = true;
  auto view = view_current_or_planned_text(two.changes, disk, read_bytes, checked);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ(**view, "{}");
  EXPECT_FALSE(checked);
}

TEST_F(ConfigPlanTest, DescribesChangesInOrder) {
  EXPECT_TRUE(describe_planned_changes(plan.changes).empty());
  const std::string a = sandbox.write("a", "1");
  plan_ok(sandbox.path("b"), "new", "add MCP entry");
  plan_ok(a, "2", "update thing");
  plan_ok(a, std::nullopt, "remove thing");
  const auto lines = describe_planned_changes(plan.changes);
  // The update and removal of a merge into one line with the last action and label, and b stays
  // first because it was planned first.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "create " + sandbox.path("b") + ": add MCP entry");
  EXPECT_EQ(lines[1], "remove " + a + ": remove thing");
}

TEST(FormatTextPosition, CountsLinesAndCharacters) {
  EXPECT_EQ(format_text_position("abc", {"bad", std::nullopt}), "bad");
  // Offsets count from 0 and positions from 1. Offset 4 is the "d", the second character after the
  // newline at offset 2.
  EXPECT_EQ(format_text_position("ab\ncd", {"bad", 4}), "line 2, column 2: bad");
  // "é" is two bytes and one character.
  EXPECT_EQ(format_text_position("x\n\xc3\xa9z", {"bad", 4}), "line 2, column 2: bad");
  // An offset past the end is clamped to the end: two characters give column 3.
  EXPECT_EQ(format_text_position("ab", {"bad", 99}), "line 1, column 3: bad");
}

TEST(ClientConfigErrorText, EveryVariant) {
  EXPECT_EQ(invalid_config_error("/x/c.toml", "why").to_string(), "invalid client config /x/c.toml: why");
  EXPECT_EQ(ClientConfigError::invalid_server_name().to_string(), "invalid MCP server name");
  EXPECT_EQ(ClientConfigError::invalid_skill_path("a/../b").to_string(), "invalid skill path: a/../b");
  EXPECT_EQ(ClientConfigError::stale_plan("/p").to_string(), "client config changed after planning: /p");
  EXPECT_EQ(ClientConfigError::apply(IoError::with_message(EIO, "boom"), std::nullopt).to_string(),
            "client config transaction failed: boom");
  // The second argument carries a failed rollback. Its text is appended only when present, as the
  // nullopt case above shows.
  EXPECT_EQ(
      ClientConfigError::apply(IoError::with_message(EIO, "boom"), IoError::with_message(EIO, "undo")).to_string(),
      "client config transaction failed: boom; rollback failed: undo");
  // An I/O error keeps its own text, with no prefix added.
  EXPECT_EQ(ClientConfigError::from_io(IoError::with_message(EIO, "io text")).to_string(), "io text");
}

}  // namespace
}  // namespace qm
