// The relay's health as it knows it, and the question `status` asks it.
#include "core/telemetry/relay_health.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace qm {

namespace {

// The recorders keep "no error" as an empty string. This turns it into JSON null, which
// `string_member` on the asking side reads as no value.
json::Value text_or_null(const std::string& text) { return text.empty() ? json::Value(nullptr) : json::Value(text); }

// How long `status` gives the relay to answer: it is on this machine and
// answers on its accept thread.
constexpr auto kHealthDeadline = std::chrono::milliseconds(1000);

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is worked out again on each pass, so a wait interrupted by a signal (EINTR)
  // resumes with what remains and not with a fresh timeout.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// The body of a 200 answer to GET `path` on 127.0.0.1:`port`, or none.
std::optional<std::string> loopback_get(std::uint16_t port, std::string_view nonce) {
  // Non-blocking, so that connect, send and recv return at once and all waiting goes through
  // `wait_for`, which holds the deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } const closer{fd};
  // One deadline covers connecting, sending and receiving together: if the connection takes 300
  // ms, about 700 ms remain for the rest.
  const auto deadline = std::chrono::steady_clock::now() + kHealthDeadline;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline)) return std::nullopt;
    // Writability only says that the connection attempt has ended. SO_ERROR tells whether it
    // succeeded; a refused connection shows up here.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nx-quillmesh-relay-nonce: {}\r\n\r\n", kRelayHealthPath, nonce);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // A send may take only part of the request, so `sent` marks where the next one starts.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  std::string answer;
  char chunk[4096];
  // The answer ends where the peer closes the connection; no length header is read. The size limit
  // keeps a peer that goes on sending from filling memory.
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      answer.append(chunk, static_cast<std::size_t>(n));
      if (answer.size() > 65536) return std::nullopt;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (!answer.starts_with("HTTP/1.0 200 ")) return std::nullopt;
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return std::nullopt;
  // Skips the four bytes of the blank line: in "HTTP/1.0 200 OK\r\n\r\n{}" the separator is at 15,
  // so the body starts at 19.
  return answer.substr(body + 4);
}

std::optional<std::string> string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::string(member->as_string());
}

}  // namespace

void RelayHealth::record_upload(std::string_view failure) {
  const std::lock_guard lock(m_mutex);
  m_last_error = std::string(failure);
}

void RelayHealth::record_state_write(const RelayResult<void>& result) {
  const std::lock_guard lock(m_mutex);
  if (result) {
    m_state_error.clear();
    m_state_error_at.clear();
    return;
  }
  // The time is that of the first failure in an unbroken run, while the text is that of the
  // latest. Failures at 10:00 and 10:05 leave 10:00 with the second error, until a success clears
  // both.
  if (m_state_error.empty()) m_state_error_at = relay_utc_now();
  m_state_error = result.error();
}

void RelayHealth::record_queue_write(std::string_view error) {
  const std::lock_guard lock(m_mutex);
  m_queue_error = std::string(error);
}

void RelayHealth::record_room(const std::string& dir) {
  {
    // Only a write that found no room is put right by room: any other fault
    // stays until an append succeeds.
    const std::lock_guard lock(m_mutex);
    if (m_queue_error.empty()) return;
    // The error is kept as text only, so its cause is recognised by the system's wording. A
    // recorded error without that wording is not cleared here.
    const bool no_room = m_queue_error.find(std::strerror(ENOSPC)) != std::string::npos ||
                         m_queue_error.find(std::strerror(EDQUOT)) != std::string::npos;
    if (!no_room) return;
  }
  // Asked without holding the mutex, so a slow file system does not hold up the other recorders or
  // `snapshot`.
  const std::optional<std::uint64_t> room = free_bytes_at(dir);
  // Unknown room counts as none, and the error stays; exactly 65536 free bytes are enough to clear
  // it.
  if (!room || *room < kRelayItemRoom) return;
  const std::lock_guard lock(m_mutex);
  m_queue_error.clear();
}

json::Object RelayHealth::snapshot() const {
  // One hold of the lock covers all four members, so `stateError` and `stateErrorAt` belong to the
  // same state.
  const std::lock_guard lock(m_mutex);
  return json::Object{{"lastError", text_or_null(m_last_error)},
                      {"queueError", text_or_null(m_queue_error)},
                      {"stateError", text_or_null(m_state_error)},
                      {"stateErrorAt", text_or_null(m_state_error_at)}};
}

std::optional<std::uint64_t> free_bytes_at(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // Blocks are counted in units of `f_frsize`; both factors are widened first so that the product
  // is 64-bit. 16 blocks of 4096 bytes give 65536, just enough for `record_room`.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<RelayStorageFault> relay_storage_fault(const std::string& config_path) {
  auto config = load_relay_config(config_path);
  if (!config) return std::nullopt;
  const std::optional<std::uint64_t> port = relay_u64_member(*config, "listenPort");
  const json::Value* nonce = config->find("nonce");
  // The range is checked before the narrowing cast below, which would turn 65537 into port 1.
  if (!port || *port == 0 || *port > 65535 || !nonce || !nonce->is_string()) return std::nullopt;
  const std::optional<std::string> body = loopback_get(static_cast<std::uint16_t>(*port), nonce->as_string());
  if (!body) return std::nullopt;
  auto health = json::parse(*body);
  if (!health || !health->is_object()) return std::nullopt;
  // A state error takes precedence; the queue error is reported only when there is none. A last
  // upload failure alone is not a storage fault.
  std::optional<std::string> error = string_member(*health, "stateError");
  if (!error) error = string_member(*health, "queueError");
  if (!error) return std::nullopt;
  RelayStorageFault fault;
  fault.error = std::move(*error);
  fault.last_error = string_member(*health, "lastError");
  fault.dir = relay_config_dir(config_path);
  // 0 stands both for a full file system and for one whose free space could not be read.
  fault.free_bytes = free_bytes_at(fault.dir).value_or(0);
  return fault;
}

}  // namespace qm
