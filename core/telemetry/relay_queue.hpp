// The relay's bounded queue of usage events, one file per accepted request:
// appends under the relay lock, the appender that commits concurrent
// requests together, and the ingest of one payload.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm {

// Drops that wait to be counted in one state write, so that a flood of
// refused requests costs at most one write a second. A caller that must not
// answer before its drop is on disk asks for `sync`: the drops of every
// caller that asks meanwhile, or within a tenth of a second of the last
// write, go into one write. Thread-safe.
class RelayDropBatch {
 public:
  void add(std::string_view reason, std::string_view detail);
  // The waiting drops, merged by reason in first-seen order; the batch is emptied.
  [[nodiscard]] std::vector<RelayDrop> take();
  // Counts the waiting drops in `dir` under the lock; nothing is written when
  // there are none. Drops whose write failed are put back.
  [[nodiscard]] RelayResult<void> commit(const std::string& dir);
  // Returns once every drop added before the call is counted in `dir`, by a
  // commit of this caller or of another; the error of the write that failed
  // to count them (they stay in the batch for a later commit).
  [[nodiscard]] RelayResult<void> sync(const std::string& dir);

 private:
  void put_back(const std::vector<RelayDrop>& drops);
  std::mutex m_mutex;
  std::condition_variable m_committed_cv;
  std::vector<RelayDrop> m_drops;
  std::uint64_t m_added = 0;    // drops added so far
  std::uint64_t m_counted = 0;  // of those, the ones a finished commit took
  std::uint64_t m_failed = 0;   // the ones a failed commit took
  std::string m_failure;        // and its error
  bool m_committing = false;
  std::chrono::steady_clock::time_point m_last_commit{};
  // The least time between two writes that `sync` asks for.
  static constexpr auto kSyncSpacing = std::chrono::milliseconds(100);
};

// The drop of a request that a full queue refused.
inline constexpr std::string_view kRelayOverflowReason = "queue_overflow";
inline constexpr std::string_view kRelayOverflowDetail = "bounded local queue is full";
// A request that the relay's full queue refused while asking its exporter to
// send it again (503 with a Retry-After): nothing was lost, so it is counted
// apart from the drops.
inline constexpr std::string_view kRelayRetryAskedReason = "queue_full_retry";
inline constexpr std::string_view kRelayRetryAskedDetail =
    "bounded local queue was full; the exporter was asked to send again";

// What an append did.
struct RelayAppendOutcome {
  bool queued = false;
  std::uint64_t sequence = 0;  // when queued
  std::string dropped;         // the drop reason otherwise
};

// The capacity of the queue: `maxQueueEvents`, 1000 when it is not an unsigned integer.
[[nodiscard]] std::uint64_t relay_queue_capacity(const json::Object& config);

// Queues `payload` as the next item under the lock, or drops it when the
// queue is full. The sequence is past both `nextSequence` and every listed
// item, and an item is never written over an existing file. With `batch` an
// overflow is counted there instead of in a state write of its own.
[[nodiscard]] RelayResult<RelayAppendOutcome> append_relay_queue_item(const std::string& dir,
                                                                      const json::Object& config, json::Object payload,
                                                                      RelayDropBatch* batch = nullptr);

// The appender of one relay process: requests that arrive while a commit
// holds the relay lock wait and are committed together in the next one, the
// waiting callers writing and syncing its items side by side; each caller
// writes its payload's text, and the item's file up to the payload's end,
// before it waits. The queue directory is then synced outside
// the lock, one sync covering every commit linked before it began; each
// caller is answered after its own item is durable. The appender does
// not write state.json: the next sequence is past both `nextSequence` and
// every queued item, and the flusher records a number in state.json before it
// deletes the item that carried it. The next sequence and the item count are
// kept between commits while state.json is unchanged since this appender
// last read it; any other writer makes it read the state and list the queue
// again. Thread-safe.
class RelayQueueAppender {
 public:
  RelayQueueAppender() = default;
  RelayQueueAppender(const RelayQueueAppender&) = delete;
  RelayQueueAppender& operator=(const RelayQueueAppender&) = delete;

  // As `append_relay_queue_item`; `dir`, `config` and `batch` must be the
  // same in every call. The listener that appends here asks the exporter of
  // a refused request to send it again, so a full queue is counted under
  // `kRelayRetryAskedReason`.
  [[nodiscard]] RelayResult<RelayAppendOutcome> append(const std::string& dir, const json::Object& config,
                                                       json::Object payload, RelayDropBatch* batch = nullptr);

  // Whether the last commit found the queue of `dir` full and no item of
  // it has been deleted by this process since, while no commit runs: an
  // append now would be refused as well.
  [[nodiscard]] bool still_full(const std::string& dir);

  // What a commit may keep from the last one.
  struct Known {
    bool valid = false;
    struct stat seen {};  // state.json as it was when last read (st_ino 0: absent)
    json::Object state;
    std::uint64_t next = 0;
    std::uint64_t count = 0;
    std::uint64_t deletions = 0;  // `relay_queue_deletions` when last counted
    // When a listing last found the queue full, if it still was at the end of that commit.
    std::optional<std::chrono::steady_clock::time_point> full_at;
  };

 private:
  struct Waiter;
  // Takes one task of the running commit, if one waits, and runs it without the mutex.
  bool help_one(std::unique_lock<std::mutex>& lock);
  // Runs `work(0)` here and `work(1)` .. `work(n - 1)` on waiting callers,
  // or here when none takes them; returns when all are done.
  void run_helped(std::size_t n, const std::function<void(std::size_t)>& work);
  // Sleeps among the idle callers until another caller wakes this one.
  void sleep(std::unique_lock<std::mutex>& lock, Waiter& self);
  // Wakes `waiter` when it sleeps; one that is awake looks again before it sleeps.
  void wake(Waiter* waiter);

  std::mutex m_mutex;
  bool m_committing = false;
  std::vector<Waiter*> m_pending;
  std::vector<Waiter*> m_idle;                      // callers asleep, with nothing to do
  std::deque<const std::function<void()>*> m_help;  // tasks of the running commit not taken yet
  std::size_t m_help_left = 0;                      // and those not finished
  std::condition_variable m_helped;                 // the committer waits here for the tasks it lent
  Known m_known;                                    // the committer's alone
  bool m_full = false;                              // whether the queue was full when the last commit ended
  std::uint64_t m_full_deletions = 0;               // and the deletions it had counted then
  // Commits linked, and how far the queue directory is synced for them.
  std::uint64_t m_linked = 0;
  std::uint64_t m_synced = 0;
  std::uint64_t m_failed_through = 0;
  bool m_dir_syncing = false;
  std::string m_sync_error;
};

// The ingest of one usage payload (the text read from standard input): the
// result object {dropped, queued, sequence} and the exit code (0 queued, 2
// dropped), or an error text.
struct RelayIngestResult {
  json::Object result;
  int exit_code = 0;
};
[[nodiscard]] RelayResult<RelayIngestResult> queue_relay_usage_events(const std::string& config_path,
                                                                      const json::Object& config,
                                                                      std::string_view requested_client,
                                                                      std::string_view input);

// The client a request is counted for: `requested` when the configuration
// lists it, else the first configured client, else "claude".
[[nodiscard]] std::string choose_relay_client(const json::Object& config, std::string_view requested);

}  // namespace qm
