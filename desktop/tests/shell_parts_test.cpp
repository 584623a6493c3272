/*
 * Checks small pieces of the desktop shell one by one: serving built-in pages, page event scripts,
 * managed state, the autostart entry, the fatal-error hook, building the context on a large stack
 * and choosing the home directory. Most tests compare exact text, because a desktop environment, a
 * web page or a log reader consumes it. The fatal-error tests run the dying code in a child
 * process; one of them has the parent then read the event file the child left in a shared sandbox.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "desktop/common/fatal_error.hpp"
#include "desktop/common/home.hpp"
#include "desktop/diagnostics/event.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/autostart.hpp"
#include "desktop/shell/managed_state.hpp"
#include "desktop/shell/webview_window.hpp"
#include "desktop/tray/run_tray.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using qm::testing::SandboxTest;

TEST(Assets, ServesByPathWithTheExactMimeTypes) {
  shell::AssetTable table = shell::built_in_assets();
  // Added without a leading slash but found with one below, so both spellings name the same path.
  table.add("render-abc.js", "export {}");
  table.add("/fonts/geist.woff2", "w");
  EXPECT_NE(table.find("/")->bytes.find("Quillmesh"), std::string::npos);
  EXPECT_EQ(table.find("/")->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(table.find("/render-abc.js")->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(table.find("/fonts/geist.woff2")->mime_type, "font/woff2");
  EXPECT_EQ(table.find("/missing.css"), std::nullopt);
  EXPECT_EQ(shell::mime_type_for("a/b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(shell::mime_type_for("icon.svg"), "image/svg+xml");
  // The type comes from the extension of the last path part, so the ".js" in a directory's name
  // does not count.
  EXPECT_EQ(shell::mime_type_for("dir.js/file"), "application/octet-stream");
  EXPECT_TRUE(shell::is_application_uri("quillmesh-app://localhost/index.html"));
  EXPECT_TRUE(shell::is_application_uri("quillmesh-app://localhost"));
  // The host must match in full; one that merely begins with "localhost" is not the application's.
  EXPECT_FALSE(shell::is_application_uri("quillmesh-app://localhost.evil.example/"));
  EXPECT_FALSE(shell::is_application_uri("https://localhost/"));
}

TEST(PageEvents, TheScriptCarriesNameAndPayloadJsonEscaped) {
  EXPECT_EQ(shell::page_event_script("a\"b", *json::parse(R"({"x":"</script>\u2028"})")),
            "window.dispatchEvent(new CustomEvent(\"quillmesh-event\", {detail: "
            "{\"event\":\"a\\\"b\",\"payload\":{\"x\":\"</script>\u2028\"}}}));");
}

TEST(ManagedStateByType, KeepsTheFirstValueOfEachType) {
  shell::ManagedState state;
  EXPECT_EQ(state.get<int>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  // The second int is refused and the first stays, so a caller must look at the result to know
  // whether its value was taken.
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(state.manage(std::make_shared<std::string>("s")));
  EXPECT_EQ(*state.get<int>(), 1);
  EXPECT_EQ(*state.get<std::string>(), "s");
}

class Autostart : public SandboxTest {};

TEST_F(Autostart, TheEntryStartsTheTrayWithExactlyTheUnattendedArgument) {
  sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
  // The program's path contains a space, so the Exec line must quote it, while the plain argument
  // stays bare.
  const shell::AutostartEntry entry{
      "quillmesh-tray", "Quillmesh Tray", "/opt/quillmesh tray/quillmesh-tray", {"--quillmesh-unattended-launch"}};
  EXPECT_EQ(shell::autostart_enabled("quillmesh-tray"), false);
  ASSERT_TRUE(shell::enable_autostart(entry));
  const std::string text = sandbox.read("config/autostart/quillmesh-tray.desktop");
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillmesh Tray\nComment=Starts Quillmesh Tray when "
            "you log in\nExec=\"/opt/quillmesh tray/quillmesh-tray\" --quillmesh-unattended-launch\n"
            "StartupNotify=false\nTerminal=false\n");
  EXPECT_EQ(shell::autostart_enabled("quillmesh-tray"), true);
  // The file still exists, but Hidden=true makes the entry count as disabled.
  sandbox.write("config/autostart/quillmesh-tray.desktop", "[Desktop Entry]\nHidden=true\n");
  EXPECT_EQ(shell::autostart_enabled("quillmesh-tray"), false);
  ASSERT_TRUE(shell::disable_autostart("quillmesh-tray"));
  // Disabling again, with the entry already gone, still succeeds.
  ASSERT_TRUE(shell::disable_autostart("quillmesh-tray"));
  EXPECT_EQ(shell::autostart_enabled("quillmesh-tray"), false);
}

TEST_F(Autostart, ExecArgumentsAreQuotedAndEscaped) {
  // Two layers of escaping meet here. Quoting puts one backslash before a dollar, quote, backtick
  // or backslash, and the desktop file's string rules then double each backslash. A dollar
  // therefore ends up behind two backslashes, and one backslash becomes four. The percent sign is
  // doubled because Exec uses it for field codes.
  const std::string text = shell::autostart_entry_text({"n", "N", "/p/a$b\"c`d\\e%f", {"plain"}});
  EXPECT_NE(text.find("Exec=\"/p/a\\\\$b\\\\\"c\\\\`d\\\\\\\\e%%f\" plain\n"), std::string::npos) << text;
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to .config under the home
  // directory.
  sandbox.set_env("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(shell::autostart_entry_path("x"), sandbox.home() + "/.config/autostart/x.desktop");
}

TEST(FatalErrorHook, TheLineNamesCodeOperationAndSource) {
  EXPECT_EQ(fatal_error_line(std::nullopt),
            "[quillmesh-tray] code=Panic operation=Unknown source=None exit_code=None\n");
  EXPECT_EQ(fatal_error_line(std::pair<std::string, unsigned>{"Shell", 12}),
            "[quillmesh-tray] code=Panic operation=Unknown source=Some((Shell, 12)) exit_code=None\n");
}

// The line names the fatal-error code as the event vocabulary does.
TEST(FatalErrorHook, TheCodeIsTheVocabularysPanic) {
  // Built from the vocabulary's own name, so renaming the code in one place only fails here. The
  // trailing space keeps a longer name from matching.
  const std::string expected =
      "code=" + std::string(diagnostics::enumerator_name(diagnostics::DiagnosticCode::Panic)) + " ";
  EXPECT_NE(fatal_error_line(std::nullopt).find(expected), std::string::npos) << fatal_error_line(std::nullopt);
}

TEST(FatalErrorHook, InstallsOnce) {
  install_fatal_error_hook();
  install_fatal_error_hook();
  EXPECT_EQ(fatal_error_hook_installations(), 1);
}

TEST(FatalErrorHookDeathTest, AFatalErrorWritesItsMessageAndTheHookLine) {
  // This style starts the test program afresh for the child instead of only forking, which matters
  // when the parent may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        install_fatal_error_hook();
        fatal_internal_error("event stream thread should start");
      },
      "fatal internal error: event stream thread should start\n\\[quillmesh-tray\\] code=Panic "
      "operation=Unknown source=None exit_code=None");
}

// The child's side: a diagnostics session open on `outbox`, then a fatal
// error (exit status 3 when the session does not open).
[[noreturn]] void die_of_a_fatal_error_with_diagnostics_on(const std::string& outbox, const std::string& state_dir) {
  // The hook goes in first and gets its diagnostics only once the reporter runs, so the fatal
  // error at the end finds an open session.
  install_fatal_error_hook();
  static diagnostics::DiagnosticsConfig config;
  diagnostics::TrayDiagnosticsOptions options;
  // Nothing listens there: an upload attempt keeps the event.
  options.target = {"http://127.0.0.1:9/api/4507/envelope/", "0123456789abcdef0123456789abcdef"};
  options.config = &config;
  auto tray_diagnostics = diagnostics::make_tray_diagnostics(std::move(options));
  tray_diagnostics->install_settings(
      {outbox, state_dir, "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567", {}});
  tray_diagnostics->start_reporter();
  // Waits at most 2000 times 5 ms, about ten seconds, for the reporter's own thread to come up.
  for (int i = 0; i < 2000 && !tray_diagnostics->reporter_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Leaves without the fatal-error line, so the parent's match on stderr fails and a session that
  // never opened cannot pass for a stored event.
  if (!tray_diagnostics->reporter_running()) std::_Exit(3);
  set_fatal_error_diagnostics(tray_diagnostics);
  fatal_internal_error("worker thread should start");
}

// A fatal error ends the process at once, so its event must be on disk
// before the abort: the child dies by a fatal error with a diagnostics
// session open and the parent finds the event in the outbox.
class FatalErrorStoreDeathTest : public SandboxTest {};

TEST_F(FatalErrorStoreDeathTest, TheEventIsStoredBeforeTheProcessEnds) {
  // The forked child inherits the parent's paths and so writes to the outbox the parent reads. A
  // child started afresh would run the fixture again for itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  sandbox.write("state/active", "production\n");
  std::filesystem::create_directories(sandbox.path("data"));
  const std::string outbox = sandbox.path("data/diagnostics-v1");
  EXPECT_DEATH(die_of_a_fatal_error_with_diagnostics_on(outbox, sandbox.path("state")), "code=Panic operation=Unknown");
  const auto stored = diagnostics::list_diagnostic_outbox(outbox);
  // Exactly one event: none would mean it was lost in the abort, two that it was stored twice.
  ASSERT_EQ(stored.size(), 1U);
  std::ifstream file(stored[0], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto event = json::parse(bytes);
  ASSERT_TRUE(event) << stored[0];
  // The stored event uses lower-case names where the stderr line has "Panic" and "Unknown".
  EXPECT_EQ(event->find("component")->as_string(), "native");
  EXPECT_EQ(event->find("code")->as_string(), "panic");
  EXPECT_EQ(event->find("operation")->as_string(), "unknown");
}

TEST(ContextThread, BuildsOnAnEightMebibyteStackAndReportsAFailure) {
  std::size_t stack = 0;
  // The callback measures the stack of the thread it runs on, then returns the real context, so
  // one call checks both.
  const auto built = build_context_on_large_stack([&stack] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context();
  });
  ASSERT_TRUE(built);
  EXPECT_GE(stack, 8U * 1024 * 1024);
  EXPECT_EQ(built->application_id, "com.quillmesh.tray");
  EXPECT_EQ(built->link_schemes, (std::vector<std::string>{"quillmesh", "quillmesh-v2", "quillmesh-v3"}));
  // An exception in the callback comes back as an error with its message. The flag tells it apart
  // from a thread that could not be created.
  const auto failed = build_context_on_large_stack([]() -> AppContext { throw std::runtime_error("no assets"); });
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().thread_not_created);
  EXPECT_EQ(failed.error().message, "no assets");
}

TEST(UsableHome, PrefersHomeThenTheAccountRecord) {
  qm::testing::Sandbox sandbox;
  // Blanks around the variable are trimmed, and a usable value wins, so the missing account
  // directory does not matter.
  const auto from_env = resolve_usable_home("  " + sandbox.home() + " ", "/nonexistent");
  EXPECT_EQ(from_env.home, sandbox.home());
  EXPECT_EQ(from_env.source, "environment");
  // A variable of blanks only counts as unset; the account's home is used and the result is marked
  // as repaired.
  const auto from_account = resolve_usable_home("   ", sandbox.home());
  EXPECT_EQ(from_account.home, sandbox.home());
  EXPECT_TRUE(from_account.repaired);
  const auto none = resolve_usable_home(std::nullopt, sandbox.path("missing"));
  EXPECT_TRUE(none.broken);
  EXPECT_EQ(none.home, std::nullopt);
}

}  // namespace
}  // namespace qm::tray
