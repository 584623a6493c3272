// The loopback OAuth callback listener on Boost.Asio sockets. The caller's
// thread polls the listener and the connections being read; each connection
// has its own read limit, and complete requests are answered strictly one
// after another.
#include "core/signin/callback_listener.hpp"

#include <curl/curl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"
#include "core/signin/callback_pages.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Waits on a loopback port for the one HTTP request that brings an authorization code, or for a
// cancel or the time limit. CallbackListener::open yields the listening socket;
// await_oauth_callback then alternates between answering complete requests through handle_request
// and calling Reception::run_until, which polls, accepts and reads. A Connection gathers bytes in
// its buffer and moves from m_reading to m_ready once its request is complete. Failed attempts
// leave their text in `pending`, which becomes the error if a cancel or the time limit ends the
// wait. The io_context is never run, as all socket calls are synchronous.
struct CallbackListener::Impl {
  // Must stand before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

namespace {

constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kRequestLimit = 16384;
// Counted in Unicode scalars, not bytes, so the cut cannot split a character.
constexpr std::size_t kErrorTextLimit = 500;

constexpr std::string_view kNotFoundBody = "<html><body><h1>Quillmesh login callback not found.</h1></body></html>";
constexpr std::string_view kNoContent =
    "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

struct Connection {
  explicit Connection(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  std::string buffer;
  // Set once at the accept and not moved by later reads, so a client that sends a byte now and
  // then is dropped as well.
  Clock::time_point read_deadline;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// The accepts and reads of one wait. Every connection is read side by side
// with its own read limit, so a silent one holds up no other; complete
// requests queue up in `ready` in the order they completed.
class Reception {
 public:
  Reception(CallbackListener::Impl& listener, std::chrono::milliseconds read_limit)
      : m_listener(listener), m_read_limit(read_limit) {}

  // Waits until `deadline` at most for accepts and reads to make progress.
  void run_until(Clock::time_point deadline) {
    // The sleep ends at the earliest limit of all, so that a quiet connection is closed on time
    // even when no socket becomes ready.
    Clock::time_point wake = deadline;
    for (const ConnectionPtr& connection : m_reading) wake = std::min(wake, connection->read_deadline);
    // Rounds up: with 0.4 ms left, rounding down would give a timeout of 0 and the caller's loop
    // would spin until the limit is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    std::vector<pollfd> fds;
    fds.push_back({m_listener.acceptor.native_handle(), POLLIN, 0});
    for (const ConnectionPtr& connection : m_reading) fds.push_back({connection->socket.native_handle(), POLLIN, 0});
    // A negative timeout would make poll wait without end, so a limit already past becomes 0. The
    // upper bound keeps the value within an int; waking early does no harm, since
    // await_oauth_callback calls again. With 240 seconds left and no traffic, the wait takes about
    // four rounds.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
    const int n = ::poll(fds.data(), fds.size(), timeout);
    // An interrupted poll is no failure: the `revents` fields start at 0, so such a round only
    // checks the read limits.
    if (n < 0 && errno != EINTR) {
      m_accept_failed = true;
      return;
    }
    if (n > 0 && fds[0].revents != 0) accept_waiting();
    // Reads, in the order the connections came; the vector of descriptors
    // matches the connections read before this round's accepts.
    std::vector<ConnectionPtr> still_reading;
    const std::size_t polled = fds.size() - 1;
    for (std::size_t k = 0; k < m_reading.size(); ++k) {
      ConnectionPtr& connection = m_reading[k];
      // Connections accepted in this round stand behind the polled ones and have no descriptor
      // entry. With two polled and one accepted, k = 2 is not read until the next round. Any event
      // counts, since a hang-up or an error shows itself in the read.
      const bool readable = k < polled && fds[k + 1].revents != 0;
      bool keep = true;
      if (readable) keep = read_available(connection);
      // Checked after the read, so a request that completes in this round still counts.
      // `connection` is null once read_available has moved it to m_ready.
      if (keep && connection && Clock::now() >= connection->read_deadline) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);  // silent too long: no answer
        keep = false;
      }
      if (keep && connection) still_reading.push_back(std::move(connection));
    }
    m_reading = std::move(still_reading);
  }

  [[nodiscard]] bool accept_failed() const { return m_accept_failed; }
  std::deque<ConnectionPtr>& ready() { return m_ready; }

 private:
  // Accepts until the queue is empty, which EAGAIN reports because the listening socket does not
  // block. New connections go to the end of m_reading, which keeps the indexes of the polled ones
  // in step with their descriptors.
  void accept_waiting() {
    for (;;) {
      auto connection = std::make_unique<Connection>(m_listener.io);
      boost::system::error_code ec;
      // Accepted with close-on-exec from the start, so that no browser or
      // other child started meanwhile holds the connection open.
      const int fd = ::accept4(m_listener.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EAGAIN) return;  // EWOULDBLOCK is the same value on Linux
      // Here one client gave up or a signal came in; the listener still works. Other errors, such
      // as running out of descriptors, end the whole wait.
      if (fd < 0 && (errno == ECONNABORTED || errno == EINTR)) continue;
      if (fd < 0) {
        m_accept_failed = true;
        return;
      }
      // The socket owns the descriptor only when this succeeds; after a failure it has to be
      // closed by hand.
      connection->socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // Asio keeps its own record of the mode. Without this call read_some would wait for data
      // instead of reporting would_block, and one silent client would hold up all the others.
      connection->socket.non_blocking(true, ec);
      connection->buffer.reserve(kReadSize);
      connection->read_deadline = Clock::now() + m_read_limit;
      // A request already complete on arrival (nothing to read yet) is
      // checked on its first read.
      m_reading.push_back(std::move(connection));
    }
  }

  // Reads what is there; false when the connection left the reading set
  // (complete, or dropped).
  bool read_available(ConnectionPtr& connection) {
    for (;;) {
      std::string& buffer = connection->buffer;
      // The blank line after the headers completes a request; a body is neither awaited nor looked
      // at. The search covers the whole buffer, because the four characters may arrive in separate
      // reads.
      if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) return complete(connection);
      std::array<char, kReadSize> chunk{};
      boost::system::error_code ec;
      const std::size_t n = connection->socket.read_some(asio::buffer(chunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
      // The client has finished sending, so what came is treated as the request. An empty buffer
      // yields no target, and handle_request closes the connection without an answer.
      if (ec == asio::error::eof) return complete(connection);
      if (ec) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        return false;
      }
      buffer.append(chunk.data(), n);
      // An oversized request is handed on as it stands, since only its first line is parsed. The
      // test follows the append, so a buffer can reach 16383 + 1024 = 17407 bytes.
      if (buffer.size() >= kRequestLimit) return complete(connection);
    }
  }

  // Takes the connection out of the caller's pointer, leaving it null, and returns the false that
  // read_available passes on as "no longer reading".
  bool complete(ConnectionPtr& connection) {
    m_ready.push_back(std::move(connection));
    return false;
  }

  CallbackListener::Impl& m_listener;
  std::chrono::milliseconds m_read_limit;
  std::vector<ConnectionPtr> m_reading;
  std::deque<ConnectionPtr> m_ready;
  bool m_accept_failed = false;
};

// Errors are ignored because a browser that has gone away must not change the outcome of the
// request. Sending is shut down before the close, so that the client sees the end of the answer.
void write_and_close(Connection& connection, std::string_view bytes) {
  boost::system::error_code ignored;
  // Writes block until the kernel takes the bytes.
  connection.socket.non_blocking(false, ignored);
  asio::write(connection.socket, asio::buffer(bytes.data(), bytes.size()), ignored);
  connection.socket.shutdown(tcp::socket::shutdown_send, ignored);
  connection.socket.close(ignored);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of blanks count as one separator, so no piece is empty. The pieces point into the text
// given and must not outlive it.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) pieces.push_back(line.substr(start, i - start));
  }
  return pieces;
}

struct Target {
  std::string path;
  std::string query;
};

// The normalised path and query of a request target, as a URL parser reads
// "http://127.0.0.1" followed by it.
std::optional<Target> parse_target(std::string_view target) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  const std::string text = "http://127.0.0.1" + std::string(target);
  std::optional<Target> out;
  if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* path = nullptr;
    // Percent escapes in the path stay as they are, while dot segments are resolved: "/a/../b" is
    // read as "/b".
    if (curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) {
      out = Target{path, {}};
      char* query = nullptr;
      // Left encoded, because decode_query has to split at "&" and "=" before an escaped one turns
      // into the plain character. A target without a query is still valid and gets an empty one.
      if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query != nullptr) out->query = query;
      curl_free(query);
    }
    curl_free(path);
  }
  curl_url_cleanup(url);
  return out;
}

// Decodes one UTF-8 scalar at `i`; an invalid sequence yields nothing and
// advances one byte.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
  // `i` must be inside the text. Example: E2 82 AC starts with 2, becomes 0x82 after the second
  // byte and 0x20AC after the third.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // C0 and C1 are left out, since they could only start an overlong form of a one-byte character.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1FU, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0FU, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07U, min = 0x10000;
  } else {
    ++i;
    return std::nullopt;
  }
  if (i + length > text.size()) {
    ++i;
    return std::nullopt;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0U) != 0x80U) {
      ++i;
      return std::nullopt;
    }
    value = (value << 6U) | (b & 0x3FU);
  }
  // Turns down overlong forms, surrogates and values past the last code point. E0 80 80 decodes to
  // 0, below the minimum of 0x800; as each failure advances one byte, scalars_lossy makes three
  // replacement characters of it.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += length;
  return value;
}

std::vector<char32_t> scalars_lossy(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_scalar(text, i).value_or(U'\uFFFD'));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One component of an application/x-www-form-urlencoded text, decoded, with
// invalid UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view text) {
  // Works in two passes, because one character may be spread over several escapes, as in
  // "%E2%82%AC"; the UTF-8 check needs all the bytes together. Incomplete or wrong escapes such as
  // "%4" or "%zz" stay as text.
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash; the loop's own step then passes the last digit.
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  std::string out;
  out.reserve(bytes.size());
  for (const char32_t c : scalars_lossy(bytes)) json::append_utf8(c, out);
  return out;
}

// A name that occurs twice keeps its last value. Only the first "=" separates, so "a&b=1=2" gives
// an empty "a" and "b" as "1=2".
std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    params[std::move(name)] = std::move(value);
  }
  return params;
}

bool is_unicode_space(char32_t c) {
  return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// keep_waiting is the default, so a plain `return {}` in handle_request means that the wait goes
// on.
enum class Handled : std::uint8_t { keep_waiting, code, canceled };

struct Outcome {
  Handled handled = Handled::keep_waiting;
  std::string code;
};

}  // namespace

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here, where Impl is complete, since unique_ptr needs the full type to delete it. A
// moved-from listener has no Impl, so port() and close() must not be called on it.
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

std::expected<CallbackListener, std::string> CallbackListener::open() {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  // The listening socket is close-on-exec from its creation: a browser the
  // sign-in starts must not inherit it and keep the port bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("could not start the local OAuth callback listener"));
  impl->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  // Port 0 lets the kernel choose a free one. The loopback address keeps the port out of reach of
  // other machines.
  if (!ec) impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  // From here on the kernel queues connections, so a browser may arrive before
  // await_oauth_callback starts.
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(std::string("could not start the local OAuth callback listener"));
  // accept_waiting relies on this: with a blocking socket, its accept after the last queued
  // connection would hang.
  impl->acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected(std::string("could not configure the local OAuth callback listener"));
  const tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec || local.port() == 0) return std::unexpected(std::string("could not read the local OAuth callback address"));
  return CallbackListener(std::move(impl));
}

std::uint16_t CallbackListener::port() const {
  boost::system::error_code ec;
  const tcp::endpoint local = m_impl->acceptor.local_endpoint(ec);
  // 0 stands for an address that cannot be read, as after close().
  return ec ? 0 : local.port();
}

void CallbackListener::close() {
  boost::system::error_code ignored;
  m_impl->acceptor.close(ignored);
}

std::string html_response(int status, std::string_view html) {
  // Any status other than 200 is sent as 404; handle_request uses these two.
  std::string out = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(html.size());
  out += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  out += html;
  return out;
}

std::string sanitize_callback_error_text(std::string_view text) {
  std::vector<char32_t> scalars = scalars_lossy(text);
  if (scalars.size() > kErrorTextLimit) scalars.resize(kErrorTextLimit);
  for (char32_t& c : scalars) {
    // Line breaks and other control characters become blanks, so the text stays on one line:
    // "\nbad\tscope" ends as "bad scope" after the trimming below.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
  }
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && is_unicode_space(scalars[first])) ++first;
  while (last > first && is_unicode_space(scalars[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) json::append_utf8(scalars[i], out);
  return redact_text(out);
}

namespace {

// Parses and answers one complete request.
Outcome handle_request(Connection& connection, const CallbackExpectation& expected,
                       std::optional<std::string>& pending) {
  const std::string& buffer = connection.buffer;
  boost::system::error_code ignored;
  // Covers the whole request, headers included; such a client gets no answer, and the wait goes
  // on.
  if (!json::is_valid_utf8(buffer)) {
    connection.socket.close(ignored);
    return {};
  }
  std::string_view line(buffer);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> pieces = split_white_space(line);
  // Needs a method and a target; the HTTP version is not checked. A parsed target also proves that
  // pieces[0] exists.
  const std::optional<Target> target = pieces.size() >= 2 ? parse_target(pieces[1]) : std::nullopt;
  if (!target) {
    connection.socket.close(ignored);
    return {};
  }
  const std::string callback_path = "/callback/" + expected.path_token;
  const std::string cancel_path = callback_path + "/cancel";
  const std::string_view method = pieces[0];

  // Only a POST cancels; a GET of the same path falls through to the 404 below.
  if (method == "POST" && target->path == cancel_path) {
    write_and_close(connection, kNoContent);
    return {Handled::canceled, {}};
  }
  // A stray request, such as a browser asking for a site icon, neither ends the wait nor touches
  // `pending`.
  if (method != "GET" || target->path != callback_path) {
    write_and_close(connection, html_response(404, kNotFoundBody));
    return {};
  }

  const std::map<std::string, std::string> params = decode_query(target->query);
  auto value_of = [&](const char* name) -> const std::string* {
    const auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  };
  const std::string* error = value_of("error");
  const std::string* state = value_of("state");
  const std::string* code = value_of("code");
  const std::string* iss = value_of("iss");
  if (error != nullptr) {
    const std::string* description = value_of("error_description");
    const std::string& source = description != nullptr && !description->empty() ? *description : *error;
    // Kept but not returned, so the user can try again from the page within the time limit. A
    // later failure replaces this text.
    pending = "OAuth authorization failed: " + sanitize_callback_error_text(source);
    write_and_close(connection,
                    html_response(200, render_callback_page(*error, expected.retry_url, expected.cancel_url)));
    return {};
  }
  if (state == nullptr || *state != expected.state || code == nullptr || code->empty()) {
    pending = "OAuth authorization failed: invalid callback state";
    write_and_close(connection, html_response(200, render_callback_page("invalid_request", expected.retry_url,
                                                                        expected.cancel_url)));
    return {};
  }
  // An answer without `iss` passes. Slashes at the end do not count, so an issuer with and one
  // without a final slash are equal.
  if (iss != nullptr && trim_slashes(*iss) != trim_slashes(expected.issuer)) {
    pending = "OAuth authorization failed: issuer mismatch";
    write_and_close(connection, html_response(200, render_callback_page("invalid_request", expected.retry_url,
                                                                        expected.cancel_url)));
    return {};
  }
  pending.reset();
  write_and_close(connection, html_response(200, render_success_page()));
  return {Handled::code, *code};
}

}  // namespace

std::expected<std::string, std::string> await_oauth_callback(CallbackListener& listener,
                                                             const CallbackExpectation& expected) {
  CallbackListener::Impl& impl = *listener.m_impl;
  // Fixed once for the whole wait; failed attempts do not extend it.
  const Clock::time_point deadline = Clock::now() + expected.time_limit;
  std::optional<std::string> pending;
  Reception reception(impl, expected.read_limit);
  for (;;) {
    // Complete requests are always answered, even past the deadline.
    while (!reception.ready().empty()) {
      // Taken out of the queue first, so the connection is destroyed at the end of this round
      // whatever the outcome.
      const ConnectionPtr connection = std::move(reception.ready().front());
      reception.ready().pop_front();
      const Outcome outcome = handle_request(*connection, expected, pending);
      if (outcome.handled == Handled::code) return outcome.code;
      if (outcome.handled == Handled::canceled) {
        return std::unexpected(pending.value_or("OAuth authorization was canceled before it completed"));
      }
    }
    // Tested after the queue is empty, so a code that came in the same round as the failure is
    // still returned.
    if (reception.accept_failed()) {
      return std::unexpected(std::string("the local OAuth callback listener failed"));
    }
    if (Clock::now() >= deadline) {
      return std::unexpected(pending.value_or("timed out waiting for browser authorization"));
    }
    // May return without any progress; the loop then checks the queue, the failure flag and the
    // deadline again.
    reception.run_until(deadline);
  }
}

}  // namespace qm
