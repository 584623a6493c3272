// How a short command's heap is set up: it parses its files into many small
// blocks, frees most of them before it ends, and ends soon after.
#pragma once

namespace qm {

// Sets the C library's allocator up for such a command: memory it frees is
// kept for its next blocks rather than handed back to the system and touched
// afresh (a first touch of a page costs more than the work done on it), only
// blocks of megabytes get a mapping of their own, and freed small blocks are
// merged with their neighbours as they are freed rather than queued for a
// later merge of all of them at once, which freeing a parsed file of many
// megabytes otherwise sets off again and again. Call it once, first thing,
// while the process has a single thread.
void set_up_command_heap();

}  // namespace qm
