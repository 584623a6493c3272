/*
 * Builds the system's set of update services, mostly by forwarding to the tray installer, and
 * keeps the pointer that decides which set application_update_platform() hands out. Two services
 * have their logic here: one compares the installation record with the tray's provenance before
 * starting the application, the other reads the release feed through a temporary directory.
 * ScopedApplicationUpdatePlatform points the shared pointer at its own set and puts the earlier
 * one back on destruction.
 */
#include "core/self_update/app_update_platform.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/release/download.hpp"
#include "core/release/release_keys.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/application_update.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/release_install.hpp"
#include "core/tray_install/release_origin.hpp"
#include "core/tray_install/running_tray.hpp"

namespace qm {

namespace {

// Null means that no scope is active and the system's set applies. Otherwise it points into a
// living ScopedApplicationUpdatePlatform, which keeps ownership.
const ApplicationUpdatePlatform* g_platform = nullptr;

// Requires an absolute path, so the answer never depends on the working directory. stat follows
// symbolic links, and the regular-file test is needed because a directory can pass the X_OK check
// too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Every identity check comes before the launch, so a mismatch returns an error with nothing
// started. Success means the launch was accepted; whether the new tray answers is settled by the
// restart hand-shake.
std::expected<void, std::string> verify_and_relaunch(const InstallationRecord& record, const TrayProvenance& tray) {
  if (auto valid = validate_installation_record(record); !valid) {
    return std::unexpected(display_install_ownership_error(valid.error()));
  }
  // A version that cannot be compared is another version.
  const auto order = compare_versions(record.version, tray.version);
  const bool same_version = order && *order == std::strong_ordering::equal;
  // The build must match as well as the version: two builds of one version count as different
  // applications here.
  if (!same_version || record.build_sha != tray.build_sha) {
    return std::unexpected(std::string("the installation owner and installed application identities do not agree"));
  }
  switch (record.owner) {
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
    case InstallOwner::LinuxAppimage:
      // The path comes from the provenance, so its operating system and the file itself are
      // checked before it is executed.
      if (tray.os != "linux" || !executable_file(tray_provenance_executable(tray))) {
        return std::unexpected(std::string("the verified Linux application path is inconsistent"));
      }
      if (!launch_detached("linux", tray_provenance_executable(tray), {"--quillmesh-unattended-launch"})) {
        return std::unexpected(std::string("the verified installed application could not be relaunched"));
      }
      return {};
    case InstallOwner::MacosApp:
    case InstallOwner::MacosHomebrew:
      return std::unexpected(std::string("the verified macOS application path is inconsistent"));
    case InstallOwner::WindowsNsis:
    case InstallOwner::Standalone:
      // These owners leave the switch for the shared error below, which names the owner.
      break;
  }
  return std::unexpected(
      fmt::format("{} does not expose a desktop application restart target", install_owner_text(record.owner)));
}

// The same feed that tray install and tray status use, under the
// prerelease tag for that channel.
std::string application_feed_base(std::string_view channel) {
  return tray_release_feed_base("", channel).value_or(std::string());
}

// Returns the version and build of the release that offers exactly this asset. The feed is first
// probed with one timed download; the signed manifest is then verified in the same temporary
// directory, which is removed on every path after its creation.
std::expected<ApplicationReleaseIdentity, std::string> fetch_manifest(std::string_view os, std::string_view arch,
                                                                      std::string_view format, std::string_view asset,
                                                                      std::string_view channel) {
  const std::string tmp = non_empty_utf8_var("TMPDIR").value_or("/tmp");
  std::string pattern = join_path(tmp, "qm-app-manifest.XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real directory name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(std::string("could not create update-check staging"));
  }
  // Cleanup errors land here and are dropped, so a failed removal cannot replace the result of the
  // check.
  std::error_code ignored;
  // A feed that does not answer, or answers with an error, is said to be
  // unreadable in one sentence that names it and the cause, within the time
  // of a feed read, before the manifest and its signatures are verified.
  const std::string base = application_feed_base(channel);
  const std::string manifest_url = base + "/APPLICATION-UPDATE.json";
  // fetch_to_file yields a cause on failure and nothing on success, so this branch is the failure
  // path, and the negated call for VERSION below means success.
  if (auto cause = fetch_to_file(manifest_url, join_path(pattern, "APPLICATION-UPDATE.json.probe"),
                                 std::chrono::milliseconds(tray_feed_timeout()))) {
    // A mirror without the signed manifest, which the user allowed as
    // `tray install` and `update` allow it, names its release in VERSION:
    // the check reads the release those commands would compare with.
    std::optional<std::string> version;
    // Only the exact value "1" enables the fallback; unset, "0" or "true" leave the feed error to
    // be reported.
    if (env_var(kUnsignedMirrorVariable) == std::optional<std::string>("1")) {
      const std::string version_file = join_path(pattern, "VERSION");
      if (!fetch_to_file(base + "/VERSION", version_file, std::chrono::milliseconds(tray_feed_timeout()))) {
        const std::string text = read_file(version_file).value_or(std::string());
        // Takes the first line, or the whole text when there is no newline, and trims its end:
        // "1.4.2\r\n" becomes "1.4.2\r" and then "1.4.2". The view points into text, so an
        // accepted version is copied out.
        std::string_view first = std::string_view(text).substr(0, text.find('\n'));
        while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t')) {
          first.remove_suffix(1);
        }
        if (is_valid_feed_version(first)) version = std::string(first);
      }
    }
    std::filesystem::remove_all(pattern, ignored);
    // VERSION names no build, so build_sha stays empty and a caller has only the version to
    // compare.
    if (version) return ApplicationReleaseIdentity{*version, std::string()};
    return std::unexpected(fmt::format("could not read the release feed {}: {}", manifest_url, *cause));
  }
  auto manifest = verify_application_update_manifest(base, pattern, channel, application_update_signing_keys());
  // Removed before the result is examined, so a rejected manifest leaves no directory behind
  // either.
  std::filesystem::remove_all(pattern, ignored);
  if (!manifest) return std::unexpected(manifest.error());
  for (const auto& entry : manifest->assets) {
    // All four fields must match. The version and build returned belong to the manifest as a
    // whole, not to the matching entry.
    if (entry.platform == os && entry.architecture == arch && entry.packaging_format == format &&
        entry.asset_name == asset) {
      return ApplicationReleaseIdentity{manifest->version, manifest->build_sha};
    }
  }
  return std::unexpected(manifest_binding_error(asset, os, arch, format));
}

bool key_built_in() {
  return make_pinned_key(builtin_application_update_key_id(), builtin_application_update_public_key()).has_value();
}

}  // namespace

// The restart timings and the APT lists directory are not assigned here and keep the defaults of
// the struct.
ApplicationUpdatePlatform system_application_update_platform() {
  ApplicationUpdatePlatform platform;
  // The journal and its recovery are the tray installer's.
  platform.recover = [] { return recover_application_update(); };
  platform.transaction_exists = [] { return application_update_transaction_exists(); };
  platform.verify_managed_linux_package = [] { return verify_managed_linux_package(); };
  platform.verify_installed_application = verify_and_relaunch;
  platform.fetch_application_update_manifest = fetch_manifest;
  platform.wait_for_tray_exit = [] { return wait_for_tray_exit(); };
  platform.signing_key_built_in = key_built_in;
  platform.public_release_origin = std::string(production_web_origin());
  return platform;
}

// The system's set is built once, at the first call made outside any scope. A reference obtained
// inside a scope dies with that scope, so don't keep it beyond.
const ApplicationUpdatePlatform& application_update_platform() {
  if (g_platform != nullptr) return *g_platform;
  static const ApplicationUpdatePlatform system = system_application_update_platform();
  return system;
}

// The global points at this object's own member, so the object must stay where it was constructed;
// the deleted copy operations also rule out implicit moves.
ScopedApplicationUpdatePlatform::ScopedApplicationUpdatePlatform(ApplicationUpdatePlatform platform)
    : m_platform(std::move(platform)), m_previous(g_platform) {
  g_platform = &m_platform;
}

// Restores what was active at construction. Scopes ended out of order would bring back a pointer
// to a set already destroyed.
ScopedApplicationUpdatePlatform::~ScopedApplicationUpdatePlatform() { g_platform = m_previous; }

}  // namespace qm
