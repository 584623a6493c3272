// The command-line program's location and the children's PATH.
#include "desktop/supervisor/cli_location.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/common/home.hpp"

namespace qm::tray::supervisor {

namespace {

// Finds the quillmesh program and composes the PATH for child processes. resolve_cli_executable
// tries the cached path, then the program beside the running one, then each directory of the PATH
// that resolve_cli_environment builds, and remembers what it finds. That PATH starts with the
// development directory, which development_cli_dir accepts only while the manifest's URL is a
// loopback one. The cache is the only state shared between calls, and g_cache_mutex guards it.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // One execute bit is enough, be it the owner's, the group's or that of others. The regular file
  // test is needed as well, since directories usually carry these bits too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// "/usr/bin/quillmesh" gives "/usr/bin" and "/quillmesh" gives "/", not an empty text. A path
// without a slash has no parent here.
std::optional<std::string> parent_dir(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

// One text field of a small record, which may also be written as a
// one-element array; other keys are ignored, a repeated key is an error.
std::optional<std::string> record_text_field(const std::string& text, std::string_view key) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto doc = json::parse(text, options);
  if (!doc) return std::nullopt;
  const json::Value* value = &*doc;
  if (value->is_array()) {
    const auto& items = value->as_array();
    // An array must hold exactly one record; an empty one or one with two items is refused, so
    // there is no choice to make between records.
    if (items.size() != 1) return std::nullopt;
    value = &items[0];
  }
  if (!value->is_object()) return std::nullopt;
  const json::Value* field = value->as_object().find(key);
  if (!field || !field->is_string()) return std::nullopt;
  return std::string(*field->if_string());
}

bool loopback_dev_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  for (std::string_view host :
       {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]")}) {
    // The character after the host must be a colon or a slash. This refuses a longer host name
    // that merely begins with "localhost", and also a URL that ends right after the host.
    if (url.starts_with(host) && url.size() > host.size() && (url[host.size()] == ':' || url[host.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::mutex g_cache_mutex;
std::optional<std::string> g_cache;

}  // namespace

std::string compose_cli_path(const std::optional<std::string>& home, const std::optional<std::string>& dev_dir,
                             const std::optional<std::string>& sibling_dir) {
  std::string home_part;
  if (home) {
    std::string h = lossy_utf8(*home);
    while (!h.empty() && h.back() == '/') h.pop_back();
    // Trailing slashes are gone by now: "/home/u/" adds ":/home/u/.local/bin:/home/u/bin". A home
    // of "/" has become empty and adds nothing.
    if (!h.empty()) home_part = ":" + h + "/.local/bin:" + h + "/bin";
  }
  std::string value;
  // The first match on a PATH wins, so the development build comes before the sibling and both
  // before the fixed directories. The colon is added only together with a directory, because an
  // empty entry would mean the current directory.
  if (dev_dir) value += lossy_utf8(*dev_dir) + ":";
  if (sibling_dir) value += lossy_utf8(*sibling_dir) + ":";
  value += "/usr/local/bin:/opt/homebrew/bin";
  value += home_part;
  value += ":/usr/bin:/bin:/usr/sbin:/sbin";
  return value;
}

std::optional<std::string> development_cli_dir(const std::optional<std::string>& state_dir) {
  if (!state_dir) return std::nullopt;
  auto marker = read_file(*state_dir + "/dev-cli.json");
  auto manifest = read_file(*state_dir + "/manifest.json");
  if (!marker || !manifest) return std::nullopt;
  auto path = record_text_field(*marker, "path");
  auto url = record_text_field(*manifest, "url");
  if (!path || !url) return std::nullopt;
  if (!loopback_dev_url(*url)) return std::nullopt;
  if (path->empty() || (*path)[0] != '/') return std::nullopt;
  // The path is known to start with a slash here, so rfind finds one and the rest is the bare file
  // name.
  if (path->substr(path->rfind('/') + 1) != "quillmesh") return std::nullopt;
  if (!is_executable_file(*path) || !is_native_executable(*path)) return std::nullopt;
  return parent_dir(*path);
}

std::string resolve_cli_environment() {
  const UsableHome& home = ensure_usable_home();
  std::optional<std::string> sibling_dir;
  if (auto sibling = sibling_cli_path()) sibling_dir = parent_dir(*sibling);
  return compose_cli_path(home.home, development_cli_dir(resolve_state_dir()), sibling_dir);
}

std::optional<std::string> sibling_cli_path() {
  auto self = current_executable_path();
  if (!self) return std::nullopt;
  auto dir = parent_dir(*self);
  if (!dir) return std::nullopt;
  // For a program in the root directory the prefix is dropped, which gives "/quillmesh" instead of
  // a doubled slash.
  std::string candidate = (*dir == "/" ? std::string() : *dir) + "/quillmesh";
  if (!is_regular_file(candidate)) return std::nullopt;
  return candidate;
}

bool is_native_executable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  // A read may return fewer bytes than asked for or be interrupted by a signal, so it repeats
  // until four bytes are there. A shorter file ends the loop early and is refused below.
  while (got < magic.size()) {
    const ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < magic.size()) return false;
  static constexpr std::array<std::array<unsigned char, 4>, 8> kMagic{{
      {0x7F, 0x45, 0x4C, 0x46},
      {0xCE, 0xFA, 0xED, 0xFE},
      {0xCF, 0xFA, 0xED, 0xFE},
      {0xFE, 0xED, 0xFA, 0xCE},
      {0xFE, 0xED, 0xFA, 0xCF},
      {0xCA, 0xFE, 0xBA, 0xBE},
      {0xCA, 0xFE, 0xBA, 0xBF},
      {0xBE, 0xBA, 0xFE, 0xCA},
  }};
  for (const auto& m : kMagic) {
    if (magic == m) return true;
  }
  // This mark is only two bytes long, so the other two are not compared.
  return magic[0] == 0x4D && magic[1] == 0x5A;
}

std::optional<std::string> resolve_cli_executable() {
  {
    std::lock_guard lock(g_cache_mutex);
    // The cached path is checked on each call, so a deleted program leads to a new search. While
    // the file exists, a candidate that appears earlier in the order does not replace it.
    if (g_cache && is_regular_file(*g_cache)) return g_cache;
  }
  // Takes the lock itself, which works because the lookup above has already released it. The
  // search between them runs unlocked.
  auto store = [](const std::string& path) {
    std::lock_guard lock(g_cache_mutex);
    g_cache = path;
    return path;
  };
  const auto sibling = sibling_cli_path();
  if (sibling && is_native_executable(*sibling)) return store(*sibling);
  const std::optional<std::string> sibling_dir = sibling ? parent_dir(*sibling) : std::nullopt;
  for (const auto& dir : split_path_variable(resolve_cli_environment(), false)) {
    // A sibling that exists but is not native was passed over above; skipping its directory keeps
    // it from being picked through the PATH after all.
    if (dir.empty() || (sibling_dir && dir == *sibling_dir)) continue;
    std::string candidate = dir + "/quillmesh";
    if (is_executable_file(candidate)) return store(candidate);
  }
  return std::nullopt;
}

}  // namespace qm::tray::supervisor
