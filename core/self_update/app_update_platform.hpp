// The services of the tray installation that the application-update commands
// stand on, behind one replaceable set: recovery of an interrupted update and
// its journal, the managed package check, the signed manifest fetch, the old
// tray's exit and the relaunch, plus the timings and system locations of the
// restart hand-shake and the APT check. Tests install their own set with
// ScopedApplicationUpdatePlatform.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/release/install_ownership.hpp"
#include "core/tray_install/provenance.hpp"

namespace qm {

// The release a signed application manifest offers.
struct ApplicationReleaseIdentity {
  std::string version;
  std::string build_sha;
};

struct ApplicationUpdatePlatform {
  // Rolls back or completes an interrupted update: nothing to report, a note
  // of what was done, or why recovery is impossible.
  std::function<std::expected<std::optional<std::string>, std::string>()> recover;
  // Whether the update journal application-updates/transaction/transaction.json is a regular file.
  std::function<bool()> transaction_exists;
  // The managed Linux tray's recorded packaging format, or the repair advice.
  std::function<std::expected<std::string, std::string>()> verify_managed_linux_package;
  // Checks that the record and the provenance name one release and an
  // executable application, then starts it detached.
  std::function<std::expected<void, std::string>(const InstallationRecord&, const TrayProvenance&)>
      verify_installed_application;
  // The verified release of the signed application feed for an operating
  // system, architecture, packaging format, asset and channel.
  std::function<std::expected<ApplicationReleaseIdentity, std::string>(std::string_view os, std::string_view arch,
                                                                       std::string_view format, std::string_view asset,
                                                                       std::string_view channel)>
      fetch_application_update_manifest;
  // True once no tray process is left (20 s, checked every 200 ms).
  std::function<bool()> wait_for_tray_exit;
  // Whether this build carries an application-update signing key.
  std::function<bool()> signing_key_built_in;
  // How long the relaunched tray has to answer the restart hand-shake, and
  // how often the helper looks.
  std::chrono::steady_clock::duration restart_deadline = std::chrono::seconds(45);
  std::chrono::steady_clock::duration restart_poll = std::chrono::milliseconds(250);
  // The APT package lists directory whose age tells whether APT's answer is fresh.
  std::string apt_lists_dir = "/var/lib/apt/lists";
  // The origin of the public release host that the Homebrew check compares against.
  std::string public_release_origin;
};

// The set of the real system.
[[nodiscard]] ApplicationUpdatePlatform system_application_update_platform();

// The set in use: the last one a ScopedApplicationUpdatePlatform installed,
// else the system's.
[[nodiscard]] const ApplicationUpdatePlatform& application_update_platform();

// Installs `platform` for its lifetime (tests; scopes end in reverse order).
class ScopedApplicationUpdatePlatform {
 public:
  explicit ScopedApplicationUpdatePlatform(ApplicationUpdatePlatform platform);
  ~ScopedApplicationUpdatePlatform();
  ScopedApplicationUpdatePlatform(const ScopedApplicationUpdatePlatform&) = delete;
  ScopedApplicationUpdatePlatform& operator=(const ScopedApplicationUpdatePlatform&) = delete;

 private:
  ApplicationUpdatePlatform m_platform;
  const ApplicationUpdatePlatform* m_previous;
};

}  // namespace qm
