/*
 * Checks how a wake policy store is loaded, resolved for a workspace and room, changed by setters
 * and saved, working on real files under a sandbox directory. The expectations fix the order of
 * precedence, the limit ranges and the exact bytes written. A missing file counts as an ordinary
 * empty store, while a damaged one answers "ask" and blocks every attempted save, so the user's
 * text survives. The last test runs updates from several processes against one file.
 */
#include "core/agents/wake_policy.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/fs/paths.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class WakePolicyTest : public qm::testing::SandboxTest {
 protected:
  std::string path() const { return sandbox.path("state/wake-policy.json"); }
  // Loads from disk on each call, so an expectation built on it covers parsing and resolution
  // together and sees whatever the test wrote last.
  EffectiveWakePolicy answer(const std::string& workspace, const std::string& room) const {
    return effective_wake_policy(load_wake_policy_store(path()), workspace, room);
  }
};

// Positional order is max_auto_wakes, auto_wake_window_seconds, max_consecutive_auto,
// child_timeout_seconds; the other WakeLimits literals here rely on the same order.
constexpr WakeLimits kDefaults{15, 3600, 10, 900};

TEST_F(WakePolicyTest, MissingFileAnswersAutoWithDefaultLimits) {
  const WakePolicyStore store = load_wake_policy_store(path());
  EXPECT_FALSE(store.load_failure.has_value());
  EXPECT_EQ(answer("w", "r"), (EffectiveWakePolicy{WakePolicy::auto_wake, kDefaults}));
}

// Several contents say "off", yet the answer must be "ask": nothing is salvaged from a file that
// fails to load. The number 4294967296 is 2^32, one past the 32-bit unsigned range, and 15.0 is
// refused although its value is whole.
TEST_F(WakePolicyTest, DamagedFilesAnswerAskAndAreLeftByteIdentical) {
  const char* contents[] = {
      R"({"schema": 2, "default_policy": "off"})",
      R"({"default_policy": "off", "workspaces": {"w": {"policy": "never"}}})",
      R"({"workspaces": {"w": {"limits": {"max_auto_wakes": -1}}}})",
      R"({"workspaces": {"w": {"limits": {"max_auto_wakes": 4294967296}}}})",
      R"({"workspaces": {"w": {"limits": {"max_auto_wakes": 15.0}}}})",
      R"({"workspaces": {"w": {"policy": null}}})",
      R"({"default_policy": "off", "default_policy": "off"})",
      "\xef\xbb\xbf{}",
      "",
      "{\"default_policy\": \"off\"",
  };
  for (const char* content : contents) {
    sandbox.write("state/wake-policy.json", content);
    EXPECT_EQ(answer("w", "r").policy, WakePolicy::ask) << content;
    EXPECT_EQ(answer("", "").policy, WakePolicy::ask) << content;
    WakePolicyStore store = load_wake_policy_store(path());
    ASSERT_TRUE(store.load_failure.has_value()) << content;
    // Changing the store after a failed load must not make it savable, or the save would replace
    // the user's damaged file with a nearly empty one.
    set_workspace_wake_policy(store, "w", WakePolicy::auto_wake);
    EXPECT_FALSE(save_wake_policy_store(path(), store).has_value()) << content;
    // This store never went through the failed load, so the refusal has to come from the file on
    // disk and not from a mark in the store.
    EXPECT_FALSE(save_wake_policy_store(path(), WakePolicyStore{}).has_value()) << content;
    EXPECT_FALSE(update_wake_policy_store(path(), [](WakePolicyStore& s) {
                   set_workspace_wake_policy(s, "w", WakePolicy::auto_wake);
                 }).has_value());
    EXPECT_EQ(sandbox.read("state/wake-policy.json"), content) << content;
  }
  // A directory in the file's place is not a missing file either.
  std::filesystem::remove(path());
  // The file has to be removed first, since a directory cannot be created where a regular file
  // stands.
  std::filesystem::create_directories(path());
  EXPECT_EQ(answer("w", "r").policy, WakePolicy::ask);
}

TEST_F(WakePolicyTest, PrecedenceAndClamping) {
  // A repeated room key is accepted and its last value, "off", wins, whereas a repeated
  // default_policy makes the file damaged. Limits out of range are pulled to the nearest bound
  // instead of being refused: 1000000 becomes 604800, a child timeout of 0 becomes 10 and a
  // default window of 30 becomes 60.
  sandbox.write("state/wake-policy.json", R"({
    "schema": 1, "default_policy": "off", "default_limits": {"auto_wake_window_seconds": 30},
    "workspaces": {
      "W": {"policy": "auto", "room_overrides": {"R": "ask", "R": "off"},
            "limits": {"max_auto_wakes": 0, "auto_wake_window_seconds": 1000000, "max_consecutive_auto": 0,
                       "child_timeout_seconds": 0}},
      "": {"policy": "auto"}
    }})");
  EXPECT_EQ(answer("W", "R"), (EffectiveWakePolicy{WakePolicy::off, {0, 604800, 0, 10}}));
  EXPECT_EQ(answer("W", "other").policy, WakePolicy::auto_wake);
  // With no entry for "X" both the policy and the limits come from the store's defaults; only the
  // window was given there, so the other three keep their built-in values.
  EXPECT_EQ(answer("X", "R"), (EffectiveWakePolicy{WakePolicy::off, {15, 60, 10, 900}}));
  // An empty workspace id gets the store-wide answer even with an entry for "".
  EXPECT_EQ(answer("", "R"), (EffectiveWakePolicy{WakePolicy::off, {15, 60, 10, 900}}));
  const WakePolicyStore store = load_wake_policy_store(path());
  // The stored limits are already clamped after loading, not only when an answer is computed.
  EXPECT_EQ(store.workspaces.at("W").limits, (WakeLimits{0, 604800, 0, 10}));
  // Each value lies one step outside its range, which pins the exact bounds: at most 100 wakes, at
  // least 60 seconds, at most 20 in a row and at most 3600 seconds.
  EXPECT_EQ(clamp_wake_limits({101, 59, 21, 3601}), (WakeLimits{100, 60, 20, 3600}));
}

TEST_F(WakePolicyTest, SettersCreateDefaultEntriesAndSaveSorted) {
  WakePolicyStore store;
  store.default_policy = WakePolicy::off;
  set_room_wake_policy(store, "W", "R", WakePolicy::ask);
  EXPECT_EQ(effective_wake_policy(store, "W", "R").policy, WakePolicy::ask);
  // The new entry starts from the store's default, not from "auto".
  EXPECT_EQ(effective_wake_policy(store, "W", "S").policy, WakePolicy::off);
  EXPECT_EQ(workspace_wake_policy(store, "none"), WorkspaceWakePolicy{});
  // Setters clamp too: 500 becomes 100, 1 becomes 60 and 3 becomes 10, while 2 is in range. The
  // entry made here is saved with "auto" below, unlike the one the room setter created from the
  // store's default.
  set_workspace_wake_limits(store, "x", {500, 1, 2, 3});
  EXPECT_EQ(store.workspaces.at("x").limits, (WakeLimits{100, 60, 2, 10}));
  set_workspace_wake_policy(store, "wx", WakePolicy::off);
  ASSERT_TRUE(save_wake_policy_store(path(), store).has_value());
  // Entries were added as W, x, wx but are written in byte order, where the capital sorts first.
  // An empty room_overrides is still written, and default limits are left out at the top level.
  EXPECT_EQ(sandbox.read("state/wake-policy.json"),
            R"({
  "schema": 1,
  "default_policy": "off",
  "workspaces": {
    "W": {
      "policy": "off",
      "room_overrides": {
        "R": "ask"
      },
      "limits": {
        "max_auto_wakes": 15,
        "auto_wake_window_seconds": 3600,
        "max_consecutive_auto": 10,
        "child_timeout_seconds": 900
      }
    },
    "wx": {
      "policy": "off",
      "room_overrides": {},
      "limits": {
        "max_auto_wakes": 15,
        "auto_wake_window_seconds": 3600,
        "max_consecutive_auto": 10,
        "child_timeout_seconds": 900
      }
    },
    "x": {
      "policy": "auto",
      "room_overrides": {},
      "limits": {
        "max_auto_wakes": 100,
        "auto_wake_window_seconds": 60,
        "max_consecutive_auto": 2,
        "child_timeout_seconds": 10
      }
    }
  }
}
)");
  EXPECT_EQ(load_wake_policy_store(path()), store);
  ASSERT_TRUE(save_wake_policy_store(path(), WakePolicyStore{}).has_value());
  // A default policy of "auto" is omitted, unlike the "off" above.
  EXPECT_EQ(sandbox.read("state/wake-policy.json"), "{\n  \"schema\": 1,\n  \"workspaces\": {}\n}\n");
}

TEST_F(WakePolicyTest, ConcurrentSettersLoseNoWorkspace) {
  constexpr int kProcesses = 8;
  const qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  const std::string file = scratch.path() + "/" + std::string(qm::file_name(path()));
  // Each process reads, changes and writes the same file. Without exclusion two could load the
  // same store, and the later save would drop the earlier one's workspace.
  const int ok = qm::testing::run_in_processes_at_once(kProcesses, [&](int i) {
    return update_wake_policy_store(
               file,
               [&](WakePolicyStore& s) {
                 set_workspace_wake_policy(s, "w" + std::to_string(i), WakePolicy::off);
               }).has_value()
               ? 0
               : 1;
  });
  EXPECT_EQ(ok, kProcesses);
  EXPECT_EQ(load_wake_policy_store(file).workspaces.size(), static_cast<std::size_t>(kProcesses));
}

}  // namespace
}  // namespace qm
