// The upload of the relay's queue. Uploads run without the relay lock, so a
// slow service never holds up the listener; the counter, state and deletion
// steps take it.
#include "core/telemetry/relay_upload.hpp"

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/base/process/page_out.hpp"
#include "core/http/http_client.hpp"
#include "core/telemetry/relay_descriptor.hpp"

namespace qm {

namespace {

constexpr auto kUploadTimeout = std::chrono::seconds(10);

// Every file the relay maps but the C library and the dynamic loader, which
// each wake-up of the idle relay runs: its own program and the TLS and HTTP
// libraries loaded for uploads, with theirs.
bool paged_out_when_quiet(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return !name.starts_with("libc.so") && !name.starts_with("ld-linux");
}

}  // namespace

bool RelayQuietWatch::quiet_after_work(std::uint64_t arrivals, bool uploaded) {
  if (uploaded || arrivals != m_arrivals) {
    m_arrivals = arrivals;
    m_quiet = 0;
    m_worked = true;
    return false;
  }
  if (!m_worked || ++m_quiet < kRelayQuietPasses) return false;
  m_worked = false;
  return true;
}

void give_back_relay_memory() {
  (void)::malloc_trim(0);
  (void)page_out_file_mappings(paged_out_when_quiet);
}

RelayUploadOutcome upload_relay_item(const json::Object& config, const json::Object& item) {
  auto client = service::ServiceHttpClient::create(kUploadTimeout);
  if (!client) return {"offline"};
  return upload_relay_item(config, item, *client);
}

RelayUploadOutcome upload_relay_item(const json::Object& config, const json::Object& item,
                                     service::ServiceHttpClient& client) {
  const json::Value* url = config.find("ingestUrl");
  if (!url || !url->is_string()) return {"offline"};
  const json::Value* credential = config.find("ingestCredential");
  if (!credential || !credential->is_string()) return {"credential_expired"};
  const std::uint64_t sequence = relay_u64_member(item, "sequence").value_or(0);
  const json::Value* payload = item.find("payload");
  service::ServiceRequest request;
  request.method = "POST";
  request.url = url->as_string();
  request.headers = {
      {"Authorization", "Bearer " + std::string(credential->as_string())},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", fmt::format("quillmesh-relay-{}", sequence)},
      {"User-Agent", "quillmesh-local-relay/1"},
  };
  request.body = serialize_relay_json(payload ? *payload : json::Value(nullptr));
  auto response = client.send(request);
  std::uint16_t status = 0;
  if (response) {
    status = response->status;
  } else if (service::is_body_error(response.error())) {
    status = client.last_status();
  }
  if (status == 0) return {"offline"};
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return {"credential_expired"};
  return {fmt::format("upload_http_{}", status)};
}

namespace {

// Uploads recorded in one state write at a time.
constexpr std::size_t kUploadsPerStateWrite = 256;
// Uploaded items deleted in one hold of the relay lock at most.
constexpr std::size_t kDeletionsPerLock = 16;

// Makes `nextSequence` in state.json at least `next`, under the lock; no
// write when it already is.
RelayResult<void> record_next_sequence(const std::string& dir, std::uint64_t next) {
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  if (relay_u64_member(*state, "nextSequence").value_or(1) >= next) return {};
  state->set("nextSequence", json::Value(static_cast<unsigned long long>(next)));
  return write_relay_state(dir, std::move(*state));
}

// Adds `uploaded` to the upload count with the time of the last one and
// sets `lastError` (null after uploads that ended well), in one locked write.
RelayResult<void> record_uploads(const std::string& dir, std::size_t uploaded, const json::Value& last_error) {
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  // A pass that uploaded nothing and ended as the last one did changes
  // nothing: no write, so an offline service costs no sync a second and the
  // appender keeps what it knows of the queue.
  const json::Value* recorded = state->find("lastError");
  if (uploaded == 0 && recorded && *recorded == last_error) return {};
  if (uploaded > 0) {
    const std::uint64_t count = relay_u64_member(*state, "uploadedEventCount").value_or(0);
    state->set("lastSuccessfulUpload", relay_utc_now());
    state->set("uploadedEventCount", json::Value(static_cast<unsigned long long>(count + uploaded)));
  }
  state->set("lastError", last_error);
  return write_relay_state(dir, std::move(*state));
}

}  // namespace

namespace {

// The file an item was when it was read, to tell a later pass that it is
// still the same file.
struct ItemFile {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

ItemFile item_file(const struct stat& st) { return ItemFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

bool same_file(const ItemFile& a, const ItemFile& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace

struct RelayFlushMemo::Kept {
  std::string dir;
  std::uint64_t sequence = 0;
  ItemFile file;
};

RelayFlushMemo::RelayFlushMemo() = default;
RelayFlushMemo::~RelayFlushMemo() = default;

RelayResult<std::size_t> flush_relay_queue(const json::Object& config, const std::string& dir, RelayFlushMemo* memo,
                                           RelayHealth* health, std::stop_token stop) {
  if (memo) memo->m_upload_failed = false;
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  if (items->empty()) return std::size_t{0};
  // A number whose item is deleted below must stay taken: an appender that
  // met a state written before the item (a writer killed between the two,
  // or an appender that leaves the state to this pass) would hand it out
  // again, and the service would take the new event for a repeat of the old.
  // The name of the newest item holds that number as long as the item is
  // there, so when the state cannot be written (a full disk) every older
  // item is still uploaded and deleted; the number is recorded once their
  // deletion has given space back, before the newest item goes.
  const std::uint64_t newest = items->back().sequence;
  RelayResult<void> floor = record_next_sequence(dir, newest + 1);
  auto client = service::ServiceHttpClient::create(kUploadTimeout);
  std::size_t uploaded = 0;
  std::size_t unrecorded = 0;
  // The unusable items of this pass, counted in one state write when it
  // ends, so that a queue full of them costs one write a second, not one each.
  RelayDropBatch drops;
  const auto noted = [&](RelayResult<void> written) {
    if (health) health->record_state_write(written);
    return written;
  };
  if (!floor) (void)noted(floor);
  const auto record = [&](const json::Value& last_error) -> RelayResult<void> {
    QM_TRY(noted(record_uploads(dir, unrecorded, last_error)));
    unrecorded = 0;
    return {};
  };
  const auto finish = [&](RelayResult<std::size_t> result) -> RelayResult<std::size_t> {
    auto counted = drops.commit(dir);
    if (!counted) (void)noted(counted);
    if (result && !counted) return std::unexpected(counted.error());
    return result;
  };
  // Uploaded items are deleted a few at a time, in one hold of the relay
  // lock, so that the uploads do not wait for the appender's commits once
  // for every item. An item uploaded and not deleted yet is sent again
  // after a crash under the same idempotency key, as any item is whose
  // deletion a crash cut off.
  std::vector<RelayQueueItemRead> sent;
  sent.reserve(kDeletionsPerLock);
  const auto delete_sent = [&]() -> RelayResult<void> {
    const std::vector<RelayResult<bool>> removed = delete_relay_queue_items_as_read(dir, sent);
    sent.clear();
    for (const RelayResult<bool>& one : removed) {
      if (!one) {
        if (unrecorded > 0) (void)record(nullptr);
        return std::unexpected(one.error());
      }
      if (!*one) {
        drops.add("queue_ownership_changed", "queue item changed before deletion");
        continue;
      }
      ++uploaded;
      if (++unrecorded >= kUploadsPerStateWrite) {
        // A count that cannot be written yet is written with the next one.
        (void)record(nullptr);
      }
    }
    return {};
  };
  for (const RelayQueueEntry& entry : *items) {
    // A stopping relay takes no further item: what is left stays queued
    // under its own number for the next start.
    if (stop.stop_requested()) break;
    auto read = read_owned_relay_queue_item(entry);
    if (!read) {
      // An item removed since the listing (a repair, another flush) is no
      // longer in the queue: nothing to count.
      if (read.error() == RelayItemRefusal::not_owned) {
        drops.add("foreign_queue_file", "queue item failed relay ownership proof");
      }
      continue;
    }
    const json::Value* payload = read->value.find("payload");
    if (!payload || !payload->is_object()) {
      drops.add("malformed_queue_file", "queue item failed schema validation");
      continue;
    }
    const ItemFile file = item_file(read->file);
    const bool holds_floor = entry.sequence == newest && !floor;
    if (holds_floor) floor = record_next_sequence(dir, newest + 1);
    // An item this relay uploaded already, kept only because the number it
    // holds could not be recorded, is not sent again while it is unchanged.
    const bool sent_before = memo && memo->m_kept && memo->m_kept->dir == dir &&
                             memo->m_kept->sequence == entry.sequence && same_file(memo->m_kept->file, file);
    const RelayUploadOutcome outcome = sent_before ? RelayUploadOutcome{}
                                       : client    ? upload_relay_item(config, read->value.as_object(), *client)
                                                   : RelayUploadOutcome{"offline"};
    if (!outcome.uploaded() && stop.stop_requested()) {
      // Cut by the stop, not refused by the service: the item stays with
      // its key, and nothing is said of the service's health.
      if (auto deleted = delete_sent(); !deleted) return finish(std::unexpected(deleted.error()));
      if (unrecorded > 0) (void)record(nullptr);
      return finish(uploaded);
    }
    if (health) health->record_upload(outcome.failure);
    if (!outcome.uploaded()) {
      if (memo) memo->m_upload_failed = true;
      if (auto deleted = delete_sent(); !deleted) return finish(std::unexpected(deleted.error()));
      // A failure that cannot be written down (a full disk) is still only a
      // failed upload: the item stays for the next pass, and the health
      // holds both.
      (void)record(json::Value(outcome.failure));
      return finish(uploaded);
    }
    if (holds_floor && !floor) {
      // Still no room for the number: the item stays, uploaded, until a
      // later pass can record it.
      if (memo) memo->m_kept = std::make_unique<RelayFlushMemo::Kept>(RelayFlushMemo::Kept{dir, entry.sequence, file});
      if (auto deleted = delete_sent(); !deleted) return finish(std::unexpected(deleted.error()));
      if (unrecorded > 0) (void)record(nullptr);
      return finish(std::unexpected(floor.error()));
    }
    if (memo) memo->m_kept.reset();
    sent.push_back(std::move(*read));
    if (sent.size() >= kDeletionsPerLock) {
      if (auto deleted = delete_sent(); !deleted) return finish(std::unexpected(deleted.error()));
    }
  }
  if (auto deleted = delete_sent(); !deleted) return finish(std::unexpected(deleted.error()));
  if (unrecorded > 0) {
    if (auto recorded = record(nullptr); !recorded) return finish(std::unexpected(recorded.error()));
  }
  return finish(uploaded);
}

void run_relay_flusher(const json::Object& config, const std::string& dir, RelayDropBatch& batch, std::stop_token stop,
                       std::vector<std::pair<std::string, json::Value>>* pending_state, RelayHealth* health,
                       const std::atomic<std::uint64_t>* arrivals) {
  RelayFlushMemo memo;
  RelayQuietWatch quiet;
  std::mutex mutex;
  std::condition_variable_any wake;
  bool again = false;
  while (!stop.stop_requested()) {
    if (!again) {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (auto counted = batch.commit(dir); !counted && health) health->record_state_write(counted);
    auto flushed = flush_relay_queue(config, dir, &memo, health, stop);
    if (health) health->record_room(dir);
    again = flushed && *flushed > 0 && !memo.upload_failed();
    if (pending_state && !pending_state->empty()) {
      // Facts the start could not write (a full disk) go in once there is room.
      auto written = update_relay_state(dir, *pending_state);
      if (health) health->record_state_write(written);
      if (written) pending_state->clear();
    }
    if (arrivals && quiet.quiet_after_work(arrivals->load(std::memory_order_relaxed), flushed && *flushed > 0)) {
      give_back_relay_memory();
    }
  }
  (void)batch.commit(dir);
}

}  // namespace qm
