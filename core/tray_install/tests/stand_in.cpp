// A stand-in tray for process tests. Copied to the path under test; reads
// "<own path>.conf" (line 1: cache file, line 2: api_base, line 3: "string"
// or "number" for the pid), writes its environment to "<own path>.env", then
// reports itself in the cache like the tray does and waits for a signal.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "core/base/fs/atomic_file.hpp"

extern char** environ;

int main() {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  const std::string exe(self, static_cast<std::size_t>(n));
  std::ifstream conf(exe + ".conf");
  std::string cache, api_base, pid_kind;
  std::getline(conf, cache);
  std::getline(conf, api_base);
  std::getline(conf, pid_kind);
  {
    std::ofstream env(exe + ".env");
    for (char** e = environ; e && *e; ++e) env << *e << "\n";
  }
  if (!cache.empty()) {
    const std::string pid = std::to_string(::getpid());
    const std::string value = pid_kind == "number" ? pid : "\"" + pid + "\"";
    (void)qm::write_file_atomic(
        cache, "{\"api_base\": \"" + api_base + "\", \"pid\": " + value + ", \"observed_at\": \"now\"}\n");
  }
  for (;;) ::pause();
}
