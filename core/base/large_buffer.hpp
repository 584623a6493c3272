// Large buffers in memory: a first touch of each 4 KiB page is a fault, which
// on virtual machines costs tens of microseconds, so for a buffer of many
// megabytes the faults cost more than the work done in it.
#pragma once

#include <cstddef>

namespace qm {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + size)
// with huge pages when they are first touched (one fault per 2 MiB instead of
// 512). Only a hint: small buffers, systems without transparent huge pages
// and any error leave everything as it was.
void advise_large_buffer(void* data, std::size_t size) noexcept;

}  // namespace qm
