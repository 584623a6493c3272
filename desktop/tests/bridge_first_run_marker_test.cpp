// The first-run marker's failures say which step failed: a marker that
// cannot be renamed into place is a commit failure, leaves nothing staged
// beside it, and keeps what was there.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/bridge/window_commands.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::bridge {
namespace {

TEST(BridgeFirstRunMarker, ARenameThatFailsIsACommitFailureAndLeavesNoTemporary) {
  qm::testing::Sandbox sandbox;
  // A directory with an entry stands where the marker goes: no rename can replace it.
  sandbox.write("data/app/first-run-complete.json/kept", "x");
  const auto failed = write_first_run_marker(sandbox.path("data/app/first-run-complete.json"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not commit the first-run marker: ")) << failed.error();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("data/app"))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"first-run-complete.json"});
  EXPECT_EQ(sandbox.read("data/app/first-run-complete.json/kept"), "x");
}

}  // namespace
}  // namespace qm::tray::bridge
