/*
 * Calls the agent wake-report and wake-policy commands directly, without the command-line
 * dispatcher, and checks exit codes, output and effects. The report tests go through a connected
 * service double whose tool records the arguments it receives; the policy tests need only the
 * sandbox's state directory, where the settings live in wake-policy.json. Policy runs within one
 * test share that file, so a `get` sees what an earlier `set` stored.
 */
#include "cli/commands/wake/wake.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/mcp/tests/mcp_fixture.hpp"

namespace qm::cli {
namespace {

using testing::DoubleRequest;

// Gives a braced list the concrete type `std::vector<std::string_view>`, which the loop over a
// bare list of argument lists further down needs for type deduction. The vector holds views only,
// so a string passed in has to outlive it.
std::vector<std::string_view> words(std::initializer_list<std::string_view> list) { return list; }

class WakeReport : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    service->add_tool("quillmesh_report_room_wake", [this](const json::Value& arguments, const DoubleRequest&) {
      // Kept as compact text so that a test can compare member order, nulls and empty strings in
      // one go.
      last_arguments = json::write_compact(arguments);
      return testing::ToolResult::text(R"({"ok":true})");
    });
  }
  std::string last_arguments;
};

TEST_F(WakeReport, ArgumentMatrix) {
  // 128 characters is the longest room id accepted, and 129 below is the first one refused. The
  // string is a named local because the cases hold only views into it.
  const std::string r128(128, 'r');
  struct Case {
    std::vector<std::string_view> args;
    bool ok;
  };
  // A report names exactly one target, a participant or a runtime. The first row has a single
  // target and still fails, because "observed" is not accepted for a participant, whereas "sent"
  // for a participant passes in the next test. The row ending in a second `--room` fails as that
  // flag has no value after it.
  const std::vector<Case> cases = {
      {words({"--room", "r1", "--event", "e1", "--participant", "p1", "--state", "observed"}), false},
      {words({"--room", "r1", "--event", "e1", "--runtime", "claude-code", "--state", "observed"}), true},
      {words({"--room", "r1", "--event", "e1", "--runtime", "c", "--participant", "p", "--state", "sent"}), false},
      {words({"--room", "a/b", "--event", "e1", "--runtime", "c", "--state", "sent"}), false},
      {words({"--room", r128, "--event", "e1", "--runtime", "c", "--state", "sent"}), true},
      {words({"--room", "r1", "--event", "e1", "--runtime", "c", "--state", "done"}), false},
      {words({"--room", "r1", "--event", "e1", "--runtime", "c", "--state", "sent", "--bogus"}), false},
      {words({"--room", "r1", "--event", "e1", "--runtime", "c", "--state", "sent", "--room"}), false},
      {words({}), false},
  };
  for (const auto& c : cases) {
    const CommandOutput out = cmd_agent_wake_report(c.args, false);
    EXPECT_EQ(out.exit_code, c.ok ? 0 : 2) << out.stderr_text;
    if (!c.ok) {
      // Each refused row has to show the usage text of this very command, so an exit code of 2 for
      // some other cause does not pass.
      EXPECT_TRUE(out.stderr_text.starts_with("usage: quillmesh agent wake report --room <id>"));
    }
  }
  const std::string r129(129, 'r');
  EXPECT_EQ(cmd_agent_wake_report(words({"--room", r129, "--event", "e", "--runtime", "c", "--state", "sent"}), false)
                .exit_code,
            2);
}

TEST_F(WakeReport, SendsArgumentsAndPrints) {
  CommandOutput out =
      cmd_agent_wake_report(words({"--room", "r1", "--event", "e1", "--participant", "p1", "--state", "sent"}), false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Reported wake state 'sent' for participant p1.\n");
  // An absent `--detail` is sent as an explicit null. The target's member name depends on the
  // flag: target_participant_id for `--participant`, target_runtime for `--runtime`.
  EXPECT_EQ(last_arguments,
            R"({"room_id":"r1","target_participant_id":"p1","event_id":"e1","state":"sent","detail":null})");
  // A flag takes the next word as its value even when that word looks like a flag, so the room id
  // becomes "--json" and the output stays in text form. An empty `--detail` is sent as "",
  // distinct from the null of an absent one.
  out = cmd_agent_wake_report(
      words({"--room", "--json", "--event", "e1", "--runtime", "c", "--state", "running", "--detail", ""}), false);
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Reported wake state 'running' for runtime c.\n");  // "--json" was the room
  EXPECT_EQ(last_arguments,
            R"({"room_id":"--json","target_runtime":"c","event_id":"e1","state":"running","detail":""})");
  out = cmd_agent_wake_report(words({"--room", "r", "--event", "e", "--runtime", "c", "--state", "sent", "--json"}),
                              false);
  // At the end of the line `--json` is a flag again, and the tool's reply is printed as it came,
  // without a newline added.
  EXPECT_EQ(out.stdout_text, R"({"ok":true})");

  sandbox.write("state/manifest.json", "{}");
  out = cmd_agent_wake_report(words({"--room", "r", "--event", "e", "--runtime", "c", "--state", "sent"}), false);
  // A missing connection ends with 1 here, so that callers can tell it from a usage error, which
  // ends with 2.
  EXPECT_EQ(out.exit_code, 1);
  // One "error: " prefix for the one failure.
  EXPECT_EQ(out.stderr_text,
            "error: wake report failed: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
}

// The policy commands get the state directory as a parameter, so this fixture builds on the plain
// sandbox and has no service.
class WakePolicyCommands : public testing::SandboxTest {
 protected:
  CommandOutput run(std::vector<std::string_view> args) { return cmd_agent_wake_policy(args, sandbox.state_dir()); }
};

TEST_F(WakePolicyCommands, GetSetAndClamps) {
  // Nothing has been stored yet, so this pins the built-in defaults, the member order and the
  // indentation. "room_id" is null, not left out, when no room is asked for.
  CommandOutput out = run(words({"get", "--workspace", "w1", "--json"}));
  ASSERT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "{\n  \"schema\": 1,\n  \"workspace_id\": \"w1\",\n  \"room_id\": null,\n  \"policy\": "
            "\"auto\",\n  \"limits\": {\n    \"max_auto_wakes\": 15,\n    \"auto_wake_window_seconds\": "
            "3600,\n    \"max_consecutive_auto\": 10,\n    \"child_timeout_seconds\": 900\n  }\n}\n");
  // Limits can be given only to `set`. Because `--json` was read as well, the usage error arrives
  // on stdout inside the JSON envelope.
  out = run(words({"get", "--workspace", "w1", "--max-auto-wakes", "3", "--json"}));
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_TRUE(out.stdout_text.starts_with("{\n  \"error\": \"usage: quillmesh agent wake <get"));

  out = run(words({"set", "ask", "--workspace", "w1", "--room", "r1", "--window-seconds", "30", "--json"}));
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto view = nlohmann::json::parse(out.stdout_text);
  EXPECT_EQ(view["room_id"], "r1");
  EXPECT_EQ(view["policy"], "ask");
  // The window of 30 seconds is below the minimum, so it is raised to 60 and the command succeeds.
  // A value that is too small is corrected; one that is not a valid number is refused, as the list
  // below shows.
  EXPECT_EQ(view["limits"]["auto_wake_window_seconds"], 60);

  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold, so it
  // must be refused and not wrap round to 0. "Auto" fails because policy names are case-sensitive.
  for (const auto& bad :
       {words({"set", "off", "--workspace", "w1", "--max-auto-wakes", "-1"}),
        words({"set", "off", "--workspace", "w1", "--max-auto-wakes", "4294967296"}),
        words({"set", "auto", "--workspace", ""}), words({"set", "Auto", "--workspace", "w1"}), words({"list"})}) {
    out = run(bad);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_TRUE(out.stderr_text.starts_with("usage: quillmesh agent wake <get"));
  }
  out = run(words({"set", "off", "--workspace", "w2"}));
  EXPECT_EQ(out.stdout_text, "Set wake policy for workspace 'w2' to 'off'.\n");
}

// A room-level change on a workspace without an entry keeps the store's default for the rest.
TEST_F(WakePolicyCommands, RoomChangeKeepsTheStoreDefault) {
  // The stored default is "off", which differs from the built-in "auto", so the reads below can
  // tell which of the two was applied.
  sandbox.write("state/wake-policy.json", R"({"schema":1,"default_policy":"off","workspaces":{}})");
  CommandOutput out = run(words({"set", "auto", "--workspace", "w1", "--room", "r1"}));
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Set wake policy for room 'r1' in workspace 'w1' to 'auto'.\n");
  // Room r2 has no entry of its own and must still read "off". If the change for r1 had created
  // the workspace entry with the built-in policy, this would read "auto".
  out = run(words({"get", "--workspace", "w1", "--room", "r2", "--json"}));
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["policy"], "off");
  out = run(words({"get", "--workspace", "w1", "--room", "r1", "--json"}));
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["policy"], "auto");
}

// A damaged policy file is never overwritten, and the refusal says why and
// what to do.
TEST_F(WakePolicyCommands, DamagedPolicyFileIsKeptAndTheUserToldToRepairIt) {
  // The JSON stops before its closing braces, as a half-written file would. It cannot be parsed,
  // though a reader can still see which policy it held.
  const std::string damaged = R"({"schema":1,"workspaces":{"w":{"policy":"auto")";
  sandbox.write("state/wake-policy.json", damaged);
  const CommandOutput out = run(words({"set", "off", "--workspace", "w"}));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_TRUE(out.stderr_text.starts_with("error: could not write wake policy: the wake policy " + sandbox.state_dir() +
                                          "/wake-policy.json was left unchanged"))
      << out.stderr_text;
  EXPECT_NE(out.stderr_text.find("; repair or remove it first.\n"), std::string::npos) << out.stderr_text;
  // Byte for byte the same: neither rewritten in a repaired form nor replaced by a fresh file with
  // the new policy.
  EXPECT_EQ(sandbox.read("state/wake-policy.json"), damaged);
}

}  // namespace
}  // namespace qm::cli
