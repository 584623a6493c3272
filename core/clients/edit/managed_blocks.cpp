// Marked regions and lines of plain-text files.
#include "core/clients/edit/managed_blocks.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/utf8_check.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/edit/toml_table.hpp"

namespace qm {

namespace {

// Lines split at line feeds; a final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // A "\r" before the line feed stays on the line, and callers strip it. "a\n\nb" gives "a", ""
  // and "b"; empty text gives no lines.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

// A marker line, also after its line ending was converted to CRLF.
bool is_marker_line(std::string_view line, std::string_view marker) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line == marker;
}

// Decodes the code point that ends just before `end` in valid UTF-8 text.
std::size_t code_point_start(std::string_view text, std::size_t end) {
  // Only finds the start, by stepping back over continuation bytes (10xxxxxx); `decode_at` does
  // the decoding. `end` must be above 0. For the bytes C2 A0 and `end` 2 the result is 0.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

char32_t decode_at(std::string_view text, std::size_t start, std::size_t end) {
  const auto b0 = static_cast<unsigned char>(text[start]);
  const std::size_t len = end - start;
  if (len == 1) return b0;
  // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
  // for four. C2 A0 gives 2 from the lead byte, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = start + 1; i < end; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return cp;
}

// `text` (valid UTF-8) without trailing Unicode white space.
std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = code_point_start(text, end);
    if (!is_unicode_whitespace(decode_at(text, start, end))) break;
    end = start;
  }
  return text.substr(0, end);
}

// Expects the lead byte of a valid sequence; whatever matches none of the shorter patterns counts
// as four bytes.
std::size_t sequence_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) return 2;
  if ((b >> 4) == 0xE) return 3;
  return 4;
}

// `text` (valid UTF-8) without leading Unicode white space.
std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[pos])), text.size() - pos);
    if (!is_unicode_whitespace(decode_at(text, pos, pos + len))) break;
    pos += len;
  }
  return text.substr(pos);
}

// Takes the plan's own changes into account, so that an edit builds on what the plan already holds
// for `path`. An empty optional means there is no file.
ClientConfigResult<std::optional<std::string>> read_current(const ConfigPlan& plan, const std::string& path) {
  auto current = current_or_planned_text(plan.changes, path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  return std::move(*current);
}

}  // namespace

// g++ 12 at -O2 and above takes reads of the std::optional `open` for reads of
// uninitialised memory; every read is guarded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::string strip_managed_block(std::string_view text, ManagedBlockSyntax syntax) {
  // Without a start marker no pair can form, so the text goes back unchanged, even if it holds a
  // lone end marker.
  if (text.find(kGuidanceBlockStart) == std::string_view::npos) return std::string(text);
  const std::vector<std::string_view> lines = split_lines_keep_endings(text);
  std::vector<bool> eligible(lines.size(), true);
  if (syntax == ManagedBlockSyntax::toml) {
    // In TOML, a line that continues a value from the line before is content, even when it reads
    // like a marker, so it can neither open nor close a block.
    for (const TomlLine& line : scan_toml_lines(text)) eligible[line.index] = !line.continued;
  }

  // Pair every end marker with the nearest start marker before it that is not
  // paired yet; only the lines of complete pairs are dropped, so an
  // unterminated block never swallows the text after it.
  std::vector<bool> dropped(lines.size(), false);
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
  std::optional<std::size_t> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!eligible[i]) continue;
    if (is_marker_line(toml_line_body(lines[i]), kGuidanceBlockStart)) {
      open = i;
    } else if (is_marker_line(toml_line_body(lines[i]), kGuidanceBlockEnd) && open) {
      for (std::size_t k = *open; k <= i; ++k) dropped[k] = true;
      blocks.emplace_back(*open, i);
      // Without the reset, a second end marker would pair with the same start and drop the text
      // between the two end markers.
      open.reset();
    }
  }

  // What the write added before each block: the empty separator line, or the
  // line ending of the text's last line when the block ends the file.
  std::vector<bool> drop_ending(lines.size(), false);
  for (const auto& [first, last] : blocks) {
    // A block on the first line, or one right after lines already dropped, has no separator of its
    // own to take back.
    if (first == 0 || dropped[first - 1]) continue;
    // `plan_guidance_block` adds one line ending before the block. After "a\n" that makes an empty
    // line, dropped here; after "a" it only finishes the line, and `drop_ending` turns "a\n" back
    // into "a".
    if (toml_line_body(lines[first - 1]).empty()) {
      dropped[first - 1] = true;
      continue;
    }
    bool at_end = true;
    // The ending may go only when nothing that stays follows the block; otherwise the line before
    // the block and the one after it would run together.
    for (std::size_t k = last + 1; k < lines.size() && at_end; ++k) at_end = dropped[k];
    if (at_end) drop_ending[first - 1] = true;
  }

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    out += drop_ending[i] ? toml_line_body(lines[i]) : lines[i];
  }
  return out;
}
#pragma GCC diagnostic pop

ClientConfigResult<void> plan_guidance_block(ConfigPlan& plan, const std::string& path,
                                             std::optional<std::string_view> content) {
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_current(plan, path));
  // The extension decides the syntax, and the comparison is case-sensitive.
  const ManagedBlockSyntax syntax = path.ends_with(".toml") ? ManagedBlockSyntax::toml : ManagedBlockSyntax::plain;
  if (!content) {
    if (!current) return plan_file_edit(plan, path, std::nullopt, "remove managed guidance block", false);
    // A file that held nothing but the block is planned as empty text, not as a removal.
    return plan_file_edit(plan, path, strip_managed_block(*current, syntax), "remove managed guidance block", false);
  }
  // The line ending is taken from the text before the strip, while the old block still counts
  // towards it.
  const std::string_view newline = toml_newline(current.value_or(std::string()));
  // Stripping first makes this a replacement: an old block goes and the new one is put at the end,
  // after any text that followed the old one. Repeating the call with the same content gives the
  // same text.
  std::string text = strip_managed_block(current.value_or(std::string()), syntax);
  if (!text.empty()) text += newline;
  // Trailing line feeds of the content are cut, so the end marker follows the last line of text
  // directly, however the content ends.
  std::string_view body = *content;
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  text += kGuidanceBlockStart;
  text += newline;
  text += normalize_newlines(body, newline);
  text += newline;
  text += kGuidanceBlockEnd;
  text += newline;
  return plan_file_edit(plan, path, std::move(text), "write managed guidance block", false);
}

ClientConfigResult<PathBlockStatus> plan_path_profile_block(ConfigPlan& plan, const std::string& path,
                                                            std::string_view export_line) {
  if (export_line.empty()) return std::unexpected(invalid_config_error(path, "empty PATH block marker or export line"));
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_current(plan, path));
  const std::string text = current.value_or(std::string());
  // `trim_end` decodes code points and needs valid UTF-8, so the check comes before the lines are
  // looked at.
  if (auto bad = utf8_error_text(text)) return std::unexpected(invalid_config_error(path, *bad));

  const std::vector<std::string_view> lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first marker line settles the result, and an existing block is never rewritten. White
    // space after the marker is tolerated, but not before it.
    if (trim_end(line) != kPathBlockMarker) continue;
    // A marker on the last line has no export line to compare with, which counts as a conflict.
    if (i + 1 == lines.size()) return PathBlockStatus::conflict;
    std::string_view next = lines[i + 1];
    if (!next.empty() && next.back() == '\r') next.remove_suffix(1);
    return trim_end(next) == trim_end(export_line) ? PathBlockStatus::present : PathBlockStatus::conflict;
  }

  std::string updated = text;
  // Ends an unfinished last line and adds an empty one: "x" and "x\n" both become "x\n\n" before
  // the marker. An empty file starts with the marker itself.
  if (!updated.empty()) {
    if (updated.back() != '\n') updated.push_back('\n');
    updated.push_back('\n');
  }
  updated += kPathBlockMarker;
  updated.push_back('\n');
  updated += export_line;
  updated.push_back('\n');
  QM_TRY(plan_file_edit(plan, path, std::move(updated), "add Quillmesh PATH profile block", false));
  return PathBlockStatus::added;
}

ClientConfigResult<void> plan_env_file_api_key(ConfigPlan& plan, const std::string& path,
                                               std::optional<std::string_view> value) {
  // A line break or NUL in the value would start further variables.
  if (value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(
        invalid_config_error(path, fmt::format("{} value holds a line break or NUL character", kEnvApiKeyName)));
  }
  QM_TRY_ASSIGN(const std::optional<std::string> current, read_current(plan, path));
  const std::string text = current.value_or(std::string());
  if (auto bad = utf8_error_text(text)) {
    return std::unexpected(invalid_config_error(path, fmt::format("not valid UTF-8: {}", *bad)));
  }

  const std::string prefix = fmt::format("{}=", kEnvApiKeyName);
  // White space before the name is allowed, but nothing else: "  NAME=x" counts as the key's line,
  // "#NAME=x", "export NAME=x" and "NAME =x" do not. `trim_start` relies on the UTF-8 check above.
  const auto is_key_line = [&](std::string_view line) { return trim_start(line).starts_with(prefix); };
  if (!value) {
    // Every line of the key goes, and nothing else; a file left without a
    // byte goes too, as it held nothing but the key.
    std::string updated;
    bool removed = false;
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t lf = text.find('\n', pos);
      const std::size_t line_end = lf == std::string::npos ? text.size() : lf + 1;
      // The line includes its line feed, so leaving it out of `updated` removes the whole line and
      // keeps the bytes of its neighbours.
      const std::string_view line = std::string_view(text).substr(pos, line_end - pos);
      if (is_key_line(line)) {
        removed = true;
      } else {
        updated += line;
      }
      pos = line_end;
    }
    // Without a line of the key nothing is planned, so a missing or empty file stays as it is.
    if (!removed) return {};
    if (updated.empty()) return plan_file_edit(plan, path, std::nullopt, "update env file", false);
    return plan_file_edit(plan, path, std::move(updated), "update env file", false);
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t line_end = lf == std::string::npos ? text.size() : lf + 1;
    const std::string_view line = std::string_view(text).substr(pos, line_end - pos);
    if (is_key_line(line)) {
      // The line is rebuilt from the prefix, so white space before the name is not kept; the bytes
      // before and after the line are copied as they are.
      std::string updated = text.substr(0, pos);
      updated += prefix;
      updated += *value;
      // The line keeps the ending it had, including none at all on the last line of the file.
      if (line.ends_with("\r\n")) {
        updated += "\r\n";
      } else if (line.ends_with("\n")) {
        updated += "\n";
      }
      updated.append(text, line_end);
      return plan_file_edit(plan, path, std::move(updated), "write secret-bearing configuration", true);
    }
    pos = line_end;
  }

  // A single CRLF anywhere makes the new line end in CRLF; a file without one, or an empty one,
  // gets a line feed.
  const std::string_view newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string updated = text;
  // Without this, appending to "A=1" would make the key part of the value of `A`.
  if (!updated.empty() && updated.back() != '\n') updated += newline;
  updated += prefix;
  updated += *value;
  updated += newline;
  return plan_file_edit(plan, path, std::move(updated), "write secret-bearing configuration", true);
}

}  // namespace qm
