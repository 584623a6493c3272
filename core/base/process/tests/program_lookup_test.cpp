#include "core/base/process/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/sandbox.hpp"

namespace {

class ProgramLookupTest : public qm::testing::SandboxTest {
 protected:
  // Writes an empty file at `relative` with `mode`; returns its path.
  std::string file(const std::string& relative, mode_t mode) {
    const std::string path = sandbox.write(relative, "#!/bin/sh\n");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // Runs `body` with the sandbox root as the current directory.
  template <typename F>
  void in_root(F body) {
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(::chdir(sandbox.root().c_str()), 0);
    body();
    ASSERT_EQ(::chdir(previous), 0);
  }
};

TEST_F(ProgramLookupTest, PathSearchSkipsFilesWithoutExecuteBitsAndDirectories) {
  file("a/tool", 0644);
  sandbox.write("b/tool/x", "");  // a directory named tool
  const std::string wanted = file("c/tool", 0700);
  file("d/tool", 0755);
  sandbox.set_env("PATH",
                  sandbox.path("a") + ":" + sandbox.path("b") + ":" + sandbox.path("c") + ":" + sandbox.path("d"));
  EXPECT_EQ(qm::find_program_on_path("tool"), wanted);
  EXPECT_EQ(qm::find_program_on_path("missing"), std::nullopt);
  EXPECT_EQ(qm::find_program_on_path(""), std::nullopt);
}

TEST_F(ProgramLookupTest, AnyExecuteBitQualifies) {
  const std::string other_only = file("o/tool", 0641);
  sandbox.set_env("PATH", sandbox.path("o"));
  EXPECT_EQ(qm::find_program_on_path("tool"), other_only);
}

TEST_F(ProgramLookupTest, EmptyPathPieceIsTheCurrentDirectory) {
  file("tool", 0755);
  const std::string later = file("bin/tool", 0755);
  in_root([&] {
    sandbox.set_env("PATH", "/nonexistent::" + sandbox.path("bin"));
    EXPECT_EQ(qm::find_program_on_path("tool"), std::optional<std::string>("tool"));
    sandbox.set_env("PATH", "/nonexistent:" + sandbox.path("bin"));
    EXPECT_EQ(qm::find_program_on_path("tool"), later);
    sandbox.set_env("PATH", std::nullopt);
    EXPECT_EQ(qm::find_program_on_path("tool"), std::optional<std::string>("tool"));
  });
}

TEST_F(ProgramLookupTest, LinkOnPathKeepsItsOwnPath) {
  const std::string target = file("real/tool-1.2", 0755);
  ASSERT_EQ(::mkdir(sandbox.path("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(target.c_str(), sandbox.path("bin/tool").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/target", sandbox.path("bin/dangling").c_str()), 0);
  sandbox.set_env("PATH", sandbox.path("bin"));
  EXPECT_EQ(qm::find_program_on_path("tool"), sandbox.path("bin/tool"));
  EXPECT_EQ(qm::find_program_on_path("dangling"), std::nullopt);
}

TEST_F(ProgramLookupTest, NamesWithDirectoriesAreNotSearched) {
  file("bin/tool", 0755);
  file("sub/tool", 0755);
  sandbox.set_env("PATH", sandbox.path("bin"));
  in_root([&] {
    EXPECT_EQ(qm::find_program_on_path("./tool"), std::nullopt);
    EXPECT_EQ(qm::find_program_on_path("sub/tool"), std::optional<std::string>("sub/tool"));
  });
  EXPECT_EQ(qm::find_program_in_dirs("sub/tool", sandbox.root(), {sandbox.path("bin")}, false, {}),
            sandbox.path("sub/tool"));
  EXPECT_EQ(qm::find_program_in_dirs(sandbox.path("bin/tool"), "/elsewhere", {}, false, {}), sandbox.path("bin/tool"));
}

TEST_F(ProgramLookupTest, ExtensionsAreTriedInOrderWithoutPermissionChecks) {
  file("w/tool.cmd", 0644);
  file("w/tool.exe", 0644);
  file("w/run.bat", 0644);
  const std::vector<std::string> exts = {".EXE", ".exe", ".cmd"};
  EXPECT_EQ(qm::find_program_in_dirs("tool", "", {sandbox.path("w")}, true, exts), sandbox.path("w/tool.exe"));
  EXPECT_EQ(qm::find_program_in_dirs("run.bat", "", {sandbox.path("w")}, true, exts), sandbox.path("w/run.bat"));
  EXPECT_EQ(qm::find_program_in_dirs("run", "", {sandbox.path("w")}, true, exts), std::nullopt);
}

}  // namespace
