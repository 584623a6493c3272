// Owner kinds and their wire texts.
#include "core/release/install_owner.hpp"

#include <array>

namespace qm {

namespace {
constexpr std::array<std::string_view, 7> kOwnerTexts{"windows-nsis", "macos-app",      "macos-homebrew", "linux-deb",
                                                      "linux-rpm",    "linux-appimage", "standalone"};
}  // namespace

std::string_view install_owner_text(InstallOwner owner) { return kOwnerTexts.at(static_cast<std::size_t>(owner)); }

std::optional<InstallOwner> install_owner_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kOwnerTexts.size(); ++i)
    if (kOwnerTexts[i] == text) return static_cast<InstallOwner>(i);
  return std::nullopt;
}

}  // namespace qm
