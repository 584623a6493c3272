/*
 * Pins what a diagnostic event turns into when it is reported and how the server's answer is read
 * back. Events are built from one valid base under a fixed clock, then either compared byte for
 * byte with stored golden envelopes or searched for single JSON fragments. The response half runs
 * tables of header values through the entry parser and then through the classifier, which combines
 * status, rate limits and retry delay into one outcome.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "desktop/diagnostics/crash_report.hpp"

namespace qm::diagnostics {
namespace {

constexpr std::int64_t kNow = 1800000000;
// The fixed clock keeps event ages exact: the base event is 10 seconds old under it, whatever the
// machine's real time.
const WallClock kClock = [] { return kNow; };

// A golden file that cannot be opened reads as an empty string, so it shows up as a failed
// comparison and not as an error here. Binary mode keeps the bytes as stored.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QM_DIAGNOSTICS_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Event base_event() {
  Event event;
  event.event_id = "0123456789abcdef0123456789abcdef";
  event.occurred_at = 1799999990;
  event.release = "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567";
  return event;
}

TEST(CrashReportEnvelope, MatchesTheGoldenFiles) {
  Event with_source = base_event();
  with_source.code = DiagnosticCode::ChildSpawnFailed;
  with_source.component = DiagnosticComponent::Native;
  with_source.operation = DiagnosticOperation::Serve;
  with_source.source_file = DiagnosticSourceFile::Supervisor;
  with_source.source_line = 412;
  // The builder returns an optional, and an empty one equals no string, so a refused event fails
  // this check too.
  EXPECT_EQ(build_crash_report_event(with_source, kClock), golden("envelope_with_source.txt"));

  Event panic = base_event();
  panic.code = DiagnosticCode::Panic;
  panic.component = DiagnosticComponent::Cli;
  panic.operation = DiagnosticOperation::Unknown;
  panic.arch = DiagnosticArch::Aarch64;
  panic.exit_code = -1;
  EXPECT_EQ(build_crash_report_event(panic, kClock), golden("envelope_without_source.txt"));
}

TEST(CrashReportEnvelope, LevelHandledAndInvalidEvents) {
  struct Case {
    DiagnosticCode code;
    const char* level;
    const char* handled;
  };
  const Case cases[] = {{DiagnosticCode::StartupFailed, R"("level":"fatal")", R"("handled":true)"},
                        {DiagnosticCode::Panic, R"("level":"fatal")", R"("handled":false)"},
                        {DiagnosticCode::PreviousUnclean, R"("level":"error")", R"("handled":true)"}};
  for (const auto& c : cases) {
    Event event = base_event();
    event.code = c.code;
    event.source_file = DiagnosticSourceFile::Attention;
    event.source_line = 7;
    const auto envelope = build_crash_report_event(event, kClock);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_NE(envelope->find(c.level), std::string::npos) << word(c.code);
    EXPECT_NE(envelope->find(c.handled), std::string::npos) << word(c.code);
    // The source line appears in two forms: as the string "7" closing an array after the file
    // word, and as the plain number in `lineno`.
    EXPECT_NE(envelope->find(R"("attention","7"],)"), std::string::npos);
    EXPECT_NE(envelope->find(R"("lineno":7})"), std::string::npos);
  }
  Event stale = base_event();
  // One second past the seven days (604800 s) an event may age, so no envelope is built.
  stale.occurred_at = kNow - 604801;
  EXPECT_FALSE(build_crash_report_event(stale, kClock).has_value());
}

TEST(CrashReportResponse, RateLimitEntries) {
  struct Case {
    const char* entry;
    bool applies;
    std::uint64_t delay;
  };
  // Fractions round up (0.2 gives 1) and 1000000 is cut to 604800, seven days. Categories are
  // trimmed but matched by case, and an empty list applies to errors as well.
  const Case cases[] = {
      {"60:transaction", false, 60},
      {" 30:error;attachment ", true, 30},
      {"90:", true, 90},
      {"60:Error", false, 60},
      {"60", false, 0},
      {"-5:error", false, 0},
      {"0.2:error", true, 1},
      {"-0:error", true, 0},
      {"1000000:error:org", true, 604800},
      {"x:error", false, 0},
      {"60: default ; error :key", true, 60},
  };
  for (const auto& c : cases) {
    const RateLimitEntry got = parse_rate_limit_entry(c.entry);
    EXPECT_EQ(got.applies, c.applies) << c.entry;
    // The delay is compared just for entries that apply; the numbers in the other rows are not
    // checked.
    if (c.applies) {
      EXPECT_EQ(got.delay, c.delay) << c.entry;
    }
  }
}

TEST(CrashReportResponse, Classification) {
  using K = CrashReportOutcomeKind;
  struct Case {
    int status;
    std::optional<std::string> rate_limits;
    std::optional<std::string> retry_after;
    K kind;
    std::uint64_t seconds;
  };
  // An applying limit wins, the longest first: 30 and 90 give 90. With limits that apply to other
  // categories, a 503 ignores `Retry-After` while a 429 still uses it. A header with a control
  // character counts as absent, and a 429 without a usable delay waits 60 seconds.
  const Case cases[] = {
      {200, std::nullopt, std::nullopt, K::Delivered, 0},
      {200, std::nullopt, "30", K::DeliveredThrottled, 30},
      {429, std::nullopt, std::nullopt, K::RetryAfter, 60},
      {429, std::nullopt, "2.5", K::RetryAfter, 3},
      {429, std::nullopt, "Wed, 21 Oct 2026 07:28:00 GMT", K::RetryAfter, 60},
      {503, std::nullopt, std::nullopt, K::RetryLater, 0},
      {503, std::nullopt, "120", K::RetryAfter, 120},
      {503, "60:transaction", "120", K::RetryLater, 0},
      {429, "60:transaction", "120", K::RetryAfter, 120},
      {503, "60:transaction, 30:error;attachment, 90:", std::nullopt, K::RetryAfter, 90},
      {413, "60:error", std::nullopt, K::Discarded, 0},
      {422, std::nullopt, "5", K::Discarded, 0},
      {400, std::nullopt, std::nullopt, K::Discarded, 0},
      {503, "1000000:error", std::nullopt, K::RetryAfter, 604800},
      {503, std::nullopt, std::string("12\x01"), K::RetryLater, 0},
      {503, std::string("60:error\x7f"), "7", K::RetryAfter, 7},
  };
  for (const auto& c : cases) {
    const CrashReportOutcome got = classify_crash_report_response(c.status, c.rate_limits, c.retry_after);
    EXPECT_EQ(got.kind, c.kind) << c.status << " " << c.rate_limits.value_or("-") << " " << c.retry_after.value_or("-");
    EXPECT_EQ(got.seconds, c.seconds) << c.status << " " << c.rate_limits.value_or("-");
  }
}

}  // namespace
}  // namespace qm::diagnostics
