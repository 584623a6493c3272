// Standard input read whole.
#include "cli/stdin_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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

namespace {

// The pipe size asked for on standard input: the writer runs ahead by this
// much, so that fewer reads (and switches between the two programs) move the
// text.
constexpr int kPipeSize = 1 << 20;
// A pipe that holds this much more, its writer still there, is taken to carry
// more than a region: the region is then one huge page.
constexpr std::size_t kStreaming = std::size_t{256} << 10;

ssize_t read_input(char* out, std::size_t size) {
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, out, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// How the next region of a pipe's text is to be backed, and the bytes that
// came before that was clear, read aside into `stage`.
struct RegionStart {
  bool failed = false;
  bool small = false;
  bool at_end = false;  // the pipe is empty and closed
  std::size_t staged = 0;
};

// Waits until it is clear whether the next region will be filled: the pipe
// holds `kStreaming` more bytes with its writer still there, or its writer is
// gone (then what it holds is all that comes). A writer that has sent its last
// few bytes is often just about to close: what it sent meanwhile is read into
// `stage` (room for `kStreaming` bytes), so that the region is not touched
// before its kind is chosen. When the pipe tells nothing, the `first` region
// is small pages and a later one a huge page, as for input of another kind.
RegionStart start_region(char* stage, bool first) {
  RegionStart start{.failed = false, .small = first, .at_end = false, .staged = 0};
  while (true) {
    pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    int ready = 0;
    do {
      ready = ::poll(&fd, 1, -1);
    } while (ready < 0 && errno == EINTR);
    int bytes = 0;
    // Nothing known: as for input that is not a pipe.
    if (ready < 0 || ::ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0 || bytes < 0) return start;
    const auto waiting = static_cast<std::size_t>(bytes);
    if ((fd.revents & POLLHUP) != 0) {
      start.small = start.staged + waiting < LargeBuffer::kRegion;
      return start;
    }
    if (start.staged + waiting >= kStreaming) {
      start.small = false;
      return start;
    }
    const ssize_t n = read_input(stage + start.staged, kStreaming - start.staged);
    if (n < 0) {
      start.failed = true;
      return start;
    }
    if (n == 0) {
      start.small = true;
      start.at_end = true;
      return start;
    }
    start.staged += static_cast<std::size_t>(n);
  }
}

}  // namespace

StdinRead read_standard_input(LargeBuffer& out) {
  out.set_size(0);
  struct stat st {};
  const bool pipe = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  // Only ever larger: a pipe made larger still by its owner stays so.
  if (pipe && ::fcntl(STDIN_FILENO, F_GETPIPE_SZ) < kPipeSize) (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeSize);
  // Room for the bytes read before a region's kind is known; its pages are
  // touched only as far as bytes land in it.
  const std::unique_ptr<char[]> stage = pipe ? std::make_unique_for_overwrite<char[]>(kStreaming) : nullptr;
  std::size_t used = 0;
  std::size_t region_end = 0;
  // Each region of the buffer is one huge page when it will be filled (or
  // probably will), else small pages made present as the bytes come: a huge
  // page costs far less to fill than 512 small ones, but holds all of its
  // 2 MiB however few bytes land in it.
  bool small = false;
  while (true) {
    if (used == region_end) {
      if (used == out.capacity() && !out.reserve(std::max<std::size_t>(std::size_t{4} << 20, used * 2))) {
        out.set_size(0);
        return StdinRead::failed;
      }
      region_end = used + LargeBuffer::kRegion;
      // Input that is not a pipe tells nothing of what is to come: small
      // pages for the first region, which a short input does not fill.
      RegionStart start{.failed = false, .small = used == 0, .at_end = false, .staged = 0};
      if (pipe) start = start_region(stage.get(), used == 0);
      if (start.failed) {
        out.set_size(0);
        return StdinRead::failed;
      }
      small = start.small;
      if (small) {
        out.populate(used, start.staged);
      } else {
        out.advise_huge(used);
      }
      if (start.staged > 0) std::memcpy(out.data() + used, stage.get(), start.staged);
      used += start.staged;
      if (start.at_end) break;
      if (used == region_end) continue;
    }
    if (small && pipe) {
      int bytes = 0;
      if (::ioctl(STDIN_FILENO, FIONREAD, &bytes) == 0 && bytes > 0) {
        out.populate(used, std::min(static_cast<std::size_t>(bytes), region_end - used));
      }
    }
    const ssize_t n = read_input(out.data() + used, region_end - used);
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
