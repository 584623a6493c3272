// `tray install` option handling, feed choice and dry run.
#include "cli/commands/tray/tray_install.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/release/checksum.hpp"
#include "core/tray_install/release_install.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::cli {
namespace {

// The platform is pinned to linux/x86_64 and the feed overrides are cleared, so the results do not
// depend on the machine that runs the tests. The distribution family is not pinned here: tests
// that install the native format set it themselves.
class TrayInstallCommand : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The production origin, which the release feeds fall back to, is a
    // closed port on loopback here: no test reaches another host.
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
    for (const char* name : {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_QUIET", "QM_MCP_URL",
                             "QUILLMESH_MCP_URL", "QM_TRAY_BASE_URL"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_TRAY_OS", std::string("linux"));
    sandbox.set_env("QM_TRAY_ARCH", std::string("x86_64"));
  }
};

TEST_F(TrayInstallCommand, BadOptionsAreUsageErrors) {
  // "--format=" and a final "--format" both give an empty value, which leaves two spaces in the
  // message. A tag becomes a part of the download URL, so one that climbs with "../" or contains a
  // space is refused. In the last row the unknown flag is reported and the tag is not mentioned.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--bogus"}, "error: unknown flag for tray install: --bogus\n"},
      {{"--format", "snap"}, "error: invalid --format: snap (use auto, native, or appimage)\n"},
      {{"--format="}, "error: invalid --format:  (use auto, native, or appimage)\n"},
      {{"--format"}, "error: invalid --format:  (use auto, native, or appimage)\n"},
      {{"--tag", "../../x"}, "error: invalid --tag: ../../x\n"},
      {{"--tag=v 1"}, "error: invalid --tag: v 1\n"},
      {{"--dry-run=1", "--tag=a/b"}, "error: unknown flag for tray install: --dry-run=1\n"},
  };
  for (const auto& [words, error] : cases) {
    // The second argument selects the dry run. These are real installs, so the refusal has to come
    // before anything is fetched or written.
    const auto out = cmd_tray_install(words, false);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, error);
    EXPECT_EQ(out.stdout_text, "");
  }
}

TEST_F(TrayInstallCommand, FeedMustBeHttpsFileOrLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://example.com/tray", false},  {"ftp://127.0.0.1/tray", false},   {"http://127.0.0.1.evil/tray", false},
      {"https://127.0.0.16:9/tray", true}, {"http://127.0.0.1:9/tray", true}, {"file:///srv/feed", true},
  };
  for (const auto& [base, allowed] : cases) {
    SCOPED_TRACE(base);
    sandbox.set_env("QM_TRAY_BASE_URL", base);
    const auto out = cmd_tray_install({"--format", "appimage"}, true);
    if (allowed) {
      // An allowed feed is read by the dry run; none is served here.
      EXPECT_EQ(out.exit_code, 1) << out.stderr_text;
      // The reason in parentheses depends on how the fetch failed, so only the text before it and
      // the closing line are compared.
      EXPECT_TRUE(out.stderr_text.starts_with("error: download failed: " + base + "/SHA256SUMS (")) << out.stderr_text;
      EXPECT_TRUE(
          out.stderr_text.ends_with("error: the install would stop at the check above; nothing would be "
                                    "installed.\n"))
          << out.stderr_text;
      // The release line is on stdout although the fetch failed, so the plan is printed before the
      // feed is read.
      EXPECT_NE(out.stdout_text.find("  release: " + base + "\n"), std::string::npos) << out.stdout_text;
    } else {
      // A refused feed exits with 1, while a malformed option exits with 2.
      EXPECT_EQ(out.exit_code, 1);
      EXPECT_EQ(out.stderr_text, "error: refusing the tray release feed " + base +
                                     ": it must be https, file:// or plain http on the loopback interface.\n");
    }
  }
  // QM_TRAY_OPT_DIR is unset in this test, so the folder to look for is the one under the sandbox
  // home.
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.local/opt/quillmesh-tray"));
}

// The feed comes from the server the user signed in to (the connection
// manifest, else the active environment's), then the variables, then
// production: the same rule as tray status and the update check.
TEST_F(TrayInstallCommand, FeedFromTheServiceOriginAndItsAbsence) {
  // Each source gets its own loopback address, so the origin in the output tells which one won: 11
  // is production, 12 the manifest, 13 the variable and 14 the environment with the invalid name.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("https://127.0.0.11:9/mcp"));
  const struct {
    std::string name;
    // An empty field means that its file is not written or, for mcp_url, that the variable is
    // unset.
    std::optional<std::string> manifest, active, env_manifest, mcp_url;
    std::string origin;
  } cases[] = {
      {"nothing selected: production", {}, {}, {}, {}, "https://127.0.0.11:9"},
      {"signed in",
       R"({"url": "https://127.0.0.12:9/mcp"})",
       {},
       {},
       "https://127.0.0.13:9/mcp",
       "https://127.0.0.12:9"},
      {"active environment",
       {},
       "work\n",
       R"({"url": "http://127.0.0.1:9/mcp"})",
       "https://127.0.0.13:9/mcp",
       "http://127.0.0.1:9"},
      {"manifest url that is no web address",
       R"({"url": "file:///x"})",
       {},
       {},
       "https://127.0.0.13:9/mcp",
       "https://127.0.0.13:9"},
      {"invalid environment name", {}, "../x\n", R"({"url": "https://127.0.0.14:9"})", {}, "https://127.0.0.11:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A manifest left over from the previous case would outrank the sources under test, so each
    // case starts without state.
    std::filesystem::remove_all(sandbox.state_dir());
    if (c.manifest) sandbox.write("state/manifest.json", *c.manifest);
    if (c.active) sandbox.write("state/active", *c.active);
    if (c.env_manifest) {
      // The manifest is written under both "work" and "x". If the invalid name "../x" were
      // shortened to "x" instead of being rejected, address 14 would show up where production is
      // expected.
      sandbox.write("state/envs/work/manifest.json", *c.env_manifest);
      sandbox.write("state/envs/x/manifest.json", *c.env_manifest);
    }
    // This is set for each case, also when it is empty, so the value of the previous case does not
    // carry over.
    sandbox.set_env("QM_MCP_URL", c.mcp_url);
    // The dry run reads the feed of that origin (which nothing serves here).
    const auto run = cmd_tray_install({"--format=appimage"}, true);
    EXPECT_NE(run.stdout_text.find("  release: " + c.origin + "/tray/releases/latest/download\n"), std::string::npos)
        << run.stdout_text;
    EXPECT_NE(run.stderr_text.find("download failed: " + c.origin + "/tray/releases/latest/download/SHA256SUMS"),
              std::string::npos)
        << run.stderr_text;
  }
  // The state has to go before the variable is tried, because a manifest would take precedence
  // over QM_MCP_URL.
  std::filesystem::remove_all(sandbox.state_dir());
  sandbox.set_env("QM_MCP_URL", std::string("https://127.0.0.15:9/mcp"));
  // A tag changes the path as well as adding a name: "latest/download" becomes
  // "download/tray-v1.2.0".
  auto out = cmd_tray_install({"--tag", "tray-v1.2.0", "--format=appimage"}, true);
  EXPECT_NE(out.stderr_text.find("https://127.0.0.15:9/tray/releases/download/tray-v1.2.0/SHA256SUMS"),
            std::string::npos)
      << out.stderr_text;
  // `--tag` as the last word means no tag: the latest release.
  out = cmd_tray_install({"--format=appimage", "--tag"}, true);
  EXPECT_NE(out.stderr_text.find("https://127.0.0.15:9/tray/releases/latest/download/SHA256SUMS"), std::string::npos)
      << out.stderr_text;
}

// Targets that have no release are refused before anything is fetched (exit 2).
TEST_F(TrayInstallCommand, TargetRefusals) {
  // The feed setting is itself valid, so the target is the only reason to refuse. An attempt to
  // read the feed would add a download error and break the exact comparison of stderr.
  sandbox.set_env("QM_TRAY_BASE_URL", std::string("file:///srv/feed"));
  const struct {
    std::string name, os, arch, family;
    std::vector<std::string_view> words;
    std::string error;
  } cases[] = {
      {"native on another processor",
       "linux",
       "riscv64",
       "debian",
       {},
       "native Linux tray packages are available for x86_64 and aarch64 (detected riscv64); use a matching build "
       "when one is published."},
      {"AppImage on another processor",
       "linux",
       "riscv64",
       "debian",
       {"--format", "appimage"},
       "no tray build for this machine (linux/riscv64) \u2014 supported: linux x86_64/aarch64, macOS, and Windows "
       "x86_64."},
      {"native on an unknown distribution",
       "linux",
       "x86_64",
       "unknown",
       {"--format", "native"},
       "--format native requires a recognized Fedora/RHEL-family or Debian/Ubuntu-family Linux distro; use --format "
       "appimage only as an explicit compatibility override."},
      {"a format on macOS",
       "macos",
       "aarch64",
       "unknown",
       {"--format=appimage"},
       "--format is only supported on Linux; macOS always uses the signed app bundle."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox.set_env("QM_TRAY_OS", c.os);
    sandbox.set_env("QM_TRAY_ARCH", c.arch);
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", c.family);
    const auto out = cmd_tray_install(c.words, true);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, "error: " + c.error + "\n");
    // Not even the plan is printed, unlike a dry run that fails later while reading the feed.
    EXPECT_EQ(out.stdout_text, "");
  }
}

// The dry run makes the checks the install makes before its download, says
// where everything would go, and says when the install would refuse; the
// asset itself is never fetched.
TEST_F(TrayInstallCommand, DryRunNamesTheReleaseTheTargetsAndTheOrder) {
  // The digest only has the shape of a SHA-256 value, 64 hex digits. The feed folder holds no
  // assets, so a dry run that tried to fetch one would fail.
  const std::string digest(64, 'a');
  sandbox.write("feed/SHA256SUMS",
                digest + "  Quillmesh-Tray-linux-x86_64.deb\n" + digest + "  Quillmesh-Tray-linux-x86_64.AppImage\n");
  // The plan takes the release number 1.2.3 from this file.
  sandbox.write("feed/VERSION", "1.2.3\n");
  const std::string feed = "file://" + sandbox.path("feed");
  // Writing a file creates the folder that TMPDIR names. Temporary files then land inside the
  // sandbox, where the end of the test looks for leftovers.
  sandbox.write("tmp/.keep", "");
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  sandbox.set_env("QM_TRAY_BASE_URL", feed);
  sandbox.set_env("QM_TRAY_OS", std::string("linux"));
  sandbox.set_env("QM_TRAY_ARCH", std::string("x86_64"));
  sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
  sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
  sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  // A bash user whose ~/.local/bin is not on PATH: the first start edits ~/.bashrc.
  sandbox.set_env("SHELL", std::string("/bin/bash"));
  sandbox.set_env("QM_LOCAL_BIN", std::nullopt);
  // A feed without the signed manifest: the real install refuses it without
  // the mirror opt-in, and so the preview says.
  sandbox.set_env(kUnsignedMirrorVariable, std::nullopt);
  // The preview reports the refusal of the real install and takes its failing exit code too, so a
  // script can rely on the code alone.
  auto out = cmd_tray_install({"--no-relaunch"}, true);
  EXPECT_EQ(out.exit_code, 1) << out.stdout_text;
  EXPECT_EQ(out.stderr_text, "error: the tray release feed " + feed +
                                 " publishes no signed APPLICATION-UPDATE.json; set QM_TRAY_ALLOW_UNSIGNED_MIRROR=1 to "
                                 "install from a mirror verified only by its SHA256SUMS; nothing was installed.\n"
                                 "error: the install would stop at the check above; nothing would be installed.\n");
  EXPECT_EQ(out.stdout_text.find("Dry run complete"), std::string::npos) << out.stdout_text;

  // With the opt-in set, the same feed is accepted, and the plan states that only SHA256SUMS
  // vouches for it.
  sandbox.set_env(kUnsignedMirrorVariable, std::string("1"));
  out = cmd_tray_install({"--no-relaunch"}, true);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  // The whole text is compared, so the order of the steps is tested too. The debian family on
  // x86_64 selects the .deb asset, and both target paths come from the variables set above. The
  // PATH line appears because the shell is bash and the local bin folder is not on PATH.
  EXPECT_EQ(out.stdout_text,
            "Would install the Quillmesh tray app (dry run)\n"
            "  release: " +
                feed +
                "\n"
                "  asset:   Quillmesh-Tray-linux-x86_64.deb (linux/x86_64; format=native, distro=debian)\n"
                "  into:    " +
                sandbox.path("opt/quillmesh-tray") + " (+ desktop entry " + sandbox.path("apps") +
                "/quillmesh-tray.desktop)\n"
                "  renderer: host WebKitGTK/GTK (no root or package-manager invocation)\n"
                "\n"
                "  downloading SHA256SUMS\n"
                "  [dry-run] the feed offers release 1.2.3 (Quillmesh-Tray-linux-x86_64.deb, verified only by "
                "SHA256SUMS: an unsigned mirror, allowed by QM_TRAY_ALLOW_UNSIGNED_MIRROR=1)\n"
                "  [dry-run] would download " +
                feed + "/Quillmesh-Tray-linux-x86_64.deb and " + feed +
                "/SHA256SUMS\n"
                "  [dry-run] would verify the asset against its SHA256SUMS entry (fail closed)\n"
                "  [dry-run] would stage, validate, and dependency-check the deb payload before any managed path "
                "changes\n"
                "  [dry-run] would install the verified app and record provenance in " +
                sandbox.state_dir() +
                "/tray/install.provenance\n"
                "  [dry-run] the tray's first start would add the Quillmesh PATH block to " +
                sandbox.home() + "/.bashrc (" + sandbox.home() +
                "/.local/bin is not on PATH)\n"
                "  [dry-run] a running instance would be left alone (--no-relaunch) \u2014 you would restart it "
                "yourself\n"
                "Dry run complete \u2014 no changes were made.\n");
  EXPECT_EQ(out.stderr_text, "");
  // A standalone toolkit keeps PATH when its folder is on PATH: no block is
  // promised. When it is not, the plan says that new terminals would not
  // find the command.
  sandbox.write("state/cli/bin/quillmesh", "toolkit");
  // The original PATH is kept for the second half of this check. The fallback covers an
  // environment that has no PATH.
  const std::string path = env_var("PATH").value_or("/usr/bin:/bin");
  // The toolkit folder goes in front, and the rest of PATH stays usable for the code under test.
  sandbox.set_env("PATH", sandbox.state_dir() + "/cli/bin:" + path);
  out = cmd_tray_install({"--no-relaunch"}, true);
  EXPECT_EQ(out.stdout_text.find("PATH block to"), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] the standalone quillmesh at " + sandbox.state_dir() +
                                 "/cli/bin/quillmesh keeps the command on PATH; no PATH block would be added\n"),
            std::string::npos)
      << out.stdout_text;
  // The toolkit file is still there but its folder has left PATH, so the note on stdout turns into
  // a warning on stderr.
  sandbox.set_env("PATH", path);
  out = cmd_tray_install({"--no-relaunch"}, true);
  EXPECT_EQ(out.stdout_text.find("keeps the command on PATH"), std::string::npos) << out.stdout_text;
  EXPECT_NE(out.stderr_text.find("  warn [dry-run] the standalone quillmesh at " + sandbox.state_dir() +
                                 "/cli/bin/quillmesh is not on PATH (" + sandbox.state_dir() +
                                 "/cli/bin), and no PATH block would be added while it is installed: new terminals "
                                 "would not find quillmesh\n"),
            std::string::npos)
      << out.stderr_text;
  // With the toolkit still installed its warning would be in stderr as well, and the exact
  // comparison below would fail.
  std::filesystem::remove_all(sandbox.state_dir() + "/cli");
  out = cmd_tray_install({"--format", "appimage"}, true);
  EXPECT_EQ(out.stderr_text,
            "  warn AppImage compatibility override selected; its Ubuntu-bundled WebKit may fail on Fedora/Mesa.\n");
  // Nothing was installed, and the feed's copies were removed again.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("opt")));
  // The folder still holds the .keep file, so the check looks for the name prefix of the preview's
  // copies instead of expecting an empty folder.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("tmp"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("qm-tray-preview.")) << entry.path();
  }
}

// The cases follow the order of the checks: the options, the platform, the journal of an earlier
// update, and only then the feed.
TEST_F(TrayInstallCommand, ApplicationUpdateRefusalsComeFirst) {
  sandbox.set_env("QM_TRAY_BASE_URL", std::string("file:///srv/feed"));
  // An application update has to see the restarted tray report that it is healthy, which
  // --no-relaunch rules out. The pair is therefore refused as a usage error with exit code 2.
  auto out = cmd_tray_install({"--no-relaunch", "--application-update"}, false);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, "error: --application-update requires relaunch and a native health handshake\n");
  // The platform comes from the variable, so the refusal for Windows can be tested on any machine.
  sandbox.set_env("QM_TRAY_OS", std::string("windows"));
  out = cmd_tray_install({"--application-update"}, false);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text,
            "error: the app-owned updater can replace only a macOS application bundle or a managed Linux "
            "installation\n");
  // The remaining cases need a platform that the updater accepts.
  sandbox.set_env("QM_TRAY_OS", std::string("linux"));

  // The dry run reads the feed: a local one that lists the asset.
  sandbox.write("feed/SHA256SUMS", std::string(64, 'a') + "  Quillmesh-Tray-linux-x86_64.AppImage\n");
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed"));
  out = cmd_tray_install({"--application-update", "--format", "appimage"}, true);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  // The flag adds this line to the plan. The dry run only names these requirements and starts no
  // transaction, as the missing folder below confirms.
  EXPECT_NE(out.stdout_text.find("[dry-run] would also require the signed application manifest, monotonic sequence, "
                                 "exact asset binding, rollback, and native health handshake"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/application-updates"));

  // A journal of another helper that still runs (this test's parent).
  const std::string journal = sandbox.state_dir() + "/application-updates/transaction/transaction.json";
  // The journal path is absolute but the sandbox writes relative to its root, hence the
  // conversion. The parent process is certain to be alive during the test and is not the test
  // itself, so its pid stands for another running helper.
  sandbox.write(std::filesystem::relative(journal, sandbox.root()).string(),
                "{\"schema\": 1, \"helper_pid\": " + std::to_string(::getppid()) + "}\n");
  out = cmd_tray_install({"--application-update", "--format", "appimage"}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text, "error: another application update is in progress\n");
  // The journal belongs to the other helper, and a refused update must leave it in place.
  EXPECT_TRUE(std::filesystem::exists(journal));

  // A journal that cannot be recovered stops the update before any download.
  sandbox.write(std::filesystem::relative(journal, sandbox.root()).string(), "{\"schema\": 2}\n");
  out = cmd_tray_install({"--application-update", "--format", "appimage"}, false);
  // The journal is dealt with before the feed. Going on would start a new transaction on top of
  // one whose state is unknown.
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text,
            "error: the previous application update could not be recovered: the application update journal has an "
            "unsupported schema\n");
  // The journal that could not be read is kept, because it is the only record of the interrupted
  // update.
  EXPECT_TRUE(std::filesystem::exists(journal));

  // A failed update keeps nothing when it left no journal.
  std::filesystem::remove_all(sandbox.state_dir() + "/application-updates");
  // The folder is never created, so the first download fails with a known system error.
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("no-feed"));
  out = cmd_tray_install({"--application-update", "--format", "appimage"}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_text.find("error: download failed: file://" + sandbox.path("no-feed") +
                                 "/SHA256SUMS (No such file or directory)\n"),
            std::string::npos)
      << out.stderr_text;
  // An update that fails this early must remove its transaction folder, or the next attempt would
  // find one without a journal.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/application-updates/transaction"));
}

// A signal once the download is in the staging directory ends the install
// with that directory removed at once, instead of leaving the download
// behind for a later command to find.
TEST_F(TrayInstallCommand, ASignalRemovesTheStagingDirectory) {
  namespace fs = std::filesystem;
  const std::string feed = sandbox.path("feed");
  const std::string asset = "not a package, but the one the list names";
  // The list below holds the real digest of this text, so the download passes verification and the
  // install reaches its pause. The content is never unpacked, because the signal comes first.
  sandbox.write("feed/Quillmesh-Tray-linux-x86_64.deb", asset);
  sandbox.write("feed/SHA256SUMS", sha256_hex(asset) + "  Quillmesh-Tray-linux-x86_64.deb\n");
  const std::string tmp = sandbox.path("tmp");
  fs::create_directories(tmp);
  const std::string fifo = sandbox.path("pause");
  // The install and the test meet at this named pipe: the install waits in it after the download,
  // and the test notices that by opening the other end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sandbox.set_env("TMPDIR", tmp);
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + feed);
  sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
  sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
  sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::string("after-download"));
  // A mirror without the signed manifest is refused before its asset is fetched.
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::string("1"));
  // The rounds share the pipe and the temporary folder, so whatever one round leaves behind also
  // shows in the next.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ProcessSpec spec{.program = QM_CLI_PROGRAM, .args = {"tray", "install", "--format", "native", "--no-relaunch"}};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    // The program's messages go to a file, which the assertions below can quote when something
    // fails.
    spec.stderr_file = sandbox.path("install.err");
    const auto pid = start_process(spec);
    ASSERT_TRUE(pid);
    // The pipe opens for writing once the install waits in it, its download verified.
    int writer = -1;
    ASSERT_TRUE(qm::testing::wait_until([&] {
      // Opening a pipe for writing with O_NONBLOCK fails as long as nobody has it open for
      // reading, so success means that the install has reached its pause. Without the flag the
      // open would block forever if the program had died earlier.
      writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      return writer >= 0;
    })) << sandbox.read("install.err");
    // The writing end stays open until the process is gone. Closing it sooner would give the
    // waiting install an end of file and could let it go on past the pause.
    ASSERT_EQ(::kill(*pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    ::close(writer);
    // The process must die of the signal itself after its cleanup, not exit with a code of its
    // own, so that a calling shell sees an interrupted command.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status << sandbox.read("install.err");
    std::string left;
    // The paths are collected into one string, so a failure lists what was left instead of only
    // saying that something was.
    for (const auto& entry : fs::recursive_directory_iterator(tmp)) left += entry.path().string() + "\n";
    EXPECT_EQ(left, "") << sig;
  }
}

// A SIGTERM while the release downloads ends the install as the signal
// does (exit 143) with a line that says what it left: nothing installed or
// changed, the partial download removed.
TEST_F(TrayInstallCommand, ASignalDuringTheDownloadSaysWhatItLeft) {
  namespace fs = std::filesystem;
  auto started = qm::testing::ServiceDouble::start();
  ASSERT_TRUE(started) << started.error();
  auto& service = **started;
  const std::string asset = "not a package, but the one the list names";
  // The list is complete and names the asset, so the install gets past it and asks for the asset
  // itself.
  service.publish_files("/feed", {{"SHA256SUMS", sha256_hex(asset) + "  Quillmesh-Tray-linux-x86_64.deb\n"}});
  // The held response keeps the asset request open, so the signal reliably falls within the
  // download. With a normal answer the small file could be finished before the signal is sent.
  service.route("GET", "/feed/Quillmesh-Tray-linux-x86_64.deb",
                [](const qm::testing::DoubleRequest&) { return qm::testing::DoubleResponse::held(); });
  const std::string tmp = sandbox.path("tmp");
  fs::create_directories(tmp);
  sandbox.set_env("TMPDIR", tmp);
  // The service speaks plain http, which the feed rule accepts only on the loopback interface.
  sandbox.set_env("QM_TRAY_BASE_URL", service.base_url() + "/feed");
  sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::string("1"));
  ProcessSpec spec{.program = QM_CLI_PROGRAM, .args = {"tray", "install", "--format", "native", "--no-relaunch"}};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.stderr_file = sandbox.path("install.err");
  const auto pid = start_process(spec);
  ASSERT_TRUE(pid);
  // The request is counted once it reaches the service. A signal sent before that could hit the
  // program while it is still starting and would not test the download.
  ASSERT_TRUE(qm::testing::wait_until([&] { return service.count("GET", "/feed/Quillmesh-Tray-linux-x86_64.deb") > 0; },
                                      std::chrono::seconds(60)))
      << sandbox.read("install.err");
  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  // The test sees the signal in the wait status; a shell would report it as 128 + 15, which is
  // 143.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The line is searched for within stderr, because the install may print other messages before
  // it.
  EXPECT_NE(
      sandbox.read("install.err")
          .find("error: tray install interrupted (TERM) while it downloaded the release; nothing was installed or "
                "changed, and the partial download was removed.\n"),
      std::string::npos)
      << sandbox.read("install.err");
  // The message promises that the partial download was removed, and the empty folder proves it.
  // TMPDIR points into the sandbox, so a leftover would be found here.
  std::string left;
  for (const auto& entry : fs::recursive_directory_iterator(tmp)) left += entry.path().string() + "\n";
  EXPECT_EQ(left, "");
}

}  // namespace
}  // namespace qm::cli
