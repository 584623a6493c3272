// The upload of the relay's queue: oldest first, one at a time, each item
// deleted only after the service accepted it and the file proved unchanged,
// and never while its number could be handed out again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_health.hpp"
#include "core/telemetry/relay_queue.hpp"

namespace qm {

namespace service {
class ServiceHttpClient;
}

// How one upload ended: empty `failure` for an accepted item, else
// "offline", "credential_expired" or "upload_http_<status>".
struct RelayUploadOutcome {
  std::string failure;
  [[nodiscard]] bool uploaded() const { return failure.empty(); }
};

// POSTs the item's payload to the configuration's `ingestUrl` with the
// ingest bearer and the item's idempotency key; 10 s for the whole request,
// no redirect followed. The form with a client keeps its connection for the
// next item.
[[nodiscard]] RelayUploadOutcome upload_relay_item(const json::Object& config, const json::Object& item);
[[nodiscard]] RelayUploadOutcome upload_relay_item(const json::Object& config, const json::Object& item,
                                                   service::ServiceHttpClient& client);

// What one relay's flusher remembers between passes: the newest item, when
// it was uploaded but kept because the state could not record the number it
// holds, so that it is not sent again while it waits.
class RelayFlushMemo {
 public:
  RelayFlushMemo();
  RelayFlushMemo(const RelayFlushMemo&) = delete;
  RelayFlushMemo& operator=(const RelayFlushMemo&) = delete;
  ~RelayFlushMemo();

  // Whether the last pass ended at an upload that failed.
  [[nodiscard]] bool upload_failed() const { return m_upload_failed; }

 private:
  struct Kept;
  std::unique_ptr<Kept> m_kept;
  bool m_upload_failed = false;
  friend RelayResult<std::size_t> flush_relay_queue(const json::Object& config, const std::string& dir,
                                                    RelayFlushMemo* memo, RelayHealth* health, std::stop_token stop);
};

// One pass over the queue, oldest first, stopping at the first failed
// upload; the number of items uploaded. No item is deleted while its number
// could be handed out again: state.json records a next sequence past every
// listed item first, or, when it cannot be written (a full disk), the newest
// item stays and keeps its number taken by its name until the deletion of
// the older ones has made room for the record. The upload count and time are
// recorded every few hundred items and at the end of the pass. `memo`, kept
// from one pass to the next, spares a kept item a second upload. A failed
// upload whose `lastError` cannot be recorded ends the pass without an
// error: the state is not the pass's work, and `health`, when given, holds
// the failure and the write error for the status to show.
// Once `stop` is requested the pass ends before its next item, and an
// upload that fails meanwhile (cut by the stop) leaves its item queued under
// its own number and `lastError` as it was: the next start sends it again
// under the same idempotency key.
[[nodiscard]] RelayResult<std::size_t> flush_relay_queue(const json::Object& config, const std::string& dir,
                                                         RelayFlushMemo* memo = nullptr, RelayHealth* health = nullptr,
                                                         std::stop_token stop = {});

// The flusher: once a second, until `stop` is requested, counts the batched
// drops and flushes the queue; every error is dropped and tried again. A
// stop ends the pass under way before its next item (see
// `flush_relay_queue`); an upload in flight is the stopper's to cut. A
// pass that uploaded items without a failure is followed at once by the
// next, so that the items that came in meanwhile (a burst) go out at the
// speed of the uploads rather than one pass a second.
// `pending_state`, when given and not empty, holds state members the start
// could not record; they are written once a write succeeds. `health`, when
// given, learns how the uploads and the writes of the state went.
// `arrivals`, when given, is the listener's count of the connections it has
// accepted: once the relay has gone quiet after work, the flusher gives the
// memory the work took back (`give_back_relay_memory`).
void run_relay_flusher(const json::Object& config, const std::string& dir, RelayDropBatch& batch, std::stop_token stop,
                       std::vector<std::pair<std::string, json::Value>>* pending_state = nullptr,
                       RelayHealth* health = nullptr, const std::atomic<std::uint64_t>* arrivals = nullptr);

// Tells, from one flusher pass to the next, when the relay has gone quiet
// after work: no connection accepted and no item uploaded for
// `kRelayQuietPasses` passes in a row. Says so once for each quiet spell, and
// only after work, so an idle relay never repeats it.
inline constexpr int kRelayQuietPasses = 2;
class RelayQuietWatch {
 public:
  // One pass: `arrivals` the listener's count so far, `uploaded` whether the
  // pass uploaded an item. True when this pass completes a quiet spell.
  [[nodiscard]] bool quiet_after_work(std::uint64_t arrivals, bool uploaded);

 private:
  std::uint64_t m_arrivals = 0;
  int m_quiet = 0;
  bool m_worked = false;
};

// Gives back what a burst left resident: the heap's free memory, and the
// pages of code and read-only data the relay's program and its on-demand
// TLS and HTTP libraries read in (read again from their files when needed).
void give_back_relay_memory();

}  // namespace qm
