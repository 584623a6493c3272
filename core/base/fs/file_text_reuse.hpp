// Texts of whole files that one command reads more than once: a text read
// (or written) once is kept with the identity of its file, and a later read
// of the same path takes it instead of reading the file again, as long as
// the file still has that identity. A file of megabytes costs more to read
// into fresh memory than anything done with it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.hpp"

namespace qm {

// What tells one state of a file from another without reading it: the
// device, the inode, the size and the time of the last change of content.
// A replaced file is another inode; a file changed in place has another
// modification time (or size).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_seconds = 0;
  long mtime_nanoseconds = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file whose status is `st`.
[[nodiscard]] FileIdentity file_identity(const struct stat& st);

// The identity of the regular file at `path` (links followed); absent when
// there is none.
[[nodiscard]] std::optional<FileIdentity> file_identity_at(const std::string& path);

// A file's identity with the time of its last change of status, taken once
// its content was in place (for a file put in place by a rename: after the
// rename, which changes that time).
struct FileStamp {
  FileIdentity identity;
  std::int64_t ctime_seconds = 0;
  long ctime_nanoseconds = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `path` (links followed); absent when
// there is none.
[[nodiscard]] std::optional<FileStamp> file_stamp_at(const std::string& path);

// Whether a file that still has `stamp` holds the content it had when
// stamped: its status changed after its content last did (its rename came
// in a later clock tick than its last write), so every write since, which
// sets both times to the clock, would have changed its modification time.
[[nodiscard]] bool stamp_shows_content(const FileStamp& stamp);

// While an object of this type exists, offered texts are kept; when the last
// one ends, every kept text goes. Commands that read a large file more than
// once hold one for their whole run.
class FileTextReuse {
 public:
  FileTextReuse();
  ~FileTextReuse();
  FileTextReuse(const FileTextReuse&) = delete;
  FileTextReuse& operator=(const FileTextReuse&) = delete;
};

// Keeps `text`, the whole content of the file at `path` when that file had
// `identity`, for the next `take_file_text` of `path` (replacing what was
// kept for it). Outside a `FileTextReuse` the text is dropped.
// `marks` are bits the offerer sets about the text (what it found the text
// to be), handed to the taker as they are.
void offer_file_text(const std::string& path, const FileIdentity& identity, std::string text, unsigned marks = 0);

// The text kept for `path`, when the file at `path` still has the identity
// it was kept with; the kept text is given away (or dropped, when the file
// changed) either way.
// `marks`, when given, gets the text's marks (0 when none is served).
[[nodiscard]] std::optional<std::string> take_file_text(const std::string& path, unsigned* marks = nullptr);

// Room that `read_file_reusing` leaves after a text of a megabyte or more,
// so that the same memory can later hold a text edited from it.
inline constexpr std::size_t kReusedTextSpare = 64 * 1024;

// As `read_file(path)`, taking the text kept for `path` when there is one
// for the file as it is; `identity` gets the identity of the file the text
// is of.
[[nodiscard]] IoResult<std::string> read_file_reusing(const std::string& path, FileIdentity& identity,
                                                      unsigned* marks = nullptr);

}  // namespace qm
