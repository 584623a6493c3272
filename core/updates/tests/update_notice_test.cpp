#include "core/updates/update_notice.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/release/tests/minisign_tool.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/release_feed.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNow = 1'800'000'000;

// A flat feed in the sandbox signed by the real minisign program, with the
// current key and (for rotation) the next key.
class UpdateFeedFixture : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_CLI_SIGNING_KEY_ID_NEXT",
                             "QM_CLI_SIGNING_PUBKEY_NEXT", "QM_UPDATE_CHECK_TEST_DEADLINE_MS"}) {
      sandbox.set_env(name, std::nullopt);
    }
    pin(current, "QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY");
    sandbox.set_env("QM_CLI_RELEASE_BASE_URL", "file://" + sandbox.path("feed"));
  }

  void pin(const testing::MinisignTool::KeyPair& key, const char* id_var, const char* key_var) {
    sandbox.set_env(id_var, key.key_id);
    sandbox.set_env(key_var, key.public_key);
  }

  // Publishes release `sequence` as `version`, signed by `signer` and, when
  // given, by `next_signer` as the next-key signature.
  std::string publish(std::uint64_t sequence, const std::string& version, const testing::MinisignTool::KeyPair* signer,
                      const testing::MinisignTool::KeyPair* next_signer = nullptr) {
    testing::CliReleaseSpec spec;
    spec.version = version;
    spec.tag = "v" + version;
    spec.sequence = sequence;
    spec.flat = true;
    spec.signing_key_id = (signer ? *signer : *next_signer).key_id;
    const std::string manifest = testing::cli_manifest_text(spec, unused_key);
    sandbox.write("feed/cli-manifest.json", manifest);
    std::filesystem::remove(sandbox.path("feed/cli-manifest.json.minisig"));
    std::filesystem::remove(sandbox.path("feed/cli-manifest.json.minisig.next"));
    if (signer) sandbox.write("feed/cli-manifest.json.minisig", tool.sign(*signer, manifest));
    if (next_signer) sandbox.write("feed/cli-manifest.json.minisig.next", tool.sign(*next_signer, manifest));
    return manifest;
  }

  std::optional<std::string> check() { return check_for_cli_update(Clock::now() + std::chrono::seconds(60)); }

  testing::MinisignTool tool{sandbox};
  testing::MinisignTool::KeyPair current = tool.generate("current");
  testing::MinisignTool::KeyPair next = tool.generate("next");
  testing::MinisignKeyPair unused_key = testing::MinisignKeyPair::generate();
};

class UpdateCheck : public UpdateFeedFixture {};

TEST_F(UpdateCheck, NewerVerifiedReleaseAgainstTheFloor) {
  publish(5, "0.7.0", &current);
  EXPECT_EQ(check(), "0.7.0");  // no floor file: floor 0
  ASSERT_TRUE(write_sequence_floor(cli_sequence_floor_path(), 4));
  EXPECT_EQ(check(), "0.7.0");
  ASSERT_TRUE(write_sequence_floor(cli_sequence_floor_path(), 5));
  EXPECT_EQ(check(), std::nullopt);  // equal to the floor: nothing newer
  ASSERT_TRUE(write_sequence_floor(cli_sequence_floor_path(), 6));
  EXPECT_EQ(check(), std::nullopt);  // below the floor: refused
  sandbox.write("state/cli/sequence.floor", "garbage");
  publish(9, "0.8.0", &current);
  EXPECT_EQ(check(), std::nullopt);  // an unreadable floor gives up
}

TEST_F(UpdateCheck, KeysAndSignatures) {
  // Signed by the next key only: verified only while two keys are pinned.
  publish(3, "0.7.0", &next, &next);
  EXPECT_EQ(check(), std::nullopt);
  pin(next, "QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT");
  EXPECT_EQ(check(), "0.7.0");  // the first signature is by the wrong key, the next-key one verifies
  publish(3, "0.7.0", &current, &next);
  EXPECT_EQ(check(), "0.7.0");
  // A missing next signature only means there is none.
  publish(4, "0.7.1", &current);
  EXPECT_EQ(check(), "0.7.1");
  // A tampered manifest verifies with no key.
  sandbox.write("feed/cli-manifest.json", sandbox.read("feed/cli-manifest.json") + " ");
  EXPECT_EQ(check(), std::nullopt);
  // No pinned key: nothing is read at all.
  publish(5, "0.7.2", &current);
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", std::nullopt);
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY_NEXT", std::nullopt);
  EXPECT_EQ(check(), std::nullopt);
}

TEST_F(UpdateCheck, FeedSchemesAndFiles) {
  struct Case {
    std::string base;
    bool checkable;
  };
  for (const auto& c : std::vector<Case>{{"https://feed.example/cli", true},
                                         {"file:///srv/feed", true},
                                         {"http://127.0.0.1:9/feed", true},
                                         {"http://[::1]:9/feed", true},
                                         {"http://localhost/feed", true},
                                         {"http://feed.example/cli", false},
                                         {"http://127.0.0.1.feed.example/cli", false},
                                         {"ftp://feed.example/cli", false},
                                         {"", false}}) {
    EXPECT_EQ(is_checkable_feed_base(c.base), c.checkable) << c.base;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  sandbox.write("files/a b.txt", "spaced");
  EXPECT_EQ(fetch_release_file("file://" + sandbox.path("files/a%20b.txt"), deadline), "spaced");
  EXPECT_EQ(fetch_release_file("file://localhost" + sandbox.path("files/a%20b.txt"), deadline), "spaced");
  EXPECT_EQ(fetch_release_file("file://" + sandbox.path("files/missing"), deadline), std::nullopt);
  sandbox.write("files/big", std::string(kMaxReleaseFileBytes + 1, 'x'));
  EXPECT_EQ(fetch_release_file("file://" + sandbox.path("files/big"), deadline), std::nullopt);
  sandbox.write("files/exact", std::string(kMaxReleaseFileBytes, 'x'));
  EXPECT_EQ(fetch_release_file("file://" + sandbox.path("files/exact"), deadline)->size(), kMaxReleaseFileBytes);
  // A deadline already passed sends nothing.
  EXPECT_EQ(fetch_release_file("https://feed.example/x", Clock::now() - std::chrono::seconds(1)), std::nullopt);
}

// The feed served over plain http by the service double on loopback.
TEST_F(UpdateCheck, LoopbackHttpFeed) {
  auto service = testing::ServiceDouble::start();
  ASSERT_TRUE(service) << service.error();
  publish(2, "0.9.0", &current);
  (*service)->publish_files("/feed", {{"cli-manifest.json", sandbox.read("feed/cli-manifest.json")},
                                      {"cli-manifest.json.minisig", sandbox.read("feed/cli-manifest.json.minisig")}});
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", (*service)->base_url() + "/feed/");
  EXPECT_EQ(check(), "0.9.0");
  EXPECT_EQ((*service)->count("GET", "/feed/cli-manifest.json"), 1U);
  // Not found and server errors give nothing.
  testing::Fault fault;
  fault.status = 503;
  (*service)->set_fault("GET", "/feed/cli-manifest.json.minisig", fault);
  EXPECT_EQ(check(), std::nullopt);
}

class UpdateNoticeClaim : public testing::SandboxTest {
 protected:
  std::string stamp() const { return sandbox.path("state/update-notice-last-shown"); }
  std::string lock() const { return stamp() + ".lock"; }
};

TEST_F(UpdateNoticeClaim, StampDecidesOncePerDay) {
  EXPECT_EQ(update_notice_stamp_path(), stamp());
  struct Case {
    std::optional<std::string> stamp;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {std::to_string(kNow - 86399) + "\n", false},
      {std::to_string(kNow - 86400) + "\n", true},
      {"+" + std::to_string(kNow - 90000), true},
      {"not a number", true},
      {std::to_string(kNow + 500), false},  // a stamp from the future is 0 s old
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp.value_or("(none)"));
    std::filesystem::remove(stamp());
    if (c.stamp) sandbox.write("state/update-notice-last-shown", *c.stamp);
    EXPECT_EQ(claim_update_notice(stamp(), kNow), c.due);
    EXPECT_EQ(sandbox.read("state/update-notice-last-shown"), c.due ? std::to_string(kNow) + "\n" : c.stamp.value());
    EXPECT_FALSE(std::filesystem::exists(lock()));
  }
}

TEST_F(UpdateNoticeClaim, LockOfAnotherProcess) {
  // A young lock: someone else is at work, and its lock stays.
  sandbox.write("state/update-notice-last-shown.lock", std::to_string(kNow - 10) + "\n");
  EXPECT_FALSE(claim_update_notice(stamp(), kNow));
  EXPECT_TRUE(std::filesystem::exists(lock()));
  EXPECT_FALSE(std::filesystem::exists(stamp()));
  // Garbage content: its modification time decides; two days old is taken over.
  sandbox.write("state/update-notice-last-shown.lock", "garbage");
  const timespec times[2] = {{static_cast<time_t>(kNow - 2 * 86400), 0}, {static_cast<time_t>(kNow - 2 * 86400), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock().c_str(), times, 0), 0);
  EXPECT_TRUE(claim_update_notice(stamp(), kNow));
  EXPECT_FALSE(std::filesystem::exists(lock()));
  EXPECT_EQ(sandbox.read("state/update-notice-last-shown"), std::to_string(kNow) + "\n");
  // A stamp whose directory cannot be made prevents the notice.
  sandbox.write("blocker", "");
  EXPECT_FALSE(claim_update_notice(sandbox.path("blocker/update-notice-last-shown"), kNow));
}

// The per-process gate and the thread: these tests share the process state.
class UpdateCheckThread : public UpdateFeedFixture {
 protected:
  void TearDown() override {
    arm_update_notice(false);
    EXPECT_TRUE(testing::wait_until([] { return !update_check_in_flight(); }, std::chrono::seconds(30)));
  }
};

TEST_F(UpdateCheckThread, OneCheckThenOneNotice) {
  publish(5, "0.7.0", &current);
  arm_update_notice(true);
  spawn_update_check_once();
  spawn_update_check_once();
  ASSERT_TRUE(testing::wait_until([] { return !update_check_in_flight(); }));
  EXPECT_EQ(take_update_notice(kNow), "quillmesh 0.7.0 is available; run 'quillmesh update'.\n");
  EXPECT_EQ(take_update_notice(kNow), std::nullopt);  // consumed
  // The same process starts no second check for another service request.
  spawn_update_check_once();
  EXPECT_FALSE(update_check_in_flight());
  EXPECT_EQ(take_update_notice(kNow), std::nullopt);

  // Armed again for the next command line: a check runs, but today's notice was shown.
  arm_update_notice(true);
  spawn_update_check_once();
  ASSERT_TRUE(testing::wait_until([] { return !update_check_in_flight(); }));
  EXPECT_EQ(take_update_notice(kNow + 10), std::nullopt);
  arm_update_notice(true);
  spawn_update_check_once();
  ASSERT_TRUE(testing::wait_until([] { return !update_check_in_flight(); }));
  EXPECT_TRUE(take_update_notice(kNow + 86400));
}

TEST_F(UpdateCheckThread, DisabledCommandsStartNothing) {
  publish(5, "0.7.0", &current);
  arm_update_notice(false);
  spawn_update_check_once();
  EXPECT_FALSE(update_check_in_flight());
  EXPECT_EQ(take_update_notice(kNow), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/update-notice-last-shown")));
}

TEST_F(UpdateCheckThread, CommandThatEndsFirstDoesNotWait) {
  auto service = testing::ServiceDouble::start();
  ASSERT_TRUE(service) << service.error();
  (*service)->route("GET", "/feed/cli-manifest.json",
                    [](const testing::DoubleRequest&) { return testing::DoubleResponse::held(); });
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", (*service)->base_url() + "/feed");
  sandbox.set_env("QM_UPDATE_CHECK_TEST_DEADLINE_MS", "60000");
  arm_update_notice(true);
  spawn_update_check_once();
  ASSERT_TRUE(testing::wait_until([&] { return (*service)->count("GET", "/feed/cli-manifest.json") == 1; }));
  // The request is held open for a minute: the notice step must return at once, empty.
  EXPECT_EQ(take_update_notice(kNow), std::nullopt);
  EXPECT_TRUE(update_check_in_flight());
  service->reset();  // the held request fails; the late result goes nowhere
  ASSERT_TRUE(testing::wait_until([] { return !update_check_in_flight(); }, std::chrono::seconds(30)));
  EXPECT_EQ(take_update_notice(kNow), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/update-notice-last-shown")));
}

}  // namespace
}  // namespace qm
