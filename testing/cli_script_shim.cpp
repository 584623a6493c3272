// A stand-in for the command-line program that the tray's tests place where
// the tray looks for a native `quillmesh`: it replaces itself with the shell
// script named by QM_TEST_CLI_SCRIPT, passing its arguments on, so that the
// script runs with the shim's process id.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const char* script = std::getenv("QM_TEST_CLI_SCRIPT");
  if (script == nullptr) {
    std::fputs("QM_TEST_CLI_SCRIPT is not set\n", stderr);
    return 127;
  }
  std::vector<char*> args;
  args.push_back(const_cast<char*>("/bin/sh"));
  args.push_back(const_cast<char*>(script));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv("/bin/sh", args.data());
  std::perror("exec /bin/sh");
  return 127;
}
