/*
 * Writes the application-update records as JSON objects under the state directory and settles the
 * restart hand-shake. The writers build an object, add the current time and hand it to
 * write_json_atomic; the apply, restart and hand-off writers also share a schema and status
 * header. Settling reads the pending and completed halves, and a matching pair becomes a
 * last-restart result before both halves are removed.
 */
#include "core/self_update/app_update_records.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>

#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// Puts `what` into the error text, so a failure names the record that could not be written.
std::expected<void, std::string> write_record(std::string_view relative, const json::Object& record,
                                              std::string_view what) {
  if (auto written = write_json_atomic(update_state_path(relative), record); !written) {
    return std::unexpected(fmt::format("could not record {}: {}", what, written.error().to_string()));
  }
  return {};
}

// The header shared by the status records. The caller appends its own members, so schema and
// status come first in the file.
json::Object stamped(std::string_view status) {
  json::Object record;
  record.push_back("schema", json::Value(1));
  record.push_back("status", json::Value(status));
  return record;
}

// Compares the number's source text, not its value. A missing schema or the string "1" is refused
// as well.
bool schema_is_one(const json::Object& record) {
  const json::Value* schema = record.find("schema");
  if (schema == nullptr || !schema->is_number()) return false;
  // The integer 1 only: "1.0" or "1e0" are other texts.
  return schema->as_number().text == "1";
}

// With a member missing on either side the pointers themselves are compared, which is true only
// when both are null. Two records without build_sha therefore agree, while a record with one and a
// record without it do not.
bool same_member(const json::Object& a, const json::Object& b, std::string_view key) {
  const json::Value* x = a.find(key);
  const json::Value* y = b.find(key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// A missing member and one that is not a string both give an empty string, so a settled hand-shake
// without a version can still be recorded.
std::string text_member(const json::Object& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

std::string update_state_path(std::string_view relative) { return join_path(state_dir_or_dot(), relative); }
std::string last_apply_path() { return update_state_path(kLastApplyRecord); }
std::string consent_source_path() { return update_state_path(kConsentSourceRecord); }

json::Value read_update_record(std::string_view relative) {
  if (auto object = read_json_object(update_state_path(relative))) return json::Value(std::move(*object));
  return json::Value(nullptr);
}

// Built without the shared header because this record has a source instead of a status, and names
// its time recorded_at instead of at.
std::expected<void, std::string> write_consent_source(std::string_view source, std::string_view reason) {
  json::Object record;
  record.push_back("schema", json::Value(1));
  record.push_back("source", json::Value(source));
  record.push_back("recorded_at", json::Value(rfc3339_utc_now()));
  if (!reason.empty()) record.push_back("reason", json::Value(reason));
  if (auto written = write_json_atomic(consent_source_path(), record); !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

// Only the diagnostic passes through redact_text. Version, build, phase and next action are stored
// as given, so free text that may carry private data belongs in the diagnostic.
std::expected<void, std::string> write_apply_attempt(std::string_view status, std::string_view version,
                                                     std::string_view build_sha, std::string_view diagnostic,
                                                     std::string_view phase, std::string_view next_action) {
  json::Object record = stamped(status);
  record.push_back("version", json::Value(version));
  record.push_back("build_sha", json::Value(build_sha));
  record.push_back("at", json::Value(rfc3339_utc_now()));
  record.push_back("diagnostic", json::Value(redact_text(diagnostic)));
  record.push_back("phase", json::Value(phase));
  record.push_back("next_action", json::Value(next_action));
  return write_record(kLastApplyRecord, record, "the application update attempt");
}

std::expected<void, std::string> write_restart_result(std::string_view status, std::string_view version,
                                                      std::string_view build_sha, std::string_view diagnostic) {
  json::Object record = stamped(status);
  record.push_back("version", json::Value(version));
  record.push_back("build_sha", json::Value(build_sha));
  record.push_back("at", json::Value(rfc3339_utc_now()));
  record.push_back("diagnostic", json::Value(redact_text(diagnostic)));
  return write_record(kLastRestartRecord, record, "the application restart result");
}

std::expected<void, std::string> write_package_handoff_result(std::string_view status, std::string_view owner,
                                                              std::string_view diagnostic) {
  json::Object record = stamped(status);
  record.push_back("owner", json::Value(owner));
  record.push_back("at", json::Value(rfc3339_utc_now()));
  record.push_back("diagnostic", json::Value(redact_text(diagnostic)));
  return write_record(kLastPackageHandoffRecord, record, "the package handoff result");
}

// The process id separates processes and the time separates requests within one: process 4321 at
// 1.5 seconds after the epoch gives "4321-1500000000". A clock set before the epoch gives 0, which
// avoids a second minus sign.
std::string restart_request_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("{}-{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

// Both halves must be readable, of schema 1 and in agreement before anything is written or
// removed. In every other case the files stay as they are, so a pending restart can be looked at
// again on a later call.
std::optional<json::Value> read_restart_handshakes() {
  const std::string pending_path = update_state_path(kPendingRestartRecord);
  const std::string completed_path = update_state_path(kCompletedRestartRecord);
  const auto pending = read_json_object(pending_path);
  const auto completed = read_json_object(completed_path);
  if (!pending || !completed) return std::nullopt;
  if (!schema_is_one(*pending) || !schema_is_one(*completed)) return std::nullopt;
  // The request identity ties the answer to this very restart; a completed record left from an
  // earlier one differs in it even when version and build are the same.
  for (const std::string_view key : {"request_id", "version", "build_sha"}) {
    if (!same_member(*pending, *completed, key)) return std::nullopt;
  }
  (void)write_restart_result("succeeded", text_member(*pending, "version"), text_member(*pending, "build_sha"),
                             "the relaunched native process reported the installed identity");
  // The files go only after the result has been written, so a process that stops before this point
  // leaves the pair to be settled again. The values read above are in memory and remain usable.
  std::remove(pending_path.c_str());
  std::remove(completed_path.c_str());
  const json::Value* id = pending->find("request_id");
  // Copies the value out, because id points into pending, which ends with this function.
  return id != nullptr ? *id : json::Value(nullptr);
}

}  // namespace qm
