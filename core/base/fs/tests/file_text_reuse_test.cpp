#include "core/base/fs/file_text_reuse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class FileTextReuseTest : public qm::testing::SandboxTest {
 protected:
  // Reads `path` through the reuse and offers the text back, as a reader
  // that is done with it does.
  std::string read_and_offer(const std::string& path) {
    FileIdentity identity;
    auto text = read_file_reusing(path, identity);
    EXPECT_TRUE(text.has_value()) << path;
    if (!text) return {};
    const std::string copy = *text;
    offer_file_text(path, identity, std::move(*text));
    return copy;
  }
};

TEST_F(FileTextReuseTest, AnUnchangedFileIsServedFromTheKeptText) {
  const FileTextReuse reuse;
  const std::string path = sandbox.write("home/.claude.json", "{\"a\":1}\n");
  EXPECT_EQ(read_and_offer(path), "{\"a\":1}\n");
  // Proof that the second read is the kept text: the kept one is marked.
  const auto identity = file_identity_at(path);
  ASSERT_TRUE(identity);
  offer_file_text(path, *identity, "kept");
  EXPECT_EQ(take_file_text(path), std::optional<std::string>("kept"));
  // Taken once: the next read goes to the file.
  EXPECT_EQ(take_file_text(path), std::nullopt);
  FileIdentity again;
  EXPECT_EQ(read_file_reusing(path, again).value(), "{\"a\":1}\n");
  EXPECT_EQ(again, *identity);
}

// A file that someone else changed between the two reads is read again, in
// each of the ways it can change.
TEST_F(FileTextReuseTest, AFileChangedByAnotherWriterIsReadAgain) {
  const FileTextReuse reuse;
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    std::optional<std::string> expected;  // absent: the file is gone
  };
  const Case cases[] = {
      {"replaced by a rename",
       [](const std::string& p) { ASSERT_TRUE(write_file_atomic(p, "{\"b\":2}\n").has_value()); }, "{\"b\":2}\n"},
      {"rewritten in place, same size, later time",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "{\"c\":3}\n", 8, 0), 8);
         const timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "{\"c\":3}\n"},
      {"grown in place", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 12), 0); },
       std::string("{\"a\":1}\n\0\0\0\0", 12)},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write("home/.claude.json", "{\"a\":1}\n");
    FileIdentity identity;
    ASSERT_TRUE(read_file_reusing(path, identity).has_value());
    offer_file_text(path, identity, "stale text that must not be served");
    c.change(path);
    FileIdentity now;
    auto text = read_file_reusing(path, now);
    if (!c.expected) {
      ASSERT_FALSE(text.has_value());
      EXPECT_TRUE(text.error().is_not_found());
      continue;
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, *c.expected);
    EXPECT_NE(now, identity);
  }
}

TEST_F(FileTextReuseTest, NothingIsKeptOutsideAReuseScope) {
  const std::string path = sandbox.write("home/.claude.json", "{}\n");
  const auto identity = file_identity_at(path);
  ASSERT_TRUE(identity);
  offer_file_text(path, *identity, "kept");
  EXPECT_EQ(take_file_text(path), std::nullopt);
  {
    const FileTextReuse reuse;
    offer_file_text(path, *identity, "kept");
  }
  // The scope's end dropped what it kept.
  const FileTextReuse later;
  EXPECT_EQ(take_file_text(path), std::nullopt);
}

}  // namespace
}  // namespace qm
