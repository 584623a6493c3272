// Tests of the registry copy's record and of the folders a swap leaves.
#include "core/clients/surfaces/product_skill_copy.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ProductSkillCopyTest : public testing::SandboxTest {};

// Staged and retired folders of this process or of a process that is gone
// are cleared; those of a running process, of another skill and other names stay.
TEST_F(ProductSkillCopyTest, StaleSwapFoldersOfGoneProcessesAreCleared) {
  namespace fs = std::filesystem;
  const std::string own = std::to_string(::getpid());
  const std::string gone = "2147483000";
  for (const std::string& name :
       std::vector<std::string>{".quillmesh.qm-old." + own, ".quillmesh.qm-new." + gone, ".quillmesh.qm-old.1",
                                ".quillmesh.qm-old.12x", ".other.qm-old." + gone, "quillmesh/SKILL.md"}) {
    sandbox.write("home/.grok/skills/" + name + (name.ends_with(".md") ? "" : "/SKILL.md"), "x\n");
  }
  const std::string skill_dir = sandbox.path("home/.grok/skills/quillmesh");
  std::vector<std::string> removed = clear_stale_skill_copies(skill_dir);
  std::ranges::sort(removed);
  EXPECT_EQ(removed, (std::vector<std::string>{sandbox.path("home/.grok/skills/.quillmesh.qm-new." + gone),
                                               sandbox.path("home/.grok/skills/.quillmesh.qm-old." + own)}));
  for (const std::string& kept :
       std::vector<std::string>{".quillmesh.qm-old.1", ".quillmesh.qm-old.12x", ".other.qm-old." + gone, "quillmesh"}) {
    EXPECT_TRUE(fs::exists(sandbox.path("home/.grok/skills/" + kept))) << kept;
  }
  // A parent that does not exist is nothing to clear.
  EXPECT_TRUE(clear_stale_skill_copies(sandbox.path("home/.none/skills/quillmesh")).empty());
}

// The record names the final folder with the digests of the staged files it
// was read from, so that it can be written before the swap.
TEST_F(ProductSkillCopyTest, TheRecordIsReadFromTheStagedCopy) {
  const std::string skill_dir = sandbox.path("home/.grok/skills/quillmesh");
  const std::string staged = sandbox.path("home/.grok/skills/.quillmesh.qm-new.1");
  sandbox.write("home/.grok/skills/.quillmesh.qm-new.1/SKILL.md", "new\n");
  const std::vector<std::string> files{"SKILL.md"};
  ASSERT_TRUE(record_registry_product_skill("grok", skill_dir, files, "9.9", staged));
  ClientFiles grok;
  grok.skill_dir = skill_dir;
  grok.kind = ClientKind::Grok;
  grok.name = "grok";
  EXPECT_FALSE(current_registry_product_skill(grok)) << "the folder does not hold the copy yet";
  ASSERT_TRUE(rename_file(staged, skill_dir));
  EXPECT_EQ(current_registry_product_skill(grok), files);
}

}  // namespace
}  // namespace qm
