// Deep links: the payload is taken whole or not at all, a room-session link
// for a room that is not joined starts nothing and says so, and a joined
// room's link runs the terminal hand-off on a task, its failure notified.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/deep_links.hpp"
#include "desktop/wake/lease_tasks.hpp"
#include "desktop/wake/link_url.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

TEST(WakeDeepLinkPayload, TheWholePayloadOrNothing) {
  // The parse result is dereferenced unchecked, so every payload given to this helper must be
  // valid JSON; the refusals below are about the shape and the texts, not JSON syntax.
  const auto texts = [](const char* payload) { return deep_link_texts(*json::parse(payload)); };
  // The texts come back serialised rather than as sent: the capital in "Quillmesh" is lowered
  // because a URL scheme ignores case.
  EXPECT_EQ(texts(R"(["Quillmesh://room-session/abc","quillmesh-v2://room-session/abc/new/codex"])"),
            (std::vector<std::string>{"quillmesh://room-session/abc", "quillmesh-v2://room-session/abc/new/codex"}));
  // A JSON string is accepted when its content is itself a JSON array, which is then read as the
  // list. A string holding a bare link is refused in the loop below.
  EXPECT_EQ(texts(R"("[\"quillmesh://room-session/abc\"]")"), std::vector<std::string>{"quillmesh://room-session/abc"});
  // A space in a path is a URL all the same: it is escaped, and the link
  // grammar refuses that one link, not the payload.
  EXPECT_EQ(texts(R"(["quillmesh://room-session/a b","quillmesh://room-session/abc"])"),
            (std::vector<std::string>{"quillmesh://room-session/a%20b", "quillmesh://room-session/abc"}));
  // Each payload breaks one rule: an object instead of a list, a number among the texts, a text
  // with no scheme, a space in the host, an empty scheme, and a string that holds no array. In the
  // second and third, a good link comes first and is still lost.
  for (const char* bad : {R"({"url":"quillmesh://room-session/abc"})", R"(["quillmesh://room-session/abc", 3])",
                          R"(["quillmesh://room-session/abc", "not a url"])", R"(["quillmesh://room session/abc"])",
                          R"(["://room-session/abc"])", R"("quillmesh://room-session/abc")"}) {
    // The expected result is nullopt, not an empty list, so a refused payload can be told from one
    // that carries no links.
    EXPECT_EQ(texts(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(terminal_failure_body("no terminal application was found"),
            "Could not open a terminal session: no terminal application was found.");
}

// What a browser's URL parser makes of a text, for the link schemes and a
// few others.
TEST(WakeDeepLinkPayload, LinksAreSerialisedAsTheUrlStandardDoes) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  const Case cases[] = {
      {" \tquillmesh://room-session/abc\n ", "quillmesh://room-session/abc"},
      {"quillmesh://room-session/ab\tc", "quillmesh://room-session/abc"},
      {"QUILLMESH-V2://Room-Session/abc/new/codex", "quillmesh-v2://Room-Session/abc/new/codex"},
      {"quillmesh://room-session/a b", "quillmesh://room-session/a%20b"},
      {"quillmesh://room-session/a\x01"
       "b",
       "quillmesh://room-session/a%01b"},
      {"quillmesh://room-session/caf\xc3\xa9", "quillmesh://room-session/caf%C3%A9"},
      {"quillmesh://room-session/x/../abc/./", "quillmesh://room-session/abc/"},
      {"quillmesh://room-session/%2e%2E/abc", "quillmesh://room-session/abc"},
      {"quillmesh://room-session/abc?q=a b#f g", "quillmesh://room-session/abc?q=a%20b#f%20g"},
      {"quillmesh://user:pw@host:0080/x", "quillmesh://user:pw@host:80/x"},
      {"quillmesh://host", "quillmesh://host"},
      {"quillmesh:///abc", "quillmesh:///abc"},
      {"quillmesh:room session", "quillmesh:room session"},
      {"quillmesh:/.//abc", "quillmesh:/.//abc"},
      {"HTTPS://Example.COM:443/a b", "https://example.com/a%20b"},
      {"http:example.com", "http://example.com/"},
      {"quillmesh://room session/abc", std::nullopt},
      {"quillmesh://room-session:x/abc", std::nullopt},
      {"quillmesh://room-session:70000/abc", std::nullopt},
      {"quillmesh://:80/abc", std::nullopt},
      {"quillmesh://user@/abc", std::nullopt},
      {"quillmesh://[::1/abc", std::nullopt},
      {"https:///abc", "https://abc/"},
      {"https://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"1quillmesh://room-session/abc", std::nullopt},
      {"room-session/abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = serialise_absolute_url(c.in);
    EXPECT_EQ(got, c.out ? std::optional<std::string>(*c.out) : std::nullopt) << c.in;
  }
}

// Notifications can arrive from a task while the test thread polls, so both sides go through the
// mutex. Each one is flattened to "title|body|category"; the final bool is not recorded.
class NotifyRecorder final : public Attention {
 public:
  std::shared_ptr<AttentionState> restore(const std::optional<std::string>&) override { return nullptr; }
  void notify(Application&, const std::string& title, const std::string& body, std::string_view category,
              bool) override {
    std::lock_guard lock(mutex);
    notes.push_back(title + "|" + body + "|" + std::string(category));
  }
  // Returns a copy made under the lock, so callers can compare or sort it while further
  // notifications arrive.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::vector<std::string> notes;
};

class WakeDeepLinks : public qm::testing::SandboxTest {
 protected:
  // The members below have their initialisers run before this body, so the recorders, app and job
  // already exist here. Only the handle is filled in by the body, and the ticks are taken from it,
  // so the build has to come first.
  WakeDeepLinks() {
    auto subsystems = std::make_shared<Subsystems>();
    subsystems->attention = attention;
    app.state().manage(subsystems);
    auto services = std::make_shared<TrayServices>();
    services->wake_activation->value =
        std::make_shared<WakeService>(testing::fake_context(recorder, sandbox.state_dir(), sandbox.home()));
    app.state().manage(services);
    handle = job->build(app, SupervisorInputs{});
    app.state().manage(handle);
    auto ticks = supervisor::supervisor_ticks(*handle);
    supervisor::JoinedRoomEntry room;
    room.room_id = "room-1";
    room.title = "Room One";
    // Publishes room-1 as the only joined room. The tests rely on this: room-1 stands for a joined
    // room and room-2 for one that is not.
    supervisor::publish_joined_rooms_refresh(ticks->joined_rooms, "", {room});
  }
  // Stops the job in the destructor body, while the app, the handle and the recorders are still
  // alive.
  ~WakeDeepLinks() override { job->stop(*handle); }
  void links(const std::string& payload) { make_agent_sessions()->handle_deep_link_urls(app, *json::parse(payload)); }

  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  std::shared_ptr<NotifyRecorder> attention = std::make_shared<NotifyRecorder>();
  tray::testing::FakeApplication app;
  std::shared_ptr<Supervisor> job = supervisor::make_job_supervisor();
  std::shared_ptr<SupervisorHandle> handle;
};

TEST_F(WakeDeepLinks, ALinkToARoomNotJoinedShowsTheNoticeAndStartsNothing) {
  for (const char* link : {"quillmesh://room-session/room-2", "quillmesh-v2://room-session/room-2/resume/codex",
                           "quillmesh-v2://room-session/room-2/new/codex"}) {
    links(std::string(R"([")") + link + R"("])");
  }
  // Checked without waiting, so the notice must be recorded before the handler returns, once for
  // each of the three link forms.
  EXPECT_EQ(attention->seen(),
            std::vector<std::string>(3, "Quillmesh|" + std::string(kNoSessionNotice) + "|auth_system_blocking"));
  EXPECT_TRUE(recorder->spawns.empty());
}

TEST_F(WakeDeepLinks, AJoinedRoomsLinkRunsTheHandOffAndNotifiesItsFailure) {
  // The runtime must be on disk before the link is handled. It is listed but not enabled, and the
  // hand-off ends in the failure expected below.
  sandbox.write(
      "state/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"codex","launch_command_template":"codex","enabled":false}]})");
  links(R"(["quillmesh-v2://room-session/room-1/resume/codex"])");
  // The hand-off runs on a task, so its notification may come after the handler has returned.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !attention->seen().empty(); }));
  EXPECT_EQ(attention->seen(),
            std::vector<std::string>{"Quillmesh|Could not open a terminal session: the selected agent runtime cannot "
                                     "open an interactive session.|auth_system_blocking"});
}

TEST_F(WakeDeepLinks, WakeLeaseLinksStartTheirTasksWithTheLinksTexts) {
  std::mutex mutex;
  std::vector<std::string> claims;
  auto* service = dynamic_cast<WakeService*>(app.state().get<TrayServices>()->wake_activation->value.get());
  ASSERT_NE(service, nullptr);
  OnboardingWakeJobs onboarding;
  onboarding.setup_status = [](auto, const auto&) -> CliJobOutput { return supervisor::JobSpawnFailed{}; };
  onboarding.tool_environment = [] { return std::optional<ToolEnvironment>(); };
  DocumentImportJobs import;
  import.claim = [&](const std::string&, const std::string& wake, const std::string& ws, auto, const auto&)
                     ->CliJobOutput {
                       std::lock_guard lock(mutex);
  claims.push_back(ws + "/" + wake);
  return supervisor::JobExited{R"({"wake":null})", "", 0};
};
import.ack = [](auto&&...) -> CliJobOutput { return supervisor::JobCanceled{};
};  // namespace
// The fake jobs go in before the links are handled, because the tasks those links start use them.
service->set_jobs(onboarding, import);
// Upper case on purpose: the claim must receive the workspace text as the link spelled it, not a
// lowered form.
const std::string ws = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const std::string wake = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
links(R"(["quillmesh-v2://document-import/)" + ws + "/" + wake + R"(", "quillmesh-v2://onboarding-wake/)" + ws + "/" +
      wake + R"("])");
ASSERT_TRUE(qm::testing::wait_until([&] { return attention->seen().size() == 2; }));
std::vector<std::string> seen = attention->seen();
// The two tasks may finish in either order, so the notes are sorted before they are compared.
std::sort(seen.begin(), seen.end());
EXPECT_EQ(seen, (std::vector<std::string>{
                    "Finish coding tool setup|Configure a coding tool with an installed command-line tool, then "
                    "retry onboarding.|auth_system_blocking",
                    "Quillmesh document import|Could not start the import agent: that send is no longer claimable; "
                    "send it again from the Upload document dialog.|auth_system_blocking"}));
std::lock_guard lock(mutex);
EXPECT_EQ(claims, std::vector<std::string>{ws + "/" + wake});
}  // namespace qm::tray::wake

TEST_F(WakeDeepLinks, MalformedWakeLeaseAndDesktopLinksStartNothing) {
  const std::string ws = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The wake links fail on a trailing slash, braces around an id and a query. The two desktop
  // links differ in their room: room-1 is joined and gives no notice, room-2 gives the single one
  // expected.
  for (const std::string& link : std::vector<std::string>{"quillmesh-v2://onboarding-wake/" + ws + "/" + ws + "/",
                                                          "quillmesh-v2://onboarding-wake/" + ws + "/{" + ws + "}",
                                                          "quillmesh-v2://document-import/" + ws + "/" + ws + "?x=1",
                                                          "quillmesh-v3://room-session/room-1/open/claude",
                                                          "quillmesh-v3://room-session/room-2/open/claude-cowork"}) {
    links(R"([")" + link + R"("])");
  }
  // Only the desktop link for a room not joined says anything.
  EXPECT_EQ(attention->seen(),
            std::vector<std::string>{"Quillmesh|" + std::string(kNoSessionNotice) + "|auth_system_blocking"});
}

TEST_F(WakeDeepLinks, ALinkWithASpaceIsRefusedAloneAndTheOthersRun) {
  // In the raw string "\n" is a JSON escape, so the parsed text ends in a real newline, which is
  // stripped like the leading space. The inner space becomes "room%202" and that link is refused
  // silently, so the one notice comes from the second link.
  links(R"([" quillmesh://room-session/room 2", "quillmesh://room-session/room-2\n"])");
  EXPECT_EQ(attention->seen(),
            std::vector<std::string>{"Quillmesh|" + std::string(kNoSessionNotice) + "|auth_system_blocking"});
}

TEST_F(WakeDeepLinks, AMalformedPayloadOrAnUninstallDropsEveryLink) {
  links(R"(["quillmesh://room-session/room-2", "nope"])");
  // The next payload is well formed and would normally give a notice, so silence after this point
  // is due to the flag alone.
  app.state().get<TrayServices>()->uninstall_in_progress->store(true);
  links(R"(["quillmesh://room-session/room-2"])");
  EXPECT_TRUE(attention->seen().empty());
}

}  // namespace
}  // namespace qm::tray::wake
