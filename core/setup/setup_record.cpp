// The setup record and the outcome envelope.
#include "core/setup/setup_record.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/redaction/redaction.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The schema must be written as a plain integer; "1.0" or "1e0" are not the
// writer's form and read as some other record.
bool is_schema_one(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return false;
  std::string_view text = value->as_number().text;
  // std::from_chars takes no leading plus, so one is dropped first: "+1" counts as 1, while a lone
  // "+" leaves nothing and is refused. A minus stays and fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // A digit run too long for 64 bits makes from_chars report out_of_range, so it is refused rather
  // than wrapped. Leading zeros do not matter: "001" gives 1.
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc{} && end == text.data() + text.size() && n == 1;
}

// A missing member and one of another type both read as empty, so the fields read through this
// cannot make the whole record unreadable.
std::string string_or_empty(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The check and the write both build their JSON here, so what `check_setup_record` looks at is
// what `write_setup_record` stores. The keys must stay in step with those `read_setup_record`
// looks up, and a different `schema` would make it ignore the record.
json::Object record_object(const SetupRecord& record) {
  json::Object object;
  object.push_back("schema", 1);
  object.push_back("clients", record.clients);
  object.push_back("completed_at", record.completed_at);
  object.push_back("version", record.version);
  object.push_back("build_sha", record.build_sha);
  object.push_back("completed_without_tools", record.completed_without_tools);
  return object;
}

}  // namespace

std::string setup_record_path() { return join_path(state_dir_or_dot(), "setup.json"); }

std::optional<SetupRecord> read_setup_record() {
  const std::optional<json::Object> object = read_json_object(setup_record_path());
  if (!object || !is_schema_one(object->find("schema"))) return std::nullopt;
  const json::Value* clients = object->find("clients");
  const json::Value* completed_at = object->find("completed_at");
  // These two members are required beside the schema. An empty `clients` string is valid, but a
  // null or an array there drops the whole record, and setup status then shows setup as not
  // complete.
  if (clients == nullptr || !clients->is_string() || completed_at == nullptr || !completed_at->is_string()) {
    return std::nullopt;
  }
  SetupRecord record;
  record.clients = clients->as_string();
  record.completed_at = completed_at->as_string();
  record.version = string_or_empty(*object, "version");
  record.build_sha = string_or_empty(*object, "build_sha");
  const json::Value* no_tools = object->find("completed_without_tools");
  // Only a JSON true counts; a missing member or the string "true" reads as false.
  record.completed_without_tools = no_tools != nullptr && no_tools->is_bool() && no_tools->as_bool();
  return record;
}

std::string setup_build_sha() {
  auto sha = env_var("QM_DEVKIT_BUILD_SHA");
  // The value ends up in the record, where text that is not UTF-8 would fail `check_setup_record`.
  // Dropping it here costs one field instead of the record.
  if (!sha || !json::is_valid_utf8(*sha)) return {};
  return std::move(*sha);
}

std::expected<void, std::string> check_setup_record(const SetupRecord& record) {
  // Looks at the text alone and touches no file, so a directory that cannot be written still shows
  // up only in `write_setup_record`.
  if (auto checked = json::check_utf8(json::Value(record_object(record))); !checked) {
    return std::unexpected(fmt::format("could not write the setup record: {}", checked.error().message));
  }
  return {};
}

std::expected<void, std::string> write_setup_record(const SetupRecord& record) {
  if (auto written = write_json_atomic(setup_record_path(), record_object(record)); !written) {
    return std::unexpected(fmt::format("could not write the setup record: {}", written.error().message));
  }
  return {};
}

json::Object setup_error_envelope(const SetupFailure& failure) {
  json::Object error;
  error.push_back("code", failure.code);
  error.push_back("message", failure.message);
  error.push_back("retryable", failure.retryable);
  error.push_back("exit_code", failure.exit_code);
  json::Object envelope;
  envelope.push_back("schema", 1);
  envelope.push_back("error", std::move(error));
  for (const auto& [key, value] : failure.details) envelope.set(key, value);
  // Redaction runs last, over the finished envelope, so the details added above pass through it as
  // well as the message.
  json::Value redacted = redact_json_value(json::Value(std::move(envelope)));
  return std::move(redacted.as_object());
}

std::string manifest_mcp_url() { return read_json_string(connection_manifest_path(), "url"); }

}  // namespace qm
