/*
 * Checks which state directory is chosen, which other existing ones are offered, and which path is
 * given for the command-line program. The choice is computed from a StateDirEnv record, so the
 * tables need no real environment. The alternates depend on what exists on disk and therefore use
 * sandbox directories. The LocalBin tests go through real variables and compare the live lookup
 * with the record-based one.
 */
#include "core/state/state_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The order is override, then home, then account. A blank value counts as unset, and a lone
// non-breaking space is blank too. A value that is not blank is kept byte for byte, so " /x "
// keeps its spaces. Joining does not double a slash: "/home/u/" gives /home/u/.quillmesh and "/"
// gives /.quillmesh.
TEST(StateDir, ResolutionTable) {
  struct Case {
    const char* name;
    optional<string> override_value;
    optional<string> home;
    optional<string> account;
    optional<string> expected;
  };
  const Case cases[] = {
      {"override_wins", "/x/state", "/home/u", "/home/a", "/x/state"},
      {"blank_override_ignored", " \t", "/home/u", nullopt, "/home/u/.quillmesh"},
      {"override_kept_untrimmed", " /x ", "/home/u", nullopt, " /x "},
      {"relative_override", "rel/dir", "/home/u", nullopt, "rel/dir"},
      {"blank_home_uses_account", nullopt, "   ", "/home/u", "/home/u/.quillmesh"},
      {"empty_home_uses_account", nullopt, "", "/home/u", "/home/u/.quillmesh"},
      {"home_trailing_slash", nullopt, "/home/u/", nullopt, "/home/u/.quillmesh"},
      {"root_home", nullopt, "/", nullopt, "/.quillmesh"},
      {"nothing", nullopt, nullopt, nullopt, nullopt},
      {"nbsp_override_is_blank", "\xC2\xA0", nullopt, "/acct", "/acct/.quillmesh"},
  };
  for (const auto& c : cases) {
    StateDirEnv env;
    env.state_dir_override = c.override_value;
    env.home = c.home;
    env.account_home = c.account;
    EXPECT_EQ(state_dir_from_env(env), c.expected) << c.name;
  }
}

// The default has to be available while an override is active, because it is then offered as an
// alternate.
TEST(StateDir, DefaultIgnoresOverride) {
  StateDirEnv env{.state_dir_override = "/x", .home = "/home/u"};
  EXPECT_EQ(default_state_dir(env), "/home/u/.quillmesh");
}

// The platform is a field of the record, so this layout can be tested on any system. The folder
// has no leading dot here, and without a roaming directory it goes straight under the home.
TEST(StateDir, WindowsLayoutRecord) {
  StateDirEnv env{.home = "C:/Users/u", .roaming_app_data_dir = "C:/Users/u/AppData/Roaming", .is_windows = true};
  EXPECT_EQ(default_state_dir(env), "C:/Users/u/AppData/Roaming/Quillmesh");
  env.roaming_app_data_dir.reset();
  EXPECT_EQ(default_state_dir(env), "C:/Users/u/Quillmesh");
}

class StateDirAlternates : public qm::testing::SandboxTest {};

// Home and account home are the same, so two rules lead to one directory. It must be listed once,
// with the platform default as its source.
TEST_F(StateDirAlternates, OverrideOffersDefaultOnce) {
  const string home = sandbox.path("u");
  std::filesystem::create_directories(home + "/.quillmesh");
  StateDirEnv env{.state_dir_override = sandbox.path("elsewhere"), .home = home, .account_home = home};
  const auto alts = alternate_state_dirs(env, sandbox.path("elsewhere"));
  ASSERT_EQ(alts.size(), 1u);
  EXPECT_EQ(alts[0].path, home + "/.quillmesh");
  EXPECT_EQ(alts[0].source, StateDirSource::platform_default);
  EXPECT_EQ(state_dir_source_label(alts[0].source), "the platform default without QM_STATE_DIR");
}

TEST_F(StateDirAlternates, AccountHomeSameAsHomeWithSlash) {
  const string home = sandbox.path("u");
  std::filesystem::create_directories(home + "/.quillmesh");
  StateDirEnv env{.home = home + "/", .account_home = home};
  // The directory exists, so the list is empty only because it is the one passed in as current.
  // The trailing slash in home must not make it look like a different place.
  EXPECT_TRUE(alternate_state_dirs(env, home + "/.quillmesh").empty());
}

TEST_F(StateDirAlternates, AccountHomeDiffersAndOnlyDirectoriesCount) {
  const string home = sandbox.path("h");
  const string account = sandbox.path("acct");
  // Both homes exist from the start, so only the state of .quillmesh under the account home
  // changes between the checks below.
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(account);
  StateDirEnv env{.home = home, .account_home = account};
  // Missing: not listed.
  EXPECT_TRUE(alternate_state_dirs(env, home + "/.quillmesh").empty());
  // A regular file: not listed.
  sandbox.write("acct/.quillmesh", "x");
  EXPECT_TRUE(alternate_state_dirs(env, home + "/.quillmesh").empty());
  // A symbolic link to a directory: listed.
  std::filesystem::remove(account + "/.quillmesh");
  std::filesystem::create_directories(sandbox.path("real"));
  std::filesystem::create_directory_symlink(sandbox.path("real"), account + "/.quillmesh");
  const auto alts = alternate_state_dirs(env, home + "/.quillmesh");
  ASSERT_EQ(alts.size(), 1u);
  EXPECT_EQ(alts[0].path, account + "/.quillmesh");
  EXPECT_EQ(alts[0].source, StateDirSource::account_home);
}

class LocalBin : public qm::testing::SandboxTest {};

// With the variable unset, the candidate lies in .local/bin under the home. It is returned only
// while it is executable; with mode 0644 the file still exists, but the path of the running
// program, here the test itself, is given instead.
TEST_F(LocalBin, ExecutableCandidateOrRunningProgram) {
  sandbox.set_env("QM_LOCAL_BIN", std::nullopt);
  const string home = sandbox.home();
  const string candidate = sandbox.write("home/.local/bin/quillmesh", "#!/bin/sh\n");
  ::chmod(candidate.c_str(), 0755);
  EXPECT_EQ(local_bin_cli_path(home), candidate);
  ::chmod(candidate.c_str(), 0644);
  EXPECT_EQ(local_bin_cli_path(home), current_executable_path().value());
  // An empty QM_LOCAL_BIN counts as set: the candidate is the relative "quillmesh".
  sandbox.set_env("QM_LOCAL_BIN", string());
  EXPECT_EQ(local_bin_cli_path(home), current_executable_path().value());
}

// Nothing may be remembered between calls: once the variable is removed, "/first" must give way to
// the path under the sandbox home.
TEST_F(LocalBin, ResolveReadsEnvironmentEachTime) {
  sandbox.set_env("QM_STATE_DIR", string("/first"));
  EXPECT_EQ(resolve_state_dir(), "/first");
  sandbox.set_env("QM_STATE_DIR", std::nullopt);
  EXPECT_EQ(resolve_state_dir(), sandbox.home() + "/.quillmesh");
}

// The live resolve looks the account up only when neither variable names the
// directory; it must still give what the full read of the environment gives.
TEST_F(LocalBin, ResolveMatchesTheFullEnvironmentRead) {
  struct Case {
    const char* name;
    optional<string> override_value;
    optional<string> home;
  };
  const Case cases[] = {
      {"override", string("/x/state"), string("/home/u")},
      {"blank_override_uses_home", string(" \t"), string("/home/u")},
      {"home_only", nullopt, string("/home/u")},
      {"blank_home_uses_account", nullopt, string("   ")},
      {"no_home_uses_account", nullopt, nullopt},
      {"blank_override_and_home", string(" "), string("")},
  };
  for (const auto& c : cases) {
    // Both variables are set or removed in each round, so no value from the previous case can leak
    // into the next.
    sandbox.set_env("QM_STATE_DIR", c.override_value);
    sandbox.set_env("HOME", c.home);
    EXPECT_EQ(resolve_state_dir(), state_dir_from_env(read_state_dir_env())) << c.name;
  }
  // Without a usable HOME the account record decides.
  ASSERT_TRUE(read_state_dir_env().account_home.has_value());
  EXPECT_EQ(resolve_state_dir(), *read_state_dir_env().account_home + "/.quillmesh");
}

}  // namespace
}  // namespace qm
