// The desktop application's update trust, records, restart settling and
// availability, the last against stand-in package tools on PATH (with their
// real output formats) and the real dpkg version comparison.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/self_update/app_update_availability.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/self_update/app_update_trust.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

InstallationRecord record_of(InstallOwner owner) {
  InstallationRecord record;
  record.owner = owner;
  record.channel = "stable";
  record.version = "1.0.0";
  record.build_sha = std::string(40, 'a');
  record.executable_path = "/opt/quillmesh/quillmesh";
  record.install_root = "/opt/quillmesh";
  if (owner == InstallOwner::WindowsNsis) record.mode = InstallMode::Desktop;
  if (owner == InstallOwner::MacosApp) record.update_mechanism = OwnerUpdateMechanism::AppOwnedUpdater;
  if (owner == InstallOwner::MacosHomebrew) {
    record.update_mechanism = OwnerUpdateMechanism::HomebrewCask;
    record.homebrew = HomebrewInstallation{"/opt/homebrew", "/opt/homebrew/bin/brew", "/opt/homebrew/bin/quillmesh",
                                           "halvorn-labs/tap", "quillmesh"};
  }
  return record;
}

TEST(ApplicationUpdateTrust, CapabilityByOwner) {
  struct Case {
    InstallOwner owner;
    bool key;
    std::string owner_text;
    UpdateMechanism mechanism;
    UpdateActionKind action;
    std::optional<std::string> reason;
  };
  const std::string mismatch = "the installation owner does not match this platform";
  const std::vector<Case> cases = {
      {InstallOwner::LinuxAppimage, true, "linux-appimage", UpdateMechanism::AppOwnedUpdater,
       UpdateActionKind::ApplyAutomatically, std::nullopt},
      {InstallOwner::LinuxAppimage, false, "linux-appimage", UpdateMechanism::Unknown, UpdateActionKind::Repair,
       "the signed AppImage updater is not ready on this build"},
      {InstallOwner::LinuxDeb, true, "linux-deb", UpdateMechanism::Apt, UpdateActionKind::AptUpgrade,
       "APT owns this installation and requires explicit user elevation"},
      {InstallOwner::LinuxRpm, true, "linux-rpm", UpdateMechanism::Dnf, UpdateActionKind::DnfUpgrade,
       "DNF owns this installation and requires explicit user elevation"},
      {InstallOwner::Standalone, true, "standalone", UpdateMechanism::StandaloneScheduler, UpdateActionKind::None,
       "the standalone CLI scheduler owns automatic updates"},
      {InstallOwner::WindowsNsis, true, "unknown", UpdateMechanism::Unknown, UpdateActionKind::Repair, mismatch},
      {InstallOwner::MacosApp, true, "unknown", UpdateMechanism::Unknown, UpdateActionKind::Repair, mismatch},
      {InstallOwner::MacosHomebrew, true, "unknown", UpdateMechanism::Unknown, UpdateActionKind::Repair, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner_text + (c.key ? " with key" : " without key"));
    const auto trust = application_update_trust_for(record_of(c.owner), c.key);
    const bool allowed = !c.reason.has_value();
    EXPECT_EQ(trust.capability.installation_owner, c.owner_text);
    EXPECT_EQ(trust.capability.update_mechanism, c.mechanism);
    EXPECT_EQ(trust.capability.update_action_kind, c.action);
    EXPECT_EQ(trust.capability.automatic_apply_unsupported_reason, c.reason);
    EXPECT_TRUE(trust.capability.check_supported);
    EXPECT_EQ(trust.capability.automatic_apply_supported, allowed);
    EXPECT_EQ(trust.capability.automatic_apply_default, allowed);
    EXPECT_EQ(trust.capability.automatic_apply_setting_visible, allowed);
    ASSERT_TRUE(trust.record.has_value());
    EXPECT_EQ(trust.record->owner, c.owner);
    EXPECT_FALSE(trust.owner_error.has_value());
  }

  // A record that fails validation is kept, with the mismatch row.
  InstallationRecord broken = record_of(InstallOwner::LinuxDeb);
  broken.channel.clear();
  auto trust = application_update_trust_for(broken, true);
  EXPECT_EQ(trust.capability.installation_owner, "unknown");
  EXPECT_EQ(trust.capability.automatic_apply_unsupported_reason, mismatch);
  EXPECT_TRUE(trust.record.has_value());

  // An owner that cannot be resolved is both the reason and the owner error.
  trust = application_update_trust_for(std::unexpected(std::string("no record")), true);
  EXPECT_EQ(trust.capability.automatic_apply_unsupported_reason, "no record");
  EXPECT_EQ(trust.owner_error, "no record");
  EXPECT_FALSE(trust.record.has_value());

  json::Object out;
  append_update_capability(out, application_update_trust_for(record_of(InstallOwner::LinuxAppimage), true).capability);
  EXPECT_EQ(json::write_compact(json::Value(out)),
            R"({"installation_owner":"linux-appimage","update_mechanism":"app-owned-updater","check_supported":true,)"
            R"("automatic_apply_supported":true,"automatic_apply_default":true,"automatic_apply_setting_visible":true,)"
            R"("automatic_apply_unsupported_reason":null,"update_action_kind":"apply-automatically"})");
}

class ApplicationUpdateRecords : public testing::SandboxTest {
 protected:
  nlohmann::json parsed(std::string_view relative) {
    return nlohmann::json::parse(sandbox.read(std::string("state/") + std::string(relative)));
  }
  void write_handshake(std::string_view relative, std::string_view body) {
    sandbox.write(std::string("state/") + std::string(relative), body);
  }
  bool exists(std::string_view relative) {
    return std::filesystem::exists(sandbox.path(std::string("state/") + std::string(relative)));
  }
};

TEST_F(ApplicationUpdateRecords, WrittenInKeyOrderWithRedactedDiagnosticsAndRfc3339Times) {
  const std::string secret = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  ASSERT_TRUE(write_apply_attempt("failed", "1.2.0", "bbb", "install said " + secret, "preflight", "Retry."));
  ASSERT_TRUE(write_restart_result("failed", "1.2.0", "bbb", secret));
  ASSERT_TRUE(write_package_handoff_result("started", "linux-deb", "waiting"));
  ASSERT_TRUE(write_consent_source("explicit"));

  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
  const auto apply = parsed(kLastApplyRecord);
  std::vector<std::string> keys;
  for (const auto& [key, value] : apply.items()) keys.push_back(key);
  // nlohmann's object sorts; the file's own order is checked on the text.
  const std::string text = sandbox.read("state/application-updates/last-apply.json");
  std::size_t last = 0;
  for (const char* key : {"schema", "status", "version", "build_sha", "at", "diagnostic", "phase", "next_action"}) {
    const auto at = text.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  EXPECT_EQ(keys.size(), 8U);
  EXPECT_EQ(apply["schema"], 1);
  EXPECT_TRUE(std::regex_match(apply["at"].get<std::string>(), rfc3339)) << apply["at"];
  EXPECT_EQ(apply["diagnostic"].get<std::string>().find("abcdefghijklmnop"), std::string::npos) << apply["diagnostic"];
  EXPECT_NE(apply["diagnostic"].get<std::string>().find("install said"), std::string::npos);

  const auto restart = parsed(kLastRestartRecord);
  EXPECT_EQ(restart.size(), 6U);
  EXPECT_EQ(restart["diagnostic"].get<std::string>().find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(parsed(kLastPackageHandoffRecord)["owner"], "linux-deb");
  EXPECT_TRUE(std::regex_match(parsed(kConsentSourceRecord)["recorded_at"].get<std::string>(), rfc3339));

  // Only an object is a record.
  sandbox.write("state/application-updates/last-restart.json", "[1,2]");
  EXPECT_TRUE(read_update_record(kLastRestartRecord).is_null());
  EXPECT_TRUE(read_update_record("application-updates/missing.json").is_null());
  EXPECT_TRUE(read_update_record(kLastApplyRecord).is_object());
}

TEST_F(ApplicationUpdateRecords, RestartHandshakeSettlesOnlyAMatchingPair) {
  const std::string pending = R"({"schema":1,"request_id":"7-100","version":"1.2.0","build_sha":"bbb"})";
  struct Case {
    std::string name;
    std::string pending;
    std::string completed;
    bool settles;
  };
  const std::vector<Case> cases = {
      {"match", pending, R"({"build_sha":"bbb","request_id":"7-100","schema":1,"version":"1.2.0"})", true},
      {"other request", pending, R"({"schema":1,"request_id":"7-101","version":"1.2.0","build_sha":"bbb"})", false},
      {"other build", pending, R"({"schema":1,"request_id":"7-100","version":"1.2.0","build_sha":"ccc"})", false},
      {"schema 2", pending, R"({"schema":2,"request_id":"7-100","version":"1.2.0","build_sha":"bbb"})", false},
      {"schema 1.0", pending, R"({"schema":1.0,"request_id":"7-100","version":"1.2.0","build_sha":"bbb"})", false},
      {"one without request", pending, R"({"schema":1,"version":"1.2.0","build_sha":"bbb"})", false},
      {"both without request", R"({"schema":1,"version":"1.2.0","build_sha":"bbb"})",
       R"({"schema":1,"version":"1.2.0","build_sha":"bbb"})", true},
      {"not an object", pending, "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sandbox.path("state/application-updates/last-restart.json"));
    write_handshake(kPendingRestartRecord, c.pending);
    write_handshake(kCompletedRestartRecord, c.completed);
    const auto settled = read_restart_handshakes();
    EXPECT_EQ(settled.has_value(), c.settles);
    EXPECT_EQ(exists(kPendingRestartRecord), !c.settles);
    EXPECT_EQ(exists(kCompletedRestartRecord), !c.settles);
    EXPECT_EQ(exists(kLastRestartRecord), c.settles);
    if (c.settles) {
      const auto result = parsed(kLastRestartRecord);
      EXPECT_EQ(result["status"], "succeeded");
      EXPECT_EQ(result["version"], "1.2.0");
      EXPECT_EQ(result["build_sha"], "bbb");
      EXPECT_EQ(result["diagnostic"], "the relaunched native process reported the installed identity");
    }
  }
  write_handshake(kPendingRestartRecord, pending);
  write_handshake(kCompletedRestartRecord, pending);
  EXPECT_EQ(read_restart_handshakes(), json::Value("7-100"));
}

// Stand-in package tools on PATH; the real dpkg compares versions.
class ApplicationUpdateAvailabilityTest : public testing::SandboxTest {
 protected:
  void SetUp() override {
    platform.apt_lists_dir = sandbox.path("apt-lists");
    std::filesystem::create_directories(platform.apt_lists_dir);
    platform.public_release_origin = "http://127.0.0.1:1";
    scope.emplace(platform);
    sandbox.set_env("PATH", sandbox.path("bin") + ":" + std::string(std::getenv("PATH")));
  }
  void tool(const std::string& name, const std::string& body) {
    const std::string path = sandbox.write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  std::expected<ApplicationUpdateAvailability, std::string> check(InstallOwner owner, std::string installed = "1.0.0") {
    const auto record = record_of(owner);
    const auto trust = application_update_trust_for(record, true);
    return check_application_update_availability(record, trust, installed, "hint", "hint-build");
  }
  void age_lists(long seconds) {
    const timeval now{static_cast<time_t>(std::time(nullptr) - seconds), 0};
    const timeval times[2] = {now, now};
    ASSERT_EQ(::utimes(platform.apt_lists_dir.c_str(), times), 0);
  }

  ApplicationUpdatePlatform platform = system_application_update_platform();
  std::optional<ScopedApplicationUpdatePlatform> scope;
};

constexpr const char* kPolicyWithCandidate = R"(cat <<'OUT'
quill-mesh-tray:
  Installed: 1.0.0
  Candidate: 1.10.0
  Version table:
     1.10.0 500
        500 file:/srv/repo ./ Packages
 *** 1.0.0 100
        100 /var/lib/dpkg/status
OUT
)";

TEST_F(ApplicationUpdateAvailabilityTest, AptCandidateComparedByDpkg) {
  tool("apt-cache", kPolicyWithCandidate);
  // The real dpkg-query knows no such package here, so the caller's version is compared.
  auto result = check(InstallOwner::LinuxDeb, "1.9.0");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->latest_version, "1.10.0");
  EXPECT_EQ(result->answer, UpdateAnswer::yes);  // 1.10.0 > 1.9.0 as Debian versions, not as text
  EXPECT_EQ(result->latest_build, "");
  EXPECT_EQ(result->freshness, UpdateFreshness::fresh);

  result = check(InstallOwner::LinuxDeb, "1.10.0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->answer, UpdateAnswer::no);
  EXPECT_EQ(result->latest_build, "hint-build");

  // An installed version from dpkg-query wins over the caller's.
  tool("dpkg-query", "printf ' 2.0.0\\n'");
  result = check(InstallOwner::LinuxDeb, "1.0.0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->answer, UpdateAnswer::no);

  age_lists(86400 + 60);
  EXPECT_EQ(check(InstallOwner::LinuxDeb)->freshness, UpdateFreshness::stale);
  age_lists(-3600);  // in the future
  EXPECT_EQ(check(InstallOwner::LinuxDeb)->freshness, UpdateFreshness::stale);
  std::filesystem::remove_all(platform.apt_lists_dir);
  EXPECT_FALSE(apt_lists_fresh());
}

TEST_F(ApplicationUpdateAvailabilityTest, AptFailures) {
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"printf 'quill-mesh-tray:\\n  Installed: (none)\\n  Candidate: (none)\\n'", "APT has no Quillmesh candidate"},
      {"printf 'quill-mesh-tray:\\n  Candidate:   \\n'", "APT has no Quillmesh candidate"},
      {"printf ''", "APT has no Quillmesh candidate"},
      {"echo 'E: broken' >&2; exit 100", "APT could not check Quillmesh"},
  };
  for (const auto& c : cases) {
    tool("apt-cache", c.script);
    const auto result = check(InstallOwner::LinuxDeb);
    ASSERT_FALSE(result) << c.script;
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ApplicationUpdateAvailabilityTest, DnfCheckUpdateExitCodes) {
  tool("dnf",
       "printf '\\nquill-mesh-tray-extra.x86_64  9.9.9-1  updates\\r\\nquill-mesh-tray.x86_64   2.4.1-1   "
       "updates\\r\\n'; "
       "exit 100");
  auto result = check(InstallOwner::LinuxRpm);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->latest_version, "2.4.1-1");
  EXPECT_EQ(result->answer, UpdateAnswer::yes);

  tool("dnf", "exit 0");
  result = check(InstallOwner::LinuxRpm, "1.0.0");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->latest_version, "1.0.0");
  EXPECT_EQ(result->answer, UpdateAnswer::no);

  tool("dnf", "exit 1");
  EXPECT_EQ(check(InstallOwner::LinuxRpm).error(), "DNF could not check Quillmesh");
  tool("dnf", "kill -TERM $$");
  EXPECT_EQ(check(InstallOwner::LinuxRpm).error(), "DNF could not check Quillmesh");
  tool("dnf", "echo 'quill-mesh-tray-extra.x86_64 1.0 x'; exit 100");
  EXPECT_EQ(check(InstallOwner::LinuxRpm).error(), "DNF reported an update without a version");
  std::filesystem::remove(sandbox.path("bin/dnf"));
  sandbox.set_env("PATH", sandbox.path("bin"));
  EXPECT_EQ(check(InstallOwner::LinuxRpm).error(), "could not query DNF: No such file or directory");
}

TEST_F(ApplicationUpdateAvailabilityTest, HomebrewWithAnUnreachableReleaseFeed) {
  // The record's brew must be the one the metadata names; point it at a stand-in.
  auto record = record_of(InstallOwner::MacosHomebrew);
  const std::string prefix = sandbox.path("brew");
  record.homebrew =
      HomebrewInstallation{prefix, prefix + "/bin/brew", prefix + "/bin/quillmesh", "halvorn-labs/tap", "quillmesh"};
  const auto write_brew = [&](const std::string& body) {
    const std::string path = sandbox.write("brew/bin/brew", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  };
  const auto trust = application_update_trust_for(record, true);
  const auto run = [&] { return check_application_update_availability(record, trust, "1.0.0", "", ""); };

  write_brew(R"(echo '{"formulae":[],"casks":[{"name":"quillmesh","current_version":"1.3.0"}]}')");
  auto result = run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->latest_version, "1.3.0");
  EXPECT_EQ(result->answer, UpdateAnswer::yes);
  EXPECT_EQ(result->freshness, UpdateFreshness::fresh);

  write_brew(R"(echo '{"formulae":[],"casks":[]}')");
  result = run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->latest_version, "1.0.0");
  EXPECT_EQ(result->answer, UpdateAnswer::no);

  write_brew("echo 'not json'");
  EXPECT_EQ(run().error(), "Homebrew returned malformed update data");
  write_brew("exit 1");
  EXPECT_EQ(run().error(), "Homebrew could not check the Quillmesh Cask");
  // The refresh flag decides the auto-update variables the child sees.
  write_brew(
      "echo "
      "\"{\\\"casks\\\":[{\\\"current_version\\\":\\\"${HOMEBREW_NO_AUTO_UPDATE:-x}${HOMEBREW_AUTO_UPDATE_SECS:-y}\\\"}"
      "]}\"");
  sandbox.set_env("HOMEBREW_NO_AUTO_UPDATE", "1");
  EXPECT_EQ(probe_homebrew_update(*record.homebrew, "1.0.0", true).value(), "x21600");
  EXPECT_EQ(probe_homebrew_update(*record.homebrew, "1.0.0", false).value(), "1y");
  record.homebrew.reset();
  EXPECT_FALSE(run());
}

TEST_F(ApplicationUpdateAvailabilityTest, OwnersWithoutAPackageManager) {
  // Standalone: the caller's hints, left to the caller's comparison.
  auto result = check(InstallOwner::Standalone);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->latest_version, "hint");
  EXPECT_EQ(result->latest_build, "hint-build");
  EXPECT_EQ(result->answer, UpdateAnswer::open);
  const auto standalone = record_of(InstallOwner::Standalone);
  EXPECT_EQ(
      check_application_update_availability(standalone, application_update_trust_for(standalone, true), "1", "", "")
          ->latest_version,
      "");

  EXPECT_EQ(check(InstallOwner::WindowsNsis).error(), "the installation owner does not match this platform");
  EXPECT_EQ(
      check_application_update_availability(std::nullopt, application_update_trust_for(standalone, true), "1", "", "")
          .error(),
      "the installation owner is unavailable");

  // AppImage: the managed package's format picks the asset, the signed feed answers.
  std::vector<std::string> asked;
  platform.verify_managed_linux_package = [] { return std::string("appimage"); };
  platform.fetch_application_update_manifest = [&](std::string_view os, std::string_view arch, std::string_view format,
                                                   std::string_view asset, std::string_view channel) {
    asked = {std::string(os), std::string(arch), std::string(format), std::string(asset), std::string(channel)};
    return std::expected<ApplicationReleaseIdentity, std::string>(ApplicationReleaseIdentity{"1.4.0", "ccc"});
  };
  ScopedApplicationUpdatePlatform feed(platform);
  result = check(InstallOwner::LinuxAppimage);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->latest_version, "1.4.0");
  EXPECT_EQ(result->latest_build, "ccc");
  EXPECT_EQ(result->answer, UpdateAnswer::open);
  ASSERT_EQ(asked.size(), 5U);
  EXPECT_EQ(asked[0], "linux");
  EXPECT_EQ(asked[2], "appimage");
  EXPECT_EQ(asked[4], "stable");
  const auto appimage = record_of(InstallOwner::LinuxAppimage);
  EXPECT_EQ(check_application_update_availability(appimage, application_update_trust_for(appimage, false), "1", "", "")
                .error(),
            "the signed AppImage updater is not ready on this build");
}

TEST_F(ApplicationUpdateAvailabilityTest, HomebrewTapBehindThePublicFeed) {
  auto started = testing::ServiceDouble::start();
  ASSERT_TRUE(started) << started.error();
  auto service = std::move(*started);
  std::string feed_body = "1.2.3\n";
  std::mutex mutex;
  service->route("GET", "/tray/releases/latest/download/VERSION", [&](const testing::DoubleRequest&) {
    const std::lock_guard lock(mutex);
    return testing::DoubleResponse::text(200, feed_body, "text/plain");
  });
  platform.public_release_origin = service->base_url();
  ScopedApplicationUpdatePlatform feed(platform);

  auto record = record_of(InstallOwner::MacosHomebrew);
  const std::string prefix = sandbox.path("brew");
  record.homebrew =
      HomebrewInstallation{prefix, prefix + "/bin/brew", prefix + "/bin/quillmesh", "halvorn-labs/tap", "quillmesh"};
  // The cask stays at 1.2.2 however often the tap is refreshed; "update" is logged.
  const std::string brew =
      sandbox.write("brew/bin/brew",
                    "#!/bin/sh\necho \"$1 ${HOMEBREW_NO_AUTO_UPDATE:-}\" >> \"" + sandbox.path("brew.log") +
                        "\"\n[ \"$1\" = outdated ] && echo '{\"casks\":[{\"current_version\":\"1.2.2\"}]}'\nexit 0\n");
  ::chmod(brew.c_str(), 0755);
  const auto trust = application_update_trust_for(record, true);
  auto result = check_application_update_availability(record, trust, "1.2.2", "", "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->latest_version, "1.2.3");
  EXPECT_EQ(result->answer, UpdateAnswer::yes);
  EXPECT_EQ(result->freshness, UpdateFreshness::stale);
  EXPECT_EQ(sandbox.read("brew.log"), "outdated \nupdate 1\noutdated 1\n");

  // A feed version with a space inside is invalid: the cask's answer stands.
  {
    const std::lock_guard lock(mutex);
    feed_body = "1.2 .3\n";
  }
  result = check_application_update_availability(record, trust, "1.2.2", "", "");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->latest_version, "1.2.2");
  EXPECT_EQ(result->answer, UpdateAnswer::no);
  EXPECT_EQ(result->freshness, UpdateFreshness::fresh);
}

// The system's own services: the relaunch check and the journal-based recovery.
class ApplicationUpdatePlatformProcess : public testing::SandboxTest {};

TEST_F(ApplicationUpdatePlatformProcess, RelaunchNeedsOneReleaseAndAnExecutable) {
  const auto platform = system_application_update_platform();
  InstallationRecord record = record_of(InstallOwner::LinuxAppimage);
  TrayProvenance tray;
  tray.version = "v1.0.0";  // the same version as the record's 1.0.0
  tray.build_sha = record.build_sha;
  tray.os = "linux";
  tray.executable = sandbox.path("missing/quillmesh-tray");
  struct Case {
    std::string name;
    std::function<void(InstallationRecord&, TrayProvenance&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other build", [](auto&, auto& t) { t.build_sha = "other"; },
       "the installation owner and installed application identities do not agree"},
      {"other version", [](auto&, auto& t) { t.version = "1.0.1"; },
       "the installation owner and installed application identities do not agree"},
      {"no executable", [](auto&, auto&) {}, "the verified Linux application path is inconsistent"},
      {"relative executable", [](auto&, auto& t) { t.executable = "quillmesh-tray"; },
       "the verified Linux application path is inconsistent"},
      {"a record of another platform", [](auto&, auto& t) { t.os = "macos"; },
       "the verified Linux application path is inconsistent"},
      {"standalone", [](auto& r, auto&) { r.owner = InstallOwner::Standalone; },
       "standalone does not expose a desktop application restart target"},
  };
  for (const auto& c : cases) {
    InstallationRecord r = record;
    TrayProvenance t = tray;
    c.change(r, t);
    const auto result = platform.verify_installed_application(r, t);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }

  // A good pair starts the application detached with the unattended flag.
  const std::string marker = sandbox.path("launched");
  tray.executable = sandbox.write("opt/quillmesh-tray", "#!/bin/sh\necho \"$@\" > \"" + marker + ".tmp\"; mv \"" +
                                                            marker + ".tmp\" \"" + marker + "\"\n");
  ::chmod(tray.executable.c_str(), 0755);
  {
    // Its own platform only, even with the program in place.
    TrayProvenance other = tray;
    other.os = "macos";
    EXPECT_FALSE(platform.verify_installed_application(record, other));
  }
  ASSERT_TRUE(platform.verify_installed_application(record, tray));
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sandbox.read("launched"), "--quillmesh-unattended-launch\n");
}

TEST_F(ApplicationUpdatePlatformProcess, JournalBlocksUntilRecovered) {
  const auto platform = system_application_update_platform();
  EXPECT_FALSE(platform.transaction_exists());
  auto recovered = platform.recover();
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->has_value());
  sandbox.write("state/application-updates/transaction/transaction.json", "{}");
  EXPECT_TRUE(platform.transaction_exists());
  EXPECT_FALSE(platform.recover());
}

TEST(ParseDnfUpdateVersion, FirstQualifyingLine) {
  EXPECT_EQ(parse_dnf_update_version("quill-mesh-tray.x86_64 2.4.1-1 updates\n"), "2.4.1-1");
  EXPECT_EQ(parse_dnf_update_version("quill-mesh-tray.noarch\t3.0\r\nquill-mesh-tray.x86_64 4.0\n"), "3.0");
  EXPECT_EQ(parse_dnf_update_version("quill-mesh-tray.x86_64\n"), std::nullopt);
  EXPECT_EQ(parse_dnf_update_version("quill-mesh-tray 1.0 updates\n"), std::nullopt);
  EXPECT_EQ(parse_dnf_update_version(""), std::nullopt);
}

// The update check's read of the signed feed names the feed and why it
// could not be read, in its one sentence with nothing else on standard
// error; a feed that never answers ends within a feed read's time.
TEST(ApplicationUpdateFeedCheck, AFeedThatAnswers404OrNothingIsNamed) {
  testing::Sandbox sandbox;
  auto service = testing::ServiceDouble::start();
  ASSERT_TRUE(service) << service.error();
  std::filesystem::create_directories(sandbox.path("tmp"));
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  const std::string base = (*service)->base_url() + "/tray";
  sandbox.set_env("QM_TRAY_BASE_URL", base);
  // The answered read gets a minute, which it never needs; the hung one below
  // a second, which it waits out.
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "60");
  const ApplicationUpdatePlatform platform = system_application_update_platform();
  const auto check = [&] {
    return platform.fetch_application_update_manifest("linux", "x86_64", "appimage",
                                                      "Quillmesh-Tray-linux-x86_64.AppImage", "stable");
  };
  const std::string named = "could not read the release feed " + base + "/APPLICATION-UPDATE.json: ";
  ::testing::internal::CaptureStderr();
  const auto missing = check();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), named + "The requested URL returned error: 404");

  (*service)->set_hung(true);
  sandbox.set_env("QM_TRAY_DOWNLOAD_TIMEOUT", "1");
  ::testing::internal::CaptureStderr();
  const auto hung = check();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with(named)) << hung.error();
  EXPECT_NE(hung.error().find("timed out"), std::string::npos) << hung.error();
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("tmp"))) ADD_FAILURE() << entry.path();
}

// A mirror without the signed manifest is read only when the user allowed
// unsigned mirrors, as the install and the update allow them: its VERSION
// names the latest release, so the check agrees with what 'update' compares.
TEST(ApplicationUpdateFeedCheck, AnAllowedUnsignedMirrorNamesItsVersion) {
  testing::Sandbox sandbox;
  std::filesystem::create_directories(sandbox.path("tmp"));
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  sandbox.write("feed/VERSION", "0.5.92\n");
  const std::string base = "file://" + sandbox.path("feed");
  sandbox.set_env("QM_TRAY_BASE_URL", base);
  const ApplicationUpdatePlatform platform = system_application_update_platform();
  const auto check = [&] {
    return platform.fetch_application_update_manifest("linux", "x86_64", "appimage",
                                                      "Quillmesh-Tray-linux-x86_64.AppImage", "stable");
  };
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::nullopt);
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("could not read the release feed " + base + "/APPLICATION-UPDATE.json: "))
      << refused.error();
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::string("1"));
  const auto allowed = check();
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->version, "0.5.92");
  EXPECT_EQ(allowed->build_sha, "");
  // A VERSION that names no release is no answer either.
  sandbox.write("feed/VERSION", "<html>\n");
  EXPECT_FALSE(check());
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("tmp"))) ADD_FAILURE() << entry.path();
}

}  // namespace
}  // namespace qm
