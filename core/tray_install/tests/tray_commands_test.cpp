/*
 * Checks the tray's file-based commands inside a sandbox: the switch outcome that is handed over
 * once, the runtime report, and the rewrite of the desktop entry. The plain TEST cases feed
 * strings straight to the parsers and validators, while the TrayCommands fixture cases put real
 * files under the sandbox and compare what is left on disk afterwards. The concurrent case starts
 * this test program again as child processes, which find the same sandbox through the environment
 * and answer by exit code.
 */
#include "core/tray_install/tray_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/tray_install/desktop_entry.hpp"
#include "core/tray_install/install.hpp"
#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class TrayCommands : public testing::TrayInstallTest {
 protected:
  // The base set-up runs first because it prepares the sandbox. The variables are then passed as
  // nullopt, so that values from the caller's shell do not reach the code under test and change
  // paths or the exact output compared below.
  void SetUp() override {
    TrayInstallTest::SetUp();
    for (const char* name : {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_TRAY_OS", "QM_QUIET"})
      sandbox.set_env(name, std::nullopt);
  }
};

TEST(TraySwitchOutcome, InProgressNeedsALiveHelperAndARecentStart) {
  // A fixed clock keeps the 360-second limit testable to the second; the function takes `now` as a
  // parameter for the same reason that the cases can use literal times.
  const std::time_t now = 1'800'000'000;  // 2027-01-15T08:00:00Z
  const std::string live = std::to_string(::getpid());
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    const char* what;
    std::string record;
    bool in_progress;
  };
  // Pastes `pid` in without quotes, so a case can pass a bare number or, by adding its own quotes,
  // a JSON string.
  const auto record = [](const std::string& pid, const std::string& started,
                         const std::string& status = "in-progress") {
    return R"({"status":")" + status + R"(","target":"prod","cli_pid":)" + pid + R"(,"started_at":")" + started +
           R"("})";
  };
  // Against 08:00:00Z, a start at 07:54:00Z is 360 s old and still counts, while 07:53:59Z is 361
  // s old and does not. 08:59:30+01:00 is 07:59:30Z, so 30 s old. The fraction .250 is dropped,
  // which leaves exactly 360 s. 2147483648 is one more than the largest pid accepted.
  const std::vector<Case> cases = {
      {"live, 30 s ago", record(live, "2027-01-15T07:59:30Z"), true},
      {"live, offset form", record(live, "2027-01-15T08:59:30+01:00"), true},
      {"live, fraction", record(live, "2027-01-15T07:54:00.250Z"), true},
      {"live, exactly 360 s", record(live, "2027-01-15T07:54:00Z"), true},
      {"live, 361 s ago", record(live, "2027-01-15T07:53:59Z"), false},
      {"finished", record(live, "2027-01-15T07:59:30Z", "succeeded"), false},
      {"helper gone", record(dead, "2027-01-15T07:59:30Z"), false},
      {"pid 0", record("0", "2027-01-15T07:59:30Z"), false},
      {"negative pid", record("-5", "2027-01-15T07:59:30Z"), false},
      {"pid above 32 bits", record("2147483648", "2027-01-15T07:59:30Z"), false},
      {"pid as text", record("\"" + live + "\"", "2027-01-15T07:59:30Z"), false},
      {"no time zone", record(live, "2027-01-15T07:59:30"), false},
      {"not a time", record(live, "yesterday"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each record must parse, so that a false answer comes from the progress rule and not from a
    // rejected record.
    const auto parsed = parse_switch_outcome(c.record);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(switch_outcome_in_progress(*parsed, now), c.in_progress);
  }
}

TEST_F(TrayCommands, SwitchOutcomeIsHandedOverOnceAndARunningSwitchStays) {
  const std::string path = "state/tray/environment-switch.json";
  sandbox.write(path, R"({"status":"succeeded","target":"prod","previous":"dev","cli_pid":1})");
  // The first claim returns the record and removes the file, so the second claim finds nothing to
  // read.
  const auto first = claim_switch_outcome();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find("previous")->as_string(), "dev");
  EXPECT_FALSE(fs::exists(sandbox.path(path)));
  EXPECT_FALSE(claim_switch_outcome());

  // Not JSON, or no string target: claimed and gone, no outcome.
  sandbox.write(path, R"({"status":"succeeded","target":3})");
  EXPECT_FALSE(claim_switch_outcome());
  EXPECT_FALSE(fs::exists(sandbox.path(path)));

  // A switch that still runs is left for later.
  std::time_t now = std::time(nullptr);
  // A start of this very second together with this test's own pid meets both conditions of a
  // running switch: a live process and a recent start.
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char started[32];
  std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &tm);
  const std::string running = R"({"status":"in-progress","target":"prod","cli_pid":)" + std::to_string(::getpid()) +
                              R"(,"started_at":")" + started + R"("})";
  sandbox.write(path, running);
  EXPECT_FALSE(claim_switch_outcome());
  // The text must be the same byte for byte, since the process that runs the switch still owns the
  // file.
  EXPECT_EQ(sandbox.read(path), running);
}

// Set for the reader processes of the test below.
constexpr const char* kClaimChildVariable = "QM_TEST_CLAIM_OUTCOME_CHILD";

// One reader of the switch outcome in the parent's sandbox (inherited through
// the environment): exits 10 when it got the outcome, 20 when not. Skipped
// unless started by the test below.
TEST(TrayCommandsClaimChild, Run) {
  // In a normal run of the whole test program the variable is unset and this case skips. Without
  // the guard, the `_exit` below would end the program before the remaining tests ran.
  if (std::getenv(kClaimChildVariable) == nullptr) GTEST_SKIP() << "started only by the concurrent claim test";
  ::_exit(claim_switch_outcome() ? 10 : 20);
}

// Of several processes that read at once, exactly one gets the outcome.
TEST_F(TrayCommands, ConcurrentReadersClaimTheOutcomeOnce) {
  // Must be set before the children start, as they take over the environment at that moment.
  sandbox.set_env(kClaimChildVariable, std::string("1"));
  const std::vector<std::string> argv = testing::child_test_argv("TrayCommandsClaimChild.Run");
  // One round could pass by lucky timing, so the race is repeated with a fresh outcome file each
  // time.
  for (int round = 0; round < 10; ++round) {
    sandbox.write("state/tray/environment-switch.json", R"({"status":"rolled-back","target":"prod"})");
    std::vector<pid_t> readers;
    // All three readers are started before any is waited for; waiting inside this loop would run
    // them one after another and remove the race.
    for (int i = 0; i < 3; ++i) {
      const std::optional<pid_t> child =
          start_process(ProcessSpec{.program = argv[0], .args = {argv.begin() + 1, argv.end()}});
      ASSERT_TRUE(child);
      readers.push_back(*child);
    }
    int claimed = 0;
    for (const pid_t reader : readers) {
      int status = 0;
      ASSERT_EQ(::waitpid(reader, &status, 0), reader);
      ASSERT_TRUE(WIFEXITED(status));
      // Only exit code 10 counts as a claim. A child that skipped or failed in the ordinary way
      // would exit with 0 or 1, and the total would then fall short of 1.
      if (WEXITSTATUS(status) == 10) ++claimed;
    }
    EXPECT_EQ(claimed, 1) << "round " << round;
    EXPECT_FALSE(fs::exists(sandbox.path("state/tray/environment-switch.json")));
  }
}

TEST(TrayRuntimeReport, ApiBaseAndPidRules) {
  // A bare scheme has no host and fails. Bytes C2 85 decode to 0x85, a C1 control, and E2 80 83 to
  // 0x2003, a Unicode space, so both are refused; C3 A9 decodes to 0xE9, a plain letter, and
  // passes.
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
           {"https://mesh.example.com", true},
           {"http://127.0.0.1:8080/api", true},
           {"https://", false},
           {"http://", false},
           {"ftp://mesh.example.com", false},
           {"https://mesh.example.com/a b", false},
           {"https://mesh.example.com/\"", false},
           {"https://mesh.example.com/\\", false},
           {"https://mesh.example.com/\x7f", false},
           {"https://mesh.example.com/\xc2\x85", false},
           {"https://mesh.example.com/\xe2\x80\x83", false},
           {"https://mesh.example.com/\xc3\xa9", true},
           {"", false},
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_runtime_api_base(text), valid);
  }
  // Leading zeros are allowed, since the pid is handled as text here and not converted to a
  // number.
  EXPECT_TRUE(is_valid_runtime_pid("007"));
  EXPECT_TRUE(is_valid_runtime_pid("4242"));
  EXPECT_FALSE(is_valid_runtime_pid("0"));
  EXPECT_FALSE(is_valid_runtime_pid(""));
  EXPECT_FALSE(is_valid_runtime_pid("-1"));
  EXPECT_FALSE(is_valid_runtime_pid("12a"));
}

TEST_F(TrayCommands, RuntimeReportReplacesTheCachePrivately) {
  ASSERT_TRUE(write_runtime_report("https://mesh.example.com", "007"));
  const std::string text = sandbox.read("state/tray/environment-cache.json");
  const auto parsed = json::parse(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ(parsed->find("api_base")->as_string(), "https://mesh.example.com");
  EXPECT_EQ(parsed->find("pid")->as_string(), "007");
  // Compares the raw text as well as the parsed values, which pins the order of the keys and the
  // spacing that a JSON parser would not notice.
  EXPECT_TRUE(text.starts_with(R"({ "api_base": "https://mesh.example.com", "pid": "007", "observed_at": ")"));
  // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters long.
  EXPECT_EQ(parsed->find("observed_at")->as_string().size(), 20U);
  EXPECT_TRUE(text.ends_with("Z\" }\n"));
  struct stat info {};
  ASSERT_EQ(::stat(sandbox.path("state/tray/environment-cache.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
}

TEST_F(TrayCommands, RefreshEntryRewritesOnlyAManagedEntry) {
  TrayReport report;
  EXPECT_EQ(refresh_tray_entry(report), 1);
  EXPECT_EQ(report.err,
            "error: no managed tray provenance — nothing to refresh. Run 'quillmesh tray install' first.\n");

  // The transaction leaves the provenance record that the refresh reads. Before it the same call
  // fails, which is the case above.
  ASSERT_TRUE(run_tray_install_transaction(layout, next_journal(), native_request("1.0.0"), {}));
  const std::string entry = layout.applications_dir + "/quillmesh-tray.desktop";
  const std::string expected = render_tray_desktop_entry(layout.install_root + "/quillmesh-tray", "native");
  // With the entry gone the refresh must build it from the provenance alone. A missing file is no
  // obstacle; a foreign one is.
  fs::remove(entry);
  report = {};
  EXPECT_EQ(refresh_tray_entry(report), 0) << report.err;
  EXPECT_EQ(report.out, "  ok   refreshed " + entry + " and its scheme registration.\n");
  EXPECT_EQ(sandbox.read(fs::relative(entry, sandbox.root()).string()), expected);

  // This text lacks the managed marker line, so the refresh must fail and leave it unchanged.
  sandbox.write(fs::relative(entry, sandbox.root()).string(), "[Desktop Entry]\nName=Someone else's\n");
  report = {};
  EXPECT_EQ(refresh_tray_entry(report), 1);
  EXPECT_EQ(report.err,
            "error: " + entry + " exists and is not a managed tray desktop entry — refusing to overwrite it.\n");
  EXPECT_EQ(sandbox.read(fs::relative(entry, sandbox.root()).string()), "[Desktop Entry]\nName=Someone else's\n");
}

}  // namespace
}  // namespace qm
