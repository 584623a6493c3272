/*
 * Runs the built command-line program in a sandbox and compares two ways of asking for the tray's
 * status: `tray status --json` directly, and a `tray-status` request sent to `serve --stdio`. Both
 * runs inherit the same sandbox environment, so the launcher folders and the file feed have to be
 * set before the first of them. The direct output is checked for its keys and values first, and
 * then serves as the expected text of the served reply.
 */
#include "cli/commands/tray_status.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/tray_install/install_status.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

class E2eTrayStatus : public qm::testing::SandboxTest {
 protected:
  qm::testing::RunResult run(std::vector<std::string> words, std::string input = "") {
    qm::testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    spec.stdin_data = std::move(input);
    spec.deadline = std::chrono::milliseconds(20000);
    return qm::testing::run(spec);
  }
};

TEST_F(E2eTrayStatus, CommandLineAndServeChannelAgree) {
  sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("launchers"));
  sandbox.write("feed/VERSION", "1.4.0\n");
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed"));
  const auto direct = run({"tray", "status", "--json"});
  EXPECT_EQ(direct.exit_code, 0);
  EXPECT_EQ(direct.err, "");
  const auto parsed = json::parse(direct.out);
  ASSERT_TRUE(parsed && parsed->is_object()) << direct.out;
  std::size_t i = 0;
  for (const auto& [key, value] : parsed->as_object()) EXPECT_EQ(key, kTrayInstallStatusKeys[i++]);
  // The loop also passes for an object that stops early, because it compares just the keys it
  // meets. This count catches a missing tail.
  EXPECT_EQ(i, 26u);
  EXPECT_EQ(parsed->find("latest")->as_string(), "1.4.0");
  EXPECT_FALSE(parsed->find("installed")->as_bool());

  const auto served = run({"serve", "--stdio"}, R"({"schema":1,"id":"t","cmd":"tray-status","attended":false})"
                                                "\n");
  const auto reply = json::parse(served.out);
  ASSERT_TRUE(reply) << served.out;
  EXPECT_TRUE(reply->find("ok")->as_bool());
  EXPECT_EQ(reply->find("stdout")->as_string(), direct.out);

  // Other forms of `tray status` stay with the tray command group.
  EXPECT_NE(run({"tray", "status", "--json", "--verbose"}).out, direct.out);
}

}  // namespace
}  // namespace qm::cli
