// npm command shim resolution.
#include "desktop/wake/npm_shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/json.hpp"

namespace qm::tray::wake {

namespace {

constexpr std::size_t kShimMaxBytes = 16'384;
// is_node_script reads one byte more than this, so that a file ending without a line feed at
// exactly 256 bytes can be told from one that goes on.
constexpr std::size_t kScriptLineMaxBytes = 256;

// The lines npm writes before the start line, in order, trimmed.
constexpr std::array<std::string_view, 14> kShimTemplate{
    "@ECHO off",
    "GOTO start",
    ":find_dp0",
    "SET dp0=%~dp0",
    "EXIT /b",
    ":start",
    "SETLOCAL",
    "CALL :find_dp0",
    R"(IF EXIST "%dp0%\node.exe" ()",
    R"(SET "_prog=%dp0%\node.exe")",
    ") ELSE (",
    R"(SET "_prog=node")",
    "SET PATHEXT=%PATHEXT:;.JS;=;%",
    ")",
};
// Compared byte for byte, so a difference in case or inner spacing refuses the shim. Only the
// quoted script and the passed-on arguments may follow it.
constexpr std::string_view kStartLine = R"(endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & "%_prog%")";
constexpr std::string_view kScriptOpening = R"("%dp0%\)";
constexpr std::string_view kScriptClosing = R"(" %*)";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Changes ASCII letters only, whatever the locale; the bytes of a multi-byte UTF-8 character pass
// through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Cuts at the last dot: "claude.cmd" gives "claude", but "claude.old.cmd" gives "claude.old",
// which matches no known program. A name whose only dot comes first stays whole.
std::string_view file_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Up to `limit` bytes from the start of a regular file.
std::optional<std::string> read_prefix(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is then
  // checked on the descriptor itself, so the file checked is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the limit or the end
  // of the file; a signal's interruption is simply retried.
  while (have < limit) {
    const ssize_t n = ::read(fd.get(), bytes.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return bytes;
}

bool is_bad_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return true;
  // The length 4 is needed because the set begins with a NUL byte; without it the view would end
  // there and be empty.
  return part.find_first_of(std::string_view("\0\"%:", 4)) != std::string_view::npos;
}

}  // namespace

bool is_node_script(const std::string& path) {
  const auto prefix = read_prefix(path, kScriptLineMaxBytes + 1);
  if (!prefix) return false;
  const auto newline = prefix->find('\n');
  std::string_view line(*prefix);
  // With no line feed found, 256 bytes or fewer are the whole file and serve as its line; 257
  // bytes mean that the line goes on past the limit.
  if (newline == std::string::npos) {
    if (prefix->size() > kScriptLineMaxBytes) return false;
  } else {
    line = line.substr(0, newline + 1);
  }
  if (!json::is_valid_utf8(line)) return false;
  const auto trimmed = trim(line);
  return trimmed == "#!node" || trimmed == "#!/usr/bin/env node" || trimmed == "#!/usr/bin/env -S node";
}

std::optional<std::string> find_node_executable(const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    const std::string candidate = join_path(dir, "node.exe");
    if (is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<NpmShimLaunch> resolve_npm_shim_script(const std::string& shim_path,
                                                     const std::vector<std::string>& arguments,
                                                     const std::vector<std::string>& search_dirs) {
  const std::string_view stem = file_stem(file_name(shim_path));
  if (!json::is_valid_utf8(stem)) return std::nullopt;
  const std::string program = ascii_lower(stem);
  if (program != "claude" && program != "codex" && program != "grok" && program != "hermes" && program != "opencode") {
    return std::nullopt;
  }
  const auto content = read_file(shim_path, kShimMaxBytes);
  if (!content || !json::is_valid_utf8(*content)) return std::nullopt;

  std::vector<std::string_view> lines;
  std::string_view rest(*content);
  // Stops at 15 non-blank lines, the 14 of the template and the start line. Blank lines are not
  // counted, and whatever follows the start line is not looked at.
  while (!rest.empty() && lines.size() <= kShimTemplate.size()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() <= kShimTemplate.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShimTemplate.size(); ++i) {
    if (lines[i] != kShimTemplate[i]) return std::nullopt;
  }
  std::string_view start = lines[kShimTemplate.size()];
  if (!start.starts_with(kStartLine)) return std::nullopt;
  start.remove_prefix(kStartLine.size());
  while (!start.empty() && is_space(start.front())) start.remove_prefix(1);
  // The size is checked first so that the length taken below, the size less 7 and less 4, cannot
  // wrap around.
  if (start.size() < kScriptOpening.size() + kScriptClosing.size() || !start.starts_with(kScriptOpening) ||
      !start.ends_with(kScriptClosing)) {
    return std::nullopt;
  }
  const std::string_view relative =
      start.substr(kScriptOpening.size(), start.size() - kScriptOpening.size() - kScriptClosing.size());

  // Both separators split, and empty parts are kept so that is_bad_part sees a doubled separator.
  // For example, "node_modules\pkg\cli.js" gives three parts, the fewest accepted.
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const auto sep = relative.find_first_of("\\/", from);
    parts.push_back(relative.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from));
    if (sep == std::string_view::npos) break;
    from = sep + 1;
  }
  if (parts.size() < 3 || parts.front() != "node_modules") return std::nullopt;
  for (const auto part : parts) {
    if (is_bad_part(part)) return std::nullopt;
  }
  const std::string shim_dir = parent_path(shim_path);
  if (shim_dir.empty()) return std::nullopt;
  std::string script = shim_dir;
  for (const auto part : parts) script = join_path(script, part);
  if (!is_node_script(script)) return std::nullopt;

  // The shim's own folder comes first, as in the template, which prefers a node.exe beside the
  // shim to one found on PATH.
  std::vector<std::string> node_dirs{shim_dir};
  node_dirs.insert(node_dirs.end(), search_dirs.begin(), search_dirs.end());
  auto node = find_node_executable(node_dirs);
  if (!node || !json::is_valid_utf8(script)) return std::nullopt;
  NpmShimLaunch launch{std::move(*node), {std::move(script)}};
  // The caller's arguments follow the script, in the place where the shim has %*.
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  return launch;
}

}  // namespace qm::tray::wake
