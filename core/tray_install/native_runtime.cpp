// Native host prerequisites of the tray packages.
#include "core/tray_install/native_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/tray_install/distro.hpp"

namespace qm {

namespace {

// Checks that the host can run a native tray package before it is installed, and words the refusal
// when it cannot. `check_native_runtime_libraries` gathers missing names from two sources, the
// `ldconfig` cache for a fixed or configured list and `ldd` for the executable itself, and merges
// them into one report. The report ends with an install command chosen by distribution family,
// where the Debian GTK package name depends on the release. Environment variables can replace
// several of these inputs.
constexpr std::string_view kLddItem = "ELF dependency inspector (ldd)";

// Unset and invalid UTF-8 look the same to callers, but a variable set to empty text comes back as
// empty text. `ldconfig_program` and the required library list rely on that difference.
std::optional<std::string> utf8_env(const char* name) {
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> non_empty_env(const char* name) {
  auto value = utf8_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\v' || text[i] == '\f'))
      ++i;
    const std::size_t start = i;
    while (i < text.size() && !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                                text[i] == '\v' || text[i] == '\f'))
      ++i;
    // The word is empty only when the text ends in white space, so "a  b\n" gives "a" and "b" and
    // no empty entries.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// The results are views into `text`, which must outlive them. Blank lines are kept, but a final
// newline adds none: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The major release number: the part before the first "." as an unsigned
// 32-bit decimal with an optional "+".
std::optional<std::uint32_t> major_version(std::string_view version) {
  // "22.04" gives "22"; without a "." `find` returns npos and the whole text is taken.
  std::string_view major = version.substr(0, version.find('.'));
  if (!major.empty() && major.front() == '+') major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : major) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from wrapping, however long the number is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_word_of(std::string_view word, std::string_view list) {
  for (const auto& w : words(list))
    if (w == word) return true;
  return false;
}

// Tries the override, then ID with a numeric version, then codenames. Ubuntu 22.04 gives 22 < 24
// and so "libgtk-3-0"; 24.04 gives "libgtk-3-0t64".
std::string debian_gtk_package() {
  if (auto package = non_empty_env("QM_TRAY_DEBIAN_GTK_PACKAGE")) return *package;
  const std::string id = non_empty_env("QM_TRAY_DISTRO_ID").value_or(read_os_release("ID"));
  const auto major = major_version(read_os_release("VERSION_ID"));
  if (id == "ubuntu" && major) return *major < 24 ? "libgtk-3-0" : "libgtk-3-0t64";
  if (id == "debian" && major) return *major < 13 ? "libgtk-3-0" : "libgtk-3-0t64";
  // Reached by derivatives with their own ID and by releases without a usable number.
  // UBUNTU_CODENAME=jammy still leads to "libgtk-3-0".
  const std::string ubuntu = read_os_release("UBUNTU_CODENAME");
  std::string debian = read_os_release("DEBIAN_CODENAME");
  // The generic codename is used only when neither specific one is set, and is then looked up in
  // the Debian list alone.
  if (ubuntu.empty() && debian.empty()) debian = read_os_release("VERSION_CODENAME");
  static constexpr std::string_view kUbuntuOld =
      "trusty xenial bionic cosmic disco eoan focal groovy hirsute impish jammy kinetic lunar mantic";
  static constexpr std::string_view kDebianOld = "jessie stretch buster bullseye bookworm";
  if (!ubuntu.empty() && is_word_of(ubuntu, kUbuntuOld)) return "libgtk-3-0";
  if (!debian.empty() && is_word_of(debian, kDebianOld)) return "libgtk-3-0";
  // An unknown codename is taken as a newer release, so the lists hold just the old names.
  return "libgtk-3-0t64";
}

bool is_executable_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The ldconfig program to ask, or nothing when the lookup is skipped.
std::optional<std::string> ldconfig_program() {
  if (auto configured = utf8_env("QM_TRAY_LDCONFIG")) {
    // Set but empty means "skip the lookup", while unset means "search for it". Any other value is
    // used without checking that it exists.
    if (configured->empty()) return std::nullopt;
    return configured;
  }
  if (auto found = find_program_on_path("ldconfig")) return found;
  // The sbin directories are often absent from an ordinary user's PATH, hence the fixed locations.
  for (const char* path : {"/sbin/ldconfig", "/usr/sbin/ldconfig", "/usr/bin/ldconfig"})
    if (is_executable_regular_file(path)) return std::string(path);
  return std::nullopt;
}

// The required libraries that no line of `ldconfig -p` lists.
std::vector<std::string> missing_from_ldconfig(const std::vector<std::string>& required) {
  if (required.empty()) return {};
  const auto program = ldconfig_program();
  if (!program) return {};
  const auto result = run_process({.program = *program, .args = {"-p"}, .capture_stderr = false});
  if (!result || !json::is_valid_utf8(result->out)) return {};
  const auto cache = lines(result->out);
  std::vector<std::string> missing;
  for (const auto& library : required) {
    // `ldconfig -p` prints "libgtk-3.so.0 (libc6,x86-64) => ...". The " (" ends the name, so
    // "libgtk-3.so.0.1 (" does not satisfy "libgtk-3.so.0".
    const std::string needle = library + " (";
    bool found = false;
    for (const auto line : cache) found = found || line.find(needle) != std::string_view::npos;
    if (!found) missing.push_back(library);
  }
  return missing;
}

bool is_elf_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4> magic{};
  const ssize_t n = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  // A file shorter than four bytes gives a smaller count and is not ELF.
  return n == 4 && magic[0] == '\x7f' && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// What ldd reports missing, or the inspector itself when it cannot answer.
std::vector<std::string> missing_from_ldd(const std::string& executable) {
  const auto ldd = find_program_on_path("ldd");
  if (!ldd) return {std::string(kLddItem)};
#if defined(QM_TEST_HOOKS)
  // Sits after the PATH search, so the test value applies only where `ldd` is found.
  if (auto fake = utf8_env("QM_TRAY_TEST_LDD_MISSING")) return words(*fake);
#endif
  const auto result = run_process({.program = *ldd, .args = {executable}, .capture_stderr = false});
  std::vector<std::string> out;
  if (result) out = missing_libraries_from_ldd(lossy_utf8(result->out));
  // Libraries already parsed are kept when `ldd` fails, and the inspector's name is added behind
  // them. It goes in word by word, which reads the same once the report joins the items with
  // spaces.
  if (!result || !result->success() || result->out.empty())
    for (auto& w : words(kLddItem)) out.push_back(std::move(w));
  return out;
}

}  // namespace

std::string native_dependency_hint(DistroFamily family) {
  switch (family) {
    case DistroFamily::Rpm:
      return "sudo dnf install rpm cpio webkit2gtk4.1 gtk3 libayatana-appindicator-gtk3";
    case DistroFamily::Deb:
      return "sudo apt install dpkg libwebkit2gtk-4.1-0 " + debian_gtk_package() + " libayatana-appindicator3-1";
    default:
      return "sudo <package-manager> install the tray extractor and host WebKitGTK/GTK runtime libraries";
  }
}

bool check_native_runtime_libraries(DistroFamily family, const std::string& executable, TrayReport& report) {
  // The value "1" skips everything below, the ELF check included.
  if (env_var("QM_TRAY_NATIVE_RUNTIME_OK") == "1") return true;
  std::vector<std::string> required{"libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "libayatana-appindicator3.so.1"};
  // Set but empty leaves no required names, so `ldconfig` is not run and `ldd` alone decides.
  if (auto listed = utf8_env("QM_TRAY_REQUIRED_LIBRARIES")) required = words(*listed);
  std::vector<std::string> missing = missing_from_ldconfig(required);
  const bool elf = is_elf_file(executable);
  std::vector<std::string> extra;
  if (elf) extra = missing_from_ldd(executable);
  if (!elf) {
    report.error("the native tray package's executable is not an ELF binary \xE2\x80\x94 refusing to install it.");
    report.error("install them with: " + native_dependency_hint(family));
    return false;
  }
  // A library reported by both sources is listed once, at its place among the `ldconfig` names;
  // what only `ldd` found follows.
  for (auto& item : extra) {
    bool seen = false;
    for (const auto& m : missing) seen = seen || m == item;
    if (!seen) missing.push_back(std::move(item));
  }
  if (missing.empty()) return true;
  std::string joined;
  for (const auto& m : missing) joined += (joined.empty() ? "" : " ") + m;
  report.error("native tray host runtime prerequisites are missing: " + joined);
  report.error("install them with: " + native_dependency_hint(family));
  return false;
}

}  // namespace qm
