// The event-stream child and the bounded frame reader.
#include "desktop/supervisor/event_stream.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/utf8_check.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/runners.hpp"

namespace qm::tray::supervisor {

FrameReader::FrameReader(UniqueFd fd, std::size_t buffer_size) : m_fd(std::move(fd)), m_buffer(buffer_size, '\0') {}

// Refills only once the buffer is drained. An error or the end of the stream leaves both positions
// equal, so a further call reads the descriptor again.
std::expected<std::optional<char>, int> FrameReader::next() {
  if (m_pos == m_len) {
    ssize_t n;
    do {
      n = ::read(m_fd.get(), m_buffer.data(), m_buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    // Built in place: GCC 12 at -O2 takes the moved-from empty optional's
    // payload for uninitialised.
    if (n == 0) return std::expected<std::optional<char>, int>(std::in_place);
    m_pos = 0;
    m_len = static_cast<std::size_t>(n);
  }
  return std::optional<char>(m_buffer[m_pos++]);
}

std::expected<std::size_t, FrameError> read_frame(FrameReader& reader, std::string& frame, std::size_t limit) {
  const std::size_t start = frame.size();
  std::size_t count = 0;
  // One byte past the limit is let in so that an oversized frame can be told from one that just
  // fits. The newline counts: with a limit of 4, "abc\n" passes with count 4, while "abcd\n"
  // reaches 5 and is rejected below.
  while (count <= limit) {
    auto byte = reader.next();
    if (!byte) return std::unexpected(FrameError{byte.error(), std::strerror(byte.error())});
    // A last line without a newline still comes back with its byte count; 0 means that nothing at
    // all was left.
    if (!*byte) break;
    frame.push_back(**byte);
    ++count;
    if (**byte == '\n') break;
  }
  // Only the bytes appended here are checked, but a failure clears the whole string, including
  // what the caller had in it.
  if (utf8_error_text(std::string_view(frame).substr(start))) {
    frame.clear();
    return std::unexpected(FrameError{EINVAL, "stream did not contain valid UTF-8"});
  }
  if (count > limit) {
    frame.clear();
    return std::unexpected(FrameError{EINVAL, "child frame exceeded limit"});
  }
  return count;
}

int classify_event_frame(std::string_view frame) {
  auto doc = json::parse(frame);
  // Malformed or unfamiliar frames count as nothing, so they never end the stream.
  if (!doc || !doc->is_object()) return 0;
  const auto& object = doc->as_object();
  const json::Value* type = object.find("type");
  if (!type || !type->is_string()) return 0;
  if (*type->if_string() == "room_activity") return 1;
  if (*type->if_string() != "status") return 0;
  const json::Value* status = object.find("status");
  if (!status || !status->is_string()) return 0;
  if (*status->if_string() == "connected") return 2;
  if (*status->if_string() == "disconnected" || *status->if_string() == "connect_failed") return 3;
  return 0;
}

namespace {

// Sleeps in 50 ms slices, so a raised stop flag cuts a long back-off short.
bool wait_polling(std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  const auto start = Clock::now();
  while (Clock::now() - start < delay) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !stop.load();
}

void end_child(EventStream& stream) {
  std::optional<JobChild> child;
  {
    std::lock_guard lock(stream.child_mutex);
    // Taking the child out under the lock gives it to one thread only; the other finds nothing to
    // end. Termination can block, so it runs after the lock is released.
    child.swap(stream.child);
  }
  if (child) (void)terminate_process_group(*child, child->pid, std::chrono::milliseconds(100));
}

}  // namespace

void run_event_stream_child(const CommandSender& commands, EventStream& stream, std::atomic<bool>& connected,
                            const EventStreamOptions& options) {
  const auto wait = options.wait ? options.wait : wait_polling;
  std::chrono::seconds backoff{5};
  if (stream.stop.load()) return;
  for (;;) {
    PreparedCommand command;
    command.program = "quillmesh";
    command.args = {"tray", "events", "watch", "--json"};
    command.inherit_stdin = false;
    command.discard_stderr = true;
    apply_refresh_policy(command, RefreshPolicy::unattended);
    auto spawned = spawn_in_own_process_group(command, resolve_cli_environment());
    if (spawned) {
      // The reader must own this pipe: once the child is published, the stopping thread may take
      // and destroy it while a read is in progress.
      UniqueFd out = std::move(spawned->stdout_pipe);
      {
        std::lock_guard lock(stream.child_mutex);
        stream.child = std::move(*spawned);
      }
      bool connected_this_run = false;
      // Checked after publishing: a stop that came too early to find the child has already raised
      // the flag, and a later one finds the child itself.
      if (!stream.stop.load()) {
        FrameReader reader(std::move(out));
        std::string frame;
        for (;;) {
          frame.clear();
          auto read = read_frame(reader, frame, kEventFrameLimit);
          // Stopping kills the child, which shows up here as an end of stream or an error, so
          // neither is recorded as a failure then.
          const bool stopping = stream.stop.load();
          if (!read) {
            if (!stopping) record_diagnostic(DiagComponent::native, DiagOperation::events, DiagCode::protocol_failed);
            break;
          }
          if (*read == 0) {
            if (!stopping) record_diagnostic(DiagComponent::cli, DiagOperation::events, DiagCode::child_exit_failed);
            break;
          }
          if (stopping) break;
          switch (classify_event_frame(frame)) {
            case 1:
              commands.send(CmdEventStreamActivity{});
              break;
            case 2:
              connected = true;
              connected_this_run = true;
              commands.send(CmdEventStreamActivity{});
              break;
            case 3:
              connected = false;
              break;
            default:
              break;
          }
        }
      }
      // A child that starts but never reports a connection keeps the delay growing.
      if (connected_this_run) backoff = std::chrono::seconds(5);
    }
    connected = false;
    // After a bad frame the child may still be running; it is ended and reaped before another
    // starts.
    end_child(stream);
    if (stream.stop.load()) return;
    if (!wait(backoff, stream.stop)) return;
    // Successive failures wait 5, 10, 20, 40, then 60 seconds, where it stays.
    backoff = 2 * std::min(backoff, std::chrono::seconds(30));
    if (stream.stop.load()) return;
  }
}

void stop_event_stream_child(EventStream& stream) {
  // The flag goes up before the child is taken, or the loop could start a replacement that nobody
  // ends.
  stream.stop = true;
  end_child(stream);
}

}  // namespace qm::tray::supervisor
