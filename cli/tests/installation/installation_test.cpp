// The `installation` steps, their output forms, and the uninstall
// transaction gate of the built program.
#include "cli/commands/installation/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/commands/installation/installation_result.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/redaction/redaction.hpp"
#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string_view>;

// Runs the steps inside the test process through cmd_installation. The system-wide state directory
// and TMPDIR both point into the sandbox, so no step reads or changes the records of the machine
// running the tests.
class InstallationCommand : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    // Setting TMPDIR only names the directory; it has to exist before a step can put a file there.
    fs::create_directories(sandbox.path("tmp"));
  }
};

// Every row must fail with exactly this text on standard error and nothing on standard output.
TEST_F(InstallationCommand, DispatchAndOptionErrors) {
  struct Case {
    Words words;
    std::string err;
    int code;
  };
  // The package steps take options as name and value pairs, and --json is no switch there. As the
  // last word it lacks a value ("value is missing"); followed by "x" it has one, and the name
  // itself is then refused ("option is invalid"). An empty install root gets the same refusal as
  // an unknown name. Codes differ too: 2 for these errors, but 1 for the unknown flag of
  // abort-desktop-install.
  const std::vector<Case> cases = {
      {{"register-unix-package"}, "error: owner and install root are required\n", 2},
      {{"unregister-unix-package"}, "error: owner is required\n", 2},
      {{"register-unix-package", "--owner", "linux-deb"}, "error: install root is required\n", 2},
      {{"register-unix-package", "--owner", "linux-deb", "--install-root"},
       "error: an installer ownership value is missing\n",
       2},
      {{"register-unix-package", "--owner", "macos-homebrew", "--install-root", "/x"},
       "error: owner must be standalone, macos-app, linux-deb, linux-rpm, or linux-appimage\n",
       2},
      {{"register-unix-package", "--owner", "linux-deb", "--install-root", "/x", "--json"},
       "error: an installer ownership value is missing\n",
       2},
      {{"register-unix-package", "--json", "x", "--owner", "linux-deb"},
       "error: an installer ownership option is invalid\n",
       2},
      {{"register-unix-package", "--owner", "linux-deb", "--install-root", ""},
       "error: an installer ownership option is invalid\n",
       2},
      {{"unregister-homebrew-cask", "--brew-prefix", "/a", "--brew-prefix", "/b"},
       "error: --brew-prefix can be specified only once\n",
       2},
      {{"unregister-homebrew-cask", "--brew-prefix", "relative"},
       "error: the Homebrew prefix must be an absolute path\n",
       2},
      {{"unregister-homebrew-cask"}, "error: installation unregister-homebrew-cask needs --brew-prefix\n", 2},
      {{"abort-desktop-install", "--x"}, "error: unknown flag for installation abort-desktop-install: --x\n", 1},
  };
  for (const auto& c : cases) {
    const CommandOutput out = cmd_installation(c.words);
    // Indexing an empty word list would be undefined, so the label falls back to "-".
    EXPECT_EQ(out.stderr_text, c.err) << (c.words.empty() ? "-" : c.words[0]);
    EXPECT_EQ(out.exit_code, c.code) << c.err;
    EXPECT_EQ(out.stdout_text, "") << c.err;
  }
}

// A missing or unknown step says what was wrong and shows the usage, with
// the step a user runs, instead of a bare refusal.
TEST_F(InstallationCommand, AMissingOrUnknownStepShowsTheUsage) {
  // Step names are matched with case: "Register-app" is unknown although "register-app" is a step.
  // With an unknown step, --json does not switch the form either; the error stays plain text on
  // standard error.
  const struct {
    Words words;
    std::string first_line;
  } cases[] = {
      {{}, "error: installation needs a step"},
      {{"register-windows-nsis", "--json"}, "error: unknown installation step: register-windows-nsis"},
      {{"Register-app"}, "error: unknown installation step: Register-app"},
  };
  for (const auto& c : cases) {
    const CommandOutput out = cmd_installation(c.words);
    EXPECT_EQ(out.exit_code, 2) << c.first_line;
    EXPECT_EQ(out.stdout_text, "") << c.first_line;
    // Only the start of the usage and the repair line below are fixed, so other usage lines can
    // change without breaking this test.
    EXPECT_TRUE(out.stderr_text.starts_with(c.first_line + "\nusage: quillmesh installation\n")) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("  quillmesh installation repair-homebrew-cask --brew-prefix PREFIX"),
              std::string::npos)
        << out.stderr_text;
  }
}

TEST_F(InstallationCommand, JsonErrorsAreDecidedBeforeTheBadWord) {
  // Both orders must give JSON. A parser that stopped at --bogus before it had seen the later
  // --json would answer the first order in plain text.
  for (const Words& words : {Words{"register-app", "--bogus", "--json"}, Words{"register-app", "--json", "--bogus"}}) {
    const CommandOutput out = cmd_installation(words);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, "");
    const auto document = json::parse(out.stdout_text);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->find("error")->find("code")->as_string(), "invalid_arguments");
    EXPECT_EQ(document->find("error")->find("message")->as_string(),
              "unknown flag for installation register-app: --bogus");
  }
  // Off macOS a bundle registration is refused outright.
  const CommandOutput refused = cmd_installation({"register-app", "--json"});
  // The words are valid here, so the code is 1 and not the 2 of a bad argument. This expectation
  // holds only where the tests run off macOS.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.stdout_text.find("\"unsupported_platform\""), std::string::npos) << refused.stdout_text;
  // The Cask unregistration needs a running bundle.
  const CommandOutput cask = cmd_installation({"unregister-homebrew-cask", "--json", "--brew-prefix", "/opt/homebrew"});
  // The prefix is absolute and given once, so the option checks pass and the failure comes from
  // the bundle check.
  EXPECT_EQ(cask.exit_code, 1);
  EXPECT_NE(cask.stdout_text.find("\"not_app_bundle\""), std::string::npos) << cask.stdout_text;
}

// Calls the formatting functions directly with made-up values, so both output forms are pinned
// without a step having to reach them.
TEST_F(InstallationCommand, ResultAndErrorForms) {
  const std::string secret = "token=Bearer abcdefghijklmnopqrstuvwxyz0123456789ABCDEF";
  const std::string redacted = redact_text(secret);
  // If redaction left this text alone, the comparisons below would pass even for a formatter that
  // never redacts.
  ASSERT_NE(redacted, secret);
  const CommandOutput text = installation_error_json(false, "x_failed", secret, 1);
  EXPECT_EQ(text.stderr_text, "error: " + redacted + "\n");
  EXPECT_EQ(text.stdout_text, "");
  const CommandOutput json_form = installation_error_json(true, "x_failed", secret, 1);
  EXPECT_EQ(json_form.stderr_text, "");
  // The whole document is compared as text, which fixes member order, two-space indentation and
  // the final line feed along with the values.
  EXPECT_EQ(json_form.stdout_text,
            "{\n  \"schema\": 1,\n  \"error\": {\n    \"code\": \"x_failed\",\n    \"message\": " +
                json::quote(redacted) + ",\n    \"retryable\": false,\n    \"exit_code\": 1\n  }\n}\n");
  // A preflight failure is marked retryable, unlike the general error above, while its exit code
  // is also 1.
  const CommandOutput preflight = desktop_preflight_error_json(true, "no");
  EXPECT_NE(preflight.stdout_text.find("\"retryable\": true"), std::string::npos);
  EXPECT_EQ(preflight.exit_code, 1);

  InstallationResult result{.owner = "macos-homebrew",
                            .registered = false,
                            .changed = true,
                            .executable = "/A/q",
                            .install_root = "/A",
                            .exposure_state = "removed",
                            .exposure_detail = "/usr/local/bin/quillmesh",
                            .warnings = {"first", "second"}};
  // The plain form splits the result: each warning becomes its own line on standard error, and
  // standard output keeps only the state lines.
  const CommandOutput plain = print_installation_result(false, result);
  EXPECT_EQ(plain.stderr_text, "warning: first\nwarning: second\n");
  EXPECT_EQ(plain.stdout_text,
            "registered: false\nexposure: removed (/usr/local/bin/quillmesh)\nmigration pending: false\n");
  const CommandOutput as_json = print_installation_result(true, result);
  // While update_mechanism is unset, its key is left out altogether instead of being written as
  // null or empty.
  EXPECT_EQ(as_json.stdout_text.find("update_mechanism"), std::string::npos);
  result.update_mechanism = "homebrew-cask";
  const auto document = json::parse(print_installation_result(true, result).stdout_text);
  ASSERT_TRUE(document);
  std::vector<std::string> keys;
  for (const auto& member : document->as_object().members()) keys.push_back(member.first);
  // The keys are collected in document order, so this checks their order as well as their
  // presence; update_mechanism comes last.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "ok", "owner", "registered", "changed", "executable",
                                            "install_root", "exposure", "migration", "warnings", "update_mechanism"}));
  // A registration that edited a shell profile names it, in both forms.
  EXPECT_EQ(document->find("exposure")->find("profile"), nullptr);
  result.path_profile = "/home/u/.bashrc";
  const auto named = json::parse(print_installation_result(true, result).stdout_text);
  ASSERT_TRUE(named);
  const json::Value* profile = named->find("exposure")->find("profile");
  // Checked before use: find gives a null pointer for an absent key, as the profile check before
  // the change shows.
  ASSERT_TRUE(profile && profile->is_string());
  EXPECT_EQ(profile->as_string(), "/home/u/.bashrc");
  EXPECT_NE(print_installation_result(false, result)
                .stdout_text.find("profile: added the Quillmesh PATH block to /home/u/.bashrc"),
            std::string::npos);
}

// Takes one record through its life: register, register again, refuse another owner, refuse
// another root, unregister, and unregister with nothing left.
TEST_F(InstallationCommand, PackageRegistrationAndUnregistration) {
  const std::string root = sandbox.path("pkg/usr");
  const std::string exe = sandbox.write("pkg/usr/bin/quillmesh", "#!/bin/sh\n");
  ScopedRunningProgram running(exe);
  const std::string record_root = sandbox.path("records");
  // The record directory starts closed to other accounts at 0700, so the 0755 seen after
  // registration must have been set by the step.
  fs::create_directories(record_root);
  ::chmod(record_root.c_str(), 0700);
  // Words holds views, not copies: root and record_root must outlive this list and remain
  // unmodified while it is in use, which includes the last call of the test.
  Words words{"register-unix-package", "--owner", "linux-deb", "--install-root", root, "--record-root", record_root};
  CommandOutput out = cmd_installation(words);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text + out.stderr_text, "");
  struct stat st {};
  ASSERT_EQ(::stat((record_root + "/installation.json").c_str(), &st), 0);
  // A record under an explicit record root is readable by every account (0644), whereas the one in
  // the user's state directory in the next test is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ASSERT_EQ(::stat(record_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);
  // The same package again is a re-registration; another owner is a conflict.
  EXPECT_EQ(cmd_installation(words).exit_code, 0);
  Words rpm = words;
  // Index 2 is the value after --owner: 0 is the step, 1 the option name. The root stays the same,
  // so only the owner differs.
  rpm[2] = "linux-rpm";
  out = cmd_installation(rpm);
  // An owner conflict has its own code, 3, apart from 2 for bad arguments and 1 for other
  // failures.
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_EQ(out.stderr_text,
            "error: the existing linux-deb installation owner must be removed before linux-rpm registration\n");
  // Unregistering another root fails and keeps the record; the right one removes it.
  Words other{"unregister-unix-package", "--owner",  "linux-deb", "--install-root", "/elsewhere",
              "--record-root",           record_root};
  EXPECT_EQ(cmd_installation(other).stderr_text, "error: the installation owner record does not match this package\n");
  EXPECT_TRUE(fs::exists(record_root + "/installation.json"));
  Words right{"unregister-unix-package", "--owner", "linux-deb", "--install-root", root, "--record-root", record_root};
  EXPECT_EQ(cmd_installation(right).exit_code, 0);
  EXPECT_FALSE(fs::exists(record_root + "/installation.json"));
  EXPECT_EQ(cmd_installation(right).exit_code, 0);  // nothing left: silent success

  // A toolkit outside the root fails before any record is read.
  ScopedRunningProgram outside(sandbox.write("elsewhere/bin/quillmesh", "x"));
  // These are the words that succeeded above, with the same root; only the running program has
  // changed.
  out = cmd_installation(words);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text, "error: the running toolkit is not inside the package-owned install root\n");
}

// An AppImage owner does not block a package as the deb owner blocked the rpm above. The new
// record replaces it and carries the old one along as previous_installation. Without
// --record-root, the record is the one in the state directory.
TEST_F(InstallationCommand, PackageRegistrationSupersedesAnAppImageOwner) {
  const std::string root = sandbox.path("pkg/usr");
  ScopedRunningProgram running(sandbox.write("pkg/usr/bin/quillmesh", "x"));
  InstallationRecord appimage;
  appimage.owner = InstallOwner::LinuxAppimage;
  appimage.channel = "stable";
  appimage.version = "0.5.92";
  appimage.build_sha = "0123456789abcdef0123456789abcdef01234567";
  appimage.executable_path = sandbox.write("opt/quillmesh-tray/quillmesh", "x");
  appimage.install_root = sandbox.path("opt/quillmesh-tray");
  ASSERT_TRUE(store_installation_record(sandbox.state_dir() + "/installation.json", appimage, 0700, 0600, false));
  const CommandOutput out = cmd_installation({"register-unix-package", "--owner", "linux-deb", "--install-root", root});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto stored = load_installation_record(sandbox.state_dir() + "/installation.json");
  // Each layer is checked before the next is dereferenced: the load, the record it may hold, and
  // the earlier installation inside that record.
  ASSERT_TRUE(stored && *stored);
  ASSERT_TRUE((*stored)->previous_installation);
  EXPECT_EQ((*stored)->previous_installation->owner, InstallOwner::LinuxAppimage);
  EXPECT_EQ((*stored)->previous_installation->install_root, appimage.install_root);
  // The seeded AppImage record set no path entry, so none may turn up in the copy.
  EXPECT_FALSE((*stored)->previous_installation->path_entry);
  struct stat st {};
  ASSERT_EQ(::stat((sandbox.state_dir() + "/installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The gate of the built program, for each kind of entry at the lock path and
// each kind of command line.
class E2eTransactionGate : public qm::testing::SandboxTest {
 protected:
  // TMPDIR is set before the lock path is asked for, and run() hands the child the same value, so
  // both sides look for the lock under the same directory.
  void SetUp() override {
    fs::create_directories(sandbox.path("tmp"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    lock_path = uninstall_lock_path();
  }
  // Starts the real program as a child. The two sandbox paths are written last, so they win over
  // anything a case puts in env.
  qm::testing::RunResult run(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), QM_CLI_PROGRAM);
    env["TMPDIR"] = sandbox.path("tmp");
    env["QM_TRAY_OPT_DIR"] = sandbox.path("opt");
    return qm::testing::run({.argv = args, .env = env});
  }
  // A failed ASSERT leaves only this helper, not the calling test, which would carry on without
  // the lock it meant to write.
  void put(const std::string& text) { ASSERT_TRUE(write_file_atomic(lock_path, text, {.mode = 0600})); }
  // Names this test process as the holder. It waits for the child, so its pid is alive for as long
  // as the gate can look.
  std::string live(std::string_view id) {
    return render_uninstall_lock({2, static_cast<std::uint32_t>(::getpid()), std::string(id)});
  }
  std::string lock_path;
};

TEST_F(E2eTransactionGate, LockKindsTimesCommandLines) {
  const std::string active =
      "error: a Quillmesh application-data transaction is active; retry after it finishes. If no install or "
      "uninstall is active, remove " +
      lock_path + " and retry\n";
  // The same pid that live() writes into the lock, as text for the environment, so the desktop
  // step can prove that it belongs to the holder.
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    std::function<void()> make;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;  // empty: whatever the command itself says
    // Whether an entry must still be at the lock path afterwards.
    bool lock_stays;
  };
  // Stale and malformed locks are cleared and the command runs; a live one stops it and stays. The
  // holder's desktop step passes only with --json, and a tray uninstall only when its id equals
  // the one in the lock: t1 against t1 passes, t2 against t1 is refused.
  const std::vector<Case> cases = {
      {"no lock", [] {}, {"version"}, {}, 0, "", false},
      {"stale lock",
       [&] {
         // 0x3FFFFFF0 is 1073741808, far above the highest pid Linux hands out (4194304), so no
         // running process can match it.
         put(render_uninstall_lock({2, 0x3FFFFFF0, "t"}));
       },
       {"version"},
       {},
       0,
       "",
       false},
      {"malformed lock", [&] { put("{\"schema\":2"); }, {"version"}, {}, 0, "", false},
      {"live lock", [&] { put(live("t")); }, {"version"}, {}, 1, active, true},
      {"symlinked lock",
       [&] {
         // The target holds a valid live lock, so the different message shows that the link itself
         // is refused before its content counts.
         sandbox.write("real.lock", live("t"));
         fs::create_symlink(sandbox.path("real.lock"), lock_path);
       },
       {"version"},
       {},
       1,
       "error: the uninstall lock path is not a regular owned file: " + lock_path + "\n",
       true},
      {"desktop step of the owner",
       [&] { put(live("t")); },
       {"installation", "abort-desktop-install", "--json"},
       {{"QM_DESKTOP_INSTALL_OWNER_PID", self}},
       0,
       "",
       false},
      {"desktop step without --json",
       [&] { put(live("t")); },
       {"installation", "abort-desktop-install"},
       {{"QM_DESKTOP_INSTALL_OWNER_PID", self}},
       1,
       active,
       true},
      {"tray uninstall of the transaction",
       [&] { put(live("t1")); },
       {"tray", "uninstall", "--dry-run"},
       {{"QM_UNINSTALL_TRANSACTION_ID", "t1"}},
       0,
       "",
       true},
      {"tray uninstall of another transaction",
       [&] { put(live("t1")); },
       {"tray", "uninstall"},
       {{"QM_UNINSTALL_TRANSACTION_ID", "t2"}},
       1,
       active,
       true},
      {"uninstall --app skips the gate", [&] { put(live("t")); }, {"uninstall", "--app", "--json"}, {}, 2, "", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Some cases leave their lock behind, so each starts by clearing the path. The error code
    // overload accepts a missing file, and for a link only the link is removed.
    fs::remove(lock_path, ec);
    c.make();
    const auto result = run(c.args, c.env);
    EXPECT_EQ(result.exit_code, c.code) << c.name << ": " << result.err;
    if (!c.err.empty()) {
      EXPECT_EQ(result.err, c.err) << c.name;
    } else {
      // With no fixed text the command may print messages of its own, as the last case does with
      // exit code 2; only the gate's message must be absent.
      EXPECT_EQ(result.err.find("transaction is active"), std::string::npos) << c.name << ": " << result.err;
    }
    // symlink_status does not follow links, so the symlinked case checks for the link and not for
    // its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(lock_path)), c.lock_stays) << c.name;
  }
}

TEST_F(E2eTransactionGate, ForeignLockIsRefusedAndKept) {
  // Only root can give a file away, and the child then runs as root too: even root is held back by
  // a lock of another owner.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock to another account";
  put(live("t"));
  ASSERT_EQ(::chown(lock_path.c_str(), 65534, 65534), 0);
  const auto result = run({"version"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: the uninstall lock belongs to another account; remove " + lock_path +
                            " or ask its owner to remove it, then retry\n");
  EXPECT_TRUE(fs::exists(lock_path));
}

}  // namespace
}  // namespace qm::cli
