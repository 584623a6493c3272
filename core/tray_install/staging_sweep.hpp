// The temporary staging folders of plain tray installs ("qm-tray.XXXXXX"):
// each install holds a lock inside its own for as long as it runs, so that
// the next install or repair can tell the folder of a killed one from a
// folder still in use and remove it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The lock file inside a staging folder.
inline constexpr const char* kTrayStagingLockName = ".owner.lock";

// A staging folder without a lock file (made by an earlier release) counts
// as abandoned once it is this old.
inline constexpr std::chrono::minutes kUnlockedStagingAge{10};

// The exclusive lock an install holds on its staging folder until it ends
// (the process ending releases it too).
class TrayStagingHold {
 public:
  TrayStagingHold() = default;
  TrayStagingHold(TrayStagingHold&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  TrayStagingHold& operator=(TrayStagingHold&&) = delete;
  TrayStagingHold(const TrayStagingHold&) = delete;
  TrayStagingHold& operator=(const TrayStagingHold&) = delete;
  ~TrayStagingHold();

  // Creates the lock file in `staging` and locks it; nothing when that fails.
  [[nodiscard]] static std::optional<TrayStagingHold> take(const std::string& staging);

 private:
  explicit TrayStagingHold(int fd) : m_fd(fd) {}
  int m_fd = -1;
};

// Removes every staging folder directly in `temp_dir` that this account owns
// and no running install holds, leaving `keep` alone; answers the removed
// folders. A folder without a lock file is removed only once it is older
// than `kUnlockedStagingAge`.
[[nodiscard]] std::vector<std::string> sweep_abandoned_tray_staging(const std::string& temp_dir,
                                                                    const std::string& keep);

}  // namespace qm
