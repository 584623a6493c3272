// Standard input read whole.
#include "cli/stdin_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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

namespace {

// The pipe size asked for on standard input: the writer runs ahead by this
// much, so that fewer reads (and switches between the two programs) move the
// text, and the end is more often seen before the last region is touched.
constexpr int kPipeSize = 1 << 20;
// A pipe still open that already holds this much is taken to carry more than
// a region: the first region is then one huge page.
constexpr std::size_t kStreaming = std::size_t{256} << 10;
// How long a region's start waits for a writer that has sent little to close.
constexpr int kCloseWaitMs = 2;

// What a pipe holds now: `bytes`, and whether that is all of it (its writers
// are gone). Waits until it holds something or its writers are gone.
struct Pending {
  std::size_t bytes = 0;
  bool all = false;
  bool known = false;
};

Pending pending_input() {
  pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(&fd, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int bytes = 0;
  if (ready < 0 || ::ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0 || bytes < 0) return {};
  if ((fd.revents & POLLHUP) == 0 && static_cast<std::size_t>(bytes) < kStreaming) {
    // Little is waiting and the writer is still there: often it is about to
    // close after its last write. A poll for no events wakes only when it
    // does; the wait is short, as more bytes would not end it.
    fd.events = 0;
    fd.revents = 0;
    if (::poll(&fd, 1, kCloseWaitMs) > 0 && ::ioctl(STDIN_FILENO, FIONREAD, &bytes) != 0) return {};
  }
  return {.bytes = static_cast<std::size_t>(bytes), .all = (fd.revents & POLLHUP) != 0, .known = true};
}

}  // namespace

StdinRead read_standard_input(LargeBuffer& out) {
  out.set_size(0);
  struct stat st {};
  const bool pipe = ::fstat(STDIN_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  if (pipe) (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeSize);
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
      small = used == 0;
      if (pipe) {
        const Pending pending = pending_input();
        if (pending.known && pending.all) {
          small = pending.bytes < LargeBuffer::kRegion;
        } else if (pending.known && used == 0) {
          small = pending.bytes < kStreaming;
        }
      }
      if (!small) out.advise_huge(used);
    }
    if (small && pipe) {
      int bytes = 0;
      if (::ioctl(STDIN_FILENO, FIONREAD, &bytes) == 0 && bytes > 0) {
        out.populate(used, std::min(static_cast<std::size_t>(bytes), region_end - used));
      }
    }
    const ssize_t n = ::read(STDIN_FILENO, out.data() + used, region_end - used);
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
