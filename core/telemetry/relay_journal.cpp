// The relay queue's journal.
#include "core/telemetry/relay_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"

namespace qm {

namespace {

constexpr std::uint64_t kHeaderMagic = 0x314a524d51ULL;  // "QMRJ1"
constexpr std::uint32_t kRecordMagic = 0x4952514dU;      // "MQRI"
// The header has a block of its own; records start after it.
constexpr std::uint64_t kRecordsStart = 4096;
// Written out with zeros when the journal is made, so that the records of
// a commit land on allocated blocks and their sync writes no metadata.
constexpr std::uint64_t kPreallocated = std::uint64_t{8} << 20;
// The records not checkpointed yet, at most; past it a commit syncs its
// items one by one, so that a flusher that cannot keep up (a slow disk, a
// stalled upload) does not let the journal grow without end.
constexpr std::uint64_t kMostUncheckpointed = std::uint64_t{64} << 20;
// The free room a disk needs for a journal to be made on it.
constexpr std::uint64_t kLeastFreeForJournal = 16 * kPreallocated;
constexpr std::size_t kHeaderSize = 40;
// Past this many items a checkpoint syncs their file system rather than each file.
constexpr std::size_t kMostItemSyncs = 64;
// {magic, length, round, sequence, checksum, withdrawn}; the checksum
// leaves out the last field, which a commit sets on the record of an item
// it did not queue after all.
constexpr std::size_t kRecordHead = 40;
constexpr std::size_t kWithdrawnAt = 32;

struct Header {
  std::uint64_t round = 0;
  std::uint64_t writer = 0;
  std::uint64_t checkpointed = kRecordsStart;  // records before this offset are durable as files
};

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}
constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ULL;

void put_u64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}
std::uint64_t get_u64(const char* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);
  return v;
}
std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// This process's mark in the rounds it starts: a relay that starts after a
// crash never takes the rounds of the one before for its own.
std::uint64_t own_writer() {
  static const std::uint64_t token = [] {
    std::random_device random;
    std::uint64_t t = (static_cast<std::uint64_t>(random()) << 32) ^ random() ^ static_cast<std::uint64_t>(::getpid());
    return t == 0 ? 1 : t;
  }();
  return token;
}

std::string journal_path(const std::string& dir) { return join_path(join_path(dir, "queue"), "journal"); }

std::optional<Header> read_header(int fd) {
  char buf[kHeaderSize];
  if (!read_exactly_at(fd, 0, buf, sizeof buf)) return std::nullopt;
  if (get_u64(buf) != kHeaderMagic) return std::nullopt;
  if (fnv1a(kFnvStart, std::string_view(buf, 32)) != get_u64(buf + 32)) return std::nullopt;
  Header h;
  h.round = get_u64(buf + 8);
  h.writer = get_u64(buf + 16);
  h.checkpointed = get_u64(buf + 24);
  if (h.checkpointed < kRecordsStart) return std::nullopt;
  return h;
}

bool write_header(int fd, const Header& h) {
  std::string out;
  put_u64(out, kHeaderMagic);
  put_u64(out, h.round);
  put_u64(out, h.writer);
  put_u64(out, h.checkpointed);
  put_u64(out, fnv1a(kFnvStart, out));
  return write_all_at(fd, 0, out);
}

std::uint64_t record_sum(std::uint32_t length, std::uint64_t round, std::uint64_t sequence,
                         std::span<const std::string_view> text) {
  std::string head;
  put_u32(head, length);
  put_u64(head, round);
  put_u64(head, sequence);
  std::uint64_t sum = fnv1a(kFnvStart, head);
  for (const std::string_view piece : text) sum = fnv1a(sum, piece);
  return sum;
}

struct Record {
  std::uint64_t sequence = 0;
  std::string text;
  bool withdrawn = false;
};

// The records of `round` from `from` on, up to the first that does not
// check; `end` is where they end. Without `bodies` (the records of this
// process, which it wrote whole) only their heads are read, and the records
// come back without their texts.
std::vector<Record> read_records(int fd, std::uint64_t round, std::uint64_t from, std::uint64_t& end,
                                 bool bodies = true) {
  std::vector<Record> out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = from;
  while (at + kRecordHead <= size) {
    char head[kRecordHead];
    if (!read_exactly_at(fd, at, head, sizeof head)) break;
    const std::uint32_t length = get_u32(head + 4);
    if (get_u32(head) != kRecordMagic || get_u64(head + 8) != round || at + kRecordHead + length > size) break;
    Record r;
    r.sequence = get_u64(head + 16);
    r.withdrawn = get_u32(head + kWithdrawnAt) != 0;
    if (!bodies) {
      out.push_back(std::move(r));
      at += kRecordHead + length;
      continue;
    }
    r.text.resize(length);
    if (!read_exactly_at(fd, at + kRecordHead, r.text.data(), length)) break;
    const std::string_view piece = r.text;
    if (record_sum(length, round, r.sequence, std::span(&piece, 1)) != get_u64(head + 24)) break;
    out.push_back(std::move(r));
    at += kRecordHead + length;
  }
  end = at;
  return out;
}

// Opens the journal of `dir` if it is the relay's: a regular file of this
// user with no access for others. -1 otherwise, or when `create` is false
// and there is none.
int open_journal(const std::string& dir, bool create) {
  const int fd = ::open(journal_path(dir).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether `path` holds a valid queue item numbered `sequence`.
bool holds_item(const std::string& path, std::uint64_t sequence) {
  auto value = read_relay_json_file(path);
  if (!value || !value->is_object()) return false;
  const json::Value* owner = value->find("owner");
  const json::Value* seq = value->find("sequence");
  const json::Value* payload = value->find("payload");
  return owner && owner->is_string() && owner->as_string() == kRelayQueueOwner && seq && seq->to_u64() == sequence &&
         payload && payload->is_object();
}

// Gives back the items of records a killed relay left: the file of each is
// written again where it is missing or no longer a valid item (the caller syncs
// the names); a file that is not the relay's stays as it is.
RelayResult<void> restore_items(const std::string& dir, const std::vector<Record>& records) {
  for (const Record& r : records) {
    if (r.withdrawn) continue;
    const std::string path = relay_queue_item_path(dir, r.sequence);
    struct stat st {};
    const bool there = ::lstat(path.c_str(), &st) == 0;
    if (there && (!is_private_owned_file(path) || holds_item(path, r.sequence))) continue;
    AtomicWriteOptions options;
    options.mode = 0600;
    options.create_parent = false;
    auto staged = write_temporary_beside(path, r.text, options);
    if (!staged) return std::unexpected(staged.error().to_string());
    if (::rename(staged->c_str(), path.c_str()) != 0) {
      const int saved = errno;
      ::unlink(staged->c_str());
      return std::unexpected(IoError::from_errno(saved, "could not restore " + path).to_string());
    }
  }
  return {};
}

// Syncs the item files numbered `sequences` and then the queue directory.
// Their writing out is started for a batch at once, so that it allocates in
// one go and the syncs after it mostly wait for data already on its way; a
// file that is gone (a repair) is passed over. Unlike a sync of the whole
// file system, this leaves the data of other programs to the kernel, for
// all but a burst.
RelayResult<void> sync_item_files(const std::string& dir, const std::vector<std::uint64_t>& sequences) {
  // A burst's many items are made durable by one sync of their file system
  // instead: a sync each, while the disk is busy, would hold back the
  // uploads that make room in the queue.
  if (sequences.size() > kMostItemSyncs) {
    const int queue = ::open(join_path(dir, "queue").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (queue < 0) return std::unexpected(IoError::from_errno(errno, "could not sync the relay queue").to_string());
    const int rc = ::syncfs(queue);
    const int saved = errno;
    ::close(queue);
    if (rc != 0) return std::unexpected(IoError::from_errno(saved, "could not sync the relay queue").to_string());
    return {};
  }
  constexpr std::size_t kBatch = 256;
  for (std::size_t from = 0; from < sequences.size(); from += kBatch) {
    std::vector<int> fds;
    for (std::size_t i = from; i < std::min(sequences.size(), from + kBatch); ++i) {
      const int fd = ::open(relay_queue_item_path(dir, sequences[i]).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      fds.push_back(fd);
    }
    int failed = 0;
    for (const int fd : fds) {
      if (failed == 0 && !sync_fd(fd, true)) failed = errno;
      ::close(fd);
    }
    if (failed != 0) return std::unexpected(IoError::from_errno(failed, "could not sync the relay queue").to_string());
  }
  if (auto synced = sync_directory(join_path(dir, "queue")); !synced)
    return std::unexpected(synced.error().to_string());
  return {};
}

// Makes the items of records another writer left durable: those a power
// cut lost or broke are written again, and the rest, which may still wait
// in memory for the disk (a relay that was killed), are synced.
RelayResult<void> settle_records(const std::string& dir, const std::vector<Record>& records) {
  QM_TRY(restore_items(dir, records));
  std::vector<std::uint64_t> sequences;
  for (const Record& r : records) {
    if (!r.withdrawn) sequences.push_back(r.sequence);
  }
  return sync_item_files(dir, sequences);
}

}  // namespace

RelayJournalWriter::~RelayJournalWriter() { close(); }

void RelayJournalWriter::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_dir.clear();
}

bool RelayJournalWriter::prepare(const std::string& dir, std::size_t bytes) {
  std::optional<Header> header;
  if (m_fd >= 0 && m_dir == dir) {
    header = read_header(m_fd);
    // Another process took the journal over (a relay that recovered it), or
    // the journal is no longer the queue's (the queue was removed or moved
    // away): this writer starts again.
    struct stat open_st {};
    struct stat named_st {};
    const bool same_file = ::fstat(m_fd, &open_st) == 0 && ::lstat(journal_path(dir).c_str(), &named_st) == 0 &&
                           open_st.st_ino == named_st.st_ino && open_st.st_dev == named_st.st_dev;
    if (!same_file || !header || header->round != m_round || header->writer != own_writer()) close();
  } else {
    close();
  }
  // A journal that could not be made is not tried again by this writer.
  if (m_fd < 0 && m_unusable == dir) return false;
  if (m_fd < 0) {
    const std::string path = journal_path(dir);
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    // A small or nearly full disk keeps its room for the items themselves.
    struct statvfs vfs {};
    if (!existed && (::statvfs(join_path(dir, "queue").c_str(), &vfs) != 0 ||
                     static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < kLeastFreeForJournal)) {
      m_unusable = dir;
      return false;
    }
    const int fd = open_journal(dir, true);
    if (fd < 0) {
      m_unusable = dir;
      return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && static_cast<std::uint64_t>(st.st_size) < kPreallocated) {
      // Zeros, written and synced once, so that later records only overwrite.
      const std::string zeros(1 << 20, '\0');
      for (std::uint64_t at = static_cast<std::uint64_t>(st.st_size) / zeros.size() * zeros.size();
           ok && at < kPreallocated; at += zeros.size()) {
        ok = write_all_at(fd, at, zeros);
      }
      ok = ok && sync_fd(fd) && sync_directory(join_path(dir, "queue"));
    }
    if (!ok) {
      // The room goes back to the items.
      if (!existed) ::unlink(path.c_str());
      ::close(fd);
      m_unusable = dir;
      return false;
    }
    header = read_header(fd);
    if (header) {
      // The records of another writer (a relay that did not end well, or
      // another appender that took the journal over) settle their items
      // before this round leaves them behind.
      std::uint64_t end = 0;
      const std::vector<Record> left = read_records(fd, header->round, header->checkpointed, end);
      if (!left.empty() && !settle_records(dir, left)) {
        ::close(fd);
        return false;
      }
    }
    Header fresh;
    fresh.round = (header ? header->round : 0) + 1;
    fresh.writer = own_writer();
    fresh.checkpointed = kRecordsStart;
    if (!write_header(fd, fresh) || !sync_fd(fd, true)) {
      ::close(fd);
      return false;
    }
    m_fd = fd;
    m_dir = dir;
    m_round = fresh.round;
    m_end = kRecordsStart;
    header = fresh;
  }
  // Everything checkpointed: the next records start the journal again, in
  // a new round, so that it stays within its allocated blocks. The header
  // is synced with the records that follow it.
  if (header->checkpointed >= m_end && m_end > kRecordsStart) {
    Header next = *header;
    next.round = m_round + 1;
    next.checkpointed = kRecordsStart;
    if (!write_header(m_fd, next)) {
      close();
      return false;
    }
    m_round = next.round;
    m_end = kRecordsStart;
    header = next;
  }
  return m_end - header->checkpointed + bytes <= kMostUncheckpointed;
}

IoResult<void> RelayJournalWriter::append(std::span<const RelayJournalItem> items) {
  std::string out;
  std::size_t total = 0;
  for (const RelayJournalItem& item : items) {
    for (const std::string_view piece : item.text) total += piece.size();
  }
  out.reserve(total + items.size() * kRecordHead);
  m_last.clear();
  for (const RelayJournalItem& item : items) {
    m_last.emplace_back(item.sequence, m_end + out.size());
    std::size_t length = 0;
    for (const std::string_view piece : item.text) length += piece.size();
    const auto len32 = static_cast<std::uint32_t>(length);
    put_u32(out, kRecordMagic);
    put_u32(out, len32);
    put_u64(out, m_round);
    put_u64(out, item.sequence);
    put_u64(out, record_sum(len32, m_round, item.sequence, item.text));
    put_u32(out, 0);
    put_u32(out, 0);
    for (const std::string_view piece : item.text) out.append(piece);
  }
  const std::string path = journal_path(m_dir);
  if (!write_all_at(m_fd, m_end, out) || !sync_fd(m_fd, true)) {
    const IoError error = IoError::from_errno(errno, "could not write " + path);
    close();
    return std::unexpected(error);
  }
  m_end += out.size();
  return {};
}

namespace {

// The checkpoint; with `own_too` false only another process's records are settled.
RelayResult<void> checkpoint(const std::string& dir, bool own_too) {
  struct stat st {};
  if (::lstat(journal_path(dir).c_str(), &st) != 0) return {};
  std::uint64_t end = 0;
  Header header;
  int fd = -1;
  std::vector<std::uint64_t> sequences;
  {
    auto lock = acquire_relay_lock(dir);
    if (!lock) return std::unexpected(lock.error());
    fd = open_journal(dir, false);
    if (fd < 0) return {};
    const std::optional<Header> read = read_header(fd);
    if (!read) {
      ::close(fd);
      return {};
    }
    header = *read;
    const bool own = header.writer == own_writer();
    if (own && !own_too) {
      ::close(fd);
      return {};
    }
    const std::vector<Record> records = read_records(fd, header.round, header.checkpointed, end, !own);
    if (records.empty()) {
      ::close(fd);
      return {};
    }
    for (const Record& r : records) {
      if (!r.withdrawn) sequences.push_back(r.sequence);
    }
    if (!own) {
      // Another process's records: its items are checked, given back and
      // synced here, under the lock, and the records are done with.
      auto restored = settle_records(dir, records);
      if (restored) {
        header.checkpointed = end;
        if (!write_header(fd, header) || !sync_fd(fd, true)) {
          restored = std::unexpected(IoError::from_errno(errno, "could not write " + journal_path(dir)).to_string());
        }
      }
      ::close(fd);
      return restored;
    }
  }
  // This relay's own records: their files are there and are synced here,
  // then the queue directory for their names, outside the lock; the
  // appender goes on meanwhile, its new records past `end`.
  if (auto synced = sync_item_files(dir, sequences); !synced) {
    ::close(fd);
    return synced;
  }
  auto lock = acquire_relay_lock(dir);
  if (!lock) {
    ::close(fd);
    return std::unexpected(lock.error());
  }
  RelayResult<void> out;
  const std::optional<Header> now = read_header(fd);
  if (now && now->round == header.round && now->writer == header.writer && now->checkpointed < end) {
    Header marked = *now;
    marked.checkpointed = end;
    if (!write_header(fd, marked) || !sync_fd(fd, true)) {
      out = std::unexpected(IoError::from_errno(errno, "could not write " + journal_path(dir)).to_string());
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

void RelayJournalWriter::withdraw(std::uint64_t sequence) {
  if (m_fd < 0) return;
  for (const auto& [seq, offset] : m_last) {
    if (seq != sequence) continue;
    std::string mark;
    put_u32(mark, 1);
    // Synced, so that no power cut brings back an item the client was told was not queued.
    if (!write_all_at(m_fd, offset + kWithdrawnAt, mark) || !sync_fd(m_fd, true)) close();
    return;
  }
}

RelayResult<void> checkpoint_relay_journal(const std::string& dir) { return checkpoint(dir, true); }

RelayResult<void> settle_left_relay_journal(const std::string& dir) { return checkpoint(dir, false); }

void remove_relay_journal(const std::string& dir) {
  const std::string path = journal_path(dir);
  if (is_private_owned_file(path)) ::unlink(path.c_str());
}

}  // namespace qm
