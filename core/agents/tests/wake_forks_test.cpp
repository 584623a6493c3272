#include "core/agents/wake_forks.hpp"

#include <gtest/gtest.h>

#include "core/base/fs/paths.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class WakeForks : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("wake-forks.json"); }
};

WakeForkRecord fork_record(std::string id, std::uint64_t created_at) {
  return WakeForkRecord{std::move(id), "parent", "room", "codex", std::nullopt, created_at, std::nullopt};
}

TEST_F(WakeForks, OneBadRecordEmptiesTheWholeFile) {
  const char* contents[] = {
      R"({"records": [{"fork_session_id": "a", "parent_session_id": "p", "room_id": "r", "runtime_label": "codex",
                       "created_at": 1}, {"fork_session_id": "b", "parent_session_id": "p", "room_id": "r",
                       "runtime_label": "codex"}]})",
      R"({"records": [{"fork_session_id": "a", "parent_session_id": "p", "room_id": "r", "runtime_label": "codex",
                       "created_at": 1.5}]})",
      R"({"records": [{"fork_session_id": "a", "parent_session_id": "p", "room_id": "r", "runtime_label": "codex",
                       "created_at": -1}]})",
      R"({"records": [{"fork_session_id": "a", "parent_session_id": null, "room_id": "r", "runtime_label": "codex",
                       "created_at": 1}]})",
      R"({"schema": 0})",
      R"({"schema": 2})",
      R"({"records": null})",
  };
  for (const char* content : contents) {
    sandbox.write("wake-forks.json", content);
    EXPECT_EQ(load_wake_fork_ledger(path()), WakeForkLedger{}) << content;
  }
  sandbox.write("wake-forks.json", "{}");
  EXPECT_EQ(load_wake_fork_ledger(path()), WakeForkLedger{});
}

TEST_F(WakeForks, NullOptionalsReadAsAbsentAndExtraMembersAreDropped) {
  sandbox.write("wake-forks.json",
                R"({"schema": 1, "records": [{"note": "x", "fork_session_id": "a", "parent_session_id": "p",
                   "room_id": "r", "runtime_label": "codex", "correlation_token": null, "created_at": 7,
                   "superseded_at": 9}]})");
  const WakeForkLedger ledger = load_wake_fork_ledger(path());
  ASSERT_EQ(ledger.records.size(), 1U);
  EXPECT_FALSE(ledger.records[0].correlation_token.has_value());
  ASSERT_TRUE(save_wake_fork_ledger(path(), ledger).has_value());
  EXPECT_EQ(sandbox.read("wake-forks.json"),
            "{\n  \"schema\": 1,\n  \"records\": [\n    {\n      \"fork_session_id\": \"a\",\n"
            "      \"parent_session_id\": \"p\",\n      \"room_id\": \"r\",\n      \"runtime_label\": \"codex\",\n"
            "      \"created_at\": 7,\n      \"superseded_at\": 9\n    }\n  ]\n}\n");
}

TEST_F(WakeForks, DeserializeRecordsIsAllOrNothing) {
  const auto records = json::parse(R"([{"fork_session_id": "a", "parent_session_id": "p", "room_id": "r",
                                        "runtime_label": "c", "created_at": 1}, {"fork_session_id": "b"}])");
  ASSERT_TRUE(records.has_value());
  const auto read = deserialize_wake_fork_records(*records);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "missing field `parent_session_id`");
}

TEST_F(WakeForks, UpsertReplacesByForkIdAndCapKeepsNewestOldestFirst) {
  WakeForkLedger ledger;
  for (std::uint64_t i = 0; i < kWakeForkCap; ++i)
    upsert_wake_fork_record(ledger, fork_record("f" + std::to_string(i), 1000 - i));
  upsert_wake_fork_record(ledger, fork_record("f0", 5000));
  ASSERT_EQ(ledger.records.size(), kWakeForkCap);
  EXPECT_EQ(ledger.records[0].created_at, 5000U);  // replaced in place, no sort below the cap
  upsert_wake_fork_record(ledger, fork_record("new", 2000));
  ASSERT_EQ(ledger.records.size(), kWakeForkCap);
  // Oldest first; the oldest (f255, created 745) went.
  EXPECT_EQ(ledger.records.front().fork_session_id, "f254");
  EXPECT_EQ(ledger.records[kWakeForkCap - 2].fork_session_id, "new");
  EXPECT_EQ(ledger.records.back().fork_session_id, "f0");
}

TEST_F(WakeForks, ConcurrentWritersLoseNoFork) {
  constexpr int kProcesses = 8;
  const qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/" + std::string(qm::file_name(path()));
  const int ok = qm::testing::run_in_processes_at_once(kProcesses, [&](int i) {
    return update_wake_fork_ledger(
               file,
               [&](WakeForkLedger& l) {
                 upsert_wake_fork_record(l, fork_record("f" + std::to_string(i), static_cast<std::uint64_t>(i)));
               }).has_value()
               ? 0
               : 1;
  });
  EXPECT_EQ(ok, kProcesses);
  EXPECT_EQ(load_wake_fork_ledger(file).records.size(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
}  // namespace qm
