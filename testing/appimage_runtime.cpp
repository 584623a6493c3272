// A stand-in AppImage runtime for the tests: this program with a squashfs
// image appended is an AppImage. Run, it unpacks the image into
// $TMPDIR/.mount_<random>, starts the image's AppRun there with APPIMAGE
// (the image's path) and APPDIR (the folder) set, passes SIGTERM, SIGINT and
// SIGHUP on to it, waits for it, removes the folder and exits as AppRun did.
// A real runtime mounts the image instead of unpacking it; the processes look
// the same: the runtime's executable is the image, the program's lies in
// APPDIR.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile pid_t g_child = 0;

extern "C" void pass_on(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

bool read_at(int fd, off_t offset, void* buffer, std::size_t size) {
  return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// Where the ELF file ends: past its last segment, section and header table.
off_t elf_end(int fd) {
  Elf64_Ehdr header{};
  if (!read_at(fd, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return -1;
  auto end = static_cast<off_t>(header.e_shoff + static_cast<Elf64_Off>(header.e_shnum) * header.e_shentsize);
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(fd, static_cast<off_t>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize), &segment,
                 sizeof segment)) {
      return -1;
    }
    end = std::max(end, static_cast<off_t>(segment.p_offset + segment.p_filesz));
  }
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section{};
    if (!read_at(fd, static_cast<off_t>(header.e_shoff + static_cast<Elf64_Off>(i) * header.e_shentsize), &section,
                 sizeof section)) {
      return -1;
    }
    if (section.sh_type != SHT_NOBITS) end = std::max(end, static_cast<off_t>(section.sh_offset + section.sh_size));
  }
  return end;
}

int run_and_wait(const char* program, char* const argv[]) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::execv(program, argv);
    ::_exit(127);
  }
  g_child = child;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = 0;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 127;
  self[n] = '\0';
  const int fd = ::open(self, O_RDONLY | O_CLOEXEC);
  const off_t offset = fd >= 0 ? elf_end(fd) : -1;
  if (fd >= 0) ::close(fd);
  if (offset <= 0) {
    std::fprintf(stderr, "appimage runtime: %s is not an ELF file with an image after it\n", self);
    return 127;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string mount = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/.mount_XXXXXX";
  if (::mkdtemp(mount.data()) == nullptr) return 127;
  const std::string dir = mount + "/root";
  const std::string offset_text = std::to_string(offset);
  std::vector<std::string> unpack_words{"unsquashfs", "-quiet", "-no-progress", "-offset", offset_text, "-dest",
                                        dir,          self};
  std::vector<char*> unpack;
  for (auto& word : unpack_words) unpack.push_back(word.data());
  unpack.push_back(nullptr);
  const pid_t unpacker = ::fork();
  if (unpacker == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execvp("unsquashfs", unpack.data());
    ::_exit(127);
  }
  int status = 0;
  while (unpacker > 0 && ::waitpid(unpacker, &status, 0) < 0 && errno == EINTR) {
  }
  if (unpacker < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "appimage runtime: could not unpack the image\n");
    return 127;
  }
  ::setenv("APPIMAGE", self, 1);
  ::setenv("APPDIR", dir.c_str(), 1);
  ::setenv("ARGV0", argv[0], 1);
  struct sigaction action {};
  action.sa_handler = pass_on;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
  const std::string app_run = dir + "/AppRun";
  std::vector<char*> run_argv{const_cast<char*>(app_run.c_str())};
  for (int i = 1; i < argc; ++i) run_argv.push_back(argv[i]);
  run_argv.push_back(nullptr);
  status = run_and_wait(app_run.c_str(), run_argv.data());
  std::vector<std::string> remove_words{"rm", "-rf", mount};
  std::vector<char*> remove;
  for (auto& word : remove_words) remove.push_back(word.data());
  remove.push_back(nullptr);
  (void)run_and_wait("/bin/rm", remove.data());
  if (status < 0) return 127;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
