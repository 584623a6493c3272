// The toolkit's exposure on PATH: the command link "quillmesh" in the user
// local bin directory, the rules that decide whether a link or a quillmesh
// found on PATH belongs to this toolkit, the exposure check, the planning of
// the shell profile block, and the installation and undo of the link.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/clients/edit/config_plan.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// The exposure check's answer.
struct PathExposureReport {
  std::string detail;
  std::string status;  // "healthy" or "broken"
  bool conflict = false;
};

// A refusal of the exposure steps: message, snake-case code, exit code.
struct InstallerError {
  std::string message;
  std::string code;
  int exit_code = 1;
  friend bool operator==(const InstallerError&, const InstallerError&) = default;
};

// The command link, the planned profile change (possibly none) and the profile used.
struct ExposurePlan {
  std::string link_path;
  ConfigPlan profile_edits;
  std::optional<std::string> profile;
};

// The outcome of `install_cli_path_link`.
struct LinkCreated {
  std::string link;
};
struct LinkUnchanged {};
struct LinkReplaced {
  std::string link;
  std::string previous_target;  // exactly as stored
};
using LinkInstallOutcome = std::variant<LinkCreated, LinkUnchanged, LinkReplaced>;

// The profile block's export line for `dir`: export PATH="<dir>:$PATH".
[[nodiscard]] std::string path_block_export_line(const std::string& dir);

// True when `path` is one of this toolkit's executables: the running
// program, the record's executable and its previous installation's, and the
// standalone executable in the state directory.
[[nodiscard]] bool classify_cli_link(const std::string& path, const std::optional<InstallationRecord>& record);

// How quillmesh resolves on PATH.
[[nodiscard]] PathExposureReport check_path_exposure(const std::optional<InstallationRecord>& record);

// Checks the exposure and plans the profile block when the user bin
// directory is not on PATH; nothing is written.
[[nodiscard]] std::expected<ExposurePlan, InstallerError> ensure_path_profile_block(
    const std::optional<InstallationRecord>& record);

// Creates or repairs the link at `link_path` to `target`; a foreign entry is
// left untouched and reported as an error text ending "it was not modified".
[[nodiscard]] std::expected<LinkInstallOutcome, std::string> install_cli_path_link(
    const std::string& link_path, const std::string& target, const std::optional<InstallationRecord>& record);

// Undoes a link installation: removes a created link, or puts the previous
// stored target back. `LinkUnchanged` needs nothing.
[[nodiscard]] std::expected<void, std::string> remove_file_or_dir(const LinkInstallOutcome& outcome);

// A command link retired for another owner: its path and its stored target.
struct RetiredCliLink {
  std::string link;
  std::string previous_target;
  friend bool operator==(const RetiredCliLink&, const RetiredCliLink&) = default;
};

// Removes the user command link when it is this toolkit's own (by
// `classify_cli_link`) or already resolves to `taking_over`, the executable
// that takes the command over; nothing when there is no link; a foreign entry
// is an error ending "it was not modified".
[[nodiscard]] std::expected<std::optional<RetiredCliLink>, std::string> remove_owned_cli_link(
    const std::optional<InstallationRecord>& record, const std::string& taking_over);

// The user command link when it is a symbolic link that resolves (relative
// targets against its directory) to the same file as `executable`.
[[nodiscard]] std::optional<std::string> command_link_to_executable(const std::string& executable);

// The stored target of the link at `link`, taken relative to the link's
// directory when it is relative.
[[nodiscard]] std::expected<std::string, std::string> link_target_from_dir(const std::string& link);

}  // namespace qm
