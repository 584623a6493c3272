// The active connection summary.
#include "cli/connection.hpp"

#include <string_view>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Allows 1 to 64 characters starting with a letter or digit. The name becomes a directory below
// `envs`, so "dev-1" passes while ".." fails on its first character and "a/b" on the slash.
bool is_environment_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !is_ascii_alnum(name.front())) return false;
  for (const char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// A missing member and one of another type both read as empty, so callers need a single test.
std::string string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

std::optional<std::string> read_active_environment_name() {
  auto content = read_file(join_path(state_dir_or_dot(), "active"));
  if (!content) return std::nullopt;
  std::string_view line(*content);
  // Only the first line counts: "dev\r\nrest" is cut to "dev\r" and then to "dev". Without a line
  // break the whole text is taken, and an empty file fails the name check.
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!is_environment_name(line)) return std::nullopt;
  return std::string(line);
}

namespace {

// The sentence naming `path` when it holds a JSON object whose `schema` is
// not the integer 1; a missing file, text that is not an object and a record
// without `schema` say nothing here.
std::optional<std::string> unknown_schema_at(const std::string& path) {
  // Must stay alive to the end of the function, since `schema` points into it.
  const auto record = read_json_object(path);
  const json::Value* schema = record ? record->find("schema") : nullptr;
  if (schema == nullptr) return std::nullopt;
  // The comparison is on text. The string "1" is written with its quotes, so it differs from the
  // number 1 and is reported.
  const std::string text = schema->is_number() ? std::string(schema->as_number().text) : json::write_compact(*schema);
  if (text == "1") return std::nullopt;
  return path + " uses schema " + text + ", which this version of quillmesh does not know";
}

}  // namespace

std::vector<std::string> unknown_schema_records() {
  std::vector<std::string> out;
  for (const std::string& path : {connection_manifest_path(), oauth_session_path()}) {
    if (auto problem = unknown_schema_at(path)) out.push_back(std::move(*problem));
  }
  return out;
}

// The manifest of the connection comes first, and its problem hides one in the active
// environment's manifest. Without a valid active name only the first is checked.
std::optional<std::string> unknown_manifest_schema() {
  if (auto problem = unknown_schema_at(connection_manifest_path())) return problem;
  if (const auto active = read_active_environment_name()) {
    return unknown_schema_at(join_path(join_path(join_path(state_dir_or_dot(), "envs"), *active), "manifest.json"));
  }
  return std::nullopt;
}

// The active name decides the place, whether or not the file exists: with "dev" active it is
// `envs/dev/oauth.json` below the state directory, otherwise `oauth.json` directly in it.
std::string oauth_session_path() {
  const std::string state = state_dir_or_dot();
  if (const auto active = read_active_environment_name()) {
    return join_path(join_path(join_path(state, "envs"), *active), "oauth.json");
  }
  return join_path(state, "oauth.json");
}

// Has no failure result: an unreadable manifest gives empty url and workspace and the default
// auth.
ConnectionSummary connection_summary_json() {
  const json::Object manifest = read_json_object(connection_manifest_path()).value_or(json::Object{});
  ConnectionSummary summary;
  summary.auth = string_member(manifest, "auth");
  if (summary.auth.empty()) summary.auth = "browser-oauth";
  summary.url = string_member(manifest, "url");
  summary.workspace = string_member(manifest, "workspace");
  // A "token-env:" auth counts as signed in without a look at the variable. Otherwise the session
  // file only has to hold a JSON object; its expiry is not checked here.
  summary.signed_in = summary.auth.starts_with("token-env:") || read_json_object(oauth_session_path()).has_value();
  return summary;
}

}  // namespace qm::cli
