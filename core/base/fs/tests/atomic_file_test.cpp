#include "core/base/fs/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AtomicFile : public qm::testing::SandboxTest {};

TEST_F(AtomicFile, ModesAndReplacement) {
  const std::string path = sandbox.path("secret.json");
  ASSERT_TRUE(write_file_atomic(path, "one", {.mode = 0600}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(path, "two", {.mode = 0640}).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(path).value(), "two");
}

TEST_F(AtomicFile, MissingParentWithoutCreateFails) {
  const auto r = write_file_atomic(sandbox.path("no/such/file"), "x", {.create_parent = false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST_F(AtomicFile, ReaderNeverSeesPartialRecord) {
  // One child process rewrites a large record over and over while this
  // process reads it: every read must parse as one of the complete versions.
  const std::string path = sandbox.path("shared.json");
  auto record = [](int n) {
    json::Object o{{"schema", 1}, {"n", n}, {"pad", std::string(200000, static_cast<char>('a' + n % 26))}};
    return json::write_record(o);
  };
  ASSERT_TRUE(write_file_atomic(path, record(0)).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 1; i <= 200; ++i) {
      if (!write_file_atomic(path, record(i))) ::_exit(1);
    }
    ::_exit(0);
  }
  int reads = 0;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    const auto bytes = read_file(path);
    ASSERT_TRUE(bytes.has_value());
    const auto parsed = json::parse(*bytes);
    ASSERT_TRUE(parsed.has_value()) << "a partly written record was read";
    ++reads;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace qm
