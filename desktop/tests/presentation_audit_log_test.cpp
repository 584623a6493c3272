// The audit log: its messages, the cleaning of fields, the line format, the
// rotation boundary and chain, the modes, the environment directory and
// concurrent appends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/common/audit_log.hpp"
#include "desktop/wake/ledgers.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using Kind = TrayAuditKind::Kind;

TEST(TrayAuditMessage, KindTable) {
  const std::vector<std::pair<TrayAuditKind, std::string>> cases{
      {TrayAuditKind::of(Kind::TrayReady), "TrayReady"},
      {TrayAuditKind::of(Kind::CursorRebasedAfterReadFailure), "CursorRebasedAfterReadFailure"},
      {TrayAuditKind::of(Kind::OwnerMismatch), "OwnerMismatch"},
      {TrayAuditKind::runtime_registration_failed("PermissionDenied"),
       "RuntimeRegistrationFailed kind=PermissionDenied"},
      {TrayAuditKind::settle_waiting(-1), "SettleWaiting exit_code=-1"},
      {TrayAuditKind::settle_waiting(3), "SettleWaiting exit_code=3"},
      {TrayAuditKind::audit_written(WakeRunOutcome::of(WakeRunState::queued)),
       "AuditWritten outcome=queued reason=none"},
      {TrayAuditKind::audit_written(WakeRunOutcome::skipped(WakeSkipReason::other_machine)),
       "AuditWritten outcome=skipped reason=other_machine"},
      {TrayAuditKind::audit_written(WakeRunOutcome::waiting_for_user(WakeWaitReason::policy_ask)),
       "AuditWritten outcome=waiting_for_user reason=policy_ask"},
      {TrayAuditKind::audit_written(WakeRunOutcome::failed(WakeFailureReason::deferral_expired)),
       "AuditWritten outcome=failed reason=deferral_expired"},
      {TrayAuditKind::room_workspace_open_failed(WorkspaceOpenError::LauncherUnavailable,
                                                 WorkspaceFolderSource::home_directory),
       "action=open_room_workspace_in_app error=LauncherUnavailable step=home_directory"},
  };
  for (const auto& [event, expected] : cases) EXPECT_EQ(tray_audit_message(event), expected);
}

TEST(SanitizeLogField, CleansAndCuts) {
  EXPECT_EQ(sanitize_log_field("a\tb\n\nc\x01"
                               "d\x7f"
                               "e",
                               4000),
            "a b c d e");
  EXPECT_EQ(sanitize_log_field("  \xC2\x85 lead\xE2\x80\x83trail \xE3\x80\x80", 4000), "lead trail");
  EXPECT_EQ(sanitize_log_field("\xC2\x9Bx", 4000), "x") << "C1 control";
  EXPECT_EQ(sanitize_log_field(" \t\n", 4000), "");
  // 5,000 bytes of two-byte characters cut at a character boundary.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";
  const std::string cut = sanitize_log_field("x" + wide, 4000);
  EXPECT_EQ(cut.size(), 3999u);
  EXPECT_EQ(cut.back(), '\xA9');
  EXPECT_EQ(sanitize_log_field("wake", 64), "wake");
  // Secrets go through the redaction rules.
  const std::string redacted = sanitize_log_field("Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789", 4000);
  EXPECT_EQ(redacted.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << redacted;
}

class TrayAuditLogTest : public testing::SandboxTest {
 protected:
  std::string dir(const std::string& environment = "default") const {
    return sandbox.state_dir() + "/logs/" + environment;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }
  static mode_t mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
  void append(const TrayAuditKind& event, std::int64_t now = 1700000000) {
    append_tray_log(sandbox.state_dir(), event, [now] { return now; });
  }
};

// Wake activation's events go through the same writer: echoed on standard
// error, appended (never the whole log rewritten), rotated at the limit, the
// file private, and no lock file of their own beside the log.
TEST_F(TrayAuditLogTest, WakeEventsGoThroughTheOneWriter) {
  const std::string log = dir() + "/tray.log";
  std::filesystem::create_directories(dir());
  {
    std::ofstream full(log, std::ios::binary);
    full << std::string(kTrayLogLimit - 10, 'x') << "\n";
  }
  ::chmod(log.c_str(), 0644);
  const ino_t before = [&] {
    struct stat info {};
    ::stat(log.c_str(), &info);
    return info.st_ino;
  }();
  ::testing::internal::CaptureStderr();
  wake::append_tray_log(sandbox.state_dir(), {wake::WakeAuditKind::ForkLedgerWriteFailed, std::nullopt, std::nullopt},
                        1700000001);
  wake::append_tray_log(sandbox.state_dir(), {wake::WakeAuditKind::SettleWaiting, std::nullopt, 3}, 1700000002);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[quillmesh-tray] wake: ForkLedgerWriteFailed\n[quillmesh-tray] wake: SettleWaiting exit_code=3\n");
  // The full log moved aside whole; the new one holds just the two lines.
  EXPECT_EQ(read(log + ".1").size(), kTrayLogLimit - 9);
  EXPECT_EQ(read(log),
            "at=1700000001 component=wake ForkLedgerWriteFailed\nat=1700000002 component=wake SettleWaiting "
            "exit_code=3\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_FALSE(std::filesystem::exists(log + ".lock"));
  struct stat rotated {};
  ASSERT_EQ(::stat((log + ".1").c_str(), &rotated), 0);
  EXPECT_EQ(rotated.st_ino, before);
}

TEST_F(TrayAuditLogTest, WritesOneLinePerEventWithModes) {
  ::testing::internal::CaptureStderr();
  append(TrayAuditKind::of(Kind::TrayReady));
  append(TrayAuditKind::settle_waiting(-1), -5);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[quillmesh-tray] wake: TrayReady\n[quillmesh-tray] wake: SettleWaiting exit_code=-1\n");
  EXPECT_EQ(read(dir() + "/tray.log"),
            "at=1700000000 component=wake TrayReady\nat=0 component=wake SettleWaiting exit_code=-1\n");
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() + "/tray.log"), 0600u);
  ::chmod((dir() + "/tray.log").c_str(), 0644);
  append(TrayAuditKind::of(Kind::SettleCompleted));
  EXPECT_EQ(mode_of(dir() + "/tray.log"), 0600u);
}

TEST_F(TrayAuditLogTest, WithoutStateDirectoryOnlyEchoes) {
  ::testing::internal::CaptureStderr();
  append_tray_log(std::nullopt, TrayAuditKind::of(Kind::TrayReady));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quillmesh-tray] wake: TrayReady\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/logs"));
}

TEST_F(TrayAuditLogTest, EnvironmentDirectoryFollowsTheActivePointer) {
  std::filesystem::create_directories(sandbox.state_dir());
  std::ofstream(sandbox.state_dir() + "/active") << "staging\n";
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_TRUE(std::filesystem::exists(dir("staging") + "/tray.log"));
  std::ofstream(sandbox.state_dir() + "/active") << "../../etc\n";
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_TRUE(std::filesystem::exists(dir("default") + "/tray.log"));
}

TEST_F(TrayAuditLogTest, RotatesOnlyPastTheLimit) {
  // A line "at=1700000000 component=wake TrayReady\n" is 39 bytes.
  const std::string line = "at=1700000000 component=wake TrayReady\n";
  ASSERT_EQ(line.size(), 39u);
  std::filesystem::create_directories(dir());
  const auto prepare = [&](std::size_t size) {
    std::ofstream(dir() + "/tray.log", std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  };
  // Exactly at the limit: no rotation.
  prepare(kTrayLogLimit - line.size());
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_EQ(std::filesystem::file_size(dir() + "/tray.log"), kTrayLogLimit);
  EXPECT_FALSE(std::filesystem::exists(dir() + "/tray.log.1"));
  // One byte more: rotate first, then a new log with the line.
  prepare(kTrayLogLimit - line.size() + 1);
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_EQ(read(dir() + "/tray.log"), line);
  EXPECT_EQ(std::filesystem::file_size(dir() + "/tray.log.1"), kTrayLogLimit - line.size() + 1);
}

TEST_F(TrayAuditLogTest, BoundaryOfTheSpecifiedSizes) {
  // A log of 1,048,500 bytes takes a 76-byte line as it is; a 77-byte line
  // rotates it first. "at=1700000000 component=wake RuntimeRegistrationFailed
  // kind=" is 60 bytes, the kind name and the line feed make up the rest.
  for (const auto& [kind_name, rotates] :
       {std::pair{std::string(15, 'K'), false}, std::pair{std::string(16, 'K'), true}}) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    std::ofstream(dir() + "/tray.log", std::ios::binary) << std::string(1'048'500, 'x');
    append(TrayAuditKind::runtime_registration_failed(kind_name));
    EXPECT_EQ(std::filesystem::exists(dir() + "/tray.log.1"), rotates) << kind_name.size();
    const auto expected_size = rotates ? 77u : 1'048'576u;
    EXPECT_EQ(std::filesystem::file_size(dir() + "/tray.log"), expected_size);
  }
}

TEST_F(TrayAuditLogTest, RotationChainKeepsThreeOldLogs) {
  std::filesystem::create_directories(dir());
  const auto fill = [&](char c) {
    std::ofstream(dir() + "/tray.log", std::ios::binary | std::ios::trunc) << std::string(kTrayLogLimit, c);
  };
  // Only tray.log present.
  fill('a');
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/tray.log.1"));
  EXPECT_FALSE(std::filesystem::exists(dir() + "/tray.log.2"));
  for (const char c : {'b', 'c', 'd'}) {
    fill(c);
    append(TrayAuditKind::of(Kind::TrayReady));
  }
  EXPECT_EQ(read(dir() + "/tray.log.1").front(), 'd');
  EXPECT_EQ(read(dir() + "/tray.log.2").front(), 'c');
  EXPECT_EQ(read(dir() + "/tray.log.3").front(), 'b');
  EXPECT_FALSE(std::filesystem::exists(dir() + "/tray.log.4"));
}

TEST_F(TrayAuditLogTest, UnwritableDirectoryGivesTheNotice) {
  std::filesystem::create_directories(sandbox.state_dir() + "/logs");
  std::ofstream(dir()) << "a file where the directory belongs";
  ::testing::internal::CaptureStderr();
  append(TrayAuditKind::of(Kind::TrayReady));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quillmesh-tray] wake: TrayReady\n[quillmesh-tray] wake log: could not write the tray log\n");
}

using TrayAuditLogThreads = TrayAuditLogTest;

TEST_F(TrayAuditLogThreads, AppendWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) append(TrayAuditKind::settle_waiting(t * 1000 + i));
    });
  }
  for (auto& thread : threads) thread.join();
  (void)::testing::internal::GetCapturedStderr();
  std::istringstream lines(read(dir() + "/tray.log"));
  std::set<std::string> seen;
  std::string line;
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.starts_with("at=1700000000 component=wake SettleWaiting exit_code=")) << line;
    seen.insert(line);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace qm::tray
