// The tray's built-in application configuration: identity, front-end source,
// module settings (the deep-link schemes), packaging settings and package
// information. Constant values; nothing is read at run time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::bridge {

struct Point {
  int x = 0;
  int y = 0;
};

// The macOS disk image's window size and icon positions.
struct DiskImageLayout {
  int window_width = 660;
  int window_height = 400;
  Point app_position{180, 170};
  Point applications_link_position{480, 170};
};

struct BundleSettings {
  std::vector<std::string> icons;
  // Programs shipped beside the tray executable.
  std::vector<std::string> external_programs;
  std::string rpm_release;
  std::string minimum_macos;
  std::string minimum_ios;
  int minimum_android_sdk = 0;
  DiskImageLayout disk_image;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The front-end build directory, relative to the configuration.
  std::string frontend_dist;
  // The development server's loopback address; the built program never loads it.
  std::string dev_url;
  // Windows declared by the configuration: none (the shell creates "main").
  std::vector<std::string> windows;
  std::optional<std::string> content_security_policy;
  // Module settings by module name; only "deep-link".
  std::map<std::string, json::Value> modules;
  BundleSettings bundle;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build_metadata;
  bool operator==(const SemanticVersion&) const = default;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" and "+build"; none when it is not one.
[[nodiscard]] std::optional<SemanticVersion> parse_semantic_version(const std::string& text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

[[nodiscard]] AppConfig built_in_app_config();
[[nodiscard]] PackageInfo built_in_package_info();

// The deep-link schemes of the "deep-link" module settings, in order.
[[nodiscard]] std::vector<std::string> deep_link_schemes(const AppConfig& config);

// The window icon: 32 x 32 pixels of RGBA (4,096 bytes).
[[nodiscard]] const std::vector<std::uint8_t>& window_icon_rgba();

}  // namespace qm::tray::bridge
