// Removals that run on one worker thread of the process. Freeing the blocks of
// a file of megabytes takes milliseconds inside unlink; queued here, that
// overlaps the work that follows instead of holding it up. A removal still
// queued when the process ends is left behind, as after a crash, for the
// sweep of leftovers that every owner of such names already runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qm {

// From this size on a file is worth removing in the background.
inline constexpr std::uint64_t kBackgroundRemovalSize = std::uint64_t{1} << 20;

// Queues `removal`; the worker thread starts with the first one. The thread
// takes the signal mask of the caller, so a guard's blocked signals stay
// blocked on it.
void remove_in_background(std::function<void()> removal);

// Queues the unlink of `path`; nothing is reported.
void unlink_in_background(std::string path);

// Returns once every removal queued before the call has run.
void finish_background_removals();

}  // namespace qm
