// Removing the command link and the PATH profile blocks, including a round
// trip through real interactive bash and zsh shells.
#include "core/uninstall/path_exposure_removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/process/process.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::InstallMachine;

class PathExposureRemovalTest : public InstallMachine {
 protected:
  // The home directory is filled in while $PATH stays literal for the shell to expand. The line
  // after a marker has to equal this one; a block naming another directory counts as changed and
  // is kept.
  std::string export_line() { return "export PATH=\"" + sandbox.home() + "/.local/bin:$PATH\""; }
  InstallationRecord record_for(const std::string& exe) {
    InstallationRecord r = appimage_record();
    r.executable_path = exe;
    return r;
  }
  struct Planned {
    std::vector<UninstallStep> steps;
    std::vector<std::string> kept;
  };
  // Only collects steps and messages; nothing is removed until a test applies the steps. A failed
  // call is reported with EXPECT because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  Planned plan(const InstallationRecord& record) {
    Planned p;
    auto result = remove_path_exposure(record, p.steps, p.kept);
    EXPECT_TRUE(result) << result.error();
    return p;
  }
};

// The empty line before a marker goes with the block: "a", an empty line, the marker and the
// export line leave just "a" and its line break. One changed block makes the whole text be kept,
// even when a valid block stands before it, so a profile is never half stripped.
TEST(PathBlockStrip, BlocksAreDroppedWithTheLineBeforeThem) {
  const std::string ex = "export PATH=\"/h/.local/bin:$PATH\"";
  const std::string cur(kPathBlockMarker);
  const std::string old(kLegacyPathBlockMarker);
  struct Case {
    std::string name;
    std::string text;
    // No value is different from unchanged text: a text without a block comes back as it was, with
    // the flag false.
    std::optional<std::string> expected;  // none: kept as changed
    bool dropped;
  };
  const std::vector<Case> cases = {
      {"current block", "a\n\n" + cur + "\n" + ex + "\n", "a\n", true},
      {"current and legacy", "a\n\n" + cur + "\n" + ex + "\nb\n\n" + old + "\n" + ex + "\n", "a\nb\n", true},
      {"CRLF", "a\r\n\r\n" + cur + "\r\n" + ex + "\r\n", "a\r\n", true},
      {"block of another directory", "a\n\n" + cur + "\nexport PATH=\"/x:$PATH\"\n", std::nullopt, false},
      {"valid then changed block", "\n" + cur + "\n" + ex + "\n" + cur + "\n", std::nullopt, false},
      {"marker as the last line", "a\n" + cur, std::nullopt, false},
      {"no block", "a\nb", "a\nb", false},
      {"block without final line break", cur + "\n" + ex, "", true},
  };
  for (const auto& c : cases) {
    bool dropped = false;
    const auto result = strip_path_blocks(c.text, ex, dropped);
    EXPECT_EQ(result, c.expected) << c.name;
    // The flag is compared only when a text came back; for a refused text the test asks nothing of
    // it.
    if (result) {
      EXPECT_EQ(dropped, c.dropped) << c.name;
    }
  }
}

TEST_F(PathExposureRemovalTest, LinkOwnership) {
  const std::string exe = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  const std::string link = link_path();
  fs::create_directories(sandbox.home() + "/.local/bin");
  struct Case {
    std::string name;
    // Run inside the loop and not when the table is built, because all cases share the one link
    // path. The relative target is read from .local/bin in the home folder, so three steps up lead
    // to the folder that holds home. A doubled slash in a dangling target must not hide that it
    // names the recorded path.
    std::function<void()> make;
    bool removed;
    // The exact message, or empty when nothing may be reported. An absent link gives neither a
    // step nor a message.
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"link to the recorded executable", [&] { fs::create_symlink(exe, link); }, true, ""},
      {"relative link to it", [&] { fs::create_symlink("../../../opt/quillmesh-tray/quillmesh", link); }, true, ""},
      {"dangling link naming the recorded path", [&] { fs::create_symlink(tray_root() + "//quillmesh", link); }, true,
       ""},
      {"link into the legacy devkit", [&] { fs::create_symlink(sandbox.state_dir() + "/devkit/qm", link); }, true, ""},
      {"foreign link", [&] { fs::create_symlink("/usr/bin/true", link); }, false, "kept unowned PATH entry " + link},
      {"regular file", [&] { sandbox.write("home/.local/bin/quillmesh", "x"); }, false,
       "kept ambiguous PATH entry " + link},
      {"nothing", [] {}, false, ""},
  };
  for (const auto& c : cases) {
    c.make();
    const auto p = plan(record_for(exe));
    // The emptiness check comes first because most refused cases may leave no step to index.
    const bool has_link_step = !p.steps.empty() && std::holds_alternative<RemoveLinkStep>(p.steps[0]);
    EXPECT_EQ(has_link_step, c.removed) << c.name;
    if (c.kept.empty()) {
      EXPECT_TRUE(p.kept.empty()) << c.name << ": " << (p.kept.empty() ? "" : p.kept[0]);
    } else {
      EXPECT_EQ(p.kept, std::vector<std::string>{c.kept}) << c.name;
    }
    std::error_code ec;
    // Frees the name for the next case. remove deletes a link and not its target, so the stub
    // executable stays for the cases that follow.
    fs::remove(link, ec);
  }
}

TEST_F(PathExposureRemovalTest, SymlinkedProfileGivesOneStepForItsFinalFile) {
  const std::string exe = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  const std::string dotfile =
      sandbox.write("dotfiles/bashrc", "x=1\n\n" + std::string(kPathBlockMarker) + "\n" + export_line() + "\n");
  fs::create_symlink(dotfile, sandbox.home() + "/.bashrc");
  InstallationRecord record = record_for(exe);
  // The same file is recorded twice, once directly and once through the link in the home folder.
  // Two steps for it would both carry a replacement for the same text, so the plan must settle on
  // the final file and list it once.
  record.path_profiles = {dotfile, sandbox.home() + "/.bashrc"};
  const auto p = plan(record);
  ASSERT_EQ(p.steps.size(), 1U);
  const auto* update = std::get_if<UpdateFileStep>(&p.steps[0]);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->path, dotfile);
  EXPECT_EQ(update->replacement, "x=1\n");
  EXPECT_EQ(update->what, "owned toolkit PATH profile entry");
}

TEST_F(PathExposureRemovalTest, ChangedAndNonUtf8BlocksAreKept) {
  const std::string exe = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  sandbox.write("home/.zshrc", std::string(kPathBlockMarker) + "\nexport PATH=\"/elsewhere:$PATH\"\n");
  // This block is the expected one, but the byte 0xFF before it makes the file invalid UTF-8, so
  // it is kept like a changed one. The other profile is valid text whose block names a different
  // directory.
  sandbox.write("home/.bashrc", "\xff\n" + std::string(kPathBlockMarker) + "\n" + export_line() + "\n");
  const auto p = plan(record_for(exe));
  EXPECT_TRUE(p.steps.empty());
  // The messages come with .bashrc first although .zshrc was written first.
  EXPECT_EQ(p.kept, (std::vector<std::string>{"kept changed Quillmesh PATH block in " + sandbox.home() + "/.bashrc",
                                              "kept changed Quillmesh PATH block in " + sandbox.home() + "/.zshrc"}));
}

// Installs the link and the block, proves an interactive shell finds the
// command, removes both through the planned steps, and proves it is gone:
// a profile the block made goes with it, the user's own keeps their text.
TEST_F(PathExposureRemovalTest, InteractiveShellsFindTheCommandUntilRemoval) {
  const std::string exe = stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  for (const bool had_profile : {true, false}) {
    for (const std::string shell : {"bash", "zsh"}) {
      const std::string program = "/bin/" + shell;
      // The skip returns from the whole test, so one missing shell also ends the rounds that have
      // not run yet.
      if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
      SCOPED_TRACE(shell + (had_profile ? " with a profile" : " without a profile"));
      const std::string profile = "home/." + shell + "rc";
      // Ends without a line break on purpose of the check below: the block needs one before it,
      // and that one stays after removal, so the text read back is the original plus a line break.
      const std::string original = "# " + shell + " settings\nHISTSIZE=1000";
      if (had_profile) sandbox.write(profile, original);
      sandbox.set_env("SHELL", program);
      auto exposure = ensure_path_profile_block(std::nullopt);
      ASSERT_TRUE(exposure) << exposure.error().message;
      // The earlier call only plans the profile edit; this writes it. Both this and the link are
      // needed before the shell runs: the block puts the directory on PATH, and the link is what
      // is found there.
      ASSERT_TRUE(commit_planned_file_changes(exposure->profile_edits.changes));
      auto link = install_cli_path_link(exposure->link_path, exe, std::nullopt);
      ASSERT_TRUE(link) << link.error();

      ProcessSpec spec;
      spec.program = program;
      // The -i option makes the shell read its rc file, where the block is. The echo gives a fixed
      // word to compare when the command is not found.
      spec.args = {"-ic", "command -v quillmesh || echo missing"};
      // PATH leaves out .local/bin, so the command can be found only if the profile adds that
      // directory.
      spec.env =
          std::vector<std::string>{"HOME=" + sandbox.home(), "PATH=/usr/bin:/bin", "SHELL=" + program, "TERM=dumb"};
      spec.timeout = std::chrono::seconds(30);
      auto before = run_process(spec);
      ASSERT_TRUE(before);
      EXPECT_EQ(before->out, link_path() + "\n") << shell << ": " << before->err;

      const auto p = plan(record_for(exe));
      // One step for the link and one for the profile.
      ASSERT_EQ(p.steps.size(), 2U) << shell;
      for (const auto& step : p.steps) ASSERT_TRUE(apply_uninstall_step(step)) << describe_uninstall_step(step);
      if (had_profile) {
        EXPECT_EQ(sandbox.read(profile), original + "\n") << shell;
      } else {
        // The file held nothing but the block, so taking the block out leaves no reason for an
        // empty file.
        EXPECT_FALSE(fs::exists(sandbox.path(profile))) << shell;
      }
      // symlink_status looks at the link itself, so a link left dangling would still be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(link_path())));
      auto after = run_process(spec);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->out, "missing\n") << shell << ": " << after->err;
      // The rounds share one home folder. Without this, the profile from the first pass would
      // still be there in the pass that must start without one.
      fs::remove(sandbox.home() + "/" + "." + shell + "rc");
    }
  }
}

}  // namespace
}  // namespace qm
