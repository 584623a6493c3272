// The three command-line operations of the application update worker: the
// update status (`quillmesh update status --json --initialize-default`), the
// automatic-update preference (`quillmesh update preference on|off --json`)
// and the apply (`quillmesh update apply`), whose helper hands the update
// over by naming itself in application-updates/transaction/transaction.json
// and explains a failure in application-updates/last-apply.json. The tray
// never ends the apply helper: it may outlive the tray.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tray::updates {

using UpdateCancelFlag = std::shared_ptr<std::atomic<bool>>;

// How one update command ended.
struct UpdateCommandOutcome {
  enum class Kind : std::uint8_t { completed, cli_unavailable, spawn_failed, timed_out, canceled };
  Kind kind = Kind::completed;
  // For `completed`: the exit code (none for a signal or an unseen end) and the output.
  std::optional<int> exit_code;
  std::string stdout_text;
  std::string stderr_text;
};

// The standard output that marks a confirmed hand-off to the update helper.
inline constexpr std::string_view kHandoffStarted = "application-update-handoff-started";

// The command operations the worker runs; tests give their own.
class ApplicationUpdateCommands {
 public:
  virtual ~ApplicationUpdateCommands() = default;
  [[nodiscard]] virtual UpdateCommandOutcome query_update_status(std::chrono::milliseconds timeout,
                                                                 const UpdateCancelFlag& cancel) = 0;
  [[nodiscard]] virtual UpdateCommandOutcome set_update_preference(bool enabled, std::chrono::milliseconds timeout,
                                                                   const UpdateCancelFlag& cancel) = 0;
  [[nodiscard]] virtual UpdateCommandOutcome apply_application_update(std::chrono::milliseconds timeout,
                                                                      const UpdateCancelFlag& cancel) = 0;
};

// The operations over the command-line program `quillmesh`, found on the
// children's PATH; `state_dir` holds the helper's journal and last-apply
// record (none: those checks are skipped).
[[nodiscard]] std::shared_ptr<ApplicationUpdateCommands> make_cli_update_commands(std::optional<std::string> state_dir);

// The outcome as the worker reports it: the standard output on success, else
// the failure message (exit code and trimmed, redacted standard error, or the
// fixed text of the outcome).
struct UpdateCommandResult {
  bool ok = false;
  std::string text;
};
[[nodiscard]] UpdateCommandResult update_command_result(const UpdateCommandOutcome& outcome);

}  // namespace qm::tray::updates
