// The managed Linux registration: the copy, command link, owner record and
// profile block it writes, the refusals, and the rollback after each step.
#include "cli/commands/installation/installation_managed.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "cli/commands/installation/installation.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/install/managed_registration.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_ownership.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Managed directory, command link, owner record and shell profile all lie in the sandbox, while
// the program being registered sits in a separate image directory. A copy in the managed directory
// is therefore the work of the registration.
class ManagedLinuxRegistration : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("QM_TRAY_OPT_DIR", opt());
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    // With bash as the shell the profile to edit is .bashrc, the file the tests look at.
    sandbox.set_env("SHELL", std::string("/bin/bash"));
    // This search path lacks ~/.local/bin, so the command link can't be found through it and
    // registration has a reason to write the profile block.
    sandbox.set_env("PATH", std::string("/usr/bin:/bin"));
    sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::nullopt);
    running = sandbox.write("image/usr/bin/quillmesh", "new toolkit");
  }
  std::string opt() { return sandbox.path("opt"); }
  std::string link() { return sandbox.home() + "/.local/bin/quillmesh"; }
  std::string record_path() { return sandbox.state_dir() + "/installation.json"; }

  // Every entry that the registration may touch, with its content.
  std::map<std::string, std::string> snapshot() {
    // Only files and links are recorded. An empty directory left behind by a rollback therefore
    // does not count as a difference.
    std::map<std::string, std::string> out;
    for (const std::string& dir : {opt(), sandbox.state_dir(), sandbox.home()}) {
      // recursive_directory_iterator throws for a missing directory, and before the first
      // registration the managed one does not exist.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        // Links are tested first because is_regular_file follows them: a link to a file would
        // otherwise be stored as that file's content, and a changed target could go unnoticed.
        if (e.is_symlink()) {
          out[p] = "-> " + fs::read_symlink(e.path()).string();
        } else if (e.is_regular_file()) {
          out[p] = read_file(p).value_or("?");
        }
      }
    }
    return out;
  }
  // An earlier registration of an older build with an older toolkit.
  void earlier_registration() {
    // A real registration lays down all the pieces, then the copy and the recorded version are
    // made older. A new run thus has both to replace, and a rollback has something to restore.
    ASSERT_TRUE(register_managed_linux_installation(running, false));
    sandbox.write("opt/quillmesh", "old toolkit");
    auto record = load_installation_record(record_path());
    ASSERT_TRUE(record && *record);
    InstallationRecord older = **record;
    older.version = "0.0.1";
    ASSERT_TRUE(store_installation_record(record_path(), older, 0700, 0600, false));
  }
  std::string running;
};

// The first run creates the copy, the link, the record and the profile block. The second must find
// all four in order and write nothing, which the comparison of the two snapshots proves.
TEST_F(ManagedLinuxRegistration, CopyModeInstallsEverythingOnceAndThenChangesNothing) {
  auto first = register_managed_linux_installation(running, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->state, "healthy");
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->link, link());
  EXPECT_EQ(read_file(opt() + "/quillmesh").value_or(""), "new toolkit");
  // The command points to the copy in the managed directory and not into the image, so it keeps
  // working when the image is gone.
  EXPECT_EQ(fs::read_symlink(link()).string(), opt() + "/quillmesh");
  auto record = load_installation_record(record_path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->owner, InstallOwner::LinuxAppimage);
  EXPECT_EQ((*record)->executable_path, opt() + "/quillmesh");
  EXPECT_NE(read_file(sandbox.home() + "/.bashrc")
                .value_or("")
                .find("export PATH=\"" + sandbox.home() + "/.local/bin:$PATH\""),
            std::string::npos);
  // The edit of the user's profile is named by the run that makes it, and only by it.
  EXPECT_EQ(first->path_profile, std::optional<std::string>(sandbox.home() + "/.bashrc"));
  const auto before = snapshot();
  auto second = register_managed_linux_installation(running, false);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path_profile, std::nullopt);
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->state, "healthy");
  EXPECT_EQ(snapshot(), before);
}

// Each case lets the registration fail at one step and compares the disk with the state just
// before. Later steps test more: a failure at the profile has to undo the copy, the link and the
// record as well.
TEST_F(ManagedLinuxRegistration, EachFailureLeavesTheEarlierStateExactlyAsItWas) {
  const struct {
    std::string name;
    std::string fault;  // the injected step, or "link" for a foreign command link
    std::string code;
    std::string message_start;
    bool earlier;
  } cases[] = {
      {"copy, nothing before", "copy", "managed_cli_write_failed", "disk full", false},
      {"link, nothing before", "link", "exposure_conflict", "", false},
      {"record, nothing before", "record", "owner_record_write_failed", "disk full", false},
      {"profile, nothing before", "profile", "exposure_profile_write_failed",
       "could not write the PATH profile block: disk full", false},
      {"copy over an earlier install", "copy", "managed_cli_write_failed", "disk full", true},
      {"record over an earlier install", "record", "owner_record_write_failed", "disk full", true},
      {"profile over an earlier install", "profile", "exposure_profile_write_failed",
       "could not write the PATH profile block: disk full", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three places are cleared, because the cases share one sandbox and leftovers would turn a
    // case with nothing before into an upgrade.
    fs::remove_all(opt());
    fs::remove_all(sandbox.state_dir());
    fs::remove_all(sandbox.home());
    fs::create_directories(sandbox.home());
    if (c.earlier) earlier_registration();
    // This failure is real, not injected: a regular file already stands where the command link
    // should go. It is written before the snapshot, so the rollback has to leave the other program
    // untouched.
    if (c.fault == "link") sandbox.write("home/.local/bin/quillmesh", "someone else's program");
    const auto before = snapshot();
    // The callback is asked at each step by name. A text makes that step fail with it, and no
    // value lets the step go on.
    auto out = register_managed_linux_installation(running, false, [&](std::string_view step) {
      return step == c.fault ? std::optional<std::string>("disk full") : std::nullopt;
    });
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_TRUE(out.error().message.starts_with(c.message_start)) << out.error().message;
    EXPECT_EQ(out.error().message.find("rollback failed"), std::string::npos) << out.error().message;
    auto after = snapshot();
    // The lock file that guards the registration may stay behind after a run, and an earlier
    // registration may have left one already, so it is taken out of both sides.
    after.erase(opt() + "/.register.lock");
    auto expected = before;
    expected.erase(opt() + "/.register.lock");
    EXPECT_EQ(after, expected);
  }
}

// What an existing record does depends on its owner: linux-deb is an error, a standalone one makes
// the call succeed as deferred, and in neither case is anything copied. Without a record, the
// content of the file at the managed path decides.
TEST_F(ManagedLinuxRegistration, OwnersThatBlockOrDeferTheRegistration) {
  InstallationRecord other;
  other.owner = InstallOwner::LinuxDeb;
  other.channel = "stable";
  other.version = "1.0.0";
  other.build_sha = std::string(40, 'a');
  other.executable_path = "/usr/bin/quillmesh";
  other.install_root = "/usr";
  ASSERT_TRUE(store_installation_record(record_path(), other, 0700, 0600, false));
  auto out = register_managed_linux_installation(running, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "owner_platform_mismatch");
  EXPECT_EQ(out.error().message,
            "the existing linux-deb installation owner must be removed before linux-appimage registration");
  EXPECT_FALSE(fs::exists(opt() + "/quillmesh"));

  // Only the owner changes; version and paths stay the same, so the different answer comes from
  // the owner.
  other.owner = InstallOwner::Standalone;
  ASSERT_TRUE(store_installation_record(record_path(), other, 0700, 0600, false));
  out = register_managed_linux_installation(running, false);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->state, "deferred");
  EXPECT_FALSE(fs::exists(opt() + "/quillmesh"));

  // A file at the managed path that no record claims is someone else's.
  fs::remove(record_path());
  sandbox.write("opt/quillmesh", "foreign");
  out = register_managed_linux_installation(running, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "managed_path_conflict");
  EXPECT_EQ(out.error().exit_code, 3);
  EXPECT_EQ(read_file(opt() + "/quillmesh").value_or(""), "foreign");

  // The very toolkit this program copies, left unclaimed when an uninstall's
  // finalizer stopped after the owner record went: relaunching takes it back,
  // so that a retried uninstall can finish.
  sandbox.write("opt/quillmesh", "new toolkit");
  // The file now has the same content as the running program, which is what tells it from the
  // foreign file refused above.
  out = register_managed_linux_installation(running, false);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->state, "healthy");
  auto record = load_installation_record(record_path());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->executable_path, opt() + "/quillmesh");
  EXPECT_EQ(fs::read_symlink(link()).string(), opt() + "/quillmesh");
}

// Unknown flags end with status 2, while running from the wrong place ends with 1. The last case
// also shows that --json may be given twice, since it gets past the flag check.
TEST_F(ManagedLinuxRegistration, ArgumentsOfTheTwoSteps) {
  const struct {
    std::vector<std::string_view> words;
    std::string code, message;
    int exit;
  } cases[] = {
      {{"register-managed-linux", "--json", "--x"},
       "invalid_arguments",
       "unknown flag for installation register-managed-linux: --x",
       2},
      {{"register-appimage", "--x", "--json"},
       "invalid_arguments",
       "unknown flag for installation register-appimage: --x",
       2},
      {{"register-managed-linux", "--json", "--json"},
       "not_managed_linux_install",
       "the toolkit is not running from the managed Linux desktop install",
       1},
  };
  // For this scope the commands take the image's toolkit as the running program. It lies outside
  // the managed directory, which is why the last case is refused.
  ScopedRunningProgram program(running);
  for (const auto& c : cases) {
    const cli::CommandOutput out = cli::cmd_installation(c.words);
    EXPECT_EQ(out.exit_code, c.exit) << c.message;
    const auto parsed = json::parse(out.stdout_text);
    ASSERT_TRUE(parsed) << out.stdout_text << out.stderr_text;
    EXPECT_EQ(parsed->find("error")->find("code")->as_string(), c.code);
    EXPECT_EQ(parsed->find("error")->find("message")->as_string(), c.message);
  }
}

// The managed mode proves its tray through the owner process's executable.
class ManagedLinuxOwnerProcess : public ManagedLinuxRegistration {
 protected:
  void TearDown() override {
    // The check keeps -1 away from kill, which would take it as every process the user may signal.
    // A tray that was never started leaves nothing to end.
    if (tray_pid > 0) {
      ::kill(tray_pid, SIGKILL);
      ::waitpid(tray_pid, nullptr, 0);
    }
  }
  pid_t tray_pid = -1;
};

TEST_F(ManagedLinuxOwnerProcess, OnlyTheSiblingTrayMayRegister) {
  const std::string toolkit = sandbox.write("opt/quillmesh", "managed toolkit");
  fs::create_directories(opt());
  // A copy of sleep under the tray's name gives a live process whose executable really is the file
  // next to the toolkit.
  fs::copy_file("/bin/sleep", opt() + "/quillmesh-tray");
  ScopedRunningProgram program(toolkit);
  const auto run = [] {
    const cli::CommandOutput out = cli::cmd_installation({"register-managed-linux", "--json"});
    auto parsed = json::parse(out.stdout_text);
    return parsed ? *parsed : json::Value();
  };
  // The fixture unset the owner pid, so there is no process to examine at all.
  auto out = run();
  EXPECT_EQ(out.find("error")->find("message")->as_string(), "the managed Linux desktop install has no owner process");
  // This process is alive, but its executable is the test program and not the tray beside the
  // toolkit.
  sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::to_string(::getpid()));
  out = run();
  EXPECT_EQ(out.find("error")->find("message")->as_string(),
            "the managed Linux desktop install owner is not the sibling tray");

  auto started = start_process({.program = opt() + "/quillmesh-tray", .args = {"120"}});
  ASSERT_TRUE(started);
  tray_pid = *started;
  // The plus sign before the number is deliberate: a pid written that way has to be accepted too.
  sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", "+" + std::to_string(tray_pid));
  // The process shows its executable once it has started it.
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(tray_pid) + "/exe").string() !=
                                 fs::canonical(opt() + "/quillmesh-tray").string();
       ++i) {
    ::usleep(10000);
  }
  // The wait above lasts at most 200 rounds of 10 ms, about two seconds. Before the new process
  // has loaded its program, its exe link does not yet name the tray and the owner check would
  // fail.
  out = run();
  ASSERT_TRUE(out.find("ok")) << json::write_compact(out);
  EXPECT_EQ(out.find("exposure")->find("state")->as_string(), "healthy");
  // The toolkit already runs from the managed directory, so the link leads straight to it and its
  // content stays as it was.
  EXPECT_EQ(fs::read_symlink(link()).string(), fs::canonical(toolkit).string());
  EXPECT_EQ(read_file(toolkit).value_or(""), "managed toolkit");
}

}  // namespace
}  // namespace qm
