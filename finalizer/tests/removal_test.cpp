/*
 * Runs the removal, inspection and verification functions against a sandbox directory in which
 * shell scripts take the place of the package tools. The scripts share one piece of state, the
 * marker file: the query scripts report the package as installed while it exists, and the apt-get
 * and dnf scripts delete it. A test can therefore tell from the marker whether a removal command
 * really ran, and from the recorded arguments which one. Further tests apply the path checks, the
 * order of data targets and the per-owner program removal to files in the sandbox.
 */
#include "finalizer/removal.hpp"

#include <gtest/gtest.h>

#include "finalizer/tests/finalizer_fixture.hpp"
#include "testing/run.hpp"

namespace qm::finalizer {
namespace {

// Stand-in package tools: the package is installed while `installed` exists;
// pkexec exits with the code in `pkexec-code` (0 runs the command); the
// terminal stand-in runs its command words.
class PackageRemoval : public testing::FinalizerFixture {
 protected:
  void SetUp() override {
    FinalizerFixture::SetUp();
    bin = sandbox.path("bin");
    terms = sandbox.path("terminals");
    std::filesystem::create_directories(terms);
    marker = sandbox.path("installed");
    write(marker, "");
    packaged = sandbox.path("usr/share/quillmesh-tray/app.asar");
    write(packaged, "payload");
    std::filesystem::create_directories(sandbox.path("usr/share/dir"));
    std::filesystem::create_symlink(packaged, sandbox.path("usr/share/link"));
    // With -W the script prints the status word; otherwise it prints a file list with one good
    // entry among traps: the root, a directory, a symlink, a relative path and a missing file. The
    // good entry ends in \r\n, so the reader has to strip the carriage return before the path can
    // match.
    script(bin + "/dpkg-query", "if [ \"$1\" = -W ]; then if [ -e " + marker +
                                    " ]; then printf ' installed\\n'; else printf "
                                    "config-files; fi; exit 0; fi\n"
                                    "printf '/\\n" +
                                    sandbox.path("usr/share/dir") + "\\n" + packaged + "\\r\\n" +
                                    sandbox.path("usr/share/link") + "\\nrelative\\n" +
                                    sandbox.path("usr/share/missing") + "\\n'");
    // For -q the answer is the exit status alone: 0 while the marker exists, 1 once it is gone.
    script(bin + "/rpm", "if [ \"$1\" = -q ]; then [ -e " + marker + " ]; exit $?; fi\nprintf '" + packaged + "\\n'");
    script(bin + "/pkexec",
           "code=$(/bin/cat " + sandbox.path("pkexec-code") + ")\n[ \"$code\" = 0 ] && exec \"$@\"\nexit $code");
    // Deleting the marker is what makes a later package query report the removal as done.
    script(bin + "/apt-get", "echo \"$@\" > " + sandbox.path("apt-args") + "\n/bin/rm -f " + marker);
    script(bin + "/dnf", "echo \"$@\" > " + sandbox.path("dnf-args") + "\n/bin/rm -f " + marker);
    script(bin + "/sudo", "exec \"$@\"");
    tools.pkexec = bin + "/pkexec";
    tools.sudo = bin + "/sudo";
    tools.apt_get = bin + "/apt-get";
    tools.dnf = bin + "/dnf";
    tools.dpkg_query = bin + "/dpkg-query";
    tools.rpm = bin + "/rpm";
    // PATH holds only this directory, which starts empty, so a terminal found through PATH can
    // only be a script that a test put there. The scripts above reach cat and rm by full path and
    // do not depend on it.
    sandbox.set_env("PATH", terms);
  }
  // SetUp writes no code, so a test calls this before a removal that gets as far as pkexec.
  void pkexec_exits(int code) { write(sandbox.path("pkexec-code"), std::to_string(code)); }
  std::string bin;
  std::string terms;
  std::string marker;
  // The one path in the dpkg-query list that is an existing regular file, and so the one that
  // inspection keeps.
  std::string packaged;
};

TEST_F(PackageRemoval, InspectionReadsTheStatusWordAndKeepsOnlyExistingRegularFiles) {
  auto deb = inspect_tray_package(InstallOwner::LinuxDeb, tools);
  // The result has two layers: the outer one fails when the query could not run, the inner one is
  // empty when the owner has no package, as for Standalone below.
  ASSERT_TRUE(deb.has_value() && deb->has_value());
  EXPECT_TRUE((*deb)->installed);
  EXPECT_EQ((*deb)->files, std::vector<std::string>{packaged});
  auto rpm = inspect_tray_package(InstallOwner::LinuxRpm, tools);
  ASSERT_TRUE(rpm.has_value() && rpm->has_value());
  EXPECT_EQ((*rpm)->files, std::vector<std::string>{packaged});
  EXPECT_FALSE(inspect_tray_package(InstallOwner::Standalone, tools)->has_value());
  std::filesystem::remove(marker);  // status word "config-files"
  deb = inspect_tray_package(InstallOwner::LinuxDeb, tools);
  EXPECT_FALSE((*deb)->installed);
  // The payload is still on disk and the script would still list it, so the empty list follows
  // from the status word.
  EXPECT_TRUE((*deb)->files.empty());
  tools.dpkg_query = bin + "/absent";
  EXPECT_EQ(inspect_tray_package(InstallOwner::LinuxDeb, tools).error(),
            "could not query the package manager: No such file or directory (os error 2)");
}

TEST_F(PackageRemoval, AttendedRemovalOutcomesByPkexecStatus) {
  pkexec_exits(0);
  EXPECT_TRUE(remove_tray_package(InstallOwner::LinuxDeb, tools, true).has_value());
  EXPECT_EQ(read(sandbox.path("apt-args")), "purge -y quill-mesh-tray\n");
  EXPECT_FALSE(exists(marker));
  // The apt-get run deleted the marker; it is put back so that the dnf run also has a package to
  // remove.
  write(marker, "");
  EXPECT_TRUE(remove_tray_package(InstallOwner::LinuxRpm, tools, true).has_value());
  EXPECT_EQ(read(sandbox.path("dnf-args")), "remove -y quill-mesh-tray\n");

  write(marker, "");
  struct Case {
    int code;
    RecoveryKind kind;
    std::string reason;
  };
  // Exit status 126 from pkexec means the user dismissed the prompt, and 127 that no authorization
  // could be obtained. Only 127 leads on to a terminal, and since the terminals directory is empty
  // here, the outcome is TerminalUnavailable.
  const std::vector<Case> cases{
      {126, RecoveryKind::Canceled, "You canceled the system authorization, so the Quillmesh package was not removed"},
      {1, RecoveryKind::Failed, "The package manager did not confirm Quillmesh removal"},
      {127, RecoveryKind::TerminalUnavailable,
       "No system authorization prompt is available in this session and no terminal could be opened, so the "
       "Quillmesh package was not removed"},
  };
  for (const auto& c : cases) {
    pkexec_exits(c.code);
    const auto result = remove_tray_package(InstallOwner::LinuxDeb, tools, true);
    ASSERT_FALSE(result.has_value()) << c.code;
    EXPECT_EQ(result.error().kind, c.kind) << c.code;
    EXPECT_EQ(result.error().reason, c.reason) << c.code;
    // No package command ran in any of these cases, so one marker serves the whole loop.
    EXPECT_TRUE(exists(marker));
  }
  // Not installed: nothing runs at all.
  tools.pkexec = bin + "/absent";
  // The marker is still present after the loop, so it is the false argument that says "not
  // installed" here, not the query.
  EXPECT_TRUE(remove_tray_package(InstallOwner::LinuxDeb, tools, false).has_value());
}

TEST_F(PackageRemoval, TerminalFallbackRunsTheCommandWordsAndPollsThePackage) {
  pkexec_exits(127);
  // gnome-terminal is the first one present; it records its arguments and runs the words after "--".
  script(terms + "/gnome-terminal",
         "printf '%s\\n' \"$@\" > " + sandbox.path("terminal-args") + "\nshift\nexec \"$@\"");
  // The removal ends the wait when it is done: the limit only bounds a slow
  // machine's start of the terminal and the commands in it.
  const auto short_limit = tools.terminal_timeout;
  tools.terminal_timeout = std::chrono::seconds(60);
  EXPECT_TRUE(remove_tray_package(InstallOwner::LinuxDeb, tools, true).has_value());
  // The short limit is back before the next case, in which the marker never disappears; with 60
  // seconds that wait could take a full minute.
  tools.terminal_timeout = short_limit;
  // The command reaches the terminal as separate words after "--", not as one shell string, and
  // goes through sudo because pkexec gave no authorization.
  EXPECT_EQ(read(sandbox.path("terminal-args")),
            "--\n" + tools.sudo + "\n" + tools.apt_get + "\npurge\n-y\nquill-mesh-tray\n");
  EXPECT_FALSE(exists(marker));

  // A terminal the user closes without authorizing: the wait ends incomplete.
  write(marker, "");
  // The terminal exits with 0 but the marker stays, so success has to be judged by the package
  // state and not by the terminal's exit status.
  script(terms + "/gnome-terminal", "exit 0");
  const auto result = remove_tray_package(InstallOwner::LinuxDeb, tools, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, RecoveryKind::TerminalIncomplete);
  EXPECT_EQ(result.error().reason,
            "The package removal in the terminal did not finish, so the Quillmesh package was not removed");
}

TEST_F(PackageRemoval, CheckedRemovalNeverFollowsALink) {
  const std::string outside = sandbox.path("outside");
  write(outside + "/keep", "mine");
  const std::string link = cache_dir + "/link";
  std::filesystem::create_symlink(outside, link);
  // The link lies inside the owned cache directory, so its location is acceptable and the refusal
  // is due to its being a symlink.
  EXPECT_EQ(remove_checked_target(link, true).error(), "refused a symlink directory target");
  EXPECT_EQ(remove_checked_target(outside, true).error(), "native path is not owned by com.quillmesh.tray: " + outside);
  // A target that does not exist counts as removed, so a repeated uninstall does not fail on it.
  EXPECT_TRUE(remove_checked_target(sandbox.path("home/.config/com.quillmesh.tray/none"), true).has_value());
  EXPECT_TRUE(remove_checked_target(cache_dir, true).has_value());
  EXPECT_FALSE(exists(cache_dir));
  // Removing cache_dir deleted the link inside it as an entry, without descending into the
  // directory it points to.
  EXPECT_EQ(read(outside + "/keep"), "mine");
  EXPECT_EQ(remove_checked_target("/", false).error(), "unsafe uninstall path: /");
  EXPECT_EQ(remove_regular_file_if_present(outside).error(), "refused a non-regular file target");
}

TEST_F(PackageRemoval, ApplicationDataTargetsAreUniqueAndDeepestFirst) {
  const auto targets = collect_application_data_targets(
      {config_dir, config_dir + "/cache", config_dir + "/", sandbox.path("home/.cache/com.quillmesh.tray")});
  // Four inputs give three targets, because the trailing slash names config_dir a second time. The
  // nested cache directory comes before config_dir, so a child is handled before its parent.
  EXPECT_EQ(targets, (std::vector<std::string>{config_dir + "/cache", cache_dir, config_dir}));
}

TEST_F(PackageRemoval, CustomStateRootIsRemovedOnlyWhenEmpty) {
  const std::string custom = sandbox.path("custom-state");
  write(custom + "/user-file", "keep");
  EXPECT_EQ(remove_state_root(custom).error(), "custom state root still contains unverified entries: " + custom);
  EXPECT_EQ(read(custom + "/user-file"), "keep");
  std::filesystem::remove(custom + "/user-file");
  const std::string link = sandbox.path("state-link");
  std::filesystem::create_symlink(custom, link);
  // The directory behind the link is empty by now and could be removed by its own path, so the
  // refusal concerns the link itself.
  EXPECT_EQ(remove_state_root(link).error(), "the custom state root is not a regular directory");
  EXPECT_TRUE(remove_state_root(custom).has_value());
  EXPECT_FALSE(exists(custom));
  EXPECT_TRUE(remove_state_root(sandbox.path("nothing/.quillmesh")).has_value());
  EXPECT_TRUE(remove_state_root(state_root).has_value());
  EXPECT_FALSE(exists(state_root));
}

TEST_F(PackageRemoval, VerificationNamesWhatIsStillThere) {
  h.owner = InstallOwner::LinuxDeb;
  h.current_cli = sandbox.path("usr/bin/quillmesh");
  write(tray, "tray", 0755);
  const std::vector<std::string> files{packaged};
  const auto findings = verify_uninstall(h, tools, &files);
  // The comparison covers order as well as content: data directories, state root, package status,
  // then package files. The tray is reported although the list passed in names only the payload.
  EXPECT_EQ(findings, (std::vector<std::string>{
                          "owned path remains: " + config_dir,
                          "owned path remains: " + cache_dir,
                          "owned path remains: " + state_root,
                          "the package manager still lists quill-mesh-tray",
                          "package-owned path remains: " + packaged,
                          "package-owned path remains: " + tray,
                      }));
  // The tray still running is a finding of its own.
  h.expected_tray_pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(verify_uninstall(h, tools, nullptr).front(),
            "tray process " + std::to_string(::getpid()) + " is still running");
}

TEST_F(PackageRemoval, ProgramRemovalByOwner) {
  // standalone removes the state's CLI; a previous target that cannot be removed stops the list.
  const std::string old_root = sandbox.path("old/quillmesh-tray");
  write(old_root + "/quillmesh", "old");
  // The first entry is refused, so the second is never reached and old_root survives. The install
  // root is already gone by then, which shows that the owner's own program is removed before the
  // previous ones.
  h.previous_cli = {{InstallOwner::LinuxAppimage, "/x/quillmesh-tray/quillmesh", "/"},
                    {InstallOwner::LinuxAppimage, old_root + "/quillmesh", old_root}};
  EXPECT_EQ(remove_owner_program(h, tools).error(), "could not remove previous CLI /: unsafe uninstall path: /");
  EXPECT_FALSE(exists(h.install_root));
  EXPECT_TRUE(exists(old_root));

  // linux-appimage removes the AppImage file and the managed CLI directory.
  h.owner = InstallOwner::LinuxAppimage;
  h.install_root = sandbox.path("home/.local/opt/quillmesh-tray");
  h.appimage = sandbox.path("home/Apps/Quillmesh-1.0.AppImage");
  write(h.install_root + "/quillmesh", "cli");
  write(*h.appimage, "elf", 0755);
  // Without the "/" entry the list runs through, and old_root is now removed as well.
  h.previous_cli = {{InstallOwner::LinuxAppimage, old_root + "/quillmesh", old_root}};
  EXPECT_TRUE(remove_owner_program(h, tools).has_value());
  EXPECT_FALSE(exists(*h.appimage));
  EXPECT_FALSE(exists(h.install_root));
  EXPECT_FALSE(exists(old_root));

  // An NSIS uninstaller that returns while its directory stays.
  h = {};
  h.owner = InstallOwner::WindowsNsis;
  h.install_root = sandbox.path("nsis");
  h.registered_uninstaller = h.install_root + "/uninstall.exe";
  // The script lives in the install root and deletes nothing, so an exit status of 0 alone must
  // not count as a finished removal.
  script(*h.registered_uninstaller, "exit 0");
  EXPECT_EQ(remove_owner_program(h, tools).error(),
            "the owner process returned, but " + h.install_root + " still exists");
}

}  // namespace
}  // namespace qm::finalizer
