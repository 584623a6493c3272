// Helpers shared by the ledger tests: running a body in many processes at once.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qm::testing {

// Forks `count` children that start `body(index)` together (released through
// one pipe) and exit with its result; returns how many exited with 0.
inline int run_in_processes_at_once(int count, const std::function<int(int)>& body) {
  int gate[2];
  if (::pipe(gate) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) < 0) {
      }
      ::_exit(body(i));
    }
    if (pid > 0) children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // every child's read returns now
  int ok = 0;
  for (const pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
  }
  return ok;
}

// A scratch directory for tests of many writers at once, on a memory file
// system when there is one (the tests are about locking, not about how fast
// a disk syncs); removed at the end.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& fallback_parent) {
    struct stat st {};
    const std::string parent = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : fallback_parent;
    std::string templ = parent + "/qm-ledger-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) m_path = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  [[nodiscard]] const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace qm::testing
