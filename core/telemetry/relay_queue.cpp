// The relay queue and its upload. Appends and deletions hold the relay lock
// for their whole read-modify-write; uploads run without it, so a slow
// service never holds up the listener.
#include "core/telemetry/relay_queue.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/service/http_client.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"

namespace qm {

namespace {

constexpr auto kUploadTimeout = std::chrono::seconds(10);

}  // namespace

void RelayDropBatch::add(std::string_view reason, std::string_view detail) {
  const std::lock_guard lock(m_mutex);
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

RelayResult<void> RelayDropBatch::commit(const std::string& dir) {
  std::vector<RelayDrop> drops = take();
  if (drops.empty()) return {};
  auto written = update_relay_counters(dir, drops);
  if (!written) {
    for (const RelayDrop& drop : drops) {
      for (std::uint64_t i = 0; i < drop.count; ++i) add(drop.reason, drop.detail.value_or(""));
    }
  }
  return written;
}

std::uint64_t relay_queue_capacity(const json::Object& config) {
  return relay_u64_member(config, "maxQueueEvents").value_or(kDefaultMaxQueueEvents);
}

RelayResult<RelayAppendOutcome> append_relay_queue_item(const std::string& dir, const json::Object& config,
                                                        json::Object payload, RelayDropBatch* batch) {
  auto lock = acquire_relay_lock(dir);
  if (!lock) return std::unexpected(lock.error());
  auto state = load_relay_state(dir);
  if (!state) return std::unexpected(state.error());
  const std::string queue = join_path(dir, "queue");
  if (auto made = create_directories(queue); !made) return std::unexpected(made.error().to_string());
  if (::chmod(queue.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  if (items->size() >= relay_queue_capacity(config)) {
    constexpr std::string_view kReason = "queue_overflow";
    constexpr std::string_view kDetail = "bounded local queue is full";
    if (batch) {
      batch->add(kReason, kDetail);
    } else {
      const RelayDrop drop{std::string(kReason), 1, std::string(kDetail)};
      apply_relay_drops(*state, std::span<const RelayDrop>(&drop, 1));
      if (auto written = write_relay_state(dir, std::move(*state)); !written) return std::unexpected(written.error());
    }
    return RelayAppendOutcome{false, 0, std::string(kReason)};
  }
  // Past every listed item as well, so that a lost or stale state never
  // hands out the number of an item still queued.
  std::uint64_t sequence = relay_u64_member(*state, "nextSequence").value_or(1);
  if (!items->empty()) sequence = std::max(sequence, items->back().sequence + 1);
  state->set("nextSequence", json::Value(static_cast<unsigned long long>(sequence + 1)));
  const json::Object item{
      {"owner", std::string(kRelayQueueOwner)},
      {"schemaVersion", std::string(kRelaySchemaVersion)},
      {"sequence", json::Value(static_cast<unsigned long long>(sequence))},
      {"queuedAt", relay_utc_now()},
      {"payload", std::move(payload)},
  };
  const std::string path = relay_queue_item_path(dir, sequence);
  if (auto written = create_relay_json_exclusive(path, json::Value(item)); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_relay_state(dir, std::move(*state)); !written) {
    // The number did not advance: take the item back so the next append
    // cannot meet it.
    ::unlink(path.c_str());
    return std::unexpected(written.error());
  }
  return RelayAppendOutcome{true, sequence, {}};
}

std::string choose_relay_client(const json::Object& config, std::string_view requested) {
  const json::Value* clients = config.find("clients");
  const json::Array* list = clients ? clients->if_array() : nullptr;
  if (list) {
    for (const json::Value& c : *list) {
      if (c.is_string() && c.as_string() == requested) return c.as_string();
    }
    if (!list->empty() && list->front().is_string()) return list->front().as_string();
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

RelayUploadOutcome upload_relay_item(const json::Object& config, const json::Object& item) {
  const json::Value* url = config.find("ingestUrl");
  if (!url || !url->is_string()) return {"offline"};
  const json::Value* credential = config.find("ingestCredential");
  if (!credential || !credential->is_string()) return {"credential_expired"};
  const std::uint64_t sequence = relay_u64_member(item, "sequence").value_or(0);
  const json::Value* payload = item.find("payload");
  auto client = service::ServiceHttpClient::create(kUploadTimeout);
  if (!client) return {"offline"};
  service::ServiceRequest request;
  request.method = "POST";
  request.url = url->as_string();
  request.headers = {
      {"Authorization", "Bearer " + credential->as_string()},
      {"Content-Type", "application/json"},
      {"Idempotency-Key", fmt::format("quillmesh-relay-{}", sequence)},
      {"User-Agent", "quillmesh-local-relay/1"},
  };
  request.body = serialize_relay_json(payload ? *payload : json::Value(nullptr));
  auto response = client->send(request);
  std::uint16_t status = 0;
  if (response) {
    status = response->status;
  } else if (service::is_body_error(response.error())) {
    status = client->last_status();
  }
  if (status == 0) return {"offline"};
  if (status >= 200 && status <= 299) return {};
  if (status == 401 || status == 403) return {"credential_expired"};
  return {fmt::format("upload_http_{}", status)};
}

RelayResult<std::size_t> flush_relay_queue(const json::Object& config, const std::string& dir) {
  auto items = list_relay_queue_items(dir);
  if (!items) return std::unexpected(items.error());
  std::size_t uploaded = 0;
  for (const RelayQueueEntry& entry : *items) {
    if (!relay_file_owned(entry.path, entry.sequence)) {
      QM_TRY(update_relay_counters(dir, "foreign_queue_file", "queue item failed relay ownership proof"));
      continue;
    }
    auto value = read_relay_json_file(entry.path);
    if (!value) {
      QM_TRY(update_relay_counters(dir, "malformed_queue_file", "queue item was not valid relay JSON"));
      continue;
    }
    const json::Value* owner = value->find("owner");
    const json::Value* sequence = value->find("sequence");
    const json::Value* payload = value->find("payload");
    if (!value->is_object() || !owner || !owner->is_string() || owner->as_string() != kRelayQueueOwner || !sequence ||
        sequence->to_u64() != entry.sequence || !payload || !payload->is_object()) {
      QM_TRY(update_relay_counters(dir, "malformed_queue_file", "queue item failed schema validation"));
      continue;
    }
    const RelayUploadOutcome outcome = upload_relay_item(config, value->as_object());
    if (!outcome.uploaded()) {
      const std::pair<std::string, json::Value> pair{"lastError", outcome.failure};
      QM_TRY(update_relay_state(dir, std::span(&pair, 1)));
      return uploaded;
    }
    auto removed = delete_relay_queue_item(dir, entry.sequence);
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) {
      QM_TRY(update_relay_counters(dir, "queue_ownership_changed", "queue item changed before deletion"));
      continue;
    }
    // The count is read and written under one lock, so that concurrent
    // state writers cannot lose an upload.
    auto lock = acquire_relay_lock(dir);
    if (!lock) return std::unexpected(lock.error());
    auto state = load_relay_state(dir);
    if (!state) return std::unexpected(state.error());
    const std::uint64_t count = relay_u64_member(*state, "uploadedEventCount").value_or(0);
    state->set("lastSuccessfulUpload", relay_utc_now());
    state->set("lastError", nullptr);
    state->set("uploadedEventCount", json::Value(static_cast<unsigned long long>(count + 1)));
    QM_TRY(write_relay_state(dir, std::move(*state)));
    ++uploaded;
  }
  return uploaded;
}

void run_relay_flusher(const json::Object& config, const std::string& dir, RelayDropBatch& batch,
                       std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    if (stop.stop_requested()) break;
    (void)batch.commit(dir);
    (void)flush_relay_queue(config, dir);
  }
  (void)batch.commit(dir);
}

}  // namespace qm
