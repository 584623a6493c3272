// The skills commands: `skills sync` (the product's own skill, the picker and
// the guidance blocks), `skills install` and `skills retry` (a registry skill
// into the selected coding tools), `skills update` and `skills uninstall`,
// and the pieces they share.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm::cli {

// Six client flags in the order claude, codex, grok, opencode, hermes, openclaw.
struct SkillClients {
  bool claude = false;
  bool codex = false;
  bool grok = false;
  bool opencode = false;
  bool hermes = false;
  bool openclaw = false;
  // The user named these tools (--clients), rather than taking the chosen ones.
  bool named = false;

  [[nodiscard]] bool selected(std::string_view client) const;
  void select(std::string_view client, bool on = true);
};

// The clients of a comma-separated list (empty items ignored, "all" and
// "both" for all six, exact keys otherwise), or the standard-error text
// "error: unknown client '<item>' (use ...)\n" for the first other item.
[[nodiscard]] std::variant<SkillClients, std::string> parse_skill_client_list(std::string_view text);

// What the option and client resolution of install, update and uninstall gives.
struct SkillClientSelection {
  std::optional<std::string> slug;
  SkillClients clients;
  bool explicit_list = false;
  // The tools the list names by their key: "all" stands for the installed
  // tools only, so a tool it alone names that is not installed is skipped.
  SkillClients named_by_key;
  // The tools only "all" named that are not installed (`parse_tool_list`).
  std::vector<std::string> left_out;
  // An install without a list when the user chose no tool: nothing is
  // selected, and the command says so (`no_chosen_tool_error`).
  bool none_chosen = false;
  bool dry_run = false;
  bool json = false;
};

// The usage error of a skills command run without --clients when the user
// chose no coding tool.
[[nodiscard]] CommandOutput no_chosen_tool_error();

// Resolves the words after `skills <command>`: the slug, `--clients`,
// `--dry-run` and (for "install" only) `--json`; a usage error as a finished
// output with exit code 2.
[[nodiscard]] std::variant<SkillClientSelection, CommandOutput> resolve_skill_clients(
    std::string_view command, const std::vector<std::string_view>& args);

// Appends "  FAIL <text>\n" to standard error.
void push_fail_line(CommandOutput& output, std::string_view text);

// The lines of `text` (terminators removed), each redacted; none for an empty text.
[[nodiscard]] std::vector<std::string> redacted_lines(std::string_view text);

// The error envelope of `skills install`:
// {"schema":1,"error":{"code","message" (redacted),"retryable","exit_code"}}.
[[nodiscard]] json::Object skill_install_error_json(std::string_view code, std::string_view message, bool retryable,
                                                    int exit_code);

// Fetches the registry listing; on failure one error line is in `output`.
[[nodiscard]] std::optional<std::string> fetch_skill_registry_listing(CommandOutput& output, std::string_view bearer);

// The outcome of one per-client install.
enum class ClientInstallOutcome : std::uint8_t { installed, rejected, failed };

// Installs the content into one client's skill directory, with its
// provenance record and registry reports; appends its lines.
[[nodiscard]] ClientInstallOutcome install_skill_for_client(CommandOutput& output, std::string_view slug,
                                                            std::string_view client, std::string_view content,
                                                            std::string_view registry_state, bool dry_run,
                                                            std::string_view bearer, bool named = false);

// Commits a plan of the skills commands. QM_SKILLS_TEST_FAIL_COMMIT=<path>
// makes the change of that file fail (tests).
[[nodiscard]] ClientConfigResult<void> commit_skill_plan(const ConfigPlan& plan);

// Sends a plain "installing" or "available" report with the machine
// identity; its warning, if any, joins the output.
void report_skill_state(CommandOutput& output, std::string_view slug, std::string_view client, std::string_view state,
                        std::string_view bearer);

// Rewrites the Codex guidance block; true only when the block could not be written.
[[nodiscard]] bool refresh_client_guidance(CommandOutput& output, bool dry_run);

// Fetches listing and content and installs the skill for the selected
// clients in install order, appending one result row per client; returns the
// exit code (0 or 1).
[[nodiscard]] int install_registry_skill_for_clients(std::string_view slug, const SkillClients& clients, bool dry_run,
                                                     std::string_view bearer, CommandOutput& output,
                                                     json::Array& results);

// Holds SIGINT, SIGTERM and SIGHUP (when the command's signal guard runs)
// while the files and records of one piece (a tool's copy of a skill) are
// written, so that a signal ends the command between pieces, never inside one.
class SkillWriteHold {
 public:
  SkillWriteHold();
  ~SkillWriteHold();
  SkillWriteHold(const SkillWriteHold&) = delete;
  SkillWriteHold& operator=(const SkillWriteHold&) = delete;

  // Ends the hold. When a signal waited for it, the process ends here: first
  // what `output` gathered is written out, with `done` (what was finished)
  // and a line saying the command stopped there; the open change of the
  // skills commands keeps what it wrote.
  void release(CommandOutput& output, std::string_view done);

  // As `release` when a signal waited; otherwise the hold goes on, so that
  // a signal ends the command only at a checkpoint.
  void checkpoint(CommandOutput& output, std::string_view done);

  // Ends the hold of a command that has written all it set out to write
  // (`note_changes_complete`): a signal that waited ends the process once
  // `output` is written out, and the guard's line says the changes stay.
  void release_complete(CommandOutput& output);

 private:
  struct Held;
  std::unique_ptr<Held> m_held;
};

// The lock of the tool choice, taken by each command that writes the tools'
// skills before it reads what they hold; the error is the command's answer.
[[nodiscard]] std::expected<ToolChoiceLock, CommandOutput> lock_skill_writes();

// Test hooks at the named steps of the skills commands' writes ("<tool>:<step>"):
// QM_SKILLS_TEST_KILL_AT makes the process end by SIGKILL there, and
// QM_SKILLS_TEST_PAUSE_AT with QM_SKILLS_TEST_PAUSE_FILE writes the process
// id to the file and waits until a guarded signal has come, so that a test
// sends any signal at exactly that step.
void skills_test_step(std::string_view tool, std::string_view step);

// The commands, with the words after `skills <command>`. `repin` is the
// scheduled refresh's re-install of a copy already there: the copy keeps how
// it first came (by name or by the choice), whatever `--clients` says.
[[nodiscard]] CommandOutput cmd_skills_install(const std::vector<std::string_view>& args, bool refresh_refused,
                                               bool repin = false);
[[nodiscard]] CommandOutput cmd_skills_update(const std::vector<std::string_view>& args, bool refresh_refused);
[[nodiscard]] CommandOutput cmd_skills_uninstall(const std::vector<std::string_view>& args, bool refresh_refused);
// `stream` writes the lines gathered so far to standard output before the
// network is touched (the command-line entry only).
[[nodiscard]] CommandOutput cmd_skills_sync(const std::vector<std::string_view>& args, bool refresh_refused,
                                            bool stream);

// The row handlers.
[[nodiscard]] std::optional<CommandOutput> handle_skills_install(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_skills_update(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_skills_uninstall(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_skills_sync(const CommandCall& call);

}  // namespace qm::cli
