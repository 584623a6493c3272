// What a change wrote into the files it changes, noted in its journal before
// each file is put in place: the SHA-256 of the bytes (or that the file
// went), the mode a private write replaced or gave back, and the folders it
// made. Other programs write the coding tools' files all day: after a kill,
// the recovery puts a file back only while it still holds exactly what the
// change wrote, and leaves a file changed since as it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/text_digest.hpp"

namespace qm {

// One file a change writes.
struct WrittenFile {
  std::string path;
  // The digest of the bytes put in place; absent when the change removes the file.
  std::optional<Sha256Digest> digest;
  // The mode of the file that a private write replaced, which the record of
  // kept modes keeps for it.
  std::optional<mode_t> kept_mode;
  // The write gave the file its kept mode back (the record forgets it).
  bool mode_given_back = false;
  // The staged file that holds the bytes until they are renamed into place:
  // while it is there, they never were.
  std::string staged;
  friend bool operator==(const WrittenFile&, const WrittenFile&) = default;
};

// What a journal of written files holds: the files in the order they were
// noted (a file written twice appears twice) and the folders made for them.
struct ChangeWrites {
  std::vector<WrittenFile> files;
  std::vector<std::string> folders;
};

// `file` as the JSON members a journal keeps: "path", "sha256" (hex or
// null), and "kept_mode", "mode_given_back" and "staged" when set.
[[nodiscard]] json::Object written_file_members(const WrittenFile& file);

// The file that `value` describes; nothing when it is not such an object.
[[nodiscard]] std::optional<WrittenFile> written_file_from(const json::Value& value);

// Appends one line with `files` and `folders` to the journal of written
// files at `log_path` (created 0600), in one write, before any of them is
// put in place. It is not synced: a line lost to a power loss leaves its
// file "changed since", which a recovery keeps and names, never overwrites.
[[nodiscard]] IoResult<void> append_change_writes(const std::string& log_path, std::span<const WrittenFile> files,
                                                  std::span<const std::string> folders);

// The journal of written files at `log_path`, line by line; a line cut short
// (its writer died while appending it) or not understood is passed over. A
// missing journal holds nothing.
[[nodiscard]] ChangeWrites read_change_writes(const std::string& log_path);

// The SHA-256 of the regular file at `path` (links followed), hashed as it
// is read; nothing when it is missing, not a regular file or unreadable.
[[nodiscard]] std::optional<Sha256Digest> file_sha256(const std::string& path);

// `digest` as 64 lower-case hex digits, and back.
[[nodiscard]] std::string sha256_hex_of(const Sha256Digest& digest);
[[nodiscard]] std::optional<Sha256Digest> sha256_from_hex(std::string_view hex);

}  // namespace qm
