/*
 * Turns one stored diagnostic event into the text sent to an ingest service, and turns the
 * service's answer into an outcome. Building and reading are independent: neither keeps state, and
 * both report trouble through their return value. The builder validates the event first, assembles
 * the payload as nested JSON objects, and writes the payload before the item header, because that
 * header carries the payload's length. On the answer side, the rate-limit header is split into
 * entries, each entry yields a delay that may or may not concern errors, and the status together
 * with the largest delay that applies decides the outcome.
 */
#include "desktop/diagnostics/crash_report.hpp"

#include <cmath>
#include <cstdlib>

#include "core/base/json.hpp"
#include "desktop/diagnostics/source_modules.hpp"

namespace qm::diagnostics {
namespace {

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// A decimal number (optional sign, digits, optional fraction and exponent)
// that is zero or positive and finite, rounded up to whole seconds and
// capped.
std::optional<std::uint64_t> delay_seconds(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  // At least one digit is needed on either side of the point, so "5." and ".5" pass while "." does
  // not.
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminating null, which a view into a longer header does not have.
  const std::string copy(text);
  const double value = std::strtod(copy.c_str(), nullptr);
  // A well-formed number can still overflow to infinity, as "1e999" does, and then counts as
  // unreadable rather than as the longest delay.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  const double up = std::ceil(value);
  // The comparison is made on the double, before the cast, because converting a double too large
  // for the integer type is undefined.
  if (up >= static_cast<double>(kMaxDelaySeconds)) return kMaxDelaySeconds;
  return static_cast<std::uint64_t>(up);
}

// Accepts a header only when it is present and consists of printable ASCII and tabs. A byte above
// 127 fails whether char is signed (it is then below the space) or unsigned (it is then above the
// tilde).
bool usable_header(const std::optional<std::string>& value) {
  if (!value) return false;
  for (const char c : *value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

}  // namespace

// The enumerator's number is the index into the generated module table, so the two must stay in
// the same order. A number beyond the table gives an empty path instead of an out-of-range read.
std::string source_area_path(DiagnosticSourceFile file) {
  const auto index = static_cast<std::size_t>(file);
  if (index >= generated::kModules.size()) return {};
  return std::string(generated::kTrayDirectory) + "/" + std::string(generated::kModules[index]);
}

std::optional<std::string> build_crash_report_event(const Event& event, const WallClock& now) {
  if (!is_valid_diagnostic_event(event, now)) return std::nullopt;
  const std::string code(word(event.code));
  const std::string message = "Tray diagnostic: " + code;
  // A valid event has both a source file and a line or neither, so this decides whether the report
  // gets an exception with a stack frame at all.
  const bool has_source = event.source_file.has_value() && event.source_line.has_value();

  // Keys are inserted in ascending byte order; the writer keeps that order.
  json::Object diagnostic;
  if (event.exit_code) diagnostic["exit_code"] = json::Value(static_cast<long long>(*event.exit_code));
  diagnostic["schema_version"] = json::Value(1);
  json::Object contexts;
  contexts["diagnostic"] = json::Value(std::move(diagnostic));

  // Starts as four parts and grows to six when the source is known, so it is put into the payload
  // only after the block below has had its chance to extend it.
  json::Array fingerprint{json::Value("tray"), json::Value(word(event.component)), json::Value(code),
                          json::Value(word(event.operation))};

  json::Object payload;
  payload["contexts"] = json::Value(std::move(contexts));
  payload["environment"] = json::Value("production");
  payload["event_id"] = json::Value(event.event_id);
  // The block stands here because "exception" sorts after "event_id" and before "fingerprint";
  // moving it would break the key order of the payload.
  if (has_source) {
    fingerprint.emplace_back(word(*event.source_file));
    fingerprint.emplace_back(std::to_string(*event.source_line));
    json::Object mechanism;
    mechanism["handled"] = json::Value(event.code != DiagnosticCode::Panic);
    mechanism["type"] = json::Value("tray_report_boundary");
    json::Object frame;
    frame["filename"] = json::Value(source_area_path(*event.source_file));
    frame["in_app"] = json::Value(true);
    frame["lineno"] = json::Value(static_cast<unsigned long long>(*event.source_line));
    json::Object stacktrace;
    stacktrace["frames"] = json::Value(json::Array{json::Value(std::move(frame))});
    json::Object exception_value;
    exception_value["mechanism"] = json::Value(std::move(mechanism));
    exception_value["stacktrace"] = json::Value(std::move(stacktrace));
    exception_value["type"] = json::Value(code);
    exception_value["value"] = json::Value(message);
    json::Object exception;
    exception["values"] = json::Value(json::Array{json::Value(std::move(exception_value))});
    payload["exception"] = json::Value(std::move(exception));
  }
  payload["fingerprint"] = json::Value(std::move(fingerprint));
  const bool fatal = event.code == DiagnosticCode::StartupFailed || event.code == DiagnosticCode::Panic;
  payload["level"] = json::Value(fatal ? "fatal" : "error");
  payload["message"] = json::Value(message);
  payload["platform"] = json::Value("other");
  payload["release"] = json::Value(event.release);
  json::Object tags;
  tags["code"] = json::Value(code);
  tags["component"] = json::Value(word(event.component));
  tags["cpu_arch"] = json::Value(event.arch == DiagnosticArch::Aarch64 ? "aarch64" : "x86_64");
  tags["operation"] = json::Value(word(event.operation));
  tags["os_family"] = json::Value(word(event.platform));
  payload["tags"] = json::Value(std::move(tags));
  payload["timestamp"] = json::Value(static_cast<unsigned long long>(event.occurred_at));

  // The item header states the payload's size in bytes, so the payload has to be complete before
  // either header is written. When it cannot be written, there is no envelope at all.
  auto body = json::write_compact_checked(json::Value(std::move(payload)));
  if (!body) return std::nullopt;
  json::Object envelope_header;
  envelope_header["event_id"] = json::Value(event.event_id);
  json::Object item_header;
  // Counts the payload alone; the newline appended after it is not part of the length.
  item_header["length"] = json::Value(static_cast<unsigned long long>(body->size()));
  item_header["type"] = json::Value("event");
  std::string envelope = json::write_compact(json::Value(std::move(envelope_header)));
  envelope += '\n';
  envelope += json::write_compact(json::Value(std::move(item_header)));
  envelope += '\n';
  envelope += *body;
  envelope += '\n';
  return envelope;
}

// Reads "delay:categories:rest" and ignores whatever follows the second colon.
// "60:error;transaction:organization" applies with 60, "60:transaction:organization" does not
// apply but still carries 60, and "60::organization" applies because an empty category list covers
// everything. An entry with no colon or no readable delay gives the default, which does not apply.
RateLimitEntry parse_rate_limit_entry(std::string_view entry) {
  entry = trim(entry);
  const auto colon = entry.find(':');
  if (colon == std::string_view::npos) return {};
  const auto delay = delay_seconds(entry.substr(0, colon));
  if (!delay) return {};
  std::string_view categories = entry.substr(colon + 1);
  categories = categories.substr(0, categories.find(':'));
  categories = trim(categories);
  if (categories.empty()) return {true, *delay};
  while (true) {
    const auto semicolon = categories.find(';');
    // On the last category the search finds no semicolon, and substr then takes all that is left,
    // so the test must come before the loop ends.
    if (trim(categories.substr(0, semicolon)) == "error") return {true, *delay};
    if (semicolon == std::string_view::npos) break;
    categories.remove_prefix(semicolon + 1);
  }
  return {false, *delay};
}

CrashReportOutcome classify_crash_report_response(int status, const std::optional<std::string>& rate_limits,
                                                  const std::optional<std::string>& retry_after) {
  // An empty hint differs from a hint of zero: "0:error" sets it to 0, and a 2xx answer is then
  // reported as throttled.
  std::optional<std::uint64_t> hint;
  bool consult_retry_after = true;
  if (usable_header(rate_limits)) {
    std::string_view rest = *rate_limits;
    while (true) {
      const auto comma = rest.find(',');
      const RateLimitEntry entry = parse_rate_limit_entry(rest.substr(0, comma));
      // The longest applicable delay wins. In "30:error, 120:transaction, 60:" the first and last
      // entries apply, so the hint goes from 30 to 60 and the 120 is passed over.
      if (entry.applies) hint = std::max(hint.value_or(0), entry.delay);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // Once a usable rate-limit header has been read, Retry-After counts only for a 429 to which no
    // entry applied. A 503 whose entries concern other categories therefore gets no hint.
    consult_retry_after = !hint && status == 429;
  }
  if (!hint && consult_retry_after) {
    if (usable_header(retry_after)) hint = delay_seconds(*retry_after);
    // A 429 always ends with a delay: when no header gives a readable one, such as a Retry-After
    // in date form, it is 60 seconds.
    if (!hint && status == 429) hint = 60;
  }
  if (status >= 200 && status <= 299) {
    return hint ? CrashReportOutcome{CrashReportOutcomeKind::DeliveredThrottled, *hint}
                : CrashReportOutcome{CrashReportOutcomeKind::Delivered};
  }
  // These statuses end in a discard even when a hint was found, so the test must precede the retry
  // outcomes below.
  if (status == 400 || status == 413 || status == 422) return {CrashReportOutcomeKind::Discarded};
  return hint ? CrashReportOutcome{CrashReportOutcomeKind::RetryAfter, *hint}
              : CrashReportOutcome{CrashReportOutcomeKind::RetryLater};
}

}  // namespace qm::diagnostics
