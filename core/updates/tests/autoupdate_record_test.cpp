#include "core/updates/autoupdate_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/updates/autoupdate_scheduler.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AutoupdateRecord : public qm::testing::SandboxTest {};

TEST_F(AutoupdateRecord, Timestamps) {
  EXPECT_EQ(autoupdate_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(autoupdate_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(autoupdate_timestamp(1781600000), "2026-06-16T08:53:20Z");
}

TEST_F(AutoupdateRecord, RunRecordHoldsTexts) {
  const std::string dir = sandbox.path("fresh/state");
  sandbox.set_env("QM_STATE_DIR", dir);
  record_scheduled_run_result("ok", 0, 3, 1, 0, "", "", 1781600000);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = sandbox.read("fresh/state/autoupdate-last-run");
  EXPECT_EQ(
      text,
      "{\n  \"schema\": 1,\n  \"finished_at\": \"2026-06-16T08:53:20Z\",\n  \"finished_at_epoch\": \"1781600000\",\n"
      "  \"outcome\": \"ok\",\n  \"skip_reason\": \"\",\n  \"toolkit_failure\": \"\",\n  \"exit_code\": \"0\",\n"
      "  \"checked\": \"3\",\n  \"updated\": \"1\",\n  \"failed\": \"0\"\n}\n");
  const auto parsed = nlohmann::json::parse(text);
  EXPECT_TRUE(parsed["checked"].is_string());
  EXPECT_TRUE(parsed["schema"].is_number());
}

TEST_F(AutoupdateRecord, LogKeepsTheNewest200LinesRedacted) {
  std::string old;
  for (int i = 0; i < 200; ++i) old += "2026-01-01T00:00:00Z line " + std::to_string(i) + "\r\n";
  sandbox.write("state/logs/autoupdate.log", old);
  sandbox.set_env("QM_STATE_DIR", sandbox.path("state"));
  std::string out;
  append_autoupdate_log(out, "token Bearer abcdefghijklmnopqrstuvwxyz0123456789", false, 0);
  EXPECT_EQ(out, "  token Bearer abcdefghijklmnopqrstuvwxyz0123456789\n");
  const std::string log = sandbox.read("state/logs/autoupdate.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 200);
  EXPECT_TRUE(log.starts_with("2026-01-01T00:00:00Z line 1\n"));
  EXPECT_EQ(log.find("abcdefghijkl"), std::string::npos);
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_NE(log.rfind("1970-01-01T00:00:00Z token "), std::string::npos);

  std::string dry;
  append_autoupdate_log(dry, "dry", true, 0);
  EXPECT_EQ(sandbox.read("state/logs/autoupdate.log"), log);
}

TEST_F(AutoupdateRecord, LogStartsFromNothing) {
  std::string out;
  append_autoupdate_log(out, "first", false, 60);
  EXPECT_EQ(sandbox.read(autoupdate_log_path().substr(sandbox.root().size() + 1)), "1970-01-01T00:01:00Z first\n");
}

class AutoupdateStatus : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    const std::string fake = sandbox.write(
        "bin/systemctl", "#!/bin/sh\ncase \"$2\" in is-enabled) echo disabled;; is-active) echo;; esac\nexit 3\n");
    ::chmod(fake.c_str(), 0755);
    sandbox.set_env("QM_SYSTEMCTL", fake);
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
  }
};

TEST_F(AutoupdateStatus, ObjectKeysAndValues) {
  AutoupdateConsent consent;
  consent.skills = true;
  sandbox.set_env("QM_SCHEDULER", std::string("systemd"));
  json::Object status = build_autoupdate_status(consent);
  std::size_t i = 0;
  for (const auto& [key, value] : status) EXPECT_EQ(key, kAutoupdateStatusKeys[i++]);
  EXPECT_EQ(i, std::size(kAutoupdateStatusKeys));
  // No entry file: not enabled, though the consent is on.
  EXPECT_FALSE(status.find("enabled")->as_bool());
  EXPECT_EQ(status.find("unit_present")->as_string(), "no");
  EXPECT_EQ(status.find("unit_loaded")->as_string(), "disabled");
  EXPECT_EQ(status.find("unit_active")->as_string(), "unknown");
  EXPECT_EQ(status.find("last_outcome")->as_string(), "");

  sandbox.write("units/quillmesh-autoupdate.timer", current_timer_text("30m"));
  record_scheduled_run_result("partial", 1, 2, 0, 1, "", "boom", 0);
  sandbox.set_env("QM_SCHEDULER", std::string("none"));
  status = build_autoupdate_status(consent);
  EXPECT_TRUE(status.find("enabled")->as_bool());
  EXPECT_EQ(status.find("unit_loaded")->as_string(), "unavailable");
  EXPECT_EQ(status.find("unit_active")->as_string(), "unavailable");
  EXPECT_EQ(status.find("last_outcome")->as_string(), "partial");
  EXPECT_EQ(status.find("last_toolkit_failure")->as_string(), "boom");
  EXPECT_EQ(status.find("last_exit_code")->as_string(), "1");
  EXPECT_EQ(status.find("log")->as_string(), autoupdate_log_path());
}

}  // namespace
}  // namespace qm
