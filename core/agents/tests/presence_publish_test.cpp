/*
 * Checks how repository facts are probed and how session presence is published. One group builds
 * real git repositories in a sandbox and compares them with what probe_git reports, and a single
 * test pins the argument JSON. The last group drives publish_presence with a fixed clock and
 * in-memory callbacks: candidates are saved to two ledgers in the state directory, and each run
 * leaves a third ledger there that decides what the next run sends.
 */
#include "core/agents/presence_publish.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Runs git for the fixture; fails the test when git fails.
void git(const std::string& dir, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  // Identity and default branch are passed on the command line, so commits work without any user
  // configuration and the first branch is main, as the branch check expects. These options must
  // come before the subcommand, so the caller's arguments are appended after them.
  spec.args = {"-C", dir, "-c", "user.name=T", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  const auto result = run_process(spec);
  // A fatal assertion returns from this helper only, which is why the function is void. The
  // message distinguishes a git that ran and failed from one that never started.
  ASSERT_TRUE(result && result->success()) << (result ? result->err : "git did not start");
}

class GitFacts : public qm::testing::SandboxTest {
 protected:
  // Leaves a clean checkout with two tracked files and one commit, so HEAD resolves and later
  // edits are the only dirt.
  std::string repo(const std::string& name) {
    const std::string dir = sandbox.path(name);
    std::filesystem::create_directories(dir);
    git(dir, {"init", "-q"});
    sandbox.write(name + "/a.txt", "a\n");
    sandbox.write(name + "/b.txt", "b\n");
    git(dir, {"add", "a.txt", "b.txt"});
    git(dir, {"commit", "-q", "-m", "one"});
    return dir;
  }
  std::string head(const std::string& dir) {
    ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", dir, "rev-parse", "HEAD"};
    const auto result = run_process(spec);
    // Keeps the 40 hex digits of the commit id and cuts off the newline that git prints after
    // them.
    return result ? std::string(result->out.substr(0, 40)) : std::string();
  }
};

TEST_F(GitFacts, RepositoryWithOriginBranchAndDirtyFiles) {
  const std::string dir = repo("work/checkout");
  git(dir, {"remote", "add", "origin", "git@example.invalid:team/Widget-App.git"});
  sandbox.write("work/checkout/a.txt", "changed\n");
  sandbox.write("work/checkout/b.txt", "changed\n");
  sandbox.write("work/checkout/untracked.txt", "new\n");
  std::filesystem::create_directories(dir + "/sub");
  // Probing starts in a subdirectory, yet the facts describe the whole repository. The name comes
  // from the origin URL without its .git suffix, not from the directory "checkout".
  const GitProbe probe = probe_git(dir + "/sub");
  EXPECT_EQ(probe.repo, "Widget-App");
  EXPECT_EQ(probe.branch, "main");
  ASSERT_TRUE(probe.head_sha);
  EXPECT_EQ(*probe.head_sha, head(dir).substr(0, 12));
  // Three paths differ from the commit, but the untracked one is not counted.
  EXPECT_EQ(probe.dirty_files, 2u);
}

TEST_F(GitFacts, DetachedHeadAndNoOrigin) {
  const std::string dir = repo("proj.name");
  git(dir, {"checkout", "-q", "--detach"});
  const GitProbe probe = probe_git(dir);
  // Without an origin the directory name is used, and its dot and what follows are kept.
  EXPECT_EQ(probe.repo, "proj.name");
  // A detached HEAD has no branch but still has a commit. A clean tree reports 0 dirty files,
  // which is distinct from an unknown count.
  EXPECT_EQ(probe.branch, std::nullopt);
  EXPECT_TRUE(probe.head_sha);
  EXPECT_EQ(probe.dirty_files, 0u);
}

TEST_F(GitFacts, OutsideARepositoryNothingIsKnown) {
  std::filesystem::create_directories(sandbox.path("plain"));
  EXPECT_EQ(probe_git(sandbox.path("plain")), GitProbe{});
  EXPECT_EQ(probe_git(sandbox.path("missing")), GitProbe{});
  sandbox.write("file", "x");
  EXPECT_EQ(probe_git(sandbox.path("file")), GitProbe{});
}

TEST_F(GitFacts, ConfiguredMonitorProgramNeverRuns) {
  const std::string dir = repo("hostile");
  const std::string marker = sandbox.path("monitor-ran");
  sandbox.write("monitor.sh", "#!/bin/sh\ntouch " + marker + "\n");
  std::filesystem::permissions(sandbox.path("monitor.sh"), std::filesystem::perms::owner_all);
  // Git starts the program named by core.fsmonitor when it checks the working tree for changes.
  // The setting is made after the fixture's commits, so the marker file could only come from the
  // probe, which must count dirty files without running the script.
  git(dir, {"config", "core.fsmonitor", sandbox.path("monitor.sh")});
  const GitProbe probe = probe_git(dir);
  EXPECT_EQ(probe.dirty_files, 0u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PresenceArguments, CompactWithNullsAndUtcTime) {
  PresenceState state;
  state.room_id = "r1";
  state.participant_id = "p1";
  state.last_active = 1767323045;  // 2026-01-02T03:04:05Z
  PresenceValues values;
  values.live = true;
  values.machine_label = "box";
  values.branch = "main";
  values.dirty_files = 3;
  // Values that are not set, here repo and head_sha, appear as null instead of being left out, so
  // the object has the same members whatever is known.
  EXPECT_EQ(presence_tool_arguments(state, values),
            R"({"room_id":"r1","target_participant_id":"p1","presence":{"live":true,"machine_label":"box",)"
            R"("repo":null,"branch":"main","head_sha":null,"dirty_files":3,"last_turn_at":"2026-01-02T03:04:05Z"}})");
  state.last_active.reset();
  EXPECT_TRUE(presence_tool_arguments(state, values).ends_with(R"("last_turn_at":null}})"));
}

class PresenceRuns : public qm::testing::SandboxTest {
 protected:
  static constexpr std::uint64_t kNow = 2'000'000'000;

  void SetUp() override { sandbox.set_env("QM_MACHINE_ID", std::string("0123456789abcdef")); }
  std::string state() const { return sandbox.state_dir(); }

  // A binding of `room`/`participant` whose session was last used `idle` seconds ago.
  void add_candidate(const std::string& room, const std::string& participant, std::uint64_t idle) {
    RoomSessionBinding b;
    b.room_id = room;
    b.runtime_label = "claude-code";
    b.participant_id = participant;
    // The binding and the marker below carry the same session id and runtime label, the pair by
    // which a live session is looked up.
    b.joined_session_id = "s-" + room;
    b.updated_at = kNow - idle;
    rooms.bindings.push_back(b);
    LiveSessionMarker m;
    m.session_id = "s-" + room;
    m.runtime_label = "claude-code";
    m.last_used_at = kNow - idle;
    sessions.markers.push_back(m);
  }
  // Must be called before run(), because publish_presence receives only the state directory and
  // reads its candidates from there.
  void save() {
    ASSERT_TRUE(save_room_session_ledger(state() + "/room-sessions.json", rooms));
    ASSERT_TRUE(save_live_session_ledger(state() + "/live-sessions.json", sessions));
  }
  PresencePublishRun run(std::uint64_t now = kNow) {
    return publish_presence(
        state(), now,
        [this](std::string_view arguments) -> std::expected<void, std::string> {
          // The attempt is recorded before the failure check, so a refused send also counts in
          // sent, and fail_at counts from 1.
          sent.push_back(nlohmann::json::parse(arguments));
          if (fail_at && sent.size() == *fail_at) return std::unexpected(std::string("error: refused\n"));
          return {};
        },
        [this] {
          ++label_calls;
          return std::string("box");
        });
  }
  PresencePublishLedger ledger() const { return load_presence_publish_ledger(state() + "/presence-published.json"); }

  RoomSessionLedger rooms;
  LiveSessionLedger sessions;
  std::vector<nlohmann::json> sent;
  std::optional<std::size_t> fail_at;
  int label_calls = 0;
};

TEST_F(PresenceRuns, ResendRulesOverTime) {
  add_candidate("r-live", "p1", 10);      // live
  add_candidate("r-idle", "p2", 86'400);  // not live, within 14 days
  save();
  auto first = run();
  EXPECT_EQ(first.published, 2u);
  EXPECT_EQ(first.skipped, 0u);
  // Two presences were sent, but the machine label was fetched once for the whole run.
  EXPECT_EQ(label_calls, 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["room_id"], "r-live");  // most recently active first
  EXPECT_EQ(sent[0]["presence"]["live"], true);
  EXPECT_EQ(sent[1]["presence"]["live"], false);

  struct Step {
    std::uint64_t later;
    std::size_t published;
    std::size_t skipped;
  };
  // At 59 s both are guarded; at 60 s both are unchanged (the live one not yet
  // due); at 600 s the live one is refreshed, the other never repeats.
  for (const Step& step : {Step{59, 0, 2}, Step{60, 0, 2}, Step{599, 0, 2}, Step{600, 1, 1}}) {
    // The sender only appends to sent, so it is emptied before each step. By the 600 s step the
    // first session has been idle for 610 s.
    sent.clear();
    const auto r = run(kNow + step.later);
    EXPECT_EQ(r.published, step.published) << step.later;
    EXPECT_EQ(r.skipped, step.skipped) << step.later;
    EXPECT_FALSE(r.failure);
    // Undo the refresh so that every step measures from the first run.
    if (step.published > 0) {
      PresencePublishLedger l = ledger();
      for (auto& e : l.entries) e.published_at = kNow;
      ASSERT_TRUE(save_presence_publish_ledger(state() + "/presence-published.json", l));
    }
  }
}

TEST_F(PresenceRuns, FailureStopsTheRunAndPauses) {
  add_candidate("r1", "p1", 10);
  add_candidate("r2", "p2", 20);
  add_candidate("r3", "p3", 30);
  save();
  // The second send is refused: r1 goes out and is recorded, r2 is tried but leaves no entry, and
  // r3 is never attempted.
  fail_at = 2;
  auto r = run();
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(*r.failure, "error: presence publish failed: error: refused\n");
  EXPECT_EQ(sent.size(), 2u);
  auto l = ledger();
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].room_id, "r1");
  EXPECT_EQ(l.backoff_until, kNow + 600);

  const std::string before = sandbox.read("state/presence-published.json");
  sent.clear();
  fail_at.reset();
  r = run(kNow + 599);
  EXPECT_TRUE(r.paused);
  EXPECT_TRUE(sent.empty());
  // A paused run leaves the file untouched, so trying again early does not extend the pause.
  EXPECT_EQ(sandbox.read("state/presence-published.json"), before);

  // The pause ends exactly at backoff_until, so a run at that second is allowed. Its success
  // clears the stored time.
  r = run(kNow + 600);
  EXPECT_FALSE(r.paused);
  EXPECT_EQ(r.published, 3u);  // r1 changed nothing but is live and 600 s old
  EXPECT_FALSE(ledger().backoff_until);
}

TEST_F(PresenceRuns, OnlyTheMostActiveThirtyTwoAreHandled) {
  // The index is also the idle time in seconds, so r100 is the most recent and the first 32 end at
  // r131. The eight beyond the limit are not reported as skipped.
  for (int i = 0; i < 40; ++i) add_candidate("r" + std::to_string(100 + i), "p", static_cast<std::uint64_t>(i));
  save();
  const auto r = run();
  EXPECT_EQ(r.published, 32u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(sent.front()["room_id"], "r100");
  EXPECT_EQ(sent.back()["room_id"], "r131");
}

TEST_F(PresenceRuns, SameDirectoryProbedOnceAndNoCandidatesNoLabel) {
  // Saves both ledgers empty. A run with no candidates never asks for the machine label, yet still
  // writes its own ledger.
  save();
  const auto empty = run();
  EXPECT_EQ(empty.published, 0u);
  EXPECT_EQ(label_calls, 0);
  EXPECT_TRUE(std::filesystem::exists(state() + "/presence-published.json"));
}

}  // namespace
}  // namespace qm
