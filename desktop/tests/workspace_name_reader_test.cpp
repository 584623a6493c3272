// The native side's own read of the workspace's name from the command-line
// program's workspace list.
#include "desktop/tray/workspace_name_reader.hpp"

#include <gtest/gtest.h>

#include "desktop/presentation/workspace_names.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using supervisor::CliJobOutput;
using supervisor::JobDeadlineExceeded;
using supervisor::JobExited;

constexpr std::string_view kListed =
    R"({"environment":"production","workspaces":[{"id":"w1","slug":"acme","name":"Acme Robotics","active":true},)"
    R"({"id":"w2","slug":"beta","name":"Beta Labs","active":false},{"id":"w3","slug":"blank","name":"","active":false}]})";

TEST(WorkspaceNameReader, FindsTheNameOfTheWorkspaceShown) {
  const std::vector<std::tuple<std::string_view, std::string_view, std::optional<std::string>>> cases{
      {kListed, "acme", "Acme Robotics"},
      // The workspace the tray shows, whichever the list marks active.
      {kListed, "beta", "Beta Labs"},
      {kListed, "blank", std::nullopt},
      {kListed, "other", std::nullopt},
      {kListed, "", std::nullopt},
      {R"({"workspaces":[{"slug":"acme","name":7}]})", "acme", std::nullopt},
      {R"({"workspaces":{"acme":"Acme"}})", "acme", std::nullopt},
      {"error: not signed in", "acme", std::nullopt},
  };
  for (const auto& [text, slug, name] : cases) EXPECT_EQ(listed_workspace_name(text, slug), name) << text << slug;
}

// One list per workspace and run once it answered; a failed list is asked
// again; the name lands where the menu looks it up, as plain JSON.
TEST(WorkspaceNameReader, AsksOncePerWorkspaceAndAgainAfterAFailure) {
  qm::testing::Sandbox sandbox;
  const std::string path = workspace_names_path(sandbox.path("data"));
  int lists = 0;
  CliJobOutput answer = JobDeadlineExceeded{};
  WorkspaceNameReader reader(
      [&] {
        ++lists;
        return answer;
      },
      [&] { return path; });
  EXPECT_FALSE(reader.learn("acme"));
  EXPECT_EQ(workspace_label(path, "acme"), "acme");
  answer = JobExited{"", "error: the service did not answer", 1};
  EXPECT_FALSE(reader.learn("acme"));
  answer = JobExited{std::string(kListed), "", 0};
  EXPECT_TRUE(reader.learn("acme"));
  EXPECT_EQ(lists, 3);
  EXPECT_FALSE(reader.learn("acme"));
  EXPECT_FALSE(reader.learn(""));
  EXPECT_EQ(lists, 3);
  EXPECT_EQ(workspace_label(path, "acme"), "Acme Robotics");
  // A switch to another workspace reads its name too.
  EXPECT_TRUE(reader.learn("beta"));
  EXPECT_EQ(lists, 4);
  const auto doc = qm::testing::read_with_independent_parser("json", path);
  EXPECT_EQ(doc["names"]["acme"], "Acme Robotics");
  EXPECT_EQ(doc["names"]["beta"], "Beta Labs");
}

// Without a data directory nothing is asked.
TEST(WorkspaceNameReader, WithoutADataDirectoryNothingRuns) {
  int lists = 0;
  WorkspaceNameReader reader(
      [&]() -> CliJobOutput {
        ++lists;
        return JobExited{std::string(kListed), "", 0};
      },
      [] { return std::string(); });
  EXPECT_FALSE(reader.learn("acme"));
  EXPECT_EQ(lists, 0);
}

}  // namespace
}  // namespace qm::tray
