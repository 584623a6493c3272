// The doctor's report: a column of status words ("ok", "warn", "FAIL") with
// remediation lines under the failures, the sanitiser of names shown in its
// lines, and the account of the last scheduled update run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"

namespace qm::cli {

struct DoctorReport {
  std::string text;
  std::uint32_t failures = 0;
  // Byte ranges [first, second) of `text` that hold only the doctor's own
  // words, left as they are by redaction (a state word after "credential:"
  // is not a secret).
  std::vector<std::pair<std::size_t, std::size_t>> own_words;
};

// A plain line: title, heading, empty line or summary.
void report_line(DoctorReport& report, std::string_view text);
// "  ok   " + text.
void report_ok(DoctorReport& report, std::string_view text);
// "  " + text.
void report_detail(DoctorReport& report, std::string_view text);
// "  warn " + text; never a failure.
void report_warn(DoctorReport& report, std::string_view text);
// "  FAIL " + text, then "     -> " + line for every line of `remediation`;
// counts one failure even when the remediation is empty.
void report_fail(DoctorReport& report, std::string_view text, std::string_view remediation);

// Marks what was written to the report since byte `begin` as the doctor's own words.
void keep_unredacted(DoctorReport& report, std::size_t begin);

// The report's text with secrets redacted: each stretch between the marked
// ranges is redacted as a whole; the marked ranges stay as written.
[[nodiscard]] std::string redacted_report_text(const DoctorReport& report);

// A name from a file or the environment as a line may show it: runs of
// control and white-space characters become one space, none at either end,
// and at most 256 characters are kept.
[[nodiscard]] std::string clean_display_name(std::string_view text);

// Writes the account of the last scheduled update run: `status` is the
// automatic-update status object, `finished_at` the finished-at epoch text of
// the last-run record (empty when there is none), `now_epoch` the current
// time in seconds (nothing when the clock reads before the epoch).
void describe_scheduled_run(DoctorReport& report, const json::Object& status, std::string_view finished_at,
                            std::optional<std::uint64_t> now_epoch);

}  // namespace qm::cli
