// The signal hold of the skills commands' writes.
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "cli/commands/skills/skills.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

struct SkillWriteHold::Held {
  SignalHold hold;
};

SkillWriteHold::SkillWriteHold() {
  if (signal_guard_installed()) m_held = std::make_unique<Held>(Held{hold_guarded_signals()});
}

SkillWriteHold::~SkillWriteHold() {
  if (m_held) m_held->hold.release();
}

void SkillWriteHold::release(CommandOutput& output, std::string_view done) {
  checkpoint(output, done);
  if (!m_held) return;
  m_held->hold.release();
  m_held.reset();
}

void SkillWriteHold::checkpoint(CommandOutput& output, std::string_view done) {
  if (!m_held || !guarded_signal_received()) return;
  // The guard ends the process once the hold is gone: say what stands.
  (void)write_all_to_fd(STDOUT_FILENO, output.stdout_text);
  output.stdout_text.clear();
  push_error_line(output, fmt::format("stopped by a signal after {}; nothing after it was written.", done));
  (void)write_all_to_fd(STDERR_FILENO, output.stderr_text);
  output.stderr_text.clear();
  skills::end_open_skill_change_for_exit();
  // The command ends here, for the signal: nothing after this piece.
  yield_to_signal_guard_keeping(std::move(m_held->hold));
}

void SkillWriteHold::release_complete(CommandOutput& output) {
  if (!m_held) return;
  if (guarded_signal_received()) {
    (void)write_all_to_fd(STDOUT_FILENO, output.stdout_text);
    output.stdout_text.clear();
    (void)write_all_to_fd(STDERR_FILENO, output.stderr_text);
    output.stderr_text.clear();
    yield_to_signal_guard(std::move(m_held->hold));
  }
  m_held->hold.release();
  m_held.reset();
}

std::expected<ToolChoiceLock, CommandOutput> lock_skill_writes() {
  auto lock = lock_tool_choice(state_dir_or_dot(), guarded_signal_received);
  if (lock) return std::move(*lock);
  CommandOutput output;
  push_error_line(output, tool_choice_lock_message(lock.error()));
  output.exit_code = 1;
  return std::unexpected(std::move(output));
}

void skills_test_step(std::string_view tool, std::string_view step) {
#if !defined(QM_TEST_HOOKS)
  static_cast<void>(tool);
  static_cast<void>(step);
#else
  const std::string at = fmt::format("{}:{}", tool, step);
  if (env_var("QM_SKILLS_TEST_KILL_AT") == at) ::raise(SIGKILL);
  if (env_var("QM_SKILLS_TEST_PAUSE_AT") != at || !signal_guard_installed()) return;
  if (const auto ready = env_var("QM_SKILLS_TEST_PAUSE_FILE")) {
    (void)write_file_atomic(*ready, std::to_string(::getpid()));
  }
  wait_for_guarded_signal();
#endif
}

}  // namespace qm::cli
