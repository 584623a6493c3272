#include "core/updates/autoupdate_consent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include "core/updates/autoupdate_scheduler.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AutoupdateConsentTest : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_SYSTEMCTL", std::string("/bin/true"));
    sandbox.set_env("QM_LAUNCHCTL", std::string("/bin/true"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
  }
  std::string state(std::string_view name) const {
    return sandbox.read(
        std::filesystem::path(sandbox.state_dir()).append(name).string().substr(sandbox.root().size() + 1));
  }
  void write_state(std::string_view name, std::string_view text) const {
    sandbox.write(std::filesystem::path(sandbox.state_dir()).append(name).string().substr(sandbox.root().size() + 1),
                  text);
  }
};

TEST_F(AutoupdateConsentTest, NoStateWritesDefaults) {
  const auto consent = render_scheduler_entries();
  ASSERT_TRUE(consent.has_value()) << consent.error();
  EXPECT_EQ(*consent, AutoupdateConsent{});
  EXPECT_EQ(state("autoupdate.json"),
            "{\n  \"clients\": \"claude,codex\",\n  \"interval\": \"30m\",\n  \"schema\": 2\n}\n");
}

TEST_F(AutoupdateConsentTest, MigratesTheManifestKeys) {
  write_state(
      "manifest.json",
      R"({"server":"https://x","autoupdate_interval":"2h","autoupdate_clients":"codex","autoupdate_toolkit":"true"})");
  const auto consent = render_scheduler_entries();
  ASSERT_TRUE(consent.has_value()) << consent.error();
  EXPECT_TRUE(consent->toolkit && consent->toolkit_recorded && consent->skills && consent->skills_recorded);
  EXPECT_EQ(consent->interval, "2h");
  EXPECT_EQ(consent->clients, "codex");
  EXPECT_EQ(state("autoupdate.json"),
            "{\n  \"toolkit\": \"true\",\n  \"skills\": \"true\",\n  \"interval\": \"2h\",\n"
            "  \"clients\": \"codex\",\n  \"schema\": 2\n}\n");
  const auto manifest = nlohmann::json::parse(state("manifest.json"));
  EXPECT_EQ(manifest.size(), 1u);
  EXPECT_TRUE(manifest.contains("server"));
}

TEST_F(AutoupdateConsentTest, MigrationRewritesLegacySchedulerEntries) {
  write_state("manifest.json", R"({"autoupdate_interval":"30m"})");
  const std::string program = autoupdate_program();
  const std::string service = sandbox.write("units/quillmesh-autoupdate.service", legacy_service_text(program).value());
  const std::string timer = sandbox.write("units/quillmesh-autoupdate.timer", legacy_timer_text("30m"));
  ASSERT_TRUE(render_scheduler_entries().has_value());
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.service"), current_service_text(program).value());
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.timer"), current_timer_text("30m"));

  // A failing reload ends the read before the consent file is written.
  std::filesystem::remove(sandbox.state_dir() + "/autoupdate.json");
  write_state("manifest.json", R"({"autoupdate_interval":"30m"})");
  sandbox.set_env("QM_SYSTEMCTL", std::string("/bin/false"));
  const auto failed = render_scheduler_entries();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "could not reload the migrated systemd scheduler entry");
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/autoupdate.json"));
}

TEST_F(AutoupdateConsentTest, ParseTable) {
  struct Case {
    const char* json;
    AutoupdateConsent want;
  };
  const Case cases[] = {
      {R"({"schema":2,"skills":true})", {"30m", "claude,codex", false, true, false, false}},
      {R"({"schema":2,"skills":"false","toolkit":"true"})", {"30m", "claude,codex", false, true, true, true}},
      {R"({"schema":2,"toolkit":"true","toolkit_recorded":"false"})",
       {"30m", "claude,codex", false, false, true, false}},
      {R"({"schema":2,"toolkit_recorded":"true","interval":"","clients":""})", {"", "", false, false, false, true}},
      {R"({"schema":2,"toolkit":false,"toolkit_recorded":true,"interval":5})",
       {"30m", "claude,codex", false, false, false, true}},
  };
  for (const auto& c : cases) {
    write_state("autoupdate.json", c.json);
    const auto got = autoupdate_settings_for_status();
    ASSERT_TRUE(got.has_value()) << c.json;
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST_F(AutoupdateConsentTest, SchemaTwoDetection) {
  struct Case {
    const char* json;
    bool schema2;
  };
  for (const Case& c : {Case{R"({"schema":2})", true}, Case{R"({"schema":"2"})", false}, Case{R"({"schema":1})", false},
                        Case{R"({"schema":2.0})", false}, Case{R"({})", false}, Case{R"({"schema":02})", false}}) {
    const auto object = qm::json::parse(c.json);
    if (!object || !object->is_object()) continue;  // 02 is not JSON
    EXPECT_EQ(is_schema2_consent(object->as_object()), c.schema2) << c.json;
  }
  // "2" as a text is legacy and is migrated again.
  write_state("autoupdate.json", R"({"schema":"2","toolkit":"true"})");
  const auto consent = render_scheduler_entries();
  ASSERT_TRUE(consent.has_value());
  EXPECT_TRUE(consent->toolkit);
  EXPECT_EQ(state("autoupdate.json"),
            "{\n  \"schema\": 2,\n  \"toolkit\": \"true\",\n  \"clients\": \"claude,codex\",\n"
            "  \"interval\": \"30m\"\n}\n");
}

TEST_F(AutoupdateConsentTest, ClientsFilteredAndDeduplicated) {
  write_state("manifest.json", R"({"clients":"codex,claude,codex,cursor"})");
  const auto consent = render_scheduler_entries();
  ASSERT_TRUE(consent.has_value());
  EXPECT_EQ(consent->clients, "codex,claude");
}

TEST_F(AutoupdateConsentTest, NotAnObject) {
  write_state("autoupdate.json", "[1,2]");
  const std::string damaged = autoupdate_consent_path() +
                              " is damaged (not a JSON object); run 'quillmesh update auto off' to write it again "
                              "(automatic updates stay off until you turn them on)";
  EXPECT_EQ(autoupdate_settings_for_status().error(), damaged);
  EXPECT_EQ(render_scheduler_entries().error(), damaged);
  EXPECT_EQ(autoupdate_consent_dry_run_view(), AutoupdateConsent{});
}

TEST_F(AutoupdateConsentTest, DryRunViewWritesNothing) {
  const std::string manifest =
      R"({"autoupdate_interval":"2h","autoupdate_clients":"codex","autoupdate_toolkit":"true"})";
  write_state("manifest.json", manifest);
  const AutoupdateConsent view = autoupdate_consent_dry_run_view();
  EXPECT_EQ(view, (AutoupdateConsent{"2h", "codex", true, true, true, true}));
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/autoupdate.json"));
  EXPECT_EQ(state("manifest.json"), manifest);
}

TEST_F(AutoupdateConsentTest, WriteRecordLayout) {
  ASSERT_TRUE(write_autoupdate_consent({"1h", "grok", false, true, true, false}).has_value());
  const std::string text = state("autoupdate.json");
  EXPECT_EQ(text,
            "{\n  \"schema\": 2,\n  \"skills\": \"false\",\n  \"toolkit\": \"true\",\n"
            "  \"toolkit_recorded\": \"false\",\n  \"interval\": \"1h\",\n  \"clients\": \"grok\"\n}\n");
  EXPECT_EQ(nlohmann::json::parse(text).size(), 6u);
  ASSERT_TRUE(write_autoupdate_consent({}).has_value());
  EXPECT_EQ(state("autoupdate.json").find("skills"), std::string::npos);
}

TEST(AutoupdateClientSelection, Parse) {
  EXPECT_EQ(parse_client_selection("claude,,codex,")->canonical_text(), "claude,codex");
  EXPECT_EQ(parse_client_selection("both")->canonical_text(), "claude,codex,opencode,grok,hermes,openclaw");
  EXPECT_EQ(parse_client_selection("all")->canonical_text(), "claude,codex,opencode,grok,hermes,openclaw");
  EXPECT_EQ(parse_client_selection("")->canonical_text(), "");
  EXPECT_EQ(parse_client_selection("openclaw,grok")->canonical_text(), "grok,openclaw");
  for (const char* bad : {"Claude", " codex", "codex,cursor"}) {
    const auto r = parse_client_selection(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().find("' (use claude,codex,grok,opencode,hermes,openclaw)"), std::string::npos);
  }
  EXPECT_EQ(parse_client_selection("codex,Claude").error(),
            "unknown client 'Claude' (use claude,codex,grok,opencode,hermes,openclaw)");
}

TEST(AutoupdateSanitize, OneLine) {
  EXPECT_EQ(sanitize_one_line("a\tb\n\nc"), "a b c");
  EXPECT_EQ(sanitize_one_line("  lead \x01 x\x7f"), "lead  x");
  EXPECT_EQ(sanitize_one_line(std::string(5000, 'x')).size(), 2048u);
  EXPECT_EQ(sanitize_one_line("caf\xC3\xA9 \xC2\x85z"), "caf\xC3\xA9 z");
  EXPECT_EQ(sanitize_one_line("Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345").find("abcdefghijkl"),
            std::string::npos);
}

}  // namespace
}  // namespace qm
