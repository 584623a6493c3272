// The relay queue. Appends hold the relay lock for their whole
// read-modify-write.
#include "core/telemetry/relay_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_moves.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"

namespace qm {

void RelayDropBatch::add(std::string_view reason, std::string_view detail) {
  const std::lock_guard lock(m_mutex);
  ++m_added;
  for (RelayDrop& drop : m_drops) {
    if (drop.reason == reason) {
      ++drop.count;
      drop.detail = std::string(detail);
      return;
    }
  }
  m_drops.push_back({std::string(reason), 1, std::string(detail)});
}

std::vector<RelayDrop> RelayDropBatch::take() {
  const std::lock_guard lock(m_mutex);
  return std::exchange(m_drops, {});
}

void RelayDropBatch::put_back(const std::vector<RelayDrop>& drops) {
  // Under the mutex: merged into what came meanwhile, without counting as new.
  for (const RelayDrop& back : drops) {
    const auto same =
        std::find_if(m_drops.begin(), m_drops.end(), [&](const RelayDrop& drop) { return drop.reason == back.reason; });
    if (same == m_drops.end()) {
      m_drops.push_back(back);
    } else {
      same->count += back.count;
    }
  }
}

RelayResult<void> RelayDropBatch::commit(const std::string& dir) {
  // One commit at a time, so that what a finished commit counted is known
  // to be every drop added before it took them.
  std::unique_lock lock(m_mutex);
  m_committed_cv.wait(lock, [&] { return !m_committing; });
  if (m_drops.empty()) return {};
  m_committing = true;
  std::vector<RelayDrop> drops = std::exchange(m_drops, {});
  const std::uint64_t through = m_added;
  lock.unlock();
  auto written = update_relay_counters(dir, drops);
  lock.lock();
  m_committing = false;
  m_last_commit = std::chrono::steady_clock::now();
  if (written) {
    m_counted = std::max(m_counted, through);
  } else {
    put_back(drops);
    m_failed = std::max(m_failed, through);
    m_failure = written.error();
  }
  m_committed_cv.notify_all();
  return written;
}

RelayResult<void> RelayDropBatch::sync(const std::string& dir) {
  std::uint64_t mine = 0;
  {
    const std::lock_guard lock(m_mutex);
    mine = m_added;
  }
  for (bool tried = false;; tried = true) {
    {
      std::unique_lock lock(m_mutex);
      m_committed_cv.wait(lock, [&] { return !m_committing; });
      if (m_counted >= mine) return {};
      // Another caller's write took them and failed; they wait in the batch,
      // and this caller tries once more before it gives up.
      if (m_failed >= mine && tried) return std::unexpected(m_failure);
      // The drops of the next moment share this write: a flood of refusals
      // costs a few writes a second, and leaves the relay lock to the
      // uploads that make room.
      const auto due = m_last_commit + kSyncSpacing;
      if (std::chrono::steady_clock::now() < due) {
        m_committed_cv.wait_until(lock, due, [&] { return m_counted >= mine; });
        if (m_counted >= mine) return {};
        if (m_committing) continue;
      }
    }
    if (auto done = commit(dir); !done) return done;
  }
}

std::uint64_t relay_queue_capacity(const json::Object& config) {
  return relay_u64_member(config, "maxQueueEvents").value_or(kDefaultMaxQueueEvents);
}

namespace {

using AppendResults = std::vector<RelayResult<RelayAppendOutcome>>;

using Clock = std::chrono::steady_clock;
// How long a listing that found the queue full stands for the next commits.
constexpr auto kFullRecheck = std::chrono::milliseconds(50);

// Under what a full queue's refusal is counted: a drop, or a request its
// exporter was asked to send again.
struct OverflowCount {
  std::string_view reason;
  std::string_view detail;
};
constexpr OverflowCount kOverflowDropped{kRelayOverflowReason, kRelayOverflowDetail};
constexpr OverflowCount kOverflowRetryAsked{kRelayRetryAskedReason, kRelayRetryAskedDetail};

// state.json as it is now; st_ino 0 when it is absent.
struct stat state_stat(const std::string& dir) {
  struct stat now {};
  if (::lstat(join_path(dir, "state.json").c_str(), &now) != 0) now = {};
  return now;
}

// Whether `<dir>/state.json` is still the file the last commit read: nobody
// wrote, replaced or removed it since.
bool still_known(const std::string& dir, const RelayQueueAppender::Known& known) {
  if (!known.valid) return false;
  const struct stat now = state_stat(dir);
  const struct stat& seen = known.seen;
  if (now.st_ino == 0 || seen.st_ino == 0) return now.st_ino == seen.st_ino;
  return S_ISREG(now.st_mode) && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
         now.st_size == seen.st_size && now.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec && now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

struct QueueTally {
  std::uint64_t next = 1;
  std::uint64_t count = 0;
};

// The next sequence and the item count from a listing: past `nextSequence`
// and past every listed item, so that a lost or stale state never hands out
// the number of an item still queued.
RelayResult<QueueTally> tally_queue(const std::string& dir, const json::Object& state) {
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  QueueTally tally;
  tally.next = relay_u64_member(state, "nextSequence").value_or(1);
  if (!items->empty()) tally.next = std::max(tally.next, items->back().sequence + 1);
  tally.count = items->size();
  // A writer killed while staging this number left its temporary behind.
  (void)remove_stale_temporaries(relay_queue_item_path(dir, tally.next));
  return tally;
}

// Runs `work(0)` .. `work(n - 1)`, on lent threads where there are some.
using RelayParallel = std::function<void(std::size_t n, const std::function<void(std::size_t)>& work)>;

// One item of a commit: where its result goes, its number, its payload as
// written and how its write ended.
struct StagedItem {
  std::size_t index = 0;
  std::uint64_t sequence = 0;
  std::string_view payload;  // the canonical text of the payload object, owned by its caller
  std::string queued_at;
  IoResult<void> written;
  int fd = -1;         // the synced unnamed file, while it waits to be linked
  std::string temp;    // or the synced named temporary where unnamed files cannot be had
  int prestaged = -1;  // an unnamed file that holds the text before the payload's end already
};

// A payload to queue: its canonical text, owned by its caller, and the
// unnamed file its caller wrote the item's text up to the payload's end
// into, or -1. A commit takes over the file.
struct RelayPayload {
  std::string_view text;
  int prestaged = -1;
};

// The canonical text of a queue item, {owner, payload, queuedAt,
// schemaVersion, sequence} with keys in order and one final line feed, is
// the text before the payload, the payload's text (written once before the
// commit and outside the lock, and written out from where it lies) and the
// text after it.
const std::string& relay_item_head() {
  static const std::string head =
      R"({"owner":)" + serialize_relay_json(json::Value(std::string(kRelayQueueOwner))) + R"(,"payload":)";
  return head;
}
std::string relay_item_tail(const StagedItem& item) {
  std::string out = R"(,"queuedAt":)";
  out += serialize_relay_json(json::Value(item.queued_at));
  out += R"(,"schemaVersion":)";
  out += serialize_relay_json(json::Value(std::string(kRelaySchemaVersion)));
  out += R"(,"sequence":)";
  out += serialize_relay_json(json::Value(static_cast<unsigned long long>(item.sequence)));
  out += "}\n";
  return out;
}

// Whether unnamed files (O_TMPFILE) can be made and linked in the queue
// directory; false once a file system refused either, for the rest of the
// process.
std::atomic<bool> g_unnamed_files{true};

// Whether to try an unnamed file. The test hook QM_RELAY_TEST_NAMED_TEMPORARIES
// stages every item the way a file system without unnamed files does.
bool unnamed_files_usable() {
#if defined(QM_TEST_HOOKS)
  if (std::getenv("QM_RELAY_TEST_NAMED_TEMPORARIES") != nullptr) return false;
#endif
  return g_unnamed_files.load(std::memory_order_relaxed);
}

// The whole text of an item, in the three pieces it is written from.
std::array<std::string_view, 3> relay_item_text(const StagedItem& item, const std::string& tail) {
  return {relay_item_head(), item.payload, tail};
}

// Writes every byte of the item to `fd`, gives it mode 0600 and syncs it;
// `what` names the file in the error. A prestaged file gets only the rest of
// the item after the payload.
IoResult<void> write_and_sync(int fd, const StagedItem& item, bool prestaged, const std::string& what) {
  if (::fchmod(fd, 0600) != 0) return std::unexpected(IoError::from_errno(errno, "could not write " + what));
  const std::string tail = relay_item_tail(item);
  const std::array<std::string_view, 3> whole = relay_item_text(item, tail);
  const std::span<const std::string_view> pieces =
      prestaged ? std::span<const std::string_view>(whole).last(1) : std::span<const std::string_view>(whole);
  if (auto written = write_all_to_fd(fd, pieces, what); !written) return written;
  if (!sync_fd(fd)) return std::unexpected(IoError::from_errno(errno, "could not write " + what));
  return {};
}

// Writes one item complete and synced to a file without a name in the
// queue directory, which a crash leaves nothing of; where the file system
// has no such files, to a named temporary beside its name.
void write_staged_temp(const std::string& dir, StagedItem& item) {
  const std::string path = relay_queue_item_path(dir, item.sequence);
  // Completes the unnamed file `fd` and keeps it for the link, or closes it.
  const auto finish_unnamed = [&](int fd, bool prestaged) {
    item.written = write_and_sync(fd, item, prestaged, path);
    if (!item.written) {
      ::close(fd);
      return;
    }
    item.fd = fd;
  };
  if (item.prestaged >= 0) return finish_unnamed(std::exchange(item.prestaged, -1), true);
  if (unnamed_files_usable()) {
    const int fd = ::open(parent_path(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) return finish_unnamed(fd, false);
    // Unnamed files are not to be had here (an old kernel takes the flag
    // for O_DIRECTORY); anything else, such as a full disk, the named
    // temporary meets as well and reports.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) g_unnamed_files = false;
  }
  // The atomic writer's synced temporary, which its sweep removes when a
  // killed writer leaves it behind.
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = false;
  const std::string tail = relay_item_tail(item);
  auto staged = write_temporary_beside(path, relay_item_text(item, tail), options);
  if (!staged) {
    item.written = std::unexpected(std::move(staged).error());
    return;
  }
  item.temp = std::move(*staged);
  item.written = {};
}

// Publishes the synced item under its name, or fails with EEXIST when the
// name is taken; the temporary goes in every case.
void link_staged_item(const std::string& dir, StagedItem& item) {
  const std::string path = relay_queue_item_path(dir, item.sequence);
  if (item.fd >= 0) {
    const std::string self = fmt::format("/proc/self/fd/{}", item.fd);
    const int linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    const int saved = errno;
    ::close(item.fd);
    item.fd = -1;
    if (linked == 0) return;
    if (saved == EEXIST || saved == ENOSPC || saved == EDQUOT || saved == EIO) {
      item.written = std::unexpected(IoError::from_errno(saved, "could not create " + path));
      return;
    }
    // The file cannot be linked from its descriptor here (no /proc, a
    // file system or sandbox that refuses it): this item and every later
    // one are written to a named temporary instead.
    g_unnamed_files = false;
    write_staged_temp(dir, item);
    if (!item.written) return;
  }
  // A second name publishes the complete file under its own, or fails when
  // the name is taken; the temporary name goes in both cases.
  const IoResult<void> linked = link_file(item.temp, path);
  ::unlink(item.temp.c_str());
  item.temp.clear();
  if (!linked) item.written = std::unexpected(IoError::from_errno(linked.error().code, "could not create " + path));
}

// Writes the text of an item up to the end of `payload` to an unnamed file
// in the queue directory and starts its writing out to the disk, so that a
// commit only adds the few bytes that depend on the item's number and syncs
// it; -1 where there is no such file, and the commit writes it all.
int prestage_relay_item(const std::string& dir, std::string_view payload) {
  if (!unnamed_files_usable()) return -1;
  const int fd = ::open(join_path(dir, "queue").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::array<std::string_view, 2> pieces{relay_item_head(), payload};
  if (!write_all_to_fd(fd, pieces, "an unnamed queue file")) {
    ::close(fd);
    return -1;
  }
  // Only a start: the commit's sync waits for it and makes it durable.
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

// Writes every item of a commit, each complete and synced before it is
// linked under its number, never over an existing file. The files are
// written and synced on the threads `run` lends (the appender's waiting
// callers), so that their syncs run together and one commit costs about
// one flush of the disk however many items it holds; they are then linked
// in the order of their numbers, so the flusher never meets a later item
// before an earlier one of the same commit.
void stage_relay_items(const std::string& dir, std::span<StagedItem> items, const RelayParallel* run) {
  const auto one = [&](std::size_t i) { write_staged_temp(dir, items[i]); };
  if (run && items.size() > 1) {
    (*run)(items.size(), one);
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) one(i);
  }
  for (StagedItem& item : items) {
    if (item.written) link_staged_item(dir, item);
  }
}

// Queues `payloads` in one hold of the relay lock: one listing unless
// `known` vouches for the last one, every item linked under a fresh number,
// then one queue directory sync. Without `known` (a single append) or with
// drops to count, the state is written too, and a failed state write takes
// every item of the commit back.
AppendResults commit_relay_items(const std::string& dir, const json::Object& config,
                                 std::span<const RelayPayload> payloads, RelayDropBatch* batch,
                                 RelayQueueAppender::Known* known, const RelayParallel* run,
                                 const OverflowCount& overflow) {
  // The prestaged files that no item takes (a drop, a failure) are closed
  // when the commit ends, which frees them.
  std::vector<int> unused;
  unused.reserve(payloads.size());
  for (const RelayPayload& p : payloads) unused.push_back(p.prestaged);
  struct CloseUnused {
    std::vector<int>& fds;
    ~CloseUnused() {
      for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  } close_unused{unused};
  const auto fail_all = [&](const std::string& error) {
    if (known) known->valid = false;
    return AppendResults(payloads.size(), std::unexpected(error));
  };
  auto lock = acquire_relay_lock(dir);
  if (!lock) return fail_all(lock.error());
  const std::string queue = join_path(dir, "queue");
  json::Object state;
  QueueTally tally;
  bool listed = false;
  // A queue directory removed since the last commit (a repair, a user) is
  // made again below, as on a first append.
  struct stat queue_st {};
  const bool queue_there = ::lstat(queue.c_str(), &queue_st) == 0 && S_ISDIR(queue_st.st_mode);
  // The deletions of this process since the last listing made that much
  // room; none runs now, as each holds the lock.
  const std::uint64_t deletions = relay_queue_deletions(dir);
  const auto kept_tally = [&]() -> QueueTally {
    const std::uint64_t gone = deletions - known->deletions;
    return {known->next, known->count - std::min(known->count, gone)};
  };
  // The state changed, but only as the writers of this process change it
  // (the flusher's counts, numbers past the items already numbered here,
  // the drop counts): no other process appended, since an append records
  // a number past every item it saw, these included.
  const auto changed_only_here = [&](const json::Object& loaded) {
    return relay_u64_member(loaded, "nextSequence").value_or(1) <= known->next;
  };
  bool kept = false;
  if (known && queue_there && still_known(dir, *known)) {
    state = known->state;
    kept = true;
  } else if (known && known->valid && queue_there && state_stat(dir).st_ino != 0) {
    auto loaded = load_relay_state(dir);
    if (loaded && changed_only_here(*loaded)) {
      state = std::move(*loaded);
      kept = true;
    }
  }
  if (kept) {
    tally = kept_tally();
  } else {
    auto loaded = load_relay_state(dir);
    if (!loaded) return fail_all(loaded.error());
    state = std::move(*loaded);
    if (auto made = create_directories(queue); !made) return fail_all(made.error().to_string());
    if (::chmod(queue.c_str(), 0700) != 0) return fail_all(std::string(std::strerror(errno)));
    auto counted = tally_queue(dir, state);
    if (!counted) return fail_all(counted.error());
    tally = *counted;
    // A number this appender handed out is never handed out again, even
    // when its item is gone and the state was written before it.
    if (known && known->valid) tally.next = std::max(tally.next, known->next);
    listed = true;
  }
  // A kept count or number is checked against a fresh listing before it
  // refuses a request or meets an existing file.
  const auto relist = [&]() -> RelayResult<void> {
    auto counted = tally_queue(dir, state);
    if (!counted) return std::unexpected(counted.error());
    tally.next = std::max(tally.next, counted->next);
    tally.count = counted->count;
    listed = true;
    return {};
  };

  const std::uint64_t capacity = relay_queue_capacity(config);
  AppendResults out(payloads.size(), RelayAppendOutcome{});
  std::vector<RelayDrop> drops;
  // The items to queue, numbered in arrival order.
  std::vector<StagedItem> staged;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // A queue found full by a listing a moment ago is taken as still full:
    // under a burst of refused exports the relay lock goes to the uploads
    // that make room, not to a listing for every refusal.
    const bool full_a_moment_ago = known && known->full_at && Clock::now() - *known->full_at < kFullRecheck;
    if (tally.count + staged.size() >= capacity && !listed && !full_a_moment_ago) {
      if (auto again = relist(); !again) return fail_all(again.error());
      if (known) known->full_at.reset();
      if (known && tally.count + staged.size() >= capacity) known->full_at = Clock::now();
    }
    if (tally.count + staged.size() >= capacity) {
      if (batch) {
        batch->add(overflow.reason, overflow.detail);
      } else {
        drops.push_back({std::string(overflow.reason), 1, std::string(overflow.detail)});
      }
      out[i] = RelayAppendOutcome{false, 0, std::string(overflow.reason)};
      continue;
    }
    StagedItem item;
    item.index = i;
    item.sequence = tally.next + staged.size();
    item.payload = payloads[i].text;
    item.prestaged = std::exchange(unused[i], -1);
    item.queued_at = relay_utc_now();
    staged.push_back(std::move(item));
  }
  tally.next += staged.size();
  stage_relay_items(dir, staged, run);

  // Items on disk that `tally.count` does not hold yet; a listing holds them all.
  std::uint64_t added = static_cast<std::uint64_t>(
      std::count_if(staged.begin(), staged.end(), [](const StagedItem& item) { return item.written.has_value(); }));
  std::vector<std::string> created;
  for (StagedItem& item : staged) {
    // A number met on disk was not this commit's to take: the queue is
    // listed again and the item gets the next free number, once.
    if (!item.written && item.written.error().code == EEXIST) {
      if (auto again = relist(); !again) {
        for (const StagedItem& other : staged) {
          if (other.written) ::unlink(relay_queue_item_path(dir, other.sequence).c_str());
        }
        return fail_all(again.error());
      }
      added = 0;
      if (tally.count < capacity) {
        item.sequence = tally.next++;
        stage_relay_items(dir, std::span(&item, 1), nullptr);
        if (item.written) ++added;
      }
    }
    if (!item.written && item.written.error().code == EEXIST && tally.count >= capacity) {
      if (batch) {
        batch->add(overflow.reason, overflow.detail);
      } else {
        drops.push_back({std::string(overflow.reason), 1, std::string(overflow.detail)});
      }
      out[item.index] = RelayAppendOutcome{false, 0, std::string(overflow.reason)};
      continue;
    }
    if (!item.written) {
      out[item.index] = std::unexpected(item.written.error().to_string());
      continue;
    }
    created.push_back(relay_queue_item_path(dir, item.sequence));
    out[item.index] = RelayAppendOutcome{true, item.sequence, {}};
  }
  tally.count += added;
  const auto take_back = [&]() {
    for (const std::string& p : created) ::unlink(p.c_str());
  };
  // The appender syncs the directory for several commits at once, after the lock.
  if (!created.empty() && !known) {
    if (auto synced = sync_directory(queue); !synced) {
      take_back();
      return fail_all(synced.error().to_string());
    }
  }
  if ((!known && !created.empty()) || !drops.empty()) {
    apply_relay_drops(state, drops);
    state.set("nextSequence", json::Value(static_cast<unsigned long long>(tally.next)));
    state.set("owner", std::string(kRelayOwner));
    state.set("schemaVersion", std::string(kRelaySchemaVersion));
    if (auto written = write_relay_state(dir, state); !written) {
      // The number did not advance: take the items back so the next append
      // cannot meet them.
      take_back();
      return fail_all(written.error());
    }
  }
  if (known) {
    known->valid = true;
    known->deletions = deletions;
    known->seen = state_stat(dir);
    known->state = std::move(state);
    known->next = tally.next;
    known->count = tally.count;
  }
  return out;
}

}  // namespace

RelayResult<RelayAppendOutcome> append_relay_queue_item(const std::string& dir, const json::Object& config,
                                                        json::Object payload, RelayDropBatch* batch) {
  const std::string text = serialize_relay_json(json::Value(std::move(payload)));
  const RelayPayload one{text, -1};
  AppendResults results =
      commit_relay_items(dir, config, std::span(&one, 1), batch, nullptr, nullptr, kOverflowDropped);
  return std::move(results.front());
}

struct RelayQueueAppender::Waiter {
  std::string payload;  // its canonical text
  int prestaged = -1;   // the item's file up to the payload's end, until a commit takes it
  std::optional<RelayResult<RelayAppendOutcome>> result;
  std::uint64_t linked = 0;  // the commit that linked its item
  // Each caller sleeps on its own condition and is woken only when there is
  // something for it: its answer, a task, or the next commit or sync to run.
  std::condition_variable wake;
  bool woken = false;
};

void RelayQueueAppender::sleep(std::unique_lock<std::mutex>& lock, Waiter& self) {
  m_idle.push_back(&self);
  self.wake.wait(lock, [&] { return self.woken; });
  self.woken = false;
}

void RelayQueueAppender::wake(Waiter* waiter) {
  const auto it = std::find(m_idle.begin(), m_idle.end(), waiter);
  if (it == m_idle.end()) return;  // awake already: it looks again before it sleeps
  m_idle.erase(it);
  waiter->woken = true;
  waiter->wake.notify_one();
}

bool RelayQueueAppender::help_one(std::unique_lock<std::mutex>& lock) {
  if (m_help.empty()) return false;
  const std::function<void()>* task = m_help.front();
  m_help.pop_front();
  lock.unlock();
  (*task)();
  lock.lock();
  if (--m_help_left == 0) m_helped.notify_one();
  return true;
}

void RelayQueueAppender::run_helped(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::vector<std::function<void()>> tasks;
  tasks.reserve(n);
  for (std::size_t i = 1; i < n; ++i) tasks.emplace_back([&work, i] { work(i); });
  {
    const std::lock_guard lock(m_mutex);
    for (const auto& task : tasks) m_help.push_back(&task);
    m_help_left += tasks.size();
    // As many sleeping callers as there are tasks, and no more.
    for (std::size_t i = 0; i < tasks.size() && !m_idle.empty(); ++i) wake(m_idle.back());
  }
  work(0);
  // What no waiting caller took is done here; then the ones taken are waited for.
  std::unique_lock lock(m_mutex);
  while (help_one(lock)) {
  }
  m_helped.wait(lock, [&] { return m_help_left == 0; });
}

RelayResult<RelayAppendOutcome> RelayQueueAppender::append(const std::string& dir, const json::Object& config,
                                                           json::Object payload, RelayDropBatch* batch) {
  // The payload's text is written here, on the caller's thread, before the
  // commit that takes it.
  Waiter self;
  self.payload = serialize_relay_json(json::Value(std::move(payload)));
  // The bulk of the item is written here too, side by side with the other
  // callers, unless the queue was full when last counted: a refused request
  // costs no disk write.
  bool full = false;
  {
    const std::lock_guard lock(m_mutex);
    full = m_full;
  }
  if (!full) self.prestaged = prestage_relay_item(dir, self.payload);
  const RelayParallel lend = [this](std::size_t n, const std::function<void(std::size_t)>& work) {
    run_helped(n, work);
  };
  std::unique_lock lock(m_mutex);
  m_pending.push_back(&self);
  while (!self.result) {
    if (m_committing) {
      // A caller that waits writes and syncs items of the running commit.
      if (!help_one(lock)) sleep(lock, self);
      continue;
    }
    // Nobody is committing: this caller commits every waiting request,
    // its own among them.
    m_committing = true;
    std::vector<Waiter*> group = std::exchange(m_pending, {});
    lock.unlock();
    // Each caller's text stays with its caller, which frees it on its own
    // thread once answered.
    std::vector<RelayPayload> payloads;
    payloads.reserve(group.size());
    for (Waiter* w : group) payloads.push_back({w->payload, std::exchange(w->prestaged, -1)});
    AppendResults results = commit_relay_items(dir, config, payloads, batch, &m_known, &lend, kOverflowRetryAsked);
    lock.lock();
    ++m_linked;
    m_committing = false;
    m_full = m_known.valid && m_known.count >= relay_queue_capacity(config);
    m_full_deletions = m_known.deletions;
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->linked = m_linked;
      if (group[i] != &self) wake(group[i]);
    }
    // The requests that came in meanwhile: one of them commits them all.
    if (!m_pending.empty()) wake(m_pending.front());
  }
  if (!*self.result || !(*self.result)->queued) return std::move(*self.result);
  // The item's name is durable once a sync of the queue directory that began
  // after its link has ended. One sync covers every commit linked before it
  // began, and it runs outside the relay lock, while the next commit writes
  // and syncs its items.
  while (m_synced < self.linked) {
    if (m_failed_through >= self.linked) return std::unexpected(m_sync_error);
    if (m_dir_syncing) {
      if (!help_one(lock)) sleep(lock, self);
      continue;
    }
    m_dir_syncing = true;
    const std::uint64_t target = m_linked;
    lock.unlock();
    auto synced = sync_directory(join_path(dir, "queue"));
    lock.lock();
    m_dir_syncing = false;
    if (synced) {
      m_synced = std::max(m_synced, target);
    } else {
      m_failed_through = std::max(m_failed_through, target);
      m_sync_error = synced.error().to_string();
    }
    // Those this sync answered, and one of those it did not, to sync again.
    bool next_sync = false;
    for (Waiter* w : std::vector<Waiter*>(m_idle)) {
      if (!w->result || !*w->result || !(*w->result)->queued) continue;
      if (w->linked <= m_synced || w->linked <= m_failed_through) {
        wake(w);
      } else if (!next_sync && w != &self) {
        next_sync = true;
        wake(w);
      }
    }
  }
  return std::move(*self.result);
}

bool RelayQueueAppender::still_full(const std::string& dir) {
  const std::lock_guard lock(m_mutex);
  return m_full && !m_committing && m_pending.empty() && relay_queue_deletions(dir) == m_full_deletions;
}

std::string choose_relay_client(const json::Object& config, std::string_view requested) {
  const json::Value* clients = config.find("clients");
  const json::Array* list = clients ? clients->if_array() : nullptr;
  if (list) {
    for (const json::Value& c : *list) {
      if (c.is_string() && std::string(c.as_string()) == requested) return std::string(c.as_string());
    }
    if (!list->empty() && list->front().is_string()) return std::string(list->front().as_string());
  }
  return "claude";
}

RelayResult<RelayIngestResult> queue_relay_usage_events(const std::string& config_path, const json::Object& config,
                                                        std::string_view requested_client, std::string_view input) {
  const json::Value* enabled = config.find("enabled");
  if (!enabled || !enabled->is_bool() || !enabled->as_bool()) return std::unexpected("relay is disabled");
  const std::string client = choose_relay_client(config, requested_client);
  auto parsed = json::parse(input);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  auto payload = extract_relay_usage_events(*parsed, json::Value(config), client, relay_utc_now());
  if (!payload) return std::unexpected(payload.error());
  auto appended = append_relay_queue_item(relay_config_dir(config_path), config, std::move(*payload));
  if (!appended) return std::unexpected(appended.error());
  RelayIngestResult out;
  out.result.set("dropped", appended->queued ? json::Value(nullptr) : json::Value(appended->dropped));
  out.result.set("queued", appended->queued);
  out.result.set("sequence", appended->queued ? json::Value(static_cast<unsigned long long>(appended->sequence))
                                              : json::Value(nullptr));
  out.exit_code = appended->queued ? 0 : 2;
  return out;
}

}  // namespace qm
