// The active connection as the program shows it when run without a command:
// the active environment's name, its session file, and whether it is signed in.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::cli {

// How the active connection authenticates, where it points, and whether
// credentials are present.
struct ConnectionSummary {
  std::string auth;       // the manifest's `auth`, "browser-oauth" when it has none
  std::string url;        // the manifest's `url`, empty when absent
  std::string workspace;  // the manifest's `workspace` selector, empty when absent
  bool signed_in = false;
};

// The first line of `active` in the state directory when it is a valid
// environment name (a letter or digit, then letters, digits, "-", "." or "_",
// at most 64 characters); nothing otherwise.
[[nodiscard]] std::optional<std::string> read_active_environment_name();

// `envs/<active>/oauth.json` in the state directory with an active
// environment, else `oauth.json` there; existence is not checked.
[[nodiscard]] std::string oauth_session_path();

// One sentence for each connection record (the manifest, the active
// session) whose `schema` is not the integer 1 this version knows, naming
// the file and the schema; empty when every record is known or has none.
[[nodiscard]] std::vector<std::string> unknown_schema_records();

// The sentence of `unknown_schema_records` for the connection manifest, else
// for the active environment's profile manifest, when one of them has a
// `schema` other than the integer 1; nothing when both are known.
[[nodiscard]] std::optional<std::string> unknown_manifest_schema();

// The summary from the connection manifest: signed in when `auth` begins with
// "token-env:", else when the OAuth session file holds a JSON object.
[[nodiscard]] ConnectionSummary connection_summary_json();

}  // namespace qm::cli
