// What the running relay knows of its own health that its files cannot
// say when they cannot be written (a full disk): the last upload failure,
// the last failed write of its state and of its queue. The relay answers it
// on its loopback port to a request with the nonce; `telemetry status` and
// `doctor` ask for it and add the free space of the queue's file system.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/telemetry/relay_files.hpp"

namespace qm {

// The path of the health answer; GET with the nonce.
inline constexpr std::string_view kRelayHealthPath = "/relay/health";

// The free space past which the relay's directory takes a queue item again:
// many times what one reduced item takes.
inline constexpr std::uint64_t kRelayItemRoom = 65536;

// Thread-safe.
class RelayHealth {
 public:
  // An upload that ended: `failure` is empty for an accepted item.
  void record_upload(std::string_view failure);
  // A write of state.json (or of the relay's other records) that ended.
  void record_state_write(const RelayResult<void>& result);
  // An append that could not store its item; `error` empty once one did.
  void record_queue_write(std::string_view error);
  // Clears the error of an append that found no room for its item once the
  // file system of `dir` has room for one again (the uploads emptied the
  // queue, or space came back), though no export has come since.
  void record_room(const std::string& dir);
  // {lastError, queueError, stateError, stateErrorAt}: null where all is well.
  [[nodiscard]] json::Object snapshot() const;

 private:
  mutable std::mutex m_mutex;
  std::string m_last_error;
  std::string m_state_error;
  std::string m_state_error_at;
  std::string m_queue_error;
};

// A storage fault the running relay reports: the error of its last state
// (or queue) write, its last upload failure, and the free bytes of the file
// system that holds the relay directory.
struct RelayStorageFault {
  std::string error;
  std::optional<std::string> last_error;
  std::uint64_t free_bytes = 0;
  std::string dir;
};

// Asks the relay that listens on the configuration's port, with a short
// deadline; none when it does not answer or reports no fault.
[[nodiscard]] std::optional<RelayStorageFault> relay_storage_fault(const std::string& config_path);

// The free bytes for an unprivileged writer on the file system of `path`.
[[nodiscard]] std::optional<std::uint64_t> free_bytes_at(const std::string& path);

}  // namespace qm
