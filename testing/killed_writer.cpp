// A writer killed in the middle of an atomic write, for the tests of the
// temporary files such a writer leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"

namespace qm::testing {

namespace {
constexpr const char* kRewritePath = "QM_CHILD_REWRITE_PATH";
}  // namespace

bool kill_writer_mid_write(const std::string& path, const std::string& bytes) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The bytes go to the writer in a file outside the directory under test:
  // they may be larger than an environment variable can hold.
  const ScratchDir scratch(std::filesystem::temp_directory_path().string());
  const std::string input = scratch.path() + "/bytes";
  if (scratch.path().empty() || !write_file_atomic(input, bytes)) return false;
  const std::vector<std::string> argv = child_test_argv("TestingChild.RewriteForever");
  std::vector<std::string> env = current_environment();
  env.push_back(std::string(kRewritePath) + "=" + path);
  for (int round = 0; round < 50; ++round) {
    const std::optional<pid_t> child =
        start_process(ProcessSpec{.program = argv[0], .args = {argv[1]}, .env = env, .stdin_file = input});
    if (!child) return false;
    const std::string marker = ".qm.tmp." + std::to_string(*child) + ".";
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
      for (const std::string& name : temporaries_in(dir)) {
        if (name.find(marker) != std::string::npos) seen = true;
      }
    }
    ::kill(*child, SIGKILL);
    int status = 0;
    ::waitpid(*child, &status, 0);
    for (const std::string& name : temporaries_in(dir)) {
      if (name.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

// The writer of `kill_writer_mid_write`: rewrites the file QM_CHILD_REWRITE_PATH
// names with its standard input until it is killed. Skipped unless started
// by that helper.
TEST(TestingChild, RewriteForever) {
  const char* path = std::getenv(kRewritePath);
  if (path == nullptr) GTEST_SKIP() << "started only by kill_writer_mid_write";
  const std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  for (;;) (void)write_file_atomic(path, bytes);
}

}  // namespace qm::testing
