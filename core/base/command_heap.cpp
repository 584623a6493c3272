#include "core/base/command_heap.hpp"

#include <malloc.h>

namespace qm {

void set_up_command_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // The top of the heap goes back to the system only past 128 MB free: a
  // parsed document of tens of megabytes freed in blocks of tens of
  // kilobytes would otherwise be handed back as it is freed, and a second
  // parse would touch every page of it afresh.
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // No "fast" bins: the per-thread cache still takes the most recent small
  // blocks of each size without a merge.
  ::mallopt(M_MXFAST, 0);
}

}  // namespace qm
