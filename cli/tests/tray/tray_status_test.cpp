#include "cli/commands/tray/tray_status.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "cli/commands/tray/tray_install.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/running_tray.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::cli {
namespace {

// Starts the real program as a child process, which covers argument dispatch, the standard streams
// and the exit code as a caller sees them.
class E2eTrayStatus : public qm::testing::SandboxTest {
 protected:
  // The program path becomes argv[0] and the words follow it. The 20 second deadline is a
  // backstop: the hung-feed test sets the command's own limit to 5 seconds and expects that one to
  // end the run first.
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
  // No RELEASE-METADATA.json is written, so the latest version has to come from VERSION alone.
  sandbox.write("feed/VERSION", "1.4.0\n");
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed"));
  const auto direct = run({"tray", "status", "--json"});
  EXPECT_EQ(direct.exit_code, 0);
  EXPECT_EQ(direct.err, "");
  const auto parsed = json::parse(direct.out);
  ASSERT_TRUE(parsed && parsed->is_object()) << direct.out;
  std::size_t i = 0;
  // Members are walked in the order they were parsed, so this fixes their order as well as their
  // names. The count after the loop catches keys missing at the end, which the loop itself would
  // not notice.
  for (const auto& [key, value] : parsed->as_object()) EXPECT_EQ(key, kTrayInstallStatusKeys[i++]);
  EXPECT_EQ(i, std::size(kTrayInstallStatusKeys));
  EXPECT_EQ(parsed->find("latest")->as_string(), "1.4.0");
  EXPECT_FALSE(parsed->find("installed")->as_bool());

  // A request is one JSON object on a line, ended by the newline added below.
  const auto served = run({"serve", "--stdio"}, R"({"schema":1,"id":"t","cmd":"tray-status","attended":false})"
                                                "\n");
  const auto reply = json::parse(served.out);
  ASSERT_TRUE(reply) << served.out;
  EXPECT_TRUE(reply->find("ok")->as_bool());
  // The reply carries the command's output as a string, which must equal the direct run byte for
  // byte, final newline included. The feed and the sandbox must therefore not change between the
  // two runs.
  EXPECT_EQ(reply->find("stdout")->as_string(), direct.out);

  // Other forms of `tray status` are the command's own report.
  const auto bad = run({"tray", "status", "--json", "--verbose"});
  EXPECT_EQ(bad.exit_code, 2);
  // In JSON form even a usage error is an object on standard output, with the exit code repeated
  // inside it for readers that see only the text.
  EXPECT_EQ(bad.out, "{\n  \"error\": \"error: unknown flag for tray status: --verbose\",\n  \"exit_code\": 2\n}\n");
  const auto text = run({"tray", "status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Quillmesh tray app\n  latest:     1.4.0\n");
  // A dry run changes nothing but still needs the record, since without it there is no plan to
  // show.
  const auto repair = run({"tray", "repair", "--dry-run"});
  EXPECT_EQ(repair.exit_code, 1);
  EXPECT_NE(repair.err.find("tray repair requires a managed provenance record at "), std::string::npos) << repair.err;
}

// Against a feed that accepts and never answers, the reads of `tray status`
// and `update status` end within the command's deadline, and the text forms
// say after a second what they wait for; machine forms stay silent. Each
// read's own limit is a minute here, so only the command's deadline ends them;
// it leaves a slow machine's start-up seconds before the waiting line.
TEST_F(E2eTrayStatus, AHungFeedGetsAWaitingLineAndTheCommandsDeadline) {
  auto service = qm::testing::ServiceDouble::start();
  ASSERT_TRUE(service) << service.error();
  (*service)->set_hung(true);
  const std::string base = (*service)->base_url() + "/tray";
  sandbox.set_env("QM_TRAY_BASE_URL", base);
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "60");
  sandbox.set_env("QM_COMMAND_TEST_DEADLINE_MS", "5000");
  // Cleared so that an inherited value cannot decide whether the waiting line appears.
  sandbox.set_env("QM_QUIET", std::nullopt);
  sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
  // The line names the metadata file under the feed's base address. The three escaped bytes are
  // the UTF-8 form of the ellipsis character U+2026.
  const std::string waiting = "checking " + base + "/RELEASE-METADATA.json\xE2\x80\xA6\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool waiting_line;
    std::string out;  // a line of standard output
    std::string err;  // a line of standard error
  };
  // The exit code is 0 in each row: a feed that does not answer makes the latest release unknown,
  // not the command a failure. `update status` gives a different reason for its unknown, yet shows
  // the same waiting line.
  const std::vector<Case> cases = {
      {{"tray", "status"},
       0,
       true,
       "  latest:     unknown (release channel unreachable)\n",
       "warn not installed \u2014 install with: quillmesh tray install\n"},
      {{"tray", "status", "--json"}, 0, false, "\"latest_known\": false", ""},
      {{"update", "status"}, 0, true, "  latest: unknown (not checked without a known installation owner)\n", ""},
  };
  for (const Case& c : cases) {
    // Joins the words into a label, so a failure names the command form it came from.
    std::string shown;
    for (const std::string& word : c.args) shown += " " + word;
    SCOPED_TRACE(shown);
    const auto r = run(c.args);
    // True would mean that the 20 second backstop of run() ended the program instead of the
    // command's own deadline.
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // Compares presence with expectation, so it fails for a missing line in the text forms and for
    // an unwanted one in the JSON form.
    EXPECT_EQ(r.err.find(waiting) != std::string::npos, c.waiting_line) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    // An empty expectation demands nothing here, because searching for an empty string succeeds at
    // position 0.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qm::cli

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// `tray status` in its own forms, against a sandboxed managed layout and a
// file:// release feed.
class TrayStatusReport : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The production origin, which the release feeds fall back to, is a
    // closed port on loopback here: no test reaches another host.
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
    sandbox.set_env("QM_TRAY_OPT_DIR", opt());
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("launchers"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    fs::create_directories(sandbox.path("tmp"));
    // Settings of the calling shell must not choose the feed, the target or the output style. With
    // no feed address and the production origin closed, a test that never calls feed() runs
    // offline, which the byte-exact JSON test relies on.
    for (const char* name : {"QM_TRAY_BASE_URL", "QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_QUIET", "QM_TRAY_OS",
                             "QM_TRAY_ARCH", "NO_COLOR"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // A fixed family keeps the native-package answers the same on whichever distribution the tests
    // run.
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
  }
  std::string opt() { return sandbox.path("opt"); }
  // Until this is called the sandbox has no feed. It replaces only VERSION, so a metadata file
  // written earlier in the same test stays in effect. The address ends in a slash here and has
  // none in E2eTrayStatus, so both spellings are exercised.
  void feed(std::string_view version_file) {
    sandbox.write("feed/VERSION", version_file);
    sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed") + "/");
  }
  // An AppImage install whose files are all in place.
  void install(std::string_view version, std::string_view build) {
    const std::string image = sandbox.write("opt/Quillmesh-Tray.AppImage", "img");
    fs::permissions(image, fs::perms::owner_all);
    sandbox.write("opt/quillmesh", "toolkit");
    TrayProvenance record;
    record.version = std::string(version);
    // May be empty, which stands for an install whose build is not known; UpdateAvailability
    // depends on that case.
    record.build_sha = std::string(build);
    record.os = "linux";
    record.format = "appimage";
    record.root = opt();
    // These names are relative to the root and tell the health check what must exist. Removing one
    // of them is how the migration test makes an install broken.
    record.files = "Quillmesh-Tray.AppImage;quillmesh";
    record.installed_at = "2026-01-02T03:04:05Z";
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  }
};

TEST_F(TrayStatusReport, JsonNothingInstalledOfflineIsByteExact) {
  // Repeating --json is accepted and still gives a single object.
  const CommandOutput out = cmd_tray_status({"--json", "--json"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "");
  // Members without a value keep their type, as an empty string, false or an empty array, instead
  // of being left out or null. Both latest_known and latest_unusable are false, since no channel
  // answered at all.
  EXPECT_EQ(out.stdout_text,
            "{\n"
            "  \"installed\": false,\n  \"provenance\": \"missing\",\n  \"version\": \"\",\n"
            "  \"build_sha\": \"\",\n  \"release_date\": \"\",\n  \"channel\": \"\",\n  \"health\": \"\",\n"
            "  \"format\": \"\",\n  \"asset_kind\": \"\",\n  \"packaging_format\": \"\",\n"
            "  \"packaging_formats\": \"\",\n  \"path\": \"\",\n  \"executable\": \"\",\n  \"icons\": \"\",\n"
            "  \"installed_at\": \"\",\n  \"latest\": \"\",\n  \"latest_build_sha\": \"\",\n"
            "  \"latest_release_date\": \"\",\n  \"latest_channel\": \"\",\n  \"latest_packaging_format\": \"\",\n"
            "  \"latest_packaging_formats\": \"\",\n  \"update_available\": false,\n  \"latest_known\": false,\n"
            "  \"latest_unusable\": false,\n  \"native_migration_available\": false,\n  \"repair_available\": false,\n"
            "  \"unmanaged_launchers\": [],\n  \"running\": false,\n  \"running_pids\": []\n"
            "}\n");
  // The independent parser reads it as the same object.
  const auto parsed = json::parse(out.stdout_text);
  ASSERT_TRUE(parsed && parsed->is_object());
  // Ties the literal above to the key table: a key added to only one of them fails the test.
  EXPECT_EQ(parsed->as_object().size(), std::size(kTrayInstallStatusKeys));
}

TEST_F(TrayStatusReport, TextNothingInstalledStillPrintsTheLatestBlock) {
  feed("2.0.0\n");
  const CommandOutput out = cmd_tray_status({});
  EXPECT_EQ(out.exit_code, 0);
  // Only the report goes to standard output, and the advice to install goes to standard error.
  // Having nothing installed is a normal answer, so the code stays 0.
  EXPECT_EQ(out.stdout_text, "Quillmesh tray app\n  latest:     2.0.0\n");
  EXPECT_EQ(out.stderr_text, "  warn not installed \u2014 install with: quillmesh tray install\n");
}

TEST_F(TrayStatusReport, UnknownArgumentInBothForms) {
  // The two forms use opposite streams: JSON puts the error on standard output and leaves standard
  // error empty, text does the reverse. Both return 2.
  CommandOutput out = cmd_tray_status({"--json", "--all"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.stdout_text,
            "{\n  \"error\": \"error: unknown flag for tray status: --all\",\n  \"exit_code\": 2\n}\n");
  out = cmd_tray_status({"--all"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "error: unknown flag for tray status: --all\n");
}

// The feed's VERSION file names its release by its first line with every
// white-space character removed; the status and the install read it alike.
TEST_F(TrayStatusReport, VersionFileForms) {
  // An inner space and the no-break space U+00A0 are dropped like those at the ends. A file that
  // starts with a newline has an empty first line and names nothing, although its second line
  // would. A slash is refused, and the length limit lies between the last two rows: 65 characters
  // are too many, 64 fit.
  const struct {
    std::string file, version;
  } cases[] = {
      {"1.2.3\n", "1.2.3"},
      {"1.2.3\r\nignored\n", "1.2.3"},
      {"1. 2.3\n", "1.2.3"},
      {"1.2\u00a0.3", "1.2.3"},
      {"\t1.2.3 \r\n", "1.2.3"},
      {"release/1\n", ""},
      {"", ""},
      {"\n1.2.3\n", ""},
      {std::string(65, 'a'), ""},
      {std::string(64, 'a'), std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The reader is checked directly first, then through the feed below, so a wrong value can be
    // traced to the parsing or to the status around it.
    EXPECT_EQ(version_file_release(c.file), c.version);
    feed(c.file);
    const auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
    ASSERT_TRUE(parsed && parsed->is_object());
    EXPECT_EQ(parsed->find("latest")->as_string(), c.version);
    // The two flags are opposites here because the feed answers in each case. They are not
    // opposites in general: with no feed both are false.
    EXPECT_EQ(parsed->find("latest_known")->as_bool(), !c.version.empty());
    // A channel that answered with a VERSION file naming no release is not
    // called unreachable.
    EXPECT_EQ(parsed->find("latest_unusable")->as_bool(), c.version.empty());
    const std::string text = cmd_tray_status({}).stdout_text;
    EXPECT_EQ(text.find("unreachable"), std::string::npos) << text;
    if (c.version.empty()) {
      EXPECT_NE(text.find("  latest:     unknown (the release channel answered, but its VERSION file names no valid "
                          "release)\n"),
                std::string::npos)
          << text;
    }
  }
}

TEST_F(TrayStatusReport, UpdateAvailability) {
  // Builds are compared only when both sides have one. In the third row the versions match and
  // only the feed names a build, so there is no update; in the fourth the same version has two
  // different builds, so there is one.
  const struct {
    std::string installed, installed_build, latest, latest_build;
    bool update;
  } cases[] = {
      {"1.0.0", "", "1.0.0", "", false},
      {"2.0.0", "", "1.0.0", "", true},  // any difference counts, not an ordering
      {"1.0.0", "", "1.0.0", std::string(40, 'b'), false},
      {"1.0.0", std::string(40, 'a'), "1.0.0", std::string(40, 'b'), true},
      {"1.0.0", std::string(40, 'a'), "1.0.0", std::string(40, 'a'), false},
  };
  for (const auto& c : cases) {
    install(c.installed, c.installed_build);
    // An empty build stands for a feed with unusable metadata: the text is not JSON, so the
    // version comes from VERSION while build and formats stay empty. Writing the file in each
    // round also replaces what the round before left there.
    sandbox.write("feed/RELEASE-METADATA.json",
                  c.latest_build.empty()
                      ? std::string("not metadata")
                      : R"({"schema":1,"version":")" + c.latest + R"(","build_sha":")" + c.latest_build +
                            R"(","release_date":"2026-01-01T00:00:00Z","channel":"stable",)"
                            R"("packaging_format":"multi-platform","formats":["appimage","deb","rpm","macos-zip"]})");
    feed(c.latest + "\n");
    const auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
    ASSERT_TRUE(parsed && parsed->is_object());
    const json::Object& o = parsed->as_object();
    EXPECT_EQ(o.find("update_available")->as_bool(), c.update) << c.installed << " " << c.latest_build;
    EXPECT_EQ(o.find("latest_build_sha")->as_string(), c.latest_build);
    // The feed lists the formats as an array and the status gives them as one string, in the same
    // order and joined by commas.
    EXPECT_EQ(o.find("latest_packaging_formats")->as_string(),
              c.latest_build.empty() ? "" : "appimage,deb,rpm,macos-zip");
    EXPECT_EQ(o.find("provenance")->as_string(), "recorded");
    EXPECT_EQ(o.find("health")->as_string(), "ok");
  }
}

TEST_F(TrayStatusReport, PrereleaseMetadataIsIgnored) {
  install("1.0.0", "");
  // The members match the stable metadata used in UpdateAvailability in shape, so the channel is
  // what makes this file count for nothing.
  sandbox.write("feed/RELEASE-METADATA.json",
                R"({"schema":1,"version":"9.9.9","build_sha":")" + std::string(40, 'c') +
                    R"(","release_date":"2026-01-01T00:00:00Z","channel":"prerelease",)"
                    R"("packaging_format":"multi-platform","formats":["appimage","deb","rpm","macos-zip"]})");
  feed("1.1.0\n");
  const auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(parsed && parsed->is_object());
  // VERSION decides, and 9.9.9 appears nowhere even though it is the larger number.
  EXPECT_EQ(parsed->find("latest")->as_string(), "1.1.0");
  // No part of the ignored file is kept, not even its channel name.
  EXPECT_EQ(parsed->find("latest_channel")->as_string(), "");
}

TEST_F(TrayStatusReport, MigrationAndRepairDependOnTargetAndHealth) {
  // In the first row a healthy install is offered a repair because a native package is available
  // for it. On aarch64 no migration is offered, so repair depends on health alone: absent when ok,
  // present when broken. On macos even a broken install gets neither, in line with `tray repair`
  // being limited to Linux.
  const struct {
    std::optional<std::string> os, arch;
    bool broken, migration, repair;
  } cases[] = {
      {std::nullopt, std::nullopt, false, true, true},
      {std::nullopt, std::string("aarch64"), false, false, false},
      {std::nullopt, std::string("aarch64"), true, false, true},
      {std::string("macos"), std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    install("1.0.0", "");
    // The toolkit is one of the recorded files, so its absence makes the install broken. install()
    // writes it again at the start of the next round.
    if (c.broken) fs::remove(opt() + "/quillmesh");
    // An empty optional clears the override, so a value from the previous row does not carry over.
    sandbox.set_env("QM_TRAY_OS", c.os);
    sandbox.set_env("QM_TRAY_ARCH", c.arch);
    const CommandOutput out = cmd_tray_status({});
    EXPECT_EQ(out.stdout_text.find("  migrate:    quillmesh tray install --format native") != std::string::npos,
              c.migration)
        << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("  repair:     quillmesh tray repair") != std::string::npos, c.repair)
        << out.stdout_text;
    // A broken install is a warning, never an "ok" line.
    if (c.broken) {
      // The warning goes to standard error and the ok line to standard output, so the two branches
      // search different streams.
      EXPECT_NE(out.stderr_text.find("  warn installed: 1.0.0 ("), std::string::npos) << out.stderr_text;
      EXPECT_NE(out.stderr_text.find("; broken)"), std::string::npos) << out.stderr_text;
      EXPECT_EQ(out.stdout_text.find("ok   installed:"), std::string::npos) << out.stdout_text;
    } else {
      EXPECT_NE(out.stdout_text.find("  ok   installed: 1.0.0 ("), std::string::npos) << out.stdout_text;
      EXPECT_NE(out.stdout_text.find("; ok)"), std::string::npos) << out.stdout_text;
    }
  }
}

// A record that cannot be read (cut short, not a record, not UTF-8) is one
// result in both forms: installed, its record unreadable, no repair offered
// (a repair refuses such a record), the managed desktop entry not taken for
// an unmanaged launcher, and the text says what to do.
TEST_F(TrayStatusReport, ARecordThatCannotBeReadIsOneResultInBothForms) {
  install("1.0.0", "");
  sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\nExec=" + opt() + "/Quillmesh-Tray.AppImage\n");
  // Brings the managed desktop entry into a scanned directory. Without this, the checks that no
  // unmanaged launcher is reported would pass without testing anything.
  sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("apps"));
  feed("2.0.0\n");
  // Read before the loop overwrites the record: its first half is the cut-short form, used in the
  // first round and again for the install after the loop.
  const std::string whole = sandbox.read("state/tray/install.provenance");
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the last form is a well-shaped line with an
  // undecodable value.
  for (const std::string& damaged :
       {whole.substr(0, whole.size() / 2), std::string("just some text\n"), std::string("version=\xff\xfe\n")}) {
    SCOPED_TRACE(damaged);
    sandbox.write("state/tray/install.provenance", damaged);
    const CommandOutput json_form = cmd_tray_status({"--json", "--json"});
    const auto parsed = json::parse(json_form.stdout_text);
    ASSERT_TRUE(parsed && parsed->is_object()) << json_form.stdout_text;
    // The command's own JSON and the collector's output must not differ by a byte, even for a
    // damaged record.
    EXPECT_EQ(json_form.stdout_text, collect_tray_install_status_output().stdout_text);
    EXPECT_TRUE(parsed->find("installed")->as_bool());
    EXPECT_EQ(parsed->find("provenance")->as_string(), "unreadable");
    // Nothing checked the files: the install is not "ok", and neither a
    // repair nor an update (both refuse such a record) is offered.
    EXPECT_EQ(parsed->find("health")->as_string(), "unreadable");
    EXPECT_FALSE(parsed->find("repair_available")->as_bool());
    EXPECT_FALSE(parsed->find("update_available")->as_bool());
    // The feed does not depend on the record, so the latest release is still named. Being newer
    // than the 1.0.0 that was installed does not make it an update, because the installed version
    // can no longer be read.
    EXPECT_EQ(parsed->find("latest")->as_string(), "2.0.0");
    EXPECT_TRUE(parsed->find("unmanaged_launchers")->as_array().empty());

    const CommandOutput text = cmd_tray_status({});
    // Status reports the damaged record and still succeeds, whereas the install further down fails
    // on it with code 1.
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_NE(text.stderr_text.find("warn installed, but its install record cannot be read: " + sandbox.state_dir() +
                                    "/tray/install.provenance"),
              std::string::npos)
        << text.stderr_text;
    EXPECT_NE(text.stdout_text.find("then run: quillmesh tray uninstall"), std::string::npos) << text.stdout_text;
    EXPECT_EQ(text.stdout_text.find("ok   installed"), std::string::npos) << text.stdout_text;
    EXPECT_EQ(text.stdout_text.find("repair:"), std::string::npos) << text.stdout_text;
    EXPECT_EQ(text.stdout_text.find("update:"), std::string::npos) << text.stdout_text;
    EXPECT_NE(text.stdout_text.find("  latest:     2.0.0\n"), std::string::npos) << text.stdout_text;
    EXPECT_EQ(text.stderr_text.find("unmanaged launcher"), std::string::npos) << text.stderr_text;
  }
  // The install refuses a record cut short before it downloads anything,
  // with the same way out.
  sandbox.write("state/tray/install.provenance", whole.substr(0, whole.size() / 2));
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::string("1"));
  // This local name hides the fixture's install() for the rest of the test.
  const CommandOutput install = cmd_tray_install({"--no-relaunch"}, false);
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_NE(install.stderr_text.find("existing tray provenance is invalid or not installer-owned"), std::string::npos)
      << install.stderr_text;
  EXPECT_NE(install.stderr_text.find("  fix: move " + sandbox.state_dir() + "/tray/install.provenance aside"),
            std::string::npos)
      << install.stderr_text;
  EXPECT_EQ(install.stdout_text.find("downloading"), std::string::npos) << install.stdout_text;
}

// Whether the tray runs is one member of the object and one line of the
// text: the processes whose program is the installed executable, by pid.
TEST_F(TrayStatusReport, TheRunningTrayIsNamedWithItsPid) {
  install("1.0.0", "");
  // The executable exists but nothing runs it, which shows that being installed is not taken for
  // running.
  const auto not_running = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(not_running);
  EXPECT_FALSE(not_running->find("running")->as_bool());
  EXPECT_NE(cmd_tray_status({}).stdout_text.find("  running:    no\n"), std::string::npos);

  // The installed executable is a copy of a program that waits.
  const std::string image = opt() + "/Quillmesh-Tray.AppImage";
  // The tray is recognised by the path of its program, so a copy of sleep at that path counts as
  // one. The overwrite option is needed because install() already put a file there.
  fs::copy_file("/bin/sleep", image, fs::copy_options::overwrite_existing);
  ProcessSpec spec{.program = image, .args = {"30"}};
  // With both captures off, the child has no output that the test would have to read while it
  // waits.
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  auto child = spawn_piped_process(spec);
  ASSERT_TRUE(child);
  const std::string pid = std::to_string(child->pid);
  // The child may not have started its program yet when the spawn returns. Polling the lookup by
  // executable path until it finds something keeps the status call below from running too early.
  ASSERT_TRUE(testing::wait_until([&] { return !find_tray_pids_of("linux", image).empty(); }));
  const CommandOutput json_form = cmd_tray_status({"--json", "--json"});
  const auto running = json::parse(json_form.stdout_text);
  ASSERT_TRUE(running) << json_form.stdout_text;
  EXPECT_TRUE(running->find("running")->as_bool());
  // An ASSERT, because the next line reads the first element. Exactly one pid also shows that no
  // other process was taken for the tray.
  ASSERT_EQ(running->find("running_pids")->as_array().size(), 1u);
  EXPECT_EQ(running->find("running_pids")->as_array()[0].to_u64(), static_cast<std::uint64_t>(child->pid));
  const CommandOutput text = cmd_tray_status({});
  EXPECT_NE(text.stdout_text.find("  running:    yes (pid " + pid + ")\n"), std::string::npos) << text.stdout_text;
  ::kill(child->pid, SIGKILL);
  // Reaping the killed child leaves no zombie behind for the tests that follow.
  int status = 0;
  ::waitpid(child->pid, &status, 0);
}

TEST_F(TrayStatusReport, AnOddLauncherNameIsKeptWholeInBothForms) {
  install("1.0.0", "");
  // The file name is odd "name\.desktop, with a space, a double quote and a backslash; the last
  // two must be escaped in JSON. Its Exec names a program outside the install root, so the
  // launcher counts as unmanaged.
  const std::string odd =
      sandbox.write("launchers/odd \"name\\.desktop", "[Desktop Entry]\nExec=/usr/bin/quillmesh-tray\n");
  const auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(parsed);
  const auto& launchers = parsed->find("unmanaged_launchers")->as_array();
  ASSERT_EQ(launchers.size(), 1u);
  // Compared after parsing, so the escapes must turn back into exactly the path on disk.
  EXPECT_EQ(launchers[0].as_string(), odd);
  const CommandOutput text = cmd_tray_status({});
  // The text form prints the path raw, with no quoting or escapes, and says that the file stays
  // where it is.
  EXPECT_NE(text.stderr_text.find("warn unmanaged launcher: " + odd + " (left untouched)\n"), std::string::npos)
      << text.stderr_text;
}

}  // namespace
}  // namespace qm::cli
