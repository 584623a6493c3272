// The journal of what a change wrote, and the digest of a file on disk.
#include "core/clients/edit/change_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>

#include "core/base/fs/atomic_file.hpp"

namespace qm {
namespace {

// A journal of written files stays small (a line per commit of a change);
// one that grew past this is not read whole.
constexpr std::size_t kMaxLogBytes = std::size_t{16} << 20;

// Takes exactly four octal digits, the form written_file_members writes: "0644" gives 0644, while
// "644" is refused for its length and "0888" because parsing stops after the first digit.
std::optional<mode_t> mode_from(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  if (ec != std::errc() || end != text.data() + text.size() || value > 07777) return std::nullopt;
  return static_cast<mode_t>(value);
}

}  // namespace

std::string sha256_hex_of(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // High half first: the byte 0xAF becomes "af", which sha256_from_hex reads back as (10 << 4) |
    // 15 = 175.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::optional<Sha256Digest> sha256_from_hex(std::string_view hex) {
  Sha256Digest digest{};
  // This check keeps the indexes 2 * i and 2 * i + 1 below within the text.
  if (hex.size() != digest.size() * 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Upper-case digits are refused too, as sha256_hex_of never writes them.
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>((high << 4) | low);
  }
  return digest;
}

json::Object written_file_members(const WrittenFile& file) {
  json::Object out;
  out["path"] = json::Value(file.path);
  // A removal is written as an explicit null, so the reader can tell it from an entry whose
  // "sha256" is missing, which it refuses.
  out["sha256"] = file.digest ? json::Value(sha256_hex_of(*file.digest)) : json::Value(nullptr);
  // Padded to the four digits mode_from requires: a mode of 0 becomes "0000". The mask drops the
  // file type bits.
  if (file.kept_mode) out["kept_mode"] = json::Value(fmt::format("{:04o}", *file.kept_mode & 07777));
  if (file.mode_given_back) out["mode_given_back"] = json::Value(true);
  if (!file.staged.empty()) out["staged"] = json::Value(file.staged);
  return out;
}

std::optional<WrittenFile> written_file_from(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const json::Value* path = object->find("path");
  const json::Value* digest = object->find("sha256");
  if (path == nullptr || !path->is_string() || path->as_string().empty() || digest == nullptr) return std::nullopt;
  WrittenFile file;
  file.path = std::string(path->as_string());
  if (digest->is_string()) {
    file.digest = sha256_from_hex(digest->as_string());
    // A malformed digest refuses the whole entry: left absent, it would read as a removal.
    if (!file.digest) return std::nullopt;
  } else if (!digest->is_null()) {
    return std::nullopt;
  }
  // The members from here on are optional: one that is missing or of the wrong type leaves its
  // default and does not cost the entry.
  if (const json::Value* mode = object->find("kept_mode"); mode != nullptr && mode->is_string()) {
    file.kept_mode = mode_from(mode->as_string());
  }
  if (const json::Value* back = object->find("mode_given_back"); back != nullptr && back->is_bool()) {
    file.mode_given_back = back->as_bool();
  }
  if (const json::Value* staged = object->find("staged"); staged != nullptr && staged->is_string()) {
    file.staged = std::string(staged->as_string());
  }
  return file;
}

IoResult<void> append_change_writes(const std::string& log_path, std::span<const WrittenFile> files,
                                    std::span<const std::string> folders) {
  json::Array listed;
  for (const WrittenFile& file : files) listed.push_back(json::Value(written_file_members(file)));
  json::Array made;
  for (const std::string& folder : folders) made.push_back(json::Value(folder));
  json::Object line;
  line["files"] = json::Value(std::move(listed));
  if (!folders.empty()) line["folders"] = json::Value(std::move(made));
  // The line feed comes last because read_change_writes takes a line as complete only once it
  // finds one.
  const std::string text = json::write_compact(json::Value(std::move(line))) + "\n";
  // O_APPEND puts the line after what earlier commits noted, and O_NOFOLLOW makes the open fail
  // when the journal's name is a symbolic link.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "could not open " + log_path));
  // The result is held so that the descriptor is closed on failure too; commit_changes puts
  // nothing in place when this fails.
  auto written = write_all_to_fd(fd, text, log_path);
  ::close(fd);
  return written;
}

ChangeWrites read_change_writes(const std::string& log_path) {
  ChangeWrites out;
  const auto text = read_file(log_path, kMaxLogBytes);
  // Any failed read ends here, not just that of a missing journal, and the caller cannot tell them
  // apart from an empty one.
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A line without its line feed was cut short as it was appended.
    if (end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    // Moved past the line before it is parsed, so that the `continue` below goes on to the next
    // line instead of meeting the same one forever.
    rest.remove_prefix(end + 1);
    const auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    if (const json::Value* files = parsed->find("files"); files != nullptr && files->is_array()) {
      for (const json::Value& item : files->as_array()) {
        // An entry that is refused is dropped alone; the others on its line still count.
        if (auto file = written_file_from(item)) out.files.push_back(std::move(*file));
      }
    }
    if (const json::Value* folders = parsed->find("folders"); folders != nullptr && folders->is_array()) {
      for (const json::Value& item : folders->as_array()) {
        if (item.is_string() && !item.as_string().empty()) out.folders.emplace_back(item.as_string());
      }
    }
  }
  return out;
}

std::optional<Sha256Digest> file_sha256(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<Sha256Digest> digest;
  // Checked on the open descriptor, so the file tested is the one read, even if the name changes
  // hands meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    Sha256 hasher;
    std::vector<unsigned char> buffer(std::size_t{1} << 20);
    bool failed = false;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    // A read that failed midway gives no digest rather than that of a prefix; holds_written then
    // finds no match and the file is left alone. An empty file still gets a digest, that of zero
    // bytes.
    if (!failed) digest = hasher.finish();
  }
  ::close(fd);
  return digest;
}

}  // namespace qm
