// The event-stream child: one long-lived `quillmesh tray events watch --json`
// whose newline-terminated JSON frames wake the worker on room activity and
// keep the shared "connected" flag; restarted with a back-off when it ends.
// Also the bounded line reader that the serve channel uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::supervisor {

// A buffered reader over a pipe.
class FrameReader {
 public:
  explicit FrameReader(UniqueFd fd, std::size_t buffer_size = 8192);
  // One byte, or nothing at the end of the stream; the error is an errno value.
  std::expected<std::optional<char>, int> next();

 private:
  UniqueFd m_fd;
  std::string m_buffer;
  std::size_t m_pos = 0;
  std::size_t m_len = 0;
};

struct FrameError {
  int error = 0;  // errno value, or EINVAL for invalid data
  std::string message;
};

inline constexpr std::size_t kEventFrameLimit = 524'288;
inline constexpr std::size_t kServeFrameLimit = 6'295'552;

// Appends the bytes up to and including the next newline to `frame` (reading
// at most `limit` + 1 bytes) and returns their count, 0 at the end of the
// stream. Invalid UTF-8 and a frame over `limit` are invalid data.
std::expected<std::size_t, FrameError> read_frame(FrameReader& reader, std::string& frame, std::size_t limit);

// The shared record of the event stream: the running child and the stop flag.
struct EventStream {
  std::mutex child_mutex;
  std::optional<JobChild> child;
  std::atomic<bool> stop{false};
};

struct EventStreamOptions {
  // Waits `delay` unless `stop` rises first; false when stopped.
  std::function<bool(std::chrono::milliseconds delay, const std::atomic<bool>& stop)> wait;
};

// What one frame does: 0 nothing, 1 activity, 2 connected, 3 disconnected.
[[nodiscard]] int classify_event_frame(std::string_view frame);

// The event-stream thread's body; returns once the stop flag is seen.
void run_event_stream_child(const CommandSender& commands, EventStream& stream, std::atomic<bool>& connected,
                            const EventStreamOptions& options = {});

// Sets the stop flag and ends the running child (the thread is joined by the caller).
void stop_event_stream_child(EventStream& stream);

}  // namespace qm::tray::supervisor
