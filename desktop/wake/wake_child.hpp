// What a wake launch starts and the handle of the started agent: the
// launch record the caller builds, the outcome of starting it, and the
// child handle that wake activation polls, ends, types into and asks for
// its process id. The pseudo-terminal and plain starters implement these.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::tray::wake {

// One agent start: `program` is a bare name (searched), a relative path with
// a directory part (below `working_directory`) or an absolute path.
struct WakeLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  // Set on the child in list order; a later pair for a name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> env;
  // In a pseudo-terminal (later wakes can be typed in) or a plain child.
  bool interactive = false;
  friend bool operator==(const WakeLaunchSpec&, const WakeLaunchSpec&) = default;
};

// The handle of a started agent. Destroying it never signals or waits for
// the process.
class WakeChild {
 public:
  virtual ~WakeChild() = default;
  // Non-blocking: nothing while the child runs, its exit code once it ended
  // (ended by a signal: -1 for a plain child, 128 + the signal number for
  // one on a terminal), or an error.
  [[nodiscard]] virtual std::expected<std::optional<int>, std::string> try_wait() = 0;
  // Ends the child's process group: a short grace period, then the forced kill.
  virtual void terminate() = 0;
  // Blocks until the child has ended: its exit code when it has one, or an error.
  [[nodiscard]] virtual std::expected<std::optional<int>, std::string> wait() = 0;
  // Types `bytes` into the child's terminal; an error for a child without one.
  [[nodiscard]] virtual std::expected<void, std::string> write_input(std::string_view bytes) = 0;
  // The child's process id, when known.
  [[nodiscard]] virtual std::optional<std::uint32_t> pid() const = 0;
};

struct WakeSpawned {
  std::unique_ptr<WakeChild> child;
};
// The program was not found; nothing was started.
struct WakeProgramMissing {};
// The start failed; `message` says why.
struct WakeSpawnFailed {
  std::string message;
};
using WakeSpawnOutcome = std::variant<WakeSpawned, WakeProgramMissing, WakeSpawnFailed>;

// Starts the agent of `spec`: in a pseudo-terminal of its own session when
// it is interactive, else as a plain child leading its own process group.
[[nodiscard]] WakeSpawnOutcome spawn_wake_child(const WakeLaunchSpec& spec);

// Ends a started terminal agent whose start could not be completed: kills
// its process group and reaps it, so that no zombie stays behind.
void end_started_terminal_child(int pid);

}  // namespace qm::tray::wake
