#include "core/self_update/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/self_update/tests/self_update_fixture.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::CliFeed;
using testing::ProbeAnswer;

class SelfUpdateProcess : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name :
         {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT",
          "QM_CLI_RELEASE_BASE_URL", "QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.write("tmp/.keep", "");
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    feed.pin();
  }

  SelfUpdateOutcome run(std::string_view origin = "https://ignored.example", const ToolkitProbe& probe = {}) {
    out.clear();
    error.clear();
    return run_self_update_outcome(
        origin,
        SelfUpdateReport{.print = [this](std::string_view line) { out += std::string(line) + "\n"; },
                         .error = [this](std::string_view line) { error += std::string(line) + "\n"; }},
        probe);
  }

  [[nodiscard]] std::string bin(const std::string& name) const { return "state/cli/bin/" + name; }
  [[nodiscard]] bool exists(const std::string& relative) const { return fs::exists(sandbox.path(relative)); }
  [[nodiscard]] std::string floor() const { return sandbox.read("state/cli/sequence.floor"); }
  // Whatever is left in the temporary directory besides the marker.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) {
      if (entry.path().filename() != ".keep") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  CliFeed feed{sandbox};
  std::string out;
  std::string error;
};

TEST_F(SelfUpdateProcess, ThreeUpdatesRotatePreviousBinariesAndAdvanceTheFloor) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << error;
  EXPECT_EQ(out,
            "signature, sequence, and digest verified for quillmesh-linux-x86_64 (sequence 1)\n"
            "updated to 0.6.0 (sequence 1)\n");
  EXPECT_EQ(first.installed, (InstalledRelease{"0.6.0", std::string(40, 'a')}));
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  EXPECT_FALSE(exists(bin("quillmesh.prev")));  // nothing was active before
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path(bin("quillmesh")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);

  const std::string b = feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string c = feed.publish({.version = "0.8.0", .build_sha = std::string(40, 'c'), .sequence = 3});
  ASSERT_EQ(run().exit_code, 0) << error;
  EXPECT_EQ(sandbox.read(bin("quillmesh")), c);
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), b);
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev2")), a);
  EXPECT_EQ(floor(), "3\n");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(exists(bin("quillmesh.staged." + std::to_string(::getpid()))));

  // The same release again is up to date and touches nothing.
  auto again = run();
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_FALSE(again.installed);
  EXPECT_EQ(out, "already up to date (0.8.0)\n");
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), b);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateProcess, RefusedReleasesChangeNothing) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 4});
  ASSERT_EQ(run().exit_code, 0) << error;
  const auto other = feed.tool().generate("other");
  const std::string asset = testing::release_binary("0.9.0", std::string(40, 'a'));

  struct Case {
    std::string name;
    CliFeed::Release release;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signed by a key that is not pinned",
       {.version = "0.9.0", .sequence = 9, .signer = &other},
       "no pinned key verifies the published signature. Open https://quillmesh.app/?view=settings&section=install "
       "and install the current signed release from Settings > Install.\n"},
      {"a lower sequence replayed",
       {.version = "0.5.0", .sequence = 3},
       "refusing manifest sequence 3: lower than the highest accepted sequence 4\n"},
      {"one byte short of the signed size",
       {.version = "0.9.0", .sequence = 9, .signed_size = asset.size() + 1},
       fmt::format("verification failed for quillmesh-linux-x86_64: downloaded {} bytes, but the signed manifest "
                   "requires {}; nothing was installed.\n",
                   asset.size(), asset.size() + 1)},
      {"another digest",
       {.version = "0.9.0", .sequence = 9, .signed_digest_of = std::string(asset.size(), 'x')},
       "verification failed for quillmesh-linux-x86_64: the download does not match the signed digest; nothing was "
       "installed.\n"},
  };
  for (const auto& c : cases) {
    feed.publish(c.release);
    auto outcome = run();
    EXPECT_EQ(outcome.exit_code, 1) << c.name;
    EXPECT_FALSE(outcome.installed) << c.name;
    // The display origin is the production address; compare from "Open" on.
    if (c.message.starts_with("no pinned key")) {
      EXPECT_TRUE(error.starts_with("no pinned key verifies the published signature. Open ")) << error;
      EXPECT_TRUE(
          error.ends_with("/?view=settings&section=install and install the current signed release from "
                          "Settings > Install.\n"))
          << error;
    } else {
      EXPECT_EQ(error, c.message) << c.name;
    }
    EXPECT_EQ(sandbox.read(bin("quillmesh")), a) << c.name;
    EXPECT_FALSE(exists(bin("quillmesh.prev"))) << c.name;
    EXPECT_EQ(floor(), "4\n") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

TEST_F(SelfUpdateProcess, NoKeyOrAPlainHttpChannelStopsBeforeAnyDownload) {
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", std::nullopt);
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(error.starts_with("no pinned signing key: this build cannot verify an update. Open ")) << error;
  EXPECT_TRUE(leftovers().empty());

  feed.pin();
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", std::nullopt);
  for (const std::string origin : {"http://127.0.0.1:9", "", "HTTPS://upper.example"}) {
    EXPECT_EQ(run(origin).exit_code, 1) << origin;
    EXPECT_EQ(error, "the update channel must use HTTPS. Plain HTTP cannot fetch update assets.\n") << origin;
  }
  EXPECT_FALSE(exists("state/cli"));
}

TEST_F(SelfUpdateProcess, TheDownloaderGetsTheUrlAsOneArgumentLimitedToHttps) {
  // A stand-in curl that logs one argument a line and fails as curl -f does.
  const std::string curl = sandbox.write("fakebin/curl", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" +
                                                             sandbox.path("curl.args") + "\"\nexit 22\n");
  ::chmod(curl.c_str(), 0755);
  sandbox.set_env("PATH", sandbox.path("fakebin"));
  const std::string url = "https://127.0.0.1:9/feed/x;touch${IFS}pwned";
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", url);
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_EQ(error, "could not fetch the signed manifest: " + url + "/cli-manifest.json\n");
  const std::string args = sandbox.read("curl.args");
  EXPECT_NE(args.find("--proto\n=https\n--proto-redir\n=https\n"), std::string::npos) << args;
  EXPECT_TRUE(args.ends_with("--\n" + url + "/cli-manifest.json\n")) << args;
  EXPECT_FALSE(fs::exists(sandbox.path("pwned")));
}

TEST_F(SelfUpdateProcess, TheNextKeyVerifiesDuringRotation) {
  const auto next = feed.tool().generate("next");
  const auto stranger = feed.tool().generate("stranger");
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", next.key_id);
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY_NEXT", next.public_key);
  feed.publish({.version = "0.6.0", .sequence = 1, .signer = &stranger, .next_signer = &next});
  EXPECT_EQ(run().exit_code, 0) << error;

  // With only the current pair pinned, the next signature is not looked at.
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", std::nullopt);
  feed.publish({.version = "0.7.0", .sequence = 2, .signer = &stranger, .next_signer = &feed.current_key()});
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(error.starts_with("no pinned key verifies")) << error;
}

TEST_F(SelfUpdateProcess, AFailedHealthCheckRestoresThePreviousBinaryByteForByte) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  for (const ProbeAnswer answer : {ProbeAnswer::exits_nonzero, ProbeAnswer::wrong_build_sha}) {
    feed.publish({.version = "0.7.0", .sequence = 2, .answer = answer});
    auto outcome = run();
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(error, "the new binary failed its post-install health check; rolled back to the previous binary.\n");
    EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
    EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), a);  // still there for a manual rollback
    EXPECT_EQ(floor(), "1\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SelfUpdateProcess, AFailedFirstInstallLeavesNoBinary) {
  feed.publish({.version = "0.6.0", .sequence = 1, .answer = ProbeAnswer::exits_nonzero});
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_EQ(error, "the new binary failed its post-install health check; no previous binary to roll back to.\n");
  EXPECT_FALSE(exists(bin("quillmesh")));
  EXPECT_FALSE(exists("state/cli/sequence.floor"));
}

TEST_F(SelfUpdateProcess, AFailedRollbackSaysSoAndNamesThePreviousBinary) {
  feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string b = feed.publish({.version = "0.7.0", .sequence = 2});
  const std::string prev = sandbox.path(bin("quillmesh.prev"));
  // The previous binary disappears while the new one is probed.
  auto outcome = run("https://ignored.example", [&](const std::string&, const std::string&, const std::string&) {
    std::filesystem::remove(prev);
    return false;
  });
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(error.starts_with("the new binary failed its post-install health check, and the rollback failed: "))
      << error;
  EXPECT_TRUE(error.ends_with("; the previous binary is at " + prev + ".\n")) << error;
  EXPECT_EQ(sandbox.read(bin("quillmesh")), b);  // whole, never a part
}

TEST_F(SelfUpdateProcess, AFloorThatCannotBeWrittenKeepsTheNewBinary) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  // A directory appears where the floor file goes while the new binary is probed.
  auto outcome = run("https://ignored.example", [&](const std::string&, const std::string&, const std::string&) {
    sandbox.write("state/cli/sequence.floor/blocker", "");
    return true;
  });
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_FALSE(outcome.installed);
  EXPECT_TRUE(error.starts_with("installed the update but could not persist the sequence floor: ")) << error;
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
}

// The self-update's own hook: the run kills itself with SIGKILL right after
// the named step.
constexpr const char* kKillAtVariable = "QM_TEST_SELF_UPDATE_KILL_AT";

// One self-update that kills itself at the step its parent names, in the
// parent's sandbox (inherited through the environment). Skipped unless
// started by the kill test below.
TEST(SelfUpdateKillChild, Run) {
  if (std::getenv(kKillAtVariable) == nullptr) GTEST_SKIP() << "started only by the self-update kill test";
  (void)run_self_update_outcome("https://ignored.example", SelfUpdateReport{});
  ADD_FAILURE() << "the self-update was not killed at " << std::getenv(kKillAtVariable);
}

TEST_F(SelfUpdateProcess, AKillAtAnyStepLeavesAWholeBinaryAndTheNextRunCompletes) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string b = feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});
  for (const std::string step : {"staged", "rotated", "backed-up", "swapped", "probed"}) {
    testing::RunSpec spec{.argv = testing::child_test_argv("SelfUpdateKillChild.Run")};
    spec.env[kKillAtVariable] = step;
    const testing::RunResult child = testing::run(spec);
    EXPECT_EQ(child.term_signal, SIGKILL) << step << ": " << child.out;
    const std::string active = sandbox.read(bin("quillmesh"));
    EXPECT_TRUE(active == a || active == b) << step << ": " << active;
    EXPECT_EQ(floor(), "1\n") << step;  // never advanced before the probe passed and the floor was written

    // The next run completes the update.
    auto outcome = run();
    EXPECT_EQ(outcome.exit_code, 0) << step << ": " << error;
    EXPECT_EQ(sandbox.read(bin("quillmesh")), b) << step;
    EXPECT_EQ(floor(), "2\n") << step;

    // Back to release A for the next step.
    ASSERT_TRUE(write_file_atomic(sandbox.path(bin("quillmesh")), a, AtomicWriteOptions{.mode = 0755}));
    ASSERT_TRUE(write_sequence_floor(sandbox.path("state/cli/sequence.floor"), 1));
  }
}

TEST_F(SelfUpdateProcess, PlantedFilesAtTheOldPredictableWorkPathHaveNoEffect) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  const std::string planted = sandbox.path("tmp/qm-cli-update." + std::to_string(::getpid()));
  fs::create_directories(planted);
  const std::string victim = sandbox.write("victim.txt", "keep me");
  fs::create_symlink(victim, planted + "/cli-manifest.json");
  fs::create_symlink(victim, planted + "/quillmesh-linux-x86_64");
  sandbox.write("tmp/qm-cli-update." + std::to_string(::getpid()) + "/cli-manifest.json.minisig", "planted");

  ASSERT_EQ(run().exit_code, 0) << error;
  EXPECT_EQ(sandbox.read("victim.txt"), "keep me");
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  EXPECT_TRUE(fs::is_symlink(planted + "/cli-manifest.json"));  // left as it was
}

}  // namespace
}  // namespace qm
