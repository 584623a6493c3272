/*
 * Checks how a registered launch command becomes words and whether its program can be found. The
 * fixture plants small executable files in a sandbox and saves registries that name them, then
 * asks for the check, the detection of known runtimes or the survey of other state directories.
 * None of the planted programs is run; only their place and mode matter.
 */
#include "core/agents/runtime_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/sandbox.hpp"

namespace {

using Words = std::optional<std::vector<std::string>>;

TEST(SplitLaunchTemplate, Table) {
  // Quoted and bare pieces that touch form one word, so a"b c"d gives "ab cd", and an empty pair
  // of quotes still counts as a word. A backslash is literal inside single quotes and escapes
  // elsewhere. Unicode spaces such as U+00A0 and U+3000 separate words too. Blank text gives an
  // empty list, which differs from the nullopt for an open quote or a trailing backslash.
  const std::vector<std::pair<std::string, Words>> cases = {
      {"codex exec --sandbox workspace-write", Words({"codex", "exec", "--sandbox", "workspace-write"})},
      {"  a\t b\n", Words({"a", "b"})},
      {"a\"b c\"d", Words({"ab cd"})},
      {"'' x", Words({"", "x"})},
      {"\"\"", Words({""})},
      {"'a\\b' \"c\\\"d\" e\\ f", Words({"a\\b", "c\"d", "e f"})},
      {"a\u00a0b\u3000c\u2028d", Words({"a", "b", "c", "d"})},
      {"naïve 'é x'", Words({"naïve", "é x"})},
      {"", Words(std::vector<std::string>{})},
      {"   ", Words(std::vector<std::string>{})},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(qm::split_launch_template(text), words) << text;
}

class RuntimeLaunchTest : public qm::testing::SandboxTest {
 protected:
  // Sets the mode explicitly, because a file without an execute bit should not count as a program.
  std::string exe(const std::string& relative) {
    const std::string path = sandbox.write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string registry() const { return sandbox.state_dir() + "/runtimes.json"; }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failed save
  // therefore ends only this helper, not the test that called it.
  void save(std::vector<qm::RuntimeEntry> entries) {
    ASSERT_TRUE(qm::save_runtime_registry(registry(), qm::RuntimeRegistry{1, std::move(entries)}));
  }
};

TEST_F(RuntimeLaunchTest, ChecksEveryEntry) {
  exe("d2/codex");
  exe("work/p/bin/agent");
  exe("home/bin/agent");
  exe("opt/my tools/agent");
  // The directory name contains a space, so the path must be quoted in the template to stay one
  // word.
  const std::string quoted = "'" + sandbox.path("opt/my tools/agent") + "' --flag";
  // Rows are addressed by index below, so their order must match the expected list. Rows g to i
  // share the relative program bin/agent: g resolves it against its working directory, h and i
  // against the home directory, since an empty working directory counts as none.
  save({{"a-codex", "codex exec --sandbox workspace-write", std::nullopt, false},
        {"b-missing", "nosuchtool --flag", std::nullopt, true},
        {"c-open", "'unterminated", std::nullopt, true},
        {"d-empty", "", std::nullopt, true},
        {"e-blank", "   ", std::nullopt, true},
        {"f-quotes", "'' x", std::nullopt, true},
        {"g-workdir", "bin/agent", sandbox.path("work/p"), true},
        {"h-home", "bin/agent", std::nullopt, true},
        {"i-empty-workdir", "bin/agent", "", true},
        {"j-absolute", quoted, std::nullopt, true}});
  // The directory d1 was never created; the search has to pass over it and find codex in d2.
  const auto check = qm::check_runtime_registry(registry(), {sandbox.path("d1"), sandbox.path("d2")});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->schema, 1U);
  ASSERT_EQ(check->runtimes.size(), 10U);
  // Only row b names a missing program. Rows c to f have no usable first word, because of an open
  // quote, blank text or an empty word, so they are not launchable and there is no name to report.
  const std::vector<std::pair<bool, std::optional<std::string>>> expected = {
      {true, std::nullopt},  {false, "nosuchtool"}, {false, std::nullopt}, {false, std::nullopt}, {false, std::nullopt},
      {false, std::nullopt}, {true, std::nullopt},  {true, std::nullopt},  {true, std::nullopt},  {true, std::nullopt}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(check->runtimes[i].launchable, expected[i].first) << check->runtimes[i].runtime_label;
    EXPECT_EQ(check->runtimes[i].missing_program, expected[i].second) << check->runtimes[i].runtime_label;
  }
  // A disabled entry is checked like the others: row a is launchable and still reported as
  // disabled.
  EXPECT_FALSE(check->runtimes[0].enabled);

  // Without HOME, row h has no directory to resolve bin/agent against, so the program is reported
  // missing under the name the template gives.
  sandbox.set_env("HOME", std::nullopt);
  const auto without_home = qm::check_runtime_registry(registry(), {});
  ASSERT_TRUE(without_home);
  EXPECT_FALSE(without_home->runtimes[7].launchable);
  EXPECT_EQ(without_home->runtimes[7].missing_program, std::optional<std::string>("bin/agent"));

  sandbox.write("state/runtimes.json", "{\"schema\": 2}");
  EXPECT_FALSE(qm::check_runtime_registry(registry(), {}));
}

TEST_F(RuntimeLaunchTest, KnownRuntimesOnDirectories) {
  const std::string grok = exe("d/grok");
  const auto none = qm::collect_known_runtimes({sandbox.path("d")}, {});
  ASSERT_EQ(none.size(), 1U);
  EXPECT_EQ(none[0], (qm::DetectedRuntime{"grok", std::string(*qm::runtime_launch_template("grok")), grok, false}));
  // The label alone decides whether a runtime counts as registered; this entry is disabled and has
  // a different command.
  const auto registered =
      qm::collect_known_runtimes({sandbox.path("d")}, {qm::RuntimeEntry{"grok", "x", std::nullopt, false}});
  EXPECT_TRUE(registered.at(0).registered);
}

TEST_F(RuntimeLaunchTest, PathDirectories) {
  // The empty element between the two colons is kept, since POSIX reads it as the current
  // directory. An unset PATH gives no directories at all.
  sandbox.set_env("PATH", "/a::/b");
  EXPECT_EQ(qm::path_directories(), (std::vector<std::string>{"/a", "", "/b"}));
  sandbox.set_env("PATH", std::nullopt);
  EXPECT_TRUE(qm::path_directories().empty());
}

TEST_F(RuntimeLaunchTest, RegistryLocations) {
  const auto write = [&](const std::string& dir, const std::string& content) {
    sandbox.write(dir + "/runtimes.json", content);
  };
  ASSERT_TRUE(qm::save_runtime_registry(sandbox.path("one/runtimes.json"),
                                        qm::RuntimeRegistry{1,
                                                            {{"codex", "codex", std::nullopt, true},
                                                             {"grok", "grok", std::nullopt, false},
                                                             {"claude-code", "claude", std::nullopt, true}}}));
  ASSERT_TRUE(qm::save_runtime_registry(sandbox.path("disabled/runtimes.json"),
                                        qm::RuntimeRegistry{1, {{"grok", "grok", std::nullopt, false}}}));
  write("newer", "{\"schema\": 2, \"runtimes\": []}");
  write("broken", "{");
  // Writing a file below it turns runtimes.json itself into a directory, which gives a read error
  // rather than a parse error.
  sandbox.write("dir/runtimes.json/x", "");
  using qm::StateDirSource;
  const std::vector<qm::AlternateStateDir> candidates = {{sandbox.path("missing"), StateDirSource::home_fallback},
                                                         {sandbox.path("one"), StateDirSource::platform_default},
                                                         {sandbox.path("newer"), StateDirSource::home_fallback},
                                                         {sandbox.path("broken"), StateDirSource::home_fallback},
                                                         {sandbox.path("dir"), StateDirSource::home_fallback},
                                                         {sandbox.path("disabled"), StateDirSource::appdata_variable}};
  // Candidates that are missing, damaged, of a newer schema or not a file are left out without an
  // error, and the rest keep their order. Only enabled labels are listed, so grok is absent, yet a
  // readable registry with nothing enabled still appears with an empty list.
  EXPECT_EQ(qm::read_registry_locations(candidates),
            (std::vector<qm::RegistryLocation>{
                {sandbox.path("one"), StateDirSource::platform_default, {"codex", "claude-code"}},
                {sandbox.path("disabled"), StateDirSource::appdata_variable, {}}}));
}

}  // namespace
