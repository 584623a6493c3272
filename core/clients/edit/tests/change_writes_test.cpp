#include "core/clients/edit/change_writes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ChangeWritesTest : public qm::testing::SandboxTest {};

// What one commit appends is read back whole, in order, with the lines of
// later commits; a line its writer did not finish (no line feed) and lines
// that say something else are passed over; a missing journal holds nothing.
TEST_F(ChangeWritesTest, TheJournalReadsBackWhatWasAppendedAndPassesOverACutLine) {
  const std::string log = sandbox.path("WRITTEN");
  EXPECT_TRUE(read_change_writes(log).files.empty());
  const std::vector<WrittenFile> first = {
      {.path = "/h/.claude.json", .digest = sha256_digest("{}\n"), .kept_mode = 0644},
      {.path = "/h/.hermes/.env", .digest = std::nullopt, .mode_given_back = true},
  };
  const std::vector<WrittenFile> second = {{.path = "/h/.claude.json", .digest = sha256_digest("{\"a\": 1}\n")}};
  ASSERT_TRUE(append_change_writes(log, first, std::vector<std::string>{"/h/.grok", "/h/.grok/skills"}));
  { std::ofstream(log, std::ios::app) << "not json\n{\"files\": [{\"path\": \"/x\", \"sha256\": \"zz\"}]}\n"; }
  ASSERT_TRUE(append_change_writes(log, second, {}));
  { std::ofstream(log, std::ios::app) << R"({"files": [{"path": "/cut", "sha256": null}]})"; }

  const ChangeWrites read = read_change_writes(log);
  std::vector<WrittenFile> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(read.files, expected);
  EXPECT_EQ(read.folders, (std::vector<std::string>{"/h/.grok", "/h/.grok/skills"}));
}

TEST_F(ChangeWritesTest, AFilesDigestIsTheDigestOfItsBytes) {
  std::string large(3 << 20, 'q');
  large += "end\n";
  const std::string path = sandbox.write("large.json", large);
  EXPECT_EQ(file_sha256(path), sha256_digest(large));
  EXPECT_EQ(file_sha256(sandbox.path("missing")), std::nullopt);
  EXPECT_EQ(file_sha256(sandbox.path(".")), std::nullopt);
  const Sha256Digest digest = sha256_digest("x");
  EXPECT_EQ(sha256_from_hex(sha256_hex_of(digest)), digest);
  EXPECT_EQ(sha256_hex_of(digest), sha256_digest_hex("x"));
  for (const char* bad : {"", "00", "G", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"}) {
    EXPECT_EQ(sha256_from_hex(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm
