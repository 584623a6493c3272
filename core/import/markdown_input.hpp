// Reading and checking one Markdown document for import, and the title that
// a file name gives it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qm {

// The limits of one imported Markdown document and of its title.
inline constexpr std::size_t kMarkdownMaxBytes = 4'000'000;
inline constexpr std::size_t kMarkdownMaxChars = 1'000'000;
inline constexpr std::size_t kTitleMaxChars = 200;

// A checked document: the content byte for byte, and the trimmed title.
struct MarkdownInput {
  std::string content;
  std::string title;
};

// The default title of the file at `path`: its last component up to its last
// "."; empty when that component is not a plain UTF-8 file name.
[[nodiscard]] std::string title_from_file_name(std::string_view path);

// Checks `bytes` as Markdown content and `title` (already defaulted) in the
// order a user meets them; the failure is the message without "error: ".
[[nodiscard]] std::expected<MarkdownInput, std::string> check_markdown_input(std::string bytes, std::string_view title);

// Reads `path` (or, for "-", the descriptor `stdin_fd`) reading no more than
// one byte past the cap, derives the title from the file name when `title`
// is empty and `path` is a file, and checks both.
[[nodiscard]] std::expected<MarkdownInput, std::string> read_markdown_input(std::string_view path,
                                                                            std::string_view title, int stdin_fd = 0);

}  // namespace qm
