// What a native Linux tray package needs of the host: the package-manager
// command that installs the host libraries, and the check that a staged
// native executable can run here before any managed path changes.
#pragma once

#include <string>

#include "core/release/tray_release.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

// The one-line command a user of `family` runs to get the extractor and the
// host WebKitGTK, GTK and indicator libraries (the DEB GTK package chosen by
// QM_TRAY_DEBIAN_GTK_PACKAGE, else by release version or codename).
[[nodiscard]] std::string native_dependency_hint(DistroFamily family);

// True when the staged native tray executable at `executable` may be
// installed: an ELF file whose libraries the ldconfig cache and ldd find.
// On false the refusal and the hint for `family` are already in `report`.
[[nodiscard]] bool check_native_runtime_libraries(DistroFamily family, const std::string& executable,
                                                  TrayReport& report);

}  // namespace qm
