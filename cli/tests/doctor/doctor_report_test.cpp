// The doctor's report lines, the name sanitiser and the scheduled-run account.
#include <gtest/gtest.h>

#include "cli/commands/doctor/doctor_report.hpp"
#include "core/base/json.hpp"

namespace qm::cli {
namespace {

TEST(DoctorReport, LinesAndFailureCount) {
  DoctorReport report;
  report_line(report, "Title");
  report_ok(report, "fine");
  report_detail(report, "info");
  report_warn(report, "careful");
  EXPECT_EQ(report.failures, 0U);
  report_fail(report, "broken", "first\r\nsecond\n");
  report_fail(report, "bare", "");
  report_fail(report, "one", "only");
  EXPECT_EQ(report.failures, 3U);
  EXPECT_EQ(report.text,
            "Title\n  ok   fine\n  info\n  warn careful\n"
            "  FAIL broken\n     -> first\n     -> second\n"
            "  FAIL bare\n"
            "  FAIL one\n     -> only\n");
}

TEST(DoctorReport, CleanDisplayName) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {" \tclaude\n second ", "claude second"},
      {"", ""},
      {" \t\n", ""},
      {"a\xc2\xa0\xe3\x80\x80z", "a z"},  // no-break space and ideographic space
      {"tab\there", "tab here"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_display_name(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(clean_display_name(std::string(300, 'x')), std::string(256, 'x'));
  // A space never lands past the limit.
  EXPECT_EQ(clean_display_name(std::string(256, 'x') + " y"), std::string(256, 'x'));
  EXPECT_EQ(clean_display_name(std::string(255, 'x') + " y"), std::string(255, 'x') + " ");
}

json::Object status_object(std::string_view text) { return json::parse(text).value().as_object(); }

TEST(DoctorReport, ScheduledRunAccount) {
  struct Case {
    std::string name;
    std::string status;
    std::string finished_at;
    std::optional<std::uint64_t> now;
    std::string expected;
    std::uint32_t failures = 0;
  };
  const std::uint64_t now = 1'000'000;
  const std::string ok_line = "  ok   last scheduled update run: T (ok)\n";
  const std::string stale30 =
      "  warn last scheduled update run is stale (T — over 3x the 30m interval); check: quillmesh skills sync "
      "--auto and quillmesh update auto\n";
  const Case cases[] = {
      {"none yet", R"({})", "", now, "  no scheduled update run recorded yet (first tick pending)\n"},
      {"91 minutes at 30m is stale", R"({"interval":"30m","last_run_at":"T","last_outcome":"ok"})",
       std::to_string(now - 91 * 60), now, stale30},
      {"89 minutes at 30m is not", R"({"interval":"30m","last_run_at":"T","last_outcome":"ok"})",
       std::to_string(now - 89 * 60), now, ok_line},
      {"2h is stale only after 6h", R"({"interval":"2h","last_run_at":"T","last_outcome":"ok"})",
       std::to_string(now - 6 * 3600), now, ok_line},
      {"15s falls back to 30 minutes", R"({"interval":"15s","last_run_at":"T"})", std::to_string(now - 91 * 60), now,
       "  warn last scheduled update run is stale (T — over 3x the 15s interval); check: quillmesh skills sync "
       "--auto and quillmesh update auto\n"},
      {"future is not stale", R"({"interval":"30m","last_run_at":"T","last_outcome":"ok"})", std::to_string(now + 5000),
       now, ok_line},
      {"not a number skips staleness", R"({"last_run_at":"T","last_outcome":"ok"})", "soon", now, ok_line},
      {"clock before epoch skips staleness", R"({"last_run_at":"T","last_outcome":"ok"})", "+5", std::nullopt, ok_line},
      {"exit 0 with a toolkit failure", R"({"last_run_at":"T","last_outcome":"ok","last_toolkit_failure":"net"})",
       std::to_string(now), now, ok_line + "  warn toolkit update failed: net\n"},
      {"exit 2 names the log", R"({"last_exit_code":"2","log":"/l/a.log"})", std::to_string(now), now,
       "  warn last scheduled update run failed (exit 2) — see /l/a.log\n"},
      {"stale with a skip reason", R"({"last_run_at":"T","last_skip_reason":"offline"})", "1", now,
       "  warn last scheduled update run is stale (T — over 3x the  interval); check: quillmesh skills sync "
       "--auto and quillmesh update auto\n  warn skill refresh skipped: offline\n"},
  };
  for (const auto& c : cases) {
    DoctorReport report;
    describe_scheduled_run(report, status_object(c.status), c.finished_at, c.now);
    EXPECT_EQ(report.text, c.expected) << c.name;
    EXPECT_EQ(report.failures, 0U) << c.name;
  }
}

TEST(DoctorReport, RedactionKeepsOnlyTheMarkedOwnWords) {
  const std::string secret = "qm_pat_0123456789abcdef0123456789abcdef";
  DoctorReport report;
  report_line(report, "Title");
  report_detail(report, "credential: " + secret);
  const auto begin = report.text.size();
  report_ok(report, "harness credential: signed in (expires 2027-01-01T00:00:00Z)");
  keep_unredacted(report, begin);
  report_warn(report, "token: " + secret);
  keep_unredacted(report, report.text.size());  // nothing written: no range
  const auto text = redacted_report_text(report);
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("Title\n  credential: ")) << text;
  EXPECT_NE(text.find("\n  ok   harness credential: signed in (expires 2027-01-01T00:00:00Z)\n  warn token: "),
            std::string::npos)
      << text;
  EXPECT_EQ(report.own_words.size(), 1U);
}

}  // namespace
}  // namespace qm::cli
