// A file descriptor that closes itself; whole writes, reads at an offset and syncs of a descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm {

// Owns one descriptor (or none, -1) and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  // Closes the descriptor held, if any.
  void reset();
  [[nodiscard]] int get() const { return m_fd; }

 private:
  int m_fd = -1;
};

// Writes all of `bytes` to `fd`, resuming after short writes and EINTR;
// false on any other write error (errno tells which).
[[nodiscard]] bool write_all_to_fd(int fd, std::string_view bytes);

// Reads exactly `size` bytes at `offset` into `out`, resuming after short
// reads and EINTR; false at the end of the file or on an error.
[[nodiscard]] bool read_exactly_at(int fd, std::uint64_t offset, void* out, std::size_t size);

// Syncs `fd` to the disk, again after EINTR; false on an error (errno
// tells which).
[[nodiscard]] bool sync_fd(int fd);

}  // namespace qm
