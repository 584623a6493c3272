// Standard input read whole.
#include "cli/stdin_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/base/large_buffer.hpp"

namespace qm::cli {

StdinRead read_standard_input(std::string& out, std::size_t limit) {
  out.clear();
  std::size_t expected = 0;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (offset >= 0 && st.st_size > offset) expected = static_cast<std::size_t>(st.st_size - offset);
  }
  // One byte more than the file holds (or the limit allows), so that the end
  // or the excess is seen without a further allocation.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::size_t capacity = std::min(std::max<std::size_t>(expected + 1, std::size_t{1} << 16), most);
  // The string grows without zero-filling what the read is about to
  // overwrite: for a large input that fill alone costs as much as the read.
  std::size_t used = 0;
  int failed = 0;
  while (true) {
    if (used == capacity) {
      if (used > limit) {
        out.clear();
        return StdinRead::too_large;
      }
      capacity = std::min(capacity * 2, most);
    }
    bool at_end = false;
    out.resize_and_overwrite(capacity, [&](char* data, std::size_t size) {
      advise_large_buffer(data + used, size - used);
      while (used < size) {
        const ssize_t n = ::read(STDIN_FILENO, data + used, size - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          failed = errno;
          break;
        }
        if (n == 0) {
          at_end = true;
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    if (failed != 0) {
      out.clear();
      return StdinRead::failed;
    }
    if (at_end) break;
  }
  if (used > limit) {
    out.clear();
    return StdinRead::too_large;
  }
  out.resize(used);
  return StdinRead::ok;
}

StdinRead read_standard_input(LargeBuffer& out) {
  out.set_size(0);
  std::size_t used = 0;
  while (true) {
    if (used == out.capacity() && !out.reserve(std::max<std::size_t>(std::size_t{4} << 20, used * 2))) {
      out.set_size(0);
      return StdinRead::failed;
    }
    const ssize_t n = ::read(STDIN_FILENO, out.data() + used, out.capacity() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.set_size(0);
      return StdinRead::failed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.set_size(used);
  return StdinRead::ok;
}

}  // namespace qm::cli
