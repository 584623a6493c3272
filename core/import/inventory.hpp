// The inventory of a local directory tree that a recursive import sends to
// the service: one entry per directory entry, each regular file read once
// (hashed, and kept when it is usable text), fingerprints to check the tree
// for changes later, well-known build and tool directories left unentered,
// and the import's caps.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm {

// The counters that the caps are checked against.
struct CapUsage {
  std::uint64_t entry_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_path_bytes = 0;
  std::uint64_t total_decoded_text_bytes = 0;
};

// The caps of one inventory.
inline constexpr std::uint32_t kMaxDirectoryDepth = 32;
inline constexpr std::size_t kMaxPathUtf16Units = 1024;
inline constexpr std::uint64_t kMaxEntryCount = 20'000;
inline constexpr std::uint64_t kMaxTotalPathBytes = 1'048'576;
inline constexpr std::uint64_t kMaxFileCount = 10'000;
inline constexpr std::uint64_t kMaxDecodedTextBytes = 20'971'520;
// Files above this size are neither hashed nor decoded.
inline constexpr std::uint64_t kMaxHashedFileBytes = 15'728'640;
// Usable text of more characters than this is "too_large".
inline constexpr std::size_t kMaxDecodedChars = 1'000'000;

// The state of one path as `lstat` saw it.
struct FileFingerprint {
  struct Time {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::optional<Time> modified;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::string path;

  // Equal state; the path is not compared.
  [[nodiscard]] bool same_state(const FileFingerprint& other) const;
};

// One entry of the inventory.
struct InventoryEntry {
  std::string relative_path;
  std::string entry_type;  // "directory", "regular_file", "symlink" or "special"
  std::uint64_t byte_length = 0;
  std::optional<std::string> raw_content_hash;
  // {"ok": true, "content": ...} or {"ok": false, "reason": ...}; regular files only.
  std::optional<json::Object> decoded_utf8;
};

// Why an inventory could not be taken.
struct ImportRootError {
  enum class Kind : std::uint8_t {
    not_a_directory,
    obsidian_config_directory,
    invalid_path,
    duplicate_path,
    changed_during_collection,
    unreadable,
    cap_exceeded,
  };
  Kind kind = Kind::unreadable;
  std::string cap;  // cap_exceeded: the cap's name

  // The whole-sentence message, without "error: ".
  [[nodiscard]] std::string message() const;
};

// A whole inventory.
struct ImportInventory {
  std::string root;  // canonical
  std::vector<InventoryEntry> entries;
  std::vector<FileFingerprint> fingerprints;
  std::string revision;
  CapUsage caps;
};

// Test hooks of the scan: called with a regular file's full path after its
// bytes were read and before its state is checked again.
struct InventoryHooks {
  std::function<void(const std::string&)> after_file_read;
};

// The fingerprint of `st`, without its path.
[[nodiscard]] FileFingerprint file_fingerprint(const struct stat& st);

// The key under which two relative paths are the same: NFC, then both sharp s
// forms as "ss", A-Z lower-cased and every character from U+00C0 up replaced by
// its full lower-case mapping.
[[nodiscard]] std::string path_match_key(std::string_view text);

// The revision digest of `entries` (64 lower-case hex digits).
[[nodiscard]] std::string inventory_revision(const std::vector<InventoryEntry>& entries);

// Takes the inventory of the directory `path` (not itself a symbolic link).
[[nodiscard]] std::expected<ImportInventory, ImportRootError> collect_import_files(const std::string& path,
                                                                                   const InventoryHooks& hooks = {});

// Takes `fingerprints` again without following links; false when a path is
// gone or its state differs.
[[nodiscard]] bool fingerprints_unchanged(const std::vector<FileFingerprint>& fingerprints);

// "error: " and the message of `error` and a line feed.
[[nodiscard]] std::string import_root_error_line(const ImportRootError& error);

}  // namespace qm
