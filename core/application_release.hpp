// The tray application's signed release manifest (APPLICATION-UPDATE.json):
// its records and rules, the pinned application-update key, the update
// capability of an owner kind, and the version order of releases.
#pragma once

#include <cstdint>
#include <string>

namespace qm {

// One installable file of an application release.
struct ApplicationAsset {
  std::string platform;
  std::string architecture;
  std::string packaging_format;
  std::string asset_name;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const ApplicationAsset&, const ApplicationAsset&) = default;
};

}  // namespace qm
