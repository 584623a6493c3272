// The serve channel client.
#include "desktop/supervisor/serve_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <thread>

#include "core/base/json.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/event_stream.hpp"

namespace qm::tray::supervisor {

namespace {

// The doubling in schedule_respawn stops here: successive failures wait 5, 10, 20, 40, 80 and 160
// s, then 300 s instead of 320.
constexpr std::chrono::milliseconds kMaxBackoff{300'000};
constexpr std::chrono::milliseconds kBaseBackoff{5'000};

// Writes all of `line` without letting a gone reader raise SIGPIPE here.
bool write_line(int fd, std::string_view line) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was already pending before the write belongs to someone else, so it must not be
  // swallowed below.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  while (!line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    // An interrupted write sent nothing and is retried; a zero return counts as failure so that
    // the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A pipe may take part of the line, so the loop goes on with the rest.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  // The blocked SIGPIPE raised by the failed write is still pending on this thread. It has to be
  // consumed before the old mask returns, or unblocking would deliver it and by default end the
  // process. The zero timeout makes this a poll.
  if (!ok && errno == EPIPE && !already_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// Body of the detached reader thread. It owns the pipe and shares just the inbox with the client,
// so it may outlive both the child record and the ServeClient.
void run_serve_reader(UniqueFd out, std::shared_ptr<ServeInbox> inbox) {
  (void)thread_names::name_this_thread(thread_names::kServeReader);
  FrameReader reader(std::move(out));
  std::string frame;
  for (;;) {
    frame.clear();
    auto read = read_frame(reader, frame, kServeFrameLimit);
    if (!read) record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::protocol_failed);
    // A read error and a zero result both end the loop, but the error alone leaves a diagnostic.
    if (!read || *read == 0) break;
    {
      std::lock_guard lock(inbox->mutex);
      inbox->frames.push_back(frame);
    }
    inbox->ready.notify_one();
  }
  {
    std::lock_guard lock(inbox->mutex);
    // Set under the mutex, so that a request about to wait cannot miss it between testing its
    // predicate and going to sleep.
    inbox->ended = true;
  }
  inbox->ready.notify_one();
}

}  // namespace

std::string serve_request_line(std::uint64_t id, std::string_view word, bool attended,
                               const std::optional<std::string>& room_id,
                               const std::optional<std::string>& after_event_id) {
  json::Object request;
  request.set("schema", json::Value(json::Number{"1"}));
  // The id travels as a JSON string, not a number: the reply is matched by comparing text. Id 7 is
  // sent as "7".
  request.set("id", json::Value(std::to_string(id)));
  request.set("cmd", json::Value(std::string(word)));
  request.set("attended", json::Value(attended));
  if (room_id) request.set("room_id", json::Value(*room_id));
  if (after_event_id) request.set("after_event_id", json::Value(*after_event_id));
  return json::write_compact(json::Value(std::move(request))) + "\n";
}

// Schema and id may be absent here and then stay 0 and empty, which request() refuses to match. A
// missing or non-integer exit code makes the frame malformed, while missing output texts stay
// empty.
std::optional<ResponseFrame> parse_response_frame(std::string_view line) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto doc = json::parse(line, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& object = doc->as_object();
  ResponseFrame frame;
  auto integer = [](const json::Value& v) -> std::optional<long long> {
    const auto n = v.if_number();
    if (!n) return std::nullopt;
    try {
      std::size_t used = 0;
      const long long value = std::stoll(std::string(n->text), &used);
      // The whole number text must be consumed: for "1.5" stoll stops after one character of
      // three, so the value is refused rather than cut to 1.
      if (used != n->text.size()) return std::nullopt;
      return value;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (const auto* schema = object.find("schema")) {
    auto value = integer(*schema);
    if (!value || *value < 0) return std::nullopt;
    frame.schema = static_cast<std::uint64_t>(*value);
  }
  if (const auto* id = object.find("id")) {
    if (!id->is_string()) return std::nullopt;
    frame.id = *id->if_string();
  }
  const auto* code = object.find("exit_code");
  if (!code) return std::nullopt;
  auto value = integer(*code);
  // The range is checked before the cast, which would otherwise change an exit code too large for
  // int.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  frame.reply.exit_code = static_cast<int>(*value);
  for (auto [key, target] :
       {std::pair{"stdout", &frame.reply.stdout_text}, std::pair{"stderr", &frame.reply.stderr_text}}) {
    if (const auto* text = object.find(key)) {
      if (!text->is_string()) return std::nullopt;
      *target = *text->if_string();
    }
  }
  return frame;
}

ServeClient::ServeClient(std::optional<PreparedCommand> command) {
  if (command) {
    m_command = std::move(*command);
  } else {
    m_command.program = "quillmesh";
    m_command.args = {"serve", "--stdio"};
  }
  // These two settings are forced on a caller's command as well: requests are written to the
  // child's stdin, and nothing here reads its stderr.
  m_command.pipe_stdin = true;
  m_command.discard_stderr = true;
}

ServeClient::~ServeClient() { stop(); }

// Closing stdin gives the child an end of input, on which it can leave by itself. It gets up to
// 200 ms, polled every 5 ms; after that, or as soon as it exits or polling fails, the whole
// process group is terminated.
void ServeClient::end_child(Child& child) {
  child.process.stdin_pipe.reset();
  const auto until = Clock::now() + std::chrono::milliseconds(200);
  while (Clock::now() < until) {
    // Not reaped here, so that what it left in its group is still ended with it.
    auto polled = poll_child_unreaped(child.process);
    if (!polled || *polled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)terminate_process_group(child.process, child.process.pid, std::chrono::milliseconds(100));
}

// The caller holds m_mutex. The window is opened with the current back-off before that is doubled,
// so the first failure waits 5 s and leaves 10 s for the next.
void ServeClient::schedule_respawn() {
  if (m_child) {
    end_child(*m_child);
    m_child.reset();
  }
  m_earliest = Clock::now() + m_backoff;
  m_backoff = std::min(2 * m_backoff, kMaxBackoff);
}

// Waits for an exchange in progress, since request() holds the same mutex throughout. The back-off
// fields stay as they are, so a later request may start a new child.
void ServeClient::stop() {
  std::lock_guard lock(m_mutex);
  if (m_child) {
    end_child(*m_child);
    m_child.reset();
  }
}

std::chrono::milliseconds ServeClient::backoff() {
  std::lock_guard lock(m_mutex);
  return m_backoff;
}

bool ServeClient::has_child() {
  std::lock_guard lock(m_mutex);
  return m_child.has_value();
}

// Holds m_mutex for the whole exchange, so concurrent callers take turns on the one child.
// Failures after the lock is taken go through schedule_respawn, except a call inside the back-off
// window, which returns without touching the state.
std::optional<ServeReply> ServeClient::request(std::string_view word, bool attended,
                                               const std::optional<std::string>& room_id,
                                               const std::optional<std::string>& after_event_id,
                                               std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  auto canceled = [&] { return cancel && cancel->load(); };
  if (canceled()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  if (!m_child) {
    if (Clock::now() < m_earliest) return std::nullopt;
    auto spawned = spawn_in_own_process_group(m_command, resolve_cli_environment());
    if (!spawned) {
      schedule_respawn();
      return std::nullopt;
    }
    Child child;
    child.inbox = std::make_shared<ServeInbox>();
    // The output pipe is taken out before the rest of the process record is moved, because the
    // reader thread becomes its owner.
    UniqueFd out = std::move(spawned->stdout_pipe);
    child.process = std::move(*spawned);
    try {
      std::thread(run_serve_reader, std::move(out), child.inbox).detach();
    } catch (const std::system_error&) {
      // No reader, no exchange.
      m_child = std::move(child);
      schedule_respawn();
      return std::nullopt;
    }
    m_child = std::move(child);
  }
  const std::uint64_t id = m_counter.fetch_add(1);
  const std::string id_text = std::to_string(id);
  if (!write_line(m_child->process.stdin_pipe.get(), serve_request_line(id, word, attended, room_id, after_event_id))) {
    record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::protocol_failed);
    schedule_respawn();
    return std::nullopt;
  }
  // The extra 5 s leave room for a child that answers just at the caller's timeout: a 10 s request
  // is given up after 15 s.
  const auto deadline = Clock::now() + timeout + std::chrono::seconds(5);
  auto& inbox = *m_child->inbox;
  for (;;) {
    // The child is ended on cancellation too, since its late answer would otherwise land in the
    // inbox of the next request. This also opens the back-off window.
    if (canceled()) {
      schedule_respawn();
      return std::nullopt;
    }
    std::optional<std::string> frame;
    bool ended = false;
    {
      std::unique_lock inbox_lock(inbox.mutex);
      // Waiting in slices of 50 ms lets the loop notice cancellation and the deadline while no
      // frame arrives.
      inbox.ready.wait_for(inbox_lock, std::chrono::milliseconds(50),
                           [&] { return !inbox.frames.empty() || inbox.ended; });
      // Queued frames come before `ended`, so a reply sent just before the child exits is still
      // delivered.
      if (!inbox.frames.empty()) {
        frame = std::move(inbox.frames.front());
        inbox.frames.pop_front();
      } else {
        ended = inbox.ended;
      }
    }
    if (frame) {
      auto parsed = parse_response_frame(*frame);
      if (!parsed) {
        record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::protocol_failed);
        schedule_respawn();
        return std::nullopt;
      }
      // A matching reply of any exit code proves the channel works and resets the back-off to 5 s.
      // A well-formed frame with another schema or id is recorded and dropped, and the wait goes
      // on.
      if (parsed->schema == 1 && parsed->id == id_text) {
        m_backoff = kBaseBackoff;
        m_earliest = Clock::now();
        return parsed->reply;
      }
      record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::protocol_failed);
    } else if (ended) {
      record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::child_exit_failed);
      schedule_respawn();
      return std::nullopt;
    }
    // Tested after every frame as well, so a stream of unrelated frames cannot prolong the wait.
    if (Clock::now() >= deadline) {
      record_diagnostic(DiagComponent::native, DiagOperation::serve, DiagCode::child_timeout);
      schedule_respawn();
      return std::nullopt;
    }
  }
}

CliJobOutput serve_or_cli_read(ServeClient& client, RendererReadKind kind, bool attended,
                               std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  // Kinds without a command word go straight to a plain child. A reply with a nonzero exit code is
  // a result and causes no fallback; without a reply the plain child gets the full timeout anew,
  // on top of the time already spent.
  if (auto word = read_serve_command(kind)) {
    if (auto reply = client.request(*word, attended, std::nullopt, std::nullopt, timeout, cancel)) {
      return JobExited{std::move(reply->stdout_text), std::move(reply->stderr_text), reply->exit_code};
    }
  }
  return run_cli_read(kind, attended, timeout, cancel);
}

CliJobOutput serve_room_events_or_cli(ServeClient& client, const std::string& room_id,
                                      const std::string& after_event_id, std::chrono::milliseconds timeout,
                                      const CancelFlag& cancel) {
  if (auto reply = client.request("room-events", false, room_id, after_event_id, timeout, cancel)) {
    return JobExited{std::move(reply->stdout_text), std::move(reply->stderr_text), reply->exit_code};
  }
  return run_room_events_cli(room_id, after_event_id, timeout, cancel);
}

namespace {

// The weak pointer keeps this process-wide slot from prolonging the client's life.
struct RoomEventsChannel {
  std::mutex mutex;
  std::weak_ptr<ServeClient> client;
};

RoomEventsChannel& room_events_channel() {
  static RoomEventsChannel channel;
  return channel;
}

}  // namespace

void set_room_events_channel(std::weak_ptr<ServeClient> client) {
  auto& channel = room_events_channel();
  std::lock_guard lock(channel.mutex);
  channel.client = std::move(client);
}

CliJobOutput run_room_events(const std::string& room_id, const std::string& after_event_id,
                             std::chrono::milliseconds timeout, const CancelFlag& cancel) {
  std::shared_ptr<ServeClient> client;
  {
    auto& channel = room_events_channel();
    std::lock_guard lock(channel.mutex);
    // The strong reference keeps the client alive through the exchange, and the channel lock is
    // released before it, so a slow read does not block set_room_events_channel.
    client = channel.client.lock();
  }
  if (!client) return run_room_events_cli(room_id, after_event_id, timeout, cancel);
  return serve_room_events_or_cli(*client, room_id, after_event_id, timeout, cancel);
}

}  // namespace qm::tray::supervisor
