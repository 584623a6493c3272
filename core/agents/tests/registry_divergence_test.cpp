/*
 * Checks the search for runtimes that are enabled in another state directory but not in the one in
 * use, and the advice printed about them. Registries are written as small JSON files in the
 * sandbox; the scan gets its own directory and the candidates as arguments, while the inspection
 * finds both through the environment. Further tests pin the order in which a state directory is
 * chosen and the exact wording of the advice, including shell quoting.
 */
#include "core/agents/registry_divergence.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/agents/runtime_commands.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class RegistryDivergence : public qm::testing::SandboxTest {
 protected:
  // The entries are pasted into the array as they are, so the caller puts the commas between them.
  void registry(const std::string& dir, const std::string& entries) {
    sandbox.write(dir + "/runtimes.json", "{\"runtimes\": [" + entries + "]}");
  }
  // The label is not escaped, so it must hold no quote or backslash.
  static std::string entry(const std::string& label, bool enabled) {
    return "{\"runtime_label\": \"" + label +
           "\", \"launch_command_template\": \"x\", \"enabled\": " + (enabled ? "true" : "false") + "}";
  }
};

TEST_F(RegistryDivergence, ReportsRuntimesEnabledOnlyElsewhere) {
  // For codex, disabled here counts the same as absent: it is reported from a just like hermes,
  // which this registry does not list. Grok is enabled on both sides and is left out.
  registry("own", entry("codex", false) + "," + entry("grok", true));
  registry("a", entry("codex", true) + "," + entry("grok", true) + "," + entry("hermes", true));
  registry("b", entry("grok", true));
  // Broken JSON in c, a directory in place of the file in d and a path that does not exist must
  // each be passed over without stopping the scan.
  sandbox.write("c/runtimes.json", "{broken");
  std::filesystem::create_directories(sandbox.path("d/runtimes.json"));
  const ResolvedStateDir own{sandbox.path("own"), true, StateDirSource::platform_default};
  const std::vector<AlternateStateDir> candidates = {
      {sandbox.path("a"), StateDirSource::platform_default},   {sandbox.path("b"), StateDirSource::account_home},
      {sandbox.path("c"), StateDirSource::account_home},       {sandbox.path("d"), StateDirSource::account_home},
      {sandbox.path("missing"), StateDirSource::account_home},
  };
  const RuntimeRegistryDivergence result = scan_runtime_registry_locations(own, candidates);
  EXPECT_EQ(result.state_dir, sandbox.path("own"));
  EXPECT_TRUE(result.state_dir_from_override);
  // Directory b enables only grok, which the own registry has too, so it is not listed at all.
  ASSERT_EQ(result.divergent_registries.size(), 1U);
  EXPECT_EQ(result.divergent_registries[0],
            (DivergentRegistry{sandbox.path("a"), StateDirSource::platform_default, {"codex", "hermes"}}));

  // A damaged own registry counts as one without entries.
  sandbox.write("own/runtimes.json", "[]");
  // With nothing enabled on the own side, grok in b is a difference as well, so both a and b are
  // listed.
  EXPECT_EQ(scan_runtime_registry_locations(own, candidates).divergent_registries.size(), 2U);
}

TEST_F(RegistryDivergence, InspectUsesTheEnvironment) {
  // This registry lies in the state directory that the sandbox environment sets as an override,
  // which leaves the one under home as the alternate. Codex is enabled in both, so only grok
  // remains.
  registry("state", entry("codex", true));
  registry("home/.quillmesh", entry("codex", true) + "," + entry("grok", true));
  const auto result = inspect_runtime_registries();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->state_dir, sandbox.state_dir());
  EXPECT_TRUE(result->state_dir_from_override);
  ASSERT_EQ(result->divergent_registries.size(), 1U);
  EXPECT_EQ(result->divergent_registries[0].origin, StateDirSource::platform_default);
  EXPECT_EQ(result->divergent_registries[0].enabled_runtimes, std::vector<std::string>{"grok"});
}

TEST(StateDirSourceInUse, OverrideHomeAndAccount) {
  StateDirEnv env;
  env.home = "/home/u";
  env.account_home = "/home/acct";
  EXPECT_EQ(resolve_state_dir_with_source(env),
            (ResolvedStateDir{"/home/u/.quillmesh", false, StateDirSource::platform_default}));
  // A home made of blanks counts as unset, and the account's home takes its place.
  env.home = "   ";
  EXPECT_EQ(resolve_state_dir_with_source(env),
            (ResolvedStateDir{"/home/acct/.quillmesh", false, StateDirSource::account_home}));
  // The override wins over both homes and is used exactly as given, with its spaces kept and no
  // .quillmesh appended.
  env.state_dir_override = " /x ";
  EXPECT_EQ(resolve_state_dir_with_source(env)->path, " /x ");
  EXPECT_TRUE(resolve_state_dir_with_source(env)->from_override);
  env = StateDirEnv{};
  EXPECT_FALSE(resolve_state_dir_with_source(env).has_value());
}

TEST(DivergenceAdvice, Texts) {
  // A single quote cannot be escaped inside a single-quoted shell word. The word is closed, the
  // quote is added in double quotes, and the word is opened again.
  EXPECT_EQ(runtime_enable_command_hint("codex", "/a/it's"),
            "quillmesh agent runtime enable codex --working-directory '/a/it'\"'\"'s'");
  // The form depends on the number of runtimes: none gives no command, one is placed inside the
  // sentence, and two or more follow on lines of their own so that they can be copied.
  EXPECT_EQ(state_dir_divergence_advice("/s", {}),
            "the tray and this CLI read /s; set QM_STATE_DIR to one directory for both");
  EXPECT_EQ(state_dir_divergence_advice("/s", {"codex"}),
            "the tray and this CLI read /s; run quillmesh agent runtime enable codex --working-directory '/s' from "
            "the account and shell that run the tray, or set QM_STATE_DIR to one directory for both");
  EXPECT_EQ(state_dir_divergence_advice("/s", {"codex", "grok"}),
            "the tray and this CLI read /s; run these commands from the account and shell that run the tray, or set "
            "QM_STATE_DIR to one directory for both:\n"
            "quillmesh agent runtime enable codex --working-directory '/s'\n"
            "quillmesh agent runtime enable grok --working-directory '/s'");
}

}  // namespace
}  // namespace qm
