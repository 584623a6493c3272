// Turning automatic updates off removes exactly the owned scheduler entry and the consent.
#include "cli/commands/update/update_auto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/updates/autoupdate_consent.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

class AutoupdateDisable : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
    // /bin/true ignores its arguments and exits 0, so a launchctl call made through this variable
    // succeeds and changes nothing.
    sandbox.set_env("QM_LAUNCHCTL", std::string("/bin/true"));
    // A systemctl that records its arguments.
    const std::string fake = sandbox.write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls() + "'\n");
    ::chmod(fake.c_str(), 0755);
    // The script is run by path, hence the chmod before this. It appends one line per call, so the
    // log keeps both the number and the order of calls.
    sandbox.set_env("QM_SYSTEMCTL", fake);
  }
  // The file appears only once the fake has run, so its absence shows that systemctl was not
  // called.
  std::string calls() const { return sandbox.path("systemctl.calls"); }
  // The toolkit opt-in on with its owned timer and service.
  void enable() {
    // A failed ASSERT_TRUE returns from enable() alone; the calling test carries on.
    AutoupdateConsent consent;
    consent.toolkit = consent.toolkit_recorded = true;
    ASSERT_TRUE(write_autoupdate_consent(consent));
    // Both texts come from the program's own generators, so the files match what it would install
    // and count as owned.
    sandbox.write("units/quillmesh-autoupdate.service", *current_service_text(autoupdate_program()));
    sandbox.write("units/quillmesh-autoupdate.timer", current_timer_text("30m"));
  }
};

TEST_F(AutoupdateDisable, DryRunDescribesAndApplyRemoves) {
  enable();
  const CommandOutput dry = disable_automatic_updates(true);
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_TRUE(dry.stdout_text.starts_with("Disabling Quillmesh automatic updates\n")) << dry.stdout_text;
  EXPECT_NE(dry.stdout_text.find("[dry-run] would stop the owned systemd user timer"), std::string::npos);
  EXPECT_TRUE(dry.stdout_text.ends_with("Dry run complete \xE2\x80\x94 no changes were made.\n")) << dry.stdout_text;
  EXPECT_TRUE(fs::exists(autoupdate_consent_path()));
  EXPECT_TRUE(fs::exists(sandbox.path("units/quillmesh-autoupdate.timer")));
  // A dry run must not even call systemctl, beyond leaving the files alone.
  EXPECT_FALSE(fs::exists(calls()));

  // Works on the same state as the dry run, which is why that run must leave everything in place.
  const CommandOutput applied = disable_automatic_updates(false);
  EXPECT_EQ(applied.exit_code, 0) << applied.stderr_text;
  EXPECT_TRUE(applied.stdout_text.ends_with("  ok   automatic updates disabled\n")) << applied.stdout_text;
  EXPECT_FALSE(fs::exists(autoupdate_consent_path()));
  EXPECT_FALSE(fs::exists(sandbox.path("units/quillmesh-autoupdate.timer")));
  EXPECT_FALSE(fs::exists(sandbox.path("units/quillmesh-autoupdate.service")));
  // Full equality pins the order, timer disabled before the reload, and rules out extra calls.
  EXPECT_EQ(sandbox.read("systemctl.calls"), "--user disable --now quillmesh-autoupdate.timer\n--user daemon-reload\n");

  // Nothing left: both forms say so.
  EXPECT_TRUE(disable_automatic_updates(true).stdout_text.ends_with(
      "  ok   automatic updates were not enabled \xE2\x80\x94 nothing to remove\n"));
  EXPECT_TRUE(disable_automatic_updates(false).stdout_text.ends_with(
      "  ok   automatic updates were not enabled \xE2\x80\x94 nothing to remove\n"));
}

// Settings that turn nothing on are still a file of ours: the dry run says
// it would remove them and the apply that it did, never "nothing to remove".
TEST_F(AutoupdateDisable, SettingsThatEnableNothingAreNamedAsTheyGo) {
  // A default consent enables nothing, and no unit files are written, so the settings file is all
  // there is to remove.
  ASSERT_TRUE(write_autoupdate_consent(AutoupdateConsent{}));
  const std::string path = autoupdate_consent_path();
  const CommandOutput dry = disable_automatic_updates(true);
  EXPECT_EQ(dry.exit_code, 0) << dry.stderr_text;
  EXPECT_TRUE(dry.stdout_text.ends_with("  [dry-run] would remove the automatic-update settings " + path +
                                        " (automatic updates are not enabled)\n"))
      << dry.stdout_text;
  EXPECT_TRUE(fs::exists(path));
  const CommandOutput applied = disable_automatic_updates(false);
  EXPECT_EQ(applied.exit_code, 0) << applied.stderr_text;
  EXPECT_TRUE(applied.stdout_text.ends_with("  ok   removed the automatic-update settings " + path +
                                            "; automatic updates were not enabled\n"))
      << applied.stdout_text;
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(AutoupdateDisable, KeepsAChangedEntryAndRefusesAnUnreadableConsent) {
  enable();
  // Differs from the generated timer text, so the timer no longer counts as owned, while the
  // service still does.
  sandbox.write("units/quillmesh-autoupdate.timer", "[Timer]\nOnCalendar=daily\n# mine\n");
  const CommandOutput applied = disable_automatic_updates(false);
  // Keeping a changed file is reported on stderr but is not a failure.
  EXPECT_EQ(applied.exit_code, 0);
  EXPECT_NE(applied.stderr_text.find("kept changed or unowned scheduler file " + sandbox.path("units") +
                                     "/quillmesh-autoupdate.timer"),
            std::string::npos)
      << applied.stderr_text;
  EXPECT_TRUE(fs::exists(sandbox.path("units/quillmesh-autoupdate.timer")));
  // Ownership is judged file by file: the edited timer does not protect the untouched service.
  EXPECT_FALSE(fs::exists(sandbox.path("units/quillmesh-autoupdate.service")));

  // An empty array is valid JSON but not an object, so this reaches the "not a JSON object" case
  // rather than a syntax error.
  sandbox.write("state/autoupdate.json", "[]\n");
  const CommandOutput refused = disable_automatic_updates(false);
  EXPECT_EQ(refused.exit_code, 1);
  // Not even the "Disabling" heading is printed when consent can't be read.
  EXPECT_EQ(refused.stdout_text, "");
  EXPECT_EQ(refused.stderr_text,
            "error: could not read automatic-update consent: " + damaged_autoupdate_consent_text() + "\n");
  // The check above builds its expectation with the program's own helper; this one spells out the
  // reason and the repair command, so a change in the helper's wording is noticed.
  EXPECT_NE(refused.stderr_text.find(autoupdate_consent_path() + " is damaged (not a JSON object); run 'quillmesh "
                                                                 "update auto off' to write it again"),
            std::string::npos);
  // Refusing leaves the damaged file where it is.
  EXPECT_TRUE(fs::exists(autoupdate_consent_path()));
}

}  // namespace
}  // namespace qm::cli
