// The command link and the PATH profile block, checked in a login shell.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/base/process/process.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

class PathExposureTest : public InstallMachine {
 protected:
  // Returns the text stored in the link without resolving it, so relative and dangling targets can
  // be compared exactly. A missing link or a regular file gives a marker that equals no path used
  // here.
  std::string read_link(const std::string& path) {
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // readlink adds no terminator and returns the length, so the buffer is cut to n bytes;
    // otherwise the result would carry its zero padding and match nothing.
    return n < 0 ? std::string("<no link>") : buffer.substr(0, static_cast<std::size_t>(n));
  }
  // mkdir makes one level at a time, so the parent comes first. The results are ignored, which
  // lets a directory that already exists pass.
  void make_bin() {
    ::mkdir((sandbox.home() + "/.local").c_str(), 0755);
    ::mkdir((sandbox.home() + "/.local/bin").c_str(), 0755);
  }
};

// Runs the whole sequence: plan the profile edit, install the link at the path the plan names,
// commit the edit, then ask a real login shell for the command. Planning alone leaves the profile
// as it was; the commit call writes it.
TEST_F(PathExposureTest, LinkAndBlockWorkInARealLoginShell) {
  const std::string exe = stub(sandbox.path("opt/quillmesh-tray/quillmesh"), "0.5.92", kSha);
  // A login shell reads ~/.profile, which (as on Debian) sources ~/.bashrc.
  sandbox.write("home/.profile",
                "# ~/.profile: executed by the command interpreter for login shells.\n"
                "if [ -n \"$BASH_VERSION\" ]; then\n    if [ -f \"$HOME/.bashrc\" ]; then\n"
                "\t. \"$HOME/.bashrc\"\n    fi\nfi\n");
  // The profile has CRLF endings and no newline after its last line, so the added block has to
  // start a line of its own or it would run into the alias.
  sandbox.write("home/.bashrc", "# ~/.bashrc\r\nHISTSIZE=1000\r\nalias ll='ls -alF'");
  auto plan = ensure_path_profile_block(std::nullopt);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->profile, sandbox.home() + "/.bashrc");
  ASSERT_EQ(plan->profile_edits.changes.size(), 1U);
  EXPECT_EQ(plan->profile_edits.changes[0].label, "add Quillmesh PATH profile block");
  auto link = install_cli_path_link(plan->link_path, exe, std::nullopt);
  ASSERT_TRUE(link) << link.error();
  EXPECT_TRUE(std::holds_alternative<LinkCreated>(*link));
  ASSERT_TRUE(commit_planned_file_changes(plan->profile_edits.changes));

  ProcessSpec spec;
  spec.program = "/bin/bash";
  spec.args = {"-lc", "command -v quillmesh; quillmesh version --json"};
  // HOME makes the shell read the sandbox profiles. PATH leaves out the local bin directory, so
  // the command can be found only if the profile block added it.
  spec.env = std::vector<std::string>{"HOME=" + sandbox.home(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash"};
  spec.timeout = std::chrono::seconds(30);
  const auto result = run_process(spec);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0) << result->err;
  // The first line is the link path, because command -v prints the PATH entry and not the link's
  // target. The second line is printed by the stub, which shows that the link also runs.
  EXPECT_EQ(result->out, sandbox.home() + "/.local/bin/quillmesh\n{\"version\": \"0.5.92\", \"build_sha\": \"" +
                             std::string(kSha) + "\"}\n");

  // A second planning finds the block in place and plans nothing.
  auto again = ensure_path_profile_block(std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->profile_edits.empty());
  // The link already points at exe, so the same request has to report no change instead of
  // replacing the link with an equal one.
  EXPECT_TRUE(std::holds_alternative<LinkUnchanged>(*install_cli_path_link(plan->link_path, exe, std::nullopt)));
}

// An empty code in a row means that planning succeeds and has nothing to edit; any other row must
// fail with exactly that code.
TEST_F(PathExposureTest, ProfilePlanningRefusals) {
  struct Case {
    const char* name;
    std::string shell;
    std::string bashrc;  // empty: no file
    std::string code;
  };
  // The export line as it stands in a profile. $PATH is literal text in C++ and is expanded only
  // by the shell that reads the file.
  const std::string ours = "export PATH=\"" + sandbox.home() + "/.local/bin:$PATH\"";
  const std::vector<Case> cases = {
      {"fish has no profile", "/usr/bin/fish", "", "exposure_profile_unavailable"},
      {"block for another directory", "/bin/bash",
       "# Added by Quillmesh devkit - put quillmesh on PATH\nexport PATH=\"/opt/x:$PATH\"\n", "exposure_conflict"},
      {"marker as the last line", "/bin/bash", "x=1\n# Added by Quillmesh devkit - put quillmesh on PATH",
       "exposure_conflict"},
      {"marker with trailing spaces is ours", "/bin/bash",
       "# Added by Quillmesh devkit - put quillmesh on PATH   \n" + ours + "\n", ""},
      {"invalid utf-8 profile", "/bin/bash", "x=\xff\n", "exposure_profile_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shell and profile are reset for each row, and the old .bashrc is removed first, so a row
    // with no profile text does not inherit the file of the row before it.
    sandbox.set_env("SHELL", c.shell);
    ::unlink((sandbox.home() + "/.bashrc").c_str());
    if (!c.bashrc.empty()) sandbox.write("home/.bashrc", c.bashrc);
    auto plan = ensure_path_profile_block(std::nullopt);
    if (c.code.empty()) {
      ASSERT_TRUE(plan) << plan.error().message;
      EXPECT_TRUE(plan->profile_edits.empty());
    } else {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().code, c.code);
      // A conflict with existing content exits with 3, while an unavailable or invalid profile
      // exits with 1.
      EXPECT_EQ(plan.error().exit_code, c.code == "exposure_conflict" ? 3 : 1);
    }
  }
  // The bin directory on PATH through an alias of it: no profile is touched.
  make_bin();
  ASSERT_EQ(::symlink((sandbox.home() + "/.local/bin").c_str(), sandbox.path("bin-alias").c_str()), 0);
  sandbox.set_env("PATH", "/usr/bin:" + sandbox.path("bin-alias"));
  // In the table above fish fails with exposure_profile_unavailable. Success with the same shell
  // here shows that the PATH check comes before the profile is chosen.
  sandbox.set_env("SHELL", std::string("/usr/bin/fish"));
  auto on_path = ensure_path_profile_block(std::nullopt);
  ASSERT_TRUE(on_path);
  EXPECT_FALSE(on_path->profile);
}

TEST_F(PathExposureTest, ExposureCheckOwnership) {
  make_bin();
  const std::string foreign = stub(sandbox.path("foreign/quillmesh"), "1", "x");
  const std::string not_exec = sandbox.write("noexec/quillmesh", "#!/bin/sh\n");
  ::chmod(not_exec.c_str(), 0644);
  auto record = package_record();
  // The search has to pass over a file without execute permission and an empty entry before it
  // reaches the package's directory. The foreign copy comes later on PATH, so it shadows nothing
  // and the report stays healthy.
  sandbox.set_env("PATH", sandbox.path("noexec") + "::" + sandbox.path("pkg/usr/bin") + ":" + sandbox.path("foreign"));
  auto report = check_path_exposure(record);
  EXPECT_EQ(report.status, "healthy");
  EXPECT_EQ(report.detail, sandbox.path("pkg/usr/bin/quillmesh"));

  // With the order reversed the foreign program is the one a shell would run. That is a conflict,
  // and planning a profile block must refuse for the same record.
  sandbox.set_env("PATH", sandbox.path("foreign") + ":" + sandbox.path("pkg/usr/bin"));
  report = check_path_exposure(record);
  EXPECT_TRUE(report.conflict);
  EXPECT_EQ(report.detail, "an Quillmesh installation this toolkit does not own resolves first on PATH: " + foreign);
  auto refused = ensure_path_profile_block(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "exposure_conflict");

  // With nothing to find, the detail depends on the record alone: a package record adds who owns
  // the command, and no record leaves the plain sentence.
  sandbox.set_env("PATH", std::string("/nonexistent"));
  EXPECT_EQ(check_path_exposure(record).detail,
            "quillmesh does not resolve on PATH; the system package owns /usr/bin/quillmesh");
  EXPECT_EQ(check_path_exposure(std::nullopt).detail, "quillmesh does not resolve on PATH");
}

// Takes one link path through several starting states in turn. Each state is unlinked before the
// next is made, since symlink fails when the name already exists.
TEST_F(PathExposureTest, LinkInstallationAndUndo) {
  make_bin();
  const std::string managed = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  auto record = appimage_record();
  make_standalone();

  // A relative link to the standalone copy (ours) is replaced, and the undo
  // restores the exact stored text.
  const std::string relative = "../../../state/cli/bin/quillmesh";
  // The target is read from the link's own directory, home/.local/bin: three steps up reach the
  // directory that holds home, and from there state/cli/bin/quillmesh is the standalone copy.
  ASSERT_EQ(::symlink(relative.c_str(), link_path().c_str()), 0);
  auto replaced = install_cli_path_link(link_path(), managed, record);
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_TRUE(std::holds_alternative<LinkReplaced>(*replaced));
  EXPECT_EQ(read_link(link_path()), managed);
  // Given the LinkReplaced result, this call puts the earlier link back; it does not leave the
  // path empty. Comparing the stored text afterwards shows that the relative form survived and was
  // not turned into an absolute path.
  ASSERT_TRUE(remove_file_or_dir(*replaced));
  EXPECT_EQ(read_link(link_path()), relative);

  // A link to someone else's program, and a regular file, are refused untouched.
  const std::string other = stub(sandbox.path("other/quillmesh"), "1", "x");
  ASSERT_EQ(::unlink(link_path().c_str()), 0);
  ASSERT_EQ(::symlink(other.c_str(), link_path().c_str()), 0);
  auto refused = install_cli_path_link(link_path(), managed, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the PATH entry " + link_path() +
                                 " points to an installation this toolkit does not own; it was not modified");
  EXPECT_EQ(read_link(link_path()), other);
  ASSERT_EQ(::unlink(link_path().c_str()), 0);
  sandbox.write("home/.local/bin/quillmesh", "mine");
  refused = install_cli_path_link(link_path(), managed, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "the PATH entry " + link_path() + " exists and is not an Quillmesh-owned link; it was not modified");
  EXPECT_EQ(sandbox.read("home/.local/bin/quillmesh"), "mine");

  // A dangling link while the new target is missing too: unchanged.
  ASSERT_EQ(::unlink(link_path().c_str()), 0);
  // Neither gone/a nor gone/b exists, so the two targets differ as text and yet the link is left
  // alone and the call still succeeds.
  ASSERT_EQ(::symlink(sandbox.path("gone/a").c_str(), link_path().c_str()), 0);
  auto unchanged = install_cli_path_link(link_path(), sandbox.path("gone/b"), record);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(std::holds_alternative<LinkUnchanged>(*unchanged));
}

// A replaced link is swapped in by a rename, so nothing but the link is left
// in the directory afterwards.
TEST_F(PathExposureTest, ReplacedLinkLeavesNoTemporaryLink) {
  make_bin();
  const std::string managed = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  make_standalone();
  ASSERT_EQ(::symlink(standalone_exe().c_str(), link_path().c_str()), 0);
  auto replaced = install_cli_path_link(link_path(), managed, appimage_record());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(read_link(link_path()), managed);
  // Counts every entry in the directory, so a temporary name left behind by the swap would make
  // this 2.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(sandbox.home() + "/.local/bin")) ++entries;
  EXPECT_EQ(entries, 1U);
}

// A local bin directory whose name a shell would expand never reaches a profile.
TEST_F(PathExposureTest, ExpandableLocalBinDirectoryIsRefused) {
  // The directory ends up inside double quotes in the export line, where these characters keep a
  // meaning or break the line: /h/$(id) would run id at each shell start, and a quote would end
  // the string early.
  for (const std::string bad : {"/h/$(id)", "/h/a\"b", "/h/`x`", "/h/a\\b", "/h/a\nb"}) {
    sandbox.set_env("QM_LOCAL_BIN", bad);
    auto plan = ensure_path_profile_block(std::nullopt);
    ASSERT_FALSE(plan) << bad;
    EXPECT_EQ(plan.error().code, "exposure_profile_invalid") << bad;
  }
  // All the refusals together must leave the home directory without a profile file.
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.bashrc"));
}

// The Homebrew stub plays the new owner. A link to the standalone copy or to the new owner itself
// may go, while anything else at that path must stay and be named in the error.
TEST_F(PathExposureTest, RetiringTheCommandLink) {
  make_bin();
  const std::string brew = stub(sandbox.path("brew/bin/quillmesh"), "0.5.92", kSha);
  make_standalone();
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // empty: retired (or nothing there)
    bool retired;
  };
  // Each lambda builds its row's starting state only when the loop calls it. A failing ASSERT
  // inside one leaves just the lambda, but the test is still marked as failed.
  const std::vector<Case> cases = {
      {"nothing there", [] {}, "", false},
      {"owned standalone link", [&] { ASSERT_EQ(::symlink(standalone_exe().c_str(), link_path().c_str()), 0); }, "",
       true},
      {"link already at the new owner", [&] { ASSERT_EQ(::symlink(brew.c_str(), link_path().c_str()), 0); }, "", true},
      {"foreign link", [&] { ASSERT_EQ(::symlink("/usr/bin/true", link_path().c_str()), 0); },
       "the user PATH entry " + link_path() + " points to an installation Quillmesh does not own; it was not modified",
       false},
      {"regular file", [&] { sandbox.write("home/.local/bin/quillmesh", "x"); },
       "the user PATH entry " + link_path() + " is not an owned link; it was not modified", false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removes the link itself and not its target. With the error code overload, a path that is
    // already absent is no problem.
    std::filesystem::remove(link_path(), ec);
    c.make();
    auto result = remove_owned_cli_link(std::nullopt, *resolve_fully(brew));
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      // The outer result is success in both cases; the optional inside is filled only when a link
      // was really taken away, so the row with nothing there gives an empty one.
      EXPECT_EQ(result->has_value(), c.retired) << c.name;
      // symlink_status looks at the link itself. A plain exists on the path would follow it and
      // report a dangling link as absent.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_path()))) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(link_path()))) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm
