/*
 * Checks how a start of the tray program is read and acted on: arguments are classified into an
 * intent, the intent and two stored facts decide whether a window opens, and one log line reports
 * the result. The pure steps are tested first with tables of cases, then run_launch_step is run
 * against a fake application and a marker file in a sandbox. Later tests cover a second start,
 * which either shows the window or forwards a link, and the link grammars that classification
 * accepts. Each test builds its own sandbox or application, so no test depends on another having
 * run.
 */
#include "desktop/common/launch_intent.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/common/links.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

constexpr std::string_view kRoom = "quillmesh-v2://room-session/room-1/new/codex";
// The second id is in upper-case hex and the first in lower case, so the wake row in the first
// test also shows that the case of an id does not matter.
constexpr std::string_view kWake =
    "quillmesh-v2://onboarding-wake/123e4567-e89b-12d3-a456-426614174000/123E4567-E89B-12D3-A456-426614174001";

// Settings win over unattended, unattended over a link, and anything else is plain. Flags match as
// whole, case-sensitive arguments, so other capitals, an added "=yes" or a trailing space all fall
// back to plain. The empty list must work too, as there is then no program name to skip.
TEST(LaunchIntentClassify, FollowsThePrecedenceOfTheFourIntents) {
  struct Case {
    std::vector<std::string> args;
    LaunchIntent intent;
  };
  const std::string room(kRoom);
  const std::string wake(kWake);
  for (const Case& c : std::vector<Case>{
           {{}, LaunchIntent::plain},
           {{"quillmesh-tray"}, LaunchIntent::plain},
           {{"quillmesh-tray", "--open-settings", "--quillmesh-unattended-launch"}, LaunchIntent::open_settings},
           {{"quillmesh-tray", "--quillmesh-unattended-launch", room}, LaunchIntent::unattended},
           {{"quillmesh-tray", room}, LaunchIntent::link},
           {{"quillmesh-tray", wake}, LaunchIntent::link},
           {{"quillmesh-tray",
             "quillmesh-v2://document-import/123e4567-e89b-12d3-a456-426614174000/"
             "123e4567-e89b-12d3-a456-426614174000"},
            LaunchIntent::link},
           {{"quillmesh-tray", "--OPEN-SETTINGS"}, LaunchIntent::plain},
           {{"quillmesh-tray", "--open-settings=yes"}, LaunchIntent::plain},
           {{"quillmesh-tray", "--quillmesh-unattended-launch "}, LaunchIntent::plain},
           {{"quillmesh-tray", "quillmesh://room-session/"}, LaunchIntent::plain},
           {{"quillmesh-tray", "https://example.com"}, LaunchIntent::plain},
       }) {
    EXPECT_EQ(classify_launch_args(c.args), c.intent) << ::testing::PrintToString(c.args);
  }
}

// Settings open the window even when both facts are true, while unattended and link starts keep it
// closed even when both are false. A plain start opens only with both facts false; the two rows
// with one fact set show that either alone is enough to close it.
TEST(LaunchIntentWindow, OpensOnlyForSettingsOrAFirstPlainStart) {
  struct Case {
    LaunchIntent intent;
    bool recorded;
    bool at_login;
    WindowDecision decision;
  };
  for (const Case& c : {Case{LaunchIntent::open_settings, true, true, WindowDecision::open},
                        Case{LaunchIntent::unattended, false, false, WindowDecision::closed},
                        Case{LaunchIntent::link, false, false, WindowDecision::closed},
                        Case{LaunchIntent::plain, true, false, WindowDecision::closed},
                        Case{LaunchIntent::plain, false, true, WindowDecision::closed},
                        Case{LaunchIntent::plain, false, false, WindowDecision::open}}) {
    EXPECT_EQ(decide_window(c.intent, c.recorded, c.at_login), c.decision) << static_cast<int>(c.intent);
  }
}

// The printed words are not the enumerator names: plain prints as "attended", open_settings as
// "open-panel" and link as "routed". The newline belongs to the returned text.
TEST(LaunchIntentLine, NamesIntentFactsAndWindow) {
  EXPECT_EQ(launch_line(LaunchIntent::plain, false, false, WindowDecision::open),
            "[quillmesh-tray] launch_intent=attended first_run_completion_recorded=false launch_at_login=false "
            "window=open\n");
  EXPECT_EQ(launch_line(LaunchIntent::open_settings, true, true, WindowDecision::open),
            "[quillmesh-tray] launch_intent=open-panel first_run_completion_recorded=true launch_at_login=true "
            "window=open\n");
  // The expected prefix is exactly 47 characters long, so a change of the intent word means
  // changing the count as well.
  EXPECT_EQ(launch_line(LaunchIntent::link, false, false, WindowDecision::closed).substr(0, 47),
            "[quillmesh-tray] launch_intent=routed first_run");
  // The "=" and the trailing space pin the word as the field's whole value.
  EXPECT_NE(launch_line(LaunchIntent::unattended, false, false, WindowDecision::closed).find("=unattended "),
            std::string::npos);
}

// Schema must be the integer 1: the string "1" and the float 1.0 are both refused. A top-level
// value that is no object, broken JSON and a missing file all count as not recorded rather than as
// errors.
TEST(LaunchIntentMarker, OnlyAnObjectWithSchemaOneCounts) {
  qm::testing::Sandbox sandbox;
  const std::string path = sandbox.path("marker.json");
  struct Case {
    std::optional<std::string> content;
    bool recorded;
  };
  for (const Case& c : {Case{R"({"schema":1,"completed_at":"x"})", true}, Case{R"({"schema":2})", false},
                        Case{"true", false}, Case{R"({"schema":"1"})", false}, Case{R"({"schema":1.0})", false},
                        Case{"{broken", false}, Case{std::nullopt, false}}) {
    // The row before the last leaves a file behind, so without this the missing-file row would
    // read old content. Removing a file that does not exist is no error, which covers the first
    // row.
    std::filesystem::remove(path);
    if (c.content) sandbox.write("marker.json", *c.content);
    EXPECT_EQ(first_run_completion_recorded(path), c.recorded) << c.content.value_or("<missing>");
  }
  // Having no path at all gives the same answer as a missing file.
  EXPECT_FALSE(first_run_completion_recorded(std::nullopt));
}

TEST(LaunchStep, AFirstPlainStartOpensAndAnUnreadableLaunchAtLoginCountsAsOff) {
  qm::testing::Sandbox sandbox;
  testing::FakeApplication app({"quillmesh-tray"});
  // The lookup fails instead of answering false; the line expected below still says
  // launch_at_login=false.
  app.launch_at_login = std::unexpected(std::string("no autostart directory"));
  const auto step = run_launch_step(app, sandbox.path("data/first-run-complete.json"));
  EXPECT_EQ(step.decision, WindowDecision::open);
  EXPECT_EQ(step.line, launch_line(LaunchIntent::plain, false, false, WindowDecision::open));

  // Only the marker changes between the two steps, so it alone turns open into closed. Schema by
  // itself is enough; completed_at is not needed.
  sandbox.write("data/first-run-complete.json", R"({"schema":1})");
  const auto later = run_launch_step(app, sandbox.path("data/first-run-complete.json"));
  EXPECT_EQ(later.decision, WindowDecision::closed);
}

// A link followed by another argument still counts as a link here and shows nothing, although the
// next test shows that it is not forwarded either.
TEST(SecondInstance, ShowsTheWindowOnlyForPlainAndSettingsStarts) {
  struct Case {
    std::vector<std::string> args;
    bool shows;
  };
  const std::string room(kRoom);
  for (const Case& c : std::vector<Case>{{{"quillmesh-tray"}, true},
                                         {{"quillmesh-tray", "--open-settings"}, true},
                                         {{"quillmesh-tray", room}, false},
                                         {{"quillmesh-tray", room, "--verbose"}, false},
                                         {{"quillmesh-tray", "--quillmesh-unattended-launch"}, false}}) {
    // A new application and recorder for each row keep one row's calls out of the next.
    testing::FakeApplication app;
    auto recorder = std::make_shared<testing::Recorder>();
    app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
    handle_second_instance(app, c.args, "/");
    // The whole call list is compared, so any further recorded call fails the row, not just a
    // wrong window.show.
    EXPECT_EQ(recorder->calls(), c.shows ? std::vector<std::string>{"window.show"} : std::vector<std::string>{})
        << ::testing::PrintToString(c.args);
  }
}

// The scheme is matched without regard to case, but the link comes back exactly as it was typed. A
// link standing alone is taken for the program name and is not forwarded.
TEST(SecondInstance, ForwardsALinkOnlyAsTheOneArgumentAfterTheProgram) {
  const std::vector<std::string> schemes{"quillmesh", "quillmesh-v2", "quillmesh-v3"};
  const std::string room(kRoom);
  EXPECT_EQ(shell::forwarded_link({"quillmesh-tray", room}, schemes), room);
  EXPECT_EQ(shell::forwarded_link({"quillmesh-tray", "QUILLMESH-V2://room-session/r"}, schemes),
            "QUILLMESH-V2://room-session/r");
  EXPECT_EQ(shell::forwarded_link({"quillmesh-tray", room, "--x"}, schemes), std::nullopt);
  EXPECT_EQ(shell::forwarded_link({room}, schemes), std::nullopt);
  EXPECT_EQ(shell::forwarded_link({"quillmesh-tray", "https://example.com/"}, schemes), std::nullopt);
  EXPECT_EQ(shell::forwarded_link({"quillmesh-tray", "--open-settings"}, schemes), std::nullopt);
}

// Which actions and clients are valid depends on the scheme version: open is refused under v2 but
// accepted under v3 with claude-cowork, which in turn refuses new. Percent escapes, queries, extra
// path segments and an id of 129 characters are refused.
TEST(Links, RoomSessionAndWakeLeaseGrammars) {
  struct Case {
    std::string text;
    bool room;
  };
  for (const Case& c : std::vector<Case>{{"quillmesh://room-session/r.1_x-y", true},
                                         {"quillmesh://room-session/r1/", true},
                                         {"quillmesh://room-session/r1/extra", false},
                                         {"quillmesh-v2://room-session/r1/resume/claude-code", true},
                                         {"quillmesh-v2://room-session/r1/open/codex", false},
                                         {"quillmesh-v2://room-session/r1/new/grok", false},
                                         {"quillmesh-v3://room-session/r1/open/claude-cowork", true},
                                         {"quillmesh-v3://room-session/r1/new/claude-cowork", false},
                                         {"quillmesh://room-session/r%201", false},
                                         {"quillmesh://room-session/r1?x", false},
                                         {"quillmesh://room-session/" + std::string(129, 'a'), false},
                                         {"quillmesh-v4://room-session/r1", false}}) {
    EXPECT_EQ(parse_room_session_link(c.text).has_value(), c.room) << c.text;
  }
  const std::string uuid = "123e4567-e89b-12d3-a456-426614174000";
  EXPECT_TRUE(parse_wake_lease_link(std::string(kOnboardingWakePrefix) + uuid + "/" + uuid, kOnboardingWakePrefix));
  // The same text fails against another prefix, so the caller's choice of prefix decides which
  // kind of link is accepted.
  EXPECT_FALSE(parse_wake_lease_link(std::string(kOnboardingWakePrefix) + uuid + "/" + uuid, kDocumentImportPrefix));
  EXPECT_FALSE(parse_wake_lease_link(std::string(kOnboardingWakePrefix) + uuid, kOnboardingWakePrefix));
  // Unlike a room link, which may end in a slash, a wake link may not. The next check shows that
  // an id without its hyphens is refused as well.
  EXPECT_FALSE(
      parse_wake_lease_link(std::string(kOnboardingWakePrefix) + uuid + "/" + uuid + "/", kOnboardingWakePrefix));
  EXPECT_FALSE(parse_wake_lease_link(std::string(kOnboardingWakePrefix) + "123e4567e89b12d3a456426614174000/" + uuid,
                                     kOnboardingWakePrefix));
}

}  // namespace
}  // namespace qm::tray
