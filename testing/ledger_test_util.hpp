// Helpers shared by the ledger and state-file tests: running a body in many
// processes at once, hostile files in place of a record, killed writers and
// the temporary files they leave.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"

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

// The names in `dir` that are temporary files of the atomic writer, in any
// of the naming schemes it has used.
inline std::vector<std::string> temporaries_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".qm.tmp.") != std::string::npos) out.push_back(name);
  }
  return out;
}

// The pid of a process that has exited and been reaped.
inline pid_t dead_pid() {
  const std::optional<pid_t> pid = start_process(ProcessSpec{.program = "true"});
  if (!pid) return 0;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return *pid;
}

// Starts a process that rewrites `path` with `bytes` again and again, and
// kills it (SIGKILL) while one of its temporary files exists beside `path`;
// returns whether a temporary file of it was left behind. The writer is the
// test `TestingChild.RewriteForever` of the calling test program.
bool kill_writer_mid_write(const std::string& path, const std::string& bytes);

// What a hostile test puts in place of a record file.
enum class HostileFile { dev_zero, dev_urandom, fifo, directory, huge_file };

inline constexpr HostileFile kHostileFiles[] = {HostileFile::dev_zero, HostileFile::dev_urandom, HostileFile::fifo,
                                                HostileFile::directory, HostileFile::huge_file};

// The size of the `huge_file` case (sparse, so it costs no disk).
inline constexpr off_t kHugeFileBytes = off_t{100} << 20;

inline std::string_view hostile_file_name(HostileFile kind) {
  switch (kind) {
    case HostileFile::dev_zero:
      return "a link to /dev/zero";
    case HostileFile::dev_urandom:
      return "a link to /dev/urandom";
    case HostileFile::fifo:
      return "a FIFO";
    case HostileFile::directory:
      return "a directory";
    case HostileFile::huge_file:
      return "a 100 MB file";
  }
  return {};
}

// Puts `kind` at `path` (whose parent exists), replacing what is there.
inline bool plant_hostile_file(const std::string& path, HostileFile kind) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  switch (kind) {
    case HostileFile::dev_zero:
      return ::symlink("/dev/zero", path.c_str()) == 0;
    case HostileFile::dev_urandom:
      return ::symlink("/dev/urandom", path.c_str()) == 0;
    case HostileFile::fifo:
      return ::mkfifo(path.c_str(), 0600) == 0;
    case HostileFile::directory:
      return ::mkdir(path.c_str(), 0700) == 0;
    case HostileFile::huge_file: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return false;
      const bool ok = ::ftruncate(fd, kHugeFileBytes) == 0;
      ::close(fd);
      return ok;
    }
  }
  return false;
}

// Whether `path` still is what `plant_hostile_file` put there.
inline bool hostile_file_untouched(const std::string& path, HostileFile kind) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  char target[64] = {};
  switch (kind) {
    case HostileFile::dev_zero:
      return S_ISLNK(st.st_mode) && ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
             std::string_view(target) == "/dev/zero";
    case HostileFile::dev_urandom:
      return S_ISLNK(st.st_mode) && ::readlink(path.c_str(), target, sizeof target - 1) > 0 &&
             std::string_view(target) == "/dev/urandom";
    case HostileFile::fifo:
      return S_ISFIFO(st.st_mode);
    case HostileFile::directory:
      return S_ISDIR(st.st_mode) && std::filesystem::is_empty(path);
    case HostileFile::huge_file:
      return S_ISREG(st.st_mode) && st.st_size == kHugeFileBytes;
  }
  return false;
}

// The peak resident set size of this process so far, in KiB.
inline long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace qm::testing
