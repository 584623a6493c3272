/*
 * Runs the self-update inside a sandbox against a signed feed and checks the exit code, the
 * messages and the files it leaves after accepted, refused, failed and interrupted updates. A
 * typical test publishes a release through the fixture, calls run(), then reads back the active
 * binary, its rollback copies and the sequence floor. That state carries over between runs of one
 * test, so an accepted first release serves as the baseline that later steps must keep or replace.
 * Where the updating process has to die or compete with others, the test starts this test binary
 * again with one child test selected. An environment variable lifts that child's skip, and the
 * inherited environment leads it to the parent's sandbox.
 */
#include "core/self_update/self_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/self_update/tests/self_update_fixture.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::CliFeed;
using testing::ProbeAnswer;

// Holds the sandbox, the feed and the captured output of the latest run. The members are built
// anew for each test, so no binary, floor or key passes from one test to another.
class SelfUpdateProcess : public testing::SandboxTest {
 protected:
  // The order matters: the variables are cleared first, then pin() sets the feed URL, key id and
  // public key again. The other names stay unset, so settings of the developer's shell cannot pin
  // a second key or name another server.
  void SetUp() override {
    for (const char* name :
         {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT",
          "QM_CLI_RELEASE_BASE_URL", "QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // The marker brings the directory into being, since leftovers() iterates over it and TMPDIR
    // must name a directory that exists. leftovers() then ignores the marker by its name.
    sandbox.write("tmp/.keep", "");
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    feed.pin();
  }

  // Performs one update in this process and captures its lines, each ended by a newline. Both
  // buffers are emptied first, so assertions see the latest run alone. The origin has no effect
  // while the pinned base URL is set, and counts once a test unsets that variable. With the
  // default empty probe the release script itself is executed; a test passes its own probe to act
  // in the middle of an update.
  SelfUpdateOutcome run(std::string_view origin = "https://ignored.example", const ToolkitProbe& probe = {}) {
    out.clear();
    error.clear();
    return run_self_update_outcome(
        origin,
        SelfUpdateReport{.print = [this](std::string_view line) { out += std::string(line) + "\n"; },
                         .error = [this](std::string_view line) { error += std::string(line) + "\n"; }},
        probe);
  }

  // Gives a path relative to the sandbox, as sandbox.read() and exists() take it; wrap it in
  // sandbox.path() where an absolute path is needed.
  [[nodiscard]] std::string bin(const std::string& name) const { return "state/cli/bin/" + name; }
  [[nodiscard]] bool exists(const std::string& relative) const { return fs::exists(sandbox.path(relative)); }
  // Returns the raw text of the file with its newline, so a floor of 3 reads as "3\n".
  [[nodiscard]] std::string floor() const { return sandbox.read("state/cli/sequence.floor"); }
  // Whatever is left in the temporary directory besides the marker.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) {
      if (entry.path().filename() != ".keep") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Built from the base class's sandbox, which exists before this member does. Building it
  // generates the current key pair, but nothing is pinned until SetUp() calls pin().
  CliFeed feed{sandbox};
  std::string out;
  std::string error;
};

// Follows the rotation through three releases: after a, b and c the active file is c, .prev is b
// and .prev2 is a. The floor moves with the accepted sequence, from 1 to 3.
TEST_F(SelfUpdateProcess, ThreeUpdatesRotatePreviousBinariesAndAdvanceTheFloor) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  auto first = run();
  ASSERT_EQ(first.exit_code, 0) << error;
  // Each wait is announced before it starts.
  EXPECT_EQ(out, fmt::format("downloading quillmesh-linux-x86_64 ({} bytes) from {}/quillmesh-linux-x86_64\n"
                             "signature, sequence, and digest verified for quillmesh-linux-x86_64 (sequence 1)\n"
                             "checking that the new binary runs (up to 10 s)\n"
                             "checking the installed binary\n"
                             "updated to 0.6.0 (sequence 1)\n",
                             a.size(), feed.url()));
  // Version and build sha both come from the release record; the sha is the fixture's default of
  // forty times "a".
  EXPECT_EQ(first.installed, (InstalledRelease{"0.6.0", std::string(40, 'a')}));
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  EXPECT_FALSE(exists(bin("quillmesh.prev")));  // nothing was active before
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path(bin("quillmesh")).c_str(), &st), 0);
  // The mask drops the file type bits, which leaves the permissions: the installed file must be
  // executable for everyone and writable by its owner alone.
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
  // The work files carry the process id of the updating process. run() works in this process, so
  // getpid() gives the very names it would have used.
  EXPECT_FALSE(exists(bin("quillmesh.staged." + std::to_string(::getpid()))));
  EXPECT_FALSE(exists(bin("quillmesh.rollback." + std::to_string(::getpid()))));
  EXPECT_FALSE(exists(bin("quillmesh.update-pending")));

  // The same release again is up to date and touches nothing.
  auto again = run();
  EXPECT_EQ(again.exit_code, 0);
  // An up-to-date run succeeds with exit code 0 but names no installed release, so a caller can
  // tell it from a real update.
  EXPECT_FALSE(again.installed);
  EXPECT_EQ(out, "already up to date (0.8.0)\n");
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), b);
  EXPECT_TRUE(leftovers().empty());
}

// Each case breaks one check. The accepted baseline has sequence 4, so 3 counts as a replay, while
// the other cases use 9 to get past the sequence check and be refused for their own defect.
TEST_F(SelfUpdateProcess, RefusedReleasesChangeNothing) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 4});
  ASSERT_EQ(run().exit_code, 0) << error;
  const auto other = feed.tool().generate("other");
  // The same bytes that publish() will generate for version 0.9.0 with the default build sha,
  // needed here to work out the sizes in the messages. The claimed size is one more than this, so
  // the download looks one byte short. The false digest is taken from "x" repeated to this same
  // length, which leaves the size correct and lets the digest check be reached.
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
  // The cases share one sandbox, so a refusal that changed the binary or the floor would also
  // upset the cases after it. Publishing overwrites the manifest, signature and asset of the case
  // before.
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
    // The baseline was a first install and made no .prev. Finding one here would mean that a
    // refused release had already begun the rotation.
    EXPECT_FALSE(exists(bin("quillmesh.prev"))) << c.name;
    EXPECT_EQ(floor(), "4\n") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// The preview reads and verifies the same feed as the update, names what it
// would install, and touches nothing of the toolkit; a feed it cannot read
// or trust is said so.
TEST_F(SelfUpdateProcess, APreviewNamesTheReleaseOrWhyTheFeedCannotBeRead) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  EXPECT_EQ(preview_self_update("https://ignored.example").line, "already up to date (0.6.0)");

  feed.publish({.version = "0.7.0", .sequence = 2});
  // The preview returns its text instead of reporting it through callbacks, so run()'s buffers
  // play no part here.
  const SelfUpdatePreview newer = preview_self_update("https://ignored.example");
  EXPECT_TRUE(newer.readable);
  // Only the start is compared, because the text after the bracket depends on the size of the
  // generated script.
  EXPECT_TRUE(newer.line.starts_with("would install 0.7.0 (sequence 2): quillmesh-linux-x86_64 (")) << newer.line;
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  EXPECT_FALSE(exists(bin("quillmesh.prev")));
  EXPECT_EQ(floor(), "1\n");
  EXPECT_TRUE(leftovers().empty());

  const auto other = feed.tool().generate("other");
  feed.publish({.version = "0.8.0", .sequence = 3, .signer = &other});
  // The feed can be read in this case but its signature does not verify, and the message differs
  // from the one for a feed that cannot be reached.
  EXPECT_EQ(preview_self_update("https://ignored.example").line,
            "no pinned key verifies the published signature: nothing would be installed.");

  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", "file://" + sandbox.path("no-such-feed"));
  const SelfUpdatePreview missing = preview_self_update("https://ignored.example");
  EXPECT_FALSE(missing.readable);
  EXPECT_TRUE(missing.line.starts_with("the release feed cannot be read: file://" + sandbox.path("no-such-feed")))
      << missing.line;

  // The base URL still points to the missing directory. Getting the key message rather than the
  // unreadable feed message shows that the missing key is reported first.
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", std::nullopt);
  EXPECT_TRUE(preview_self_update("https://ignored.example").line.starts_with("no pinned signing key"));
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  EXPECT_TRUE(leftovers().empty());
}

// Checks the two refusals that need no network. The last assertion covers both: not even the state
// directory has been created.
TEST_F(SelfUpdateProcess, NoKeyOrAPlainHttpChannelStopsBeforeAnyDownload) {
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", std::nullopt);
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(error.starts_with("no pinned signing key: this build cannot verify an update. Open ")) << error;
  EXPECT_TRUE(leftovers().empty());

  feed.pin();
  // Without the pinned base URL the origin passed to run() decides the channel, which is what the
  // loop varies. pin() was called just before so that the missing key does not hide the channel
  // error.
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", std::nullopt);
  // The empty origin and the upper-case scheme are refused like plain HTTP, so the scheme has to
  // be written in lower case.
  for (const std::string origin : {"http://127.0.0.1:9", "", "HTTPS://upper.example"}) {
    EXPECT_EQ(run(origin).exit_code, 1) << origin;
    EXPECT_EQ(error, "the update channel must use HTTPS. Plain HTTP cannot fetch update assets.\n") << origin;
  }
  EXPECT_FALSE(exists("state/cli"));
}

TEST_F(SelfUpdateProcess, TheDownloaderGetsTheUrlAsOneArgumentLimitedToHttps) {
  // A stand-in curl that logs one argument a line and fails as curl -f does,
  // with curl's own words on its standard error.
  const std::string curl = sandbox.write(
      "fakebin/curl", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + sandbox.path("curl.args") +
                          "\"\necho 'curl: (22) The requested URL returned error: 404' >&2\nexit 22\n");
  ::chmod(curl.c_str(), 0755);
  sandbox.set_env("PATH", sandbox.path("fakebin"));
  // A shell would end the command at the semicolon and run the rest. Passed as one argument, the
  // text reaches the log whole on a single line.
  const std::string url = "https://127.0.0.1:9/feed/x;touch${IFS}pwned";
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", url);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("curl: (22)"), std::string::npos);
  // One line names the URL and the downloader's reason; its raw line is not passed on.
  EXPECT_EQ(error, "could not fetch the signed manifest: " + url +
                       "/cli-manifest.json: The requested URL returned error: 404\n");
  // Kept in a variable because the next run overwrites the log. The URL check further down still
  // looks at this first run.
  const std::string args = sandbox.read("curl.args");
  // The log has one argument a line, so this matches each option directly followed by its value.
  // The second pair holds redirects to HTTPS as well.
  EXPECT_NE(args.find("--proto\n=https\n--proto-redir\n=https\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--connect-timeout\n30\n--max-time\n300\n"), std::string::npos) << args;

  // The download time limit that the tray downloads honour holds here too.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "45");
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_NE(sandbox.read("curl.args").find("--max-time\n45\n"), std::string::npos) << sandbox.read("curl.args");
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", std::nullopt);
  EXPECT_TRUE(args.ends_with("--\n" + url + "/cli-manifest.json\n")) << args;
  EXPECT_FALSE(fs::exists(sandbox.path("pwned")));
}

// A download that goes silent is told about while it waits, with what has
// arrived and when it gives up, as the tray's download tells it.
TEST_F(SelfUpdateProcess, ASilentDownloadIsToldAboutWhileItWaits) {
  feed.publish({.version = "0.6.0", .sequence = 2});
  const auto [path, base] = feed.stalling_downloader();
  sandbox.set_env("PATH", path + ":" + env_var("PATH").value_or("/usr/bin:/bin"));
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", base);
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "40");
  std::vector<std::string> told;
  // Calls the update directly instead of through run(), since the print callback must act while
  // the download is waiting and the notice has to come after 300 ms. Creating the release file
  // from the callback ends the stall as soon as the notice is heard, so the test does not sit out
  // the full wait.
  const SelfUpdateOutcome outcome = run_self_update_outcome(
      "https://ignored.example",
      SelfUpdateReport{.print =
                           [&](std::string_view line) {
                             told.emplace_back(line);
                             // Heard: the stalled server may end now.
                             if (line.starts_with("still waiting")) sandbox.write("stall.release", "");
                           },
                       .error = [this](std::string_view line) { error += std::string(line) + "\n"; },
                       .silence_notice_after = std::chrono::milliseconds(300)});
  EXPECT_EQ(outcome.exit_code, 1);
  const auto waiting = std::find_if(told.begin(), told.end(), [](const std::string& line) {
    return line.starts_with("still waiting for quillmesh-linux-x86_64: nothing received for ");
  });
  ASSERT_NE(waiting, told.end()) << ::testing::PrintToString(told);
  EXPECT_TRUE(waiting->ends_with(" s (4 bytes so far; the download gives up after 40 s)")) << *waiting;
  EXPECT_NE(error.find("could not download the release asset: " + base + "/quillmesh-linux-x86_64: "),
            std::string::npos)
      << error;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(exists(bin("quillmesh")));
}

// The main signature comes from a key that is not pinned, so the first run can succeed only
// through the .next signature and the next key pair.
TEST_F(SelfUpdateProcess, TheNextKeyVerifiesDuringRotation) {
  const auto next = feed.tool().generate("next");
  const auto stranger = feed.tool().generate("stranger");
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", next.key_id);
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY_NEXT", next.public_key);
  feed.publish({.version = "0.6.0", .sequence = 1, .signer = &stranger, .next_signer = &next});
  EXPECT_EQ(run().exit_code, 0) << error;

  // With only the current pair pinned, the next signature is not looked at.
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", std::nullopt);
  // The .next signature is made with the current key, which is pinned and would verify it. The
  // refusal therefore shows that the .next file is not consulted. The next public key is still set
  // at this point; without its key id the pair does not count as pinned.
  feed.publish({.version = "0.7.0", .sequence = 2, .signer = &stranger, .next_signer = &feed.current_key()});
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_TRUE(error.starts_with("no pinned key verifies")) << error;
}

TEST_F(SelfUpdateProcess, AFailedHealthCheckRestoresThePreviousBinaryByteForByte) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  // Neither answer is accepted, so the floor stays at 1 and sequence 2 can be offered twice. In
  // the second case the script exits with 0 but reports forty times "f" where the manifest says
  // forty times "a": a clean exit is not enough to pass.
  for (const ProbeAnswer answer : {ProbeAnswer::exits_nonzero, ProbeAnswer::wrong_build_sha}) {
    feed.publish({.version = "0.7.0", .sequence = 2, .answer = answer});
    auto outcome = run();
    EXPECT_EQ(outcome.exit_code, 1);
    // The staged binary is checked before the swap: nothing was installed.
    EXPECT_EQ(error,
              "the new binary failed its health check before it was installed; nothing was installed and the active "
              "binary was not changed.\n");
    EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
    // The rotation has already run when the staged binary is probed. It must leave the active file
    // in place, since both names hold the same bytes here.
    EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), a);  // still there for a manual rollback
    EXPECT_EQ(floor(), "1\n");
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(SelfUpdateProcess, AFailedFirstInstallLeavesNoBinary) {
  feed.publish({.version = "0.6.0", .sequence = 1, .answer = ProbeAnswer::exits_nonzero});
  EXPECT_EQ(run().exit_code, 1);
  EXPECT_EQ(error, "the new binary failed its health check before it was installed; nothing was installed.\n");
  EXPECT_FALSE(exists(bin("quillmesh")));
  // With no accepted release there is no floor, so the same sequence can be offered again.
  EXPECT_FALSE(exists("state/cli/sequence.floor"));
}

TEST_F(SelfUpdateProcess, AFailedRollbackSaysSoAndNamesThePreviousBinary) {
  feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string b = feed.publish({.version = "0.7.0", .sequence = 2});
  const std::string prev = sandbox.path(bin("quillmesh.prev"));
  // The staged binary answers; the previous binary disappears while the
  // installed one is probed, which then fails.
  auto outcome = run("https://ignored.example", [&](const std::string& path, const std::string&, const std::string&) {
    // The probe is called for the staged file first and for the installed path after the swap; the
    // name tells the two calls apart. Approving the first is what lets the update reach the swap
    // at all.
    if (path.find(".staged.") != std::string::npos) return true;
    std::filesystem::remove(prev);
    return false;
  });
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(error.starts_with("the new binary failed its post-install health check, and the rollback failed: "))
      << error;
  EXPECT_TRUE(error.ends_with("; the previous binary is at " + prev + ".\n")) << error;
  // With its source gone the rollback cannot put a back, so the new binary stays in place,
  // complete.
  EXPECT_EQ(sandbox.read(bin("quillmesh")), b);  // whole, never a part
}

TEST_F(SelfUpdateProcess, AFloorThatCannotBeWrittenKeepsTheNewBinary) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  // A directory appears where the floor file goes while the new binary is probed.
  auto outcome = run("https://ignored.example", [&](const std::string&, const std::string&, const std::string&) {
    // Writing a file below that name turns sequence.floor into a directory, which a floor file
    // cannot replace. This works on a first install, where no floor file exists yet. A repeated
    // probe call just writes the same blocker again.
    sandbox.write("state/cli/sequence.floor/blocker", "");
    return true;
  });
  EXPECT_EQ(outcome.exit_code, 1);
  // Exit code 1 goes with an empty installed field even though the new binary stays active, so the
  // error text is what tells this case from a refused update.
  EXPECT_FALSE(outcome.installed);
  EXPECT_TRUE(error.starts_with("installed the update but could not persist the sequence floor: ")) << error;
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
}

// The self-update's own hook: the run sends itself a signal (SIGKILL unless
// QM_TEST_SELF_UPDATE_KILL_SIGNAL names another) right after the named step.
constexpr const char* kKillAtVariable = "QM_TEST_SELF_UPDATE_KILL_AT";
// Holds the signal as a decimal number, as the parent writes it with std::to_string.
constexpr const char* kKillSignalVariable = "QM_TEST_SELF_UPDATE_KILL_SIGNAL";

// One self-update that kills itself at the step its parent names, in the
// parent's sandbox (inherited through the environment). Skipped unless
// started by the kill test below.
TEST(SelfUpdateKillChild, Run) {
  // The child is an ordinary test of this binary, so a normal run of the suite meets it too and
  // has to pass over it.
  if (std::getenv(kKillAtVariable) == nullptr) GTEST_SKIP() << "started only by the self-update kill test";
  (void)run_self_update_outcome("https://ignored.example", SelfUpdateReport{});
  // Reached only when the update returned, for instance because the step name matched nothing.
  // Without this failure a misspelt step would go unnoticed in the child.
  ADD_FAILURE() << "the self-update was not killed at " << std::getenv(kKillAtVariable);
}

// One whole self-update in a process of its own, for the concurrency test.
TEST(SelfUpdateConcurrentChild, Run) {
  if (std::getenv("QM_TEST_SELF_UPDATE_CONCURRENT") == nullptr) GTEST_SKIP() << "started only by its parent test";
  const auto outcome = run_self_update_outcome(
      "https://ignored.example",
      SelfUpdateReport{
          .print = [](std::string_view line) { std::printf("%.*s\n", int(line.size()), line.data()); },
          .error = [](std::string_view line) { std::printf("error %.*s\n", int(line.size()), line.data()); }});
  // Holds for a child that finds the release already installed as well, since being up to date
  // also exits with 0.
  EXPECT_EQ(outcome.exit_code, 0);
}

// Tries two signals at seven steps. SIGKILL cannot be caught, so the repair falls to the next
// start; on SIGTERM the run can tidy up and report before it ends. Each round starts from release
// a with floor 1 and ends with a completed update to b.
TEST_F(SelfUpdateProcess, AnInterruptionAtAnyStepLeavesAWorkingBinaryAndTheNextRunCompletes) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string b = feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});
  const std::string active_path = sandbox.path(bin("quillmesh"));
  // Executes the active file as a user would, so a truncated or non-executable binary fails here
  // even where its presence alone would pass.
  const auto answers = [&] {
    const testing::RunResult version = testing::run({.argv = {active_path, "version", "--json"}});
    return version.exit_code == 0;
  };
  for (const int sig : {SIGKILL, SIGTERM}) {
    for (const std::string step : {"staged", "rotated", "backed-up", "checked", "marked", "swapped", "probed"}) {
      const std::string where = step + " with signal " + std::to_string(sig);
      testing::RunSpec spec{.argv = testing::child_test_argv("SelfUpdateKillChild.Run")};
      spec.env[kKillAtVariable] = step;
      spec.env[kKillSignalVariable] = std::to_string(sig);
      const testing::RunResult child = testing::run(spec);
      // The child must have died from the signal itself. A normal exit, even a failing one, would
      // mean that the step was never reached or the signal was swallowed.
      EXPECT_EQ(child.term_signal, sig) << where << ": " << child.out;
      EXPECT_EQ(floor(), "1\n") << where;  // never advanced before the new binary was accepted
      EXPECT_TRUE(answers()) << where;
      if (sig == SIGTERM) {
        // The run says what the signal left before it ends: before the swap
        // the active binary was never touched; after it the previous one is back.
        const bool swapped = step == "swapped" || step == "probed";
        EXPECT_NE(child.err.find(swapped ? "error: the update was interrupted before the new binary was accepted; "
                                           "the previous binary is active again.\n"
                                         : "error: the update was interrupted before the new binary was installed; "
                                           "the active binary was not changed.\n"),
                  std::string::npos)
            << where << ": " << child.err;
        // The run undoes its own install before it ends.
        EXPECT_EQ(sandbox.read(bin("quillmesh")), a) << where;
        EXPECT_FALSE(exists(bin("quillmesh.update-pending"))) << where;
        EXPECT_TRUE(leftovers().empty()) << where;
      } else {
        const std::string active = sandbox.read(bin("quillmesh"));
        // A kill before the swap leaves a and a kill after it leaves b. Both are whole files,
        // which is what matters until recovery has run.
        EXPECT_TRUE(active == a || active == b) << where;
        // The next start puts back a binary that was never accepted.
        (void)recover_interrupted_self_update();
        EXPECT_EQ(sandbox.read(bin("quillmesh")), a) << where;
        EXPECT_FALSE(exists(bin("quillmesh.update-pending"))) << where;
      }

      // The next run removes what the killed one left and completes the update.
      auto outcome = run();
      EXPECT_EQ(outcome.exit_code, 0) << where << ": " << error;
      EXPECT_EQ(sandbox.read(bin("quillmesh")), b) << where;
      EXPECT_EQ(floor(), "2\n") << where;
      EXPECT_TRUE(leftovers().empty()) << where;
      // The killed child had another process id, so its staged and rollback files carry names this
      // run would not use itself. Listing the directory shows that they were removed too.
      for (const auto& entry : fs::directory_iterator(sandbox.path("state/cli/bin"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "quillmesh" || name == "quillmesh.prev" || name == "quillmesh.prev2")
            << where << ": " << name;
      }

      // Back to release A for the next step.
      ASSERT_TRUE(write_file_atomic(sandbox.path(bin("quillmesh")), a, AtomicWriteOptions{.mode = 0755}));
      // The completed run raised the floor to 2. The next round expects to find 1 after its child
      // is killed, so the floor has to go back together with the binary.
      ASSERT_TRUE(write_sequence_floor(sandbox.path("state/cli/sequence.floor"), 1));
    }
  }
}

constexpr const char* kSignalChildVariable = "QM_TEST_SELF_UPDATE_SIGNAL_CHILD";

// A self-update in a process of its own that its parent test signals while
// the probe of the new binary hangs.
TEST(SelfUpdateSignalChild, Run) {
  if (std::getenv(kSignalChildVariable) == nullptr) GTEST_SKIP() << "started only by the self-update signal test";
  // The signals as a fresh program has them, whatever the runner passed on.
  sigset_t all;
  // Ignored signals and the blocked mask survive exec, so a runner that ignores SIGHUP, for
  // example, would pass that on and the parent would wait for a death that never comes. Default
  // handling is restored and the three signals are unblocked before the update starts.
  sigemptyset(&all);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(s, SIG_DFL);
    sigaddset(&all, s);
  }
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  (void)run_self_update_outcome("https://ignored.example", SelfUpdateReport{});
  ADD_FAILURE() << "the self-update ended before its signal";
}

// The release is never accepted, so all three rounds use the same feed, binary and floor.
TEST_F(SelfUpdateProcess, ASignalDuringTheProbeOfAHangingReleaseKeepsTheOldBinaryAndLeavesNoProcess) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  feed.publish({.version = "0.7.0", .sequence = 2, .answer = ProbeAnswer::hangs});
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const std::vector<std::string> argv = testing::child_test_argv("SelfUpdateSignalChild.Run");
    // The first element of the command is the program and the rest are its arguments.
    // start_process() is used because the parent needs the process id while the child is still
    // running, in order to signal it.
    ProcessSpec spec{.program = argv[0], .args = std::vector<std::string>(argv.begin() + 1, argv.end())};
    // The child needs the whole environment, since the sandbox paths, the feed and the pinned key
    // reach it that way; the variable that lifts its skip is added to the copy.
    spec.env = current_environment();
    spec.env->push_back(std::string(kSignalChildVariable) + "=1");
    const std::optional<pid_t> started = start_process(spec);
    ASSERT_TRUE(started) << sig;
    const pid_t pid = *started;
    // The probe of the staged binary is running once its sleep is.
    ASSERT_TRUE(testing::wait_until([&] {
      for (const auto& process : testing::running_processes()) {
        // The release script was generated in this process, so its sleep command carries this
        // process's id and not that of the child.
        if (process.cmdline == testing::hanging_release_command()) return true;
      }
      return false;
    })) << sig;
    ::kill(pid, sig);
    int status = 0;
    // Waiting for the child first means that its clean-up is finished before the files are
    // examined, and it leaves no zombie behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_EQ(sandbox.read(bin("quillmesh")), a) << sig;
    EXPECT_TRUE(leftovers().empty()) << sig;
    // Nothing the hanging release started outlives the run.
    EXPECT_TRUE(testing::wait_until([&] {
      // Polled, because a killed process may stay listed for a moment. The next round depends on
      // this too: a sleep left over from this one would make its first wait succeed before the new
      // probe has begun.
      for (const auto& process : testing::running_processes()) {
        if (process.cmdline == testing::hanging_release_command()) return false;
      }
      return true;
    })) << sig;
  }
}

// Three processes update to the same release at once. One installs it, and the others must find it
// already active once their turn comes.
TEST_F(SelfUpdateProcess, RunsAtTheSameTimeTakeTurnsAndKeepTheRightRollbackCopies) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  ASSERT_EQ(run().exit_code, 0) << error;
  const std::string b = feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});
  ASSERT_EQ(run().exit_code, 0) << error;
  // The half-second answer stretches the probe, so the three runs overlap instead of finishing one
  // after another by chance.
  const std::string d =
      feed.publish({.version = "0.9.0", .build_sha = std::string(40, 'd'), .sequence = 3, .answer = ProbeAnswer::slow});
  // Sized before the threads start and not changed afterwards, so each thread can keep a reference
  // to its own element and write there without a lock.
  std::vector<testing::RunResult> results(3);
  std::vector<std::thread> runs;
  for (auto& result : results) {
    runs.emplace_back([&result] {
      testing::RunSpec spec{.argv = testing::child_test_argv("SelfUpdateConcurrentChild.Run")};
      spec.env["QM_TEST_SELF_UPDATE_CONCURRENT"] = "1";
      result = testing::run(spec);
    });
  }
  // The results may be read only after every thread has been joined.
  for (auto& thread : runs) thread.join();
  int updated = 0;
  for (const auto& result : results) {
    EXPECT_TRUE(testing::child_test_passed(result.out)) << result.out;
    if (result.out.find("updated to 0.9.0 (sequence 3)") != std::string::npos) ++updated;
  }
  EXPECT_EQ(updated, 1);
  EXPECT_EQ(sandbox.read(bin("quillmesh")), d);
  // A second rotation to the same release would have pushed d into .prev and b into .prev2, and a
  // would be lost as a rollback copy.
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev")), b);
  EXPECT_EQ(sandbox.read(bin("quillmesh.prev2")), a);
  EXPECT_EQ(floor(), "3\n");
}

TEST_F(SelfUpdateProcess, PlantedFilesAtTheOldPredictableWorkPathHaveNoEffect) {
  const std::string a = feed.publish({.version = "0.6.0", .sequence = 1});
  // The update runs in this process, so this name carries the process id that the run itself has.
  const std::string planted = sandbox.path("tmp/qm-cli-update." + std::to_string(::getpid()));
  fs::create_directories(planted);
  const std::string victim = sandbox.write("victim.txt", "keep me");
  // If the run wrote its download through one of these links, the text of victim.txt would be
  // replaced, which the check after the update would notice.
  fs::create_symlink(victim, planted + "/cli-manifest.json");
  fs::create_symlink(victim, planted + "/quillmesh-linux-x86_64");
  sandbox.write("tmp/qm-cli-update." + std::to_string(::getpid()) + "/cli-manifest.json.minisig", "planted");

  ASSERT_EQ(run().exit_code, 0) << error;
  EXPECT_EQ(sandbox.read("victim.txt"), "keep me");
  EXPECT_EQ(sandbox.read(bin("quillmesh")), a);
  // The planted links were never followed (a clean-up may remove them).
  EXPECT_TRUE(!fs::exists(planted) || fs::is_symlink(planted + "/cli-manifest.json"));
}

}  // namespace
}  // namespace qm
