// Huge-page advice for large buffers.
#include "core/base/large_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace qm {

void advise_large_buffer(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // Below a few huge pages the advice saves little and may cost a compaction.
  if (data == nullptr || size < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace qm
