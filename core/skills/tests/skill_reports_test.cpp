// Tests of the skill state reports: machine identity, the three body forms
// (read back with an independent JSON parser) and the request against the
// service double's registry.
#include "core/skills/skill_reports.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::skills {
namespace {

// Runs in the sandbox fixture, which owns the environment and the state directory that the
// identity is looked up in.
class SkillMachineIdentity : public testing::SandboxTest {};

TEST_F(SkillMachineIdentity, EnvironmentStoredAndDryRunSources) {
  const std::string stored(32, 'b');
  // Upper-case digits and a trailing newline make the variable unusable.
  for (const std::string& bad : {std::string(32, 'A'), std::string(16, 'c') + "\n", std::string(15, 'c')}) {
    // A dry run with an unusable variable must give 32 zeros, so none of these values may reach
    // the result. The last one has 15 characters, one short of the 16 accepted further down.
    sandbox.set_env("QM_MACHINE_ID", bad);
    EXPECT_EQ(skill_machine_identity(true), std::string(32, '0')) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/machine-id"));  // a dry run stores nothing

  sandbox.set_env("QM_MACHINE_ID", std::string(16, 'c'));
  // The variable is used even when storing is allowed, and it is not copied into the state
  // directory: the check after this would find the file.
  EXPECT_EQ(skill_machine_identity(false), std::string(16, 'c'));
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/machine-id"));

  // With the variable unset, the stored file is the next source. The line end in the file must not
  // become part of the identity.
  sandbox.set_env("QM_MACHINE_ID", std::nullopt);
  sandbox.write("state/machine-id", stored + "\n");
  EXPECT_EQ(skill_machine_identity(false), stored);

  // With neither source left, a run that may store makes an identity of its own. Only the first 32
  // bytes of the file are compared, so a line end after them is allowed.
  std::filesystem::remove(sandbox.state_dir() + "/machine-id");
  const auto created = skill_machine_identity(false);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), 32U);
  EXPECT_EQ(sandbox.read("state/machine-id").substr(0, 32), *created);
}

TEST(SkillReportBodies, FormsAndEscaping) {
  const ReportIdentity identity{std::string(32, 'a'), "host-1"};
  // Comparing the whole text fixes the order of the members and the closing line end, which a
  // parsed comparison would not notice.
  EXPECT_EQ(plain_state_body("codex", "installing", identity),
            R"({"client":"codex","state":"installing","machine_id":")" + std::string(32, 'a') +
                R"(","machine_label":"host-1"})" + "\n");
  // Each quote, line feed, tab and backslash becomes one space. After "bad" the space and the
  // quote give two, after "x" the quote, line feed and tab give three, and the backslash after
  // "c:" gives one.
  const std::string failed = failed_state_body("claude", sanitize_failure_reason("bad \"x\"\n\tc:\\d"), identity);
  EXPECT_EQ(nlohmann::json::parse(failed)["failure_reason"], "bad  x   c: d");
  EXPECT_TRUE(failed.starts_with(R"({"client":"claude","state":"failed","failure_reason":)"));

  // A control character in a path still gives valid JSON.
  const std::string root = std::string("/home/u\x01/.claude/skills/demo");
  // The empty name in the file list must be left out of the body, so two of the three names remain
  // in "files".
  const std::string installed =
      installed_state_body("claude", "1.0", "h", root, {"SKILL.md", "", "docs/a.md"}, identity);
  ASSERT_TRUE(installed.ends_with("}\n"));
  const auto parsed = nlohmann::json::parse(installed);
  EXPECT_EQ(parsed["root"], root);
  EXPECT_EQ(parsed["files"], nlohmann::json::array({"SKILL.md", "docs/a.md"}));
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  // nlohmann sorts keys; the order on the wire is checked on the text.
  EXPECT_LT(installed.find("\"root\""), installed.find("\"machine_id\""));
  EXPECT_LT(installed.find("\"machine_label\""), installed.find("\"files\""));
  // A member added to or dropped from the installed form has to be counted here too.
  EXPECT_EQ(keys.size(), 8U);
}

TEST(SkillReportBodies, FailureReasonIsCut) {
  // An empty diagnostic is replaced by a fixed sentence, so a failed report still gives a reason.
  EXPECT_EQ(sanitize_failure_reason(""), "install failed (no diagnostic captured)");
  EXPECT_EQ(sanitize_failure_reason(std::string(600, 'x')), std::string(500, 'x'));
  std::string accented;
  // Each round adds one character of two bytes, so a cut that counted bytes would leave 500 bytes,
  // not 1000.
  for (int i = 0; i < 600; ++i) accented += "\xc3\xa9";
  EXPECT_EQ(sanitize_failure_reason(accented).size(), 1000U);  // 500 characters of two bytes
}

class SkillReportPost : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    // The registry double is built on `*service`, so the base fixture is set up first.
    ConnectedSandbox::SetUp();
    registry = std::make_unique<testing::SkillRegistryDouble>(*service);
    registry->put(testing::RegistrySkill{.slug = "demo", .version = "1.0"});
  }
  std::unique_ptr<testing::SkillRegistryDouble> registry;
  const ReportIdentity identity{std::string(32, 'a'), "host-1"};
};

TEST_F(SkillReportPost, AcceptedRejectedAndUnreachable) {
  write_manifest(service->mcp_url(), "team-a");
  // Nothing returned means the report was accepted; a failure comes back as a sentence for the
  // user.
  EXPECT_EQ(post_skill_state("demo", "claude", "installing", plain_state_body("claude", "installing", identity), token),
            std::nullopt);
  ASSERT_EQ(registry->reports().size(), 1U);
  EXPECT_EQ(registry->reports()[0].workspace, "team-a");
  EXPECT_EQ(registry->state_of("demo", "claude"), "installing");

  // This handler answers in place of the registry and ignores the request, which is why "{}" is
  // enough as a body below. The "error: " prefix and the line end must be gone from the sentence
  // returned.
  service->route("POST", "/api/skills/demo/state", [](const testing::DoubleRequest&) {
    return testing::DoubleResponse::text(409, "error: a newer install is in progress\n");
  });
  EXPECT_EQ(post_skill_state("demo", "claude", "installed", "{}\n", token),
            "registry rejected the 'installed' report for demo/claude: a newer install is in progress");
  // Without a text in the answer, the sentence falls back to the status code.
  service->route("POST", "/api/skills/demo/state",
                 [](const testing::DoubleRequest&) { return testing::DoubleResponse::text(409, ""); });
  EXPECT_EQ(post_skill_state("demo", "claude", "installed", "{}\n", token),
            "registry rejected the 'installed' report for demo/claude: HTTP 409");

  // An empty server address leaves nothing to connect to, which must be told as a network failure
  // and not as a rejection.
  write_manifest("", "");
  EXPECT_EQ(post_skill_state("demo", "codex", "failed", "{}\n", token),
            "could not reach the skill registry to report 'failed' for demo/codex (network).");
}

}  // namespace
}  // namespace qm::skills
