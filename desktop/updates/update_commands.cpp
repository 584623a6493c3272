#include "desktop/updates/update_commands.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <variant>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/redaction/redaction.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/supervisor/cli_location.hpp"
#include "desktop/supervisor/process.hpp"

namespace qm::tray::updates {

namespace {

using Kind = UpdateCommandOutcome::Kind;
using supervisor::PreparedCommand;

constexpr std::size_t kMaxRecordBytes = 1024 * 1024;
constexpr auto kApplyPoll = std::chrono::milliseconds(250);

PreparedCommand cli_command(std::vector<std::string> args) {
  PreparedCommand command;
  command.program = "quillmesh";
  command.args = std::move(args);
  command.set_env = {{"QM_SKILLS_NO_OAUTH_REFRESH", "1"}};
  command.remove_env = {"QM_SKILLS_OAUTH_REFRESH_OWNER"};
  return command;
}

UpdateCommandOutcome outcome_of(const supervisor::CliJobOutput& output) {
  UpdateCommandOutcome outcome;
  if (const auto* exited = std::get_if<supervisor::JobExited>(&output)) {
    outcome.exit_code = exited->exit_code;
    outcome.stdout_text = exited->stdout_text;
    outcome.stderr_text = exited->stderr_text;
  } else if (std::holds_alternative<supervisor::JobCliNotFound>(output)) {
    outcome.kind = Kind::cli_unavailable;
  } else if (std::holds_alternative<supervisor::JobSpawnFailed>(output)) {
    outcome.kind = Kind::spawn_failed;
  } else if (std::holds_alternative<supervisor::JobDeadlineExceeded>(output)) {
    outcome.kind = Kind::timed_out;
  } else {
    outcome.kind = Kind::canceled;
  }
  return outcome;
}

UpdateCommandOutcome of_kind(Kind kind) {
  UpdateCommandOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

// What last-apply.json looked like before the apply: a failure reason is
// taken from it only when the helper changed it.
struct LastApplyBaseline {
  bool present = false;
  struct stat info {};
  std::string content;
};

LastApplyBaseline last_apply_baseline(const std::string& path) {
  LastApplyBaseline baseline;
  if (::stat(path.c_str(), &baseline.info) != 0) return baseline;
  baseline.present = true;
  if (auto content = read_file(path, kMaxRecordBytes)) baseline.content = std::move(*content);
  return baseline;
}

bool older(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

bool same_time(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string failure_reason(const std::optional<std::string>& path, const LastApplyBaseline& baseline) {
  const std::string none = "the update helper stopped before it changed the application and recorded no reason";
  if (!path) return none;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return none;
  if (baseline.present && older(info, baseline.info)) return none;
  auto content = read_file(*path, kMaxRecordBytes);
  if (!content) return none;
  // A file the helper left exactly as it was holds an earlier apply's reason.
  if (baseline.present && info.st_ino == baseline.info.st_ino && info.st_size == baseline.info.st_size &&
      same_time(info, baseline.info) && *content == baseline.content) {
    return none;
  }
  auto parsed = json::parse(*content);
  if (!parsed || !parsed->is_object()) return none;
  const json::Value* status = parsed->find("status");
  const json::Value* diagnostic = parsed->find("diagnostic");
  if (status == nullptr || !status->is_string() || status->as_string() != "failed") return none;
  if (diagnostic == nullptr || !diagnostic->is_string() || diagnostic->as_string().empty()) return none;
  std::string reason(diagnostic->as_string());
  const json::Value* next = parsed->find("next_action");
  if (next != nullptr && next->is_string() && !std::string(next->as_string()).empty())
    reason += " " + std::string(next->as_string());
  return redact_text(reason);
}

bool journal_names(const std::optional<std::string>& path, pid_t pid) {
  if (!path) return false;
  auto content = read_file(*path, kMaxRecordBytes);
  if (!content) return false;
  auto parsed = json::parse(*content);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* schema = parsed->find("schema");
  const json::Value* helper = parsed->find("helper_pid");
  if (schema == nullptr || !schema->is_number() || schema->as_number().text != "1") return false;
  if (helper == nullptr || !helper->is_number()) return false;
  const auto value = helper->to_i64();
  return value && *value >= 0 && *value == static_cast<std::int64_t>(pid);
}

// Lets the helper run on; a detached thread collects it when it ends.
void release_helper(pid_t pid) {
  try {
    std::thread([pid] {
      (void)thread_names::name_this_thread(thread_names::kUpdateHelperReaper);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The child is released without a waiter.
  }
}

class CliUpdateCommands final : public ApplicationUpdateCommands {
 public:
  explicit CliUpdateCommands(std::optional<std::string> state_dir) : m_state_dir(std::move(state_dir)) {}

  UpdateCommandOutcome query_update_status(std::chrono::milliseconds timeout, const UpdateCancelFlag& cancel) override {
    return outcome_of(supervisor::run_prepared_command(
        cli_command({"update", "status", "--json", "--initialize-default"}), timeout, cancel));
  }

  UpdateCommandOutcome set_update_preference(bool enabled, std::chrono::milliseconds timeout,
                                             const UpdateCancelFlag& cancel) override {
    return outcome_of(supervisor::run_prepared_command(
        cli_command({"update", "preference", enabled ? "on" : "off", "--json"}), timeout, cancel));
  }

  UpdateCommandOutcome apply_application_update(std::chrono::milliseconds timeout,
                                                const UpdateCancelFlag& cancel) override {
    if (cancel && cancel->load()) return of_kind(Kind::canceled);
    std::optional<std::string> last_apply;
    std::optional<std::string> journal;
    if (m_state_dir) {
      last_apply = *m_state_dir + "/application-updates/last-apply.json";
      journal = *m_state_dir + "/application-updates/transaction/transaction.json";
    }
    const LastApplyBaseline baseline = last_apply ? last_apply_baseline(*last_apply) : LastApplyBaseline{};

    PreparedCommand command = cli_command({"update", "apply"});
    command.capture = false;
    command.inherit_stdin = false;
    auto spawned = supervisor::spawn_in_own_process_group(command, supervisor::resolve_cli_environment());
    if (!spawned) return of_kind(spawned.error() == ENOENT ? Kind::cli_unavailable : Kind::spawn_failed);
    supervisor::JobChild child = std::move(*spawned);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto polled = supervisor::poll_child(child);
      if (!polled || *polled) {
        UpdateCommandOutcome outcome;
        if (polled && WIFEXITED(**polled)) outcome.exit_code = WEXITSTATUS(**polled);
        if (outcome.exit_code == 0) return outcome;
        outcome.stderr_text = failure_reason(last_apply, baseline);
        return outcome;
      }
      if (journal_names(journal, child.pid)) {
        release_helper(child.pid);
        UpdateCommandOutcome outcome;
        outcome.exit_code = 0;
        outcome.stdout_text = std::string(kHandoffStarted);
        return outcome;
      }
      if (cancel && cancel->load()) {
        release_helper(child.pid);
        return of_kind(Kind::canceled);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        release_helper(child.pid);
        UpdateCommandOutcome outcome;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        outcome.stderr_text = "the update helper did not report its handoff within " + std::to_string(seconds) +
                              " seconds; the installed release keeps running";
        return outcome;
      }
      std::this_thread::sleep_for(kApplyPoll);
    }
  }

 private:
  std::optional<std::string> m_state_dir;
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<ApplicationUpdateCommands> make_cli_update_commands(std::optional<std::string> state_dir) {
  return std::make_shared<CliUpdateCommands>(std::move(state_dir));
}

UpdateCommandResult update_command_result(const UpdateCommandOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::cli_unavailable:
      return {false, "Quillmesh CLI is unavailable"};
    case Kind::spawn_failed:
      return {false, "Quillmesh CLI could not be started"};
    case Kind::timed_out:
      return {false, "application update command timed out"};
    case Kind::canceled:
      return {false, "application update command was canceled"};
    case Kind::completed:
      break;
  }
  if (outcome.exit_code == 0) return {true, outcome.stdout_text};
  const std::string code = outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("without a code");
  return {false, "update command exited " + code + ": " + redact_text(trimmed(outcome.stderr_text))};
}

}  // namespace qm::tray::updates
