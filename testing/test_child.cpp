// A helper program for process tests. Each argument is one step:
//   out:TEXT   write TEXT to standard output
//   err:TEXT   write TEXT to standard error
//   cat        copy standard input to standard output
//   closein    close standard input without reading it
//   env:NAME   write the value of NAME (or "<unset>") and a line feed
//   cwd        write the working directory and a line feed
//   sleep:MS   sleep MS milliseconds
//   exit:N     exit with status N
//   kill:SIG   raise signal SIG
//   fds        write the numbers of its open descriptors, separated by spaces
#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto arg = [&](const char* prefix) { return step.substr(std::strlen(prefix)); };
    if (step.rfind("out:", 0) == 0) {
      std::fputs(arg("out:").c_str(), stdout);
      std::fflush(stdout);
    } else if (step.rfind("err:", 0) == 0) {
      std::fputs(arg("err:").c_str(), stderr);
      std::fflush(stderr);
    } else if (step == "cat") {
      char buf[4096];
      size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
      std::fflush(stdout);
    } else if (step == "closein") {
      ::close(0);
    } else if (step.rfind("env:", 0) == 0) {
      const char* v = std::getenv(arg("env:").c_str());
      std::printf("%s\n", v ? v : "<unset>");
      std::fflush(stdout);
    } else if (step == "cwd") {
      char buf[4096];
      std::printf("%s\n", getcwd(buf, sizeof buf) ? buf : "?");
      std::fflush(stdout);
    } else if (step == "fds") {
      // Probing each number opens nothing, unlike a listing of /proc/self/fd.
      std::string list;
      for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) list += (list.empty() ? "" : " ") + std::to_string(fd);
      }
      std::fputs(list.c_str(), stdout);
      std::fflush(stdout);
    } else if (step.rfind("sleep:", 0) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg("sleep:").c_str())));
    } else if (step.rfind("exit:", 0) == 0) {
      return std::atoi(arg("exit:").c_str());
    } else if (step.rfind("kill:", 0) == 0) {
      std::raise(std::atoi(arg("kill:").c_str()));
    }
  }
  return 0;
}
