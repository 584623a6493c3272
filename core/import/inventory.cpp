// The local inventory scan of a recursive import.
#include "core/import/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <utf8proc.h>

#include "core/base/casefold.hpp"
#include "core/import/text_checks.hpp"

namespace qm {
namespace {

using Kind = ImportRootError::Kind;

// The most bytes asked of one read; larger files pass through the same buffer in several rounds.
constexpr std::size_t kReadPiece = 65536;

// Directories with these names are listed and fingerprinted at any depth, but not entered. The
// match is exact, so "Build" is walked.
constexpr std::array<std::string_view, 12> kSkippedDirectories = {".git",  ".obsidian", "node_modules", "dist",
                                                                  "build", "out",       "target",       "coverage",
                                                                  ".next", ".nuxt",     ".turbo",       ".cache"};

// Lower case, without the dot. The table does not choose which files are read; it only decides how
// a file that is not valid UTF-8 is reported.
constexpr std::array<std::string_view, 34> kTextExtensions = {
    "c",   "h",    "cc",   "go",   "js",   "md",   "py",   "rb",   "rs",      "sh",      "ts",  "cpp",
    "css", "csv",  "hpp",  "jsx",  "mdx",  "php",  "sql",  "tsv",  "tsx",     "txt",     "xml", "yml",
    "zsh", "bash", "fish", "html", "java", "json", "toml", "yaml", "graphql", "markdown"};

ImportRootError fail(Kind kind) { return ImportRootError{.kind = kind, .cap = {}}; }
ImportRootError cap_exceeded(std::string_view name) {
  return ImportRootError{.kind = Kind::cap_exceeded, .cap = std::string(name)};
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// Takes what follows the last dot, in lower case: "a.b.MD" gives "md" and matches. A name with no
// dot, or whose only dot comes first, such as ".md", has no extension here.
bool has_text_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

// UTF-16 code units of valid UTF-8 `text`: four-byte sequences count two.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing and lead bytes add one; a lead byte from 0xF0 up
    // adds a second for its surrogate pair. A two-byte "é" thus counts 1 and a four-byte emoji 2.
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

// Whether `path` is `root` or lies below it, component by component.
bool is_under(std::string_view path, std::string_view root) {
  // "/" already ends in the separator, so the general test below would look for a second slash and
  // refuse "/etc".
  if (root == "/") return !path.empty() && path.front() == '/';
  // The character after the prefix must be a slash: with root "/a/b", "/a/b/c" passes and "/a/bc"
  // does not.
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Gives the absolute path with symlinks resolved, or nullopt when it cannot be resolved. realpath
// allocates the result with malloc, hence free as the deleter.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

json::Object decoded_failure(std::string_view reason) {
  return json::Object{{"ok", false}, {"reason", std::string(reason)}};
}

// Shared by all levels of one walk, so the caps and the duplicate keys apply to the whole tree,
// not to one directory. The hooks are borrowed and must outlive the scan.
struct ScanState {
  std::string root;
  std::vector<InventoryEntry> entries;
  std::vector<FileFingerprint> fingerprints;
  std::unordered_set<std::string> keys;
  CapUsage caps;
  const InventoryHooks* hooks = nullptr;
};

// Records an entry whose content is not read, with length 0 and no hash. Of these, only
// directories also get a fingerprint.
void record_inventory_entry(ScanState& state, std::string relative, std::string_view type, const std::string& full,
                            const struct stat& st) {
  state.entries.push_back(InventoryEntry{.relative_path = std::move(relative),
                                         .entry_type = std::string(type),
                                         .byte_length = 0,
                                         .raw_content_hash = std::nullopt,
                                         .decoded_utf8 = std::nullopt});
  if (type == "directory") {
    FileFingerprint fp = file_fingerprint(st);
    fp.path = full;
    state.fingerprints.push_back(std::move(fp));
  }
}

// Reads one regular file and adds its entry and fingerprint. The caller's lstat result is compared
// with the open descriptor before and after reading, then with the path again, so that hash, text
// and fingerprint describe the same state. A mismatch ends the whole scan.
std::expected<void, ImportRootError> record_inventory_file(ScanState& state, std::string relative,
                                                           std::string_view name, const std::string& full,
                                                           const struct stat& st) {
  if (++state.caps.file_count > kMaxFileCount) return std::unexpected(cap_exceeded("file count"));
  const FileFingerprint walked = file_fingerprint(st);
  // O_NOFOLLOW makes the open fail if a symlink has taken the file's place since the lstat, and
  // O_NONBLOCK keeps it from hanging on a FIFO put there.
  const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(fail(Kind::changed_during_collection));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const auto unchanged_fd = [&] {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && file_fingerprint(now).same_state(walked);
  };
  if (!unchanged_fd()) return std::unexpected(fail(Kind::changed_during_collection));

  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  // One piece buffer for the whole walk; only this file's bytes are kept. It
  // is allocated on first use, so that the program's other commands do not
  // pay for it in every thread's static storage at start.
  static thread_local std::unique_ptr<char[]> piece_buffer;
  if (!piece_buffer) piece_buffer = std::make_unique_for_overwrite<char[]>(kReadPiece);
  char* const piece = piece_buffer.get();
  std::string bytes;
  // The reservation is capped, so a huge file does not claim memory for its full size.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(walked.size, kMaxHashedFileBytes) + 1));
  // One byte past the limit is enough to recognise an oversized file: one of exactly the limit
  // ends with a read of 0, a larger one leaves the loop with the extra byte in hand.
  constexpr std::size_t kReadLimit = kMaxHashedFileBytes + 1;
  while (bytes.size() < kReadLimit) {
    const std::size_t want = std::min(kReadPiece, kReadLimit - bytes.size());
    const ssize_t n = ::read(fd, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fail(Kind::changed_during_collection));
    if (n == 0) break;
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece), static_cast<unsigned long long>(n));
    bytes.append(piece, static_cast<std::size_t>(n));
  }
  // Runs between the last read and the rechecks, so a change of size or mode made by the hook is
  // still caught.
  if (state.hooks != nullptr && state.hooks->after_file_read) state.hooks->after_file_read(full);
  if (!unchanged_fd()) return std::unexpected(fail(Kind::changed_during_collection));
  struct stat again {};
  // The descriptor stays on its inode even when the path is renamed or replaced; only a fresh
  // lstat of the path shows that.
  if (::lstat(full.c_str(), &again) != 0 || !file_fingerprint(again).same_state(walked)) {
    return std::unexpected(fail(Kind::changed_during_collection));
  }

  InventoryEntry entry{.relative_path = std::move(relative),
                       .entry_type = "regular_file",
                       .byte_length = static_cast<std::uint64_t>(st.st_size),
                       .raw_content_hash = std::nullopt,
                       .decoded_utf8 = std::nullopt};
  // An oversized file is still listed, with its length but no hash, because only its beginning was
  // read. It does not fail the scan.
  if (bytes.size() > kMaxHashedFileBytes) {
    entry.decoded_utf8 = decoded_failure("too_large");
  } else {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&sha, digest.data());
    // Set before the text checks, so binary and undecodable files carry a hash too.
    entry.raw_content_hash = hex(digest.data(), digest.size());
    if (!json::is_valid_utf8(bytes)) {
      // The name decides the reason: the same bad bytes are "invalid_utf8" in "notes.md" but
      // "binary" in "photo.png".
      entry.decoded_utf8 = decoded_failure(has_text_extension(name) ? "invalid_utf8" : "binary");
    } else if (has_binary_character(bytes)) {
      entry.decoded_utf8 = decoded_failure("binary");
    } else if (utf8_char_count(bytes) > kMaxDecodedChars) {
      entry.decoded_utf8 = decoded_failure("too_large");
    } else {
      // Only text that is kept counts, in bytes, and it must be added before `bytes` is moved
      // below. Unlike the limits for a single file, passing this one ends the scan.
      state.caps.total_decoded_text_bytes += bytes.size();
      if (state.caps.total_decoded_text_bytes > kMaxDecodedTextBytes) {
        return std::unexpected(cap_exceeded("20 MiB total decoded text"));
      }
      entry.decoded_utf8 = json::Object{{"ok", true}, {"content", std::move(bytes)}};
    }
  }
  state.entries.push_back(std::move(entry));
  FileFingerprint fp = walked;
  fp.path = full;
  state.fingerprints.push_back(std::move(fp));
  return {};
}

// Walks one directory depth first: all names are read and the handle closed, then they are
// checked, sorted and visited. Closing first means that deep trees do not hold a descriptor per
// level. The root has depth 0 and an empty `relative_dir`; the first error passes up through every
// level.
std::expected<void, ImportRootError> build_local_inventory(ScanState& state, const std::string& dir,
                                                           const std::string& relative_dir, std::uint32_t depth) {
  if (depth > kMaxDirectoryDepth) return std::unexpected(cap_exceeded("directory depth"));
  std::vector<std::string> names;
  {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return std::unexpected(fail(Kind::unreadable));
    for (;;) {
      // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* item = ::readdir(handle);
      if (item == nullptr) {
        // Saved first, since closedir may overwrite errno.
        const int err = errno;
        ::closedir(handle);
        if (err != 0) return std::unexpected(fail(Kind::unreadable));
        break;
      }
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
  }
  for (const std::string& name : names) {
    if (name.empty() || !json::is_valid_utf8(name) || name.find('\\') != std::string::npos ||
        name.find('/') != std::string::npos) {
      return std::unexpected(fail(Kind::invalid_path));
    }
  }
  // readdir promises no order; sorting makes the walk, and which error is met first, repeatable
  // for the same content.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    if (!is_under(full, state.root)) return std::unexpected(fail(Kind::invalid_path));
    std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    if (utf16_units(relative) > kMaxPathUtf16Units) return std::unexpected(cap_exceeded("path length"));
    // Counted before the type is known, so directories, symlinks and special files use up this cap
    // as well.
    if (++state.caps.entry_count > kMaxEntryCount) return std::unexpected(cap_exceeded("entry count"));
    state.caps.total_path_bytes += relative.size();
    if (state.caps.total_path_bytes > kMaxTotalPathBytes) return std::unexpected(cap_exceeded("total path bytes"));
    // The key covers the whole relative path: "a/x" and "b/x" can coexist, while "a/é" written
    // composed and decomposed collides.
    if (!state.keys.insert(path_match_key(relative)).second) return std::unexpected(fail(Kind::duplicate_path));

    struct stat st {};
    // lstat does not follow links, so a symlink is seen as itself. A name that was just listed but
    // is now gone counts as a change.
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected(fail(Kind::changed_during_collection));
    if (S_ISDIR(st.st_mode)) {
      const auto resolved = canonical(full);
      if (!resolved) return std::unexpected(fail(Kind::changed_during_collection));
      // The root is canonical and each level above was checked, so a different result means that
      // some component now leads elsewhere.
      if (*resolved != full || !is_under(*resolved, state.root)) return std::unexpected(fail(Kind::invalid_path));
      // Copied because the next call moves `relative` away, and the descent still needs it.
      const std::string sub_relative = relative;
      record_inventory_entry(state, std::move(relative), "directory", full, st);
      if (std::find(kSkippedDirectories.begin(), kSkippedDirectories.end(), name) == kSkippedDirectories.end()) {
        auto scanned = build_local_inventory(state, full, sub_relative, depth + 1);
        if (!scanned) return scanned;
      }
    } else if (S_ISREG(st.st_mode)) {
      auto recorded = record_inventory_file(state, std::move(relative), name, full, st);
      if (!recorded) return recorded;
    } else if (S_ISLNK(st.st_mode)) {
      record_inventory_entry(state, std::move(relative), "symlink", full, st);
    } else {
      // FIFOs, sockets and devices are listed but never opened.
      record_inventory_entry(state, std::move(relative), "special", full, st);
    }
  }
  return {};
}

}  // namespace

// The path is left out, so a fingerprint taken through a descriptor can be compared with one taken
// by name. The inode reveals a replaced file even when size and time agree.
bool FileFingerprint::same_state(const FileFingerprint& other) const {
  return modified == other.modified && size == other.size && device == other.device && inode == other.inode &&
         mode == other.mode;
}

std::string ImportRootError::message() const {
  switch (kind) {
    case Kind::not_a_directory:
      return "recursive import path must be a readable directory and must not be a symlink.";
    case Kind::obsidian_config_directory:
      return "recursive import path must not be an Obsidian `.obsidian/` configuration directory; import the vault "
             "root instead.";
    case Kind::invalid_path:
      return "the directory contains an invalid or non-UTF-8 inventory path.";
    case Kind::duplicate_path:
      return "the directory contains duplicate paths after Unicode and case normalization.";
    case Kind::changed_during_collection:
      return "the directory changed during inventory collection; retry the plan command.";
    case Kind::unreadable:
      return "the directory inventory could not be read.";
    case Kind::cap_exceeded:
      // With `cap` "file count" this reads "the directory exceeds the file count cap; ...".
      return "the directory exceeds the " + cap + " cap; reduce the selected content and retry.";
  }
  return "the directory inventory could not be read.";
}

std::string import_root_error_line(const ImportRootError& error) { return "error: " + error.message() + "\n"; }

FileFingerprint file_fingerprint(const struct stat& st) {
  FileFingerprint fp;
  // Nanoseconds outside 0 to 999999999 leave `modified` at its default.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    fp.modified = FileFingerprint::Time{.seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                        .nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  fp.size = static_cast<std::uint64_t>(st.st_size);
  fp.device = static_cast<std::uint64_t>(st.st_dev);
  fp.inode = static_cast<std::uint64_t>(st.st_ino);
  fp.mode = static_cast<std::uint32_t>(st.st_mode);
  return fp;
}

// Composes to NFC before folding, so that spellings differing in composition or case share a key.
// The copy supplies the terminating NUL that utf8proc_NFC needs; if normalization fails, the text
// is folded as it stands.
std::string path_match_key(std::string_view text) {
  const std::string input(text);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(input.c_str())), &std::free);
  if (!nfc) return casefold_name(text);
  return casefold_name(reinterpret_cast<const char*>(nfc.get()));
}

// Hashes a JSON text built by hand from the entries in the order given, so callers must sort them
// first. Field order and spacing are part of the hashed bytes: altering either changes every
// revision. Content enters through its hash, and modification times do not enter at all.
std::string inventory_revision(const std::vector<InventoryEntry>& entries) {
  std::string text;
  text.reserve(entries.size() * 160 + 2);
  text.push_back('[');
  bool first = true;
  for (const InventoryEntry& entry : entries) {
    if (!first) text.push_back(',');
    first = false;
    text += "{\"relative_path\":";
    json::write_string(path_match_key(entry.relative_path), text);
    text += ",\"entry_type\":";
    json::write_string(entry.entry_type, text);
    text += ",\"byte_length\":";
    text += std::to_string(entry.byte_length);
    text += ",\"raw_content_hash\":";
    if (entry.raw_content_hash) {
      json::write_string(*entry.raw_content_hash, text);
    } else {
      text += "null";
    }
    text += ",\"decode_status\":";
    // Three outcomes: "text" for decoded files, "non_text" for files with a failure reason, and
    // null for entries that were never read.
    const json::Value* ok = entry.decoded_utf8 ? entry.decoded_utf8->find("ok") : nullptr;
    if (ok != nullptr && ok->is_bool()) {
      text += ok->as_bool() ? "\"text\"" : "\"non_text\"";
    } else {
      text += "null";
    }
    text.push_back('}');
  }
  text.push_back(']');
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return hex(digest.data(), digest.size());
}

// Resolves the root, walks it, then sorts, hashes and hands over the result. On an error the
// partial state is dropped and only the error is returned.
std::expected<ImportInventory, ImportRootError> collect_import_files(const std::string& path,
                                                                     const InventoryHooks& hooks) {
  struct stat st {};
  // lstat here refuses a symlink to a directory; after realpath the link would no longer be
  // visible.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fail(Kind::not_a_directory));
  }
  const auto root = canonical(path);
  // Refills `st` from the canonical path, which the root's fingerprint below uses.
  if (!root || ::lstat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fail(Kind::not_a_directory));
  }
  std::string_view rest(*root);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // Compared by whole component, so "/v/.obsidian/x" is refused and "/v/.obsidian-old" is not.
    // Below the root, such a directory is merely listed and skipped.
    if (component == ".obsidian") return std::unexpected(fail(Kind::obsidian_config_directory));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  ScanState state;
  state.root = *root;
  state.hooks = &hooks;
  FileFingerprint root_fp = file_fingerprint(st);
  root_fp.path = *root;
  state.fingerprints.push_back(std::move(root_fp));
  auto scanned = build_local_inventory(state, *root, "", 0);
  if (!scanned) return std::unexpected(scanned.error());
  // Walk order is not path order: the walk gives "a", "a/x", "a.txt", but "." sorts before "/", so
  // the sorted list is "a", "a.txt", "a/x".
  std::stable_sort(state.entries.begin(), state.entries.end(),
                   [](const InventoryEntry& a, const InventoryEntry& b) { return a.relative_path < b.relative_path; });
  ImportInventory inventory;
  inventory.root = std::move(state.root);
  // Must come before the entries are moved out on the next line.
  inventory.revision = inventory_revision(state.entries);
  inventory.entries = std::move(state.entries);
  inventory.fingerprints = std::move(state.fingerprints);
  inventory.caps = state.caps;
  return inventory;
}

// Checks the recorded paths again and stops at the first mismatch; an empty list passes. A file
// added to a walked directory shows through that directory's modification time, since the new file
// has no fingerprint of its own.
bool fingerprints_unchanged(const std::vector<FileFingerprint>& fingerprints) {
  for (const FileFingerprint& fp : fingerprints) {
    struct stat st {};
    if (::lstat(fp.path.c_str(), &st) != 0 || !file_fingerprint(st).same_state(fp)) return false;
  }
  return true;
}

}  // namespace qm
