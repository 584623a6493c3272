/*
 * Checks the `agent` command group at several depths: word routing through `run_agent_command`,
 * the room, wake and presence handlers called directly, and `hook-event` run as a separate process
 * of the built program. State lives in files of a per-test sandbox, and steps within a test build
 * on files left by earlier ones, so their order matters. Presence publishing talks to a service
 * double that records what it receives. The process tests at the end cover what a direct call
 * cannot show: standard input, exit codes, leftovers of killed processes and many writers at once.
 */
#include "cli/commands/agent/agent.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/presence.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

class AgentRouter : public qm::testing::SandboxTest {};

TEST_F(AgentRouter, GroupHelpAndUnknownCommands) {
  for (const Words& words : {Words{}, Words{"room"}, Words{"wake"}, Words{"runtime"}, Words{"hooks"}, Words{"presence"},
                             Words{"telemetry"}}) {
    const CommandOutput out = run_agent_command(words, false);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_FALSE(out.stderr_text.empty());
    // Naming a group without a command prints help on standard error with exit code 2 but without
    // the `error:` prefix, which is kept for unknown commands.
    EXPECT_FALSE(out.stderr_text.starts_with("error:"));
  }
  // The help of the top group is what follows an unknown command at any depth: `room bogus` is
  // answered with this text too, not with the help of `room`.
  const CommandOutput help = run_agent_command({}, false);
  for (const Words& words : {Words{"room", "bogus"}, Words{"bogus"}, Words{"wake", "list", "x"}}) {
    const CommandOutput out = run_agent_command(words, false);
    EXPECT_EQ(out.exit_code, 2);
    std::string expected = "error: unknown command: agent ";
    // The error repeats all words, including those that matched: `wake list x` gives `error:
    // unknown command: agent wake list x`.
    for (std::size_t i = 0; i < words.size(); ++i) expected += (i ? " " : "") + std::string(words[i]);
    EXPECT_EQ(out.stderr_text, expected + "\n" + help.stderr_text);
  }
}

TEST_F(AgentRouter, RewritesWordsForTheHandlers) {
  // `wake get` and `runtime list` always answer in JSON.
  CommandOutput out = run_agent_command({"wake", "get", "--workspace", "w1"}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["workspace_id"], "w1");
  out = run_agent_command({"runtime", "list"}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(nlohmann::json::accept(out.stdout_text)) << out.stdout_text;
  // `room gate` is the status with its flags.
  out = run_agent_command({"room", "gate", "--require-active"}, false);
  EXPECT_EQ(out.exit_code, 1);
  // Just the end of standard error is compared, because the status part may put its own warning
  // about the missing room before the gate's error.
  EXPECT_TRUE(out.stderr_text.ends_with("error: Agent Room is required but no active room is remembered.\n"));
  // Hooks without a home directory.
  sandbox.set_env("HOME", std::string());
  out = run_agent_command({"hooks", "install"}, false);
  EXPECT_EQ(out, (CommandOutput{"", "error: could not resolve the home directory.\n", 1}));
}

class AgentRoomCommands : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Either variable, if set in the environment of the test run, would change the output of the
    // room commands or keep them from writing, so both are cleared first.
    sandbox.set_env("QM_QUIET", std::nullopt);
    sandbox.set_env("QM_DRY_RUN", std::nullopt);
  }
  std::string path() const { return sandbox.path("ws/rooms/current.state"); }
  // An empty result from `cmd_agent_room_at` means that it does not know the subcommand. That
  // fails the test here, while the default output lets the remaining checks run without reading an
  // empty optional.
  CommandOutput room(Words words) {
    auto out = cmd_agent_room_at(words, path());
    EXPECT_TRUE(out.has_value());
    return out.value_or(CommandOutput{});
  }
  std::string file() const { return sandbox.read("ws/rooms/current.state"); }
};

TEST_F(AgentRoomCommands, RememberUsageErrors) {
  struct Case {
    Words args;
    std::string error;
  };
  // Problems with a given word are reported before missing flags: `--room-id=a=b` and `--bogus=1`
  // lack a participant too, yet the value or the flag is named. A flag splits at its first `=`, so
  // the first row's value is `a=b`, refused like the one with a line feed, as the state file holds
  // one `key=value` per line. A closing `--runtime` without a value reads the same as no
  // `--runtime`.
  const Case cases[] = {
      {{}, "agent room remember needs --room-id"},
      {{"--room-id=a=b"}, "unsafe room state value for room_id"},
      {{"--room-id", "r", "--participant-id", "p"}, "agent room remember needs --runtime"},
      {{"--room-id", "r", "--participant-id", "p", "--runtime"}, "agent room remember needs --runtime"},
      {{"--room-id", "r", "--bogus=1"}, "unknown flag for agent room remember: --bogus=1"},
      {{"room"}, "unknown flag for agent room remember: room"},
      {{"--cursor", "a\nb", "--room-id", "r"}, "unsafe room state value for cursor"},
  };
  for (const Case& c : cases) {
    Words words{"remember"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(room(words), (CommandOutput{"", "error: " + c.error + "\n", 2}));
  }
  // None of the refused calls may leave a state file behind, not even those whose room id was
  // valid.
  EXPECT_FALSE(std::filesystem::exists(path()));
  // An unknown subcommand gives no output at all, which leaves the unknown-command error to the
  // caller.
  EXPECT_EQ(cmd_agent_room_at({"forget"}, path()), std::nullopt);
}

TEST_F(AgentRoomCommands, RememberRewritesKnownLinesAndKeepsOthers) {
  // The seed has a room id on two lines, a line without `=`, and an update mark from the earlier
  // participation.
  sandbox.write("ws/rooms/current.state", "schema=1\nroom_id=a\nnote\nroom_id=b\nlast_update_kind=final\n");
  // A flag takes the next word as its value whatever it looks like, so `--json` is stored here as
  // the runtime name and does not switch the output to JSON.
  const CommandOutput out = room({"remember", "--room-id", "c", "--participant-id=p", "--runtime", "--json"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "  ok   remembered Agent Room participant in " + path() + "\n");
  const std::string text = file();
  // Both `room_id` lines get the new value in place, unrelated lines keep their position, and new
  // keys go to the end. Keys without a value add no line: `joined_at` follows `runtime` directly,
  // with no empty `provider` or `cursor` between them.
  EXPECT_TRUE(text.starts_with("schema=1\nroom_id=c\nnote\nroom_id=c\nparticipant_id=p\nruntime=--json\njoined_at="))
      << text;
  // The old mark must go, or the new participant would pass the `--require-update` gate on the
  // strength of somebody else's final update.
  EXPECT_EQ(text.find("last_update_kind"), std::string::npos);
  EXPECT_NE(text.find("\nread_at="), std::string::npos);
}

TEST_F(AgentRoomCommands, DryRunAndQuiet) {
  sandbox.set_env("QM_DRY_RUN", std::string("1"));
  CommandOutput out = room({"remember", "--room-id", "r", "--participant-id", "p", "--runtime", "x"});
  std::string expected;
  // The dry run names thirteen keys in a fixed order, including those that were given no value and
  // those that a real run would clear.
  for (const char* key : {"room_id", "participant_id", "runtime", "provider", "object_type", "external_id", "trace_id",
                          "cursor", "last_update_kind", "updated_at", "final_at", "joined_at", "read_at"}) {
    expected += std::string("  [dry-run] would set room state ") + key + "\n";
  }
  EXPECT_EQ(out.stdout_text, expected + "  ok   remembered Agent Room participant in " + path() + "\n");
  // Checked on the parent folder, so that a dry run which creates directories but no file is
  // caught as well.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("ws")));
  // Dry run must be off again before the quiet part, since the `remember` below has to write the
  // room that the status calls then read.
  sandbox.set_env("QM_DRY_RUN", std::nullopt);

  sandbox.set_env("QM_QUIET", std::string("1"));
  out = room({"remember", "--room-id", "r", "--participant-id", "p", "--runtime", "x"});
  EXPECT_EQ(out, (CommandOutput{"", "", 0}));
  out = room({"status"});
  EXPECT_EQ(out.stdout_text, "");
  out = room({"status", "--require-final"});
  EXPECT_EQ(out.stdout_text, "");
  // Quiet mode silences standard output but not the gate: its error text and exit code 1 remain,
  // so scripts can still rely on them.
  EXPECT_EQ(out.stderr_text, "error: Agent Room final update is required but no final/failure update is marked.\n");
  EXPECT_EQ(out.exit_code, 1);
}

TEST_F(AgentRoomCommands, MarksAndGateTable) {
  ASSERT_EQ(room({"remember", "--room-id", "r", "--participant-id", "p", "--runtime", "x", "--cursor", "c1"}).exit_code,
            0);
  // An empty cursor keeps the stored one.
  ASSERT_EQ(room({"mark-read", "--cursor="}).exit_code, 0);
  EXPECT_NE(file().find("cursor=c1\n"), std::string::npos);
  // The two spellings differ: `--cursor=` carries an empty value and is accepted, while `--cursor`
  // with no word after it is an error.
  EXPECT_EQ(room({"mark-read", "--cursor"}).stderr_text, "error: agent room mark-read --cursor needs a value\n");
  EXPECT_EQ(room({"mark-update", "--kind", "done"}).stderr_text,
            "error: agent room mark-update needs --kind started|progress|final|failure\n");

  // One gate check: the flags added to `status`, the exit code, and the error without its prefix,
  // empty when the gate passes.
  struct Gate {
    Words flags;
    int code;
    std::string error;
  };
  const std::string final_error = "Agent Room final update is required but no final/failure update is marked.";
  // No update is marked yet. When both requirements fail, the missing update is reported first and
  // the final one is not mentioned, so there is one error line and not two.
  const Gate before_update[] = {
      {{"--require-active"}, 0, ""},
      {{"--require-update"}, 1, "Agent Room update is required but no update is marked."},
      {{"--require-final"}, 1, final_error},
      {{"--require-update", "--require-final"}, 1, "Agent Room update is required but no update is marked."},
  };
  // After a progress update the first requirement holds, so the same pair of flags now fails on
  // the final one.
  const Gate after_progress[] = {
      {{"--require-update"}, 0, ""},
      {{"--require-final"}, 1, final_error},
      {{"--require-update", "--require-final"}, 1, final_error},
  };
  const auto check = [&](const Gate& g) {
    Words words{"status"};
    words.insert(words.end(), g.flags.begin(), g.flags.end());
    const CommandOutput out = room(words);
    EXPECT_EQ(out.exit_code, g.code);
    // The status is printed in full even when a gate fails; the gate adds its error and exit code
    // to it and does not replace it.
    EXPECT_TRUE(out.stdout_text.starts_with("Quillmesh Agent Room state\n  ok   active room: r\n"));
    EXPECT_EQ(out.stderr_text, g.error.empty() ? "" : "error: " + g.error + "\n");
  };
  for (const Gate& g : before_update) check(g);
  // A final update is marked first and a progress update after it. The later one must remove
  // `final_at`, otherwise `--require-final` would still pass although work has gone on since.
  ASSERT_EQ(room({"mark-update", "--kind=final"}).exit_code, 0);
  EXPECT_NE(file().find("final_at="), std::string::npos);
  ASSERT_EQ(room({"mark-update", "--kind", "progress"}).stdout_text, "  ok   marked Agent Room progress update\n");
  EXPECT_EQ(file().find("final_at="), std::string::npos);
  for (const Gate& g : after_progress) check(g);
}

TEST_F(AgentRoomCommands, StatusTextAndJson) {
  // The room id alone does not make a room active: without a participant the status is a warning.
  // The lines end in carriage return and line feed, and the return must not become part of a
  // value, as the check of `gh` shows.
  sandbox.write("ws/rooms/current.state", "room_id=r\r\nprovider=gh\r\nexternal_id=42\r\n");
  CommandOutput out = room({"status"});
  EXPECT_EQ(out.stderr_text, "  warn no active Agent Room remembered\n");
  // A missing room is no failure in itself; without a gate flag the exit code stays 0.
  EXPECT_EQ(out.exit_code, 0);
  out = room({"status", "--json"});
  auto doc = nlohmann::json::parse(out.stdout_text);
  EXPECT_EQ(doc["active"], false);
  EXPECT_EQ(doc["provider"], "gh");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The file sets three values, yet the document has twelve keys, so readers find the unset fields
  // too and need not test for them.
  EXPECT_EQ(keys.size(), 12u);

  sandbox.write("ws/rooms/current.state", "room_id=r\nparticipant_id=p\nprovider=gh\nexternal_id=42\n");
  // `room` without a subcommand behaves as `status`. The file has no object type, runtime or
  // times, so the text shows `?`, `unknown` and `never` in their places.
  out = room({});
  EXPECT_EQ(out.stdout_text,
            "Quillmesh Agent Room state\n  ok   active room: r\n  participant: p\n  runtime:     unknown\n"
            "  object:      gh/? 42\n  read_at:     never\n  updated_at:  never\n  final_at:    never\n"
            "  last_kind:   never\n");
  // Because `--json` is among the words, the usage error arrives as a document on standard output,
  // with the `error: ` prefix kept inside its text.
  out = room({"status", "--json", "--verbose"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["error"], "error: unknown flag for rooms status: --verbose");
}

class AgentWakeRuns : public qm::testing::SandboxTest {
 protected:
  // The manifest names the workspace but has no workspace id, which is why rows of another
  // workspace are later reported as unverified.
  void SetUp() override { sandbox.write("state/manifest.json", R"({"workspace":"team"})"); }
  // Builds one audit record. `extra` is placed after a comma and before the closing brace, so it
  // must hold at least one complete member and no trailing comma.
  static std::string run_json(const std::string& workspace, const std::string& room, const std::string& event,
                              const std::string& extra) {
    return R"({"workspace_id":")" + workspace + R"(","room_id":")" + room + R"(","event_id":")" + event +
           R"(","event_type":"question","target_runtime":"codex","observed_at":100,"trigger":"auto",)" + extra + "}";
  }
  CommandOutput runs(Words words) { return cmd_agent_wake_runs(words, sandbox.state_dir()); }
};

TEST_F(AgentWakeRuns, ListsNewestFirstWithOutcomeTexts) {
  // The rows have different times to sort by: e2 finished at 300, while e1 and e3 just started at
  // 150, which is still later than the shared `observed_at` of 100. The file order e1, e2, e3
  // becomes e2, e1, e3. Record e4 belongs to another workspace and is counted, not listed.
  const std::string records = run_json("team", "r1", "e1", R"("outcome":{"state":"completed"},"started_at":150)") +
                              "," +
                              run_json("team", "r1", "e2",
                                       R"("outcome":{"state":"failed","reason":"nonzero_exit"},"finished_at":300,)"
                                       R"("binding_fallback_reason":"process_gone")") +
                              "," + run_json("team", "r2", "e3", R"("outcome":{"state":"queued"},"started_at":150)") +
                              "," + run_json("other", "r1", "e4", R"("outcome":{"state":"sent"})");
  sandbox.write("state/wake-runs.json", R"({"schema":1,"records":[)" + records + "]}");
  CommandOutput out = runs({});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const std::string path = sandbox.state_dir() + "/wake-runs.json";
  EXPECT_EQ(out.stdout_text,
            "Wake audit: " + path +
                "\nUPDATED\tRUNTIME\tOUTCOME\tROOM\tEVENT\n"
                "300\tcodex\tfailed:nonzero_exit (binding_fallback:process_gone) (process_exit)\tr1\te2\n"
                "150\tcodex\tcompleted\tr1\te1\n"
                "150\tcodex\tqueued\tr2\te3\n"
                "omitted 1 unverified wake row(s); the selected workspace has no recorded id.\n");
  // The last `--room` wins: with r2 in force, event e1 would not match and the list would be
  // empty.
  out = runs({"--room", "r2", "--room", "r1", "--event", "e1", "--json"});
  const auto doc = nlohmann::json::parse(out.stdout_text);
  ASSERT_EQ(doc["records"].size(), 1u);
  EXPECT_EQ(doc["records"][0]["event_id"], "e1");
  // The omitted count does not depend on the filters: e4 matches neither the event asked for nor
  // the workspace and is still counted.
  EXPECT_EQ(doc["omitted"], 1);
  EXPECT_EQ(doc["path"], path);

  for (const Words& bad : {Words{"--room"}, Words{"--room", "a/b"},
                           Words{"--room", std::string_view(std::string(129, 'r'))}, Words{"--json", "--bogus"}}) {
    // Here `--json` does not change the form of a usage error: the row with `--bogus` gets plain
    // text on standard error, unlike `room status`.
    EXPECT_EQ(runs(bad),
              (CommandOutput{"", "usage: quillmesh agent wake runs [--room <id>] [--event <id>] [--json]\n", 2}));
  }
}

TEST_F(AgentWakeRuns, LoadFailures) {
  const std::string path = sandbox.state_dir() + "/wake-runs.json";
  // A missing audit file is a failure with exit code 1, not an empty list, so a wrong state
  // directory is not mistaken for a quiet workspace.
  EXPECT_EQ(runs({}), (CommandOutput{"", "error: the wake audit file does not exist: " + path + ".\n", 1}));
  sandbox.write("state/wake-runs.json", R"({"schema":3,"records":[]})");
  EXPECT_EQ(runs({}).stderr_text, "error: the wake audit file uses unsupported schema 3: " + path + ".\n");
  // Unlike the usage error, a load failure does follow `--json`: the document on standard output
  // repeats the exit code.
  const auto json = nlohmann::json::parse(runs({"--json"}).stdout_text);
  EXPECT_EQ(json["exit_code"], 1);
}

// A selection whose workspace id is not recorded yet: the group reconciles
// the identity first, so the ledger kept under the id is the one listed.
TEST_F(AgentWakeRuns, UnrecordedWorkspaceIdIsReconciledBeforeTheLedgerIsRead) {
  sandbox.write("state/active", "production\n");
  // The variable supplies the workspace list for the lookup. Its slug `team` matches the workspace
  // in the manifest, which leads to the id `ws-9`.
  sandbox.set_env("QM_WORKSPACE_DISCOVERY_JSON",
                  std::string(R"({"workspaces":[{"id":"ws-9","slug":"team","name":"Team"}]})"));
  // The folder joins the name from the `active` file and the workspace id with two hyphens, so
  // this path cannot be found until the id is known.
  const std::string path = sandbox.state_dir() + "/workspaces/production--ws-9/wake-runs.json";
  sandbox.write("state/workspaces/production--ws-9/wake-runs.json",
                R"({"schema":1,"records":[)" + run_json("ws-9", "r1", "e9", R"("outcome":{"state":"sent"})") + "]}");

  // This goes through the group and not the fixture's `runs`, because the reconciling step belongs
  // to the group and the selected state directory follows from it.
  const CommandOutput out = run_agent_command({"wake", "runs", "--json"}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text << out.stdout_text;
  // With exceptions turned off, text that does not parse gives a discarded value, and the checks
  // below fail with their messages instead of an exception.
  auto doc = nlohmann::json::parse(out.stdout_text, nullptr, false);
  EXPECT_EQ(doc["path"], path);
  ASSERT_EQ(doc["records"].size(), 1u) << out.stdout_text;
  EXPECT_EQ(doc["records"][0]["event_id"], "e9");
  // The record carries the reconciled id, so nothing is unverified; the key is then left out and
  // not written as 0.
  EXPECT_FALSE(doc.contains("omitted")) << out.stdout_text;
  auto manifest = nlohmann::json::parse(sandbox.read("state/manifest.json"), nullptr, false);
  // The id found must also be saved in the manifest, where later commands can read it.
  EXPECT_EQ(manifest["workspace_id"], "ws-9") << manifest.dump();
}

class AgentPresence : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    // The base set-up must come first, since `service` is used on the next line to install the
    // presence tool.
    ConnectedSandbox::SetUp();
    presence.install(*service);
    sandbox.set_env("QM_MACHINE_ID", std::string("0123456789abcdef"));
  }
  // Adds a room binding and a live session that share the id `s-` plus the room name; the session
  // is what lets the binding be published as live. Both ledgers are loaded, extended and saved, so
  // repeated calls add rooms to those already there.
  void bind(const std::string& room, const std::optional<std::string>& dir) {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    RoomSessionLedger rooms = load_room_session_ledger(sandbox.state_dir() + "/room-sessions.json");
    RoomSessionBinding b;
    b.room_id = room;
    b.runtime_label = "codex";
    b.participant_id = "p-" + room;
    b.joined_session_id = "s-" + room;
    b.working_directory = dir;
    b.updated_at = now;
    rooms.bindings.push_back(b);
    // A failed assertion in a helper returns from the helper and not from the test, which then
    // runs on with the failure already recorded.
    ASSERT_TRUE(save_room_session_ledger(sandbox.state_dir() + "/room-sessions.json", rooms));
    LiveSessionLedger live = load_live_session_ledger(sandbox.state_dir() + "/live-sessions.json");
    upsert_live_session(live, "s-" + room, "codex", 1, now);
    ASSERT_TRUE(save_live_session_ledger(sandbox.state_dir() + "/live-sessions.json", live));
  }
  qm::testing::PresenceTool presence;
};

TEST_F(AgentPresence, PublishesToTheServiceAndBacksOff) {
  // The folder name matters: `checkout` is what the published pointer is expected to give as the
  // repository name.
  const std::string repo = sandbox.path("checkout");
  std::filesystem::create_directories(repo);
  // The empty commit gives the repository a head to report while leaving no changed files. The
  // identity is passed on the command line, so the commit does not need the user's git
  // configuration.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "-q"},
        std::vector<std::string>{"-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                 "--allow-empty", "-m", "x"}}) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", repo};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    const auto r = run_process(spec);
    ASSERT_TRUE(r && r->success());
  }
  bind("r1", repo);
  bind("r2", std::nullopt);
  CommandOutput out = cmd_agent_presence_publish({}, sandbox.state_dir(), false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  // r2 has no working directory and is still published, so git details are an optional part of a
  // pointer.
  EXPECT_EQ(out.stdout_text, "Published 2 presence pointers, skipped 0.\n");
  const auto reports = presence.reports();
  ASSERT_EQ(reports.size(), 2u);
  // The reports are in the program's own JSON type, so they are written out and parsed again for
  // comparison. Which report comes first is not assumed; the one for r1 is picked by its room id.
  const auto first = nlohmann::json::parse(json::write_compact(reports[0]));
  // A copy: the second report's document lives only in this statement.
  const nlohmann::json p =
      first["room_id"] == "r1" ? first["presence"] : nlohmann::json::parse(json::write_compact(reports[1]))["presence"];
  EXPECT_EQ(p["repo"], "checkout");
  EXPECT_EQ(p["dirty_files"], 0);
  EXPECT_EQ(p["live"], true);
  EXPECT_EQ(p["head_sha"].get<std::string>().size(), 12u);

  // Publishing again at once sends nothing: both pointers are skipped. A repeated `--json` is
  // accepted here, while `--JSON` is refused because flags are compared with case.
  out = cmd_agent_presence_publish({"--json", "--json"}, sandbox.state_dir(), false);
  EXPECT_EQ(out.stdout_text, "{\"published\":0,\"skipped\":2}\n");
  EXPECT_EQ(cmd_agent_presence_publish({"--JSON"}, sandbox.state_dir(), false),
            (CommandOutput{"", "usage: quillmesh agent presence publish [--json]\n", 2}));

  // A refusal pauses publishing.
  presence.refuse(true);
  // A new room is needed to reach the refusal, as the two pointers already published would just be
  // skipped again.
  bind("r3", std::nullopt);
  out = cmd_agent_presence_publish({}, sandbox.state_dir(), false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stderr_text.starts_with("error: presence publish failed: error: ")) << out.stderr_text;
  // The call after the refusal reports `backoff` with zero counts and exit code 0: waiting is a
  // normal state, while the refusal itself was exit code 1.
  out = cmd_agent_presence_publish({"--json"}, sandbox.state_dir(), false);
  EXPECT_EQ(out, (CommandOutput{"{\"published\":0,\"skipped\":0,\"backoff\":true}\n", "", 0}));
}

// The path comes from a macro that the build must define; the tests below start this program as a
// child process.
const std::string kProgram = QM_CLI_PROGRAM;

class E2eAgentHookEvent : public qm::testing::SandboxTest {
 protected:
  // Runs one event as its own process with the payload on standard input. Tests replace `args` to
  // try another command line.
  qm::testing::RunResult hook(const std::string& payload, std::vector<std::string> args = {"--runtime", "codex"}) {
    std::vector<std::string> argv = {kProgram, "agent", "hook-event"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qm::testing::run({.argv = argv, .env = {}, .stdin_data = payload, .cwd = std::nullopt});
  }
};

TEST_F(E2eAgentHookEvent, QuietForBadInputAndContextAtStart) {
  // In order: no input, cut-off JSON, JSON that is not an object, an empty session id, and bytes
  // that are not UTF-8. Each ends with exit code 0 and silence on both streams; a wrong command
  // line below still gives exit code 2.
  for (const std::string& payload : {std::string(), std::string("{"), std::string("[]"),
                                     std::string("{\"session_id\":\"\"}"), std::string("\xff\xfe")}) {
    const auto r = hook(payload);
    EXPECT_EQ(r.exit_code, 0) << payload;
    EXPECT_EQ(r.err, "") << payload;
    EXPECT_EQ(r.out, "") << payload;
  }
  const auto usage = hook("{}", {"--runtime"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: quillmesh agent hook-event --runtime <label> (payload on stdin)\n");
  // Beyond 16 MiB the payload is ignored.
  const auto big = hook(R"({"session_id":"s","hook_event_name":"Stop","pad":")" + std::string(17u << 20, 'x') + "\"}");
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.err, "");
  // The ledger must be absent after the whole series, so this covers the malformed payloads above
  // as well.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/live-sessions.json"));

  ASSERT_EQ(
      hook(R"({"session_id":"s1","tool_name":"x__quillmesh_join_agent_room","tool_input":{"room_id":"r9"}})").exit_code,
      0);
  const auto start = hook(R"({"session_id":"s1","hook_event_name":"SessionStart"})");
  EXPECT_EQ(start.exit_code, 0);
  EXPECT_TRUE(start.out.starts_with("This session is bound to Quillmesh Agent Room(s): r9. ")) << start.out;
}

TEST_F(E2eAgentHookEvent, TheNextEventRemovesWhatAKilledOneLeftInTheStateDirectory) {
  // An event killed after its machine id was linked into place but before its
  // staged copy went, beside a staged copy that a live writer still holds.
  sandbox.write("state/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The value is the largest process id limit of 64-bit Linux, used when the system's own limit
  // cannot be read.
  long pid_max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max")) pid_max = std::stol(*text);
  // Planted without the atomic writer, whose sweep would take the first.
  const std::string dead = sandbox.path("state/.machine-id.qm.tmp." + std::to_string(pid_max + 1) + ".0");
  std::ofstream(dead) << "0123456789abcdef0123456789abcdef\n";
  // The parent of the test process is still running, so a copy with its id counts as in use,
  // although its content is incomplete.
  const std::string live = sandbox.path("state/.live-sessions.json.qm.tmp." + std::to_string(::getppid()) + ".0");
  std::ofstream(live) << "{";
  // Makes sure the abandoned copy is there before the event runs; otherwise its absence afterwards
  // would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(dead));
  const auto r = hook(R"({"session_id":"s1","tool_name":"quillmesh_post","tool_input":{"room_id":"r1"}})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(sandbox.state_dir() + "/room-sessions.json"));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(live));
  // The staged copy goes but the machine id linked from it must stay as it was, or the machine
  // would change its identity.
  EXPECT_EQ(sandbox.read("state/machine-id"), "0123456789abcdef0123456789abcdef\n");
}

TEST_F(E2eAgentHookEvent, FiftyProcessesAtOnceLoseNoUpdate) {
  constexpr int kCalls = 50;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without a lock and no
  // growth moves the storage.
  std::vector<qm::testing::RunResult> results(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // Even calls, 25 of them, send `Stop` for one shared session; the 25 odd ones each use their
      // own session and room. The first kind contends for one record, the second for the ledger
      // files as a whole.
      const std::string payload = i % 2 == 0 ? std::string(R"({"session_id":"shared","hook_event_name":"Stop"})")
                                             : R"({"session_id":"s)" + std::to_string(i) +
                                                   R"(","tool_name":"quillmesh_post","tool_input":{"room_id":"r)" +
                                                   std::to_string(i) + R"("}})";
      results[static_cast<std::size_t>(i)] = hook(payload);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
  }
  std::ifstream live(sandbox.state_dir() + "/live-sessions.json");
  const auto sessions = nlohmann::json::parse(live);
  std::ifstream rooms_in(sandbox.state_dir() + "/room-sessions.json");
  const auto rooms = nlohmann::json::parse(rooms_in);
  // One shared session plus 25 separate ones makes 26 markers. Two processes that read the same
  // old file and both wrote it back would lose one.
  EXPECT_EQ(sessions["markers"].size(), 1u + kCalls / 2);
  for (const auto& m : sessions["markers"]) {
    if (m["session_id"] == "shared") {
      // The shared record must count every one of its 25 turns, which shows a lost increment that
      // the number of markers would not reveal.
      EXPECT_EQ(m["completed_turns"], kCalls / 2);
    }
  }
  EXPECT_EQ(rooms["bindings"].size(), static_cast<std::size_t>(kCalls / 2));
}

}  // namespace
}  // namespace qm::cli
