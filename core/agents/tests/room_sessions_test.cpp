/*
 * Checks the ledger that remembers, for each pair of room and runtime, which sessions created,
 * joined or last used the room. Updates are merged into a binding in memory, and the ledger is
 * then saved and loaded as JSON in the sandbox. The tests cover what a merge must keep, how absent
 * members are written, what a damaged file gives, and which binding leaves when the cap is passed.
 * The last one updates a single file from several processes at once.
 */
#include "core/agents/room_sessions.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/fs/paths.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class RoomSessions : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("state/room-sessions.json"); }
};

// Fills only the members that every update needs. Optional texts stay unset, so a test adds just
// those it is about.
RoomSessionUpdate update(std::string room, std::string runtime, RoomSessionRole role, std::string session,
                         std::uint64_t now) {
  RoomSessionUpdate u;
  u.room_id = std::move(room);
  u.runtime_label = std::move(runtime);
  u.role = role;
  u.session_id = std::move(session);
  u.now = now;
  return u;
}

TEST_F(RoomSessions, RolesAndOptionalTextsAreNeverCleared) {
  RoomSessionLedger ledger;
  RoomSessionUpdate opened = update("r", "codex", RoomSessionRole::created, "s1", 10);
  opened.machine_id = "m1";
  upsert_room_session_binding(ledger, opened);
  RoomSessionUpdate joined = update("r", "codex", RoomSessionRole::joined, "s2", 20);
  joined.participant_id = "p1";
  joined.working_directory = "/w";
  upsert_room_session_binding(ledger, joined);
  // This update carries no machine, participant or directory. The values stored by the two before
  // it must survive, and its role changes only the last interaction.
  upsert_room_session_binding(ledger, update("r", "codex", RoomSessionRole::interaction, "s3", 30));
  // Same room but another runtime, so this makes a second binding and leaves the time of the first
  // at 30.
  upsert_room_session_binding(ledger, update("r", "claude-code", RoomSessionRole::joined, "s4", 40));
  ASSERT_EQ(ledger.bindings.size(), 2U);
  // Taken after the last upsert, because adding to a vector can move its elements and leave an
  // earlier reference dangling.
  const RoomSessionBinding& b = ledger.bindings[0];
  EXPECT_EQ(b.created_session_id, "s1");
  EXPECT_EQ(b.joined_session_id, "s2");
  EXPECT_EQ(b.last_interaction_session_id, "s3");
  EXPECT_EQ(b.machine_id, "m1");
  EXPECT_EQ(b.participant_id, "p1");
  EXPECT_EQ(b.working_directory, "/w");
  EXPECT_EQ(b.updated_at, 30U);
  // Compares addresses: the lookup returns a pointer into the ledger itself, not to a copy, so it
  // is valid only while the vector is unchanged.
  EXPECT_EQ(find_room_session_binding(ledger, "r", "claude-code"), &ledger.bindings[1]);
}

TEST_F(RoomSessions, WritesOnlyPresentMembers) {
  RoomSessionLedger ledger;
  RoomSessionUpdate u = update("r", "codex", RoomSessionRole::interaction, "s", 7);
  u.participant_id = "p";
  upsert_room_session_binding(ledger, u);
  ASSERT_TRUE(save_room_session_ledger(path(), ledger).has_value());
  // Unset optional members are left out and not written as null.
  EXPECT_EQ(sandbox.read("state/room-sessions.json"),
            "{\n  \"schema\": 1,\n  \"bindings\": [\n    {\n      \"room_id\": \"r\",\n"
            "      \"runtime_label\": \"codex\",\n      \"last_interaction_session_id\": \"s\",\n"
            "      \"participant_id\": \"p\",\n      \"updated_at\": 7\n    }\n  ]\n}\n");
  EXPECT_EQ(load_room_session_ledger(path()), ledger);
}

TEST_F(RoomSessions, DamagedFilesLoadAsEmptyAndBadPathsAreNotWritten) {
  // The second binding has no updated_at, and the whole file then loads as empty instead of
  // keeping the first binding.
  sandbox.write("state/room-sessions.json",
                R"({"bindings": [{"room_id": "r", "runtime_label": "codex", "extra": 1, "updated_at": 3},
                                 {"room_id": "r2", "runtime_label": "codex"}]})");
  EXPECT_EQ(load_room_session_ledger(path()), RoomSessionLedger{});
  // An explicit null, by contrast, is accepted and read as an absent member.
  sandbox.write("state/room-sessions.json",
                R"({"bindings": [{"room_id": "r", "runtime_label": "codex", "machine_id": null, "updated_at": 3}]})");
  const RoomSessionLedger loaded = load_room_session_ledger(path());
  ASSERT_EQ(loaded.bindings.size(), 1U);
  EXPECT_FALSE(loaded.bindings[0].machine_id.has_value());

  RoomSessionLedger bad = loaded;
  // The byte C3 starts a two-byte UTF-8 sequence that never continues, so the path is invalid
  // text.
  bad.bindings[0].working_directory = std::string("/w\xc3");
  const auto saved = save_room_session_ledger(sandbox.path("state/other.json"), bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message, "path contains invalid UTF-8 characters");
  // The refusal must come before anything is created at the target path.
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("state/other.json")));
}

TEST_F(RoomSessions, CapKeepsTheMostRecentlyUpdated) {
  RoomSessionLedger ledger;
  for (std::uint64_t i = 0; i < kRoomSessionCap; ++i) {
    // r0 gets the time 1 and the others 101 to 611, so r0 is the oldest although it was added
    // first.
    upsert_room_session_binding(
        ledger, update("r" + std::to_string(i), "codex", RoomSessionRole::joined, "s", i == 0 ? 1 : 100 + i));
  }
  // Up to the cap, bindings stay in the order they were added; the newest-first order appears only
  // once the cap is exceeded.
  EXPECT_EQ(ledger.bindings.front().room_id, "r0");
  // Time 50 is newer than r0 but older than all the rest, so r0 is dropped and the new binding
  // comes last.
  upsert_room_session_binding(ledger, update("new", "codex", RoomSessionRole::joined, "s", 50));
  ASSERT_EQ(ledger.bindings.size(), kRoomSessionCap);
  EXPECT_EQ(ledger.bindings.front().room_id, "r511");
  EXPECT_EQ(ledger.bindings.back().room_id, "new");
  EXPECT_EQ(find_room_session_binding(ledger, "r0", "codex"), nullptr);
}

TEST_F(RoomSessions, ConcurrentUpsertsLoseNoBinding) {
  constexpr int kProcesses = 8;
  const qm::testing::ScratchDir scratch(sandbox.root());
  // With an empty scratch path the name below would start at the root of the file system, so the
  // test stops here.
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/" + std::string(qm::file_name(path()));
  const int ok = qm::testing::run_in_processes_at_once(kProcesses, [&](int i) {
    // Load, change and save have to act as one step across processes. If two of them read the same
    // old ledger, the later save would erase the other's binding, and fewer than eight would
    // remain at the end.
    auto saved = update_room_session_ledger(file, [&](RoomSessionLedger& ledger) {
      upsert_room_session_binding(ledger, update("room-" + std::to_string(i), "codex", RoomSessionRole::created, "s",
                                                 static_cast<std::uint64_t>(i)));
    });
    return saved ? 0 : 1;
  });
  EXPECT_EQ(ok, kProcesses);
  EXPECT_EQ(load_room_session_ledger(file).bindings.size(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
}  // namespace qm
