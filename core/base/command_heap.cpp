#include "core/base/command_heap.hpp"

#include <malloc.h>

namespace qm {

void set_up_command_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // No "fast" bins: the per-thread cache still takes the most recent small
  // blocks of each size without a merge.
  ::mallopt(M_MXFAST, 0);
}

}  // namespace qm
