// The proofs of standalone, managed and system-package installations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "core/install/owner_proofs.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

class OwnerProofsTest : public InstallMachine {};

// The causes tested below share this one message, so a caller cannot tell from it which condition
// failed.
constexpr std::string_view kStandaloneUnproven =
    "the standalone installation could not be proven as the managed toolkit layout; nothing was migrated";

TEST_F(OwnerProofsTest, StandaloneLayout) {
  make_standalone();
  const std::string exe = *resolve_fully(standalone_exe());
  const std::string root = *resolve_fully(standalone_root());
  EXPECT_TRUE(verify_standalone_layout(exe, root, false));

  // The alias leads to the real root, so its files exist; it is refused because the root is
  // reached through a link.
  ASSERT_EQ(::symlink(root.c_str(), sandbox.path("alias").c_str()), 0);
  struct Case {
    const char* name;
    std::string exe;
    std::string root;
  };
  // Each case breaks one condition. They pass true as the last argument, which permits the
  // standalone copy to be the running program, so that check cannot be the cause.
  for (const auto& c : {Case{"root through a link", sandbox.path("alias") + "/bin/quillmesh", sandbox.path("alias")},
                        Case{"executable outside the root", sandbox.path("run/bin/quillmesh"), root},
                        Case{"missing executable", root + "/bin/gone", root}}) {
    SCOPED_TRACE(c.name);
    auto proven = verify_standalone_layout(c.exe, c.root, true);
    ASSERT_FALSE(proven);
    EXPECT_EQ(proven.error(), (MigrationFailure{"migration_owner_unproven", std::string(kStandaloneUnproven)}));
  }

  // The migrating program must not be the standalone copy, however it is spelt.
  ScopedRunningProgram running(exe);
  EXPECT_FALSE(verify_standalone_layout(exe, root, false));
  // A spelling with "bin/../bin" names the same file, so comparing plain strings would miss it.
  EXPECT_FALSE(verify_standalone_layout(root + "/bin/../bin/quillmesh", root, false));
  EXPECT_TRUE(verify_standalone_layout(exe, root, true));
}

TEST_F(OwnerProofsTest, SystemPackageOwner) {
  EXPECT_TRUE(prove_system_package_owner(package_record(InstallOwner::LinuxRpm)));
  // The program's answer and the sha of this build differ here, so the package is not proven.
  const auto other_sha = package_record(InstallOwner::LinuxRpm, "ffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(prove_system_package_owner(other_sha).error().message,
            "the system package record or installed toolkit cannot be verified; the user-local installation stays "
            "active");
  EXPECT_FALSE(prove_system_package_owner(package_record(InstallOwner::MacosApp)));
  // A program that never answers counts as unproven once its deadline passes
  // (covered by the deadline constant); one that fails is unproven at once.
  auto failing = package_record();
  // The program is replaced after the record was built. It prints no JSON and exits with 3, so an
  // intact record is not enough without a working program.
  sandbox.write("pkg/usr/bin/quillmesh", "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(prove_system_package_owner(failing));
}

TEST_F(OwnerProofsTest, ProbeBuildIdOverride) {
  // The script reports QM_DEVKIT_BUILD_SHA if it is set and not empty, and "real" otherwise, so
  // its answer reveals the environment it was started with.
  const std::string echo_env = sandbox.write(
      "probe/quillmesh",
      "#!/bin/sh\nprintf '{\"version\": \"1.0\", \"build_sha\": \"%s\"}\\n' \"${QM_DEVKIT_BUILD_SHA:-real}\"\n");
  ::chmod(echo_env.c_str(), 0755);
  // Clears any value inherited from the environment of the test run, which would otherwise change
  // the script's answer.
  sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::nullopt);
  // The expected id "unknown" is accepted only with the override on. With it off, the script
  // answers "real" and the ids differ.
  EXPECT_TRUE(probe_toolkit_version(echo_env, "1.0", "unknown", true));
  EXPECT_FALSE(probe_toolkit_version(echo_env, "1.0", "unknown", false));
  EXPECT_TRUE(probe_toolkit_version(echo_env, "1.0", "real", true));
  EXPECT_FALSE(probe_toolkit_version(echo_env, "2.0", "real", false));
  // A missing program is an ordinary false.
  EXPECT_FALSE(probe_toolkit_version(sandbox.path("probe/none"), "1.0", "real", false));
}

TEST_F(OwnerProofsTest, ProbePastItsDeadlineFoundNothing) {
  // Answers correctly, but only once its gate is gone: held, it answers
  // after the deadline, and a probe that waited for it would not return
  // before the gate goes; the same program within its deadline is found.
  const std::string gate = sandbox.write("slow/gate", "");
  // The script polls for the gate file every 0.05 seconds and answers only after it is gone.
  const std::string slow = sandbox.write(
      "slow/quillmesh", "#!/bin/sh\nwhile [ -e '" + gate +
                            "' ]; do sleep 0.05; done\necho '{\"version\": \"1.0\", \"build_sha\": \"real\"}'\n");
  ::chmod(slow.c_str(), 0755);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_toolkit_version(slow, "1.0", "real", false, std::chrono::milliseconds(300)));
  // The bound is far above the 300 milliseconds allowed, so a busy machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the probe outlived its deadline";
  ASSERT_EQ(::unlink(gate.c_str()), 0);
  // Runs the same script with the gate removed, which shows that the first false came from the
  // deadline and not from a wrong answer.
  EXPECT_TRUE(probe_toolkit_version(slow, "1.0", "real", false, std::chrono::seconds(60)));
}

TEST_F(OwnerProofsTest, ManagedRootLayouts) {
  make_standalone();
  auto standalone = managed_root_layout(standalone_record());
  ASSERT_TRUE(standalone) << standalone.error().message;
  EXPECT_EQ(standalone->owner, InstallOwner::Standalone);
  // No command link exists yet, and the layout is accepted without one.
  EXPECT_FALSE(standalone->command_link);

  stub(tray_root() + "/quillmesh", "0.5.92", kSha);
  ::mkdir((sandbox.home() + "/.local").c_str(), 0755);
  ::mkdir((sandbox.home() + "/.local/bin").c_str(), 0755);
  // The link leads to the managed copy, which is why the layout claims it as its own.
  ASSERT_EQ(::symlink((tray_root() + "/quillmesh").c_str(), link_path().c_str()), 0);
  auto tray = managed_root_layout(appimage_record());
  ASSERT_TRUE(tray) << tray.error().message;
  EXPECT_EQ(tray->command_link, link_path());

  auto elsewhere = appimage_record();
  // An AppImage record must name the program inside the managed root; one that points elsewhere is
  // refused, even though its owner kind is supported.
  elsewhere.executable_path = sandbox.path("run/bin/quillmesh");
  EXPECT_EQ(managed_root_layout(elsewhere).error().message,
            "the linux-appimage owner record does not identify the managed toolkit layout; nothing was migrated");
  EXPECT_EQ(managed_root_layout(package_record()).error().message,
            "the per-user installation owner is not a supported Linux migration source");
}

TEST_F(OwnerProofsTest, RecordMatchesAndExposure) {
  make_standalone();
  // No record is on disk yet, and a missing record does not match.
  EXPECT_FALSE(owner_record_matches(sandbox.state_dir(), standalone_record()));
  store(user_record_path(), standalone_record());
  EXPECT_TRUE(owner_record_matches(sandbox.state_dir(), standalone_record()));
  auto other = standalone_record();
  // A single differing field is enough to break the match.
  other.version = "9.9.9";
  EXPECT_FALSE(owner_record_matches(sandbox.state_dir(), other));

  // A regular file at the link path belongs to someone else, so exposing the toolkit stops with a
  // conflict instead of replacing it.
  sandbox.write("home/.local/bin/quillmesh", "foreign");
  auto exposed = expose_managed_toolkit(standalone_record());
  ASSERT_FALSE(exposed);
  EXPECT_EQ(exposed.error().code, "migration_exposure_conflict");
}

}  // namespace
}  // namespace qm
