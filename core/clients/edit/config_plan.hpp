// Planned edits of coding-tool configuration files: the plan of whole-file
// changes, the one operation that adds an edit to it, reads of a file as the
// plan would leave it, and the error type of all client-configuration editing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/fs/file_text_reuse.hpp"

namespace qm {

// What committing a change does to its file.
enum class ChangeAction : std::uint8_t {
  create,  // absent before, present after
  update,  // present before and after
  remove,  // present before, absent after
};

// "create", "update" or "remove".
[[nodiscard]] std::string_view change_action_word(ChangeAction action);

// What a reader found by searching one planned text, kept with the change
// that holds the text, so that a later reader of the very same text need
// not search it again (a text can be megabytes). The reader's module
// defines what it keeps; this layer only keeps it and drops it.
struct PlannedTextFinding {
  PlannedTextFinding() = default;
  PlannedTextFinding(const PlannedTextFinding&) = default;
  PlannedTextFinding& operator=(const PlannedTextFinding&) = default;
  virtual ~PlannedTextFinding() = default;
};

// One planned change of one file.
struct PlannedFileChange {
  // For a write the file the write replaces (links followed); for a removal
  // the path exactly as the caller passed it.
  std::string path;
  // What the change does, in words; the label of the latest edit of the file,
  // followed by `notice`.
  std::string label;
  // The content when the file was first planned; absent when it did not exist.
  std::optional<std::string> before;
  // The content to write; absent removes the file.
  std::optional<std::string> after;
  // The written file gets mode 0600; once set it stays set.
  bool is_private = false;
  ChangeAction action = ChangeAction::update;
  // The removal of the symbolic link at `path` itself, never of what it leads
  // to (which may be a directory, or nothing); `before` holds the link's
  // target text, and the commit refuses the plan when the link changed.
  bool link = false;
  // `after` is a JSON text that the strict reader accepts (with
  // `kClientJsonParseOptions`), as the plan's own check of it found; readers
  // of the planned text need not check it again. Set only by the plan.
  bool after_checked = false;
  // `before` is a JSON text that the strict reader accepts, as the plan's
  // check of the edit found; set only by the plan.
  bool before_checked = false;
  // The stamp of the file at `path` when it held `before` as a commit of
  // this command put it in place; the commit's stale check takes a file that
  // still has this stamp, when the stamp shows its content
  // (`stamp_shows_content`), for one that holds `before`, without reading it.
  std::optional<FileStamp> before_stamp;
  // What a search of `before` found, set by the plan right after it searched
  // that text; `before` never changes once planned.
  std::shared_ptr<const PlannedTextFinding> before_found;
  // What a search of `after` found, set by the plan right after the search
  // (or after the edits it made from what it found). Every edit of `after`
  // by the plan's operations drops it, and so must any other change of the
  // text: it holds only for the text it lies beside.
  std::shared_ptr<const PlannedTextFinding> after_found;
  // Words about a value of the user's that the change alters (for example
  // "; turns the existing ... to true"); a later edit of the same file keeps
  // them after its own label, so every plan names the alteration.
  std::string notice;
};

// An ordered list of whole-file changes, at most one per path; created empty
// by a command, filled by the editors, then described or committed once.
struct ConfigPlan {
  std::vector<PlannedFileChange> changes;
  [[nodiscard]] bool empty() const { return changes.empty(); }
};

// The error of every planning and commit operation of the client
// configuration editors.
struct ClientConfigError {
  enum class Kind : std::uint8_t { Io, InvalidConfig, InvalidServerName, InvalidSkillPath, StalePlan, Apply };

  Kind kind = Kind::Io;
  // `Io`: the error; `Apply`: the failure that stopped the commit.
  IoError io;
  // `InvalidConfig` and `StalePlan`: the file.
  std::string path;
  // `InvalidConfig`: the reason; `InvalidSkillPath`: the offending relative path.
  std::string reason;
  // `Apply`: the first error met while rolling back, if any.
  std::optional<IoError> rollback;

  [[nodiscard]] static ClientConfigError from_io(IoError error);
  [[nodiscard]] static ClientConfigError invalid_server_name();
  [[nodiscard]] static ClientConfigError invalid_skill_path(std::string relative_path);
  [[nodiscard]] static ClientConfigError stale_plan(std::string path);
  [[nodiscard]] static ClientConfigError apply(IoError source, std::optional<IoError> rollback);

  // The display text, for example "invalid client config /x: reason".
  [[nodiscard]] std::string to_string() const;
};

template <typename T>
using ClientConfigResult = std::expected<T, ClientConfigError>;

// `InvalidConfig` with the file `path` and `reason`.
[[nodiscard]] ClientConfigError invalid_config_error(std::string_view path, std::string_view reason);

// A parser's failure inside a text: its message and, when known, the byte
// offset where the error starts.
struct TextParseError {
  std::string message;
  std::optional<std::size_t> offset;
};

// "line L, column C: message" for an error with an offset (columns count
// characters), else the message alone.
[[nodiscard]] std::string format_text_position(std::string_view text, const TextParseError& error);

// The file that a write to `path` replaces: symbolic links are followed until
// a path that is not a link or does not exist; a cycle fails with ELOOP.
[[nodiscard]] IoResult<std::string> resolve_edit_target(const std::string& path);

// The content the file at `path` has under `changes` (absent: it does not
// exist or its removal is planned); reads the disk when it is not planned.
[[nodiscard]] IoResult<std::optional<std::string>> current_or_planned_text(std::span<const PlannedFileChange> changes,
                                                                           const std::string& path);

// As `current_or_planned_text` without copying a planned text: the view lies
// in `changes` (valid until they change) or, when the disk was read, in
// `read_bytes`.
[[nodiscard]] IoResult<std::optional<std::string_view>> view_current_or_planned_text(
    std::span<const PlannedFileChange> changes, const std::string& path, std::optional<std::string>& read_bytes);

// As `view_current_or_planned_text`; `checked` tells whether the view is a
// planned text that the plan found to be strict JSON (`after_checked`).
[[nodiscard]] IoResult<std::optional<std::string_view>> view_current_or_planned_text(
    std::span<const PlannedFileChange> changes, const std::string& path, std::optional<std::string>& read_bytes,
    bool& checked);

// What an edit of a file starts from: the file a write replaces (links
// followed), its content as the plan would leave it (absent: it does not
// exist or its removal is planned), and whether that content is a planned
// change's rather than the disk's.
struct EditBase {
  std::string target;
  // The text read from the disk, when the file is not planned and exists.
  std::optional<std::string> text;
  // The editor found `text` to be strict JSON (with `kClientJsonParseOptions`).
  bool text_checked = false;
  // The marks `text` was kept with, when it is a text this command kept
  // (`take_file_text`); 0 otherwise.
  unsigned text_marks = 0;
  bool planned = false;
  // When planned: the planned text inside the plan (valid until the plan
  // changes; null for a planned removal). Viewed, not copied: a text can be
  // megabytes.
  const std::string* planned_text = nullptr;
  // When planned: the planned text is one the plan found to be strict JSON
  // (`after_checked`).
  bool planned_checked = false;
  // The text to edit from, or null when the file does not exist.
  [[nodiscard]] const std::string* current() const { return planned ? planned_text : (text ? &*text : nullptr); }
};

// The base of an edit of `path` under `changes`; reads the disk once when
// the file is not planned.
[[nodiscard]] IoResult<EditBase> read_edit_base(std::span<const PlannedFileChange> changes, const std::string& path);

// As `plan_file_edit` for a `content` made from `base`, which `read_edit_base`
// took from this plan as it still is: the file is not read again, and a
// `.json` content that the caller has already checked with the strict JSON
// reader (`json_checked`) is not parsed again.
[[nodiscard]] ClientConfigResult<void> plan_file_edit_from(ConfigPlan& plan, EditBase base, std::string content,
                                                           std::string_view label, bool is_private, bool json_checked);

// As `plan_file_edit_from` for the content `*base.current()` with the bytes
// from `begin` to `end` replaced by `bytes`. When the base is a planned text
// and `json_checked` holds, the bytes are replaced inside that planned text
// (a text of megabytes is neither copied nor allocated again); otherwise the
// new content is built whole and planned as `plan_file_edit_from` plans it.
[[nodiscard]] ClientConfigResult<void> plan_file_splice(ConfigPlan& plan, EditBase base, std::size_t begin,
                                                        std::size_t end, std::string_view bytes, std::string_view label,
                                                        bool is_private, bool json_checked);

// Room left after a planned text of megabytes for the small edits that later
// steps make in place (an entry's header, its bearer), so that they need no
// second buffer.
inline constexpr std::size_t kPlannedTextSlack = 64 * 1024;

// Adds an edit of `path` to `plan`: `content` is the new whole content
// (absent removes the file). Edits of a planned file update its change in
// place; an edit back to the original content drops the change. TOML and
// JSON writes must still parse. On failure the plan is unchanged.
[[nodiscard]] ClientConfigResult<void> plan_file_edit(ConfigPlan& plan, const std::string& path,
                                                      std::optional<std::string> content, std::string_view label,
                                                      bool is_private);

// Adds the removal of the symbolic link at `path` (the link itself, never
// followed) to `plan`. Fails when `path` is not a symbolic link, or when
// another change of `path` is planned. On failure the plan is unchanged.
[[nodiscard]] ClientConfigResult<void> plan_link_removal(ConfigPlan& plan, const std::string& path,
                                                         std::string_view label);

// The target text of the symbolic link at `path`.
[[nodiscard]] IoResult<std::string> read_link_text(const std::string& path);

// The label of every change that writes a credential; such changes are private.
inline constexpr std::string_view kSecretBearingLabel = "write secret-bearing configuration";

// Whether an edit that sets `header_name` to `value` (absent: clears it) carries
// a secret even when the caller did not flag it: it sets a credential header
// (`Authorization`, `Proxy-Authorization`, `X-Api-Key`, `Api-Key`, `Cookie`,
// names compared without regard to case), or its value is one that the
// redaction rules would change.
[[nodiscard]] bool is_secret_bearing_header_edit(std::string_view header_name, std::optional<std::string_view> value);

// Whether the redaction rules would change `value`, so that writing it writes a secret.
[[nodiscard]] bool is_secret_bearing_value(std::string_view value);

// One line "<action> <path>: <label>" per change, in plan order, without line ends.
[[nodiscard]] std::vector<std::string> describe_planned_changes(std::span<const PlannedFileChange> changes);

}  // namespace qm
