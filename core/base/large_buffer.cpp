// Huge-page advice for large buffers, and buffers that grow by moving pages.
#include "core/base/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qm {

namespace {

constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

// A fresh mapping of `size` bytes (a multiple of `kHuge`) that starts on a
// `kHuge` boundary, or nullptr.
char* map_aligned(std::size_t size) noexcept {
  void* raw = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (begin + kHuge - 1) & ~(kHuge - 1);
  // The slack before and after the aligned range goes back.
  if (aligned > begin) (void)::munmap(raw, aligned - begin);
  const std::uintptr_t tail = aligned + size;
  const std::uintptr_t end = begin + size + kHuge;
  if (end > tail) (void)::munmap(reinterpret_cast<void*>(tail), end - tail);
  return reinterpret_cast<char*>(aligned);
}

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
  if (capacity > SIZE_MAX - 2 * kHuge) return false;
  capacity = (capacity + kHuge - 1) & ~(kHuge - 1);
  char* const data = map_aligned(capacity);
  if (data == nullptr) return false;
  // The pages in use move to the start of the new mapping, both sides on a
  // region boundary, so that a huge page moves whole. Region by region: the
  // regions' advice splits the mapping, and before Linux 6.17 one move
  // takes a single part of a mapping only.
  for (std::size_t offset = 0; m_data != nullptr && offset < m_capacity; offset += kRegion) {
    if (::mremap(m_data + offset, kRegion, kRegion, MREMAP_MAYMOVE | MREMAP_FIXED, data + offset) != MAP_FAILED) {
      continue;
    }
    // The regions moved so far go back where they were.
    for (std::size_t back = 0; back < offset; back += kRegion) {
      (void)::mremap(data + back, kRegion, kRegion, MREMAP_MAYMOVE | MREMAP_FIXED, m_data + back);
    }
    (void)::munmap(data, capacity);
    return false;
  }
  m_data = data;
  m_capacity = capacity;
  return true;
}

void LargeBuffer::advise_huge(std::size_t offset) noexcept {
  if (offset % kRegion != 0 || offset >= m_capacity) return;
  (void)::madvise(m_data + offset, kRegion, MADV_HUGEPAGE);
}

void LargeBuffer::populate(std::size_t offset, std::size_t size) noexcept {
  if (offset >= m_capacity || size == 0) return;
  if (size > m_capacity - offset) size = m_capacity - offset;
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t first = offset / page * page;
  const std::size_t last = (offset + size + page - 1) / page * page;
  (void)::madvise(m_data + first, (last < m_capacity ? last : m_capacity) - first, MADV_POPULATE_WRITE);
}

}  // namespace qm
