// Registry skill content files.
#include "core/skills/skill_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/skill_plans.hpp"

namespace qm::skills {
namespace {

// The trailing space belongs to the open marker, and the rest of that line is the file's path. The
// end marker has to be the entire line; with anything after it, the line counts as file text
// inside a block.
constexpr std::string_view kOpenMarker = ">>>QM-FILE ";
constexpr std::string_view kEndMarker = "<<<QM-FILE";

bool is_open_line(std::string_view line) { return line.size() > 10 && line.starts_with(kOpenMarker); }

// The declared count of a `files` header: one leading "+" skipped, anything
// else that is not a 64-bit decimal number counting as 0.
std::uint64_t declared_count(std::string_view value) {
  // "+12" gives 12. "12x" stops before the end, "-1" does not parse as unsigned and a number over
  // 64 bits is out of range, so all three give 0.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t out = 0;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || ptr != value.data() + value.size()) return 0;
  return out;
}

using Fd = UniqueFd;

SkillContentError io_error(std::string message) {
  SkillContentError error;
  error.kind = SkillContentError::Kind::Io;
  error.message = std::move(message);
  return error;
}

// Splits at every slash: "a/b/c" gives "a", "b" and "c". The result holds at least one step even
// for an empty path, so callers may use back(). The steps are views into `path` and must not
// outlive it.
std::vector<std::string_view> steps_of(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      steps.push_back(path.substr(start));
      return steps;
    }
    steps.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Opens (creating it when `create`) the directory `step` inside `parent`
// without following a symbolic link.
int open_step(int parent, std::string_view step, bool create) {
  const std::string name(step);
  // A name that already exists is no failure here. The open below decides whether it is a real
  // directory and refuses a link or a file.
  if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string open_failure(const std::string& where, int err) {
  // These are the codes an open with O_NOFOLLOW or O_DIRECTORY gives for a link or a
  // non-directory, so they get a plainer message than the system's.
  if (err == ELOOP || err == ENOTDIR) return fmt::format("{} is a symbolic link or not a directory; refused", where);
  return fmt::format("could not open {}: {}", where, std::strerror(err));
}

// Writes `bytes` to `relative` under the open skill directory `root_fd`.
std::optional<SkillContentError> write_block(int root_fd, const std::string& skill_dir, std::string_view relative,
                                             std::string_view bytes) {
  const std::vector<std::string_view> steps = steps_of(relative);
  // Keeps every opened folder's descriptor owned until the function returns, because `dir` is only
  // a borrowed number. Each step is opened relative to the folder already held, so replacing an
  // earlier folder by a link meanwhile cannot redirect the write.
  std::vector<std::unique_ptr<Fd>> held;
  int dir = root_fd;
  std::string where = skill_dir;
  // Covers the folders only: for "a/b/c.txt" it opens "a" and "b", and "c.txt" is left for the
  // file open below.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    where += "/";
    where += steps[i];
    const int next = open_step(dir, steps[i], true);
    if (next < 0) return io_error(open_failure(where, errno));
    held.push_back(std::make_unique<Fd>(next));
    dir = next;
  }
  const std::string name(steps.back());
  const std::string target = skill_dir + "/" + std::string(relative);
  // O_NOFOLLOW guards the last step as open_step guards the folders. An existing regular file is
  // emptied and rewritten in place.
  const Fd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return io_error(open_failure(target, errno));
  // An open for writing can also succeed on a device or a pipe, so the type is checked on the open
  // descriptor before any bytes go out.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return io_error(target + " is not a regular file");
  if (auto written = write_all_to_fd(file.get(), bytes, target); !written) return io_error(written.error().message);
  return std::nullopt;
}

// The file number at which QM_SKILLS_TEST_FAIL_WRITE makes a write fail; 0 for none.
std::size_t injected_write_failure() {
#if defined(QM_TEST_HOOKS)
  // The whole value must be a decimal number; anything else gives 0, which matches no file since
  // the count starts at 1.
  const auto value = env_var("QM_SKILLS_TEST_FAIL_WRITE");
  if (!value) return 0;
  std::size_t n = 0;
  const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  return ec == std::errc() && ptr == value->data() + value->size() ? n : 0;
#else
  return 0;
#endif
}

}  // namespace

// A final newline adds no empty line, but empty lines in between are kept. A "\r" goes only when a
// newline follows it: "a\r\nb\r" gives "a" and "b\r". The lines are views into `text`.
std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Empty text has no first line, whereas "\n" has an empty one. As in content_lines, a "\r" is
// dropped only before a newline.
std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The first matching line wins, and the space after the colon is required: "files:3" is not found
// under the key "files".
std::optional<std::string> content_header_value(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + ": ";
  for (const std::string_view line : content_lines(text)) {
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
  }
  return std::nullopt;
}

// Paths come in content order, with duplicates kept and nothing checked; validate_skill_file_paths
// does the checking.
std::vector<std::string> split_skill_content_files(std::string_view text) {
  std::vector<std::string> paths;
  for (const std::string_view line : content_lines(text)) {
    if (is_open_line(line)) paths.emplace_back(line.substr(kOpenMarker.size()));
  }
  return paths;
}

bool is_safe_relative_path(std::string_view path) { return validate_skill_relative_path(path).has_value(); }

SkillContentResult<std::vector<std::string>> validate_skill_file_paths(std::string_view text) {
  std::vector<std::string> paths = split_skill_content_files(text);
  // Content without a single open marker is an error, reported as a default-constructed
  // SkillContentError.
  if (paths.empty()) return std::unexpected(SkillContentError{});
  for (const std::string& path : paths) {
    if (!is_safe_relative_path(path)) {
      SkillContentError error;
      error.kind = SkillContentError::Kind::UnsafePath;
      error.path = path;
      return std::unexpected(std::move(error));
    }
  }
  const std::optional<std::string> files = content_header_value(text, "files");
  // A missing or empty header sets no limit. Otherwise the text itself is compared with the plain
  // decimal count, so with two files only "2" passes. declared_count serves just to fill in the
  // error.
  if (files && !files->empty() && *files != std::to_string(paths.size())) {
    SkillContentError error;
    error.kind = SkillContentError::Kind::Truncated;
    error.count = paths.size();
    error.declared = declared_count(*files);
    return std::unexpected(std::move(error));
  }
  return paths;
}

// Validates first, then rebuilds each file from its block's lines, every line ending in "\n".
// Lines "a" and "b" become "a\nb\n", and a block without lines becomes an empty file. CRLF line
// ends therefore come out as LF.
SkillContentResult<std::vector<std::pair<std::string, std::string>>> skill_content_file_texts(std::string_view text) {
  auto paths = validate_skill_file_paths(text);
  if (!paths) return std::unexpected(std::move(paths).error());
  std::vector<std::pair<std::string, std::string>> files;
  // Empty while no block is open; lines met then, such as headers, go into no file.
  std::optional<std::string_view> open_path;
  std::string bytes;
  bool has_lines = false;
  const auto finish = [&] {
    // Makes a second call harmless, as when an end marker is followed by the next open marker or
    // by the end of the text.
    if (!open_path) return;
    if (has_lines) bytes.push_back('\n');
    files.emplace_back(std::string(*open_path), std::move(bytes));
    open_path.reset();
    // A moved-from string has an unspecified value, so it is cleared before the next block appends
    // to it.
    bytes.clear();
    has_lines = false;
  };
  for (const std::string_view line : content_lines(text)) {
    if (is_open_line(line)) {
      finish();
      open_path = line.substr(kOpenMarker.size());
    } else if (line == kEndMarker) {
      finish();
    } else if (open_path) {
      // The newline goes in before each line but the first, and finish adds the last one. The
      // flag, rather than an empty `bytes`, tells a block with one blank line ("\n") from a block
      // with none.
      if (has_lines) bytes.push_back('\n');
      bytes.append(line);
      has_lines = true;
    }
  }
  // Closes a last block that has no end marker.
  finish();
  return files;
}

SkillContentResult<std::vector<std::string>> write_skill_files(std::string_view text, const std::string& skill_dir) {
  // All paths and the count are checked before any folder is made, so refused content leaves the
  // disk untouched. A later write error leaves the files already written in place.
  auto files = skill_content_file_texts(text);
  if (!files) return std::unexpected(std::move(files).error());
  // The skill's own folder goes with its provenance; the tool's folders made
  // on the way to it are recorded as client setup's.
  if (auto made = create_directories_recorded(parent_path(skill_dir)); !made) {
    return std::unexpected(io_error(made.error().message));
  }
  if (auto made = create_directories(skill_dir); !made) return std::unexpected(io_error(made.error().message));
  const Fd root(::open(skill_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(io_error(open_failure(skill_dir, errno)));

  const std::size_t fail_at = injected_write_failure();
  std::vector<std::string> paths;
  paths.reserve(files->size());
  for (const auto& [path, bytes] : *files) {
    // The number of the file about to be written, counted from 1: with 2, the first file is on
    // disk when the failure comes.
    if (paths.size() + 1 == fail_at) return std::unexpected(io_error(fmt::format("injected failure writing {}", path)));
    if (auto failed = write_block(root.get(), skill_dir, path, bytes)) return std::unexpected(std::move(*failed));
    paths.push_back(path);
  }
  return paths;
}

// Best effort with no report: names that fail the path check are skipped, and a file or folder
// that cannot be removed stays.
void remove_listed_skill_files(const std::string& root, const std::vector<std::string>& names) {
  const Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return;
  std::set<std::string> parents;
  for (const std::string& name : names) {
    if (name.empty() || !is_safe_relative_path(name)) continue;
    const std::vector<std::string_view> steps = steps_of(name);
    std::vector<std::unique_ptr<Fd>> held;
    int dir = root_fd.get();
    bool reached = true;
    std::string prefix;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
      if (!prefix.empty()) prefix += "/";
      prefix += steps[i];
      // "a/b/c.txt" adds "a" and "a/b"; the set keeps a folder shared by several files once. A
      // folder is added even if opening it then fails, so the type check further down is needed.
      parents.insert(prefix);
      const int next = open_step(dir, steps[i], false);
      if (next < 0) {
        reached = false;
        break;
      }
      held.push_back(std::make_unique<Fd>(next));
      dir = next;
    }
    // Without AT_REMOVEDIR this removes no directory, and a symbolic link goes itself while its
    // target stays.
    if (reached) (void)::unlinkat(dir, std::string(steps.back()).c_str(), 0);
  }
  // Deepest first: a longer relative path with more steps sorts after its parents.
  std::vector<std::string> ordered(parents.begin(), parents.end());
  // A folder can be removed only once it is empty, so "a/b" has to go before "a".
  std::ranges::sort(ordered, [](const std::string& a, const std::string& b) {
    const auto depth = [](const std::string& s) { return std::ranges::count(s, '/'); };
    return depth(a) != depth(b) ? depth(a) > depth(b) : a > b;
  });
  // Removing a directory fails while it holds anything, so folders with unlisted files survive,
  // and so does the root at the end.
  for (const std::string& relative : ordered) {
    // Only real directories: a symbolic link planted in place of one is left alone.
    struct stat st {};
    if (::fstatat(root_fd.get(), relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    (void)::unlinkat(root_fd.get(), relative.c_str(), AT_REMOVEDIR);
  }
  (void)::rmdir(root.c_str());
}

}  // namespace qm::skills
