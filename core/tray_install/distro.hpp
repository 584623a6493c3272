// Which Linux distribution family the machine belongs to, from overrides or
// the os-release description.
#pragma once

#include <string>
#include <string_view>

#include "core/release/tray_release.hpp"

namespace qm {

// The lower-cased value of `key` in the os-release text
// (QM_TRAY_OS_RELEASE_CONTENT, else the file of QM_TRAY_OS_RELEASE_FILE or
// QM_TRAY_OS_RELEASE_PATH, else "/etc/os-release"); empty when absent.
[[nodiscard]] std::string read_os_release(std::string_view key);

// QM_TRAY_DISTRO_FAMILY ("rhel"/"fedora", "debian", "unknown") first; else the
// distribution ids matched as whole words against the known family lists.
[[nodiscard]] DistroFamily detect_distro_family();

// "fedora", "debian" or "unknown".
[[nodiscard]] std::string_view distro_family_label(DistroFamily family);

}  // namespace qm
