/*
 * Checks that the provenance path is built from the state directory, the skill name and the
 * harness name, without creating anything on disk.
 */
#include "core/service/skill_provenance_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm::service {
namespace {

class SkillProvenancePath : public testing::SandboxTest {};

TEST_F(SkillProvenancePath, NamesTheRecordInTheSkillsDirectory) {
  EXPECT_EQ(skill_provenance_path("review-helper", "codex"),
            sandbox.state_dir() + "/skills/review-helper.codex.provenance");
  EXPECT_EQ(skill_provenance_path("quillmesh", "claude"), sandbox.state_dir() + "/skills/quillmesh.claude.provenance");
}

// With QM_STATE_DIR unset the path falls back to somewhere under the home directory, so the
// directory is looked up on each call.
TEST_F(SkillProvenancePath, FollowsTheStateDirectoryAndTouchesNothing) {
  sandbox.set_env("QM_STATE_DIR", std::nullopt);
  const std::string path = skill_provenance_path("quillmesh", "codex");
  EXPECT_TRUE(path.starts_with(sandbox.home() + "/")) << path;
  EXPECT_TRUE(path.ends_with("/skills/quillmesh.codex.provenance")) << path;
  sandbox.set_env("QM_STATE_DIR", sandbox.state_dir());
  (void)skill_provenance_path("quillmesh", "codex");
  // Asking for the path must not create the skills directory.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/skills"));
}

}  // namespace
}  // namespace qm::service
