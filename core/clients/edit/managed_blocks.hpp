// Marked regions and lines of plain-text files: the managed guidance block of
// instruction files, the PATH block of shell profiles and the API key line of
// the Hermes `.env` file. Each edit reads the file as the plan would leave it
// and adds the whole new content to the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clients/edit/config_plan.hpp"

namespace qm {

inline constexpr std::string_view kGuidanceBlockStart = "# >>> quill-mesh devkit (managed) >>>";
inline constexpr std::string_view kGuidanceBlockEnd = "# <<< quill-mesh devkit (managed) <<<";
inline constexpr std::string_view kPathBlockMarker = "# Added by Quillmesh devkit - put quillmesh on PATH";
inline constexpr std::string_view kEnvApiKeyName = "MCP_QUILL_MESH_API_KEY";

// The outcome of `plan_path_profile_block`.
enum class PathBlockStatus : std::uint8_t {
  added,     // the marker was absent; the block was planned
  present,   // the marker is followed by the export line
  conflict,  // the marker is followed by another line, or by nothing
};

// How marker lines are found: in any line of plain text, or in TOML only on
// lines that are not inside a multi-line string or array.
enum class ManagedBlockSyntax : std::uint8_t { plain, toml };

// `text` without its complete guidance blocks (start and end marker lines,
// with or without one trailing CR, and the lines between) and without what
// `plan_guidance_block` added with each: the one empty line before it, or,
// for a block at the end after a line that is not empty, that line's ending.
// Every other byte stays. A start marker without an end marker after it is
// kept as an ordinary line.
[[nodiscard]] std::string strip_managed_block(std::string_view text,
                                              ManagedBlockSyntax syntax = ManagedBlockSyntax::plain);

// Plans the guidance block of `path` with `content` at the end of the file,
// replacing any earlier block; absent `content` removes the block and keeps
// the file. The block's lines end as the file's lines do ("\r\n" when the
// file holds one); after text it follows one line ending (an empty line when
// the text ended with a line ending). TOML files (".toml") are read with
// `ManagedBlockSyntax::toml`.
[[nodiscard]] ClientConfigResult<void> plan_guidance_block(ConfigPlan& plan, const std::string& path,
                                                           std::optional<std::string_view> content);

// Plans the PATH block (marker line, then `export_line`) at the end of the
// shell profile `path` unless the marker is there already.
[[nodiscard]] ClientConfigResult<PathBlockStatus> plan_path_profile_block(ConfigPlan& plan, const std::string& path,
                                                                          std::string_view export_line);

// Sets (`value` present; a private change) or removes the
// `MCP_QUILL_MESH_API_KEY=` line of the `.env` file `path`. A value holding
// CR, LF or NUL is refused.
[[nodiscard]] ClientConfigResult<void> plan_env_file_api_key(ConfigPlan& plan, const std::string& path,
                                                             std::optional<std::string_view> value);

}  // namespace qm
