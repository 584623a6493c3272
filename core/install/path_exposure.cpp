#include "core/install/path_exposure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

std::string errno_text(int code) { return std::strerror(code); }

std::vector<std::string> owned_executables(const std::optional<InstallationRecord>& record) {
  std::vector<std::string> owned;
  if (auto running = running_program_path()) owned.push_back(*running);
  if (record) {
    owned.push_back(record->executable_path);
    if (record->previous_installation) owned.push_back(record->previous_installation->executable_path);
  }
  owned.push_back(standalone_executable(state_dir_or_dot()));
  return owned;
}

std::vector<std::string> path_entries() {
  std::vector<std::string> entries;
  auto path = env_var("PATH");
  if (!path) return entries;
  std::string_view rest = *path;
  while (true) {
    const auto colon = rest.find(':');
    if (colon != 0 && !rest.empty()) entries.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return entries;
}

// Puts a link to `target` at `link_path` through a temporary sibling link and
// a rename, so an existing link is swapped without a moment in which the
// command is missing.
std::expected<void, std::string> swap_in_link(const std::string& link_path, const std::string& target) {
  const std::string temp = join_path(parent_path(link_path), ".quillmesh.link." + std::to_string(::getpid()));
  ::unlink(temp.c_str());
  if (::symlink(target.c_str(), temp.c_str()) != 0) return std::unexpected(errno_text(errno));
  if (auto renamed = rename_file(temp, link_path); !renamed) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(renamed.error().code));
  }
  return {};
}

// A directory whose text would change what the profile's export line runs:
// the line is double-quoted, so a quote, a dollar sign, a backtick, a
// backslash or a control character would let the directory name run code.
bool unsafe_in_export_line(std::string_view dir) {
  for (const char c : dir) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '$' || c == '`' || c == '\\' || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::string path_block_export_line(const std::string& dir) { return "export PATH=\"" + dir + ":$PATH\""; }

bool classify_cli_link(const std::string& path, const std::optional<InstallationRecord>& record) {
  auto resolved = resolve_fully(path);
  for (const auto& owned : owned_executables(record)) {
    if (same_path_lexically(owned, path)) return true;
    if (resolved) {
      if (auto resolved_owned = resolve_fully(owned); resolved_owned && *resolved_owned == *resolved) return true;
    }
  }
  return false;
}

PathExposureReport check_path_exposure(const std::optional<InstallationRecord>& record) {
  for (const auto& entry : path_entries()) {
    const std::string candidate = join_path(entry, "quillmesh");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (classify_cli_link(candidate, record)) return PathExposureReport{lossy_utf8(candidate), "healthy", false};
    return PathExposureReport{
        "an Quillmesh installation this toolkit does not own resolves first on PATH: " + lossy_utf8(candidate),
        "broken", true};
  }
  std::string detail = "quillmesh does not resolve on PATH";
  if (record) {
    switch (record->owner) {
      case InstallOwner::LinuxDeb:
      case InstallOwner::LinuxRpm:
        detail += "; the system package owns /usr/bin/quillmesh";
        break;
      case InstallOwner::WindowsNsis:
        detail += "; the Windows installer owns the PATH entry";
        break;
      case InstallOwner::MacosHomebrew:
        detail += "; Homebrew owns the prefix link";
        break;
      case InstallOwner::MacosApp:
      case InstallOwner::LinuxAppimage:
      case InstallOwner::Standalone:
        break;
    }
  }
  return PathExposureReport{detail, "broken", false};
}

std::expected<ExposurePlan, InstallerError> ensure_path_profile_block(const std::optional<InstallationRecord>& record) {
  const auto report = check_path_exposure(record);
  if (report.conflict) {
    return std::unexpected(InstallerError{
        report.detail + "; remove that entry from PATH or uninstall that copy, then launch Quillmesh again",
        "exposure_conflict", 3});
  }
  ExposurePlan plan{local_bin_cli_link(), ConfigPlan{}, std::nullopt};
  const std::string dir = user_local_bin_dir();
  if (dir_on_path(dir)) return plan;
  auto profile = shell_profile_paths();
  if (!profile) {
    return std::unexpected(InstallerError{lossy_utf8(dir) +
                                              " is not on PATH and no supported shell profile is available; add it "
                                              "to PATH or use zsh or bash, then launch Quillmesh again",
                                          "exposure_profile_unavailable", 1});
  }
  if (unsafe_in_export_line(dir)) {
    return std::unexpected(InstallerError{"could not inspect the PATH profile block: the directory " + lossy_utf8(dir) +
                                              " holds a character that a shell would expand; correct the profile, "
                                              "then launch Quillmesh again",
                                          "exposure_profile_invalid", 1});
  }
  auto status = plan_path_profile_block(plan.profile_edits, *profile, path_block_export_line(dir));
  if (!status) {
    return std::unexpected(InstallerError{"could not inspect the PATH profile block: " + status.error().to_string() +
                                              "; correct the profile, then launch Quillmesh again",
                                          "exposure_profile_invalid", 1});
  }
  if (*status == PathBlockStatus::conflict) {
    return std::unexpected(InstallerError{"the Quillmesh PATH block in " + lossy_utf8(*profile) +
                                              " belongs to another path; remove or correct that block, then launch "
                                              "Quillmesh again",
                                          "exposure_conflict", 3});
  }
  plan.profile = *profile;
  return plan;
}

std::expected<std::string, std::string> link_target_from_dir(const std::string& link) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.starts_with('/')) return buffer;
  return join_path(parent_path(link), buffer);
}

std::expected<LinkInstallOutcome, std::string> install_cli_path_link(const std::string& link_path,
                                                                     const std::string& target,
                                                                     const std::optional<InstallationRecord>& record) {
  struct stat st {};
  if (::lstat(link_path.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(errno_text(errno));
    if (auto made = create_directories(parent_path(link_path)); !made) return std::unexpected(made.error().message);
    if (::symlink(target.c_str(), link_path.c_str()) != 0) return std::unexpected(errno_text(errno));
    return LinkCreated{link_path};
  }
  if (!S_ISLNK(st.st_mode)) {
    return std::unexpected("the PATH entry " + lossy_utf8(link_path) +
                           " exists and is not an Quillmesh-owned link; it was not modified");
  }
  std::string stored(4096, '\0');
  const ssize_t n = ::readlink(link_path.c_str(), stored.data(), stored.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  stored.resize(static_cast<std::size_t>(n));
  const std::string stored_abs = stored.starts_with('/') ? stored : join_path(parent_path(link_path), stored);
  auto resolved_stored = resolve_fully(stored_abs);
  auto resolved_target = resolve_fully(target);
  if ((resolved_stored && resolved_target && *resolved_stored == *resolved_target) ||
      (!resolved_stored && !resolved_target)) {
    return LinkUnchanged{};
  }
  if (!classify_cli_link(stored_abs, record)) {
    return std::unexpected("the PATH entry " + lossy_utf8(link_path) +
                           " points to an installation this toolkit does not own; it was not modified");
  }
  if (auto swapped = swap_in_link(link_path, target); !swapped) return std::unexpected(swapped.error());
  return LinkReplaced{link_path, stored};
}

std::expected<void, std::string> remove_file_or_dir(const LinkInstallOutcome& outcome) {
  if (const auto* created = std::get_if<LinkCreated>(&outcome)) {
    if (::unlink(created->link.c_str()) != 0) return std::unexpected(errno_text(errno));
    return {};
  }
  if (const auto* replaced = std::get_if<LinkReplaced>(&outcome)) {
    if (auto swapped = swap_in_link(replaced->link, replaced->previous_target); !swapped) {
      return std::unexpected(swapped.error());
    }
  }
  return {};
}

std::expected<std::optional<RetiredCliLink>, std::string> remove_owned_cli_link(
    const std::optional<InstallationRecord>& record, const std::string& taking_over) {
  const std::string link = local_bin_cli_link();
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected("could not inspect " + lossy_utf8(link) + ": " + errno_text(errno));
  }
  if (!S_ISLNK(st.st_mode)) {
    return std::unexpected("the user PATH entry " + lossy_utf8(link) + " is not an owned link; it was not modified");
  }
  std::string stored(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), stored.data(), stored.size());
  if (n < 0) return std::unexpected(errno_text(errno));
  stored.resize(static_cast<std::size_t>(n));
  const std::string absolute = stored.starts_with('/') ? stored : join_path(parent_path(link), stored);
  bool retired = classify_cli_link(absolute, record);
  if (!retired) {
    if (auto resolved = resolve_fully(absolute)) retired = same_path_lexically(*resolved, taking_over);
  }
  if (!retired) {
    return std::unexpected("the user PATH entry " + lossy_utf8(link) +
                           " points to an installation Quillmesh does not own; it was not modified");
  }
  if (::unlink(link.c_str()) != 0) return std::unexpected(errno_text(errno));
  return RetiredCliLink{link, stored};
}

std::optional<std::string> command_link_to_executable(const std::string& executable) {
  const std::string link = local_bin_cli_link();
  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  auto target = link_target_from_dir(link);
  if (!target) return std::nullopt;
  auto resolved_target = resolve_fully(*target);
  auto resolved_exe = resolve_fully(executable);
  if (!resolved_target || !resolved_exe || *resolved_target != *resolved_exe) return std::nullopt;
  return link;
}

}  // namespace qm
