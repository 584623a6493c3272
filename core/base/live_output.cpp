// One write(2) per line, so that standard output and standard error keep the
// order in which the lines were made when both go to one terminal or file,
// and nothing waits in a stdio buffer.
#include "core/base/live_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace qm {
namespace {

thread_local bool t_live = false;

}  // namespace

bool live_output_open() { return t_live; }

bool write_live_line(LiveStream stream, std::string_view line) {
  if (!t_live) return false;
  std::string text;
  text.reserve(line.size() + 1);
  text += line;
  text += '\n';
  const int fd = stream == LiveStream::out ? STDOUT_FILENO : STDERR_FILENO;
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

LiveOutputScope::LiveOutputScope(bool open) : m_previous(t_live) { t_live = open; }

LiveOutputScope::~LiveOutputScope() { t_live = m_previous; }

}  // namespace qm
