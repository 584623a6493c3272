/*
 * Builds the doctor's report as one growing string and turns it into text fit for showing. The
 * line writers append to the text, and a failure line also raises the count, so byte offsets taken
 * earlier stay valid. A caller may note the text size, write some lines and mark the stretch from
 * there as its own words; the final redaction walks those marks in order and redacts the gaps
 * between them. The scheduled-run account uses the same writers, after reading its strings from a
 * JSON object.
 */
#include "cli/commands/doctor/doctor_report.hpp"

#include <charconv>

#include "core/redaction/redaction.hpp"

namespace qm::cli {
namespace {

void append_line(DoctorReport& report, std::string_view prefix, std::string_view text) {
  report.text.append(prefix);
  report.text.append(text);
  report.text.push_back('\n');
}

// Decodes one UTF-8 character at `pos`; an invalid byte stands alone.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  std::size_t need = 0;
  char32_t code = 0;
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  if ((byte & 0xE0U) == 0xC0U) {
    need = 1;
    code = byte & 0x1FU;
  } else if ((byte & 0xF0U) == 0xE0U) {
    need = 2;
    code = byte & 0x0FU;
  } else if ((byte & 0xF8U) == 0xF0U) {
    need = 3;
    code = byte & 0x07U;
  } else {
    length = 1;
    return 0xFFFD;
  }
  // Each following byte adds six bits: C3 A9 starts with code 3 and ends as (3 << 6) | 0x29 =
  // 0xE9, length 2. Text that ends early, or a byte without the 10 prefix, gives length 1, so the
  // caller resumes at the very next byte.
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= text.size()) {
      length = 1;
      return 0xFFFD;
    }
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0U) != 0x80U) {
      length = 1;
      return 0xFFFD;
    }
    code = (code << 6U) | (next & 0x3FU);
  }
  length = need + 1;
  return code;
}

bool is_separator(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
    return true;
  }
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// A member that is absent or not a string gives the fallback, so callers need no check of their
// own.
std::string string_member(const json::Object& object, std::string_view key, std::string_view fallback) {
  const auto* value = object.find(key);
  if (value != nullptr && value->is_string()) {
    return std::string(value->as_string());
  }
  return std::string(fallback);
}

// An unsigned decimal with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  // The end pointer must be reached as well: from_chars stops quietly at the first non-digit, so
  // "12x" would otherwise pass as 12.
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// "45m" gives 45 and "2h" gives 120; an empty, unitless or unparsable interval counts as 30
// minutes.
std::uint64_t interval_minutes(std::string_view interval) {
  if (interval.size() >= 2) {
    const char unit = interval.back();
    const auto number = parse_unsigned(interval.substr(0, interval.size() - 1));
    if (number && unit == 'm') {
      return *number;
    }
    if (number && unit == 'h') {
      return *number * 60;
    }
  }
  return 30;
}

}  // namespace

void report_line(DoctorReport& report, std::string_view text) { append_line(report, "", text); }

void report_ok(DoctorReport& report, std::string_view text) { append_line(report, "  ok   ", text); }

void report_detail(DoctorReport& report, std::string_view text) { append_line(report, "  ", text); }

void report_warn(DoctorReport& report, std::string_view text) { append_line(report, "  warn ", text); }

void report_fail(DoctorReport& report, std::string_view text, std::string_view remediation) {
  append_line(report, "  FAIL ", text);
  // Cuts the remediation at each newline, dropping a carriage return before it. "a\nb\n" gives two
  // arrow lines: after the last newline nothing remains and the loop ends.
  while (!remediation.empty()) {
    const auto newline = remediation.find('\n');
    auto line = remediation.substr(0, newline);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    append_line(report, "     -> ", line);
    if (newline == std::string_view::npos) {
      break;
    }
    remediation.remove_prefix(newline + 1);
  }
  ++report.failures;
}

std::string clean_display_name(std::string_view text) {
  std::string result;
  std::size_t kept = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const char32_t c = decode_at(text, pos, length);
    if (is_separator(c)) {
      // A separator is only remembered here and written once another character follows, so leading
      // ones vanish and a run such as tab, space, newline leaves one space.
      pending_space = kept > 0;
      pos += length;
      continue;
    }
    if (kept > 255) {
      break;
    }
    if (pending_space) {
      result.push_back(' ');
      ++kept;
      pending_space = false;
      if (kept > 255) {
        break;
      }
    }
    result.append(text.substr(pos, length));
    ++kept;
    pos += length;
  }
  return result;
}

void describe_scheduled_run(DoctorReport& report, const json::Object& status, std::string_view finished_at,
                            std::optional<std::uint64_t> now_epoch) {
  if (finished_at.empty()) {
    report_detail(report, "no scheduled update run recorded yet (first tick pending)");
    return;
  }
  const auto last_run_at = string_member(status, "last_run_at", "");
  const auto last_outcome = string_member(status, "last_outcome", "");
  const auto exit_code = string_member(status, "last_exit_code", "0");
  const auto log = string_member(status, "log", "");
  const auto interval = string_member(status, "interval", "");
  const auto toolkit_failure = string_member(status, "last_toolkit_failure", "");
  const auto skip_reason = string_member(status, "last_skip_reason", "");

  bool stale = false;
  const auto finished = parse_unsigned(finished_at);
  if (finished && now_epoch) {
    // A finish time ahead of the clock counts as no time elapsed; plain unsigned subtraction would
    // wrap to a huge value and report a stale run.
    const std::uint64_t elapsed = *now_epoch > *finished ? *now_epoch - *finished : 0;
    // Minutes times 180 is three intervals in seconds: "30m" allows 5400, and 5401 is stale.
    // Without a readable finish time or clock the run is not called stale.
    stale = elapsed > interval_minutes(interval) * 180;
  }
  // Staleness outranks the exit code, since an old success says nothing about whether the schedule
  // still works.
  if (stale) {
    report_warn(report, "last scheduled update run is stale (" + last_run_at + " — over 3x the " + interval +
                            " interval); check: quillmesh skills sync --auto and quillmesh update auto");
  } else if (exit_code.empty() || exit_code == "0") {
    report_ok(report, "last scheduled update run: " + last_run_at + " (" + last_outcome + ")");
  } else {
    report_warn(report, "last scheduled update run failed (exit " + exit_code + ") — see " + log);
  }
  if (!toolkit_failure.empty()) {
    report_warn(report, "toolkit update failed: " + toolkit_failure);
  }
  if (!skip_reason.empty()) {
    report_warn(report, "skill refresh skipped: " + skip_reason);
  }
}

void keep_unredacted(DoctorReport& report, std::size_t begin) {
  if (begin < report.text.size()) {
    report.own_words.emplace_back(begin, report.text.size());
  }
}

std::string redacted_report_text(const DoctorReport& report) {
  std::string out;
  std::size_t at = 0;
  for (const auto& [first, last] : report.own_words) {
    // A range that starts before the end of the last one copied, or runs past the text, is passed
    // over; its bytes then fall into a redacted stretch.
    if (first < at || last > report.text.size()) {
      continue;
    }
    out += redact_text(std::string_view(report.text).substr(at, first - at));
    out += std::string_view(report.text).substr(first, last - first);
    at = last;
  }
  // Covers the tail after the last mark, or the whole text when nothing was marked.
  out += redact_text(std::string_view(report.text).substr(at));
  return out;
}

}  // namespace qm::cli
