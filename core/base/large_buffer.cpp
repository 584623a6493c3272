// Huge-page advice for large buffers, and buffers that grow by moving pages.
#include "core/base/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qm {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

}  // namespace

void advise_large_buffer(void* data, std::size_t size) noexcept {
  // Below a few huge pages the advice saves little and may cost a compaction.
  if (data == nullptr || size < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

LargeBuffer::~LargeBuffer() {
  if (m_data != nullptr) (void)::munmap(m_data, m_capacity);
}

bool LargeBuffer::reserve(std::size_t capacity) noexcept {
  if (capacity <= m_capacity) return true;
  // Whole huge pages, so that the pages a move brings along stay whole.
  if (capacity > SIZE_MAX - kHuge) return false;
  capacity = (capacity + kHuge - 1) & ~(kHuge - 1);
  void* data = m_data == nullptr ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE);
  if (data == MAP_FAILED) return false;
  m_data = static_cast<char*>(data);
  m_capacity = capacity;
  advise_large_buffer(m_data, m_capacity);
  return true;
}

}  // namespace qm
