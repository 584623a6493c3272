#include "core/auth/pending_revocation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class PendingRevocationTest : public qm::testing::SandboxTest {};

TEST_F(PendingRevocationTest, OnlyRegularMarkersWithAValidFamilyId) {
  sandbox.write("r/pending-revoke-fam_1.json", "{}");
  sandbox.write("r/pending-revoke-.json", "{}");
  sandbox.write("r/pending-revoke-a.b.json", "{}");
  sandbox.write("r/pending-revoke-" + std::string(129, 'x') + ".json", "{}");
  sandbox.write("r/pending-revoke-x.json.tmp", "{}");
  sandbox.write("r/target.json", "{}");
  std::filesystem::create_symlink(sandbox.path("r/target.json"), sandbox.path("r/pending-revoke-link.json"));
  std::filesystem::create_directories(sandbox.path("r/pending-revoke-dir.json"));
  DirectoryListing listing(sandbox.path("r"));
  std::vector<PendingRevocationEntry> found;
  while (auto e = next_pending_revocation_file(listing)) found.push_back(*e);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (PendingRevocationEntry{"fam_1", sandbox.path("r/pending-revoke-fam_1.json")}));
}

TEST(PendingRevocation, EntryJoinsTheDirectoryAndName) {
  EXPECT_EQ(make_pending_revocation_entry("f", "/s/", "pending-revoke-f.json"),
            (PendingRevocationEntry{"f", "/s/pending-revoke-f.json"}));
}

}  // namespace
}  // namespace qm
