/*
 * Reads the saved attention state when a path is given and passes text, path and clock time to the
 * engine's restore; a file that cannot be read counts as no text.
 */
#include "desktop/attention/restored_state.hpp"

#include <chrono>

#include "core/base/fs/atomic_file.hpp"

namespace qm::tray::attention {

std::shared_ptr<RestoredAttentionState> restore_attention_state(const std::optional<std::string>& path) {
  std::optional<std::string> text;
  if (path) {
    if (auto read = read_file(*path, 16 * 1024 * 1024)) text = std::move(*read);
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  return std::make_shared<RestoredAttentionState>(restore_attention_engine(text, path, now));
}

}  // namespace qm::tray::attention
