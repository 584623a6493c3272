// The checkout probe on real git repositories.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "desktop/wake/runtime_ops.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

class WakeGitProbe : public qm::testing::SandboxTest {
 protected:
  // Takes the arguments by value so it can put "-C dir" in front, which runs git in that directory
  // without changing the test's own.
  void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", dir});
    const auto result = run_process({.program = "git", .args = args});
    ASSERT_TRUE(result && result->success()) << (result ? result->err : "git did not start");
  }
  // The branch name is given outright so that a user's git configuration cannot change it. One
  // empty commit makes HEAD resolve, and the identity is passed on the command line so none need
  // be configured.
  std::string repo(const std::string& name) {
    const std::string dir = sandbox.path(name);
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    git(dir, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "one"});
    return dir;
  }
};

TEST_F(WakeGitProbe, RepositoryNameAndBranchOfRealCheckouts) {
  const std::string with_origin = repo("checkout-a");
  git(with_origin, {"remote", "add", "origin", "https://git.example/team/tool.git"});
  std::filesystem::create_directories(with_origin + "/src/deep");
  // The name comes from the last part of the origin address without ".git", not from the directory
  // "checkout-a". Asking from a nested directory gives the same answer.
  EXPECT_EQ(probe_git_checkout(with_origin + "/src/deep"), (GitCheckoutInfo{"tool", std::string("main")}));

  const std::string bare_name = repo("my-project");
  // With no origin the top directory's name is used.
  EXPECT_EQ(probe_git_checkout(bare_name), (GitCheckoutInfo{"my-project", std::string("main")}));

  git(bare_name, {"checkout", "-q", "--detach"});
  // A detached HEAD costs only the branch; the checkout is still reported.
  EXPECT_EQ(probe_git_checkout(bare_name), (GitCheckoutInfo{"my-project", std::nullopt}));
}

TEST_F(WakeGitProbe, AnythingButADirectoryInACheckoutGivesNone) {
  // The file lies inside a real checkout, so what rules it out is that it is not a directory.
  const std::string dir = repo("checkout-b");
  sandbox.write("checkout-b/file.txt", "x");
  std::filesystem::create_directories(sandbox.path("plain"));
  for (const std::string& path : {dir + "/file.txt", sandbox.path("plain"), sandbox.path("missing")}) {
    EXPECT_EQ(probe_git_checkout(path), std::nullopt) << path;
  }
}

// One probe asks git three things (top level, origin, branch), whatever the
// checkout: a large one pays for no status or head query.
TEST_F(WakeGitProbe, AProbeRunsThreeGitQueries) {
  const std::string dir = repo("checkout-c");
  git(dir, {"remote", "add", "origin", "https://git.example/team/tool.git"});
  // Looked up before PATH changes, because afterwards the name would lead to the wrapper, which
  // would then run itself.
  const auto real = run_process({.program = "sh", .args = {"-c", "command -v git"}});
  ASSERT_TRUE(real && real->success());
  std::string git_path = real->out;
  while (!git_path.empty() && git_path.back() == '\n') git_path.pop_back();
  // The wrapper logs its arguments as one line ("$*") and then becomes the real git, so answers
  // stay true and newlines count calls.
  sandbox.write("bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + sandbox.path("git.log") + "\"\nexec " + git_path +
                               " \"$@\"\n");
  std::filesystem::permissions(sandbox.path("bin/git"), std::filesystem::perms::owner_all);
  sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/bin:/bin");
  EXPECT_EQ(probe_git_checkout(dir), (GitCheckoutInfo{"tool", std::string("main")}));
  const std::string log = sandbox.read("git.log");
  // The setup's own git calls ran before the wrapper was on PATH, so these three belong to the
  // probe.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
  EXPECT_EQ(log.find("status"), std::string::npos) << log;
}

}  // namespace
}  // namespace qm::tray::wake
