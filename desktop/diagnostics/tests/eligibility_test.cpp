/*
 * Checks when a state directory allows diagnostics: the `active` file must name production, and an
 * environment switch record, if there is one, must show a finished switch. The first test writes
 * both files afresh for each row of a table; the second replaces files and directories with links
 * or the wrong kind of entry and expects refusal.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/diagnostics/eligibility.hpp"
#include "testing/sandbox.hpp"

namespace qm::diagnostics {
namespace {

class DiagnosticsEligibility : public testing::SandboxTest {};

TEST_F(DiagnosticsEligibility, ActiveEnvironmentAndSwitchState) {
  struct Case {
    std::optional<std::string> active;
    std::optional<std::string> switch_state;
    bool eligible;
  };
  // One line ending after the name is tolerated, a second one or a space is not. A missing switch
  // record is fine, but one that is present must parse, carry schema 1 and end in `switched` or
  // `rolled-back`. The last row has an accepted status and fails for its length, over 16384 bytes.
  const Case cases[] = {
      {"production", std::nullopt, true},
      {"production\n", std::nullopt, true},
      {"production\r\n", std::nullopt, true},
      {"production ", std::nullopt, false},
      {"Production", std::nullopt, false},
      {"production\n\n", std::nullopt, false},
      {"staging", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {"production", R"({"schema":1,"status":"switched","target":"x"})", true},
      {"production", R"( {"status":"rolled-back","schema":1} )", true},
      {"production", R"({"schema":1,"status":"in-progress"})", false},
      {"production", R"({"schema":2,"status":"switched"})", false},
      {"production", R"({"schema":1,"status":"switched","status":"switched"})", false},
      {"production", R"({"schema":1,"status":"switched"}x)", false},
      {"production", R"({"schema":1})", false},
      {"production", "{", false},
      {"production", R"({"schema":1,"status":"switched","pad":")" + std::string(16384, 'x') + "\"}", false},
  };
  for (const auto& c : cases) {
    // Both removals accept a missing path, so the first row needs no special case and no row sees
    // files left by the one before.
    std::filesystem::remove(sandbox.path("state/active"));
    std::filesystem::remove_all(sandbox.path("state/tray"));
    if (c.active) sandbox.write("state/active", *c.active);
    if (c.switch_state) sandbox.write("state/tray/environment-switch.json", *c.switch_state);
    // The message shows at most 60 characters of the switch record, which keeps the oversized row
    // readable.
    EXPECT_EQ(diagnostics_eligible(sandbox.path("state")), c.eligible)
        << c.active.value_or("<none>") << " / " << c.switch_state.value_or("<none>").substr(0, 60);
  }
}

TEST_F(DiagnosticsEligibility, LinksAndDirectoriesAreRefused) {
  sandbox.write("state/active", "production");
  // Establishes that the plain layout is eligible, so the refusals below come from the one thing
  // changed before them.
  ASSERT_TRUE(diagnostics_eligible(sandbox.path("state")));
  // A directory at the record's name is refused, unlike a missing record, which is accepted.
  std::filesystem::create_directories(sandbox.path("state/tray/environment-switch.json"));
  EXPECT_FALSE(diagnostics_eligible(sandbox.path("state")));
  std::filesystem::remove_all(sandbox.path("state/tray"));

  // The link's target is eligible again at this point, so the link itself is the reason for the
  // refusal.
  std::filesystem::create_directory_symlink(sandbox.path("state"), sandbox.path("linked"));
  EXPECT_FALSE(diagnostics_eligible(sandbox.path("linked")));

  sandbox.write("elsewhere/active", "production");
  // The regular file has to go first, since creating a link over an existing name throws.
  std::filesystem::remove(sandbox.path("state/active"));
  std::filesystem::create_symlink(sandbox.path("elsewhere/active"), sandbox.path("state/active"));
  EXPECT_FALSE(diagnostics_eligible(sandbox.path("state")));
}

}  // namespace
}  // namespace qm::diagnostics
