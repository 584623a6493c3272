/*
 * Checks the wake run ledger: which files load and with what error text, how records are written,
 * how the number of records is bounded, and where the ledger file lives. The first fixture writes
 * JSON text and reads it back through the loader, so the strict and lenient parts of the format
 * are pinned by example. The second covers wake_runs_path, which does more than build a path: it
 * can also move an older ledger from the state directory into a workspace folder. Those tests
 * therefore look at the files before and after each call.
 */
#include "core/agents/wake_runs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class WakeRuns : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("ws/wake-runs.json"); }
  // Turns success into the word "loaded", so that one table can list accepted and refused contents
  // side by side.
  std::string load_error(const std::string& content) {
    sandbox.write("ws/wake-runs.json", content);
    const auto ledger = load_wake_run_ledger(path());
    return ledger ? std::string("loaded") : ledger.error().to_string();
  }
};

// Holds the eight members a record needs; the placeholder stands last, directly before the closing
// brace.
constexpr const char* kMinimal =
    R"({"workspace_id": "w", "room_id": "r", "event_id": "e", "event_type": "t", "target_runtime": "codex",
        "observed_at": 5, "trigger": "auto", "outcome": %s})";

// Because the text lands just before the closing brace, an argument may close the outcome and go
// on with further members: {"state": "sent"}, "finished_at": null gives a record with nine
// members.
std::string minimal(const std::string& outcome) {
  std::string s = kMinimal;
  s.replace(s.find("%s"), 2, outcome);
  return s;
}

// Leaves out "schema", which the loader accepts.
std::string ledger_of(const std::string& record) { return "{\"records\": [" + record + "]}"; }

TEST_F(WakeRuns, TheFourErrors) {
  constexpr const char* kInvalid = "the wake audit file contains invalid JSON";
  // A well-formed but unknown schema number has its own message. Values that do not fit, such as
  // -1 or 4294967296 in the table, count as invalid JSON instead.
  EXPECT_EQ(load_error("{\"schema\": 2}"), "the wake audit file uses unsupported schema 2");
  struct Case {
    std::string content;
    const char* expected;
  };
  // A reason must fit its state: "skipped" needs one, "policy_ask" goes with "waiting_for_user"
  // and not with "skipped", and "queued" takes none, though null is allowed there. Unknown members
  // such as "note" are ignored, but repeated ones are refused. Null is accepted for finished_at
  // and refused for target_participant_id, which may only be absent. State names are
  // case-sensitive.
  const Case cases[] = {
      {"{}", "loaded"},
      {"{\"records\": []}", "loaded"},
      {"{\"schema\": -1}", kInvalid},
      {"{\"schema\": 4294967296}", kInvalid},
      {"{\"schema\": null}", kInvalid},
      {"", kInvalid},
      {"null", kInvalid},
      {"{} {}", kInvalid},
      {"{\"schema\": 1, \"schema\": 1}", kInvalid},
      {ledger_of(minimal(R"({"reason": "policy_ask", "state": "waiting_for_user"})")), "loaded"},
      {ledger_of(minimal(R"({"state": "skipped"})")), kInvalid},
      {ledger_of(minimal(R"({"state": "skipped", "reason": null})")), kInvalid},
      {ledger_of(minimal(R"({"state": "skipped", "reason": "policy_ask"})")), kInvalid},
      {ledger_of(minimal(R"({"state": "queued", "reason": "policy_off"})")), kInvalid},
      {ledger_of(minimal(R"({"state": "Completed"})")), kInvalid},
      {ledger_of(minimal(R"({"state": "queued", "reason": null, "note": 1})")), "loaded"},
      {ledger_of(minimal(R"({"state": "sent", "state": "sent"})")), kInvalid},
      {ledger_of(R"({"workspace_id": "w", "room_id": "r", "event_id": "e", "event_type": "t",
                     "target_runtime": "codex", "observed_at": 5, "outcome": {"state": "sent"}})"),
       kInvalid},
      {ledger_of(minimal(R"({"state": "sent"}, "target_participant_id": null)")), kInvalid},
      {ledger_of(minimal(R"({"state": "sent"}, "finished_at": null, "note": "x")")), "loaded"},
      {ledger_of(minimal(R"({"state": "sent"}, "deferral_attempts": 4294967296)")), kInvalid},
      {ledger_of(minimal(R"({"state": "sent"}, "binding_fallback_reason": "gone")")), kInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.content), c.expected) << c.content;

  std::filesystem::remove(path());
  EXPECT_EQ(load_wake_run_ledger(path()).error().to_string(), "the wake audit file does not exist");
  // Something exists at the path now, so the error changes from a missing file to an unreadable
  // one.
  std::filesystem::create_directories(path());
  EXPECT_EQ(load_wake_run_ledger(path()).error().to_string(), "the wake audit file cannot be read");
}

// Members absent from the file take their defaults, and writing the record again leaves those
// defaults out, so the short form survives a load and a save.
TEST_F(WakeRuns, MinimalRecordDefaultsAndEightKeyForm) {
  sandbox.write("ws/wake-runs.json", ledger_of(minimal(R"({"state": "completed"})")));
  const auto ledger = load_wake_run_ledger(path());
  ASSERT_TRUE(ledger.has_value());
  ASSERT_EQ(ledger->records.size(), 1U);
  const WakeRunRecord& r = ledger->records[0];
  EXPECT_EQ(r.target_participant_id, "");
  EXPECT_FALSE(r.ambient || r.join_first || r.room_outcome_confirmed);
  EXPECT_EQ(r.deferral_attempts, 0U);
  EXPECT_FALSE(r.started_at || r.finished_at || r.deferral_deadline || r.divergent_state_dir ||
               r.binding_fallback_reason);
  EXPECT_EQ(r.trigger, WakeTrigger::auto_wake);
  EXPECT_EQ(r.outcome, WakeRunOutcome::of(WakeRunState::completed));
  EXPECT_EQ(json::write_compact(json::Value(wake_run_record_json(r))),
            R"({"workspace_id":"w","room_id":"r","event_id":"e","event_type":"t","target_runtime":"codex",)"
            R"("observed_at":5,"trigger":"auto","outcome":{"state":"completed"}})");
}

// Each field is set away from its default, and the five numbers run from 1 to 5, so a field that
// is dropped on writing or swapped with another makes the comparison fail.
TEST_F(WakeRuns, FullRecordRoundTrips) {
  WakeRunRecord r;
  r.workspace_id = "w";
  r.room_id = "r";
  r.event_id = "e";
  r.event_type = "message";
  r.target_runtime = "claude-code";
  r.target_participant_id = "p";
  r.ambient = true;
  r.observed_at = 1;
  r.trigger = WakeTrigger::user_action;
  r.outcome = WakeRunOutcome::failed(WakeFailureReason::deferral_expired);
  r.started_at = 2;
  r.finished_at = 3;
  r.deferral_attempts = 4;
  r.deferral_deadline = 5;
  r.join_first = true;
  r.divergent_state_dir = "/other";
  r.binding_fallback_reason = BindingFallbackReason::stale_binding;
  r.room_outcome_confirmed = true;
  WakeRunLedger ledger;
  record_wake_run(ledger, r);
  ASSERT_TRUE(save_wake_run_ledger(path(), ledger).has_value());
  const auto loaded = load_wake_run_ledger(path());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, ledger);
  // The reason is written beside the state only for outcomes that have one; the "completed"
  // outcome in the minimal record is written without it.
  EXPECT_EQ(json::write_compact(json::Value(wake_run_outcome_json(r.outcome))),
            R"({"state":"failed","reason":"deferral_expired"})");
  EXPECT_EQ(
      json::write_compact(json::Value(wake_run_outcome_json(WakeRunOutcome::skipped(WakeSkipReason::policy_off)))),
      R"({"state":"skipped","reason":"policy_off"})");
}

TEST_F(WakeRuns, LoadKeepsTheLast256AndRecordingReplacesByIdentity) {
  WakeRunLedger big;
  for (int i = 0; i < 300; ++i) {
    WakeRunRecord r;
    r.workspace_id = "w";
    r.event_id = std::to_string(i);
    // Appending directly bypasses record_wake_run and the cap it applies.
    big.records.push_back(r);  // written directly, as a hand-made file would be
  }
  ASSERT_TRUE(save_wake_run_ledger(path(), big).has_value());
  auto loaded = load_wake_run_ledger(path());
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->records.size(), kWakeRunCap);
  // Of events 0 to 299 the last 256 remain, so the first one kept is 300 - 256 = 44.
  EXPECT_EQ(loaded->records.front().event_id, "44");
  EXPECT_EQ(loaded->records.back().event_id, "299");

  // Position 10 holds event "54". Only the outcome is changed, so recording it finds the same run.
  WakeRunRecord again = loaded->records[10];
  again.outcome = WakeRunOutcome::of(WakeRunState::running);
  record_wake_run(*loaded, again);
  ASSERT_EQ(loaded->records.size(), kWakeRunCap);
  // The replaced record moves to the end instead of staying in its place, so "55" slides into
  // position 10 and the size does not change.
  EXPECT_EQ(loaded->records.back(), again);
  EXPECT_EQ(loaded->records[10].event_id, "55");
  WakeRunRecord fresh;
  fresh.event_id = "new";
  record_wake_run(*loaded, fresh);
  ASSERT_EQ(loaded->records.size(), kWakeRunCap);
  // A new identity would make 257 records, so the one at the front, "44", is dropped.
  EXPECT_EQ(loaded->records.front().event_id, "45");
  EXPECT_EQ(loaded->records.back().event_id, "new");
}

class WakeRunsPath : public qm::testing::SandboxTest {
 protected:
  std::string state() const { return sandbox.state_dir(); }
};

TEST_F(WakeRunsPath, MovesTheOlderLedgerOnceIntoTheActiveWorkspace) {
  // The line feed after the name must not reach the folder name, which is "prod--acme".
  sandbox.write("state/active", "prod\n");
  sandbox.write("state/manifest.json", R"({"workspace": "acme"})");
  sandbox.write("state/wake-runs.json", "{\"records\": []}\n");
  const std::string expected = state() + "/workspaces/prod--acme/wake-runs.json";
  // Another workspace than the active one moves nothing.
  EXPECT_EQ(wake_runs_path(state(), "other"), state() + "/workspaces/prod--other/wake-runs.json");
  EXPECT_TRUE(std::filesystem::exists(state() + "/wake-runs.json"));
  // The workspace now matches the manifest, so this call performs the move as a side effect of
  // asking for the path.
  EXPECT_EQ(wake_runs_path(state(), "acme"), expected);
  EXPECT_EQ(sandbox.read("state/workspaces/prod--acme/wake-runs.json"), "{\"records\": []}\n");
  // The old file is kept under a new name with its contents unchanged, and the plain name is gone,
  // so a later call finds nothing left to move.
  EXPECT_EQ(sandbox.read("state/wake-runs.json.migrated"), "{\"records\": []}\n");
  EXPECT_FALSE(std::filesystem::exists(state() + "/wake-runs.json"));
  EXPECT_TRUE(qm::testing::temporaries_in(state() + "/workspaces/prod--acme").empty());
}

// After a sign-in the manifest names the workspace by its slug and its id,
// and the ledger's folder is keyed by the id: the older ledger moves there.
TEST_F(WakeRunsPath, MovesTheOlderLedgerIntoTheFolderOfTheWorkspaceId) {
  sandbox.write("state/active", "legacy\n");
  sandbox.write("state/manifest.json", R"({"workspace": "acme", "workspace_id": "ws_1"})");
  sandbox.write("state/wake-runs.json", "{\"records\": []}\n");
  // "ws_2" is not the id in the manifest, so its path is returned and the older ledger stays where
  // it is.
  EXPECT_EQ(wake_runs_path(state(), "ws_2"), state() + "/workspaces/legacy--ws_2/wake-runs.json");
  EXPECT_TRUE(std::filesystem::exists(state() + "/wake-runs.json"));
  EXPECT_EQ(wake_runs_path(state(), "ws_1"), state() + "/workspaces/legacy--ws_1/wake-runs.json");
  EXPECT_EQ(sandbox.read("state/workspaces/legacy--ws_1/wake-runs.json"), "{\"records\": []}\n");
  EXPECT_FALSE(std::filesystem::exists(state() + "/wake-runs.json"));
}

TEST_F(WakeRunsPath, NeverReplacesANewerLedger) {
  sandbox.write("state/active", "prod");
  sandbox.write("state/manifest.json", R"({"workspace": "acme"})");
  // Neither text is a valid ledger; they only mark which file is which after the call.
  sandbox.write("state/wake-runs.json", "old");
  sandbox.write("state/workspaces/prod--acme/wake-runs.json", "new");
  EXPECT_EQ(wake_runs_path(state(), "acme"), state() + "/workspaces/prod--acme/wake-runs.json");
  EXPECT_EQ(sandbox.read("state/workspaces/prod--acme/wake-runs.json"), "new");
  // With a ledger already at the destination, the older one is neither moved nor renamed.
  EXPECT_EQ(sandbox.read("state/wake-runs.json"), "old");
}

// There is no state/active file here, so no folder name can be formed and the ledger is used in
// place.
TEST_F(WakeRunsPath, WithoutActiveEnvironmentTheLedgerIsInTheStateDirectory) {
  sandbox.write("state/wake-runs.json", "x");
  EXPECT_EQ(wake_runs_path(state(), "acme"), state() + "/wake-runs.json");
  EXPECT_EQ(sandbox.read("state/wake-runs.json"), "x");
}

}  // namespace
}  // namespace qm
