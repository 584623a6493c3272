// In-place editing of JSON text: finds the byte spans of objects, members and
// values and edits by replacing, inserting or deleting byte ranges, so that
// everything the edit does not own keeps its bytes. The text is expected to
// have passed the strict reader already; the scanner only finds spans.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// How the JSON files of the coding tools are read: strictly, except that an
// escaped lone surrogate is accepted (Node's `JSON.stringify` writes one for a
// string cut inside a surrogate pair, and the tools read it back). The edits
// keep such escapes as written, since they change only their own bytes.
inline constexpr json::ParseOptions kClientJsonParseOptions{.allow_lone_surrogates = true};

// The mark of a kept file text (`offer_file_text`) that the strict reader
// accepts with `kClientJsonParseOptions`.
inline constexpr unsigned kStrictClientJsonMark = 1;

// An object's span: `open` is the offset of its "{", `end` the offset just
// after its matching "}".
struct JsonSpan {
  std::size_t open = 0;
  std::size_t end = 0;
  friend bool operator==(const JsonSpan&, const JsonSpan&) = default;
};

// One member of an object as the scanner found it.
struct JsonMember {
  std::string key;              // decoded (escapes resolved)
  std::size_t key_start = 0;    // the key's opening quotation mark
  std::size_t value_start = 0;  // first byte of the value
  std::size_t value_end = 0;    // just after the value
};

// Where a member found by `find_json_member` lies.
struct JsonMemberSpan {
  std::size_t key_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  friend bool operator==(const JsonMemberSpan&, const JsonMemberSpan&) = default;
};

// A member to write: its name and its value as JSON text (for example "{}").
struct JsonMemberText {
  std::string name;
  std::string value;
};

// Results of the editor: a value or a message such as "root is not an object".
template <typename T>
using JsonEditResult = std::expected<T, std::string>;

// The end offset of the JSON value that starts at `start`.
[[nodiscard]] JsonEditResult<std::size_t> scan_json_value(std::string_view text, std::size_t start);

// The members of the object at `object`, in text order.
[[nodiscard]] JsonEditResult<std::vector<JsonMember>> scan_json_members(std::string_view text, JsonSpan object);

// The last member named `name` (compared after decoding), or nothing.
[[nodiscard]] JsonEditResult<std::optional<JsonMemberSpan>> find_json_member(std::string_view text, JsonSpan object,
                                                                             std::string_view name);

// Replaces the value of the member `name` with `value`, or appends the member
// after the last one without any white space. `text` changes only on success.
[[nodiscard]] JsonEditResult<void> set_json_member(std::string& text, JsonSpan object, std::string_view name,
                                                   std::string_view value);

// Removes the last member named `name` with its comma; returns whether one was
// there. `text` changes only on success.
[[nodiscard]] JsonEditResult<bool> remove_json_member(std::string& text, JsonSpan object, std::string_view name);

// The span of the object that `key_path` leads to from the root object
// (an empty path gives the root).
[[nodiscard]] JsonEditResult<JsonSpan> locate_json_object(std::string_view text, std::span<const std::string> key_path);

// Where the object that `key_path` leads to from the root object lies, when
// every step names an object (the last member of a repeated name, which is the
// one the strict reader keeps); nothing when the root or a step is missing or
// is not an object. For text that has passed `json::validate`: a reader that
// wants one entry of a large file scans past the rest instead of building it.
[[nodiscard]] JsonEditResult<std::optional<JsonSpan>> find_json_object(std::string_view text,
                                                                       std::span<const std::string> key_path);

// The members of the object at `object` as the strict reader keeps them: one
// per name, at the place of its first occurrence, with the value of its last.
[[nodiscard]] JsonEditResult<std::vector<JsonMember>> scan_json_members_kept(std::string_view text, JsonSpan object);

// The objects that each of `key_paths` leads to from the root object, as
// `find_json_object` finds each one, with one walk over the root's members
// for all of them. For text that has passed `json::validate`.
[[nodiscard]] JsonEditResult<std::vector<std::optional<JsonSpan>>> find_json_objects(
    std::string_view text, std::span<const std::vector<std::string>> key_paths);

// A member of an object of objects, with the member named `inner` of its
// value when the value is an object that has one (the last of that name).
struct JsonMemberWithInner {
  JsonMember member;
  std::optional<JsonMemberSpan> inner;
};

// The members of the object at `object` as `scan_json_members_kept` keeps
// them, each with its value's member `inner` as `find_json_member` finds it,
// in one walk over the object: a large object of objects (a Claude Code
// file's projects) is read once, not once per level. For text that has
// passed `json::validate`.
[[nodiscard]] JsonEditResult<std::vector<JsonMemberWithInner>> scan_json_members_kept_with_inner(
    std::string_view text, JsonSpan object, std::string_view inner);

// What `find_json_objects` finds for `key_paths`, and the root's member
// `outer` (the last of that name) when its value is an object, with that
// object's members as `scan_json_members_kept_with_inner` gives them for
// `inner`.
struct JsonObjectsWithMembers {
  std::vector<std::optional<JsonSpan>> objects;
  std::optional<JsonSpan> outer;
  std::vector<JsonMemberWithInner> outer_members;  // empty without `outer`
};

// `find_json_objects` and `scan_json_members_kept_with_inner` of the root's
// member `outer` in one walk over the text: the object of `outer` (a Claude
// Code file's projects, nearly all of a large file) is walked member by
// member where the root's walk would skip it, instead of being skipped and
// then walked again. For text that has passed `json::validate`.
[[nodiscard]] JsonEditResult<JsonObjectsWithMembers> find_json_objects_with_members(
    std::string_view text, std::span<const std::vector<std::string>> key_paths, std::string_view outer,
    std::string_view inner);

// The object that `key_path` leads to in the JSON file `text` at `path`,
// parsed alone after one strict check of the whole text (whose error is the
// file's `InvalidConfig`); nothing as `find_json_object` gives nothing.
[[nodiscard]] ClientConfigResult<std::optional<json::Value>> read_json_object(std::string_view path,
                                                                              std::string_view text,
                                                                              std::span<const std::string> key_path);

// As `read_json_object`; a `text` that the strict reader is known to accept
// (`text_checked`, for example a planned text the plan checked) is not
// checked again.
[[nodiscard]] ClientConfigResult<std::optional<json::Value>> read_json_object(std::string_view path,
                                                                              std::string_view text,
                                                                              std::span<const std::string> key_path,
                                                                              bool text_checked);

// The compact text of an object holding `members` in order ("{}" for none).
[[nodiscard]] JsonEditResult<std::string> render_json_object(std::span<const JsonMemberText> members);

// `text` as a JSON string literal; refuses text that is not valid UTF-8.
[[nodiscard]] JsonEditResult<std::string> json_string_literal(std::string_view text);

// `text` with every line ending (CRLF, lone CR, lone LF) converted to
// `newline`, which is "\n" or "\r\n".
[[nodiscard]] std::string normalize_newlines(std::string_view text, std::string_view newline);

// `InvalidConfig` for `path` with the reader's message (and its line and
// column) as the reason; for a `text` that starts with a byte order mark,
// which the strict reader refuses, the reason says so.
[[nodiscard]] ClientConfigError json_config_error(std::string_view path, std::string_view text,
                                                  const json::ParseError& error);

}  // namespace qm
