// Wake run and fork ledger writes, launch arguments, npm command shims and
// the recording of finished launches.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/state/environment_profiles.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/launch_arguments.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/npm_shim.hpp"
#include "desktop/wake/recording.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using testing::Recorder;

// The active file names the environment dev, which is why each ledger sits in a directory called
// dev-- plus the workspace id. The tests record runs in memory first, then call
// write_wake_run_ledger to carry them to disk.
class WakeRunLedgerWrite : public qm::testing::SandboxTest {
 protected:
  void SetUp() override { sandbox.write("state/active", "dev\n"); }
  // A ledger that does not exist reads as an empty string, so comparing with "" checks that no
  // file was written.
  std::string ledger_of(const std::string& ws) {
    return sandbox.read("state/workspaces/dev--" + ws + "/wake-runs.json");
  }
  // Holds two copies of the records: ledger is the current one and written is what the files were
  // last given. Their difference decides what a write has to do.
  WakeActivationState state;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, sandbox.state_dir());
};

TEST_F(WakeRunLedgerWrite, NothingChangedWritesNoFileAndLogsNothing) {
  record_wake_run(state, testing::candidate("e1"), WakeTrigger::detected, WakeRunOutcome::of(WakeRunState::queued), {});
  // Making the two copies equal leaves nothing to write even though no file exists, so the check
  // depends on the copies in memory and not on the disk.
  state.written = state.ledger;
  EXPECT_TRUE(write_wake_run_ledger(state, context));
  EXPECT_EQ(ledger_of("ws-1"), "");
  EXPECT_TRUE(recorder->audits.empty());
  EXPECT_EQ(state.written, state.ledger);
}

TEST_F(WakeRunLedgerWrite, ChangedRecordsReachTheirWorkspaceFilesWithTheLastOutcomeLogged) {
  record_wake_run(state, testing::candidate("e1", "codex", "r", "ws-a"), WakeTrigger::auto_wake,
                  WakeRunOutcome::of(WakeRunState::sent), {5, std::nullopt});
  record_wake_run(state, testing::candidate("e2", "codex", "r", "ws-b"), WakeTrigger::detected,
                  WakeRunOutcome::failed(WakeFailureReason::nonzero_exit), {5, 9});
  ASSERT_TRUE(write_wake_run_ledger(state, context));
  const auto a = nlohmann::json::parse(ledger_of("ws-a"));
  const auto b = nlohmann::json::parse(ledger_of("ws-b"));
  ASSERT_EQ(a["records"].size(), 1u);
  EXPECT_EQ(a["records"][0]["event_id"], "e1");
  // The reason key appears only with an outcome that has one, so sent is stored as the state alone
  // while failed carries nonzero_exit beside it.
  EXPECT_EQ(a["records"][0]["outcome"], nlohmann::json({{"state", "sent"}}));
  EXPECT_EQ(b["records"][0]["outcome"], nlohmann::json({{"state", "failed"}, {"reason", "nonzero_exit"}}));
  // Two files changed in one write, yet there is one audit entry. It describes e2, the run
  // recorded last, and not e1.
  ASSERT_EQ(recorder->audits.size(), 1u);
  EXPECT_EQ(wake_audit_message(recorder->audits[0]), "AuditWritten outcome=failed reason=nonzero_exit");
  EXPECT_EQ(state.written, state.ledger);
  // A change of the confirmation alone counts as a change.
  recorder->audits.clear();
  // The outcome stays sent here, so this flag is all that separates ledger from written. If the
  // comparison looked at outcomes only, the confirmation would stay in memory.
  state.ledger.records[0].room_outcome_confirmed = true;
  ASSERT_TRUE(write_wake_run_ledger(state, context));
  EXPECT_EQ(nlohmann::json::parse(ledger_of("ws-a"))["records"][0]["room_outcome_confirmed"], true);
}

TEST_F(WakeRunLedgerWrite, AFailedFirstFileLeavesTheRestUnwrittenAndOffersAllAgain) {
  // A dangling link where the first workspace's directory should be: its
  // ledger reads as missing, but the directory cannot be made.
  sandbox.write("state/workspaces/keep", "");
  // The file written above creates the parent directory so that the link can be made. Its target
  // does not exist, so opening a file beneath it fails as not found, while making the directory
  // fails because the name is taken.
  ASSERT_EQ(::symlink("nowhere", sandbox.path("state/workspaces/dev--ws-a").c_str()), 0);
  record_wake_run(state, testing::candidate("e1", "codex", "r", "ws-a"), WakeTrigger::detected,
                  WakeRunOutcome::of(WakeRunState::queued), {});
  record_wake_run(state, testing::candidate("e2", "codex", "r", "ws-b"), WakeTrigger::detected,
                  WakeRunOutcome::of(WakeRunState::queued), {});
  EXPECT_FALSE(write_wake_run_ledger(state, context));
  // ws-a comes first and fails, so the write stops before it reaches ws-b, although nothing is
  // wrong with that workspace.
  EXPECT_EQ(ledger_of("ws-b"), "");
  EXPECT_TRUE(recorder->audited(WakeAuditKind::AuditWriteFailed));
  // written moves forward only on success. Because it is still empty, both records count as
  // changed at the next attempt.
  EXPECT_TRUE(state.written.records.empty());
  ::unlink(sandbox.path("state/workspaces/dev--ws-a").c_str());
  // Nothing is recorded again between the two calls; removing the link is enough for the same
  // pending records to reach both files.
  EXPECT_TRUE(write_wake_run_ledger(state, context));
  EXPECT_NE(ledger_of("ws-a"), "");
  EXPECT_NE(ledger_of("ws-b"), "");
}

TEST_F(WakeRunLedgerWrite, ExistingFilesThatDoNotLoadAreNeverReplaced) {
  // Malformed, another schema, and unreadable (a directory): each stays as it was.
  const std::vector<std::pair<std::string, std::string>> cases{{"ws-m", "{not json"},
                                                               {"ws-s", R"({"schema":2,"records":[]})"}};
  for (const auto& [ws, text] : cases) {
    sandbox.write("state/workspaces/dev--" + ws + "/wake-runs.json", text);
    // Each case gets its own state. With the fixture's shared one, the record that failed for ws-m
    // would still be pending and would make the write for ws-s fail too.
    WakeActivationState s;
    record_wake_run(s, testing::candidate("e1", "codex", "r", ws), WakeTrigger::detected,
                    WakeRunOutcome::of(WakeRunState::queued), {});
    EXPECT_FALSE(write_wake_run_ledger(s, context)) << ws;
    EXPECT_EQ(ledger_of(ws), text) << ws;
    // A refused file leaves the record pending, just as a failed write does, so the change is not
    // lost from memory.
    EXPECT_TRUE(s.written.records.empty()) << ws;
  }
  EXPECT_TRUE(recorder->audited(WakeAuditKind::AuditReadFailed));
  // A missing file is simply created, from an empty ledger.
  WakeActivationState fresh;
  record_wake_run(fresh, testing::candidate("e1", "codex", "r", "ws-new"), WakeTrigger::detected,
                  WakeRunOutcome::of(WakeRunState::queued), {});
  EXPECT_TRUE(write_wake_run_ledger(fresh, context));
  // Values that were not set, such as the start and finish times, are left out of the JSON instead
  // of being stored as null, so the key count shows whether an optional field has slipped in.
  const auto doc = nlohmann::json::parse(ledger_of("ws-new"));
  // The minimal record has exactly the eight required keys.
  EXPECT_EQ(doc["records"][0].size(), 8u);
}

// Starts from a full file of 256 records and applies new1, old7 and new2. Two of them are new, so
// two older records must give way, while old7 matches a record already present and does not change
// the count: 256 + 2 - 2 = 256.
TEST_F(WakeRunLedgerWrite, AFileAtItsCapTakesTheChangesAsOneUpsertAfterAnother) {
  WakeRunLedger file;
  for (int i = 0; i < 256; ++i) {
    WakeRunRecord r;
    r.workspace_id = "ws-a";
    r.room_id = "r";
    r.event_id = "old" + std::to_string(i);
    r.event_type = "question";
    r.target_runtime = "codex";
    file.records.push_back(r);
  }
  const std::string path = sandbox.state_dir() + "/workspaces/dev--ws-a/wake-runs.json";
  // The directory has to be made here because the test saves the starting file directly instead of
  // going through write_wake_run_ledger.
  ASSERT_TRUE(create_directories(parent_path(path)));
  ASSERT_TRUE(save_wake_run_ledger(path, file));
  for (const char* event : {"new1", "old7", "new2"}) {
    record_wake_run(state, testing::candidate(event, "codex", "r", "ws-a"), WakeTrigger::auto_wake,
                    WakeRunOutcome::of(WakeRunState::sent), {5, std::nullopt});
  }
  // The expected result comes from applying the core upsert to a copy of the file, one record at a
  // time. At the cap each upsert can push a record out before the next one runs, so merging all
  // changes first and trimming once could keep a different set.
  WakeRunLedger expected = file;
  for (const auto& record : state.ledger.records) qm::record_wake_run(expected, record);
  ASSERT_TRUE(write_wake_run_ledger(state, context));
  const auto written = load_wake_run_ledger(path);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(written->records.size(), 256u);
  EXPECT_EQ(written->records.back().event_id, "new2");
}

TEST_F(WakeRunLedgerWrite, WithoutAStateDirectoryNothingIsWritten) {
  auto none = testing::fake_context(recorder, std::nullopt);
  record_wake_run(state, testing::candidate("e1"), WakeTrigger::detected, WakeRunOutcome::of(WakeRunState::queued), {});
  // The write reports failure but logs nothing, so a false result does not imply an audit entry.
  // The fixture's other failures, by contrast, do leave one.
  EXPECT_FALSE(write_wake_run_ledger(state, none));
  EXPECT_TRUE(recorder->audits.empty());
}

TEST(WakeTrayForks, RenewalClearsTokenAndSupersededAndKeepsThePosition) {
  WakeForkLedger ledger;
  // The last three values are the token, the creation time and the superseded time, so f1 begins
  // with a token and marked as superseded at 2, while f2 has neither.
  ledger.records.push_back({"f1", "p0", "r0", "codex", std::string("tok"), 1, std::uint64_t{2}});
  ledger.records.push_back({"f2", "p0", "r0", "codex", std::nullopt, 3, std::nullopt});
  upsert_tray_wake_fork(ledger, "f1", "p1", "r1", "claude-code", 10);
  ASSERT_EQ(ledger.records.size(), 2u);
  // f1 is updated in place at index 0 and not moved behind f2. Its creation time goes from 1 to
  // 10, and both optional values are empty again.
  EXPECT_EQ(ledger.records[0], (WakeForkRecord{"f1", "p1", "r1", "claude-code", std::nullopt, 10, std::nullopt}));
}

TEST(WakeTrayForks, PastTheCapSupersededRecordsGoFirstThenTheOldest) {
  WakeForkLedger ledger;
  for (std::uint64_t i = 0; i < 256; ++i) {
    // Creation times fall as the index rises, from 1000 for f0 to 745 for f255, so the oldest
    // record is the last in the list. Dropping by position would remove f0 and fail the test. Only
    // f7, created at 993, is superseded.
    ledger.records.push_back({"f" + std::to_string(i), "p", "r", "codex", std::nullopt, 1000 - i,
                              i == 7 ? std::optional<std::uint64_t>(5) : std::nullopt});
  }
  upsert_tray_wake_fork(ledger, "new", "p", "r", "codex", 2000);
  ASSERT_EQ(ledger.records.size(), 256u);
  const auto has = [&](const std::string& id) {
    return std::any_of(ledger.records.begin(), ledger.records.end(),
                       [&](const WakeForkRecord& r) { return r.fork_session_id == id; });
  };
  EXPECT_FALSE(has("f7"));  // the superseded one, although not the oldest
  EXPECT_TRUE(has("f255"));
  // No superseded record is left after f7 went, so the choice falls to the lowest creation time:
  // 1000 - 255 = 745, which is f255.
  upsert_tray_wake_fork(ledger, "newer", "p", "r", "codex", 2001);
  EXPECT_FALSE(has("f255"));  // now the oldest in use (created_at 745)
  EXPECT_TRUE(has("new"));
}

TEST(WakeLaunchArguments, VectorsPerRuntimeAndBuilder) {
  using V = std::vector<std::string>;
  // The order within each vector matters as much as its content: for codex, for example, the
  // sandbox option stands before the resume or fork subcommand. Comparing whole vectors catches a
  // moved option as well as a missing one.
  EXPECT_EQ(resume_one_shot_arguments("claude-code", "s1"),
            (V{"claude", "--allowedTools", "mcp__quill-mesh", "-p", "--resume", "s1"}));
  EXPECT_EQ(resume_one_shot_arguments("codex", "s1"),
            (V{"codex", "exec", "--sandbox", "workspace-write", "resume", "s1"}));
  EXPECT_EQ(resume_one_shot_arguments("grok", "s1"), (V{"grok", "--allow", "mcp__quill-mesh", "--resume", "s1", "-p"}));
  EXPECT_EQ(resume_interactive_arguments("claude-code", "s1"),
            (V{"claude", "--allowedTools", "mcp__quill-mesh", "--resume", "s1"}));
  EXPECT_EQ(resume_interactive_arguments("codex", "s1"),
            (V{"codex", "-c", "disable_paste_burst=true", "--sandbox", "workspace-write", "resume", "s1"}));
  // grok has a one-shot resume but no interactive resume and no fork. An empty optional tells the
  // caller so, and no command is made up in its place.
  EXPECT_EQ(resume_interactive_arguments("grok", "s1"), std::nullopt);
  const auto claude = fork_session_arguments("claude-code", "p1", "n1");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->arguments, (V{"claude", "--allowedTools", "mcp__quill-mesh", "--resume", "p1", "--fork-session",
                                  "--session-id", "n1"}));
  // The new id n1 is passed with --session-id, so the caller knows the fork's id before the
  // program starts.
  EXPECT_FALSE(claude->agent_assigns_session_id);
  const auto codex = fork_session_arguments("codex", "p1", "n1");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->arguments,
            (V{"codex", "-c", "disable_paste_burst=true", "--sandbox", "workspace-write", "fork", "p1"}));
  // n1 appears nowhere in the codex vector. The flag tells the caller that the fork will get an id
  // of the agent's own choosing, so n1 must not be taken for it.
  EXPECT_TRUE(codex->agent_assigns_session_id);
  EXPECT_EQ(fork_session_arguments("grok", "p1", "n1"), std::nullopt);
  // Runtime names are compared with their case, and an unknown name gives no arguments at all.
  EXPECT_EQ(resume_one_shot_arguments("Claude-Code", "s1"), std::nullopt);
}

TEST(WakeLaunchArguments, SessionIdsOutsideTheSafeFormAreNoSession) {
  // An id becomes an argument of its own on the command line, where one that starts with a hyphen
  // could be read as an option. Empty ids, spaces, slashes, line ends and non-ASCII bytes are
  // refused as well; the last entry is one accented letter in UTF-8.
  for (const char* id : {"", "-c", "--dangerously-skip", "a b", "a/b", "x\n", "\xc3\xa9"}) {
    EXPECT_FALSE(is_safe_session_id(id)) << id;
    EXPECT_EQ(resume_one_shot_arguments("codex", id), std::nullopt) << id;
    EXPECT_EQ(fork_session_arguments("codex", id, "n1"), std::nullopt) << id;
  }
  EXPECT_TRUE(is_safe_session_id("0b6c3c1e-2f7a-4d0e-9b8f-1a2b3c4d5e6f"));
  EXPECT_TRUE(is_safe_session_id("sess:1.a_b"));
  // Length is checked apart from the characters: each of these 129 letters would be accepted in a
  // shorter id.
  EXPECT_FALSE(is_safe_session_id(std::string(129, 'a')));
}

// The opening of a Windows command shim as npm writes it. It sets dp0 to the shim's own directory,
// then picks the node.exe found there or falls back to node from the search path. Lines end in
// CRLF, and the shim tests depend on that.
constexpr const char* kShimHead =
    "@ECHO off\r\nGOTO start\r\n:find_dp0\r\nSET dp0=%~dp0\r\nEXIT /b\r\n:start\r\nSETLOCAL\r\nCALL :find_dp0\r\n\r\n"
    "IF EXIST \"%dp0%\\node.exe\" (\r\n  SET \"_prog=%dp0%\\node.exe\"\r\n) ELSE (\r\n  SET \"_prog=node\"\r\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\r\n)\r\n\r\n";

// Adds the line that starts the script, with its path given relative to the shim. For
// lib\claude\cli.js it ends in "%dp0%\lib\claude\cli.js" %*, where %* hands on the caller's
// arguments.
std::string shim_text(const std::string& relative, const std::string& head = kShimHead) {
  return head + "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\" + relative +
         "\" %*\r\n";
}

class WakeNpmShim : public qm::testing::SandboxTest {
 protected:
  std::string dir() { return sandbox.path("bin"); }
  void SetUp() override {
    sandbox.write("bin/node_modules/claude/cli.js", "#!/usr/bin/env node\nconsole.log(1)\n");
    sandbox.write("bin/node.exe", "");
  }
};

TEST_F(WakeNpmShim, ShimVariantsAcceptedOrRefused) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    bool accepted;
  };
  const std::string good = shim_text("node_modules\\claude\\cli.js");
  std::string lower_first = good;
  // "@ECHO off" is nine characters long, so this swaps exactly the first line for its lower-case
  // form and leaves the rest of an accepted shim as it was.
  lower_first.replace(0, 9, "@echo off");
  // In the line feed case, substr(11) drops the nine characters of the first line and its CRLF,
  // and an indented line ending in a bare line feed takes their place. That case also uses forward
  // slashes. The refused cases differ from the good text in one respect each: the first line's
  // case, the file name's stem, or the script path.
  const std::vector<Case> cases{
      {"crlf and blank lines", "claude.cmd", good, true},
      {"upper-case stem", "CLAUDE.CMD", good, true},
      {"line feeds and indentation", "claude.cmd",
       std::string("  @ECHO off\n") + shim_text("node_modules/claude/cli.js").substr(11), true},
      {"first line in another case", "claude.cmd", lower_first, false},
      {"another program", "node.cmd", good, false},
      {"two parts", "claude.cmd", shim_text("node_modules\\cli.js"), false},
      {"dot-dot part", "claude.cmd", shim_text("node_modules\\..\\claude\\cli.js"), false},
      {"outside node_modules", "claude.cmd", shim_text("lib\\claude\\cli.js"), false},
  };
  for (const auto& c : cases) {
    sandbox.write("bin/" + c.file, c.text);
    // The empty second argument is deliberate: it has to arrive as an argument of its own and not
    // be dropped on the way.
    const auto launch = resolve_npm_shim_script(sandbox.path("bin/" + c.file), {"-p", ""}, {});
    EXPECT_EQ(launch.has_value(), c.accepted) << c.name;
    if (launch && c.accepted) {
      EXPECT_EQ(launch->program, sandbox.path("bin/node.exe")) << c.name;
      // The script's path comes first, followed by the caller's arguments in order. The
      // backslashes of the shim's path have become separators of the host system.
      EXPECT_EQ(launch->arguments, (std::vector<std::string>{sandbox.path("bin/node_modules/claude/cli.js"), "-p", ""}))
          << c.name;
    }
  }
}

TEST_F(WakeNpmShim, ScriptInterpreterLineAndNodeLookup) {
  // Blanks around the line and env's -S option are accepted, but nodejs is another name and
  // --harmony an extra argument, so both are refused. The last line would be plain "#!node" once
  // trimmed; its 300 blanks make it too long to be accepted.
  const std::vector<std::pair<std::string, bool>> lines{{"#!/usr/bin/env node\n", true},
                                                        {"#!node\n", true},
                                                        {"  #!/usr/bin/env -S node  \n", true},
                                                        {"#!/usr/bin/env nodejs\n", false},
                                                        {"#!/usr/bin/env node --harmony\n", false},
                                                        {"#!/bin/sh\n", false},
                                                        {"#!node" + std::string(300, ' ') + "\n", false}};
  for (const auto& [line, ok] : lines) {
    sandbox.write("s.js", line + "x\n");
    EXPECT_EQ(is_node_script(sandbox.path("s.js")), ok) << line;
  }
  // node.exe beside the shim wins; a directory named node.exe is passed over.
  sandbox.write("other/node.exe", "");
  ::mkdir(sandbox.path("dirnode").c_str(), 0755);
  ::mkdir(sandbox.path("dirnode/node.exe").c_str(), 0755);
  EXPECT_EQ(find_node_executable({sandbox.path("dirnode"), sandbox.path("other")}), sandbox.path("other/node.exe"));
  sandbox.write("bin/claude.cmd", shim_text("node_modules\\claude\\cli.js"));
  // other also holds a node.exe and is in the search list, yet the one in the shim's own directory
  // is chosen.
  EXPECT_EQ(resolve_npm_shim_script(sandbox.path("bin/claude.cmd"), {}, {sandbox.path("other")})->program,
            sandbox.path("bin/node.exe"));
  ::unlink(sandbox.path("bin/node.exe").c_str());
  // With the neighbour gone, the lookup moves on to the directories passed in.
  EXPECT_EQ(resolve_npm_shim_script(sandbox.path("bin/claude.cmd"), {}, {sandbox.path("other")})->program,
            sandbox.path("other/node.exe"));
  // With no node.exe in either place the shim does not resolve; a bare "node" is not returned as a
  // substitute.
  EXPECT_EQ(resolve_npm_shim_script(sandbox.path("bin/claude.cmd"), {}, {}), std::nullopt);
}

// The shim npm itself writes for a package's command, from a package made
// here and installed globally into a temporary prefix.
TEST(WakeNpmShimReal, ShimWrittenByNpmResolvesToNodeAndTheScript) {
  qm::testing::Sandbox sandbox;
  // The global root is where npm itself is installed, and npm carries the cmd-shim package among
  // its own modules. A machine without either one skips the test and does not fail it.
  const auto npm_root = run_process({.program = "npm", .args = {"root", "-g"}});
  if (!npm_root || npm_root->exit_code != 0) GTEST_SKIP() << "npm is not available";
  std::string root = npm_root->out;
  while (!root.empty() && (root.back() == '\n' || root.back() == '\r')) root.pop_back();
  const std::string cmd_shim = root + "/npm/node_modules/cmd-shim";
  struct stat st {};
  if (::stat(cmd_shim.c_str(), &st) != 0) GTEST_SKIP() << "npm's cmd-shim is not available";

  sandbox.write("pkg/package.json", R"({"name":"codex","version":"1.0.0","bin":{"codex":"bin/cli.js"}})");
  sandbox.write("pkg/bin/cli.js", "#!/usr/bin/env node\nconsole.log('hi')\n");
  const std::string prefix = sandbox.path("prefix");
  // The package has no dependencies and comes from a local directory, so --offline works.
  // --install-links makes npm install a real copy; without it npm would link to the source
  // directory.
  const auto installed = run_process({.program = "npm",
                                      .args = {"install", "-g", "--offline", "--no-audit", "--no-fund",
                                               "--install-links", "--prefix", prefix, sandbox.path("pkg")},
                                      .env = std::nullopt,
                                      .cwd = sandbox.root()});
  ASSERT_TRUE(installed && installed->exit_code == 0) << (installed ? installed->err : "npm did not start");
  // Where npm keeps a global package's files, and the shim its Windows layout puts beside node_modules.
  const std::string package_dir = prefix + "/lib/node_modules/codex";
  ASSERT_EQ(::stat((package_dir + "/bin/cli.js").c_str(), &st), 0);
  // With -e there is no script file in process.argv, so the extra arguments start at index 1: the
  // cmd-shim module, then the script to run, then the shim's path without extension.
  const std::string script = "require(process.argv[1])(process.argv[2], process.argv[3]).then(() => 0)";
  const auto shimmed = run_process(
      {.program = "node", .args = {"-e", script, cmd_shim, package_dir + "/bin/cli.js", prefix + "/lib/codex"}});
  ASSERT_TRUE(shimmed && shimmed->exit_code == 0) << (shimmed ? shimmed->err : "node did not start");
  // The file is empty because the launch is only resolved, never started. It has to exist, since
  // the search list passed below is empty.
  sandbox.write("prefix/lib/node.exe", "");
  const auto launch = resolve_npm_shim_script(prefix + "/lib/codex.cmd", {"exec", "hello"}, {});
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->program, prefix + "/lib/node.exe");
  EXPECT_EQ(launch->arguments, (std::vector<std::string>{package_dir + "/bin/cli.js", "exec", "hello"}));
}

// The context has no state directory, so these tests look only at the records in memory and at
// what the recorder counted.
class WakeRecording : public ::testing::Test {
 protected:
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, std::nullopt);
  WakeActivationState state;

  // One launch that is running e1 with two more runs queued behind it. e2 has both of its flags
  // set and e3 has both clear, which gives one queued run of each kind.
  LiveWakeLaunch launch_with_queue() {
    LiveWakeLaunch launch;
    launch.candidate = testing::candidate("e1");
    launch.started_at = 10;
    launch.turn_tracked = true;
    launch.queued_runs.push_back({testing::candidate("e2"), 20, 2, true, true, WakeTrigger::auto_wake});
    launch.queued_runs.push_back({testing::candidate("e3"), 30, 3, false, false, WakeTrigger::auto_wake});
    return launch;
  }
  // The run must have been recorded already, because the lookup's result is dereferenced without a
  // check. The reference points into the ledger, so use it before recording anything else.
  const WakeRunRecord& record(const std::string& event) { return *find_run_record(state, testing::candidate(event)); }
};

TEST_F(WakeRecording, ACompletedTurnAndCompletedQueuedRunsKeepTheirOutcome) {
  record_wake_run(state, testing::candidate("e1"), WakeTrigger::auto_wake, WakeRunOutcome::of(WakeRunState::completed),
                  {10, 15});
  record_wake_run(state, testing::candidate("e2"), WakeTrigger::auto_wake, WakeRunOutcome::of(WakeRunState::completed),
                  {20, 25});
  auto launch = launch_with_queue();
  launch.completed_seen = true;
  launch.room_outcome_seen = true;
  LiveWakeLaunch live = std::move(launch);
  // std::move only casts, and the launch is moved inside emplace, after both arguments have been
  // evaluated. The key is therefore still computed from an intact candidate.
  state.live_launches.emplace(launch_key(live.candidate), std::move(live));
  // e1 and e2 already have completed records that must survive. e3 has no record yet, so it gets
  // one here as owner_dropped, with the time passed in, 100, as its finish time.
  terminate_live_wakes(context, state, 100);
  EXPECT_TRUE(state.live_launches.empty());
  EXPECT_EQ(record("e1").outcome.state, WakeRunState::completed);
  EXPECT_EQ(record("e2").outcome.state, WakeRunState::completed);
  EXPECT_EQ(record("e3").outcome.state, WakeRunState::owner_dropped);
  EXPECT_EQ(record("e3").finished_at, 100u);
  // The room outcome is confirmed on every run of the launch.
  for (const char* e : {"e1", "e2", "e3"}) EXPECT_TRUE(record(e).room_outcome_confirmed) << e;
}

TEST_F(WakeRecording, DiagnosticsOnlyForHarnessFailures) {
  const std::vector<std::pair<WakeFailureReason, int>> cases{
      {WakeFailureReason::invalid_command, 1},  {WakeFailureReason::spawn_failed, 1},
      {WakeFailureReason::nonzero_exit, 1},     {WakeFailureReason::wait_failed, 1},
      {WakeFailureReason::turn_unconfirmed, 1}, {WakeFailureReason::launch_program_missing, 0},
      {WakeFailureReason::deferral_expired, 0}};
  for (const auto& [reason, expected] : cases) {
    // The recorder is shared by all the cases, so the count starts again at zero for each reason.
    // Otherwise the second case would see 2 where it expects 1.
    recorder->harness_failures = 0;
    record_wake_run_finished(context, state, testing::candidate("e"), WakeTrigger::auto_wake,
                             WakeRunOutcome::failed(reason), 1, 2);
    EXPECT_EQ(recorder->harness_failures, expected) << static_cast<int>(reason);
  }
}

TEST_F(WakeRecording, LaterOutcomesKeepTheFieldsOnlyEarlierStepsKnow) {
  const auto c = testing::candidate("e1");
  // The last two values are the number of deferral attempts, 2, and the deferral deadline, 77.
  record_wake_run(state, c, WakeTrigger::auto_wake, WakeRunOutcome::of(WakeRunState::queued),
                  {std::nullopt, std::nullopt, 2, 77});
  find_run_record(state, c)->divergent_state_dir = "/elsewhere";
  set_wake_run_binding_fallback(state, c, BindingFallbackReason::stale_binding);
  confirm_wake_run_room_outcome(state, c, true);
  // This call has no parameter for the deferral values, the fallback reason, the state directory
  // or the confirmation, so they must be carried over from the record being replaced.
  record_wake_run_finished(context, state, c, WakeTrigger::auto_wake, WakeRunOutcome::of(WakeRunState::completed), 5,
                           9);
  EXPECT_EQ(record("e1").divergent_state_dir, "/elsewhere");
  EXPECT_EQ(record("e1").binding_fallback_reason, BindingFallbackReason::stale_binding);
  EXPECT_TRUE(record("e1").room_outcome_confirmed);
  EXPECT_EQ(record("e1").deferral_attempts, 2u);
  EXPECT_EQ(record("e1").deferral_deadline, 77u);
  // A direct record sets the deferral fields from its arguments.
  record_wake_run(state, c, WakeTrigger::auto_wake, WakeRunOutcome::of(WakeRunState::sent), {1, std::nullopt});
  // The call above gives only the first two values, so the attempts fall back to 0 and overwrite
  // the 2. The state directory is not among those values and is kept.
  EXPECT_EQ(record("e1").deferral_attempts, 0u);
  EXPECT_EQ(record("e1").divergent_state_dir, "/elsewhere");
}

TEST_F(WakeRecording, TheMirrorKeepsAtMost256RecordsOldestFirst) {
  for (int i = 0; i < 300; ++i) {
    record_wake_run(state, testing::candidate("e" + std::to_string(i)), WakeTrigger::detected,
                    WakeRunOutcome::of(WakeRunState::queued), {});
  }
  ASSERT_EQ(state.ledger.records.size(), 256u);
  // 300 runs against a cap of 256 push out 300 - 256 = 44 records, e0 to e43, which leaves e44 at
  // the front.
  EXPECT_EQ(state.ledger.records.front().event_id, "e44");
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// After a restart the runs that were waiting for the user are pending
// approvals again and the queued runs deferred wakes; nothing else is.
class WakeRestart : public qm::testing::SandboxTest {};

TEST_F(WakeRestart, WaitingAndQueuedRunsComeBackFromTheLedger) {
  sandbox.write("state/active", "dev\n");
  auto run = [](std::string event, WakeRunState state, std::string room = "r1") {
    WakeRunRecord record;
    record.workspace_id = "ws";
    record.room_id = std::move(room);
    record.event_id = std::move(event);
    record.event_type = "question";
    record.target_runtime = "codex";
    record.target_participant_id = "p1";
    record.observed_at = 500;
    record.join_first = true;
    // A waiting outcome has to carry its reason, so it is built by a function of its own; the
    // other states used here need nothing more.
    record.outcome = state == WakeRunState::waiting_for_user
                         ? WakeRunOutcome::waiting_for_user(WakeWaitReason::policy_ask)
                         : WakeRunOutcome::of(state);
    if (state == WakeRunState::completed) record.finished_at = 600;
    return record;
  };
  WakeRunLedger ledger;
  ledger.records = {run("w1", WakeRunState::waiting_for_user), run("c1", WakeRunState::completed),
                    run("q1", WakeRunState::queued), run("w2", WakeRunState::waiting_for_user),
                    run("q2", WakeRunState::queued, "r2")};
  // Index 2 is q1, which gets a stored deadline. Index 4 is q2, which has none and so shows the
  // default, and whose different trigger must survive the restart.
  ledger.records[2].deferral_deadline = 1234;
  ledger.records[4].trigger = WakeTrigger::user_action;
  // The tray writes the ledger under the workspace id, which differs from
  // the selector the user chose; the restore reads the same file.
  const std::string id = "3f2a0c1e-8b7d-4c55-9e21-0a6b5c4d6666";
  sandbox.write("state/manifest.json", R"({"workspace":"acme","workspace_id":")" + id + R"("})");
  const std::string path = wake_runs_path(sandbox.state_dir(), id);
  // If both names led to the same path, the test could not tell whether the restore had used the
  // id or the selector.
  ASSERT_NE(path, wake_runs_path(sandbox.state_dir(), "acme"));
  ASSERT_TRUE(save_wake_run_ledger(path, ledger).has_value());
  // The clock is set 10 below the largest value, so adding the default waiting time for q2 would
  // overflow. A wrapped sum would be a small number and make the deadline look long past.
  const auto state = initial_wake_activation_state(sandbox.state_dir(), UINT64_MAX - 10);
  ASSERT_EQ(state.ledger_path, std::optional<std::string>(path));
  EXPECT_EQ(state.ledger.records.size(), 5u);
  // The restored records already match the file, so the first write after a restart finds no
  // change to store.
  EXPECT_EQ(state.written, state.ledger);
  EXPECT_TRUE(state.live_launches.empty());

  // Runs are grouped by workspace, room and runtime. w1, c1, q1 and w2 share this key, but the
  // completed c1 comes back in neither map.
  const WakeLaunchKey r1{"ws", "r1", "codex"};
  ASSERT_EQ(state.pending_approvals.size(), 1u);
  const auto& waiting = state.pending_approvals.at(r1);
  ASSERT_EQ(waiting.size(), 2u);
  // Runs under one key keep the order they had in the ledger, even with other records between
  // them.
  EXPECT_EQ(waiting[0].event_id, "w1");
  EXPECT_EQ(waiting[1].event_id, "w2");
  EXPECT_EQ(waiting[0].target_participant_id, "p1");
  EXPECT_TRUE(waiting[0].join_first);
  EXPECT_EQ(waiting[0].observed_at, 500u);
  // The ledger record built above has no room title, so a restored candidate starts without one.
  EXPECT_TRUE(waiting[0].room_title.empty());

  ASSERT_EQ(state.deferred_wakes.size(), 2u);
  const auto& queued = state.deferred_wakes.at(r1);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].candidate.event_id, "q1");
  EXPECT_EQ(queued[0].deadline, 1234u);
  const auto& other = state.deferred_wakes.at(WakeLaunchKey{"ws", "r2", "codex"});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].deadline, UINT64_MAX);  // the default deadline saturates
  EXPECT_EQ(other[0].trigger, WakeTrigger::user_action);
}

}  // namespace
}  // namespace qm::tray::wake
