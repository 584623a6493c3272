/*
 * Checks the live-session ledger at three levels: its JSON file form, the in-memory rules for
 * opening, upserting, finding and dropping markers, and updates made by many processes at once. A
 * marker is identified by its session id together with its runtime label. Loading turns unusable
 * input into an empty ledger, so the concurrent test reads its result through the record reader,
 * which reports an error instead.
 */
#include "core/agents/live_sessions.hpp"

#include <gtest/gtest.h>

#include "core/base/fs/ledger_file.hpp"
#include "core/base/fs/paths.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class LiveSessions : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("state/live-sessions.json"); }
};

TEST_F(LiveSessions, DamagedFilesLoadAsEmpty) {
  // One bad marker rejects the whole file, not just that marker. The cases also cover a schema
  // number other than the 1 that saving writes, a null turn count, an empty file and text after
  // valid JSON.
  const char* contents[] = {
      R"({"markers": [{"session_id": "s", "runtime_label": "codex", "last_used_at": 1}]})",  // no opened_at
      R"({"schema": 2, "markers": []})",
      R"({"markers": [{"session_id": "s", "runtime_label": "codex", "opened_at": 1, "last_used_at": 1,
                      "submitted_turns": null}]})",
      "",
      "{\"markers\": []} trailing",
  };
  for (const char* content : contents) {
    sandbox.write("state/live-sessions.json", content);
    EXPECT_EQ(load_live_session_ledger(path()), LiveSessionLedger{}) << content;
  }
  // A file that does not exist gives the same result as a damaged one, so the return value alone
  // cannot tell them apart.
  EXPECT_EQ(load_live_session_ledger(sandbox.path("state/none.json")), LiveSessionLedger{});
}

TEST_F(LiveSessions, ReadsOptionalMembersAndWritesTheFileForm) {
  // The input has no schema and carries unknown members, and still loads. A null pid counts as
  // absent, unlike a null turn count, which makes the file unusable.
  sandbox.write("state/live-sessions.json",
                R"({"x": 1, "markers": [{"session_id": "s", "runtime_label": "codex", "pid": null,
                   "opened_at": 5, "last_used_at": 6, "note": "dropped"},
                   {"session_id": "t", "runtime_label": "grok", "pid": 42, "opened_at": 1, "last_used_at": 2,
                   "submitted_turns": 3, "completed_turns": 2}]})");
  const LiveSessionLedger ledger = load_live_session_ledger(path());
  ASSERT_EQ(ledger.markers.size(), 2U);
  EXPECT_FALSE(ledger.markers[0].pid.has_value());
  EXPECT_EQ(ledger.markers[1].pid, 42U);
  ASSERT_TRUE(save_live_session_ledger(path(), ledger).has_value());
  // The comparison is byte for byte, so member order, indentation and the final newline are part
  // of the format. Unknown members are dropped, missing turn counts become 0, and an absent pid is
  // left out rather than written as null.
  EXPECT_EQ(sandbox.read("state/live-sessions.json"),
            "{\n  \"schema\": 1,\n  \"markers\": [\n"
            "    {\n      \"session_id\": \"s\",\n      \"runtime_label\": \"codex\",\n      \"opened_at\": 5,\n"
            "      \"last_used_at\": 6,\n      \"submitted_turns\": 0,\n      \"completed_turns\": 0\n    },\n"
            "    {\n      \"session_id\": \"t\",\n      \"runtime_label\": \"grok\",\n      \"pid\": 42,\n"
            "      \"opened_at\": 1,\n      \"last_used_at\": 2,\n      \"submitted_turns\": 3,\n"
            "      \"completed_turns\": 2\n    }\n  ]\n}\n");
  ASSERT_TRUE(save_live_session_ledger(path(), LiveSessionLedger{}).has_value());
  EXPECT_EQ(sandbox.read("state/live-sessions.json"), "{\n  \"schema\": 1,\n  \"markers\": []\n}\n");
}

TEST_F(LiveSessions, OpenAndUpsertRules) {
  LiveSessionLedger ledger;
  upsert_live_session(ledger, "s", "codex", 100, 10);
  ASSERT_EQ(ledger.markers.size(), 1U);
  EXPECT_EQ(ledger.markers[0], (LiveSessionMarker{"s", "codex", 100U, 10, 10, 0, 0}));
  ledger.markers[0].submitted_turns = 4;
  upsert_live_session(ledger, "s", "codex", 200, 20);
  // Upserting a known pair moves only the last-used time, here 10 to 20. The pid stays 100
  // although 200 was passed, and the turn count survives.
  EXPECT_EQ(ledger.markers[0], (LiveSessionMarker{"s", "codex", 100U, 10, 20, 4, 0}));
  open_live_session_marker(ledger, "s", "codex", 200, 30);
  // Opening takes over the new pid and restarts both times at 30, but keeps the 4 submitted turns.
  EXPECT_EQ(ledger.markers[0], (LiveSessionMarker{"s", "codex", 200U, 30, 30, 4, 0}));
  // Upsert fills in a pid only when the marker has none.
  ledger.markers[0].pid.reset();
  upsert_live_session(ledger, "s", "codex", 300, 40);
  EXPECT_EQ(ledger.markers[0].pid, 300U);
  // The pair is case-sensitive and includes the runtime.
  upsert_live_session(ledger, "s", "Codex", 1, 41);
  upsert_live_session(ledger, "S", "codex", 1, 42);
  EXPECT_EQ(ledger.markers.size(), 3U);
  ledger.markers.push_back(ledger.markers[0]);  // a duplicate from a hand-written file
  EXPECT_EQ(find_live_session_marker(ledger, "s", "codex"), &ledger.markers[0]);
  // Dropping removes both copies of the pair, taking four markers to two, and keeps the others in
  // order.
  drop_live_session_markers(ledger, "s", "codex");
  ASSERT_EQ(ledger.markers.size(), 2U);
  EXPECT_EQ(ledger.markers[0].runtime_label, "Codex");
  EXPECT_EQ(ledger.markers[1].session_id, "S");
}

TEST_F(LiveSessions, CapSortsNewestFirstOnlyWhenExceeded) {
  LiveSessionLedger ledger;
  for (std::uint64_t i = 0; i < kLiveSessionCap; ++i) {
    // Times out of order, and two markers share the oldest time 0.
    const std::uint64_t t = i < 2 ? 0 : 1000 - i;
    // Filling up to the cap must not reorder: s0 stays in front although s2, with time 998, is
    // newer.
    upsert_live_session(ledger, "s" + std::to_string(i), "codex", 1, t);
  }
  EXPECT_EQ(ledger.markers.front().session_id, "s0");
  EXPECT_EQ(ledger.markers.back().session_id, "s255");
  // One marker over the cap triggers the sort: new (5000), s2 (998), down to s255 (745), then s0
  // and s1 at 0. Cutting back to the cap drops s1.
  upsert_live_session(ledger, "new", "codex", 1, 5000);
  ASSERT_EQ(ledger.markers.size(), kLiveSessionCap);
  EXPECT_EQ(ledger.markers.front().session_id, "new");
  // Of the two oldest markers, the earlier one in the list stays.
  EXPECT_EQ(ledger.markers.back().session_id, "s0");
}

TEST_F(LiveSessions, ConcurrentUpsertsLoseNoMarker) {
  constexpr int kProcesses = 32;
  const qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/" + std::string(qm::file_name(path()));
  const int ok = qm::testing::run_in_processes_at_once(kProcesses, [&](int i) {
    // Load, change and save must act as one step across processes. Otherwise two of them could
    // read the same ledger and the later save would erase the other's marker.
    auto saved = update_live_session_ledger(file, [&](LiveSessionLedger& ledger) {
      upsert_live_session(ledger, "session-" + std::to_string(i), "claude-code", static_cast<std::uint32_t>(i),
                          static_cast<std::uint64_t>(i));
    });
    return saved ? 0 : 1;
  });
  EXPECT_EQ(ok, kProcesses);
  const auto ledger = read_ledger_record<LiveSessionLedger>(file);
  ASSERT_TRUE(ledger.has_value()) << ledger.error().message;
  // The 32 session ids are distinct and stay below the cap, so a smaller count can only mean a
  // lost update.
  EXPECT_EQ(ledger->markers.size(), static_cast<std::size_t>(kProcesses));
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_NE(find_live_session_marker(*ledger, "session-" + std::to_string(i), "claude-code"), nullptr) << i;
  }
}

}  // namespace
}  // namespace qm
