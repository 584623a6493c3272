#include "core/install/owner_proofs.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"

namespace qm {

namespace {

constexpr std::string_view kUnproven = "migration_owner_unproven";

MigrationFailure unproven(std::string message) { return MigrationFailure{std::string(kUnproven), std::move(message)}; }

}  // namespace

bool probe_toolkit_version(const std::string& program, const std::string& version, const std::string& build_sha,
                           bool override_unknown, std::chrono::milliseconds deadline) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {"version", "--json"};
  spec.timeout = deadline;
  spec.new_process_group = true;
  if (override_unknown && build_sha == "unknown") {
    std::vector<std::string> env;
    for (auto& entry : current_environment()) {
      if (!entry.starts_with("QM_DEVKIT_BUILD_SHA=")) env.push_back(std::move(entry));
    }
    env.emplace_back("QM_DEVKIT_BUILD_SHA=unknown");
    spec.env = std::move(env);
  }
  auto result = run_process(spec);
  if (!result || !result->success()) return false;
  auto parsed = json::parse(result->out);
  if (!parsed || !parsed->is_object()) return false;
  const auto* reported_version = parsed->find("version");
  const auto* reported_sha = parsed->find("build_sha");
  if (reported_version == nullptr || reported_sha == nullptr) return false;
  const auto v = reported_version->if_string();
  const auto s = reported_sha->if_string();
  return v && s && !s->empty() && *v == version && *s == build_sha;
}

std::expected<void, MigrationFailure> verify_standalone_layout(const std::string& executable,
                                                               const std::string& install_root,
                                                               bool skip_running_check) {
  const auto failure = [] {
    return std::unexpected(unproven(
        "the standalone installation could not be proven as the managed toolkit layout; nothing was migrated"));
  };
  auto root = resolve_fully(standalone_install_root(state_dir_or_dot()));
  if (!root || !same_path_lexically(*root, install_root)) return failure();
  if (!path_lies_under(executable, install_root)) return failure();
  if (!is_regular_file_followed(executable)) return failure();
  if (!skip_running_check) {
    auto running = running_program_path();
    if (!running) return failure();
    // Both sides canonical: a link or ".." spelling of the running program must not pass.
    auto resolved_running = resolve_fully(*running);
    auto resolved_exe = resolve_fully(executable);
    if (!resolved_running || !resolved_exe || *resolved_running == *resolved_exe) return failure();
  }
  return {};
}

std::expected<ManagedToolkitLayout, MigrationFailure> managed_root_layout(const InstallationRecord& record) {
  const std::string executable = canonical_or_given(record.executable_path);
  const std::string root = canonical_or_given(record.install_root);
  switch (record.owner) {
    case InstallOwner::Standalone: {
      if (auto proven = verify_standalone_layout(executable, root, true); !proven) {
        return std::unexpected(proven.error());
      }
      break;
    }
    case InstallOwner::LinuxAppimage: {
      const auto failure = [] {
        return std::unexpected(
            unproven("the linux-appimage owner record does not identify the managed toolkit layout; nothing was "
                     "migrated"));
      };
      if (!is_regular_file_followed(executable)) return failure();
      auto tray_root = tray_opt_dir();
      if (!tray_root) return failure();
      auto canonical_tray = resolve_fully(*tray_root);
      if (!canonical_tray || *canonical_tray != root) return failure();
      auto canonical_exe = resolve_fully(join_path(root, "quillmesh"));
      if (!canonical_exe || *canonical_exe != executable) return failure();
      break;
    }
    case InstallOwner::WindowsNsis:
    case InstallOwner::MacosApp:
    case InstallOwner::MacosHomebrew:
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
      return std::unexpected(unproven("the per-user installation owner is not a supported Linux migration source"));
  }
  return ManagedToolkitLayout{executable, root, command_link_to_executable(executable), record.owner};
}

std::expected<void, MigrationFailure> prove_system_package_owner(const InstallationRecord& record) {
  const auto failure = [] {
    return std::unexpected(
        unproven("the system package record or installed toolkit cannot be verified; the user-local installation "
                 "stays active"));
  };
  auto executable = resolve_fully(record.executable_path);
  auto root = resolve_fully(record.install_root);
  if (!executable || !root) return failure();
  if (!is_regular_file_followed(*executable) || !path_lies_under(*executable, *root)) return failure();
  if (record.owner != InstallOwner::LinuxDeb && record.owner != InstallOwner::LinuxRpm) return failure();
  if (!probe_toolkit_version(record.executable_path, record.version, record.build_sha)) return failure();
  return {};
}

std::expected<LinkInstallOutcome, MigrationFailure> expose_managed_toolkit(const InstallationRecord& record) {
  auto outcome = install_cli_path_link(local_bin_cli_link(), record.executable_path, record);
  if (!outcome) return std::unexpected(MigrationFailure{"migration_exposure_conflict", outcome.error()});
  return *outcome;
}

bool owner_record_matches(const std::string& dir, const InstallationRecord& expected) {
  auto loaded = load_installation_record(owner_record_path(dir));
  return loaded && *loaded && same_installation_record(**loaded, expected);
}

}  // namespace qm
