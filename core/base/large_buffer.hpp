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

// A byte buffer in a mapping of its own that grows by moving its pages rather
// than copying its bytes: a text read to its end in one grows to its size
// without a second copy of it in memory. The mapping starts on a 2 MiB
// boundary and holds whole 2 MiB regions, so that each region can be backed
// by one huge page (`advise_huge`) or by small pages made present in one call
// (`populate`), whichever the caller knows fits the bytes it will hold.
class LargeBuffer {
 public:
  // The size of one region, the granule of the mapping.
  static constexpr std::size_t kRegion = std::size_t{2} << 20;

  LargeBuffer() = default;
  ~LargeBuffer();
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the first `size()`;
  // false (and the buffer as it was) when the memory cannot be had.
  [[nodiscard]] bool reserve(std::size_t capacity) noexcept;
  // Sets the count of bytes in use, at most `capacity()`.
  void set_size(std::size_t size) noexcept { m_size = size < m_capacity ? size : m_capacity; }

  // Backs the region at `offset` (a multiple of `kRegion` below `capacity()`,
  // not touched yet) with one huge page on its first touch. Only a hint.
  void advise_huge(std::size_t offset) noexcept;
  // Makes the small pages of [offset, offset + size) present at once, as one
  // call instead of a fault per page; only a hint, like the faults it saves.
  void populate(std::size_t offset, std::size_t size) noexcept;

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
