// The MCP entries of the JSON coding tools (Claude Code, OpenCode, OpenClaw):
// upsert and removal of an entry and the edit of one of its headers, each
// planned as one change made with the in-place JSON editor, so that the rest
// of the user's file keeps its bytes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/client_kind.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/json_editor.hpp"

namespace qm {

// The address of OpenCode's published configuration schema, the first member
// of an OpenCode file that the upsert creates.
inline constexpr std::string_view kOpenCodeSchemaUrl = "https://opencode.ai/config.json";

// The key path of the object holding a JSON kind's MCP entries: `mcpServers`
// (Claude Code), `mcp` (OpenCode), `mcp` then `servers` (OpenClaw).
[[nodiscard]] std::vector<std::string> json_mcp_container_path(ClientKind kind);

// Adds or updates the entry `name` of `path` with `url` (present), or removes
// every occurrence of it (absent). Members of the entry that the product does
// not write keep their bytes.
[[nodiscard]] ClientConfigResult<void> plan_json_mcp_entry(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                           std::string_view name, std::optional<std::string_view> url);

// Sets (`value` present) or clears one header in the `headers` object of the
// entry at `entry_key_path`. Setting `Authorization` on an OpenCode entry also
// sets `oauth` to false. A secret-bearing edit (flagged, or setting
// `Authorization`, or a value the redaction rules would change) is labelled
// "write secret-bearing configuration" and written with mode 0600.
[[nodiscard]] ClientConfigResult<void> plan_json_entry_header(
    ConfigPlan& plan, ClientKind kind, const std::string& path, std::span<const std::string> entry_key_path,
    std::string_view header_name, std::optional<std::string_view> value, bool secret_bearing);

// Where the object that `key_path` leads to from the root lies in one planned
// text, kept beside that text (`PlannedFileChange::after_found`) by the step
// that found it, so that a later edit of the very same text starts from it
// instead of walking the root's members again (a Claude Code file's
// projects before them can be megabytes). An empty `key_path` knows nothing.
struct JsonObjectFinding : PlannedTextFinding {
  std::vector<std::string> key_path;
  JsonSpan span;
};

// The object location kept beside the `after` text of `change`, when one is
// kept there and the text still has an object at that span; else null.
// Valid while `change` is.
[[nodiscard]] const JsonObjectFinding* known_json_object(const PlannedFileChange& change);

// Keeps `span`, where the object at `key_path` lies in the `after` text of
// `change` as it is now, beside that text (replacing what was kept there).
void keep_json_object(PlannedFileChange& change, std::vector<std::string> key_path, JsonSpan span);

// The mark of a kept file text (`offer_file_text`) whose place of the object
// holding its MCP entries was kept with `keep_offered_json_place` right
// before the offer: a taker that gets the text with this mark got that very
// text, and may take the place for it (`offered_json_place`).
inline constexpr unsigned kJsonPlaceMark = 2;

// Keeps `place`, where the object at its key path lies in the text about to
// be offered for `path` with `kJsonPlaceMark` (of `text_size` bytes),
// replacing what was kept for `path`.
void keep_offered_json_place(const std::string& path, const JsonObjectFinding& place, std::size_t text_size);

// The place kept for the text of `path` that its taker got with
// `kJsonPlaceMark`, when it still frames an object of `text`; else nothing.
[[nodiscard]] std::optional<JsonObjectFinding> offered_json_place(const std::string& path, std::string_view text);

// The marks to add to the offer of the `after` text of `change` for its
// path: `kJsonPlaceMark` when a place is kept beside that text, which is
// then kept for the offer as `keep_offered_json_place` keeps it; else 0.
[[nodiscard]] unsigned keep_json_place_for_offer(const PlannedFileChange& change);

// Whether the headers object at `headers` has a member named exactly `Authorization`.
[[nodiscard]] bool has_authorization_member(std::string_view text, JsonSpan headers);

// Whether the member value at `member` is exactly `false`.
[[nodiscard]] bool is_json_false(std::string_view text, const JsonMemberSpan& member);

}  // namespace qm
