// Distribution family detection.
#include "core/tray_install/distro.hpp"

#include <array>
#include <optional>

#include <utf8proc.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

// A variable that is set to valid UTF-8; "non-empty" where the caller asks.
std::optional<std::string> utf8_env(const char* name, bool non_empty) {
  auto value = env_var(name);
  // A variable with invalid UTF-8 counts as unset, so the caller falls through to its next source
  // instead of failing.
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  if (non_empty && value->empty()) return std::nullopt;
  return value;
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // Malformed input gives back the whole text unchanged, not a half-converted result.
    if (n <= 0) return std::string(text);
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

// The sources are tried in order and the first override that is set wins. An override file that
// cannot be read gives empty text; it does not fall back to "/etc/os-release".
std::string os_release_text() {
  if (auto content = utf8_env("QM_TRAY_OS_RELEASE_CONTENT", true)) return *content;
  std::string path = "/etc/os-release";
  if (auto file = utf8_env("QM_TRAY_OS_RELEASE_FILE", true)) {
    path = *file;
  } else if (auto other = utf8_env("QM_TRAY_OS_RELEASE_PATH", true)) {
    path = *other;
  }
  auto text = read_file(path);
  if (!text || !json::is_valid_utf8(*text)) return {};
  return *text;
}

}  // namespace

std::string read_os_release(std::string_view key) {
  const std::string text = os_release_text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // Only a line ended by "\n" loses its "\r"; a last line without a newline is taken as it
    // stands.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // The "=" must follow the key directly, so "ID" does not match "ID_LIKE=debian", where the
    // next character is "_".
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    // One pair of matching quotes is removed. The size check keeps a lone quote from being taken
    // as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first matching line decides, even when its value is empty.
    return lower_unicode(value);
  }
  return {};
}

DistroFamily detect_distro_family() {
  // Any other value, the empty one included, is ignored here and the ids below decide.
  if (auto family = utf8_env("QM_TRAY_DISTRO_FAMILY", false)) {
    if (*family == "rhel" || *family == "fedora") return DistroFamily::Rpm;
    if (*family == "debian") return DistroFamily::Deb;
    if (*family == "unknown") return DistroFamily::Unknown;
  }
  const std::optional<std::string> env_id = utf8_env("QM_TRAY_DISTRO_ID", true);
  const std::optional<std::string> env_like = utf8_env("QM_TRAY_DISTRO_ID_LIKE", true);
  std::string id = env_id.value_or("");
  std::string like;
  if (env_like) {
    like = *env_like;
  } else if (!env_id) {
    // os-release is read only when neither id variable is set, so an override is never mixed with
    // the ids of the real machine.
    id = read_os_release("ID");
    like = read_os_release("ID_LIKE");
  }
  // The spaces at both ends let the first and last id match as whole words too: "linuxmint" with
  // "ubuntu debian" gives " linuxmint ubuntu debian ", in which " ubuntu " is found.
  const std::string search = " " + id + " " + like + " ";
  static constexpr std::array<std::string_view, 8> kRpm{"fedora",    "rhel", "centos", "rocky",
                                                        "almalinux", "alma", "ol",     "oracle"};
  static constexpr std::array<std::string_view, 8> kDeb{"debian",     "ubuntu", "linuxmint", "pop",
                                                        "elementary", "zorin",  "kali",      "raspbian"};
  // The RPM words are tried first, so a text that names ids of both families counts as RPM.
  for (const auto word : kRpm) {
    if (search.find(" " + std::string(word) + " ") != std::string::npos) return DistroFamily::Rpm;
  }
  for (const auto word : kDeb) {
    if (search.find(" " + std::string(word) + " ") != std::string::npos) return DistroFamily::Deb;
  }
  return DistroFamily::Unknown;
}

std::string_view distro_family_label(DistroFamily family) {
  switch (family) {
    case DistroFamily::Rpm:
      return "fedora";
    case DistroFamily::Deb:
      return "debian";
    default:
      return "unknown";
  }
}

}  // namespace qm
