// `update package`: hands the update of an APT, DNF or Homebrew installation
// to its package manager with a fixed command line, run in the foreground on
// the terminal (sudo may ask for a password), and records the hand-off in
// application-updates/last-package-handoff.json.
#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands/update/update_app.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

namespace {

CommandOutput failure(std::string_view message, std::int32_t code = 1) {
  return CommandOutput{.stdout_text = {}, .stderr_text = fmt::format("error: {}\n", message), .exit_code = code};
}

// The arguments stay separate, so none needs quoting. They are joined with spaces only for the
// "Running ..." line.
struct FixedCommand {
  std::string program;
  std::vector<std::string> args;
};

}  // namespace

// Chooses the command lines by owner, records "started", runs them one after another and records
// the outcome. Unlike `update apply` it looks up no release itself; whether there is something to
// upgrade is left to the package manager.
CommandOutput cmd_update_package(const std::vector<std::string_view>& args) {
  if (!args.empty()) {
    std::string words;
    for (const auto word : args) words += (words.empty() ? "" : " ") + std::string(word);
    return failure(fmt::format("unknown flag for update package: {}", words), 2);
  }
  auto self = running_executable_path();
  if (!self) return failure(self.error());
  auto owner = resolve_installation_owner(state_dir_or_dot(), *self);
  if (!owner) return failure(owner.error());
  const InstallationRecord& record = owner->record;
  const std::string owner_word(install_owner_text(record.owner));

  std::vector<FixedCommand> commands;
  switch (record.owner) {
    case InstallOwner::LinuxDeb:
      // The first command refreshes the package index that the second one reads, so their order
      // matters. `--only-upgrade` keeps apt-get from installing the package where it is absent.
      commands = {{"sudo", {"apt-get", "update"}},
                  {"sudo", {"apt-get", "install", "--only-upgrade", "quill-mesh-tray"}}};
      break;
    case InstallOwner::LinuxRpm:
      // One command is enough here, since `--refresh` makes dnf renew its metadata before the
      // upgrade.
      commands = {{"sudo", {"dnf", "--refresh", "upgrade", "quill-mesh-tray"}}};
      break;
    case InstallOwner::MacosHomebrew: {
      // The program to run comes from the record in this case, not from a literal, so the record
      // is validated first.
      if (auto valid = validate_installation_record(record); !valid) {
        return failure(display_install_ownership_error(valid.error()));
      }
      if (!record.homebrew) return failure("the Homebrew owner record has no package-manager metadata");
      const std::string& brew = record.homebrew->brew_executable;
      struct stat st {};
      // `stat` follows symbolic links, so a link to a regular file passes; a missing path or a
      // directory does not.
      if (::stat(brew.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return failure(fmt::format("the recorded Homebrew executable is unavailable: {}. Reinstall the Cask", brew));
      }
      commands = {{brew, {"upgrade", "--cask", "halvorn-labs/tap/quillmesh"}}};
      break;
    }
    default:
      // Other owners leave before anything is recorded or run.
      return failure(fmt::format("{} does not delegate application updates to a package manager", owner_word));
  }

  // Must be on disk before the first command. If the run is interrupted, the record still says
  // that the command has not finished.
  if (auto started =
          write_package_handoff_result("started", owner_word, "the visible package-manager command has not finished");
      !started) {
    return failure(started.error());
  }
  for (const auto& command : commands) {
    std::string line = "Running " + command.program;
    for (const auto& arg : command.args) line += " " + arg;
    print_stdout_line(line);
    // The child writes straight to the same output, so without the flush its text could appear
    // ahead of this line.
    std::fflush(stdout);
    ProcessSpec spec;
    spec.program = command.program;
    spec.args = command.args;
    // The child shares the terminal: it can read an answer such as the sudo password, and its
    // output appears as it happens. Nothing is captured, so the records below hold only a reason
    // or an exit code.
    spec.inherit_stdin = true;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.inherit_output = true;
    auto run = run_process(spec);
    if (!run) {
      const std::string reason = program_start_failure(command.program);
      (void)write_package_handoff_result("failed", owner_word,
                                         fmt::format("could not start the fixed package-manager program: {}", reason));
      return failure(fmt::format("could not start {}: {}", command.program, reason));
    }
    if (!run->success()) {
      // Exit code 100 is passed on as 100; a child ended by a signal, or without a positive code,
      // gives 1.
      const int code = run->term_signal != 0 || run->exit_code <= 0 ? 1 : run->exit_code;
      (void)write_package_handoff_result("failed", owner_word,
                                         fmt::format("the fixed package-manager program exited with {}", code));
      // Returning here skips the remaining commands, so a failed index refresh is not followed by
      // the install.
      return failure(fmt::format("{} did not complete successfully", command.program), code);
    }
  }
  // Reached only when every command succeeded. Here a record that cannot be written does fail the
  // command, while the "failed" records above are best effort.
  if (auto done = write_package_handoff_result("succeeded", owner_word,
                                               "the package-manager command completed; a native recheck is pending");
      !done) {
    return failure(done.error());
  }
  return CommandOutput{.stdout_text = "Package update completed. Restart Quillmesh if the running version is older.\n",
                       .stderr_text = {},
                       .exit_code = 0};
}

std::optional<CommandOutput> handle_update_package(const CommandCall& call) { return cmd_update_package(call.rest(2)); }

}  // namespace qm::cli
