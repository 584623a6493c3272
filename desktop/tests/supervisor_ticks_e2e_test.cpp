// The supervisor worker with its real ticks and the real built `quillmesh`
// against the service double: the status refresh, the rooms tick and the
// attention poll reach the service through one child per read and through
// one `serve --stdio` child, and the tray's requests get their answers.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/supervisor/requests.hpp"
#include "desktop/supervisor/serve_client.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"
#include "testing/service_double/needs_you.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::tray::supervisor {
namespace {

using namespace std::chrono_literals;
using json::Array;
using json::Object;

// Runs the supervisor's worker thread against in-process doubles of the service and checks the
// records its ticks fill. SetUp seeds the doubles and the sandbox; start() then builds one
// TickContext, the optional serve channel, the hooks and the core, and launches the worker by
// hand. Tests poll copies of the shared state until an expected value appears, then send requests
// to the same worker. Seed data and a replacement for the wake passes have to be in place before
// start(), because the first ticks may read them at once. TearDown stops the worker before the
// sandbox goes away.
class RealCliTicks : public qm::testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    // The program path is pasted into the JSON unescaped, so QM_CLI_PROGRAM must hold no quote or
    // backslash.
    sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
    feed = std::make_unique<qm::testing::NeedsYouFeedDouble>(*service);
    rooms = std::make_unique<qm::testing::AgentRoomsDouble>(*service);
    registry = std::make_unique<qm::testing::SkillRegistryDouble>(*service);
    registry->put(qm::testing::RegistrySkill{"notes", "1.0.0", std::string(64, 'a'), "Notes"});
    // The title and the reason decide the label checked later: "decider" with "Plan" must come out
    // as "Requested your decision — Plan".
    const Object item{{"type", "proposal"},
                      {"itemId", "i1"},
                      {"workspaceId", "ws-1"},
                      {"title", "Plan"},
                      {"createdAt", "2025-01-01T10:00:00Z"},
                      {"deepLinkPath", "?view=inbox&item=i1&type=proposal"},
                      {"actionReason", "decider"}};
    // The feed is keyed by the same workspace name, team-a, that the manifest below selects; with
    // two different names the poll would not find this item.
    feed->put_feed("team-a",
                   Object{{"workspaceId", "ws-1"}, {"items", Array{item}}, {"digests", Array{}}, {"needsYouCount", 1}});
    rooms->set_entries(Array{Object{
        {"room", Object{{"id", "room-1"}, {"title", "Launch"}, {"workspaceId", "ws-1"}, {"updatedAt", "2025-01-01"}}},
        {"participant", Object{{"id", "p-1"}, {"runtime", "codex"}}}}});
    write_manifest(service->mcp_url(), "team-a");
    // Clearing the variable leaves the manifest written above as the place that names the service
    // address for the child processes.
    sandbox.set_env("QM_MCP_URL", std::nullopt);
  }

  void TearDown() override {
    // A test that failed before start() has no core. After the shared scenario this is a second
    // stop of the same core, so stop_supervisor has to accept being called twice.
    if (core) stop_supervisor(*core);
    core.reset();
    ConnectedSandbox::TearDown();
  }

  // With serve_transport off, setup.read stays as WorkerSetup constructs it, and serve stays null.
  // With it on, reads and the skills list try one long-lived child first.
  void start(bool serve_transport) {
    // No earlier state is restored, so the engine counts as fresh and its first poll sets a
    // baseline without a notification.
    context = std::make_shared<TickContext>(
        attention::restore_attention_engine(std::nullopt, sandbox.path("tray/attention-state.json"), 0));
    context->platform = platform;
    context->publish_presence = [] {};
    // The context keeps its own wake passes unless a test assigned a replacement before calling
    // start().
    if (wake_passes) context->wake = wake_passes;
    context->production_api_base = "https://app.quillmesh.test";
    WorkerSetup setup;
    if (serve_transport) {
      serve = std::make_shared<ServeClient>();
      // The capture copies the shared pointer, so the client lives as long as the worker can call
      // this function, whatever happens to the fixture's member.
      setup.read = [serve = serve](RendererReadKind kind, bool attended, std::chrono::milliseconds timeout,
                                   const CancelFlag& cancel) {
        return serve_or_cli_read(*serve, kind, attended, timeout, cancel);
      };
      context->skills_list = [serve = serve](bool attended, std::chrono::milliseconds timeout,
                                             const CancelFlag& cancel) -> CliJobOutput {
        // An empty reply means the channel gave no answer, and a separate child does the work
        // instead. A reply with a nonzero exit code is still an answer and is passed on without a
        // retry.
        if (auto reply = serve->request("skills-list", attended, std::nullopt, std::nullopt, timeout, cancel)) {
          return JobExited{reply->stdout_text, reply->stderr_text, reply->exit_code};
        }
        return run_skills_list(attended, timeout, cancel);
      };
    }
    // The hooks must be built before the next line moves setup into the core; afterwards
    // setup.read could no longer be relied on.
    setup.hooks = std::make_shared<TickHooks>(context, setup.read);
    core = build_supervisor_core(std::move(setup));
    // Registered before the thread starts, so stopping the supervisor also ends the serve child
    // and the list is not changed under a running worker.
    if (serve) core->stop_children.emplace_back([serve = serve] { serve->stop(); });
    std::lock_guard lock(core->start_mutex);
    std::lock_guard join(core->join_mutex);
    // The starter hands back the running thread, which the core then owns for joining. Resetting
    // the starter afterwards keeps a second worker from being launched on the same core.
    core->worker_thread = (*core->worker_starter)();
    core->worker_starter.reset();
  }

  std::unique_ptr<qm::testing::NeedsYouFeedDouble> feed;
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::unique_ptr<qm::testing::SkillRegistryDouble> registry;
  std::shared_ptr<RecordingNotificationPlatform> platform = std::make_shared<RecordingNotificationPlatform>();
  std::shared_ptr<TickContext> context;
  // Null when each read has its own child; the shared scenario tests this pointer to decide
  // whether to check the channel.
  std::shared_ptr<ServeClient> serve;
  std::shared_ptr<SupervisorCore> core;
  std::shared_ptr<WakePasses> wake_passes;

  void ticks_reach_the_service_and_requests_are_answered();
};

// The waits follow the data: the status names the API base, and the rooms and attention reads
// depend on that base. Requests come after, and the final stop makes the core unusable for more
// checks. A failed ASSERT returns from this method, so later steps do not run on absent data.
void RealCliTicks::ticks_reach_the_service_and_requests_are_answered() {
  // The first turn refreshes the status, then the rooms tick and the poll
  // follow the API base the skills list names.
  ASSERT_TRUE(qm::testing::wait_until([&] { return read_supervisor_state(*context).tag >= 5; }, 60s))
      << static_cast<int>(read_supervisor_state(*context).tag);
  // Tags 5 and 6 both carry a document, so the wait accepts either and the exact value is checked
  // below. This is a copy, which a later refresh cannot change between checks.
  const SkillsStatus status = read_supervisor_state(*context);
  // The registry's skill is listed; no coding tool is detected in the
  // sandbox, so nothing can be updated or installed.
  EXPECT_EQ(status.tag, 5);
  ASSERT_TRUE(status.document);
  ASSERT_EQ(status.document->skills.size(), 1u);
  EXPECT_EQ(status.document->skills[0].slug, "notes");
  EXPECT_EQ(status.document->update_count, 0u);
  EXPECT_FALSE(status.api_base().empty());
  // The worker publishes the status first and then points the attention
  // poll at its API base, in the same turn.
  EXPECT_TRUE(qm::testing::wait_until([&] { return read_attention_source(*context) == status.api_base(); }, 60s))
      << read_attention_source(*context).value_or("(none)");

  ASSERT_TRUE(qm::testing::wait_until([&] { return read_joined_rooms(*context).status_label == "Rooms — live"; }, 60s))
      << read_joined_rooms(*context).status_label;
  const auto joined = read_joined_rooms(*context);
  EXPECT_EQ(joined.api_base, status.api_base());
  EXPECT_FALSE(joined.stale);
  ASSERT_EQ(joined.entries.size(), 1u);
  const JoinedRoomEntry& room = joined.entries[0];
  EXPECT_EQ(room.room_id, "room-1");
  EXPECT_EQ(room.key, "joined-room:room-1");
  EXPECT_EQ(room.title, "Launch");
  EXPECT_EQ(room.label, "Launch");
  // The seeded room has no status field, so "active" is a value filled in on the way to the entry.
  EXPECT_EQ(room.status, "active");
  EXPECT_EQ(room.url, status.api_base() + "/?view=rooms&id=room-1");
  EXPECT_EQ(room.activity_at, "2025-01-01");
  // The window's answer, read back by the JSON reader.
  const auto answer = json::parse(json::write_compact(joined_rooms_window_answer(joined)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("total_count")->to_u64(), 1u);
  EXPECT_EQ(answer->find("entries")->as_array().at(0).find("key")->as_string(), "joined-room:room-1");

  ASSERT_TRUE(qm::testing::wait_until(
      [&] { return read_attention_snapshot(*context).feed_code == attention::kFeedHealthy; }, 60s))
      << static_cast<int>(read_attention_snapshot(*context).feed_code);
  // The first poll of a fresh engine shows the item without announcing it.
  const auto snapshot = read_attention_snapshot(*context);
  ASSERT_EQ(snapshot.entries.size(), 1u);
  EXPECT_EQ(snapshot.entries[0].label, "Requested your decision — Plan");
  EXPECT_TRUE(platform->shown().empty());

  // Reads need the lease; with it the worker runs them.
  auto unclaimed = request_renderer_read(*core, RendererReadKind::Version, true);
  ASSERT_TRUE(unclaimed.has_value());
  EXPECT_TRUE(std::holds_alternative<JobCanceled>(*unclaimed));
  auto claim = request_claim(*core);
  ASSERT_TRUE(claim.has_value());
  EXPECT_TRUE(claim->claimed);
  auto version = request_renderer_read(*core, RendererReadKind::Version, true);
  ASSERT_TRUE(version.has_value());
  const auto* exited = std::get_if<JobExited>(&*version);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, 0);

  ASSERT_TRUE(request_skills_check(*core, true).has_value());
  ASSERT_TRUE(request_attention_check(*core, true).has_value());
  auto delivered = request_test_notification(*core);
  ASSERT_TRUE(delivered.has_value());
  // Code 11 stands for a delivered notification; the platform's last recorded message confirms
  // that it was this one.
  EXPECT_EQ(*delivered, 11);
  ASSERT_FALSE(platform->shown().empty());
  EXPECT_EQ(platform->shown().back().title, "Quillmesh test notification");
  EXPECT_EQ(request_release(*core, claim->claim_id), true);
  if (serve) {
    // The claim cancels a tick's read that is still running, and a canceled
    // exchange ends the serve child (likely on a busy machine); the channel
    // starts a new child for a request once its back-off has passed.
    const CancelFlag never = std::make_shared<std::atomic<bool>>(false);
    // One attempt may use up to 10 s of the 30 s allowed, and a failed one is repeated. The cancel
    // flag is never set, so a failure here cannot come from this test canceling its own request.
    EXPECT_TRUE(qm::testing::wait_until(
        [&] {
          const auto reply = serve->request("version", true, std::nullopt, std::nullopt, 10s, never);
          return reply && reply->exit_code == 0;
        },
        30s, 250ms));
    EXPECT_TRUE(serve->has_child());
  }

  stop_supervisor(*core);
  // After the stop a request must return its error at once instead of waiting for a worker that
  // has ended.
  EXPECT_FALSE(request_attention_check(*core, false).has_value());
}

TEST_F(RealCliTicks, OneChildPerRead) {
  start(false);
  ticks_reach_the_service_and_requests_are_answered();
}

TEST_F(RealCliTicks, ThroughTheServeChannel) {
  start(true);
  ticks_reach_the_service_and_requests_are_answered();
}

// What the rooms tick handed to wake activation.
class RecordingWakePasses final : public WakePasses {
 public:
  // Called on the worker thread while the test thread reads the result, hence the lock. Each pass
  // overwrites the copy, so the test sees the latest refresh.
  void watcher_pass(WakeWatcherState&, const JoinedRoomsRefresh& rooms, std::chrono::milliseconds,
                    const CancelFlag&) override {
    std::lock_guard lock(mutex);
    last = rooms;
  }
  std::mutex mutex;
  std::optional<JoinedRoomsRefresh> last;
};

// Two memberships of one room (one agent each) and a second room, with the
// service's pending wake requests: the real `rooms list --json` output
// becomes merged entries and checked pending items.
TEST_F(RealCliTicks, JoinedRoomsFromTheRealListing) {
  const Object presence{{"participantId", "p-2"},   {"runtime", "claude"},
                        {"ownerUserId", "u-1"},     {"live", true},
                        {"machineLabel", "laptop"}, {"repo", "quillmesh"},
                        {"branch", "main"},         {"headSha", "0123abcd"},
                        {"dirtyFiles", 2},          {"updatedAt", "2025-01-03T09:00:00Z"}};
  // The first two entries share room-1 but differ in participant. The action item sits on one and
  // the last event and presence on the other, so the merged entry proves that neither membership's
  // data is dropped.
  rooms->set_entries(
      Array{Object{{"room", Object{{"id", "room-1"}, {"title", "Launch <beta>"}, {"updatedAt", "2025-01-01"}}},
                   {"participant", Object{{"id", "p-1"}, {"runtime", "codex"}, {"ownerUserId", "u-1"}}},
                   {"actionItems", Array{Object{{"event", Object{{"id", "ev-1"}}}}}}},
            Object{{"room", Object{{"id", "room-1"}, {"title", "Launch <beta>"}, {"updatedAt", "2025-01-01"}}},
                   {"participant", Object{{"id", "p-2"}, {"runtime", "claude"}, {"ownerUserId", "u-1"}}},
                   {"lastEvent", Object{{"id", "ev-9"}, {"type", "question"}, {"createdAt", "2025-01-03T10:00:00Z"}}},
                   {"presence", Array{presence}}},
            Object{{"room", Object{{"id", "room-2"}, {"updatedAt", "2025-01-02"}}},
                   {"workObjects", Array{Object{{"provider", "github"}, {"externalId", "PR-7"}}}},
                   {"participant", Object{{"id", "p-3"}, {"runtime", "codex"}}}}});
  // The first array becomes the pending recruits and the second the pending targets. The recruit's
  // room-3 is not among the joined rooms.
  rooms->set_pending(Array{Object{{"room_id", "room-3"},
                                  {"workspace_id", "ws-1"},
                                  {"title", "Invite"},
                                  {"event_id", "ev-3"},
                                  {"target_runtime", "codex"},
                                  {"created_at", "2025-01-04T00:00:00Z"}}},
                     Array{Object{{"room_id", "room-1"},
                                  {"workspace_id", "ws-1"},
                                  {"event_id", "ev-9"},
                                  {"event_type", "question"},
                                  {"target_runtime", "claude"},
                                  {"created_at", "2025-01-03T10:00:00Z"}}});
  auto wake = std::make_shared<RecordingWakePasses>();
  // Must precede start(), which copies this pointer into the context once.
  wake_passes = wake;
  start(false);
  ASSERT_TRUE(qm::testing::wait_until([&] { return read_joined_rooms(*context).status_label == "Rooms — live"; }, 60s));
  // The live label and the watcher pass are separate steps of the tick, so seeing the first does
  // not prove that the second has run.
  ASSERT_TRUE(qm::testing::wait_until([&] {
    std::lock_guard lock(wake->mutex);
    return wake->last.has_value();
  }));
  const auto joined = read_joined_rooms(*context);
  // Three listed memberships shrink to two entries because room-1 appears twice.
  ASSERT_EQ(joined.entries.size(), 2u);
  const JoinedRoomEntry& first = joined.entries[0];
  EXPECT_EQ(first.room_id, "room-1");
  EXPECT_EQ(first.title, "Launch <beta>");
  EXPECT_EQ(first.action_item_count, 1u);
  EXPECT_EQ(first.label, "Launch <beta> — 1 action item");
  EXPECT_EQ(first.last_event_type, "question");
  EXPECT_EQ(first.participant_ids, (std::vector<std::string>{"p-1", "p-2"}));
  EXPECT_EQ(first.owner_user_id, "u-1");
  ASSERT_EQ(first.presence.size(), 1u);
  EXPECT_EQ(first.presence[0].machine_label, "laptop");
  EXPECT_EQ(first.presence[0].head_sha, "0123abcd");
  EXPECT_EQ(first.presence[0].dirty_files, 2u);
  EXPECT_TRUE(first.presence[0].live);
  const JoinedRoomEntry& second = joined.entries[1];
  EXPECT_EQ(second.room_id, "room-2");
  EXPECT_EQ(second.work_object_id, "PR-7");
  // The seeded room-2 has no title, so the label falls back to the external id of its work object.
  EXPECT_EQ(second.label, "PR-7");
  // The worker is still running and may store another refresh. The lock is released when the test
  // body ends, before TearDown joins that thread; holding it longer could block the worker in its
  // pass.
  std::lock_guard lock(wake->mutex);
  ASSERT_EQ(wake->last->pending_recruits.size(), 1u);
  EXPECT_EQ(wake->last->pending_recruits[0].title, "Invite");
  EXPECT_TRUE(wake->last->pending_recruits[0].cross_owner);
  ASSERT_EQ(wake->last->pending_targets.size(), 1u);
  EXPECT_EQ(wake->last->pending_targets[0].target_runtime, "claude");
}

}  // namespace
}  // namespace qm::tray::supervisor
