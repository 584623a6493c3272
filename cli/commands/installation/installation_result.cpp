/*
 * Turns the outcome of an installation step into a `CommandOutput` and prints nothing itself. Both
 * error functions go through one helper, which redacts the message and then picks a text line on
 * standard error or a JSON envelope on standard output. They differ in the code, the exit code and
 * whether a retry is worthwhile. The registration result has its own printer: the JSON form
 * carries every field, the text form a short summary with warnings on standard error. Messages,
 * details, paths and warnings are redacted here, so callers pass them raw.
 */
#include "cli/commands/installation/installation_result.hpp"

#include "cli/commands/common/json_output.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"

namespace qm::cli {
namespace {

// `code` goes out unredacted and appears only in the JSON form, so callers must pass a fixed
// identifier and put variable text in `message`.
CommandOutput error_result(bool json, std::string_view code, std::string_view message, int exit_code, bool retryable) {
  const std::string redacted = redact_text(message);
  CommandOutput out;
  out.exit_code = exit_code;
  // The text form drops `code` and `retryable`; a caller that has to tell failures apart needs the
  // JSON form or the exit code.
  if (!json) {
    out.stderr_text = "error: " + redacted + "\n";
    return out;
  }
  json::Object error;
  error.push_back("code", std::string(code));
  error.push_back("message", redacted);
  error.push_back("retryable", retryable);
  error.push_back("exit_code", exit_code);
  json::Object envelope;
  envelope.push_back("schema", 1);
  envelope.push_back("error", std::move(error));
  out.stdout_text = to_pretty_json_line(json::Value(std::move(envelope)));
  return out;
}

std::string word(bool value) { return value ? "true" : "false"; }

}  // namespace

CommandOutput installation_error_json(bool json, std::string_view code, std::string_view message, int exit_code) {
  return error_result(json, code, message, exit_code, false);
}

// A preflight failure is the one error here marked retryable, which tells a JSON reader that the
// same command may be run again later.
CommandOutput desktop_preflight_error_json(bool json, std::string_view message) {
  return error_result(json, "desktop_install_preflight_failed", message, 1, true);
}

CommandOutput print_installation_result(bool json, const InstallationResult& result) {
  CommandOutput out;
  // Redacted once, before the branch, because both forms print it.
  const std::string detail = redact_text(result.exposure_detail);
  if (json) {
    json::Object object;
    object.push_back("schema", 1);
    object.push_back("ok", true);
    object.push_back("owner", result.owner);
    object.push_back("registered", result.registered);
    object.push_back("changed", result.changed);
    // Paths may hold bytes that are not UTF-8, so they are made valid text before redaction and
    // before they enter the JSON.
    object.push_back("executable", redact_text(lossy_utf8(result.executable)));
    object.push_back("install_root", redact_text(lossy_utf8(result.install_root)));
    json::Object exposure;
    exposure.push_back("state", result.exposure_state);
    exposure.push_back("detail", detail);
    // `profile` is left out, not set to null, when no shell profile was changed;
    // `update_mechanism` below follows the same rule.
    if (result.path_profile) exposure.push_back("profile", redact_text(lossy_utf8(*result.path_profile)));
    object.push_back("exposure", std::move(exposure));
    json::Object migration;
    migration.push_back("standalone_owner_detected", result.standalone_owner_detected);
    object.push_back("migration", std::move(migration));
    json::Array warnings;
    for (const auto& warning : result.warnings) warnings.emplace_back(redact_text(warning));
    object.push_back("warnings", std::move(warnings));
    if (result.update_mechanism) object.push_back("update_mechanism", *result.update_mechanism);
    out.stdout_text = to_pretty_json_line(json::Value(std::move(object)));
    return out;
  }
  // In text form the warnings go to standard error, which keeps standard output to the summary
  // lines.
  for (const auto& warning : result.warnings) out.stderr_text += "warning: " + redact_text(warning) + "\n";
  out.stdout_text = "registered: " + word(result.registered) + "\nexposure: " + result.exposure_state + " (" + detail +
                    ")\nmigration pending: " + word(result.standalone_owner_detected) + "\n";
  if (result.path_profile) {
    out.stdout_text += "profile: added the Quillmesh PATH block to " + redact_text(lossy_utf8(*result.path_profile)) +
                       " (new terminals find quillmesh)\n";
  }
  return out;
}

}  // namespace qm::cli
