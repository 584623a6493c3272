// The workspace names the tray keeps for its own menu and tooltip: what is
// kept, what is refused, and that a file that cannot be read leaves the slug.
#include "desktop/presentation/workspace_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

class TrayWorkspaceNames : public qm::testing::SandboxTest {
 protected:
  std::string path = workspace_names_path(sandbox.path("data"));
};

TEST_F(TrayWorkspaceNames, AKeptNameReplacesTheSlugAndSurvivesARestart) {
  EXPECT_EQ(workspace_label(path, "acme"), "acme");
  EXPECT_EQ(remember_workspace_name(path, "acme", "Acme Robotics"), std::nullopt);
  EXPECT_EQ(remember_workspace_name(path, "beta", "  Beta   Labs "), std::nullopt);
  EXPECT_EQ(workspace_label(path, "beta"), "Beta Labs");
  EXPECT_EQ(workspace_label(path, "acme"), "Acme Robotics");
  EXPECT_EQ(workspace_label(path, "other"), "other");
  EXPECT_EQ(workspace_label(path, ""), "");
  // A renamed workspace keeps its newest name; the file is plain JSON.
  EXPECT_EQ(remember_workspace_name(path, "acme", "Acme"), std::nullopt);
  EXPECT_EQ(workspace_label(path, "acme"), "Acme");
  const auto doc = qm::testing::read_with_independent_parser("json", sandbox.path("data/workspace-names.json"));
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["names"]["acme"], "Acme");
  EXPECT_EQ(doc["names"].size(), 2u);
}

TEST_F(TrayWorkspaceNames, RefusesWhatItCannotShowAndReadsPastABrokenFile) {
  struct Case {
    const char* slug;
    std::string name;
  };
  const Case refused[] = {{"a b", "Name"},
                          {"", "Name"},
                          {"acme", ""},
                          {"acme", "a\tb"},
                          {"acme",
                           "\xE2\x80\xAE"
                           "evil"}};
  for (const auto& c : refused) {
    EXPECT_NE(remember_workspace_name(path, c.slug, c.name), std::nullopt) << c.slug << " / " << c.name;
  }
  EXPECT_EQ(workspace_label(path, "acme"), "acme");
  sandbox.write("data/workspace-names.json", "{not json");
  EXPECT_EQ(workspace_label(path, "acme"), "acme");
  // A broken file is replaced whole by the next name.
  EXPECT_EQ(remember_workspace_name(path, "acme", "Acme Robotics"), std::nullopt);
  EXPECT_EQ(workspace_label(path, "acme"), "Acme Robotics");
}

TEST_F(TrayWorkspaceNames, KeepsAtMostThirtyTwoNames) {
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(remember_workspace_name(path, "w" + std::to_string(i), "Workspace " + std::to_string(i)), std::nullopt);
  }
  EXPECT_EQ(workspace_label(path, "w0"), "w0");
  EXPECT_EQ(workspace_label(path, "w39"), "Workspace 39");
  const auto doc = qm::testing::read_with_independent_parser("json", sandbox.path("data/workspace-names.json"));
  EXPECT_EQ(doc["names"].size(), 32u);
}

}  // namespace
}  // namespace qm::tray
