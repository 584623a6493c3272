// The tray icon's decision tables: status and warning lines, the update line,
// the menu items with their "&" doubling, the tooltip and the icon image.
#include <gtest/gtest.h>

#include "desktop/presentation/tray_icon.hpp"
#include "desktop/presentation/tray_menu.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"

namespace qm::tray {
namespace {

// Builds a status from the fields the tables vary; the rest keep their defaults. The defaults here
// mean no workspace name and no skill updates.
SupervisorStatus status_of(SupervisorPhase phase, std::string label = "", std::uint64_t updates = 0) {
  SupervisorStatus status;
  status.phase = phase;
  status.workspace_label = std::move(label);
  status.update_count = updates;
  return status;
}

// A blocked phase always comes with its reason here, since the texts under test are chosen by the
// reason.
SupervisorStatus blocked(StatusBlockReason reason) {
  SupervisorStatus status = status_of(SupervisorPhase::blocked);
  status.block_reason = reason;
  return status;
}

// The rows fix an order of precedence. An unavailable window comes first, then the not-connected
// phases, which hide feed and host warnings. In a settled phase a feed warning beats a delivery
// warning, which beats a missing host, and the count of items shows when there is no warning.
TEST(TrayMenuStatusLine, DecisionTable) {
  struct Case {
    std::string name;
    TrayMenuInputs inputs;
    std::string line;
  };
  // Starts from default inputs, sets the status and lets the row change what it is about, so a row
  // names just the fields that matter to it.
  const auto with = [](SupervisorStatus status, auto change) {
    TrayMenuInputs inputs;
    inputs.status = std::move(status);
    change(inputs);
    return inputs;
  };
  // Leaves the attention feed at its default, which is not the same as FeedView::not_connected:
  // the default gives no warning in a settled phase, while not_connected gives the disconnected
  // line.
  const auto same = [](TrayMenuInputs&) {};
  const auto connected = [](TrayMenuInputs& i) { i.attention.feed = FeedView::connected; };
  // With the checking flag set, a missing CLI loses its reason and reads plain "Not connected",
  // while a settled phase reads "Checking…" in place of the workspace line.
  const std::vector<Case> cases{
      {"checking", with(status_of(SupervisorPhase::checking), same), "Not connected"},
      {"cli missing", with(status_of(SupervisorPhase::cli_missing), same), "Not connected \u2014 CLI not installed"},
      {"cli missing while the checking flag is set",
       with(status_of(SupervisorPhase::cli_missing), [](TrayMenuInputs& i) { i.checking_flag = true; }),
       "Not connected"},
      {"offline, feed warning not shown",
       with(blocked(StatusBlockReason::Offline), [](TrayMenuInputs& i) { i.attention.feed = FeedView::not_connected; }),
       "Not connected \u2014 Offline \u2014 refresh will retry when online"},
      {"wrong environment", with(blocked(StatusBlockReason::WrongEnvironment), same),
       "Not connected \u2014 Wrong environment \u2014 select the active profile"},
      {"check failed", with(status_of(SupervisorPhase::check_failed), same),
       "Not connected \u2014 Could not load skills"},
      {"unreadable", with(status_of(SupervisorPhase::unreadable), same),
       "Not connected \u2014 Skills response was unreadable"},
      {"up to date, nothing, ampersand label", with(status_of(SupervisorPhase::up_to_date, "R&D"), connected),
       "R&D \u00B7 nothing needs you"},
      {"up to date, two need you, empty label",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) {
              i.attention.feed = FeedView::connected;
              i.attention.needs_you = 2;
            }),
       "Quillmesh \u00B7 2 items need you"},
      {"updates available, one needs you",
       with(status_of(SupervisorPhase::updates_available, "Acme", 3),
            [](TrayMenuInputs& i) {
              // The status carries 3 skill updates, yet the line speaks of 1 item: it counts what
              // needs the user, not the updates. One item also takes the singular, "1 item needs
              // you".
              i.attention.feed = FeedView::connected;
              i.attention.needs_you = 1;
            }),
       "Acme \u00B7 1 item needs you"},
      {"up to date while checking",
       with(status_of(SupervisorPhase::up_to_date, "Acme"),
            [](TrayMenuInputs& i) {
              i.attention.feed = FeedView::connected;
              i.checking_flag = true;
            }),
       "Checking\u2026"},
      {"feed not connected", with(status_of(SupervisorPhase::up_to_date), same), "Quillmesh \u00B7 nothing needs you"},
      {"feed disconnected",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) { i.attention.feed = FeedView::not_connected; }),
       "\u26A0\uFE0E Attention feed disconnected"},
      {"feed stale beats delivery",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) {
              // Two warnings at once, and the line has room for one: the feed's is shown, as the
              // delivery state is not looked at until the feed is in order.
              i.attention.feed = FeedView::stale;
              i.attention.delivery = DeliveryView::blocked_by_os;
            }),
       "\u26A0\uFE0E Attention feed reconnecting\u2026"},
      {"blocked by the system",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) {
              i.attention.feed = FeedView::connected;
              i.attention.delivery = DeliveryView::blocked_by_os;
            }),
       "\u26A0\uFE0E Notifications blocked by the system"},
      {"no service",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) { i.attention.delivery = DeliveryView::service_unavailable; }),
       "\u26A0\uFE0E No notification service \u2014 see Settings"},
      {"rejected beats host",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) {
              // Both delivery and host are in trouble, and delivery wins. The next rows set the
              // host state alone to reach its own line.
              i.attention.delivery = DeliveryView::delivery_rejected;
              i.host = TrayHostState::watcher_missing;
            }),
       "\u26A0\uFE0E Notifications not delivering \u2014 see Settings"},
      {"watcher missing",
       with(status_of(SupervisorPhase::up_to_date), [](TrayMenuInputs& i) { i.host = TrayHostState::watcher_missing; }),
       "Tray host missing \u2014 window fallback active"},
      {"bus unavailable",
       with(status_of(SupervisorPhase::updates_available),
            [](TrayMenuInputs& i) { i.host = TrayHostState::bus_unavailable; }),
       "Session D-Bus unavailable \u2014 window fallback active"},
      {"host missing in a blocked phase",
       with(blocked(StatusBlockReason::SignInRequired),
            [](TrayMenuInputs& i) { i.host = TrayHostState::watcher_missing; }),
       "Not connected \u2014 Sign in required"},
      {"window unavailable beats everything",
       with(status_of(SupervisorPhase::up_to_date),
            [](TrayMenuInputs& i) {
              // A feed warning is set too, and the phase is settled, so that warning would show if
              // the window's line did not come first.
              i.window_unavailable = true;
              i.attention.feed = FeedView::not_connected;
            }),
       "UI unavailable \u2014 reopen to retry"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row's name
  // tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(tray_status_line(c.inputs), c.line) << c.name;
}

TEST(TrayMenuUpdateLine, DecisionTable) {
  // The arguments are restart required, update available, latest version and health, in that
  // order.
  const auto view = [](bool restart, bool available, std::string version, std::string health) {
    return std::optional<ApplicationUpdateView>(ApplicationUpdateView{restart, available, version, health});
  };
  // No view means no line, so the menu has no update item at all.
  EXPECT_EQ(application_update_line(std::nullopt), std::nullopt);
  // Both flags are set: the restart wins, and the version is left out.
  EXPECT_EQ(application_update_line(view(true, true, "0.6.0", "")), "Restart Quillmesh to finish updating");
  EXPECT_EQ(application_update_line(view(false, true, "0.6.0", "")), "Quillmesh update available \u00B7 0.6.0");
  // An empty version drops the separator too, so the line does not end in a dangling dot.
  EXPECT_EQ(application_update_line(view(false, true, "", "")), "Quillmesh update available");
  EXPECT_EQ(application_update_line(view(false, false, "", "apply-failed")), "Application update needs attention");
  EXPECT_EQ(application_update_line(view(false, false, "", "check-failed")), "Application update needs attention");
  // Health \"ok\" with nothing to install or restart also gives no line; a view being present is
  // not enough for one.
  EXPECT_EQ(application_update_line(view(false, false, "", "ok")), std::nullopt);
  // The JSON has no health key, as an answer may leave it out; the fields that are there must
  // still be read.
  const auto parsed = application_update_view(
      *json::parse(R"({"restart_required":false,"update_available":true,"latest_version":"1.2.3"})"));
  EXPECT_TRUE(parsed.update_available);
  EXPECT_EQ(parsed.latest_version, "1.2.3");
}

// Labels leave tray_menu_items with \"&\" doubled, as menu toolkits take a single one for a
// mnemonic. A reader that wants the plain text must pass them through unescape_menu_label.
TEST(TrayMenuItems, OrderIdsAndDoubledAmpersands) {
  TrayMenuInputs inputs;
  inputs.status = status_of(SupervisorPhase::up_to_date, "R&D");
  inputs.attention.feed = FeedView::connected;
  auto items = tray_menu_items(inputs);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].id, "bootstrap-open");
  EXPECT_EQ(items[0].label, "Open Quillmesh");
  EXPECT_EQ(items[1].id, "bootstrap-status");
  EXPECT_EQ(items[1].label, "R&&D \u00B7 nothing needs you");
  // The status line is there to be read, so it cannot be clicked.
  EXPECT_FALSE(items[1].enabled);
  EXPECT_EQ(unescape_menu_label(items[1].label), "R&D \u00B7 nothing needs you");
  // An empty id marks the separator, which has no click to report.
  EXPECT_EQ(items[2].id, "");
  EXPECT_EQ(items[3].id, "bootstrap-quit");
  EXPECT_EQ(items[3].label, "Quit Quillmesh");
  // The update line goes in after the status and before the separator. The separator moves from
  // index 2 to 3 and quit from 3 to 4, so code must find items by id, not by index.
  inputs.update = ApplicationUpdateView{false, true, "0.6.0", ""};
  items = tray_menu_items(inputs);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[2].id, "bootstrap-application-update");
  EXPECT_TRUE(items[2].enabled);
  // Each pair becomes one \"&\", read from the left: four give two and the last two give one.
  // Halving just once per run would lose the second \"&\" after the \"a\".
  EXPECT_EQ(unescape_menu_label("a&&&&b&&"), "a&&b&");
}

// Two escapes meet here. dbusmenu_label first has to undo the doubled \"&\", which a dbusmenu
// client would show as two, and then double each \"_\", so that the client shows one.
TEST(TrayMenu, ALabelReachesADbusmenuClientAsWritten) {
  // A dbusmenu client takes "_" for the mnemonic: "team_alpha" would show "teamalpha".
  const std::vector<std::pair<std::string, std::string>> cases{
      {escape_menu_label("team_alpha \u00B7 nothing needs you"), "team__alpha \u00B7 nothing needs you"},
      {escape_menu_label("R&D"), "R&D"},
      {escape_menu_label("__init__ & co"), "____init____ & co"},
      {"Open Quillmesh", "Open Quillmesh"},
  };
  for (const auto& [label, shown] : cases) EXPECT_EQ(dbusmenu_label(label), shown) << label;
}

// The number in each row is the count of items that need the user. It shows in a settled phase,
// where it takes the place of the skill updates: 2 updates and 1 item give \"1 item needs you\".
// While checking, a count of 2 changes nothing.
TEST(TrayTooltip, DecisionTable) {
  const std::vector<std::tuple<SupervisorStatus, std::uint64_t, std::string>> cases{
      {status_of(SupervisorPhase::checking), 0, "Quillmesh \u2014 checking Skills"},
      {status_of(SupervisorPhase::checking), 2, "Quillmesh \u2014 checking Skills"},
      {status_of(SupervisorPhase::cli_missing), 0, "Quillmesh \u2014 CLI not installed"},
      {blocked(StatusBlockReason::Offline), 0, "Quillmesh \u2014 offline \u2014 refresh will retry"},
      {blocked(StatusBlockReason::SessionRevoked), 0, "Quillmesh \u2014 session revoked \u2014 sign in again"},
      {blocked(StatusBlockReason::WrongEnvironment), 0, "Quillmesh \u2014 wrong environment"},
      {status_of(SupervisorPhase::check_failed), 0, "Quillmesh \u2014 Skills check failed"},
      {status_of(SupervisorPhase::unreadable), 0, "Quillmesh \u2014 unreadable Skills response"},
      {status_of(SupervisorPhase::up_to_date), 0, "Quillmesh \u2014 Skills up to date"},
      {status_of(SupervisorPhase::up_to_date, "Acme"), 0, "Quillmesh \u2014 Skills up to date in Acme"},
      {status_of(SupervisorPhase::updates_available, "", 1), 0, "Quillmesh \u2014 1 skill update available"},
      {status_of(SupervisorPhase::updates_available, "", 4), 0, "Quillmesh \u2014 4 skill updates available"},
      {status_of(SupervisorPhase::updates_available, "Acme", 1), 0,
       "Quillmesh \u2014 1 skill update available in Acme"},
      // The window's tooltip words for the same state, workspace included.
      {status_of(SupervisorPhase::updates_available, "Acme", 2), 1, "Quillmesh \u2014 1 item needs you in Acme"},
      {status_of(SupervisorPhase::up_to_date, "Acme"), 3, "Quillmesh \u2014 3 items need you in Acme"},
  };
  for (const auto& [status, needs_you, expected] : cases) EXPECT_EQ(skills_tooltip_text(status, needs_you), expected);
}

// The phase decides first: a failed check stays an error even with an item waiting. Where the
// phase is settled, a waiting item beats available updates.
TEST(TrayIconChoice, DecisionTable) {
  AttentionView none;
  EXPECT_EQ(tray_icon_image(SupervisorPhase::checking, none), TrayIconImage::idle);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::up_to_date, none), TrayIconImage::idle);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::cli_missing, none), TrayIconImage::disconnected);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::blocked, none), TrayIconImage::disconnected);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::check_failed, none), TrayIconImage::error);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::unreadable, none), TrayIconImage::error);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::updates_available, none), TrayIconImage::updates);
  AttentionView counted;
  counted.needs_you = 1;
  EXPECT_EQ(tray_icon_image(SupervisorPhase::check_failed, counted), TrayIconImage::error);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::up_to_date, counted), TrayIconImage::needs_you);
  EXPECT_EQ(tray_icon_image(SupervisorPhase::updates_available, counted), TrayIconImage::needs_you);
  // An entry key can ask for the user's attention by itself, with needs_you still 0. The prefix
  // must stand at the start and include its colon: \"room-final:\" alone is enough, while
  // \"room-final\" and \"xroom-final:\" are not.
  for (const auto& [key, amber] : {std::pair{"room-final:", true}, std::pair{"room-final:abc", true},
                                   std::pair{"room-final", false}, std::pair{"xroom-final:", false}}) {
    AttentionView keyed;
    // The key under test comes second, so looking at the first entry alone would miss it.
    keyed.entry_keys = {"other", key};
    EXPECT_EQ(tray_icon_image(SupervisorPhase::up_to_date, keyed) == TrayIconImage::needs_you, amber) << key;
  }
}

// Items kept from the last good poll while the service does not answer: the
// menu says the tray is not connected, so the tooltip and the icon do not
// tell of the items either; once settled, all three tell of them.
TEST(TrayMenu, MenuTooltipAndIconTellOneStory) {
  // One state and what each of the three surfaces must say for it. They are computed by separate
  // functions, so a change to the precedence in one of them has to be made in the others too.
  struct Case {
    SupervisorStatus status;
    std::string menu;
    std::string tooltip;
    TrayIconImage icon;
  };
  const std::vector<Case> cases{
      {status_of(SupervisorPhase::check_failed), "Not connected \u2014 Could not load skills",
       "Quillmesh \u2014 Skills check failed", TrayIconImage::error},
      {blocked(StatusBlockReason::Offline), "Not connected \u2014 Offline \u2014 refresh will retry when online",
       "Quillmesh \u2014 offline \u2014 refresh will retry", TrayIconImage::disconnected},
      {status_of(SupervisorPhase::unreadable), "Not connected \u2014 Skills response was unreadable",
       "Quillmesh \u2014 unreadable Skills response", TrayIconImage::error},
      {status_of(SupervisorPhase::up_to_date, "Acme"), "Acme \u00B7 3 items need you",
       "Quillmesh \u2014 3 items need you in Acme", TrayIconImage::needs_you},
  };
  for (const auto& c : cases) {
    TrayMenuInputs inputs;
    inputs.status = c.status;
    // Both signals are set, the count and a \"room-final:\" key. Either one would turn the icon to
    // needs_you if the first three phases did not hold it back.
    inputs.attention.needs_you = 3;
    inputs.attention.entry_keys = {"room-final:r1|done"};
    EXPECT_EQ(tray_status_line(inputs), c.menu);
    // The tooltip takes the count as an argument, not from the inputs, so this 3 has to match
    // needs_you above.
    EXPECT_EQ(skills_tooltip_text(c.status, 3), c.tooltip) << c.menu;
    EXPECT_EQ(tray_icon_image(c.status.phase, inputs.attention), c.icon) << c.menu;
  }
}

// The snapshot holds raw codes and the view turns them into the few states the menu tells apart.
// Several codes may share one: quiet hours count as normal delivery, as nothing is wrong that the
// user should be warned of.
TEST(TrayAttentionView, ReadsFeedAndDeliveryStates) {
  attention::AttentionSnapshot snapshot;
  snapshot.item_count = 3;
  snapshot.feed_code = attention::kFeedHealthy;
  // The snapshot keeps the delivery state as a plain byte, hence the cast from the enum.
  snapshot.delivery_state = static_cast<std::uint8_t>(attention::DeliveryState::os_denied);
  auto view = attention_view(snapshot);
  EXPECT_EQ(view.needs_you, 3u);
  EXPECT_EQ(view.feed, FeedView::connected);
  EXPECT_EQ(view.delivery, DeliveryView::blocked_by_os);
  snapshot.feed_code = 4;
  snapshot.delivery_state = static_cast<std::uint8_t>(attention::DeliveryState::quiet_hours);
  view = attention_view(snapshot);
  EXPECT_EQ(view.feed, FeedView::stale);
  EXPECT_EQ(view.delivery, DeliveryView::normal);
  snapshot.feed_code = attention::kFeedNotConnected;
  EXPECT_EQ(attention_view(snapshot).feed, FeedView::not_connected);
}

// The start-up probe that found no notification service is enough for the
// menu's line; no delivery has to fail first. A state the system reported
// (blocked by the system) keeps its own line.
TEST(TrayAttentionView, AProbedMissingServiceShowsInTheMenuBeforeAnyDelivery) {
  attention::AttentionSnapshot snapshot;
  snapshot.feed_code = attention::kFeedHealthy;
  // The delivery state is left at its default, so the flag alone must bring up the warning.
  snapshot.notification_service_missing = true;
  const auto view = attention_view(snapshot);
  EXPECT_EQ(view.delivery, DeliveryView::service_unavailable);
  TrayMenuInputs inputs;
  inputs.attention = view;
  EXPECT_EQ(tray_warning_line(inputs), "\u26A0\uFE0E No notification service \u2014 see Settings");
  // The missing-service flag is still set, so this shows which of the two wins.
  snapshot.delivery_state = static_cast<std::uint8_t>(attention::DeliveryState::os_denied);
  EXPECT_EQ(attention_view(snapshot).delivery, DeliveryView::blocked_by_os);
}

// "Open Quillmesh", the update line and an icon click show the window and ask
// the supervisor to resume its parked work, unless an uninstall runs (nothing
// at all) or the supervisor stops (the window only).
TEST(TrayOpenItem, ShowsTheWindowAndResumesParkedWork) {
  // The expected calls are compared as a whole list, so an extra call to a subsystem fails the
  // test as surely as a missing one.
  struct Case {
    const char* name;
    bool uninstalling;
    bool stopping;
    std::vector<std::string> calls;
    int kicks;
  };
  const Case cases[] = {
      {"running", false, false, {"window.show"}, 1},
      {"an uninstall runs", true, false, {}, 0},
      {"the supervisor stops", false, true, {"window.show"}, 0},
  };
  for (const auto& c : cases) {
    // The empty id stands for a click on the icon itself, which has no menu id. Three ways in and
    // three states make nine runs.
    for (const char* id : {"bootstrap-open", "bootstrap-application-update", ""}) {
      // Built anew for each run, so calls and managed state from one run do not reach the next.
      testing::FakeApplication app;
      auto recorder = std::make_shared<testing::Recorder>();
      app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
      auto services = std::make_shared<TrayServices>();
      // Set before the services are handed to the application, so the flag is in place when the
      // event arrives.
      services->uninstall_in_progress->store(c.uninstalling);
      app.state().manage(services);
      auto handle = std::make_shared<SupervisorHandle>();
      handle->stopping = c.stopping;
      int kicks = 0;
      // Counts the requests to resume parked work in place of a real supervisor. The counter is a
      // local of this run, so each id must reach its expected number alone.
      handle->kick_pending_refresh = [&kicks] { ++kicks; };
      app.state().manage(handle);
      if (*id == '\0') {
        // Takes another entry point than the menu items, yet must give the same calls and kicks in
        // each state.
        kick_supervisor_pending_queue(app);  // the icon's left click
      } else {
        on_tray_menu_event(app, id);
      }
      EXPECT_EQ(recorder->calls(), c.calls) << c.name << " / " << id;
      EXPECT_EQ(kicks, c.kicks) << c.name << " / " << id;
    }
  }
}

}  // namespace
}  // namespace qm::tray
