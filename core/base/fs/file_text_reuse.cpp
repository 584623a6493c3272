// Texts of whole files kept for a second read of the same file.
#include "core/base/fs/file_text_reuse.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"

namespace qm {
namespace {

// Keeps whole file texts in one process-wide list, so that a later read of the same path can skip
// the disk. A text enters only by `offer_file_text` and only while a `FileTextReuse` lives;
// `read_file_reusing` does not offer what it reads itself. The first taker removes the entry, and
// gets the text only if a new `stat` still shows the identity kept with it. One mutex guards the
// scope count and the list, while `stat` calls and file reads run outside it.
struct KeptText {
  std::string path;
  FileIdentity identity;
  std::string text;
  unsigned marks = 0;
};

struct Kept {
  std::mutex mutex;
  int scopes = 0;
  std::vector<KeptText> texts;
};

// Built on first use, which the language makes thread-safe, so the order in which static objects
// start does not matter.
Kept& kept() {
  static Kept instance;
  return instance;
}

}  // namespace

FileIdentity file_identity(const struct stat& st) {
  return FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
                      .mtime_seconds = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      .mtime_nanoseconds = st.st_mtim.tv_nsec};
}

std::optional<FileIdentity> file_identity_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_identity(st);
}

std::optional<FileStamp> file_stamp_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{.identity = file_identity(st),
                   .ctime_seconds = static_cast<std::int64_t>(st.st_ctim.tv_sec),
                   .ctime_nanoseconds = st.st_ctim.tv_nsec};
}

// The comparison is strict: a change time of 100 s 501 ns against a modification time of 100 s 500
// ns passes, but equal times do not, since a further write in that same tick could leave both as
// they are.
bool stamp_shows_content(const FileStamp& stamp) {
  const FileIdentity& id = stamp.identity;
  return stamp.ctime_seconds > id.mtime_seconds ||
         (stamp.ctime_seconds == id.mtime_seconds && stamp.ctime_nanoseconds > id.mtime_nanoseconds);
}

FileTextReuse::FileTextReuse() {
  Kept& k = kept();
  const std::lock_guard lock(k.mutex);
  ++k.scopes;
}

FileTextReuse::~FileTextReuse() {
  // Declared outside the locked block, so the texts swapped into it are freed after the mutex is
  // released.
  std::vector<KeptText> dropped;
  Kept& k = kept();
  {
    const std::lock_guard lock(k.mutex);
    if (--k.scopes == 0) dropped.swap(k.texts);
  }
}

void offer_file_text(const std::string& path, const FileIdentity& identity, std::string text, unsigned marks) {
  Kept& k = kept();
  const std::lock_guard lock(k.mutex);
  if (k.scopes == 0) return;
  for (KeptText& entry : k.texts) {
    // Paths are compared by components, so "a//b" and "a/b" share one entry and the list holds at
    // most one text for a path.
    if (same_path_lexically(entry.path, path)) {
      entry.identity = identity;
      entry.text = std::move(text);
      entry.marks = marks;
      return;
    }
  }
  k.texts.push_back(KeptText{path, identity, std::move(text), marks});
}

namespace {

// The kept text of `path`, when the file still has the identity it was kept with.
std::optional<KeptText> take_kept(const std::string& path) {
  std::optional<KeptText> found;
  {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    for (auto it = k.texts.begin(); it != k.texts.end(); ++it) {
      if (!same_path_lexically(it->path, path)) continue;
      // The entry goes before its identity is checked, so a stale text is lost too and two threads
      // cannot take the same one.
      found = std::move(*it);
      k.texts.erase(it);
      break;
    }
  }
  if (!found) return std::nullopt;
  // Looked at after the text was taken, so that what is served is never
  // older than the file's state at this call.
  const std::optional<FileIdentity> now = file_identity_at(path);
  if (!now || *now != found->identity) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::string> take_file_text(const std::string& path, unsigned* marks) {
  if (marks != nullptr) *marks = 0;
  auto taken = take_kept(path);
  if (!taken) return std::nullopt;
  if (marks != nullptr) *marks = taken->marks;
  return std::move(taken->text);
}

IoResult<std::string> read_file_reusing(const std::string& path, FileIdentity& identity, unsigned* marks) {
  if (marks != nullptr) *marks = 0;
  if (auto taken = take_kept(path)) {
    identity = taken->identity;
    if (marks != nullptr) *marks = taken->marks;
    return std::move(taken->text);
  }
  struct stat st {};
  const std::optional<FileIdentity> now = file_identity_at(path);
  // A file of 1048576 bytes gets the spare room, one of 1048575 gets none; when no regular file
  // was found, the spare is 0 and `read_file` decides the outcome.
  const std::size_t spare = now && now->size >= (off_t{1} << 20) ? kReusedTextSpare : 0;
  QM_TRY_ASSIGN(std::string text, read_file(path, kUnlimitedRead, st, spare));
  // Taken from the status passed to the read, not from `now`: the file may have been replaced
  // between the two.
  identity = file_identity(st);
  return text;
}

}  // namespace qm
