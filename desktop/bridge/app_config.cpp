/*
 * Supplies the tray's fixed configuration and package information, a strict version parser and a
 * window icon drawn by code. The package information gets its version by sending the built-in
 * version text through the parser, while the configuration keeps that text unparsed. The deep-link
 * schemes are stored as nested JSON under a module name and read back by a function that tolerates
 * other shapes. The icon is drawn once and kept.
 */
#include "desktop/bridge/app_config.hpp"

#include <charconv>

#include "desktop/common/identity.hpp"

namespace qm::tray::bridge {

namespace {

// Takes one decimal number that must fill the whole text. `0` passes, but `01` is refused by the
// leading-zero test, and a sign, a trailing character or a value beyond 64 bits is refused through
// `from_chars`.
std::optional<std::uint64_t> number_part(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(const std::string& text) {
  std::string_view rest(text);
  SemanticVersion version;
  // The build part is cut off first because it may hold a `-` itself: `1.2.3-rc.1+7-a` gives build
  // `7-a`, then pre-release `rc.1`, and leaves `1.2.3`. Neither text is checked beyond not being
  // empty.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(rest.substr(plus + 1));
    if (version.build_metadata.empty()) return std::nullopt;
    rest = rest.substr(0, plus);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(rest.substr(dash + 1));
    if (version.pre_release.empty()) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = rest.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto value = number_part(last ? rest : rest.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    if (!last) rest = rest.substr(dot + 1);
  }
  return version;
}

AppConfig built_in_app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = app_version();
  config.identifier = std::string(kApplicationId);
  config.frontend_dist = "../dist";
  config.dev_url = "http://127.0.0.1:1420";
  // `deep_link_schemes` walks this same nesting, `deep-link`, `desktop`, `schemes`, so a key must
  // change in both places.
  json::Array schemes;
  for (const auto scheme : kLinkSchemes) schemes.emplace_back(scheme);
  json::Object desktop;
  desktop.push_back("schemes", json::Value(std::move(schemes)));
  json::Object deep_link;
  deep_link.push_back("desktop", json::Value(std::move(desktop)));
  config.modules.emplace("deep-link", json::Value(std::move(deep_link)));
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.bundle.external_programs = {"binaries/quillmesh", "binaries/quillmesh-uninstall-finalizer"};
  config.bundle.rpm_release = "1";
  config.bundle.minimum_macos = "10.13";
  config.bundle.minimum_ios = "14.0";
  config.bundle.minimum_android_sdk = 24;
  return config;
}

PackageInfo built_in_package_info() {
  PackageInfo info;
  info.name = std::string(kProductName);
  // The built-in version text always parses.
  info.version = parse_semantic_version(app_version()).value_or(SemanticVersion{});
  info.authors = "Quillmesh";
  info.description = "Quillmesh desktop app \xE2\x80\x94 notify-before-apply skill updates over the quillmesh CLI";
  info.crate_name = "quillmesh-tray";
  return info;
}

std::vector<std::string> deep_link_schemes(const AppConfig& config) {
  std::vector<std::string> out;
  const auto found = config.modules.find("deep-link");
  if (found == config.modules.end()) return out;
  const auto* desktop = found->second.find("desktop");
  const auto* schemes = desktop == nullptr ? nullptr : desktop->find("schemes");
  // A missing key or a `schemes` that is no array gives an empty list; entries that are not texts
  // are skipped below.
  if (schemes == nullptr || !schemes->is_array()) return out;
  for (const auto& scheme : schemes->as_array()) {
    if (scheme.is_string()) out.push_back(std::string(scheme.as_string()));
  }
  return out;
}

const std::vector<std::uint8_t>& window_icon_rgba() {
  // A filled rounded mark in the product's blue on a transparent ground.
  static const std::vector<std::uint8_t> icon = [] {
    std::vector<std::uint8_t> pixels(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // Doubled coordinates put the centre between pixels 15 and 16 without fractions, so the
        // limit 29 is a radius of 14.5 pixels. In row 15, column 1 gives 841 + 1, over 841, and
        // stays transparent, while column 2 gives 729 + 1 and is filled.
        const int dx = 2 * x - 31;
        const int dy = 2 * y - 31;
        if (dx * dx + dy * dy > 29 * 29) continue;
        auto* pixel = &pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
        pixel[0] = 0x2f;
        pixel[1] = 0x6f;
        pixel[2] = 0xeb;
        pixel[3] = 0xff;
      }
    }
    return pixels;
  }();
  return icon;
}

}  // namespace qm::tray::bridge
