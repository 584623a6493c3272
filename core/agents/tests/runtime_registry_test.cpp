/*
 * Checks the runtime registry file from reading to writing: which content is accepted, how errors
 * are worded, and the exact text a save produces. Two ways of loading matter here: one reports
 * damage, the other turns it into an empty registry, so saving has to guard the existing file by
 * itself. The functions that enable, disable and find entries work in memory, and
 * update_runtime_registry joins loading, changing and saving in one step.
 */
#include "core/agents/runtime_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/fs/ledger_file.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class RuntimeRegistryTest : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("state/runtimes.json"); }
};

// A file that does not exist is a normal first start and loads as the default registry, not as an
// error. The save is compared byte for byte, including the final newline, and must leave no
// temporary beside the file.
TEST_F(RuntimeRegistryTest, MissingFileIsEmptyAndEmptySaveIsFourLines) {
  const auto loaded = load_runtime_registry(path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, RuntimeRegistry{});
  ASSERT_TRUE(save_runtime_registry(path(), *loaded).has_value());
  EXPECT_EQ(sandbox.read("state/runtimes.json"), "{\n  \"schema\": 1,\n  \"runtimes\": []\n}\n");
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("state")).empty());
}

TEST_F(RuntimeRegistryTest, LoadErrorsCarryPositions) {
  struct Case {
    const char* content;
    const char* message;
  };
  // Columns count from 1. A wrong value is reported where it starts, a repeated name at the colon
  // after it, and a missing field at the brace that closes the entry: column 66 in the third row.
  // Trailing text is reported at its first character, so "{} {}" gives column 4. The schema error
  // carries no position.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"schema\": 2}", "unsupported runtime registry schema 2"},
      {"{\n  \"runtimes\": [\n    {\"runtime_label\": \"codex\", \"launch_command_template\": \"codex\"}\n  ]\n}",
       "missing field `enabled` at line 3 column 66"},
      {"{\"runtimes\": [], \"runtimes\": []}", "duplicate field `runtimes` at line 1 column 28"},
      {"{\"runtimes\": [{\"runtime_label\": \"a\", \"runtime_label\": \"b\"}]}",
       "duplicate field `runtime_label` at line 1 column 53"},
      {"{\"runtimes\": [{\"runtime_label\": \"a\", \"launch_command_template\": \"t\", \"enabled\": \"yes\"}]}",
       "invalid type for field `enabled`: expected a boolean, found a string at line 1 column 81"},
      {"{\"schema\": -1}",
       "invalid value for field `schema`: expected a whole number from 0 to 4294967295 at line 1 "
       "column 12"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"runtimes\": [{\"runtime_label\": \"\xff\"}]}", "invalid unicode code point at line 1 column 34"},
  };
  for (const Case& c : cases) {
    sandbox.write("state/runtimes.json", c.content);
    const auto loaded = load_runtime_registry(path());
    ASSERT_FALSE(loaded.has_value()) << c.content;
    EXPECT_EQ(loaded.error().code, EINVAL) << c.content;
    EXPECT_EQ(loaded.error().message, c.message) << c.content;
    // The lenient loader hides each of these errors behind an empty registry, so its result cannot
    // tell damaged from missing.
    EXPECT_EQ(load_runtime_registry_or_empty(path()), RuntimeRegistry{});
  }
}

// A missing working_directory and an explicit null load alike, and both are saved as null. The
// schema may be absent and is written as 1. Unknown members such as "note" and "x" are accepted on
// reading but lost with the next save.
TEST_F(RuntimeRegistryTest, ReadsOptionalAndUnknownMembers) {
  sandbox.write("state/runtimes.json",
                R"({"note": 1, "runtimes": [
                  {"runtime_label": "codex", "launch_command_template": "codex exec", "enabled": false, "x": [1]},
                  {"runtime_label": "grok", "launch_command_template": "grok", "working_directory": null, "enabled": true},
                  {"runtime_label": "hermes", "launch_command_template": "hermes -z", "working_directory": "/w", "enabled": true}]})");
  const auto loaded = load_runtime_registry(path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_EQ(loaded->runtimes.size(), 3U);
  EXPECT_FALSE(loaded->runtimes[0].working_directory.has_value());
  EXPECT_FALSE(loaded->runtimes[1].working_directory.has_value());
  EXPECT_EQ(loaded->runtimes[2].working_directory, "/w");
  ASSERT_TRUE(save_runtime_registry(path(), *loaded).has_value());
  EXPECT_EQ(sandbox.read("state/runtimes.json"),
            "{\n  \"schema\": 1,\n  \"runtimes\": [\n"
            "    {\n      \"runtime_label\": \"codex\",\n      \"launch_command_template\": \"codex exec\",\n"
            "      \"working_directory\": null,\n      \"enabled\": false\n    },\n"
            "    {\n      \"runtime_label\": \"grok\",\n      \"launch_command_template\": \"grok\",\n"
            "      \"working_directory\": null,\n      \"enabled\": true\n    },\n"
            "    {\n      \"runtime_label\": \"hermes\",\n      \"launch_command_template\": \"hermes -z\",\n"
            "      \"working_directory\": \"/w\",\n      \"enabled\": true\n    }\n  ]\n}\n");
}

TEST_F(RuntimeRegistryTest, UpsertKeepsPositionAndInsertSorts) {
  RuntimeRegistry registry;
  registry.runtimes.push_back({"opencode", "opencode run", std::nullopt, false});
  registry.runtimes.push_back({"codex", "codex", std::string("/old"), false});
  // Adding a new label sorts the whole list, not just the new entry: opencode, codex becomes
  // codex, grok, opencode.
  enable_runtime_entry(registry, "grok", "grok -p", std::nullopt);
  ASSERT_EQ(registry.runtimes.size(), 3U);
  EXPECT_EQ(registry.runtimes[0].runtime_label, "codex");
  EXPECT_EQ(registry.runtimes[1].runtime_label, "grok");
  EXPECT_EQ(registry.runtimes[2].runtime_label, "opencode");
  EXPECT_TRUE(registry.runtimes[1].enabled);

  // An update keeps a hand-written order as it stands.
  std::swap(registry.runtimes[0], registry.runtimes[2]);
  // An update replaces the whole entry where it stands, at index 2: the command changes, the old
  // directory "/old" is dropped because none is given, and the entry becomes enabled.
  enable_runtime_entry(registry, "codex", "codex exec --new", std::nullopt);
  EXPECT_EQ(registry.runtimes[2], (RuntimeEntry{"codex", "codex exec --new", std::nullopt, true}));
  EXPECT_EQ(registry.runtimes[0].runtime_label, "opencode");

  EXPECT_TRUE(disable_runtime_entry(registry.runtimes, "grok"));
  EXPECT_FALSE(registry.runtimes[1].enabled);
  const RuntimeRegistry before = registry;
  // Labels compare by exact case. A label that is not found returns false and must leave the
  // registry unchanged, which the copy taken before proves.
  EXPECT_FALSE(disable_runtime_entry(registry.runtimes, "Grok"));
  EXPECT_EQ(registry, before);
  // The result points into the vector, so it holds only until the entries are moved or resized.
  EXPECT_EQ(find_runtime_entry(registry.runtimes, "codex"), &registry.runtimes[2]);
  EXPECT_EQ(find_runtime_entry(registry.runtimes, "code"), nullptr);
}

// Templates are looked up by runtime label, not by program name: "claude" is the program that
// "claude-code" starts, but it is no label itself. Case matters here too.
TEST_F(RuntimeRegistryTest, LaunchTemplates) {
  EXPECT_EQ(runtime_launch_template("claude-code"), "claude --allowedTools mcp__quill-mesh -p");
  EXPECT_EQ(runtime_launch_template("codex"), "codex exec --sandbox workspace-write");
  EXPECT_EQ(runtime_launch_template("grok"), "grok --allow mcp__quill-mesh -p");
  EXPECT_EQ(runtime_launch_template("hermes"), "hermes -z");
  EXPECT_EQ(runtime_launch_template("opencode"), "opencode run");
  EXPECT_FALSE(runtime_launch_template("claude").has_value());
  EXPECT_FALSE(runtime_launch_template("Codex").has_value());
}

// JSON text must be valid UTF-8, so a directory with the byte 0xff cannot be stored. The refusal
// comes before the file is created, leaving nothing half written.
TEST_F(RuntimeRegistryTest, SaveRefusesInvalidUtf8Directory) {
  RuntimeRegistry registry;
  registry.runtimes.push_back({"codex", "codex", std::string("/w\xff"), true});
  const auto saved = save_runtime_registry(path(), registry);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(RuntimeRegistryTest, DamagedFileIsNeverReplaced) {
  const std::string damaged =
      "{\"schema\": 2, \"runtimes\": [{\"runtime_label\": \"codex\", \"launch_command_template\": \"c\", \"enabled\": "
      "false}]}";
  sandbox.write("state/runtimes.json", damaged);
  // The damage is hidden at this point and the registry looks empty. If the save trusted it, the
  // user's entries would be replaced by the single codex entry, so the save must look at the file
  // on disk again.
  RuntimeRegistry registry = load_runtime_registry_or_empty(path());
  enable_runtime_entry(registry, "codex", "codex", std::nullopt);
  const auto saved = save_runtime_registry(path(), registry);
  ASSERT_FALSE(saved.has_value());
  // Only part of the message is compared, so the save may add words of its own around the load
  // error.
  EXPECT_NE(saved.error().message.find("unsupported runtime registry schema 2"), std::string::npos);
  // The update must stop at the failed load as well, and the comparison below shows that neither
  // attempt changed a byte.
  const auto updated = update_runtime_registry(
      path(), [](RuntimeRegistry& r) { enable_runtime_entry(r, "codex", "codex", std::nullopt); });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(sandbox.read("state/runtimes.json"), damaged);
}

TEST_F(RuntimeRegistryTest, UpdateCycleSavesUnderLock) {
  const auto updated = update_runtime_registry(
      path(), [](RuntimeRegistry& r) { enable_runtime_entry(r, "codex", "codex exec", std::string("/w")); });
  ASSERT_TRUE(updated.has_value()) << updated.error().message;
  const auto loaded = load_runtime_registry(path());
  ASSERT_TRUE(loaded.has_value());
  // The registry handed back is the one that was saved, so a caller need not load it again.
  EXPECT_EQ(*loaded, *updated);
  // The lock is a file of its own beside the registry, and it stays after the update.
  EXPECT_TRUE(std::filesystem::exists(path() + ".lock"));
}

TEST_F(RuntimeRegistryTest, OtherReadErrorsComeBackAsTheyAre) {
  // Creates a directory where the file belongs. The system's own code EISDIR must come through,
  // neither turned into the EINVAL of damaged content nor taken for a missing file.
  std::filesystem::create_directories(path());
  const auto loaded = load_runtime_registry(path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, EISDIR);
}

}  // namespace
}  // namespace qm
