// tray_out_line: one write per line, so lines of threads never interleave.
#include "core/tray_install/output.hpp"

#include <unistd.h>
#include <cerrno>
#include <string>

namespace qm {

namespace {

// Joins prefix, text and line feed in memory first, so that they normally reach the descriptor in
// one call; the loop carries on after a short count and gives up on a real error.
void write_line(int fd, std::string_view prefix, std::string_view line) {
  std::string text(prefix);
  text += line;
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before a byte went out: try again.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void tray_out_line(std::string_view line) { write_line(STDOUT_FILENO, "", line); }

void tray_error_out_line(std::string_view line) { write_line(STDERR_FILENO, "error: ", line); }

}  // namespace qm
