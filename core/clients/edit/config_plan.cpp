// Planned edits of coding-tool configuration files.
#include "core/clients/edit/config_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/casefold.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/redaction/redaction.hpp"

namespace qm {

namespace {

constexpr std::string_view kCorruptReason =
    "the planned edit would corrupt the configuration ({}); no file was changed";

// An absent file and an empty one count as different, so planning "" for a file that does not
// exist is a real change. Past the presence check, `!a` means that both are absent.
bool same_content(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// When both sides are absent this answers `create`; the edit of an already planned file can pass
// such a pair, but it then drops the change because the two contents are equal.
ChangeAction derive_action(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  if (!before) return ChangeAction::create;
  if (!after) return ChangeAction::remove;
  return ChangeAction::update;
}

// The part of the file name after its last "."; a name whose only "." is its
// first byte has none.
std::string_view extension_of(std::string_view path) {
  const std::string_view name = file_name(path);
  // The search runs from the end: "a.b.json" gives "json", while ".json" and "config" give an
  // empty extension. Letter case is kept, and the callers compare the result exactly.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The file's bytes; absent when it does not exist.
IoResult<std::optional<std::string>> read_if_exists(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // Not-found is the one failure that turns into an absent text. Any other, such as a denied
  // permission, is passed on, so that an unreadable file is not planned as one to create.
  if (bytes.error().is_not_found()) return std::optional<std::string>();
  return std::unexpected(std::move(bytes).error());
}

// The byte offset of a 1-based line and a column that counts characters.
std::size_t offset_of_line_column(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t pos = 0;
  for (std::size_t l = 1; l < line && pos < text.size(); ++l) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) return text.size();
    pos = lf + 1;
  }
  for (std::size_t c = 1; c < column && pos < text.size(); ++c) {
    // One column is one UTF-8 character: after its first byte, the continuation bytes (binary
    // 10xxxxxx) are skipped too. A two-byte "é" therefore moves the position by 2 but the column
    // by 1.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return pos;
}

// Nothing when `text` parses as a TOML document, else the parser's error.
std::optional<TextParseError> toml_error(std::string_view text) {
  std::optional<TomlDocumentFailure> failure = toml_document_failure(text);
  if (!failure) return std::nullopt;
  TextParseError out{std::move(failure->message), std::nullopt};
  // A line of 0 means that the failure has no position. The offset then stays absent and
  // `format_text_position` shows the message alone.
  if (failure->line > 0) out.offset = offset_of_line_column(text, failure->line, failure->column);
  return out;
}

// Nothing when `text` parses with the strict JSON reader, else its error.
std::optional<TextParseError> json_error(std::string_view text) {
  auto parsed = json::parse(text, kClientJsonParseOptions);
  if (parsed) return std::nullopt;
  TextParseError out{parsed.error().message, std::nullopt};
  // The reader counts columns in bytes.
  if (parsed.error().line > 0) {
    // Column 1 yields the start of the line, to which the byte column is added: a line starting at
    // byte 10 with column 4 gives 13. The test for a column of 0 keeps the unsigned subtraction
    // from wrapping around.
    std::size_t pos = offset_of_line_column(text, parsed.error().line, 1);
    pos = std::min(text.size(), pos + (parsed.error().column > 0 ? parsed.error().column - 1 : 0));
    out.offset = pos;
  }
  return out;
}

// The check of a write into a TOML or JSON file: the new content must still
// parse, unless the file was already broken before the plan touched it.
// True when the content is a JSON text that the strict reader accepts.
ClientConfigResult<bool> validate_structured_write(const std::string& target, const std::optional<std::string>& base,
                                                   const std::string& content) {
  // The result has three outcomes: an error refuses the write, true means strict JSON, and false
  // means that the write may go on without that finding. TOML files and files with other
  // extensions get false.
  const std::string_view ext = extension_of(target);
  const bool is_toml = ext == "toml";
  const bool is_json = ext == "json";
  if (!is_toml && !is_json) return false;
  const auto parse_error = [&](std::string_view text) -> std::optional<TextParseError> {
    return is_toml ? toml_error(text) : json_error(text);
  };
  // The new content is checked first: when it is sound, whether the base
  // parsed does not matter, and large files are parsed once instead of twice.
  // The strict JSON reader accepts nothing but UTF-8, so a JSON text that
  // parses needs no pass of its own for it; the UTF-8 message still comes
  // first when the text is refused.
  std::optional<TextParseError> error;
  if (is_json) {
    error = parse_error(content);
    if (!error) return true;
  }
  std::optional<ClientConfigError> refusal;
  // For JSON this runs after a failed parse, and a UTF-8 message replaces the parser's. For TOML
  // it comes before the parse, so the TOML parser is given valid UTF-8 here.
  if (auto bad = utf8_error_text(content)) {
    refusal = invalid_config_error(target, *bad);
  } else {
    if (!is_json) error = parse_error(content);
    if (error) {
      // A TOML position is told in terms of the user's file where it can be.
      std::string where = format_text_position(content, *error);
      if (is_toml) where = planned_toml_failure(base, content).value_or(where);
      refusal = invalid_config_error(target, fmt::format(fmt::runtime(kCorruptReason), where));
    }
  }
  // Only a refused content reaches the test of the base below, so the cost of parsing the base is
  // paid on failure alone. An absent base gives no exemption: a new file must parse.
  if (!refusal) return false;
  // A file that was already broken before the plan touched it is not guarded.
  if (base && (!json::is_valid_utf8(*base) || parse_error(*base))) return false;
  return std::unexpected(std::move(*refusal));
}

// The index of the first change whose path is `path`.
std::optional<std::size_t> first_change_for(const ConfigPlan& plan, const std::string& path) {
  for (std::size_t i = 0; i < plan.changes.size(); ++i) {
    // The comparison looks at the path text and not at the disk, so a caller must resolve links
    // first if two names of one file are to meet in one change.
    if (same_path_lexically(plan.changes[i].path, path)) return i;
  }
  return std::nullopt;
}

// The last change whose path is `path`.
const PlannedFileChange* last_change_for(std::span<const PlannedFileChange> changes, const std::string& path) {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    // The pointer leads into the plan's own storage. Adding or erasing a change can move the
    // elements, so it must not be used after that.
    if (same_path_lexically(it->path, path)) return &*it;
  }
  return nullptr;
}

// Adds the edit of the file `target` to `plan`. `read_bytes` is its content
// on disk when no change of it is planned (the texts are looked at in place:
// configuration files can be large). A `.json` content the caller checked
// with the strict reader (`json_checked`) is not parsed again.
ClientConfigResult<void> plan_edit_of_target(ConfigPlan& plan, std::string target,
                                             std::optional<std::string> read_bytes, std::optional<std::string> content,
                                             std::string_view label, bool is_private, bool json_checked,
                                             bool read_checked = false) {
  // `base` is the content before the plan touched the file and `current` is what the plan would
  // leave. With "A" on disk, "B" planned and "C" as the new content, "C" is compared with "B" but
  // validated against "A".
  const std::optional<std::string>* base = &read_bytes;
  const std::optional<std::string>* current = &read_bytes;
  if (const auto* change = last_change_for(plan.changes, target)) {
    // A link removal keeps the link's target text in `before`, not file content. Editing on from
    // it would compare and validate the new content against the wrong thing.
    if (change->link)
      return std::unexpected(ClientConfigError::from_io(
          IoError::with_message(EINVAL, "the removal of the link " + target + " is planned already")));
    base = &change->before;
    current = &change->after;
  }

  // An edit that changes nothing adds no change and leaves the label of a planned one alone, but
  // it can still make that change private. For an unplanned file the private flag has nothing to
  // attach to and is dropped.
  if (same_content(*current, content)) {
    if (is_private) {
      if (auto index = first_change_for(plan, target)) plan.changes[*index].is_private = true;
    }
    return {};
  }

  // A JSON text that parses strictly is also valid UTF-8, so a checked one
  // passes every step of the check of a structured write.
  bool checked = json_checked && extension_of(target) == "json";
  // A removal has no text to validate. The check comes before the first write to `plan`, which is
  // what leaves the plan unchanged when the content is refused.
  if (content && !checked) {
    QM_TRY_ASSIGN(checked, validate_structured_write(target, *base, *content));
  }
  // A caller may pass `json_checked` with an absent content; the flag must not survive there,
  // since it would describe a text that does not exist.
  checked = checked && content.has_value();

  if (auto index = first_change_for(plan, target)) {
    // `before` is left alone so that it still shows the state at first planning. The action is
    // derived from it again: a file planned as new and then edited stays `create` and does not
    // become `update`.
    PlannedFileChange& change = plan.changes[*index];
    change.after = std::move(content);
    change.after_found.reset();
    change.after_checked = checked;
    change.label = std::string(label) + change.notice;
    change.is_private = change.is_private || is_private;
    change.action = derive_action(change.before, change.after);
    // Back at the original content, the change is dropped, so creating a file and then removing it
    // leaves nothing to commit. `change` refers to an erased slot afterwards and must not be
    // touched.
    if (same_content(change.before, change.after)) {
      std::erase_if(plan.changes, [&](const PlannedFileChange& c) { return same_path_lexically(c.path, target); });
    }
    return {};
  }

  PlannedFileChange change;
  change.path = std::move(target);
  change.label = std::string(label);
  change.action = derive_action(read_bytes, content);
  change.before = std::move(read_bytes);
  change.after = std::move(content);
  change.after_checked = checked;
  // This reads `change.before` and `change.path` because `read_bytes` and `target` were moved from
  // above. The flag needs a text that was read, a caller's finding about it and a `.json` name.
  change.before_checked = read_checked && change.before.has_value() && extension_of(change.path) == "json";
  change.is_private = is_private;
  plan.changes.push_back(std::move(change));
  return {};
}

}  // namespace

std::string_view change_action_word(ChangeAction action) {
  switch (action) {
    case ChangeAction::create:
      return "create";
    case ChangeAction::update:
      return "update";
    case ChangeAction::remove:
      return "remove";
  }
  // Each enumerator returns inside the switch; this line serves a value outside the enumeration.
  return "update";
}

ClientConfigError ClientConfigError::from_io(IoError error) {
  ClientConfigError out;
  out.kind = Kind::Io;
  out.io = std::move(error);
  return out;
}

ClientConfigError ClientConfigError::invalid_server_name() {
  ClientConfigError out;
  out.kind = Kind::InvalidServerName;
  return out;
}

ClientConfigError ClientConfigError::invalid_skill_path(std::string relative_path) {
  ClientConfigError out;
  out.kind = Kind::InvalidSkillPath;
  // The offending path is kept in `reason`, and `path` stays empty; `to_string` relies on this
  // when it builds the message.
  out.reason = std::move(relative_path);
  return out;
}

ClientConfigError ClientConfigError::stale_plan(std::string path) {
  ClientConfigError out;
  out.kind = Kind::StalePlan;
  out.path = std::move(path);
  return out;
}

ClientConfigError ClientConfigError::apply(IoError source, std::optional<IoError> rollback) {
  ClientConfigError out;
  out.kind = Kind::Apply;
  out.io = std::move(source);
  out.rollback = std::move(rollback);
  return out;
}

// Each kind reads just the fields its factory fills. Paths go through `lossy_utf8` because a POSIX
// file name may hold bytes that are not UTF-8. An `Apply` error with both parts reads "client
// config transaction failed: A; rollback failed: B".
std::string ClientConfigError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return io.to_string();
    case Kind::InvalidConfig:
      return fmt::format("invalid client config {}: {}", lossy_utf8(path), reason);
    case Kind::InvalidServerName:
      return "invalid MCP server name";
    case Kind::InvalidSkillPath:
      return fmt::format("invalid skill path: {}", reason);
    case Kind::StalePlan:
      return fmt::format("client config changed after planning: {}", lossy_utf8(path));
    case Kind::Apply:
      if (rollback) {
        return fmt::format("client config transaction failed: {}; rollback failed: {}", io.to_string(),
                           rollback->to_string());
      }
      return fmt::format("client config transaction failed: {}", io.to_string());
  }
  return io.to_string();
}

ClientConfigError invalid_config_error(std::string_view path, std::string_view reason) {
  ClientConfigError out;
  out.kind = ClientConfigError::Kind::InvalidConfig;
  out.path = std::string(path);
  out.reason = std::string(reason);
  return out;
}

std::string format_text_position(std::string_view text, const TextParseError& error) {
  if (!error.offset) return error.message;
  // The offset is clamped, so an error at or past the end of the text is reported at its end
  // instead of reading beyond it.
  const auto [line, column] = line_and_column(text, std::min(*error.offset, text.size()));
  return fmt::format("line {}, column {}: {}", line, column, error.message);
}

IoResult<std::string> resolve_edit_target(const std::string& path) {
  std::vector<std::string> visited;
  std::string current = path;
  for (;;) {
    // The cycle test runs before the disk is asked. With a leading to b and b back to a, the third
    // round finds a in `visited` and fails; without the test the loop would not end.
    for (const auto& seen : visited) {
      if (same_path_lexically(seen, current)) {
        return std::unexpected(IoError::from_errno(ELOOP, "could not follow the links of " + path));
      }
    }
    visited.push_back(current);
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      // A missing path is a valid result, whether it is a new file or the end of a dangling link:
      // writing through a link to a missing c creates c and leaves the link in place.
      if (errno == ENOENT) return current;
      return std::unexpected(IoError::from_errno(errno, "could not read the status of " + current));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    // For a link, `st_size` is normally the length of its target text. The extra byte lets a
    // complete read come out shorter than the buffer; a reported size of 0 starts with 256 bytes
    // instead.
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(IoError::from_errno(errno, "could not read the link " + current));
      // `readlink` cuts a long target without an error and adds no terminator. A result that fills
      // the buffer may be cut, so the buffer is doubled and the link read again.
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (!target.empty() && target.front() == '/') {
      current = std::move(target);
    } else {
      // A relative target counts from the directory that holds the link, not from the working
      // directory: /u/a.json pointing to d/b.json leads to d/b.json under /u. A link named without
      // a directory starts from ".".
      std::string parent = parent_path(current);
      current = join_path(parent.empty() ? "." : parent, target);
    }
  }
}

IoResult<std::optional<std::string>> current_or_planned_text(std::span<const PlannedFileChange> changes,
                                                             const std::string& path) {
  // Writes are planned under the resolved path, so the lookup must use it too; a link and its
  // target then see the same planned text.
  QM_TRY_ASSIGN(const std::string target, resolve_edit_target(path));
  // A planned removal returns an absent text here. It must not fall through to the disk, where the
  // file still exists until the commit.
  if (const auto* change = last_change_for(changes, target)) return change->after;
  return read_if_exists(target);
}

IoResult<std::optional<std::string_view>> view_current_or_planned_text(std::span<const PlannedFileChange> changes,
                                                                       const std::string& path,
                                                                       std::optional<std::string>& read_bytes) {
  bool checked = false;
  return view_current_or_planned_text(changes, path, read_bytes, checked);
}

IoResult<std::optional<std::string_view>> view_current_or_planned_text(std::span<const PlannedFileChange> changes,
                                                                       const std::string& path,
                                                                       std::optional<std::string>& read_bytes,
                                                                       bool& checked) {
  checked = false;
  // `read_bytes` is assigned only when the disk is read. For a planned file it keeps what it held,
  // so the caller must use the returned view and not this buffer.
  QM_TRY_ASSIGN(const std::string target, resolve_edit_target(path));
  if (const auto* change = last_change_for(changes, target)) {
    if (!change->after) return std::optional<std::string_view>();
    checked = change->after_checked;
    return std::optional<std::string_view>(*change->after);
  }
  QM_TRY_ASSIGN(read_bytes, read_if_exists(target));
  if (!read_bytes) return std::optional<std::string_view>();
  return std::optional<std::string_view>(*read_bytes);
}

IoResult<EditBase> read_edit_base(std::span<const PlannedFileChange> changes, const std::string& path) {
  EditBase base;
  QM_TRY_ASSIGN(base.target, resolve_edit_target(path));
  if (const auto* change = last_change_for(changes, base.target)) {
    base.planned_text = change->after ? &*change->after : nullptr;
    base.planned_checked = change->after.has_value() && change->after_checked;
    base.planned = true;
    return base;
  }
  // A text this command read already serves when the file is as it was.
  unsigned marks = 0;
  if (auto kept = take_file_text(base.target, &marks)) {
    base.text = std::move(*kept);
    // The mark recorded with the kept text stands in for a new parse. The flag travels through
    // `plan_file_edit_from` into `before_checked` of the new change.
    base.text_checked = (marks & kStrictClientJsonMark) != 0;
    base.text_marks = marks;
    return base;
  }
  QM_TRY_ASSIGN(base.text, read_if_exists(base.target));
  return base;
}

ClientConfigResult<void> plan_file_edit(ConfigPlan& plan, const std::string& path, std::optional<std::string> content,
                                        std::string_view label, bool is_private) {
  std::string target = path;
  // Only a write follows links. A removal is looked up, read and recorded under the path as given.
  if (content) {
    auto resolved = resolve_edit_target(path);
    if (!resolved) return std::unexpected(ClientConfigError::from_io(std::move(resolved).error()));
    target = std::move(*resolved);
  }
  std::optional<std::string> read_bytes;
  // The disk is read at the first edit alone. Later edits build on the planned change, so `before`
  // stays the content seen then.
  if (last_change_for(plan.changes, target) == nullptr) {
    auto read = read_if_exists(target);
    if (!read) return std::unexpected(ClientConfigError::from_io(std::move(read).error()));
    read_bytes = std::move(*read);
  }
  return plan_edit_of_target(plan, std::move(target), std::move(read_bytes), std::move(content), label, is_private,
                             false);
}

ClientConfigResult<void> plan_file_edit_from(ConfigPlan& plan, EditBase base, std::string content,
                                             std::string_view label, bool is_private, bool json_checked) {
  std::optional<std::string> read_bytes;
  // For a planned base the original content already lies in the plan's change, so no text is
  // handed over. This is why `base` must come from the plan in its present state.
  if (!base.planned) read_bytes = std::move(base.text);
  const bool read_checked = !base.planned && base.text_checked;
  return plan_edit_of_target(plan, std::move(base.target), std::move(read_bytes), std::move(content), label, is_private,
                             json_checked, read_checked);
}

ClientConfigResult<void> plan_file_splice(ConfigPlan& plan, EditBase base, std::size_t begin, std::size_t end,
                                          std::string_view bytes, std::string_view label, bool is_private,
                                          bool json_checked) {
  // For an unplanned file this points into `base.text`, so the new content must be complete before
  // `base` is moved away below.
  const std::string* current = base.current();
  const std::optional<std::size_t> index =
      base.planned && current != nullptr ? first_change_for(plan, base.target) : std::nullopt;
  // In-place editing skips validation, so it needs the caller's strict JSON finding. The address
  // comparison shows that the base still views this very text, and the range must lie inside it.
  // If one condition fails, the whole content is built instead.
  const bool in_place = index && json_checked && extension_of(base.target) == "json" && !plan.changes[*index].link &&
                        plan.changes[*index].after && &*plan.changes[*index].after == current && begin <= end &&
                        end <= current->size();
  if (!in_place) {
    std::string content;
    if (current != nullptr) {
      const std::string_view text(*current);
      // The range is forced into order and into the text. With 10 bytes, 3 to 1 becomes an
      // insertion at 3, and 12 to 4 an append at 10.
      const std::size_t b = std::min(begin, text.size());
      const std::size_t e = std::min(std::max(end, b), text.size());
      content.reserve(text.size() - (e - b) + bytes.size());
      content.append(text.substr(0, b));
      content.append(bytes);
      content.append(text.substr(e));
    } else {
      content = std::string(bytes);
    }
    return plan_file_edit_from(plan, std::move(base), std::move(content), label, is_private, json_checked);
  }
  PlannedFileChange& change = plan.changes[*index];
  std::string& text = *change.after;
  if (std::string_view(text).substr(begin, end - begin) == bytes) {
    // The content stays as planned, as an edit to the same content does.
    if (is_private) change.is_private = true;
    return {};
  }
  // Offsets behind the replaced range move by the difference in length: putting 6 bytes in place
  // of 4 shifts them by 2. Positions found earlier, and the finding dropped on the next line, no
  // longer fit the text.
  text.replace(begin, end - begin, bytes);
  change.after_found.reset();
  change.after_checked = true;
  change.label = std::string(label) + change.notice;
  change.is_private = change.is_private || is_private;
  change.action = derive_action(change.before, change.after);
  if (same_content(change.before, change.after)) {
    // The path is copied because erasing moves elements within the vector; a reference to
    // `change.path` could change its value in the middle of the search.
    const std::string target = change.path;
    std::erase_if(plan.changes, [&](const PlannedFileChange& c) { return same_path_lexically(c.path, target); });
  }
  return {};
}

bool is_secret_bearing_header_edit(std::string_view header_name, std::optional<std::string_view> value) {
  // Clearing a header writes no value, so it carries no secret, whatever the header's name.
  if (!value) return false;
  // HTTP header names are case-insensitive: `authorization` is the same header.
  constexpr std::string_view kCredentialHeaders[] = {"authorization", "proxy-authorization", "x-api-key", "api-key",
                                                     "cookie"};
  // A listed name decides without a look at the value, so even a value the redaction rules would
  // leave alone is treated as secret there. Other names fall through to the test of the value.
  for (const std::string_view credential : kCredentialHeaders) {
    if (ascii_iequals(header_name, credential)) return true;
  }
  return is_secret_bearing_value(*value);
}

// Redaction serves as the detector: a value counts as secret when its redacted form differs from
// it.
bool is_secret_bearing_value(std::string_view value) { return redact_text(value) != value; }

IoResult<std::string> read_link_text(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    // As in `resolve_edit_target`, a full buffer may mean a cut text. A target of 300 bytes fills
    // the first 256, and the second call with 512 returns it whole.
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno, "could not read the link " + path));
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

ClientConfigResult<void> plan_link_removal(ConfigPlan& plan, const std::string& path, std::string_view label) {
  struct stat st {};
  // `lstat` reports on the link itself, so a link whose target is missing can still be removed.
  // The path is deliberately not resolved, since that would lead away from the link.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(ClientConfigError::from_io(IoError::from_errno(errno, "could not read " + path)));
  if (!S_ISLNK(st.st_mode))
    return std::unexpected(ClientConfigError::from_io(IoError::with_message(EINVAL, path + " is not a symbolic link")));
  if (const auto index = first_change_for(plan, path)) {
    // Planning the same link removal twice succeeds and keeps the first label. A planned write or
    // file removal at this path is a conflict, because one path can hold only one change.
    if (plan.changes[*index].link) return {};
    return std::unexpected(ClientConfigError::from_io(
        IoError::with_message(EINVAL, "a change of " + path + " is planned already; its link cannot be removed")));
  }
  auto text = read_link_text(path);
  if (!text) return std::unexpected(ClientConfigError::from_io(std::move(text).error()));
  PlannedFileChange change;
  change.path = path;
  change.label = std::string(label);
  // The link's target text takes the place of file content here, and `after` stays absent, which
  // matches the `remove` action set below.
  change.before = std::move(*text);
  change.action = ChangeAction::remove;
  change.link = true;
  plan.changes.push_back(std::move(change));
  return {};
}

std::vector<std::string> describe_planned_changes(std::span<const PlannedFileChange> changes) {
  std::vector<std::string> lines;
  lines.reserve(changes.size());
  for (const auto& change : changes) {
    // A line reads, for example, "update /x/a.json: write secret-bearing configuration". File
    // contents are left out, so the list does not print `before` or `after`.
    lines.push_back(fmt::format("{} {}: {}", change_action_word(change.action), lossy_utf8(change.path), change.label));
  }
  return lines;
}

}  // namespace qm
