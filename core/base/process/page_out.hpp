// Giving back the pages a process read from files it maps: the code and
// read-only data of its program and libraries, once a burst of work that
// touched them is over.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace qm {

// Walks this process's mappings and, for each read-only mapping of a file
// whose path `wanted` accepts, gives its resident pages back: a private
// mapping that holds only the file's bytes is dropped (read again on the next
// use), and one that holds pages copied on write (relocated data, patched
// code) is offered for page-out, which keeps their content. Writable mappings
// are left alone.
// Returns how many mappings were advised; best effort, never fails.
std::size_t page_out_file_mappings(const std::function<bool(std::string_view path)>& wanted);

}  // namespace qm
