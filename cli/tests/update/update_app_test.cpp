// The desktop application's update commands in-process: `update status`,
// `update preference`, `update apply` (with a stand-in toolkit as the
// installer child), `update restart` (with a stand-in tray answering the
// hand-shake) and `update package` (with a stand-in sudo on PATH).
#include "cli/commands/update/update_app.hpp"
#include "cli/commands/update/update_auto.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <tuple>

#include "core/base/fs/atomic_file.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/tray_install/provenance.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Base fixture for the application update commands. They run in-process, while the feed, the
// recovery, the package check and the wait for the tray are replaced through a platform object of
// hooks.
class AppUpdateCommands : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // Clears settings the test process may have inherited, so that the results do not depend on
    // the developer's shell.
    for (const char* name : {"QM_TRAY_BASE_URL", "QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_DRY_RUN"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    const std::string systemctl = sandbox.write("fake/systemctl", "#!/bin/sh\nexit 0\n");
    ::chmod(systemctl.c_str(), 0755);
    sandbox.set_env("QM_SYSTEMCTL", systemctl);
    sandbox.set_env("QM_SCHEDULER", std::string("systemd"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.path("local/bin"));
    // An empty optional inside a successful result means that there was no interrupted update to
    // recover; the error side would mean that recovery itself failed.
    platform.recover = [] { return std::expected<std::optional<std::string>, std::string>(std::nullopt); };
    platform.verify_managed_linux_package = [] { return std::expected<std::string, std::string>("appimage"); };
    // The hook captures the fixture and reads feed_release when it is called. A test can therefore
    // change the offered release by assignment alone, without installing the platform again.
    platform.fetch_application_update_manifest = [this](auto, auto, auto, auto, auto) {
      return std::expected<ApplicationReleaseIdentity, std::string>(feed_release);
    };
    platform.wait_for_tray_exit = [] { return true; };
    platform.signing_key_built_in = [] { return true; };
    // At a poll every 10 ms, 400 ms leaves room for about 40 looks at the answer file. It also
    // bounds how long the tests that wait for a missing answer take.
    platform.restart_deadline = std::chrono::milliseconds(400);
    platform.restart_poll = std::chrono::milliseconds(10);
    platform.apt_lists_dir = sandbox.path("apt-lists");
    // Installed last, once all hooks are set. Tests that change a hook later install the platform
    // again.
    scope.emplace(platform);
  }

  // The toolkit at its recorded path, run from there; `script` is what it
  // does when run as the installer child.
  void install(InstallOwner owner, const std::string& script = "exit 0") {
    // Calling install() again replaces both the program and the record, which is how several tests
    // switch owner half-way through.
    const std::string exe = sandbox.write("opt/quillmesh-tray/quillmesh", "#!/bin/sh\n" + script + "\n");
    ::chmod(exe.c_str(), 0755);
    // The running program and executable_path below are the same file, so the record describes the
    // process that the commands believe they run in.
    running.emplace(exe);
    InstallationRecord record;
    record.owner = owner;
    record.channel = "stable";
    record.version = "1.0.0";
    record.build_sha = std::string(40, 'a');
    record.executable_path = exe;
    record.install_root = sandbox.path("opt/quillmesh-tray");
    // A fatal assertion in a helper leaves only the helper. The test itself would carry on, so a
    // failed commit shows up here first and then in later assertions.
    ASSERT_TRUE(commit_installation_record(sandbox.path("state/installation.json"), record));
  }

  // Takes its arguments by value so that it can put --json in front. It also checks for exit code
  // 0 on each call: the JSON form reports an unhealthy state inside the document, not through the
  // exit code.
  ordered_json status_json(std::vector<std::string_view> args) {
    args.insert(args.begin(), "--json");
    const CommandOutput out = cmd_update_status(args);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
    return ordered_json::parse(out.stdout_text);
  }

  // Paths are relative to the state directory, which lets the tests pass the record-name constants
  // directly.
  ordered_json record(std::string_view relative) {
    return ordered_json::parse(sandbox.read(std::string("state/") + std::string(relative)));
  }
  bool exists(std::string_view relative) {
    return fs::exists(sandbox.path(std::string("state/") + std::string(relative)));
  }

  // The default offer is newer than the 1.0.0 that install() records and has a different build, so
  // an update is available unless a test says otherwise.
  ApplicationReleaseIdentity feed_release{"1.1.0", std::string(40, 'b')};
  // Starts from the real platform, so a hook that is not replaced keeps its production behaviour.
  ApplicationUpdatePlatform platform = system_application_update_platform();
  // Members are destroyed in reverse order of declaration, so the scope ends before the platform
  // it was created from.
  std::optional<ScopedApplicationUpdatePlatform> scope;
  std::optional<ScopedRunningProgram> running;
};

// Pins the status document three ways: its keys and their order against the constant list, the
// time stamp's shape, and the remaining values against a stored file.
TEST_F(AppUpdateCommands, StatusDocumentMatchesTheGoldenFile) {
  install(InstallOwner::LinuxAppimage);
  ordered_json doc = status_json({"--initialize-default"});
  // Fatal on purpose: the loop below indexes the key list once per entry and would run past its
  // end if the document had more keys.
  ASSERT_EQ(doc.size(), std::size(kApplicationUpdateStatusKeys));
  std::size_t i = 0;
  for (const auto& [key, value] : doc.items()) EXPECT_EQ(key, kApplicationUpdateStatusKeys[i++]);
  // The time differs on each run, so only its form is checked: UTC with an explicit +00:00 and an
  // optional fraction. It is then replaced with the marker that stands in the golden file.
  EXPECT_TRUE(std::regex_match(doc["checked_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  doc["checked_at"] = "<now>";
  std::ifstream golden(std::string(QM_CLI_GOLDEN_DIR) + "/update_status_appimage.json");
  // Stops here when the file cannot be opened, which reads better than the parse error that would
  // follow.
  ASSERT_TRUE(golden.good());
  EXPECT_EQ(doc, ordered_json::parse(golden)) << doc.dump(2);

  // The default was recorded once: the next run reports it without the notice.
  const ordered_json again = status_json({"--initialize-default"});
  EXPECT_EQ(again["default_enabled_notice"], false);
  EXPECT_EQ(again["application_updates_enabled"], true);
  EXPECT_EQ(again["application_updates_consent_source"], "default-enabled");
  // The source is kept in its own file next to the consent. That is how a later run can still tell
  // a default from an explicit choice.
  EXPECT_EQ(record(kConsentSourceRecord)["source"], "default-enabled");
}

// The first start's default turns automatic updates on only where their
// timer can be made: the timer is there once they are on; without a systemd
// user session they are recorded off with the reason, told in that run's
// diagnostic and by `update auto`, and never tried again on later starts.
TEST_F(AppUpdateCommands, TheDefaultIsOnOnlyWhereItsTimerExists) {
  install(InstallOwner::LinuxAppimage);
  // The first start with no recorded choice turns updates on and raises the notice; the timer file
  // has to exist by the time the call returns.
  const ordered_json on = status_json({"--initialize-default"});
  EXPECT_EQ(on["application_updates_enabled"], true);
  EXPECT_EQ(on["default_enabled_notice"], true);
  EXPECT_TRUE(fs::is_regular_file(sandbox.path("units/quillmesh-autoupdate.timer")));

  // A machine without a user session: systemctl cannot reach one.
  fs::remove_all(sandbox.path("state/autoupdate.json"));
  // The consent, its source record and the units all have to go. A leftover choice would keep the
  // next call from counting as a first start.
  fs::remove_all(sandbox.path("state/application-updates"));
  fs::remove_all(sandbox.path("units"));
  const std::string calls = sandbox.path("systemctl.calls");
  // Each call is logged, then the script fails only when the second argument is show-environment.
  // Every other call still succeeds, so the outcome hangs on the session probe alone.
  const std::string systemctl = sandbox.write(
      "fake/systemctl", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n[ \"$2\" = show-environment ] && exit 1\nexit 0\n");
  ::chmod(systemctl.c_str(), 0755);
  const std::string reason =
      "automatic updates stay off: no systemd user session is reachable (headless SSH without lingering?); turn them "
      "on with 'quillmesh update auto on' once that is possible";
  const ordered_json off = status_json({"--initialize-default"});
  EXPECT_EQ(off["application_updates_enabled"], false);
  // "Recorded" and "enabled" are separate facts. Off with recorded true means that the question is
  // settled, and that keeps later starts from trying again.
  EXPECT_EQ(off["application_updates_recorded"], true);
  EXPECT_EQ(off["default_enabled_notice"], false);
  EXPECT_EQ(off["application_updates_consent_source"], "default-unavailable");
  EXPECT_EQ(off["diagnostic"], reason);
  EXPECT_EQ(record("autoupdate.json")["toolkit"], "false");
  EXPECT_FALSE(fs::exists(sandbox.path("units/quillmesh-autoupdate.timer")));

  // Said once: the next start neither retries nor repeats it.
  const std::string tried = sandbox.read("systemctl.calls");
  // The same flag again, but with a decision on file: the diagnostic is empty and the updates stay
  // off.
  const ordered_json again = status_json({"--initialize-default"});
  EXPECT_EQ(again["diagnostic"], "");
  EXPECT_EQ(again["application_updates_enabled"], false);
  // The search starts at the length the log had before the second start. If the log held 200
  // characters then, only text from position 200 on counts, so the first run's probe is not found
  // again.
  EXPECT_EQ(sandbox.read("systemctl.calls").find("show-environment", tried.size()), std::string::npos);

  // Turned on by hand where no timer can exist, they stay off and say why.
  const CommandOutput refused = cmd_update_preference({"on"});
  // An explicit "on" does try again, in contrast to a later start. It fails with exit code 1 and
  // leaves the stored "false" in place.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.stderr_text,
            "error: automatic application updates were not turned on: no systemd user session is reachable (headless "
            "SSH without lingering?)\n");
  EXPECT_EQ(record("autoupdate.json")["toolkit"], "false");

  // `update auto` says what is true, and why.
  const CommandOutput shown = cmd_update_auto({});
  EXPECT_EQ(shown.exit_code, 0);
  // The text command repeats the same reason as the JSON diagnostic, so both are compared with one
  // string.
  EXPECT_NE(shown.stderr_text.find("warn disabled \u2014 " + reason), std::string::npos) << shown.stderr_text;
  EXPECT_EQ(shown.stdout_text.find("enabled ("), std::string::npos) << shown.stdout_text;

  // A consent that says on with no entry to run it is never shown as enabled.
  sandbox.write("state/autoupdate.json", R"({"schema":2,"toolkit":"true","toolkit_recorded":"true"})");
  // The file now claims "true" while the units directory holds no timer. The command has to notice
  // the contradiction and give the way to repair it.
  const CommandOutput stale = cmd_update_auto({});
  EXPECT_NE(stale.stderr_text.find("warn turned on, but no scheduler entry runs it \u2014 make it with: quillmesh "
                                   "update auto on"),
            std::string::npos)
      << stale.stderr_text;
  EXPECT_EQ(stale.stdout_text.find("ok   enabled"), std::string::npos) << stale.stdout_text;
}

// A release feed that cannot be read makes the text form an error with the
// feed named and exit code 1; the JSON form the tray reads stays a status.
TEST_F(AppUpdateCommands, AnUnreadableFeedIsAnErrorInTheTextForm) {
  install(InstallOwner::LinuxAppimage);
  const std::string cause =
      "could not read the release feed https://feed.invalid/APPLICATION-UPDATE.json: The requested URL returned error: "
      "404";
  // The cause is captured by value, so the hook owns its text and does not depend on the local
  // variable.
  platform.fetch_application_update_manifest = [cause](auto, auto, auto, auto, auto) {
    return std::expected<ApplicationReleaseIdentity, std::string>(std::unexpected(cause));
  };
  // The hook was changed after SetUp, so the platform is installed once more for the commands to
  // use the new one.
  scope.reset();
  scope.emplace(platform);
  const CommandOutput text = cmd_update_status({});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.stderr_text, "error: " + cause + "\n");
  EXPECT_NE(text.stdout_text.find("\n  latest: unknown (the update source could not be checked)\n"), std::string::npos)
      << text.stdout_text;
  // The same failing feed, but status_json insists on exit code 0: the failure travels in health
  // and diagnostic.
  const ordered_json doc = status_json({});
  EXPECT_EQ(doc["health"], "feed-unavailable");
  EXPECT_EQ(doc["diagnostic"], cause);
}

// A .deb installation is updated by APT, so the document must show automatic updates as off
// whatever the consent file says, and a plain status must leave that file as it was.
TEST_F(AppUpdateCommands, StatusWithoutInitializeChangesNothingAndReportsDeb) {
  install(InstallOwner::LinuxDeb);
  sandbox.write("state/autoupdate.json", R"({"schema":2,"toolkit":"true","toolkit_recorded":"true"})");
  const std::string before = sandbox.read("state/autoupdate.json");
  const ordered_json doc = status_json({});
  EXPECT_EQ(doc["update_mechanism"], "apt");
  EXPECT_EQ(doc["update_action_kind"], "apt-upgrade");
  EXPECT_EQ(doc["automatic_apply_supported"], false);
  EXPECT_EQ(doc["application_updates_enabled"], false);  // even though the consent says on
  EXPECT_EQ(doc["application_updates_recorded"], true);
  // The consent file says the choice was recorded, but no source record accompanies it. The source
  // is reported as "legacy-recorded" instead of being guessed.
  EXPECT_EQ(doc["application_updates_consent_source"], "legacy-recorded");
  // Compares the raw text, so even a rewrite with equal content but other formatting would be
  // noticed.
  EXPECT_EQ(sandbox.read("state/autoupdate.json"), before);
  EXPECT_FALSE(exists(kConsentSourceRecord));

  // APT cannot be asked here: the check did not happen, and the text form
  // says so with its exit code.
  const CommandOutput text = cmd_update_status({});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_TRUE(
      text.stdout_text.starts_with("Quillmesh application updates\n  owner: linux-deb\n  mechanism: Apt\n"
                                   "  automatic: disabled (APT owns this installation and requires explicit "
                                   "user elevation)\n  installed: 1.0.0\n"
                                   "  latest: unknown (the update source could not be checked)\n"))
      << text.stdout_text;
  // Both forms carry one diagnostic: the text form's error line is the JSON document's diagnostic
  // with a prefix and a newline.
  EXPECT_EQ(text.stderr_text, "error: " + doc["diagnostic"].get<std::string>() + "\n");
  EXPECT_NE(text.stdout_text.find("\n  checked: "), std::string::npos);
}

// Every managed tray install is owned by the word linux-appimage, which the
// document keeps; the text names the form that is installed.
TEST_F(AppUpdateCommands, StatusTextNamesTheManagedInstallsForm) {
  install(InstallOwner::LinuxAppimage);
  // The tray directories point into the sandbox, so that the paths written into the provenance
  // below match the places the command knows.
  sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
  sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
  // Cuts the owner line out of the text. With its leading newline at position 30 and the next
  // newline at 56, it returns the 25 characters from 31 to 55. If there is no such line the whole
  // text comes back, so a failed comparison prints it.
  const auto owner_line = [&] {
    const std::string text = cmd_update_status({}).stdout_text;
    const std::size_t start = text.find("\n  owner: ");
    return start == std::string::npos ? text : text.substr(start + 1, text.find('\n', start + 1) - start - 1);
  };
  EXPECT_EQ(owner_line(), "  owner: linux-appimage");  // no record of the install says more
  TrayProvenance record;
  record.version = "1.0.0";
  record.os = "linux";
  record.root = sandbox.path("opt/quillmesh-tray");
  record.desktop_entry = sandbox.path("apps/quillmesh-tray.desktop");
  // The recorded owner is the same in both rounds; only the provenance differs. That alone has to
  // change the wording.
  for (const auto& [format, kind, files] : {std::tuple{"native", "deb", "quillmesh-tray;quillmesh"},
                                            std::tuple{"appimage", "appimage", "Quillmesh-Tray.AppImage;quillmesh"}}) {
    record.format = format;
    record.asset_kind = kind;
    // A native install records its package's three icons.
    record.icons.clear();
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      // An AppImage install leaves the loop at once and keeps the list empty.
      if (record.format != "native") break;
      // Entries are joined by semicolons with none in front of the first. The test for an empty
      // list decides that, so the list has to be cleared before each round.
      record.icons +=
          (record.icons.empty() ? "" : ";") + sandbox.path("icons/hicolor/") + size + "/apps/quillmesh-tray.png";
    }
    record.files = files;
    // The first name in the file list is the program to start: "quillmesh-tray;quillmesh" gives
    // the root followed by /quillmesh-tray.
    record.executable =
        record.root + "/" + std::string(std::string_view(files).substr(0, std::string_view(files).find(';')));
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
    // format is a C string here. Wrapping the literal in std::string compares the text and not two
    // pointers.
    EXPECT_EQ(owner_line(), format == std::string("native") ? "  owner: managed native tray install (deb)"
                                                            : "  owner: managed AppImage tray install");
    // The document keeps the owner word in both cases, so a program reading the JSON sees no
    // difference.
    EXPECT_EQ(status_json({})["installation_owner"], "linux-appimage");
  }
}

// Several problems can hold at once, but the document has a single health value. The steps pile
// them up and check which one is reported.
TEST_F(AppUpdateCommands, StatusHealthAndDiagnosticPriority) {
  install(InstallOwner::LinuxAppimage);
  const auto apply_record = [&](const std::string& body) {
    sandbox.write("state/application-updates/last-apply.json", body);
  };
  // Equal to the build of the offered release. A last-apply record counts against the health only
  // when it is about that release.
  const std::string build = std::string(40, 'b');

  // A started apply of the latest release: the helper never finished.
  apply_record(R"({"schema":1,"status":"started","version":"1.1.0","build_sha":")" + build + R"("})");
  // "started" is written before the helper runs and replaced when it ends. Finding it here means
  // that the end was never recorded, so it is treated as a failure.
  ordered_json doc = status_json({});
  EXPECT_EQ(doc["health"], "apply-failed");
  EXPECT_EQ(doc["diagnostic"], "the previous application update did not finish");
  EXPECT_EQ(doc["update_available"], true);
  EXPECT_EQ(doc["last_apply"]["status"], "started");

  apply_record(R"({"schema":1,"status":"failed","version":"1.1.0","build_sha":")" + build +
               R"(","diagnostic":"boom","next_action":"Retry."})");
  // The recorded diagnostic and next action are joined with one space: "boom" and "Retry." become
  // "boom Retry.".
  EXPECT_EQ(status_json({})["diagnostic"], "boom Retry.");
  // About another release: nothing to report.
  apply_record(R"({"schema":1,"status":"failed","version":"1.0.5","build_sha":")" + build + R"("})");
  // The failed apply concerned 1.0.5 while the feed offers 1.1.0, so the old failure no longer
  // matters.
  EXPECT_EQ(status_json({})["health"], "healthy");
  // Without a schema, version or build the record cannot be matched to any release. It is reported
  // as invalid rather than ignored.
  apply_record(R"({"status":"failed"})");
  doc = status_json({});
  EXPECT_EQ(doc["health"], "apply-failed");
  EXPECT_EQ(doc["diagnostic"], "the previous application update state is invalid");

  // A feed without a release identity.
  feed_release = {"", ""};
  // The invalid apply record is still on disk, yet the feed problem is what gets reported, so an
  // unusable feed ranks above a failed apply.
  doc = status_json({});
  EXPECT_EQ(doc["health"], "feed-unavailable");
  EXPECT_EQ(doc["diagnostic"], "the update source returned no release identity");
  EXPECT_EQ(doc["freshness"], "unknown");
  EXPECT_EQ(doc["latest_known"], false);

  // Failed recovery outranks the feed failure.
  platform.recover = [] {
    return std::expected<std::optional<std::string>, std::string>(std::unexpected(std::string("journal damaged")));
  };
  // Shadows the fixture's platform until the end of the test, so recovery keeps failing for the
  // last check as well.
  ScopedApplicationUpdatePlatform broken(platform);
  doc = status_json({"--initialize-default"});
  EXPECT_EQ(doc["health"], "recovery-failed");
  EXPECT_EQ(doc["diagnostic"], "journal damaged");

  // An owner that cannot be resolved.
  fs::remove(sandbox.path("state/installation.json"));
  doc = status_json({});
  // The feed still yields no identity at this point, but without an owner record the unknown owner
  // is what the document names.
  EXPECT_EQ(doc["health"], "owner-unknown");
  EXPECT_EQ(doc["installation_owner"], "unknown");
}

// Checks how the source word is derived from two files: the consent-source record and the
// toolkit_recorded flag in the consent.
TEST_F(AppUpdateCommands, StatusConsentSourceWords) {
  install(InstallOwner::LinuxAppimage);
  struct Case {
    std::string source;
    bool recorded;
    std::string word;
  };
  // Blanks around a known word are ignored, and a known word wins whatever the flag says. "tray"
  // is not a known word, so there the flag decides between "legacy-recorded" and "unrecorded".
  for (const Case& c : std::vector<Case>{{"  explicit  ", true, "explicit"},
                                         {"default-enabled", false, "default-enabled"},
                                         {"tray", true, "legacy-recorded"},
                                         {"tray", false, "unrecorded"}}) {
    sandbox.write("state/application-updates/consent-source.json",
                  R"({"schema":1,"source":")" + c.source + R"(","recorded_at":"x"})");
    sandbox.write("state/autoupdate.json", std::string(R"({"schema":2,"toolkit":"false","toolkit_recorded":")") +
                                               (c.recorded ? "true" : "false") + R"("})");
    EXPECT_EQ(status_json({})["application_updates_consent_source"], c.word) << c.source;
  }
  // A whole CommandOutput is compared, in the order stdout, stderr, exit code. The empty first
  // field asserts that nothing was printed besides the error.
  EXPECT_EQ(cmd_update_status({"--verbose"}),
            (CommandOutput{"", "error: unknown flag for update status: --verbose\n", 2}));
}

TEST_F(AppUpdateCommands, Preference) {
  struct Usage {
    std::vector<std::string_view> args;
    std::string error;
  };
  // These run before any installation exists, so the arguments must be judged before the owner is
  // looked up. In "on on" it is the second word that counts as the unknown flag.
  for (const auto& c : std::vector<Usage>{{{"on", "on"}, "error: unknown flag for update preference: on\n"},
                                          {{"off", "--yes"}, "error: unknown flag for update preference: --yes\n"},
                                          {{"--json"}, "error: update preference requires on or off\n"},
                                          {{}, "error: update preference requires on or off\n"}}) {
    EXPECT_EQ(cmd_update_preference(c.args), (CommandOutput{"", c.error, 2}));
  }

  install(InstallOwner::LinuxDeb);
  EXPECT_EQ(cmd_update_preference({"on"}),
            (CommandOutput{"", "error: the installation owner does not support automatic application updates\n", 1}));
  // A refusal because of the owner must leave neither a consent nor a source, or a later status
  // would report a choice that never took effect.
  EXPECT_FALSE(exists("autoupdate.json"));
  EXPECT_FALSE(exists(kConsentSourceRecord));

  install(InstallOwner::LinuxAppimage);
  // Repeating --json is harmless, while a second "on" was an error above.
  CommandOutput out = cmd_update_preference({"off", "--json", "--json"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "{\n  \"enabled\": false,\n  \"recorded\": true,\n  \"source\": \"explicit\",\n"
            "  \"installation_owner\": \"linux-appimage\"\n}\n");
  EXPECT_EQ(record(kConsentSourceRecord)["source"], "explicit");
  EXPECT_EQ(record("autoupdate.json")["toolkit"], "false");
  EXPECT_EQ(record("autoupdate.json")["toolkit_recorded"], "true");
  EXPECT_EQ(cmd_update_preference({"on"}).stdout_text, "automatic application updates enabled\n");
  // The flag that sets the default must not touch an existing choice: the source stays "explicit"
  // and no notice is raised.
  const ordered_json doc = status_json({"--initialize-default"});
  EXPECT_EQ(doc["application_updates_enabled"], true);
  EXPECT_EQ(doc["default_enabled_notice"], false);
  EXPECT_EQ(doc["application_updates_consent_source"], "explicit");
}

// Each refusal happens before the helper would start. The final check shows that none of them
// leaves a last-apply record, which status would otherwise report as a failed update.
TEST_F(AppUpdateCommands, ApplyRefusalsRecordNothing) {
  EXPECT_EQ(cmd_update_apply({"--json"}), (CommandOutput{"", "error: unknown flag for update apply: --json\n", 2}));
  install(InstallOwner::LinuxDeb);
  EXPECT_EQ(cmd_update_apply({}),
            (CommandOutput{"", "error: linux-deb does not permit application-owned automatic updates\n", 1}));
  install(InstallOwner::LinuxAppimage);
  // The feed now offers exactly the version and build that install() recorded, so nothing is
  // newer.
  feed_release = {"1.0.0", std::string(40, 'a')};
  EXPECT_EQ(cmd_update_apply({}), (CommandOutput{"", "error: the signed application feed has no newer release\n", 1}));
  platform.fetch_application_update_manifest = [](auto, auto, auto, auto, auto) {
    return std::expected<ApplicationReleaseIdentity, std::string>(std::unexpected(std::string("bad signature")));
  };
  ScopedApplicationUpdatePlatform bad(platform);
  EXPECT_EQ(cmd_update_apply({}),
            (CommandOutput{"", "error: the signed application update could not be verified: bad signature\n", 1}));
  EXPECT_FALSE(exists(kLastApplyRecord));
}

TEST_F(AppUpdateCommands, ApplyFailuresPickTheirPhase) {
  // The installer child sees the phase "started" before it runs.
  install(InstallOwner::LinuxAppimage,
          "grep -q '\"handoff\"' \"$QM_STATE_DIR/application-updates/last-apply.json\" || exit 9\n"
          "echo \"$@\" > \"$QM_STATE_DIR/child-args\"\n"
          "printf '  one  \\n\\n' ; printf '%0700d\\n' 0 >&2; exit 3");
  CommandOutput out = cmd_update_apply({});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(sandbox.read("state/child-args"), "tray install --format appimage --application-update\n");
  ordered_json last = record(kLastApplyRecord);
  EXPECT_EQ(last["status"], "failed");
  // The child left no transaction journal, so the failure is placed before any change to the
  // application.
  EXPECT_EQ(last["phase"], "preflight");
  EXPECT_EQ(last["version"], "1.1.0");
  EXPECT_EQ(last["build_sha"], std::string(40, 'b'));
  const std::string diagnostic = last["diagnostic"];
  const std::string prefix = "the update helper stopped before it changed the application: one ";
  ASSERT_TRUE(diagnostic.starts_with(prefix)) << diagnostic;
  // The child's text is cut at 600 characters and gets "..." appended. The prefix has 65
  // characters, of which the 4 of "one " already belong to that text: 65 - 4 + 600 + 3 = 664. Only
  // 596 of the 700 zeros survive.
  EXPECT_EQ(diagnostic.size(), prefix.size() - 4 + 600 + 3);
  EXPECT_TRUE(diagnostic.ends_with("000...")) << diagnostic;
  EXPECT_EQ(last["next_action"], "Nothing was changed. The installed release keeps running. Select Update to retry.");
  EXPECT_EQ(out.stderr_text, "error: the application update did not complete: " + diagnostic + "\n");

  // Silent failure with the journal left behind: the transaction row.
  install(InstallOwner::LinuxAppimage,
          "mkdir -p \"$QM_STATE_DIR/application-updates/transaction\"; echo '{}' > "
          "\"$QM_STATE_DIR/application-updates/transaction/transaction.json\"; exit 1");
  // This helper is silent and leaves a transaction.json behind. The journal moves the phase to
  // "transaction", and the exit code takes the place of the missing output in the diagnostic.
  out = cmd_update_apply({});
  last = record(kLastApplyRecord);
  EXPECT_EQ(last["phase"], "transaction");
  EXPECT_EQ(last["diagnostic"],
            "the update transaction failed after its checks passed: the update helper exited with code 1 and reported "
            "no reason");
  EXPECT_TRUE(last["next_action"].get<std::string>().starts_with("The previous release was restored."));

  // A package check that fails is said once as it happens, and only the
  // command's last line is an error line.
  install(InstallOwner::LinuxAppimage, "exit 0");
  // The availability check asks first; the install step's own check fails.
  platform.verify_managed_linux_package = [calls = std::make_shared<int>(0)] {
    // The counter sits behind a shared_ptr, so every copy of the hook counts together and the
    // lambda need not be mutable. Call 1 passes the availability check, and call 2 onwards fails.
    if (++*calls == 1) return std::expected<std::string, std::string>("appimage");
    return std::expected<std::string, std::string>(std::unexpect, "the tray install is not a managed package");
  };
  scope.reset();
  scope.emplace(platform);
  ::testing::internal::CaptureStderr();
  out = cmd_update_apply({});
  // Compared in full, so a second copy of the message or an "error:" in front of it would fail.
  // The command's own error line is in out.stderr_text, not on the process's stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "the tray install is not a managed package\n");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stderr_text.starts_with("error: the application update did not complete: ")) << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("the tray install is not a managed package"), std::string::npos) << out.stderr_text;
}

// After the helper succeeds, two records have to be written: the last-apply record and the
// installation owner's. The second half makes only the latter fail.
TEST_F(AppUpdateCommands, ApplySuccessCommitsTheOwnerRecord) {
  install(InstallOwner::LinuxAppimage, "exit 0");
  const CommandOutput out = cmd_update_apply({});
  EXPECT_EQ(out, (CommandOutput{"Application update completed and passed its health check.\n", "", 0}));
  const ordered_json last = record(kLastApplyRecord);
  EXPECT_EQ(last["status"], "succeeded");
  EXPECT_EQ(last["phase"], "completed");
  EXPECT_EQ(last["next_action"], "");
  EXPECT_TRUE(record("installation.json").contains("last_successful_update"));

  // An owner record that cannot be written (read from the system
  // directory, its state-directory path taken by a directory): the new
  // release stays, the phase says so, exit 1.
  fs::create_directories(sandbox.path("sys"));
  // The order is fixed: the record moves to the system directory first, because the directory
  // created next takes over its old path. The owner can still be read, but no file can be written
  // where a directory stands.
  ASSERT_TRUE(rename_file(sandbox.path("state/installation.json"), sandbox.path("sys/installation.json")));
  fs::create_directories(sandbox.path("state/installation.json"));
  const CommandOutput failed = cmd_update_apply({});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(failed.stderr_text.starts_with(
      "error: the application updated, but the installation owner record did not commit: "))
      << failed.stderr_text;
  // The phase separates this from a failed install: the new release is in place and only the
  // bookkeeping is missing.
  EXPECT_EQ(record(kLastApplyRecord)["phase"], "owner-commit");
}

// Adds the restart hand-shake: the command writes a pending record, relaunches the tray and waits
// for a completed record that matches it.
class AppUpdateRestart : public AppUpdateCommands {
 protected:
  // An empty build makes the identity incomplete, which the failure test uses.
  void write_provenance(const std::string& build) {
    TrayProvenance tray;
    tray.version = "1.1.0";
    tray.build_sha = build;
    tray.os = "linux";
    sandbox.write("state/tray/install.provenance", render_tray_provenance(tray));
  }
  // The stand-in tray: on relaunch it answers the pending record, with its
  // request_id replaced when `request_id` is given.
  void tray_answers(std::optional<std::string> request_id) {
    // The request_id is captured by value because the hook runs long after this function has
    // returned. When it runs, the pending record must already exist, since the answer is built
    // from it.
    platform.verify_installed_application = [this, request_id](const InstallationRecord&, const TrayProvenance&) {
      auto pending = record(kPendingRestartRecord);
      if (request_id) pending["request_id"] = *request_id;
      sandbox.write("state/application-updates/completed-restart.json", pending.dump());
      // The relaunch itself counts as successful in either case. Whether the restart succeeds
      // depends only on the answer that was written.
      return std::expected<void, std::string>();
    };
    answering.emplace(platform);
  }
  // A member of the derived class is destroyed before those of its base, so this override ends
  // before the one it covers.
  std::optional<ScopedApplicationUpdatePlatform> answering;
};

TEST_F(AppUpdateRestart, SucceedsOnlyForItsOwnRequest) {
  install(InstallOwner::LinuxAppimage);
  write_provenance(std::string(40, 'b'));
  // An answer left over from earlier must not be accepted for the new request.
  sandbox.write("state/application-updates/completed-restart.json", R"({"schema":1,"stale":true})");
  tray_answers(std::nullopt);
  EXPECT_EQ(cmd_update_restart({}),
            (CommandOutput{"The relaunched application reported the installed release identity.\n", "", 0}));
  EXPECT_EQ(record(kLastRestartRecord)["status"], "succeeded");
  // Both hand-shake files are gone after the success, so they cannot be matched against a later
  // restart.
  EXPECT_FALSE(exists(kPendingRestartRecord));
  EXPECT_FALSE(exists(kCompletedRestartRecord));

  // A wrong request_id never matches: the deadline passes, both files go.
  tray_answers("1-1");
  // The answer agrees in everything but the request_id, so the command waits out the full 400 ms
  // before it gives up.
  EXPECT_EQ(
      cmd_update_restart({}),
      (CommandOutput{"", "error: the relaunched application did not report the installed release identity\n", 1}));
  EXPECT_EQ(record(kLastRestartRecord)["status"], "failed");
  EXPECT_FALSE(exists(kPendingRestartRecord));
  EXPECT_FALSE(exists(kCompletedRestartRecord));

  // Someone else removing the pending record is no success of ours.
  platform.verify_installed_application = [this](const InstallationRecord&, const TrayProvenance&) {
    fs::remove(sandbox.path("state/application-updates/pending-restart.json"));
    return std::expected<void, std::string>();
  };
  ScopedApplicationUpdatePlatform remover(platform);
  // The pending file has vanished but no answer was given. Its absence alone must not be read as a
  // completed hand-shake.
  EXPECT_EQ(cmd_update_restart({}).exit_code, 1);
}

// Runs a real child process in place of the hook's direct answer. The script copies the pending
// record to a temporary name and then renames it, so the waiting command can never read a
// half-written answer.
TEST_F(AppUpdateRestart, AStandInTrayProcessAnswersTheHandshake) {
  install(InstallOwner::LinuxAppimage);
  // The relaunched tray: a script that answers with the pending record as it
  // is. It starts with the desktop environment only, which keeps the custom
  // state directory the update ran with.
  const std::string tray = sandbox.write("opt/tray/quillmesh-tray",
                                         "#!/bin/sh\n[ \"$1\" = --quillmesh-unattended-launch ] || exit 1\n"
                                         "d=\"${QM_STATE_DIR:?}/application-updates\"\n"
                                         "cp \"$d/pending-restart.json\" \"$d/answer.tmp\" && "
                                         "mv \"$d/answer.tmp\" \"$d/completed-restart.json\"\n");
  ::chmod(tray.c_str(), 0755);
  TrayProvenance provenance;
  provenance.version = "1.0.0";
  provenance.build_sha = std::string(40, 'a');
  provenance.os = "linux";
  // The relaunch takes the program to start from this recorded path.
  provenance.executable = tray;
  sandbox.write("state/tray/install.provenance", render_tray_provenance(provenance));
  platform.verify_installed_application = system_application_update_platform().verify_installed_application;
  // Starting a process on a busy machine can take longer than the fixture's 400 ms, so this test
  // gets a far more generous limit.
  platform.restart_deadline = std::chrono::seconds(60);
  ScopedApplicationUpdatePlatform real_relaunch(platform);
  EXPECT_EQ(cmd_update_restart({}),
            (CommandOutput{"The relaunched application reported the installed release identity.\n", "", 0}));
  const ordered_json result = record(kLastRestartRecord);
  EXPECT_EQ(result["status"], "succeeded");
  EXPECT_EQ(result["version"], "1.0.0");
  EXPECT_FALSE(exists(kPendingRestartRecord));
}

// Failures up to the missing build leave no trace, because no hand-shake has begun. Once the
// command has got as far as waiting for the old tray, the failure is recorded.
TEST_F(AppUpdateRestart, FailuresBeforeAndAfterTheHandshakeIsRecorded) {
  EXPECT_EQ(cmd_update_restart({"now"}), (CommandOutput{"", "error: unknown flag for update restart: now\n", 2}));
  install(InstallOwner::LinuxAppimage);
  EXPECT_EQ(cmd_update_restart({}),
            (CommandOutput{"", "error: the installed application identity is unavailable\n", 1}));
  write_provenance("");
  EXPECT_EQ(cmd_update_restart({}),
            (CommandOutput{"", "error: the installed application has no complete release identity\n", 1}));
  EXPECT_FALSE(exists(kPendingRestartRecord));
  EXPECT_FALSE(exists(kLastRestartRecord));

  write_provenance(std::string(40, 'b'));
  platform.wait_for_tray_exit = [] { return false; };
  ScopedApplicationUpdatePlatform stuck(platform);
  EXPECT_EQ(cmd_update_restart({}),
            (CommandOutput{"", "error: the old tray process did not exit before restart\n", 1}));
  // The recorded diagnostic is the error text without its prefix, so a later status can show the
  // same reason.
  EXPECT_EQ(record(kLastRestartRecord)["diagnostic"], "the old tray process did not exit before restart");
  EXPECT_FALSE(exists(kPendingRestartRecord));
}

TEST_F(AppUpdateRestart, StatusSettlesAMatchingPair) {
  install(InstallOwner::LinuxAppimage);
  // One string serves as both files, so the request, version and build agree by construction.
  const std::string pair = R"({"schema":1,"request_id":"5-9","version":"1.1.0","build_sha":"b"})";
  sandbox.write("state/application-updates/pending-restart.json", pair);
  sandbox.write("state/application-updates/completed-restart.json", pair);
  (void)status_json({});
  EXPECT_TRUE(exists(kPendingRestartRecord));  // only the initialising run settles
  // This run finds the answered request, removes the pending file and records the success that no
  // waiting command was there to record.
  const ordered_json doc = status_json({"--initialize-default"});
  EXPECT_FALSE(exists(kPendingRestartRecord));
  EXPECT_EQ(doc["last_restart"]["status"], "succeeded");
  EXPECT_EQ(doc["last_restart"]["diagnostic"], "the relaunched native process reported the installed identity");
}

class AppUpdatePackage : public AppUpdateCommands {
 protected:
  // A stand-in sudo that logs its arguments and exits with the code of the
  // first word's file under `codes/`, else 0.
  void fake_sudo() {
    // For "sudo apt-get update" the second argument is update, so codes/update supplies the exit
    // code. If there is no such file, cat fails and the code is 0. Arguments are appended to the
    // log, one line per call.
    const std::string path =
        sandbox.write("bin/sudo", "#!/bin/sh\necho \"$*\" >> \"" + sandbox.path("sudo.log") + "\"\ncode=$(cat \"" +
                                      sandbox.path("codes") + "/$2\" 2>/dev/null || echo 0)\nexit $code\n");
    ::chmod(path.c_str(), 0755);
    sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/bin:/bin");
  }
};

// Walks through the owners in turn. The logged command lines are compared exactly, since they are
// what would run with raised rights.
TEST_F(AppUpdatePackage, HandsOffToTheFixedCommands) {
  EXPECT_EQ(cmd_update_package({"--yes"}), (CommandOutput{"", "error: unknown flag for update package: --yes\n", 2}));
  fake_sudo();
  install(InstallOwner::Standalone);
  // A standalone record outside the managed layout fails owner resolution;
  // either way nothing is handed off and nothing recorded.
  EXPECT_EQ(cmd_update_package({}).exit_code, 1);
  // A refusal is not a hand-off, so no record of one may appear.
  EXPECT_FALSE(exists(kLastPackageHandoffRecord));

  install(InstallOwner::LinuxDeb);
  sandbox.write("codes/update", "100\n");
  // The failing program's own exit code is passed on, 100 here, instead of a general 1.
  EXPECT_EQ(cmd_update_package({}), (CommandOutput{"", "error: sudo did not complete successfully\n", 100}));
  // Only one line: after a failed package list update the install step is not attempted.
  EXPECT_EQ(sandbox.read("sudo.log"), "apt-get update\n");
  ordered_json handoff = record(kLastPackageHandoffRecord);
  EXPECT_EQ(handoff["status"], "failed");
  EXPECT_EQ(handoff["owner"], "linux-deb");
  EXPECT_EQ(handoff["diagnostic"], "the fixed package-manager program exited with 100");

  fs::remove(sandbox.path("codes/update"));
  // The script appends, so the log has to be removed for the next comparison to see only the new
  // calls.
  fs::remove(sandbox.path("sudo.log"));
  EXPECT_EQ(cmd_update_package({}),
            (CommandOutput{"Package update completed. Restart Quillmesh if the running version is older.\n", "", 0}));
  EXPECT_EQ(sandbox.read("sudo.log"), "apt-get update\napt-get install --only-upgrade quill-mesh-tray\n");
  handoff = record(kLastPackageHandoffRecord);
  EXPECT_EQ(handoff["status"], "succeeded");
  // Success of the package manager is recorded without claiming a version, since the installed
  // release has yet to be looked at.
  EXPECT_EQ(handoff["diagnostic"], "the package-manager command completed; a native recheck is pending");

  install(InstallOwner::LinuxRpm);
  fs::remove(sandbox.path("sudo.log"));
  EXPECT_EQ(cmd_update_package({}).exit_code, 0);
  // One call is enough here, because --refresh updates the package lists as part of the upgrade.
  EXPECT_EQ(sandbox.read("sudo.log"), "dnf --refresh upgrade quill-mesh-tray\n");

  install(InstallOwner::LinuxAppimage);
  // An AppImage install updates itself through the apply command, so there is no package manager
  // to hand it to.
  EXPECT_EQ(
      cmd_update_package({}),
      (CommandOutput{"", "error: linux-appimage does not delegate application updates to a package manager\n", 1}));
}

}  // namespace
}  // namespace qm::cli
