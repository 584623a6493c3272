#include "cli/commands/tray/tray_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/provenance.hpp"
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
  EXPECT_EQ(i, 26u);
  EXPECT_EQ(parsed->find("latest")->as_string(), "1.4.0");
  EXPECT_FALSE(parsed->find("installed")->as_bool());

  const auto served = run({"serve", "--stdio"}, R"({"schema":1,"id":"t","cmd":"tray-status","attended":false})"
                                                "\n");
  const auto reply = json::parse(served.out);
  ASSERT_TRUE(reply) << served.out;
  EXPECT_TRUE(reply->find("ok")->as_bool());
  EXPECT_EQ(reply->find("stdout")->as_string(), direct.out);

  // Other forms of `tray status` are the command's own report.
  const auto bad = run({"tray", "status", "--json", "--verbose"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "{\n  \"error\": \"error: unknown flag for tray status: --verbose\",\n  \"exit_code\": 2\n}\n");
  const auto text = run({"tray", "status"});
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Quillmesh tray app\n  latest:     1.4.0\n");
  const auto repair = run({"tray", "repair", "--dry-run"});
  EXPECT_EQ(repair.exit_code, 1);
  EXPECT_NE(repair.err.find("tray repair requires a managed provenance record at "), std::string::npos) << repair.err;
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
    for (const char* name : {"QM_TRAY_BASE_URL", "QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_QUIET", "QM_TRAY_OS",
                             "QM_TRAY_ARCH", "NO_COLOR"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
  }
  std::string opt() { return sandbox.path("opt"); }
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
    record.build_sha = std::string(build);
    record.os = "linux";
    record.format = "appimage";
    record.root = opt();
    record.files = "Quillmesh-Tray.AppImage;quillmesh";
    record.installed_at = "2026-01-02T03:04:05Z";
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  }
};

TEST_F(TrayStatusReport, JsonNothingInstalledOfflineIsByteExact) {
  const CommandOutput out = cmd_tray_status({"--json", "--json"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.stdout_text,
            "{\n"
            "  \"installed\": false,\n  \"provenance\": \"missing\",\n  \"version\": \"\",\n"
            "  \"build_sha\": \"\",\n  \"release_date\": \"\",\n  \"channel\": \"\",\n  \"health\": \"\",\n"
            "  \"format\": \"\",\n  \"asset_kind\": \"\",\n  \"packaging_format\": \"\",\n"
            "  \"packaging_formats\": \"\",\n  \"path\": \"\",\n  \"executable\": \"\",\n  \"icons\": \"\",\n"
            "  \"installed_at\": \"\",\n  \"latest\": \"\",\n  \"latest_build_sha\": \"\",\n"
            "  \"latest_release_date\": \"\",\n  \"latest_channel\": \"\",\n  \"latest_packaging_format\": \"\",\n"
            "  \"latest_packaging_formats\": \"\",\n  \"update_available\": false,\n  \"latest_known\": false,\n"
            "  \"native_migration_available\": false,\n  \"repair_available\": false,\n"
            "  \"unmanaged_launchers\": []\n"
            "}\n");
  // The independent parser reads it as the same object.
  const auto parsed = json::parse(out.stdout_text);
  ASSERT_TRUE(parsed && parsed->is_object());
  EXPECT_EQ(parsed->as_object().size(), 26u);
}

TEST_F(TrayStatusReport, TextNothingInstalledStillPrintsTheLatestBlock) {
  feed("2.0.0\n");
  const CommandOutput out = cmd_tray_status({});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Quillmesh tray app\n  latest:     2.0.0\n");
  EXPECT_EQ(out.stderr_text, "  warn not installed \u2014 install with: quillmesh tray install\n");
}

TEST_F(TrayStatusReport, UnknownArgumentInBothForms) {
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

TEST_F(TrayStatusReport, JsonEscaper) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain é", "plain é"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.out;
}

TEST_F(TrayStatusReport, VersionFileForms) {
  const struct {
    std::string file, version;
  } cases[] = {
      {"1.2.3\r\nignored\n", "1.2.3"}, {"1. 2.3\n", "1.2.3"}, {"1.2\u00a0.3", "1.2.3"},
      {"release/1\n", "unknown"},      {"", "unknown"},       {std::string(65, 'a'), "unknown"},
  };
  for (const auto& c : cases) {
    sandbox.write("feed/VERSION", c.file);
    EXPECT_EQ(fetch_latest_tray_version("file://" + sandbox.path("feed"), sandbox.path("tmp")), c.version) << c.file;
    EXPECT_FALSE(fs::exists(sandbox.path("tmp/VERSION.fetch")));
  }
  EXPECT_EQ(fetch_latest_tray_version("file://" + sandbox.path("nowhere"), sandbox.path("tmp")), "unknown");
}

TEST_F(TrayStatusReport, UpdateAvailability) {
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
    EXPECT_EQ(o.find("latest_packaging_formats")->as_string(),
              c.latest_build.empty() ? "" : "appimage,deb,rpm,macos-zip");
    EXPECT_EQ(o.find("provenance")->as_string(), "recorded");
    EXPECT_EQ(o.find("health")->as_string(), "ok");
  }
}

TEST_F(TrayStatusReport, PrereleaseMetadataIsIgnored) {
  install("1.0.0", "");
  sandbox.write("feed/RELEASE-METADATA.json",
                R"({"schema":1,"version":"9.9.9","build_sha":")" + std::string(40, 'c') +
                    R"(","release_date":"2026-01-01T00:00:00Z","channel":"prerelease",)"
                    R"("packaging_format":"multi-platform","formats":["appimage","deb","rpm","macos-zip"]})");
  feed("1.1.0\n");
  const auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(parsed && parsed->is_object());
  EXPECT_EQ(parsed->find("latest")->as_string(), "1.1.0");
  EXPECT_EQ(parsed->find("latest_channel")->as_string(), "");
}

TEST_F(TrayStatusReport, MigrationAndRepairDependOnTargetAndHealth) {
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
    if (c.broken) fs::remove(opt() + "/quillmesh");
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
      EXPECT_NE(out.stderr_text.find("  warn installed: 1.0.0 ("), std::string::npos) << out.stderr_text;
      EXPECT_NE(out.stderr_text.find("; broken)"), std::string::npos) << out.stderr_text;
      EXPECT_EQ(out.stdout_text.find("ok   installed:"), std::string::npos) << out.stdout_text;
    } else {
      EXPECT_NE(out.stdout_text.find("  ok   installed: 1.0.0 ("), std::string::npos) << out.stdout_text;
      EXPECT_NE(out.stdout_text.find("; ok)"), std::string::npos) << out.stdout_text;
    }
  }
}

TEST_F(TrayStatusReport, ProvenanceThatIsNotARecord) {
  sandbox.write("state/tray/install.provenance", "just some text\n");
  auto parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->find("installed")->as_bool());
  EXPECT_EQ(parsed->find("provenance")->as_string(), "unreadable");
  EXPECT_EQ(parsed->find("version")->as_string(), "");

  sandbox.write("state/tray/install.provenance", "version=\xff\xfe\n");
  parsed = json::parse(cmd_tray_status({"--json", "--json"}).stdout_text);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->find("installed")->as_bool());
  EXPECT_EQ(parsed->find("provenance")->as_string(), "unreadable");
}

TEST_F(TrayStatusReport, LauncherLinesStayOnOneEscapedLine) {
  install("1.0.0", "");
  sandbox.write("launchers/odd \"name\\.desktop", "[Desktop Entry]\nExec=/usr/bin/quillmesh-tray\n");
  const std::string out = cmd_tray_status({"--json", "--json"}).stdout_text;
  const auto at = out.find("  \"unmanaged_launchers\": [\"");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find("odd \\\"name\\\\.desktop"), std::string::npos) << line;
  const auto parsed = json::parse(out);
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ(parsed->find("unmanaged_launchers")->as_array().size(), 1u);
}

}  // namespace
}  // namespace qm::cli
