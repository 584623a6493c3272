// The owner kinds of an installation: who installed the toolkit and decides
// how it is updated and removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

enum class InstallOwner : std::uint8_t {
  WindowsNsis = 0,
  MacosApp = 1,
  MacosHomebrew = 2,
  LinuxDeb = 3,
  LinuxRpm = 4,
  LinuxAppimage = 5,
  Standalone = 6,
};

// The wire text of `owner` ("windows-nsis", ..., "standalone"), also its display form.
[[nodiscard]] std::string_view install_owner_text(InstallOwner owner);

// The owner whose wire text equals `text` exactly; nothing otherwise.
[[nodiscard]] std::optional<InstallOwner> install_owner_from_text(std::string_view text);

}  // namespace qm
