// The serve channel: one long-lived `quillmesh serve --stdio` child answering
// JSON request lines with reply lines of the same id. A failed exchange ends
// the child and, for a back-off window (5 s doubling to 300 s), requests get
// no reply at once so that the runners fall back to plain children.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/supervisor/process.hpp"
#include "desktop/supervisor/runners.hpp"

namespace qm::tray::supervisor {

struct ServeReply {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const ServeReply&) const = default;
};

// Frames from the reader thread; `ended` once it has sent its last.
struct ServeInbox {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> frames;
  bool ended = false;
};

class ServeClient {
 public:
  // `command` is `quillmesh serve --stdio` unless a caller gives another.
  explicit ServeClient(std::optional<PreparedCommand> command = std::nullopt);
  ~ServeClient();
  ServeClient(const ServeClient&) = delete;
  ServeClient& operator=(const ServeClient&) = delete;

  // One request; nothing when the exchange yields no reply.
  std::optional<ServeReply> request(std::string_view word, bool attended, const std::optional<std::string>& room_id,
                                    const std::optional<std::string>& after_event_id, std::chrono::milliseconds timeout,
                                    const CancelFlag& cancel);
  // Ends the running child, if any (the supervisor's stop).
  void stop();

  // The back-off now in force and the earliest respawn time, for tests.
  [[nodiscard]] std::chrono::milliseconds backoff();
  [[nodiscard]] bool has_child();

 private:
  struct Child {
    JobChild process;
    std::shared_ptr<ServeInbox> inbox;
  };
  void schedule_respawn();
  static void end_child(Child& child);

  PreparedCommand m_command;
  std::mutex m_mutex;
  std::optional<Child> m_child;
  std::chrono::milliseconds m_backoff{5000};
  Clock::time_point m_earliest = Clock::now();
  std::atomic<std::uint64_t> m_counter{0};
};

// The request line for `id`.
[[nodiscard]] std::string serve_request_line(std::uint64_t id, std::string_view word, bool attended,
                                             const std::optional<std::string>& room_id,
                                             const std::optional<std::string>& after_event_id);

// A reply frame: schema, id and the three results; nothing when malformed.
struct ResponseFrame {
  std::uint64_t schema = 0;
  std::string id;
  ServeReply reply;
};
[[nodiscard]] std::optional<ResponseFrame> parse_response_frame(std::string_view line);

// Serve first for the reads it covers, else a plain child.
[[nodiscard]] CliJobOutput serve_or_cli_read(ServeClient& client, RendererReadKind kind, bool attended,
                                             std::chrono::milliseconds timeout, const CancelFlag& cancel);
[[nodiscard]] CliJobOutput serve_room_events_or_cli(ServeClient& client, const std::string& room_id,
                                                    const std::string& after_event_id,
                                                    std::chrono::milliseconds timeout, const CancelFlag& cancel);

// The serve channel that room-event reads go to: the supervisor sets it when
// it runs in serve transport. Without one, or once it is gone, reads run as
// children.
void set_room_events_channel(std::weak_ptr<ServeClient> client);
[[nodiscard]] CliJobOutput run_room_events(const std::string& room_id, const std::string& after_event_id,
                                           std::chrono::milliseconds timeout, const CancelFlag& cancel);

}  // namespace qm::tray::supervisor
