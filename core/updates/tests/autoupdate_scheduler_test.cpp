/*
 * Drives installing, removing and querying the automatic-update schedule through fake systemctl
 * and launchctl scripts in a sandbox. The fixture points the code at those scripts and at sandbox
 * directories through environment variables, and a test changes a variable to pick another
 * scheduler or to make a command fail. Results are judged from three sides: the text collected in
 * SchedulerOutput, the files on disk, and calls.log, which holds the control commands in the order
 * they ran. The rendered texts matter twice, since removal recognises its own files by comparing
 * their whole content with freshly rendered text.
 */
#include "core/updates/autoupdate_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// A sandbox whose scheduler control programs are shell scripts that log their
// arguments and fail for the commands listed in FAKE_FAIL (substrings).
class AutoupdateScheduler : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The script logs before it decides to fail, so a failed command still shows up in calls.log.
    // The shell splits FAKE_FAIL at whitespace and looks for each word anywhere in the joined
    // arguments; with no words the loop body never runs. The inactive reply has a carriage return
    // and a second line on purpose, so that the state query has something to trim.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$(basename \"$0\") $*\" >> \"" +
        sandbox.path("calls.log") +
        "\"\n"
        "for f in $FAKE_FAIL; do case \"$*\" in *\"$f\"*) exit 1;; esac; done\n"
        "case \"$*\" in *is-enabled*) echo enabled;; *is-active*) printf 'inactive\\r\\nmore\\n';; esac\n"
        "exit 0\n";
    // Both names get the same script; basename of $0 tells them apart in the log. The mode change
    // is needed because the file has to be executable to be started as a program.
    for (const char* name : {"systemctl", "launchctl"}) {
      const std::string path = sandbox.write(std::string("bin/") + name, script);
      ::chmod(path.c_str(), 0755);
    }
    sandbox.set_env("QM_SYSTEMCTL", sandbox.path("bin/systemctl"));
    sandbox.set_env("QM_LAUNCHCTL", sandbox.path("bin/launchctl"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.path("local bin"));
    // Forces the scheduler choice, so the tests give the same result on a host without systemd.
    // The cron and launchd tests override it.
    sandbox.set_env("QM_SCHEDULER", std::string("systemd"));
    sandbox.set_env("FAKE_FAIL", std::string());
    // Taken after QM_LOCAL_BIN is set. Tests that later put an executable into the local bin
    // directory ask again, so that the text they expect names the same path as the text that gets
    // installed.
    program = autoupdate_program();
  }
  // The log grows through the whole test, so an expected value has to include the calls of earlier
  // steps as well.
  std::string calls() const { return sandbox.read("calls.log"); }
  std::string program;
};

// Exact text is required, not just equivalent units: a file whose content differs from the
// rendered text counts as unowned at removal. Changing a legacy text here would strand files that
// were installed with it.
TEST_F(AutoupdateScheduler, TimerTextsAreExact) {
  EXPECT_EQ(current_timer_text("30m"),
            "[Unit]\nDescription=Quillmesh automatic-update timer\n\n[Timer]\nOnBootSec=5m\nOnUnitActiveSec=30m\n"
            "Persistent=true\n\n[Install]\nWantedBy=timers.target\n");
  // The legacy texts differ from the current ones in the description and in the command, which is
  // "autoupdate run" instead of "__autoupdate-run".
  EXPECT_EQ(legacy_timer_text("2h"),
            "[Unit]\nDescription=Quillmesh Knackhouse autoupdate timer\n\n[Timer]\nOnBootSec=5m\n"
            "OnUnitActiveSec=2h\nPersistent=true\n\n[Install]\nWantedBy=timers.target\n");
  EXPECT_EQ(legacy_service_text("/u/q").value(),
            "[Unit]\nDescription=Quillmesh Knackhouse autoupdate (quillmesh autoupdate run)\n\n[Service]\n"
            "Type=oneshot\nExecStart=\"/u/q\" autoupdate run\n");
  const std::string legacy = legacy_plist_text("/u/q", "1m").value();
  EXPECT_NE(legacy.find("    <string>/u/q</string>\n    <string>autoupdate</string>\n    <string>run</string>\n"),
            std::string::npos);
  // launchd counts in seconds, so "1m" becomes 60.
  EXPECT_NE(legacy.find("<integer>60</integer>"), std::string::npos);
  // A plist needs a number of seconds, so an interval that gives none yields no text. The timer
  // renderer has no such check: it puts the interval string in as it stands.
  EXPECT_FALSE(current_plist_text("/u/q", "").has_value());
  // A line break in the path would end the ExecStart line and let the rest of the path act as a
  // directive of its own, so no unit is rendered.
  EXPECT_FALSE(current_service_text("/u/q\nExecStartPre=/bin/evil").has_value());
}

TEST_F(AutoupdateScheduler, InstalledUnitsVerifyWithSystemd) {
  if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  ::chmod(sandbox.write("local bin/quillmesh", "#!/bin/sh\n").c_str(), 0755);
  // Asked again now that the executable exists: systemd-analyze verify also complains about a
  // command it cannot find, so the unit must name a real program. The directory name has a space,
  // which puts the quoting to the test too.
  program = autoupdate_program();
  SchedulerOutput out;
  ASSERT_TRUE(install_scheduler_entry("45m", false, out)) << out.stderr_text;
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.timer"), current_timer_text("45m"));
  ProcessSpec spec;
  spec.program = "systemd-analyze";
  // The timer names no unit, so systemd pairs it with the service of the same base name; both
  // files are passed so that the pair is checked together.
  spec.args = {"verify", sandbox.path("units/quillmesh-autoupdate.service"),
               sandbox.path("units/quillmesh-autoupdate.timer")};
  const auto r = run_process(spec);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success()) << r->out << r->err;
}

TEST_F(AutoupdateScheduler, SystemdInstallWritesEnablesAndReports) {
  SchedulerOutput out;
  ASSERT_TRUE(install_scheduler_entry("30m", false, out)) << out.stderr_text;
  const std::string service = sandbox.path("units/quillmesh-autoupdate.service");
  const std::string timer = sandbox.path("units/quillmesh-autoupdate.timer");
  EXPECT_EQ(out.stdout_text, "  scheduler: systemd\n  interval:  30m\n  command:   " + program +
                                 " __autoupdate-run\n\n  ok   wrote " + service + "\n  ok   wrote " + timer +
                                 "\n  ok   enabled quillmesh-autoupdate.timer (systemd user timer, every 30m)\n");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.service"), current_service_text(program).value());
  // The order matters: the first call finds out whether a user session answers, daemon-reload
  // makes systemd read the new files, and only then can the timer be enabled by name.
  EXPECT_EQ(calls(),
            "systemctl --user show-environment\nsystemctl --user daemon-reload\n"
            "systemctl --user enable --now quillmesh-autoupdate.timer\n");
}

// Each case breaks one step of an installation and states how far it got. A failure in a control
// command after the files were written leaves them in place, as the last column shows.
TEST_F(AutoupdateScheduler, InstallFailures) {
  struct Case {
    const char* name;
    const char* interval;
    // Word for FAKE_FAIL. "enable" occurs in neither "show-environment" nor "daemon-reload", so in
    // that case the two earlier commands still succeed.
    const char* fail;
    bool dry_run;
    const char* stderr_part;
    bool writes;
  };
  // "4m" is well formed but refused all the same, so installation is stricter than the interval
  // parser. The session case runs as a dry run to show that the session is checked even when
  // nothing would be written.
  const Case cases[] = {
      {"bad interval", "4m", "", false, "error: the stored automatic-update interval is invalid.\n", false},
      {"empty interval", "", "", false, "error: the stored automatic-update interval is invalid.\n", false},
      {"no user session", "30m", "show-environment", true,
       "error: no systemd user session is reachable (headless SSH without lingering?).\n"
       "         Enable lingering so user timers run without an active login:\n",
       false},
      {"reload", "30m", "daemon-reload", false, "error: systemctl --user daemon-reload failed.\n", true},
      {"enable", "30m", "enable", false, "error: could not enable quillmesh-autoupdate.timer.\n", true},
  };
  for (const auto& c : cases) {
    // Without this, a timer left by one case would be taken for a write by the next.
    std::filesystem::remove_all(sandbox.path("units"));
    sandbox.set_env("FAKE_FAIL", std::string(c.fail));
    SchedulerOutput out;
    EXPECT_FALSE(install_scheduler_entry(c.interval, c.dry_run, out)) << c.name;
    EXPECT_NE(out.stderr_text.find(c.stderr_part), std::string::npos) << c.name << ": " << out.stderr_text;
    EXPECT_EQ(std::filesystem::exists(sandbox.path("units/quillmesh-autoupdate.timer")), c.writes) << c.name;
  }
}

TEST_F(AutoupdateScheduler, UnitDirectoryThatCannotBeCreated) {
  // A regular file stands where a parent directory is needed, so creating the directory fails
  // whatever the user's permissions. The error names the service file because that is the first of
  // the two to be written.
  sandbox.write("blocker", "file");
  sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("blocker/units"));
  SchedulerOutput out;
  EXPECT_FALSE(install_scheduler_entry("30m", false, out));
  EXPECT_EQ(out.stderr_text,
            "error: could not write " + sandbox.path("blocker/units/quillmesh-autoupdate.service") + "\n");
}

TEST_F(AutoupdateScheduler, DryRunWritesNothing) {
  SchedulerOutput out;
  EXPECT_TRUE(install_scheduler_entry("30m", true, out));
  EXPECT_NE(
      out.stdout_text.find("  [dry-run] would write " + sandbox.path("units/quillmesh-autoupdate.service") + " and " +
                           sandbox.path("units/quillmesh-autoupdate.timer") + ", then enable the timer\n"),
      std::string::npos);
  // Not even the directory is created, and of the three systemctl commands just the harmless
  // session query runs.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("units")));
  EXPECT_EQ(calls(), "systemctl --user show-environment\n");
}

TEST_F(AutoupdateScheduler, CrontabFallback) {
  sandbox.set_env("QM_SCHEDULER", std::string("cron"));
  // The apostrophe makes the suggested crontab line depend on correct shell quoting.
  sandbox.set_env("QM_LOCAL_BIN", sandbox.path("it's"));
  ::chmod(sandbox.write("it's/quillmesh", "#!/bin/sh\n").c_str(), 0755);
  program = autoupdate_program();
  struct Case {
    const char* interval;
    const char* schedule;
  };
  for (const Case& c : {Case{"45m", "*/45 * * * *"}, Case{"90m", "0 */1 * * *"}, Case{"3h", "0 */3 * * *"}}) {
    for (bool dry_run : {false, true}) {
      SchedulerOutput out;
      // With cron nothing is installed; the user gets a line to add by hand. That counts as
      // failure in a dry run too, with the same text.
      EXPECT_FALSE(install_scheduler_entry(c.interval, dry_run, out));
      EXPECT_EQ(out.stdout_text, "  scheduler: cron\n  interval:  " + std::string(c.interval) +
                                     "\n  command:   " + program + " __autoupdate-run\n\n");
      // Inside single quotes the shell has no escape, so the quote is closed, an escaped
      // apostrophe added and the quote reopened: it's becomes 'it'\''s'.
      std::string quoted = program;
      quoted.replace(quoted.find('\''), 1, "'\\''");
      EXPECT_EQ(out.stderr_text,
                "error: no supported user scheduler on this machine (need a systemd user session or launchd).\n"
                "         You can still schedule the refresh yourself \xE2\x80\x94 e.g. this crontab line:\n"
                "           " +
                    std::string(c.schedule) + " '" + quoted + "' __autoupdate-run\n");
    }
  }
}

TEST_F(AutoupdateScheduler, LaunchdBootstrapFallsBackToLoad) {
  sandbox.set_env("QM_SCHEDULER", std::string("launchd"));
  // Matches the bootstrap command but not bootout, so just the middle step fails and the older
  // "load -w" has to take over.
  sandbox.set_env("FAKE_FAIL", std::string("bootstrap"));
  SchedulerOutput out;
  ASSERT_TRUE(install_scheduler_entry("30m", false, out)) << out.stderr_text;
  const std::string plist = sandbox.path("agents/com.quillmesh.autoupdate.plist");
  EXPECT_NE(out.stdout_text.find("  ok   loaded com.quillmesh.autoupdate via launchctl load -w (every 30m)\n"),
            std::string::npos);
  EXPECT_EQ(sandbox.read("agents/com.quillmesh.autoupdate.plist"), current_plist_text(program, "30m").value());
  const std::string uid = std::to_string(::getuid());
  // An agent already loaded under this label is booted out first. The failed bootstrap is in the
  // log as well, which proves that it was tried before load.
  EXPECT_EQ(calls(), "launchctl bootout gui/" + uid + "/com.quillmesh.autoupdate\nlaunchctl bootstrap gui/" + uid +
                         " " + plist + "\nlaunchctl load -w " + plist + "\n");
}

// Which files removal takes: whole-content ownership only.
TEST_F(AutoupdateScheduler, RemovalOwnershipTable) {
  struct Case {
    const char* name;
    std::string service;
    std::string timer;
    bool service_removed;
    bool timer_removed;
  };
  const std::string current_service = current_service_text(program).value();
  // Each file is judged by itself. One added line is enough to disown the service, and a timer
  // rendered for 10m does not match the stored 30m. A service for another program is kept, while
  // its timer goes, because the timer text does not mention the program.
  const Case cases[] = {
      {"current", current_service, current_timer_text("30m"), true, true},
      {"legacy", legacy_service_text(program).value(), legacy_timer_text("30m"), true, true},
      {"edited service", current_service + "# mine\n", current_timer_text("30m"), false, true},
      {"interval mismatch", current_service, current_timer_text("10m"), true, false},
      {"other program", current_service_text("/elsewhere/quillmesh").value(), current_timer_text("30m"), false, true},
  };
  for (const auto& c : cases) {
    const std::string service = sandbox.write("units/quillmesh-autoupdate.service", c.service);
    const std::string timer = sandbox.write("units/quillmesh-autoupdate.timer", c.timer);
    SchedulerOutput out;
    // In each case at least one file is removed, and the call reports true even when the other one
    // is kept.
    EXPECT_TRUE(apply_scheduler_consent(out, false, "30m")) << c.name;
    EXPECT_EQ(std::filesystem::exists(service), !c.service_removed) << c.name;
    EXPECT_EQ(std::filesystem::exists(timer), !c.timer_removed) << c.name;
    if (!c.service_removed) {
      EXPECT_EQ(sandbox.read("units/quillmesh-autoupdate.service"), c.service) << c.name;
      EXPECT_NE(out.stderr_text.find("  warn kept changed or unowned scheduler file " + service + "\n"),
                std::string::npos)
          << c.name;
    }
    if (!c.timer_removed) {
      EXPECT_NE(out.stderr_text.find("  warn kept changed or unowned scheduler file " + timer + "\n"),
                std::string::npos)
          << c.name;
    }
    std::filesystem::remove_all(sandbox.path("units"));
  }
}

TEST_F(AutoupdateScheduler, RemovalReportsAndRunsControlInOrder) {
  const std::string service =
      sandbox.write("units/quillmesh-autoupdate.service", current_service_text(program).value());
  const std::string timer = sandbox.write("units/quillmesh-autoupdate.timer", current_timer_text("30m"));
  // The agent is removed although QM_SCHEDULER says systemd: removal covers both schedulers, and a
  // legacy text is owned like a current one.
  const std::string plist =
      sandbox.write("agents/com.quillmesh.autoupdate.plist", legacy_plist_text(program, "30m").value());
  SchedulerOutput dry;
  EXPECT_TRUE(apply_scheduler_consent(dry, true, "30m"));
  EXPECT_EQ(dry.stdout_text, "  [dry-run] would stop the owned systemd user timer and remove " + service + ", " +
                                 timer + "\n  [dry-run] would boot out + remove launchd agent -> " + plist + "\n");
  EXPECT_TRUE(std::filesystem::exists(timer));
  // A dry removal runs no control program at all, unlike a dry installation, which still queries
  // the session.
  EXPECT_EQ(calls(), "");

  SchedulerOutput out;
  EXPECT_TRUE(apply_scheduler_consent(out, false, "30m"));
  EXPECT_FALSE(std::filesystem::exists(service) || std::filesystem::exists(timer) || std::filesystem::exists(plist));
  EXPECT_EQ(calls(),
            "systemctl --user disable --now quillmesh-autoupdate.timer\nsystemctl --user daemon-reload\n"
            "launchctl bootout gui/" +
                std::to_string(::getuid()) + "/com.quillmesh.autoupdate\n");
  // A second removal finds nothing to do: it returns false and prints nothing, so it can be
  // repeated without noise.
  SchedulerOutput again;
  EXPECT_FALSE(apply_scheduler_consent(again, false, "30m"));
  EXPECT_EQ(again.stdout_text + again.stderr_text, "");
}

TEST_F(AutoupdateScheduler, EmptyIntervalNeverOwnsTheTimer) {
  // This file equals what the renderer gives for the interval passed below, so a plain comparison
  // would claim and delete it. An empty interval therefore has to be ruled out before comparing.
  const std::string timer = sandbox.write("units/quillmesh-autoupdate.timer", current_timer_text(""));
  SchedulerOutput out;
  EXPECT_FALSE(apply_scheduler_consent(out, false, ""));
  EXPECT_TRUE(std::filesystem::exists(timer));
}

TEST_F(AutoupdateScheduler, UnitStateQuery) {
  EXPECT_EQ(query_systemd_unit_state("--user", "is-enabled", "quillmesh-autoupdate.timer"), "enabled");
  // The script answers "inactive", a carriage return and another line; what comes back is the
  // first line without its line ending.
  EXPECT_EQ(query_systemd_unit_state("--user", "is-active", "quillmesh-autoupdate.timer"), "inactive");
  // A control program that cannot be started gives "unknown", not an error the caller would have
  // to handle.
  sandbox.set_env("QM_SYSTEMCTL", sandbox.path("missing"));
  EXPECT_EQ(query_systemd_unit_state("--user", "is-active", "quillmesh-autoupdate.timer"), "unknown");
}

}  // namespace
}  // namespace qm
