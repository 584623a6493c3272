// Standard input read whole.
#include "cli/stdin_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
  std::size_t used = 0;
  out.resize(capacity);
  while (true) {
    if (used == capacity) {
      if (used > limit) {
        out.clear();
        return StdinRead::too_large;
      }
      capacity = std::min(capacity * 2, most);
      out.resize(capacity);
    }
    const ssize_t n = ::read(STDIN_FILENO, out.data() + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return StdinRead::failed;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > limit) {
    out.clear();
    return StdinRead::too_large;
  }
  out.resize(used);
  return StdinRead::ok;
}

}  // namespace qm::cli
