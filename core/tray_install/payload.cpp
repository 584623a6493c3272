// Native tray payload extraction. Every tool runs from an argument vector
// with a reset signal mask; tool diagnostics are never shown.
#include "core/tray_install/payload.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/spawn.hpp"

namespace qm {

namespace {

// Unpacks a DEB or RPM tray package below a staging directory and returns the paths of its parts,
// or a message that says why it was refused. Control runs through extract_and_check: system tools
// write two listings to files, these are checked for paths, links, types and sizes, and then the
// archive is unpacked into "stage". normalise_staged_tree evens out owners and modes, and
// check_native_tray_payload compares the tree on disk with the constants below. The steps hand
// over their results as files in the staging directory, so their order matters, and the first
// error ends the run.
constexpr std::string_view kTrayExe = "usr/bin/quillmesh-tray";
// Like the other paths here, relative to the stage root without a leading slash, so that it
// compares equal to PayloadEntry::relative_path.
constexpr std::string_view kCliExe = "usr/bin/quillmesh";
constexpr std::string_view kHelperExe = "usr/bin/quillmesh-uninstall-finalizer";
constexpr std::string_view kIconPrefix = "usr/share/icons/hicolor/";
// A package ships exactly one of these. The last is the one path with a space that
// is_safe_archive_path lets through.
constexpr std::array<std::string_view, 3> kDesktopEntries{"usr/share/applications/com.quillmesh.tray.desktop",
                                                          "usr/share/applications/quillmesh-tray.desktop",
                                                          "usr/share/applications/Quillmesh Tray.desktop"};
// A package carries both files of its own format or neither; a DEB with the RPM pair is refused
// for unexpected files.
constexpr std::array<std::string_view, 2> kDebRepoFiles{"etc/apt/sources.list.d/quillmesh.sources",
                                                        "usr/share/keyrings/quillmesh-archive-keyring.gpg"};
constexpr std::array<std::string_view, 2> kRpmRepoFiles{"etc/yum.repos.d/quillmesh.repo",
                                                        "etc/pki/rpm-gpg/RPM-GPG-KEY-quillmesh"};

// `text` with control characters shown as "\xNN", so that a name from an
// archive cannot rewrite the terminal that shows the message.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, count as below
    // 0x20 and be escaped, which would garble UTF-8 names. ESC (0x1b) comes out as the four
    // characters "\x1b".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string too_large_message() {
  // The limits are in bytes; a shift by 20 divides by 1048576 and gives whole MiB.
  return fmt::format("native tray archive is larger than {} MiB in all or {} MiB in one file — refusing to install it.",
                     kTrayPayloadLimits.total_bytes >> 20, kTrayPayloadLimits.file_bytes >> 20);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Lines ending at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // At the end of the text without a line feed a "\r" stays: "a\r\nb\r" gives "a" and "b\r". The
    // views point into `text`, which must outlive them.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The size component of an icon path shape, when the path has that shape.
std::optional<std::string_view> icon_size_of(std::string_view path) {
  if (!starts_with(path, kIconPrefix)) return std::nullopt;
  const std::string_view rest = path.substr(kIconPrefix.size());
  for (const std::string_view suffix :
       {std::string_view("/apps/quillmesh-tray.png"), std::string_view("/apps/com.quillmesh.tray.png")}) {
    // The size must not be empty, hence ">" and not ">=".
    // "usr/share/icons/hicolor/48x48/apps/quillmesh-tray.png" leaves "48x48"; whether that size is
    // supported is for the caller to ask.
    if (rest.size() > suffix.size() && ends_with(rest, suffix)) {
      const std::string_view size = rest.substr(0, rest.size() - suffix.size());
      // A slash here means extra directories, as in "a/48x48", so the path does not have the icon
      // shape.
      if (size.find('/') == std::string_view::npos) return size;
    }
  }
  return std::nullopt;
}

bool is_repo_file(std::string_view path, bool is_rpm) {
  const auto& files = is_rpm ? kRpmRepoFiles : kDebRepoFiles;
  return std::find(files.begin(), files.end(), path) != files.end();
}

// Drops empty and "." components, so "./usr//bin/" becomes "usr/bin" and "./" becomes "". A ".."
// is kept as it is, not resolved; callers must refuse it through is_safe_archive_path.
std::string canonical_form(std::string_view line) {
  std::string out;
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t end = line.find('/', start);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view part = line.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// Whether `line` starts with a mode string ("drwxr-xr-x "), as every entry
// line of a tar or cpio long listing does, whatever the entry's type.
bool starts_with_mode_string(std::string_view line) {
  // One type letter, nine permission characters and the character after them make 11. The type at
  // index 0 is not tested here, so that entries of unknown types still count as entries and are
  // refused later.
  if (line.size() < 11) return false;
  for (std::size_t i = 1; i < 10; ++i) {
    if (std::string_view("rwxsStT-").find(line[i]) == std::string_view::npos) return false;
  }
  return line[10] == ' ' || line[10] == '.' || line[10] == '+';
}

// The name in a long listing line: the text after its leading fields, five
// in a tar listing (mode, owner, size, date, time) and eight in a cpio one
// (mode, links, owner, group, size, month, day, time or year), where a
// device's numbers take two ("1,   3").
std::string_view listed_name(std::string_view line, bool cpio_listing) {
  std::size_t fields = cpio_listing ? 8 : 5;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < fields; ++k) {
    // Columns are padded with runs of spaces, so each round first skips the run and then stops at
    // the space behind the field.
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return line;
    const std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) return line;
    // Field 4 is the cpio size column. For a device it reads "1," with "3" as a field of its own,
    // so nine fields precede the name instead of eight.
    if (cpio_listing && k == 4 && line[end - 1] == ',') ++fields;
    pos = end;
  }
  // Steps over a single space, so that a name which itself starts with a space keeps it. The min
  // keeps substr in range when the line ends here.
  return line.substr(std::min(pos + 1, line.size()));
}

// One entry of a long listing: its line and its name, the name continued
// over the following lines that start no entry (a name with line feeds).
struct ListedEntry {
  std::string_view line;
  std::string name;
  bool continued = false;
};

std::vector<ListedEntry> listed_entries(std::string_view long_listing, bool cpio_listing) {
  std::vector<ListedEntry> entries;
  for (const std::string_view line : split_lines(long_listing)) {
    if (line.empty()) continue;
    // A line without a mode string belongs to the name before it. The line feed that split_lines
    // removed is put back, and the flag lets check_tray_archive_sizes refuse the entry.
    if (!starts_with_mode_string(line) && !entries.empty()) {
      entries.back().name += '\n';
      entries.back().name += line;
      entries.back().continued = true;
      continue;
    }
    // A first line that starts no entry counts as one of an unknown type.
    const bool entry_line = starts_with_mode_string(line);
    // A first line without a mode string is kept whole as the name, so that
    // check_tray_archive_sizes can judge it by its first character instead of losing it.
    entries.push_back({line, std::string(entry_line ? listed_name(line, cpio_listing) : line), false});
  }
  return entries;
}

// Lets functions that return a payload refuse with a plain message, without spelling out
// std::unexpected each time.
std::expected<NativeTrayPayload, std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

bool is_supported_desktop_entry_path(std::string_view path) {
  return std::find(kDesktopEntries.begin(), kDesktopEntries.end(), path) != kDesktopEntries.end();
}

bool is_supported_icon_path(std::string_view path) {
  const auto size = icon_size_of(path);
  return size && is_supported_icon_size(*size);
}

// True for an icon path of any size, supported or not. check_native_tray_payload asks this after
// is_supported_icon_path, to tell a wrong size from a file that is no icon.
bool looks_like_tray_icon_path(std::string_view path) { return icon_size_of(path).has_value(); }

// Refuses absolute paths, backslashes and ".." as a whole component; "a..b" passes. Whitespace is
// refused except in a known desktop entry, tested with leading "./" removed, since archive tools
// often list names in that form.
bool is_safe_archive_path(std::string_view path) {
  if (starts_with(path, "/") || path == "..") return false;
  if (starts_with(path, "../") || path.find("/../") != std::string_view::npos || ends_with(path, "/..")) return false;
  if (path.find('\\') != std::string_view::npos) return false;
  if (path.find_first_of(" \t\n\f\r") != std::string_view::npos) {
    std::string_view stripped = path;
    while (starts_with(stripped, "./")) stripped.remove_prefix(2);
    if (!is_supported_desktop_entry_path(stripped)) return false;
  }
  return true;
}

// Takes the plain listing for names and the long one for entry types. Nothing has been unpacked at
// this point, so a refusal here leaves the stage untouched.
std::expected<void, std::string> check_tray_archive_entry(std::string_view short_listing,
                                                          std::string_view long_listing) {
  std::vector<std::string> seen;
  for (const std::string_view line : split_lines(short_listing)) {
    if (line.empty()) continue;
    if (!is_safe_archive_path(line)) {
      return std::unexpected(fmt::format("native tray archive contains an unsafe path: {}", escape_controls(line)));
    }
    const std::string canonical = canonical_form(line);
    // The archive's own root, listed as "./", has no components left and names nothing to compare.
    if (canonical.empty()) continue;
    if (!is_safe_archive_path(canonical)) {
      return std::unexpected(
          fmt::format("native tray archive contains an unsafe canonical path: {}", escape_controls(canonical)));
    }
    // Compared in canonical form, so "./usr/bin/x" and "usr/bin/x" count as the same path.
    // Otherwise the later member could replace the earlier one during extraction.
    if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) {
      return std::unexpected(
          fmt::format("native tray archive contains a duplicate path: {}", escape_controls(canonical)));
    }
    seen.push_back(canonical);
  }
  for (const std::string_view line : split_lines(long_listing)) {
    // tar marks symlinks with 'l' and hard links with 'h'. A cpio listing shows a hard link as a
    // plain file; the link count in check_native_tray_payload finds that one after extraction.
    if (!line.empty() && (line[0] == 'l' || line[0] == 'h')) {
      return std::unexpected(
          std::string("native tray archive contains a symlink or hardlink — refusing to extract it."));
    }
  }
  return {};
}

// Adds up the sizes that the listing declares, so that an oversized archive is refused before it
// fills the disk. normalise_staged_tree repeats the sum on the unpacked files.
std::expected<void, std::string> check_tray_archive_sizes(std::string_view long_listing, bool cpio_listing) {
  // Counted from 0: a tar line has mode, owner, size; a cpio line has mode, links, owner, group,
  // size.
  const std::size_t size_field = cpio_listing ? 4 : 2;
  std::uint64_t total = 0;
  const std::vector<ListedEntry> entries = listed_entries(long_listing, cpio_listing);
  for (const ListedEntry& entry : entries) {
    if (entry.continued) {
      // A line feed in a name splits it over lines of both listings.
      return std::unexpected(
          fmt::format("native tray archive contains an unsafe path: {}", escape_controls(entry.name)));
    }
    const std::string_view line = entry.line;
    // Directories carry no payload bytes and are left out of the total; their paths are checked
    // elsewhere.
    if (line[0] == 'd') continue;
    // Pipes, devices and sockets are special files; a member of a type the
    // listing does not name (GNU tar's 'N', 'Z' and the like) is an unexpected file.
    if (line[0] == 'p' || line[0] == 'c' || line[0] == 'b' || line[0] == 's') {
      return std::unexpected(
          fmt::format("native tray archive extracted an unsupported special file: {} — refusing to install it.",
                      escape_controls(canonical_form(entry.name))));
    }
    if (line[0] != '-') {
      return std::unexpected(fmt::format("native tray payload contains an unexpected file: {}",
                                         escape_controls(canonical_form(entry.name))));
    }
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Stops once the size column is in, after three fields for tar and five for cpio; the name
    // behind it is never split.
    while (fields.size() <= size_field && pos < line.size()) {
      const std::size_t begin = line.find_first_not_of(' ', pos);
      if (begin == std::string_view::npos) break;
      const std::size_t end = std::min(line.find(' ', begin), line.size());
      fields.push_back(line.substr(begin, end - begin));
      pos = end;
    }
    std::uint64_t size = 0;
    const std::string_view text = fields.size() > size_field ? fields[size_field] : std::string_view{};
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // The whole field must be a decimal number that fits 64 bits. "12k" stops at the "k", so ptr
    // is short of the end, and the archive is refused rather than counted with a wrong size.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
      return std::unexpected(
          std::string("could not read the file sizes of the native tray archive — refusing to "
                      "extract it."));
    }
    // The sum cannot wrap unnoticed: the total was within its limit after the previous entry, and
    // a size large enough to wrap it exceeds the file limit in the same test.
    total += size;
    if (size > kTrayPayloadLimits.file_bytes || total > kTrayPayloadLimits.total_bytes) {
      return std::unexpected(too_large_message());
    }
  }
  return {};
}

// Walks the tree with a stack of directories and makes each file and directory belong to the
// effective user and group, without special mode bits. Must run before check_native_tray_payload,
// which records modes and tests for execute permission.
std::expected<void, std::string> normalise_staged_tree(const std::string& stage_root) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  std::uint64_t total = 0;
  std::vector<std::string> pending{stage_root};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(handle);
    for (const auto& name : names) {
      const std::string full = dir + "/" + name;
      struct stat st {};
      if (::lstat(full.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
      // Links and special files are refused by the shape check that follows.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
      // lchown is called only when owner or group differs, so a normal user whose files already
      // match needs no privilege.
      if ((st.st_uid != uid || st.st_gid != gid) && ::lchown(full.c_str(), uid, gid) != 0) {
        return std::unexpected(fmt::format("could not take ownership of the staged file {} — refusing to install it.",
                                           escape_controls(lossy_utf8(full))));
      }
      // Clears set-user-ID, set-group-ID and sticky, and keeps the permission bits: 04755 becomes
      // 0755. The package must not bring such bits into the installed files.
      if ((st.st_mode & 07000) != 0 && ::chmod(full.c_str(), st.st_mode & 0777) != 0) {
        return std::unexpected(fmt::format("could not clear the mode of the staged file {} — refusing to install it.",
                                           escape_controls(lossy_utf8(full))));
      }
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(full);
        continue;
      }
      // The apparent size counts: a sparse file is installed in full.
      const auto size = static_cast<std::uint64_t>(st.st_size);
      total += size;
      if (size > kTrayPayloadLimits.file_bytes || total > kTrayPayloadLimits.total_bytes) {
        return std::unexpected(too_large_message());
      }
    }
  }
  return {};
}

// The listing checks work on text and put names into messages, so a listing that is not valid
// UTF-8 is an error here, not a name to repair.
std::expected<std::string, std::string> read_text_file(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error().message);
  if (!json::is_valid_utf8(*text)) return std::unexpected(fmt::format("{} is not valid UTF-8 text", path));
  return std::move(*text);
}

// Unpacks into an existing stage_root with the tool that fits the source. The tar and cpio calls
// ask not to restore the archive's owners; normalise_staged_tree settles ownership for the three
// kinds alike.
std::expected<void, std::string> extract_native_archive(const NativeExtractionSource& source,
                                                        const std::string& stage_root) {
  ProcessSpec spec;
  switch (source.kind) {
    case NativeExtractionSource::Kind::deb_dpkg:
      spec.program = "dpkg-deb";
      spec.args = {"-x", source.path, stage_root};
      break;
    case NativeExtractionSource::Kind::deb_tar:
      spec.program = "tar";
      spec.args = {"-xf", source.path, "-C", stage_root, "--no-same-owner", "--no-same-permissions"};
      break;
    case NativeExtractionSource::Kind::rpm_cpio:
      spec.program = "cpio";
      spec.args = {"-idm", "--quiet", "--no-absolute-filenames", "--no-preserve-owner"};
      // cpio has the archive on standard input and unpacks into its working directory, so the
      // stage is passed as cwd and not as an argument.
      spec.cwd = stage_root;
      spec.stdin_file = source.path;
      if (::access(source.path.c_str(), R_OK) != 0 || !run_tray_child(spec)) {
        return std::unexpected(std::string("could not extract the RPM payload — refusing to install it."));
      }
      return {};
  }
  if (!run_tray_child(spec)) {
    return std::unexpected(std::string("could not extract the DEB payload — refusing to install it."));
  }
  return {};
}

// Appends everything below `dir` to `entries`, parents before their children, with paths relative
// to stage_root. On an error the entries gathered so far stay in the vector, so the caller must
// not use it.
std::expected<void, std::string> collect_payload_entries(const std::string& stage_root, const std::string& dir,
                                                         std::vector<PayloadEntry>& entries) {
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return std::unexpected(std::string(std::strerror(errno)));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; errno tells them apart only if it was 0
  // before.
  errno = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Saved at once, as closedir may change errno. Closing before the recursion also keeps one
  // handle open at a time, however deep the tree is.
  const int read_error = errno;
  ::closedir(handle);
  if (read_error != 0) return std::unexpected(std::string(std::strerror(read_error)));
  for (const auto& name : names) {
    const std::string full = dir + "/" + name;
    struct stat st {};
    // lstat reports a link as a link. With stat it would look like its target, and the symlink
    // check would never see it.
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (!starts_with(full, stage_root + "/")) return std::unexpected(std::string("prefix not found"));
    PayloadEntry e;
    e.relative_path = lossy_utf8(std::string_view(full).substr(stage_root.size() + 1));
    e.type = S_ISDIR(st.st_mode)   ? PayloadEntry::Type::directory
             : S_ISREG(st.st_mode) ? PayloadEntry::Type::regular
             : S_ISLNK(st.st_mode) ? PayloadEntry::Type::symlink
                                   : PayloadEntry::Type::other;
    e.mode = st.st_mode & 07777;
    e.links = st.st_nlink;
    entries.push_back(e);
    // Descends into real directories only; a symlink to a directory has the type symlink and is
    // not followed.
    if (e.type == PayloadEntry::Type::directory) QM_TRY(collect_payload_entries(stage_root, full, entries));
  }
  return {};
}

// Judges the unpacked tree by itself, whatever the listings said. Links and special files go
// first, then the known executables, then each file by path, the counts, and last the directories.
// In the result the executables have full paths below stage_root, while desktop_entry and icons
// stay relative.
std::expected<NativeTrayPayload, std::string> check_native_tray_payload(const std::string& stage_root, bool is_rpm) {
  std::vector<PayloadEntry> entries;
  if (auto collected = collect_payload_entries(stage_root, stage_root, entries); !collected) {
    return fail(collected.error());
  }
  // readdir gives no fixed order; sorting makes the first error reported, and the order of
  // payload.icons, the same on each run.
  std::sort(entries.begin(), entries.end(),
            [](const PayloadEntry& a, const PayloadEntry& b) { return a.relative_path < b.relative_path; });
  for (const auto& e : entries) {
    if (e.type == PayloadEntry::Type::symlink)
      return fail("native tray archive extracted a symlink — refusing to install it.");
  }
  for (const auto& e : entries) {
    if (e.type == PayloadEntry::Type::other) {
      return fail(fmt::format("native tray archive extracted an unsupported special file: {} — refusing to install it.",
                              escape_controls(e.relative_path)));
    }
  }
  for (const auto& e : entries) {
    // Limited to regular files, because a directory commonly has a link count above 1 from "." and
    // its subdirectories.
    if (e.type == PayloadEntry::Type::regular && e.links > 1) {
      return fail(fmt::format("native tray archive extracted a hardlink: {} — refusing to install it.",
                              escape_controls(e.relative_path)));
    }
  }

  NativeTrayPayload payload;
  payload.stage_root = stage_root;
  payload.tray_executable = stage_root + "/" + std::string(kTrayExe);
  struct stat st {};
  // stat follows links, which is harmless to the result here because the loops above have already
  // refused a tree that holds one.
  if (::stat(payload.tray_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(payload.tray_executable.c_str(), X_OK) != 0) {
    return fail("native tray payload is missing executable usr/bin/quillmesh-tray or it is not executable.");
  }
  const std::string cli = stage_root + "/" + std::string(kCliExe);
  // The CLI is optional. One that is present but not executable is not recorded and raises no
  // error here; it is then absent from `owned` below and refused as an unexpected path.
  if (::stat(cli.c_str(), &st) == 0 && S_ISREG(st.st_mode) && is_executable_file(cli)) payload.cli = cli;
  const std::string helper = stage_root + "/" + std::string(kHelperExe);
  if (::stat(helper.c_str(), &st) != 0) {
    // ENOENT means a package without the helper, which is allowed. With another error its presence
    // is unknown, so the payload is refused.
    if (errno != ENOENT) return fail("native tray payload could not inspect usr/bin/quillmesh-uninstall-finalizer.");
  } else if (!S_ISREG(st.st_mode) || !is_executable_file(helper)) {
    return fail(
        "native tray payload contains usr/bin/quillmesh-uninstall-finalizer, but it is not an executable regular "
        "file.");
  } else {
    payload.uninstall_helper = helper;
  }

  int helpers = 0;
  int desktop_entries = 0;
  std::vector<std::string> sizes;
  std::string icon_name;
  std::vector<std::string> repo_files;
  // Each regular file must match one branch; the last two turn what is left into an error.
  // Directories are judged by the `owned` test at the end.
  for (const auto& e : entries) {
    if (e.type != PayloadEntry::Type::regular) continue;
    const std::string& path = e.relative_path;
    if (path == kHelperExe) {
      ++helpers;
    } else if (path == kTrayExe || path == kCliExe) {
      // accepted as they are
    } else if (is_supported_desktop_entry_path(path)) {
      ++desktop_entries;
      payload.desktop_entry = path;
    } else if (is_supported_icon_path(path)) {
      const std::string name(file_name(path));
      const std::string size(*icon_size_of(path));
      // One package uses one of the two icon names throughout; the first icon in sorted order sets
      // it.
      if (!icon_name.empty() && icon_name != name)
        return fail("native tray payload mixes icon names — refusing to install it.");
      if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) {
        return fail(fmt::format("native tray payload contains duplicate icon size {} — refusing to install it.",
                                escape_controls(size)));
      }
      sizes.push_back(size);
      payload.icons.push_back(path);
      icon_name = name;
    } else if (is_repo_file(path, is_rpm)) {
      repo_files.push_back(path);
    } else if (looks_like_tray_icon_path(path)) {
      return fail(fmt::format("native tray payload contains an unsupported icon size: {}", escape_controls(path)));
    } else {
      return fail(fmt::format("native tray payload contains an unexpected file: {}", escape_controls(path)));
    }
  }
  if (desktop_entries != 1) {
    return fail(fmt::format("native tray payload must contain exactly one supported desktop entry (found {}).",
                            desktop_entries));
  }
  if (payload.icons.size() != 3) {
    return fail(fmt::format("native tray payload must contain exactly three supported icons (found {}).",
                            payload.icons.size()));
  }
  if (helpers > 1) {
    return fail(fmt::format("native tray payload must contain at most one uninstall helper (found {}).", helpers));
  }
  // Zero files is fine, as repository metadata is optional. Exactly one would install a source
  // without its key or a key without its source.
  if (!repo_files.empty() && repo_files.size() != 2) {
    return fail(fmt::format("native {} payload contains incomplete repository metadata (found {} of 2 files).",
                            is_rpm ? "rpm" : "deb", repo_files.size()));
  }
  for (const auto& e : entries) {
    if (e.type != PayloadEntry::Type::regular) continue;
    if (e.relative_path == kTrayExe || e.relative_path == kCliExe || e.relative_path == kHelperExe) continue;
    if ((e.mode & 0111) == 0111) {
      return fail(
          fmt::format("native tray payload contains an unexpected executable: {}", escape_controls(e.relative_path)));
    }
  }
  // The paths that the installed package would consist of. Optional parts are added only when they
  // were found, and the loop below measures each entry against this list.
  std::vector<std::string> owned{std::string(kTrayExe), payload.desktop_entry};
  if (payload.cli) owned.emplace_back(kCliExe);
  if (payload.uninstall_helper) owned.emplace_back(kHelperExe);
  owned.insert(owned.end(), payload.icons.begin(), payload.icons.end());
  owned.insert(owned.end(), repo_files.begin(), repo_files.end());
  for (const auto& e : entries) {
    const bool ok = std::any_of(owned.begin(), owned.end(), [&](const std::string& o) {
      // A directory passes as the parent of an owned file: "usr/share" matches through
      // "usr/share/". The slash is needed, or a directory "usr/bin/quillmesh" would pass as the
      // start of "usr/bin/quillmesh-tray". An empty "usr/share/doc" is refused.
      return o == e.relative_path || starts_with(o, e.relative_path + "/");
    });
    if (!ok)
      return fail(fmt::format("native tray payload contains an unexpected path: {}", escape_controls(e.relative_path)));
  }
  return payload;
}

namespace {

// Runs the steps from package to checked payload and returns the first error. It leaves its files
// in `staging` in either case; the caller below removes them on failure.
std::expected<NativeTrayPayload, std::string> extract_and_check(std::string_view kind, const std::string& package,
                                                                const std::string& staging,
                                                                std::string_view prerequisites_hint) {
  if (kind != "deb" && kind != "rpm") return fail(fmt::format("unsupported native tray asset kind: {}", kind));
  const std::string paths = staging + "/paths";
  const std::string details = staging + "/details";
  NativeExtractionSource source{NativeExtractionSource::Kind::deb_dpkg, package};
  if (kind == "deb") {
    const std::string tar_file = staging + "/package.tar";
    // dpkg-deb is preferred: it writes the data archive as a plain tar for the listings, and
    // `source` stays on the package itself for the extraction.
    if (find_program_on_path("dpkg-deb")) {
      if (!run_with_stdout_to_file({"dpkg-deb", "--fsys-tarfile", package}, tar_file)) {
        return fail("could not read the DEB payload — refusing to install it.");
      }
    } else if (find_program_on_path("ar") && find_program_on_path("tar")) {
      constexpr const char* kMessage = "could not read the DEB data archive — refusing to install it.";
      const auto members = run_command_output("ar", {"t", package});
      if (!members || !members->success()) return fail(kMessage);
      std::optional<std::string> member;
      for (const auto line : split_lines(members->out)) {
        // The member's suffix depends on its compression, as in "data.tar.xz", so only the start
        // is compared. "ar p" copies the member as stored, and tar recognises the compression when
        // it reads the file.
        if (starts_with(line, "data.tar")) {
          member = std::string(line);
          break;
        }
      }
      if (!member || !run_with_stdout_to_file({"ar", "p", package, *member}, tar_file)) return fail(kMessage);
      // Extraction must now read the same file that the listings come from, with tar in place of
      // dpkg-deb.
      source = {NativeExtractionSource::Kind::deb_tar, tar_file};
    } else {
      return fail(fmt::format("native DEB install needs dpkg-deb (or ar and tar). Install prerequisites with: {}",
                              prerequisites_hint));
    }
    if (!run_with_stdout_to_file({"tar", "-tf", tar_file}, paths)) {
      return fail("could not list the DEB payload — refusing to install it.");
    }
    if (!run_with_stdout_to_file({"tar", "-tvf", tar_file}, details)) {
      return fail("could not inspect the DEB payload — refusing to install it.");
    }
  } else {
    if (!find_program_on_path("rpm2cpio") || !find_program_on_path("cpio")) {
      return fail(fmt::format(
          "native RPM install needs rpm2cpio (shipped in the rpm package) and cpio. Install prerequisites with: {}",
          prerequisites_hint));
    }
    // The converted archive is kept in a file because three cpio runs read it from the start: two
    // for the listings and one to extract.
    const std::string cpio_file = staging + "/package.cpio";
    if (!run_with_stdout_to_file({"rpm2cpio", package}, cpio_file)) {
      return fail("could not read the RPM payload — refusing to install it.");
    }
    if (!run_with_stdin_and_stdout_files({"cpio", "-it", "--quiet"}, cpio_file, paths)) {
      return fail("could not list the RPM payload — refusing to install it.");
    }
    if (!run_with_stdin_and_stdout_files({"cpio", "-itv", "--quiet"}, cpio_file, details)) {
      return fail("could not inspect the RPM payload — refusing to install it.");
    }
    source = {NativeExtractionSource::Kind::rpm_cpio, cpio_file};
  }
  auto short_listing = read_text_file(paths);
  if (!short_listing) return fail(short_listing.error());
  auto long_listing = read_text_file(details);
  if (!long_listing) return fail(long_listing.error());
  if (auto checked = check_tray_archive_entry(*short_listing, *long_listing); !checked) return fail(checked.error());
  // The flag selects the column layout; with the wrong one the size would be read from another
  // field.
  if (auto sized = check_tray_archive_sizes(*long_listing, kind == "rpm"); !sized) return fail(sized.error());
  const std::string stage_root = staging + "/stage";
  // Created after the listings have passed. The stage should hold nothing but this package, since
  // the final check refuses entries it does not know.
  if (!create_directories(stage_root)) return fail("could not create native tray staging directory.");
  if (auto extracted = extract_native_archive(source, stage_root); !extracted) return fail(extracted.error());
  if (auto normalised = normalise_staged_tree(stage_root); !normalised) return fail(normalised.error());
  return check_native_tray_payload(stage_root, kind == "rpm");
}

}  // namespace

// On success the staging directory must be kept for as long as the payload is used, because its
// paths point into "stage".
std::expected<NativeTrayPayload, std::string> extract_native_tray_payload(std::string_view kind,
                                                                          const std::string& package,
                                                                          const std::string& staging,
                                                                          std::string_view prerequisites_hint) {
  auto payload = extract_and_check(kind, package, staging, prerequisites_hint);
  if (!payload) {
    // Nothing of a refused package stays: the unpacked tree (special files
    // included; links are removed, never followed) and the listings.
    std::error_code ignored;
    // Names that the chosen format never created are simply not there to remove. Errors go to
    // `ignored`, so that the caller gets the reason for the refusal and not a clean-up problem.
    for (const char* name : {"stage", "paths", "details", "package.tar", "package.cpio"}) {
      std::filesystem::remove_all(staging + "/" + name, ignored);
    }
  }
  return payload;
}

}  // namespace qm
