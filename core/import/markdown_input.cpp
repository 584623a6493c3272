// Markdown input of a single-document import.
#include "core/import/markdown_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/json.hpp"
#include "core/import/text_checks.hpp"

namespace qm {
namespace {

// Loads one Markdown document from a file or descriptor and accepts it only as size-limited,
// non-empty UTF-8 text with a usable title. read_markdown_input collects the bytes and picks the
// title, then hands both to check_markdown_input, which reports the first check that fails.
// Reading stops one byte past the cap, so an oversized input still trips the size check without
// being loaded whole.
constexpr std::string_view kCharLimit = "Markdown input exceeds the 1,000,000-character limit.";

// Reads at most `limit` bytes of `fd`; false on a read error.
bool read_capped(int fd, std::size_t limit, std::string& out) {
  char buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string title_from_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name)) return {};
  // Only the last suffix goes: "notes/a.b.md" gives "a.b", while ".md" gives an empty title, which
  // check_markdown_input refuses.
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::expected<MarkdownInput, std::string> check_markdown_input(std::string bytes, std::string_view title) {
  // Size comes first because input cut off one byte past the cap may end inside a character and
  // would otherwise be reported as invalid UTF-8. The character message fits too: at 4 bytes per
  // character at most, more than 4,000,000 bytes of valid UTF-8 exceed 1,000,000 characters.
  if (bytes.size() > kMarkdownMaxBytes) return std::unexpected(std::string(kCharLimit));
  if (!json::is_valid_utf8(bytes)) return std::unexpected("Markdown input must be valid UTF-8.");
  if (trim_unicode_space(bytes).empty()) return std::unexpected("Markdown input must not be empty.");
  if (utf8_char_count(bytes) > kMarkdownMaxChars) return std::unexpected(std::string(kCharLimit));
  if (has_binary_character(bytes)) return std::unexpected("Markdown input appears to be binary, not text.");
  const std::string_view trimmed = trim_unicode_space(title);
  if (trimmed.empty()) return std::unexpected("title must not be empty.");
  if (!json::is_valid_utf8(trimmed) || utf8_char_count(trimmed) > kTitleMaxChars) {
    return std::unexpected("title must be valid text of 200 characters or fewer.");
  }
  return MarkdownInput{.content = std::move(bytes), .title = std::string(trimmed)};
}

std::expected<MarkdownInput, std::string> read_markdown_input(std::string_view path, std::string_view title,
                                                              int stdin_fd) {
  std::string bytes;
  bool ok = false;
  if (path == "-") {
    ok = read_capped(stdin_fd, kMarkdownMaxBytes + 1, bytes);
  } else {
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      // The descriptor was opened without blocking only to pass a FIFO; reads block again.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ok = read_capped(fd, kMarkdownMaxBytes + 1, bytes);
      ::close(fd);
    }
  }
  if (!ok) return std::unexpected("could not read the Markdown input.");
  // A title of blanks does not count as empty here, so it is refused later instead of being
  // replaced by the file name.
  const std::string derived = title.empty() && path != "-" ? title_from_file_name(path) : std::string(title);
  return check_markdown_input(std::move(bytes), derived);
}

}  // namespace qm
