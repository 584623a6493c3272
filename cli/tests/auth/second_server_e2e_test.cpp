// A second server signed in to after a sign-out, as the built program: it
// gets an environment of its own, the first one is kept with its settings,
// and `env use` goes back and forth between them with the tools following.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = QM_CLI_PROGRAM;

class E2eSecondServer : public qm::testing::SandboxTest {
 protected:
  E2eSecondServer() {
    qm::testing::use_default_tool_homes(sandbox);
    first = qm::testing::start_double_with_workspaces();
    second = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
    sandbox.set_env("QM_QUIET", std::nullopt);
  }

  qm::testing::RunResult cli(const std::vector<std::string>& args) { return qm::testing::run_program(kProgram, args); }

  nlohmann::json state_json(const std::string& relative) {
    return qm::testing::read_with_independent_parser("json", sandbox.path("state/" + relative));
  }

  // The URL and bearer of Codex's Quillmesh entry, read with Python's TOML parser.
  std::pair<std::string, std::string> codex_entry() {
    const auto config = qm::testing::read_with_independent_parser("toml", sandbox.path("home/.codex/config.toml"));
    const auto& entry = config["mcp_servers"]["quill-mesh"];
    std::string bearer;
    if (entry.contains("http_headers") && entry["http_headers"].contains("Authorization")) {
      bearer = entry["http_headers"]["Authorization"].get<std::string>();
    }
    return {entry.value("url", std::string()), bearer};
  }

  std::unique_ptr<qm::testing::ServiceDouble> first;
  std::unique_ptr<qm::testing::ServiceDouble> second;
};

TEST_F(E2eSecondServer, TheFirstServerIsKeptAndTheSwitchGoesBothWays) {
  ASSERT_TRUE(first && second);
  const auto signed_in =
      cli({"login", "--server", first->mcp_url(), "--workspace", "beta", "--install-clients", "codex"});
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err << signed_in.out;
  const nlohmann::json first_manifest = state_json("envs/legacy/manifest.json");
  EXPECT_EQ(first_manifest["url"], first->mcp_url());
  EXPECT_EQ(first_manifest["workspace"], "beta");
  ASSERT_EQ(cli({"logout"}).exit_code, 0);

  // Signed out, a sign-in to another server makes that server's environment,
  // named after its host, and leaves the first one's profile and folders alone.
  const auto moved = cli({"login", "--server", second->mcp_url(), "--workspace", "acme", "--install-clients", "codex"});
  ASSERT_EQ(moved.exit_code, 0) << moved.err << moved.out;
  EXPECT_EQ(sandbox.read("state/active"), "127.0.0.1\n");
  EXPECT_NE(moved.out.find("Environment: '127.0.0.1' for " + second->mcp_url() +
                           "; 'legacy' is kept ('quillmesh env use legacy' switches back).\n"),
            std::string::npos)
      << moved.out;
  EXPECT_EQ(state_json("envs/legacy/manifest.json"), first_manifest);
  const nlohmann::json second_manifest = state_json("envs/127.0.0.1/manifest.json");
  EXPECT_EQ(second_manifest["url"], second->mcp_url());
  EXPECT_EQ(second_manifest["workspace"], "acme");
  EXPECT_EQ(second_manifest["environment"], "127.0.0.1");
  EXPECT_TRUE(fs::exists(sandbox.path("state/envs/127.0.0.1/oauth.json")));
  EXPECT_FALSE(fs::exists(sandbox.path("state/workspaces/legacy--acme")));
  EXPECT_EQ(codex_entry().first, second->mcp_url());
  EXPECT_GT(second->tokens_issued(), 0U);

  const auto listed = cli({"env", "list"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("127.0.0.1\t" + second->mcp_url() + " (active)\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("legacy\t" + first->mcp_url() + "\n"), std::string::npos) << listed.out;

  // Back to the first server: the tools' entry, which the program wrote for
  // the second one, is replaced without --force.
  const auto back = cli({"env", "use", "legacy"});
  ASSERT_EQ(back.exit_code, 0) << back.err << back.out;
  EXPECT_EQ(back.err.find("refusing"), std::string::npos) << back.err;
  EXPECT_EQ(sandbox.read("state/active"), "legacy\n");
  EXPECT_EQ(state_json("manifest.json")["url"], first->mcp_url());
  EXPECT_EQ(state_json("manifest.json")["workspace"], "beta");
  EXPECT_EQ(codex_entry().first, first->mcp_url());
  // Signed out there, `login` alone signs in to the first server again.
  const auto again = cli({"login", "--install-clients", "codex"});
  ASSERT_EQ(again.exit_code, 0) << again.err << again.out;
  EXPECT_EQ(state_json("envs/legacy/manifest.json")["url"], first->mcp_url());
  EXPECT_EQ(state_json("envs/legacy/manifest.json")["workspace"], "beta");
  const std::string first_bearer = codex_entry().second;
  ASSERT_TRUE(first_bearer.starts_with("Bearer ")) << first_bearer;
  EXPECT_TRUE(first->is_valid_bearer(first_bearer.substr(7)));

  // The second server's session was kept: switching to it needs no sign-in.
  const std::size_t issued = second->tokens_issued();
  const auto forth = cli({"env", "use", "127.0.0.1"});
  ASSERT_EQ(forth.exit_code, 0) << forth.err << forth.out;
  EXPECT_EQ(forth.err.find("refusing"), std::string::npos) << forth.err;
  const auto listed_there = cli({"workspace", "list"});
  EXPECT_EQ(listed_there.exit_code, 0) << listed_there.err;
  EXPECT_EQ(second->tokens_issued(), issued);
  EXPECT_EQ(codex_entry().first, second->mcp_url());
  EXPECT_TRUE(second->is_valid_bearer(codex_entry().second.substr(7)));
}

// A third server on the same host gets the next free name.
TEST_F(E2eSecondServer, AnotherServerOfTheSameHostGetsTheNextName) {
  ASSERT_TRUE(first && second);
  auto third = qm::testing::start_double_with_workspaces();
  ASSERT_TRUE(third);
  for (const auto* service : {first.get(), second.get(), third.get()}) {
    std::vector<std::string> args = {"login", "--server", service->mcp_url()};
    if (service == first.get()) args.insert(args.end(), {"--workspace", "beta"});
    const auto r = cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_EQ(cli({"logout"}).exit_code, 0);
  }
  EXPECT_EQ(state_json("envs/legacy/manifest.json")["url"], first->mcp_url());
  EXPECT_EQ(state_json("envs/127.0.0.1/manifest.json")["url"], second->mcp_url());
  EXPECT_EQ(state_json("envs/127.0.0.1-2/manifest.json")["url"], third->mcp_url());
  const auto listed = cli({"env", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::map<std::string, std::string> urls;
  // Kept in a variable: a range-for over a member of a temporary reads freed
  // memory where the compiler does not extend the temporary's life.
  const auto document = nlohmann::json::parse(listed.out);
  for (const auto& row : document["profiles"]) urls[row["name"]] = row["url"];
  EXPECT_EQ(urls["legacy"], first->mcp_url());
  EXPECT_EQ(urls["127.0.0.1"], second->mcp_url());
  EXPECT_EQ(urls["127.0.0.1-2"], third->mcp_url());

  // Signed out of the third, a sign-in to the first finds its profile again,
  // with the workspace chosen there.
  const auto r = cli({"login", "--server", first->mcp_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(sandbox.read("state/active"), "legacy\n");
  EXPECT_EQ(state_json("envs/legacy/manifest.json")["workspace"], "beta");
  EXPECT_FALSE(fs::exists(sandbox.path("state/envs/127.0.0.1-3")));
}

}  // namespace
}  // namespace qm
