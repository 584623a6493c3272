// Large buffers in memory: a first touch of each 4 KiB page is a fault, which
// on virtual machines costs tens of microseconds, so for a buffer of many
// megabytes the faults cost more than the work done in it.
#pragma once

#include <cstddef>
#include <string_view>

namespace qm {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages when they are first touched (one fault per 2 MiB instead of
// 512). Only a hint: small buffers, systems without transparent huge pages
// and any error leave everything as it was.
void advise_large_buffer(void* data, std::size_t size) noexcept;

// A byte buffer in a mapping of its own, advised as above, that grows by
// moving its pages rather than copying its bytes: a text read to its end in
// one grows to its size without a second copy of it in memory.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the first `size()`;
  // false (and the buffer as it was) when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t capacity) noexcept;
  // Sets the count of bytes in use, at most `capacity()`.
  void set_size(std::size_t size) noexcept { m_size = size < m_capacity ? size : m_capacity; }

  [[nodiscard]] char* data() noexcept { return m_data; }
  [[nodiscard]] std::size_t size() const noexcept { return m_size; }
  [[nodiscard]] std::size_t capacity() const noexcept { return m_capacity; }
  [[nodiscard]] std::string_view view() const noexcept { return {m_data, m_size}; }

 private:
  char* m_data = nullptr;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

}  // namespace qm
