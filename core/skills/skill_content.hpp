// Registry skill content: one text carrying a few header lines and file
// blocks between ">>>QM-FILE <path>" and "<<<QM-FILE" lines. Its validation,
// the writing of its files into a skill directory (never through a symbolic
// link), and the removal of a listed set of files from a skill directory.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::skills {

// The first line of a content text.
inline constexpr std::string_view kContentFirstLine = "qm-skill-content 1";

// Why a content text cannot be validated or written.
struct SkillContentError {
  enum class Kind : std::uint8_t {
    NoFiles,     // the text has no file block
    UnsafePath,  // `path` is not a safe relative path
    Truncated,   // the `files` header (`declared`) differs from the blocks present (`count`)
    Io,          // `message` tells what could not be created or written
  };
  Kind kind = Kind::NoFiles;
  std::string path;
  std::uint64_t count = 0;
  std::uint64_t declared = 0;
  std::string message;

  friend bool operator==(const SkillContentError&, const SkillContentError&) = default;
};

template <typename T>
using SkillContentResult = std::expected<T, SkillContentError>;

// The lines of `text`, each without its "\n" or "\r\n"; a last line without
// a terminator counts, an empty text has no line.
[[nodiscard]] std::vector<std::string_view> content_lines(std::string_view text);

// The first line of `text` (up to the first "\n", without "\n" or "\r\n");
// nothing for an empty text.
[[nodiscard]] std::optional<std::string_view> first_line(std::string_view text);

// The value of the first line anywhere in `text` that begins with `key`,
// ": "; nothing when there is none.
[[nodiscard]] std::optional<std::string> content_header_value(std::string_view text, std::string_view key);

// The paths of all file blocks in text order (duplicates and empty paths kept).
[[nodiscard]] std::vector<std::string> split_skill_content_files(std::string_view text);

// Whether `path` is a safe relative path: not empty, not starting with "." or
// "/", only ASCII letters, digits, ".", "_", "/" and "-", and no empty, "."
// or ".." step.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

// The block paths, or `NoFiles`, `UnsafePath` (the first unsafe path) or
// `Truncated` (the `files` header is present, not empty, and not exactly the
// decimal number of blocks).
[[nodiscard]] SkillContentResult<std::vector<std::string>> validate_skill_file_paths(std::string_view text);

// Validates `text`, then gives each block's path and the bytes its file
// holds once written, in text order.
[[nodiscard]] SkillContentResult<std::vector<std::pair<std::string, std::string>>> skill_content_file_texts(
    std::string_view text);

// Validates `text`, then writes each block's file under `skill_dir` (created
// with its parents). Directories inside are walked with O_NOFOLLOW, so a
// symbolic link met inside the skill directory fails the write with `Io`
// instead of being followed. The first failure ends the walk; files written
// before it stay. QM_SKILLS_TEST_FAIL_WRITE=<n> fails the n-th file (tests).
[[nodiscard]] SkillContentResult<std::vector<std::string>> write_skill_files(std::string_view text,
                                                                             const std::string& skill_dir);

// Removes each safe, non-empty name of `names` under `root` (a file only;
// never through a symbolic link), then each directory those removals left
// empty, deepest first, up to and including `root`. Nothing happens when
// `root` is not a directory. Never fails.
void remove_listed_skill_files(const std::string& root, const std::vector<std::string>& names);

}  // namespace qm::skills
