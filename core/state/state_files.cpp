// State-file helpers.
#include "core/state/state_files.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

// Folds every failure into one absent result. A caller that must tell a missing file from a
// damaged one uses damaged_record_reason, which applies the same size cap and parse.
std::optional<json::Object> read_json_object(const std::string& path) {
  auto bytes = read_file(path, kStateRecordMaxBytes);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

IoResult<void> write_json_atomic(const std::string& path, const json::Object& object) {
  // Nothing is saved that the reader would refuse: text that is not UTF-8 fails here.
  auto text = json::write_record_checked(object);
  // The text is built and checked before the file is touched, so a refused object leaves the
  // earlier record as it was.
  if (!text)
    return std::unexpected(IoError::with_message(EILSEQ, "could not write " + path + ": " + text.error().message));
  return write_file_atomic(path, *text, AtomicWriteOptions{.follow_symlinks = true});
}

std::string read_json_string(const std::string& path, std::string_view key) {
  const auto object = read_json_object(path);
  if (!object) return {};
  const json::Value* value = object->find(key);
  if (!value || !value->is_string()) return {};
  return std::string(value->as_string());
}

namespace {

// The standard decimal float syntax, with an optional leading "+", as the
// platform parser reads it; the whole text must be consumed.
std::optional<double> parse_float(std::string_view text) {
  // std::from_chars does not accept a leading "+", so one is removed first; "+" alone is then
  // empty and refused.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double out = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both checks are needed: "12abc" parses as 12 without an error but stops before the end, while
  // "1e999" is out of range and reports one.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<double> read_expires_at(const std::string& path) {
  const auto object = read_json_object(path);
  if (!object) return std::nullopt;
  const json::Value* value = object->find("expires_at");
  if (!value) return std::nullopt;
  // A JSON number is converted from its own text, and the result must be finite. A string goes
  // through the same parser below, so 1700000000 and "1700000000" give the same value.
  if (const auto n = value->if_number()) {
    auto parsed = parse_float(n->text);
    if (!parsed || !std::isfinite(*parsed)) return std::nullopt;
    return parsed;
  }
  if (const auto s = value->if_string()) return parse_float(*s);
  return std::nullopt;
}

// With the "." fallback, paths built from this are relative to the working directory.
std::string state_dir_or_dot() { return resolve_state_dir().value_or("."); }

std::string connection_manifest_path() { return join_path(state_dir_or_dot(), "manifest.json"); }

// Rewrites the whole object with one key changed. It needs an existing manifest and does not
// create one; a manifest that is there but does not parse also ends as "manifest not found" and is
// not overwritten.
IoResult<void> set_manifest_field(std::string_view key, std::string_view value) {
  const std::string path = connection_manifest_path();
  auto manifest = read_json_object(path);
  if (!manifest) return std::unexpected(IoError::with_message(ENOENT, "manifest not found"));
  manifest->set(std::string(key), json::Value(std::string(value)));
  return write_json_atomic(path, *manifest);
}

IoResult<void> remove_manifest_field(std::string_view key) {
  const std::string path = connection_manifest_path();
  auto manifest = read_json_object(path);
  // An absent object, whether the file is missing or unreadable, has no field to remove, so this
  // succeeds without writing.
  if (!manifest) return {};
  // Nothing was erased, so the file is not rewritten.
  if (!manifest->erase(key)) return {};
  return write_json_atomic(path, *manifest);
}

std::string home_dir() {
  if (auto home = env_var("HOME"); home && !is_blank(*home)) return *home;
  if (auto account = passwd_home_dir()) return *account;
  return ".";
}

std::optional<std::string> damaged_record_reason(const std::string& path) {
  const auto text = read_file(path, kStateRecordMaxBytes);
  if (!text) {
    // A missing file is not damage. Other failures are reported with the system's text, such as
    // "cannot be read (Permission denied)".
    if (text.error().is_not_found()) return std::nullopt;
    return "cannot be read (" + std::string(std::strerror(text.error().code)) + ")";
  }
  const auto parsed = json::parse(*text);
  if (parsed && parsed->is_object()) return std::nullopt;
  return std::string("is damaged (not a JSON object)");
}

std::optional<DamagedRecord> damaged_record(const std::string& path, std::string_view what, std::string_view remedy) {
  const auto reason = damaged_record_reason(path);
  if (!reason) return std::nullopt;
  // The parts form one sentence, such as "the connection manifest /s/manifest.json is damaged (not
  // a JSON object)", so `what` must read as its subject.
  return DamagedRecord{std::string(what) + " " + path + " " + *reason, std::string(remedy)};
}

std::optional<DamagedRecord> damaged_environment_manifest(std::string_view name) {
  const std::string state = state_dir_or_dot();
  const auto path = environment_manifest_path(state, name);
  // A name that yields no manifest path has no record that could be damaged.
  if (!path) return std::nullopt;
  // The remedy is built before the record is checked, so environment_login_server runs even when
  // the manifest turns out to be usable.
  return damaged_record(
      *path, "the environment manifest",
      "run 'quillmesh login --server " + environment_login_server(state, name) + "' to write it again");
}

std::optional<DamagedRecord> damaged_connection_manifest() {
  // Here "<host>" is literal text for the user to fill in, unlike the environment case, where the
  // server is looked up.
  return damaged_record(connection_manifest_path(), "the connection manifest",
                        "run 'quillmesh login --server https://<host>/mcp' to write it again");
}

}  // namespace qm
