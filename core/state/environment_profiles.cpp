// Environment profiles and workspace state.
#include "core/state/environment_profiles.hpp"

#include <algorithm>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

// Compares ranges directly, since `isalnum` depends on the locale and must not be given a negative
// `char`.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether each character is an ASCII letter, a digit or one of `extra`. Empty text passes, so the
// callers test for that themselves.
bool all_of(std::string_view text, std::string_view extra) {
  for (const char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 36 characters are 32 hex digits and four hyphens, at offsets 8, 13, 18 and 23. Both letter cases
// pass, and the version and variant digits are not looked at.
bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The name is checked before it becomes part of a path, so "../x" gives nothing and not a file
// outside the profiles.
std::optional<std::string> in_profile(std::string_view state_dir, std::string_view name, std::string_view file) {
  auto dir = environment_profile_dir(state_dir, name);
  if (!dir) return std::nullopt;
  return join_path(*dir, file);
}

}  // namespace

bool is_valid_environment_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && is_ascii_alnum(name.front()) && all_of(name, "-._");
}

bool is_valid_attachment_name(std::string_view name) {
  // Unlike an environment name this allows no ".", so the only dot in a record's file name is the
  // one of ".json".
  return !name.empty() && name.size() <= 64 && is_ascii_alnum(name.front()) && all_of(name, "-_");
}

bool is_valid_workspace_part(std::string_view value) {
  // No rule for the first character: ".." passes. `workspace_state_dir` puts the environment in
  // front, which makes it "prod--..", an ordinary directory name.
  return !value.empty() && value.size() <= 128 && all_of(value, "-._");
}

std::optional<std::string> environment_profile_dir(std::string_view state_dir, std::string_view name) {
  if (!is_valid_environment_name(name)) return std::nullopt;
  return join_path(join_path(state_dir, "envs"), name);
}

std::optional<std::string> environment_manifest_path(std::string_view state_dir, std::string_view name) {
  return in_profile(state_dir, name, "manifest.json");
}

std::optional<std::string> environment_oauth_path(std::string_view state_dir, std::string_view name) {
  return in_profile(state_dir, name, "oauth.json");
}

std::string environment_session_url(std::string_view state_dir, std::string_view name) {
  std::string url;
  // The session file of the profile comes first. An invalid name gives no path and leaves `url`
  // empty.
  if (const auto oauth = environment_oauth_path(state_dir, name)) url = read_json_string(*oauth, "url");
  if (url.empty()) {
    const std::string connection = join_path(state_dir, "manifest.json");
    // The connection manifest describes one environment only. Without this comparison another
    // environment would be given that one's server.
    if (read_json_string(connection, "environment") == name) url = read_json_string(connection, "url");
  }
  return url;
}

std::string environment_login_server(std::string_view state_dir, std::string_view name) {
  const std::string url = environment_session_url(state_dir, name);
  const bool plain =
      (url.starts_with("https://") || url.starts_with("http://")) && std::none_of(url.begin(), url.end(), [](char ch) {
        // Where `char` is signed, a byte from 0x80 up is negative and would count as a control
        // character without the cast.
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F || c == '\'' || c == '"' || c == '\\';
      });
  return plain ? url : std::string("https://<host>/mcp");
}

std::optional<std::string> attachment_record_path(std::string_view state_dir, std::string_view name) {
  if (!is_valid_attachment_name(name)) return std::nullopt;
  return join_path(join_path(state_dir, "attachments"), std::string(name) + ".json");
}

std::optional<std::string> read_active_environment_raw(std::string_view state_dir) {
  auto bytes = read_file(join_path(state_dir, "active"));
  // The file may have been edited by hand, so bytes that are not UTF-8 are refused before anything
  // is trimmed.
  if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
  std::string_view line = *bytes;
  // The text " prod \r\nold" becomes " prod \r" here, then " prod " and at last "prod". Lines
  // after the first are ignored.
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode_whitespace(line);
  // Callers build paths from the result, so a name that breaks the rule counts as no active
  // environment.
  if (!is_valid_environment_name(line)) return std::nullopt;
  return std::string(line);
}

std::string workspace_state_dir(std::string_view base, const std::optional<std::string>& environment,
                                std::string_view workspace) {
  if (!environment || !is_valid_environment_name(*environment)) return std::string(base);
  // An empty workspace, or one such as "a/b", ends up in "default": for "prod" that is
  // "workspaces/prod--default". All unusable selectors of an environment therefore share one
  // directory.
  const std::string_view part = is_valid_workspace_part(workspace) ? workspace : std::string_view("default");
  return join_path(join_path(base, "workspaces"), *environment + "--" + std::string(part));
}

std::string active_workspace_state_dir(std::string_view state_dir) {
  // The environment comes from the "active" file and the workspace from the connection manifest,
  // both read anew at each call, so the result changes as soon as either file does.
  return workspace_state_dir(state_dir, read_active_environment_raw(state_dir),
                             read_manifest_text_field(state_dir, "workspace"));
}

std::string read_manifest_text_field(std::string_view dir, std::string_view key) {
  return read_json_string(join_path(dir, "manifest.json"), key);
}

WorkspaceIdentity resolve_workspace_id(std::string_view state_dir) {
  WorkspaceIdentity identity{read_manifest_text_field(state_dir, "workspace"),
                             read_manifest_text_field(state_dir, "workspace_id")};
  // An id recorded in the manifest wins over the other sources and is returned as it stands.
  if (!identity.workspace_id.empty()) return identity;
  // A selector that is itself a UUID needs no lookup and serves as the id.
  if (is_uuid(identity.workspace)) {
    identity.workspace_id = identity.workspace;
    return identity;
  }
  const std::string id =
      read_json_string(join_path(active_workspace_state_dir(state_dir), "workspace-identity.json"), "id");
  // An id that breaks the rule is dropped, and the caller sees an empty `workspace_id`, the same
  // as when the file is missing.
  if (is_valid_workspace_part(id)) identity.workspace_id = id;
  return identity;
}

}  // namespace qm
