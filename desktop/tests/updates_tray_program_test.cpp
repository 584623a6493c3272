// The built quillmesh-tray under a display and a session bus, with a
// stand-in command-line program: an available application update is taken
// at the safe point, handed to the update helper, and the tray exits with
// code 0 while the helper runs on; the next start does not exit again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/tests/display_needs.hpp"
#include "desktop/tests/fake_status_watcher.hpp"
#include "desktop/tests/notification_service.hpp"
#include "desktop/tests/update_cli_stand_in.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using namespace std::chrono_literals;

class TrayUpdates : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_FAIL() << qm::tray::testing::kNoSessionBus;
    // A tray host on the bus: without one the tray opens its window, whose
    // page then holds the tray, and an update is never applied automatically
    // while the window holds it.
    watcher.emplace();
    sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
    sandbox.set_env("XDG_DATA_HOME", sandbox.path("data"));
    sandbox.set_env("XDG_CACHE_HOME", sandbox.path("cache"));
    // Nothing listens there: the reachability watcher stays quiet.
    sandbox.set_env("QM_TRAY_TEST_APP_HOST", "127.0.0.1");
    const std::string status =
        std::string(R"({"schema":1,"installation_owner":"linux-appimage","update_mechanism":"app-owned-updater",)") +
        R"("update_action_kind":"apply-automatically","freshness":"fresh","installed_version":"%s",)" +
        R"("installed_build_sha":"%s","latest_version":"%s","latest_build_sha":"%s","update_available":%s,)" +
        R"("automatic_apply_supported":true,"application_updates_enabled":true,"check_supported":true,)" +
        R"("automatic_apply_default":true,"automatic_apply_setting_visible":true,)" +
        R"("application_updates_recorded":true,"default_enabled_notice":false,)" +
        R"("checked_at":"2026-12-16T10:00:00Z","health":"ok"})";
    testing::install_update_cli_stand_in(
        sandbox, "RUNNING='" + app_version() + "'\nBUILD='" + app_build_sha() + "'\nSTATUS='" + status + "'\n" + R"(
echo "$*" >> "$STATE/cli-calls"
case "$1 $2" in
"skills list")
  echo $$ > "$STATE/skills-listed"
  echo "error: the service is offline" >&2
  exit 1 ;;
"update status")
  # Answer once the supervisor has a skills status, so the safe point can say
  # yes: the listing has answered and the tray has reaped it, which it does as
  # it reads the answer, and a second more has passed (a deferred update waits
  # for the next check, hours later).
  i=0
  while [ ! -s "$STATE/skills-listed" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i + 1)); done
  listing=$(cat "$STATE/skills-listed")
  while [ -e "/proc/$listing" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i + 1)); done
  sleep 1
  if [ -e "$STATE/up-to-date" ]; then
    printf "$STATUS" "$RUNNING" "$BUILD" "$RUNNING" "$BUILD" false
  else
    printf "$STATUS" "$RUNNING" "$BUILD" "99.0.0" "ffffffffffffffffffffffffffffffffffffffff" true
  fi ;;
"update apply")
  mkdir -p "$STATE/application-updates/transaction"
  printf '{"schema":1,"helper_pid":%d}' $$ > "$STATE/application-updates/transaction/transaction.json"
  tray=$PPID
  while kill -0 "$tray" 2>/dev/null; do sleep 0.1; done
  echo "the tray has gone" > "$STATE/helper-outlived-tray" ;;
*)
  exit 1 ;;
esac
)");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t start_tray(const std::string& log) {
    ProcessSpec spec;
    spec.program = QM_TRAY_PROGRAM;
    spec.args = {"--quillmesh-unattended-launch"};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stderr_file = sandbox.path(log);
    return start_process(spec).value_or(-1);
  }

  // The tray's exit status once it has ended within `limit`; none otherwise.
  std::optional<int> wait_exit(std::chrono::seconds limit) {
    int status = 0;
    const bool ended = qm::testing::wait_until(
        [&] {
          const pid_t r = ::waitpid(pid, &status, WNOHANG);
          return r == pid;
        },
        limit);
    if (!ended) return std::nullopt;
    pid = -1;
    return status;
  }

  json::Value state() {
    auto parsed = json::parse(sandbox.read("state/application-updates/state.json"));
    return parsed ? *parsed : json::Value();
  }

  std::optional<testing::FakeWatcher> watcher;
  qm::testing::Sandbox sandbox;
  pid_t pid = -1;
};

TEST_F(TrayUpdates, AnUpdateIsAppliedAtTheSafePointAndTheTrayExitsForTheRestart) {
  testing::StandInService notifications(true, false);
  pid = start_tray("tray.out");
  ASSERT_GT(pid, 0);
  const auto status = wait_exit(240s);
  ASSERT_TRUE(status.has_value()) << sandbox.read("tray.out") << sandbox.read("state/cli-calls");
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << sandbox.read("tray.out");

  const json::Value handed = state();
  ASSERT_TRUE(handed.is_object()) << sandbox.read("state/application-updates/state.json");
  EXPECT_EQ(handed.find("health")->as_string(), "restarting-for-update");
  EXPECT_EQ(handed.find("latest_version")->as_string(), "99.0.0");
  EXPECT_TRUE(handed.find("update_available")->as_bool());
  EXPECT_EQ(handed.find("running_version")->as_string(), app_version());
  const std::string calls = sandbox.read("state/cli-calls");
  const auto asked = calls.find("update status --json --initialize-default\n");
  ASSERT_NE(asked, std::string::npos) << calls;
  EXPECT_NE(calls.find("update apply\n", asked), std::string::npos) << calls;
  // The helper was left to run: it notices the tray is gone.
  EXPECT_TRUE(qm::testing::wait_until([&] { return !sandbox.read("state/helper-outlived-tray").empty(); }, 60s));

  // The next start begins from the stored state without exiting again; its
  // check finds the new release running.
  sandbox.write("state/up-to-date", "");
  pid = start_tray("tray-again.out");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        const json::Value now = state();
        return now.is_object() && now.find("health")->as_string() == "ok";
      },
      240s))
      << sandbox.read("tray-again.out");
  EXPECT_FALSE(wait_exit(1s).has_value()) << sandbox.read("tray-again.out");
  EXPECT_EQ(state().find("version_relationship")->as_string(), "up-to-date");
}

// A packaged tray whose `quillmesh` is of another build, refuses the
// installation (as it does for a state directory outside the default one), or
// is missing altogether does not start: one error line and exit status 1, not
// an internal fault with an abort, and no installation step after the refusal.
// The state directory is the sandbox's own, not the default one.
TEST_F(TrayUpdates, APackagedToolkitThatRefusesStopsTheStartUpWithAnErrorLine) {
  const std::string other(40, 'e');
  const std::string identity = "printf '{\"version\":\"" + app_version() + "\",\"build\":\"" + app_build_sha() + "\"}'";
  const std::string refusal = "refusing unsafe residual-state target " + sandbox.state_dir() +
                              "; fresh-install cleanup can recursively remove only the platform default";
  struct Case {
    const char* name;
    std::optional<std::string> program;  // none: nothing beside the tray
    std::string message;
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"another build", "printf '{\"version\":\"" + app_version() + "\",\"build\":\"" + other + "\"}'",
       "the bundled toolkit identity does not match the desktop (expected version " + app_version() + ", build " +
           app_build_sha() + "; found version " + app_version() + ", build " + other + ")",
       "version --json\n"},
      {"the preparation refuses",
       "case \"$1 $2\" in\n\"version --json\") " + identity +
           " ;;\n*) printf '{\"ok\":false,\"error\":{\"message\":\"" + refusal + "\"}}'; exit 1 ;;\nesac",
       refusal, "version --json\ninstallation prepare-desktop-install\n"},
      {"no program beside the tray", std::nullopt, "the desktop package does not contain quillmesh", ""},
  };
  // No development marker: this is a package.
  std::filesystem::remove(sandbox.path("state/dev-cli.json"));
  for (const auto& c : cases) {
    std::filesystem::remove_all(sandbox.path("app"));
    std::filesystem::remove(sandbox.path("packaged-calls"));
    std::filesystem::create_directories(sandbox.path("app"));
    const std::string tray = sandbox.path("app/quillmesh-tray");
    std::error_code linked;
    std::filesystem::create_hard_link(QM_TRAY_PROGRAM, tray, linked);
    if (linked) std::filesystem::copy_file(QM_TRAY_PROGRAM, tray);
    if (c.program) {
      const std::string packaged =
          sandbox.write("app/quillmesh",
                        "#!/bin/sh\necho \"$1 $2\" >> '" + sandbox.path("packaged-calls") + "'\n" + *c.program + "\n");
      ::chmod(packaged.c_str(), 0755);
    }
    ProcessSpec spec;
    spec.program = tray;
    spec.args = {"--quillmesh-unattended-launch"};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stderr_file = sandbox.path("tray.out");
    pid = start_process(spec).value_or(-1);
    ASSERT_GT(pid, 0) << c.name;
    const auto status = wait_exit(120s);
    const std::string out = sandbox.read("tray.out");
    ASSERT_TRUE(status.has_value()) << c.name << "\n" << out;
    EXPECT_TRUE(WIFEXITED(*status)) << c.name << " ended by signal " << WTERMSIG(*status) << "\n" << out;
    EXPECT_EQ(WEXITSTATUS(*status), 1) << c.name << "\n" << out;
    EXPECT_NE(out.find("[quillmesh-tray] error while building Quillmesh tray: " + c.message + "\n"), std::string::npos)
        << c.name << "\n"
        << out;
    EXPECT_EQ(out.find("code=Panic"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(out.find("fatal internal error"), std::string::npos) << c.name << "\n" << out;
    EXPECT_EQ(sandbox.read("packaged-calls"), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace qm::tray
