// The first-run "Install the Quillmesh CLI" job: the command-line program
// comes only from its signed release (a file: feed signed with the real
// minisign tool), lands in the state directory and is linked where the tray
// finds it; a release that does not verify installs and links nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/self_update/tests/self_update_fixture.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/job_runner.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::supervisor {
namespace {

namespace fs = std::filesystem;

// Runs the CLI install job against a signed feed in a sandbox and checks what lands on disk. SetUp
// clears the connection and signing key variables, prepares a temporary directory and pins the
// feed's key. Each test then publishes a release, calls install, and compares the job's exit code
// and output with the installed program and its link.
class CliInstall : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name :
         {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // Writing a placeholder creates the directory, which must exist before TMPDIR names it.
    sandbox.write("tmp/.keep", "");
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    feed.pin();
  }

  // Any outcome other than an exit records a failure and yields a default JobExited, so the caller
  // can go on. The fatal assertion cannot be used here, as the method returns a value.
  JobExited install() {
    CliJob job;
    job.kind = CliJobKind::CliInstall;
    job.name = "production";
    auto output = run_cli_job(job, std::chrono::seconds(60), std::make_shared<std::atomic<bool>>(false));
    auto* exited = std::get_if<JobExited>(&output);
    EXPECT_NE(exited, nullptr);
    return exited != nullptr ? *exited : JobExited{};
  }

  std::string link() const { return sandbox.path("home/.local/bin/quillmesh"); }
  std::string installed() const { return sandbox.path("state/cli/bin/quillmesh"); }

  // Built from the base class's sandbox, which is constructed before it and destroyed after it.
  qm::testing::CliFeed feed{sandbox};
};

TEST_F(CliInstall, AVerifiedReleaseIsInstalledAndLinkedWhereTheTrayLooks) {
  sandbox.write("home/.keep", "");
  const std::string asset = feed.publish({});
  const JobExited done = install();
  EXPECT_EQ(done.exit_code, 0) << done.stderr_text;
  EXPECT_NE(done.stdout_text.find("signature, sequence, and digest verified"), std::string::npos) << done.stdout_text;
  EXPECT_EQ(sandbox.read("state/cli/bin/quillmesh"), asset);
  // Fatal on purpose: read_symlink on the next line throws if the path is not a link.
  ASSERT_TRUE(fs::is_symlink(link()));
  EXPECT_EQ(fs::read_symlink(link()).string(), installed());
  // The lookup must give the path of the link, not the program it points to.
  EXPECT_EQ(resolve_cli_executable(), link());
}

TEST_F(CliInstall, AReleaseThatDoesNotVerifyInstallsNothing) {
  struct Case {
    const char* name;
    qm::testing::CliFeed::Release release;
    const char* says;
  };
  // wrong_key and its copy in cases hold a pointer to this pair, so it has to outlive the loop.
  qm::testing::MinisignTool::KeyPair stranger = feed.tool().generate("stranger");
  qm::testing::CliFeed::Release wrong_digest;
  // The digest is that of other bytes, so the download cannot match it, though no foreign signer
  // is set.
  wrong_digest.signed_digest_of = std::string("other bytes");
  qm::testing::CliFeed::Release wrong_key;
  wrong_key.signer = &stranger;
  const Case cases[] = {
      {"a digest that is not the download's", wrong_digest, "does not match the signed digest"},
      {"a manifest signed by an unpinned key", wrong_key, "no pinned key verifies"},
  };
  // Both cases run in one sandbox without a clean-up between them, so anything the first left
  // installed would fail the second as well.
  for (const auto& c : cases) {
    feed.publish(c.release);
    const JobExited refused = install();
    EXPECT_EQ(refused.exit_code, 1) << c.name;
    EXPECT_NE(refused.stderr_text.find(c.says), std::string::npos) << c.name << ": " << refused.stderr_text;
    EXPECT_FALSE(fs::exists(installed())) << c.name;
    // symlink_status looks at the link itself. A plain exists follows it and would report a
    // dangling link as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link()))) << c.name;
  }
}

TEST_F(CliInstall, AProgramAlreadyAtTheLinkIsLeftAlone) {
  // An ordinary file takes the link's place before the job runs.
  sandbox.write("home/.local/bin/quillmesh", "#!/bin/sh\necho mine\n");
  feed.publish({});
  const JobExited done = install();
  // A taken link path is not a failure: the job still exits with 0, installs the program in the
  // state directory and says that it left the file.
  EXPECT_EQ(done.exit_code, 0) << done.stderr_text;
  EXPECT_NE(done.stdout_text.find("left " + link() + " as it is"), std::string::npos) << done.stdout_text;
  EXPECT_EQ(sandbox.read("home/.local/bin/quillmesh"), "#!/bin/sh\necho mine\n");
  EXPECT_TRUE(fs::exists(installed()));
}

}  // namespace
}  // namespace qm::tray::supervisor
