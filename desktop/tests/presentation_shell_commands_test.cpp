// The shell's own commands: the recovery record's parse table and dismissal,
// the diagnostics words and pong, the application-update projection and the
// environment health, called through the dispatcher as the page calls them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/common/subsystems.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/tests/fake_application.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;

class CountingDiagnostics final : public Diagnostics {
 public:
  void install_settings(DiagnosticsSettings /*settings*/) override {}
  void stop(DiagnosticsStopReason /*reason*/) override {}
  void record_event(const DiagnosticSignal& signal) override { events.push_back(signal); }
  std::optional<std::string> source_label(std::string_view /*file*/) override { return std::nullopt; }
  bool reporter_running() override { return running; }

  bool running = true;
  std::vector<DiagnosticSignal> events;
};

struct Answer {
  bool ok = false;
  std::string text;  // the JSON answer or the error
};

Answer call(shell::Application& app, const std::string& command, const std::string& args,
            const std::string& label = "main") {
  Answer answer;
  shell::Invocation invocation;
  invocation.command = command;
  invocation.args = *json::parse(args);
  invocation.webview_label = label;
  invocation.reply = std::make_shared<shell::Reply>([&answer](shell::ReplyValue value) {
    answer.ok = value.has_value();
    answer.text = value ? json::write_compact(*value) : value.error();
  });
  const CommandBodies bodies = shell_command_bodies();
  EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  return answer;
}

class ShellCommands : public qm::testing::SandboxTest {
 protected:
  ShellCommands() {
    std::filesystem::create_directories(sandbox.state_dir());
    auto subsystems = std::make_shared<Subsystems>();
    subsystems->diagnostics = diagnostics;
    app.state().manage(subsystems);
    app.state().manage(watchdog);
  }
  std::string record_path() const { return sandbox.state_dir() + "/uninstall-recovery.json"; }
  void write_record(const std::string& text) const { std::ofstream(record_path(), std::ios::trunc) << text; }

  FakeApplication app;
  std::shared_ptr<CountingDiagnostics> diagnostics = std::make_shared<CountingDiagnostics>();
  std::shared_ptr<DiagnosticsWatchdog> watchdog = std::make_shared<DiagnosticsWatchdog>();
};

constexpr std::string_view kFull =
    R"({"schema":1,"transaction_id":"t-1","owner":"linux-deb","reason":"apt failed","retry":"sudo apt remove )"
    R"(quillmesh","kind":"package","terminal_command":"sudo apt remove quillmesh","extra":true})";

TEST_F(ShellCommands, RecoveryRecordParseTable) {
  struct Case {
    std::string name;
    std::string record;
    std::string answer;
  };
  const std::string base = R"("transaction_id":"t-1","owner":"linux-deb","retry":"r")";
  const std::vector<Case> cases{
      {"full", std::string(kFull),
       R"({"schema":1,"transaction_id":"t-1","owner":"linux-deb","reason":"apt failed","retry":"sudo apt remove )"
       R"(quillmesh","kind":"package","terminal_command":"sudo apt remove quillmesh"})"},
      {"optional keys absent", R"({"schema":1,"reason":"x",)" + base + "}",
       R"({"schema":1,"transaction_id":"t-1","owner":"linux-deb","reason":"x","retry":"r","kind":"",)"
       R"("terminal_command":""})"},
      {"terminal command null", R"({"schema":1,"reason":"x","terminal_command":null,)" + base + "}", "null"},
      {"schema 2", R"({"schema":2,"reason":"x",)" + base + "}", "null"},
      {"empty reason", R"({"schema":1,"reason":"","kind":"k","terminal_command":"c",)" + base + "}", "null"},
      {"duplicate key", R"({"schema":1,"reason":"x","reason":"y",)" + base + "}", "null"},
      {"missing retry", R"({"schema":1,"reason":"x","transaction_id":"t","owner":"linux-deb"})", "null"},
      {"unknown owner", R"({"schema":1,"reason":"x","transaction_id":"t","owner":"linux-snap","retry":"r"})", "null"},
      {"schema as text", R"({"schema":"1","reason":"x",)" + base + "}", "null"},
      {"kind null", R"({"schema":1,"reason":"x","kind":null,)" + base + "}", "null"},
      {"trailing garbage", R"({"schema":1,"reason":"x",)" + base + "} x", "null"},
      {"not an object", "[1]", "null"},
      {"empty file", "", "null"},
  };
  for (const auto& c : cases) {
    write_record(c.record);
    const Answer answer = call(app, "tray_uninstall_recovery", "{}");
    EXPECT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.text, c.answer) << c.name;
  }
}

TEST_F(ShellCommands, RecoveryRecordThatIsNoRegularFileIsAbsentAndStays) {
  const std::string target = sandbox.state_dir() + "/elsewhere.json";
  std::ofstream(target) << kFull;
  ASSERT_EQ(::symlink(target.c_str(), record_path().c_str()), 0);
  EXPECT_EQ(call(app, "tray_uninstall_recovery", "{}").text, "null");
  const Answer dismissed = call(app, "tray_dismiss_uninstall_recovery", "{}");
  EXPECT_FALSE(dismissed.ok);
  EXPECT_EQ(dismissed.text, "could not dismiss the uninstall recovery record: refused a non-regular file target");
  EXPECT_TRUE(std::filesystem::is_symlink(record_path()));

  std::filesystem::remove(record_path());
  std::filesystem::create_directory(record_path());
  EXPECT_EQ(call(app, "tray_uninstall_recovery", "{}").text, "null");
  EXPECT_FALSE(call(app, "tray_dismiss_uninstall_recovery", "{}").ok);
  EXPECT_TRUE(std::filesystem::is_directory(record_path()));
}

TEST_F(ShellCommands, DismissRemovesTheRecordAndAMissingOneIsFine) {
  write_record(std::string(kFull));
  EXPECT_EQ(call(app, "tray_dismiss_uninstall_recovery", "{}").text, "null");
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  const Answer again = call(app, "tray_dismiss_uninstall_recovery", "{}");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.text, "null");
  // Without a state directory there is nothing to read or dismiss.
  EXPECT_EQ(read_uninstall_recovery(std::nullopt), json::Value());
  EXPECT_TRUE(dismiss_uninstall_recovery(std::nullopt).has_value());
}

TEST_F(ShellCommands, ReportDiagnosticRecordsOnlyRendererCodes) {
  EXPECT_EQ(call(app, "tray_report_diagnostic", R"({"code":"panic","operation":"renderer"})").text, "null");
  EXPECT_EQ(call(app, "tray_report_diagnostic", R"({"code":"child_timeout","operation":"read"})").text, "null");
  EXPECT_TRUE(diagnostics->events.empty());
  EXPECT_EQ(call(app, "tray_report_diagnostic", R"({"code":"react_error","operation":"renderer"})").text, "null");
  ASSERT_EQ(diagnostics->events.size(), 1u);
  EXPECT_EQ(diagnostics->events[0].component, kDiagnosticComponentRenderer);
  EXPECT_EQ(kDiagnosticCodeWords[static_cast<std::size_t>(diagnostics->events[0].code)], "react_error");
  EXPECT_EQ(kDiagnosticOperationWords[static_cast<std::size_t>(diagnostics->events[0].operation)], "renderer");
  EXPECT_FALSE(diagnostics->events[0].exit_code.has_value());
  EXPECT_FALSE(diagnostics->events[0].source_label.has_value());

  const Answer unknown_code = call(app, "tray_report_diagnostic", R"({"code":"oops","operation":"renderer"})");
  EXPECT_FALSE(unknown_code.ok);
  EXPECT_TRUE(
      unknown_code.text.starts_with("invalid args `code` for command `tray_report_diagnostic`: unknown "
                                    "variant `oops`"))
      << unknown_code.text;
  const Answer unknown_operation = call(app, "tray_report_diagnostic", R"({"code":"ipc_failed","operation":"x"})");
  EXPECT_FALSE(unknown_operation.ok);
  EXPECT_NE(unknown_operation.text.find("`operation`"), std::string::npos);
  EXPECT_EQ(diagnostics->events.size(), 1u);
}

TEST_F(ShellCommands, PongCountsOnlyFromTheMainWindowWhileReporting) {
  EXPECT_EQ(call(app, "tray_diagnostics_pong", R"({"sequence":7})", "settings").text, "null");
  EXPECT_EQ(watchdog->last_pong.load(), 0u);
  EXPECT_EQ(call(app, "tray_diagnostics_pong", R"({"sequence":7})").text, "null");
  EXPECT_EQ(watchdog->last_pong.load(), 7u);
  diagnostics->running = false;
  EXPECT_EQ(call(app, "tray_diagnostics_enabled", "{}").text, "false");
  EXPECT_EQ(call(app, "tray_diagnostics_pong", R"({"sequence":9})").text, "null");
  EXPECT_EQ(watchdog->last_pong.load(), 7u);
  diagnostics->running = true;
  EXPECT_EQ(call(app, "tray_diagnostics_enabled", "{}").text, "true");
}

TEST_F(ShellCommands, ApplicationUpdateSnapshotNeedsTheSupervisor) {
  const Answer missing = call(app, "tray_application_update_snapshot", "{}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text, "application update supervisor is unavailable");
  auto updates = std::make_shared<ApplicationUpdateSupervisor>();
  updates->snapshot_projection = [] { return *json::parse(R"({"restart_required":false,"health":"ok"})"); };
  app.state().manage(updates);
  EXPECT_EQ(call(app, "tray_application_update_snapshot", "{}").text, R"({"restart_required":false,"health":"ok"})");
}

TEST_F(ShellCommands, EnvironmentHealthHasItsFourKeys) {
  const Answer health = call(app, "tray_environment_health", "{}");
  ASSERT_TRUE(health.ok);
  const auto value = *json::parse(health.text);
  const auto& members = value.as_object().members();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].first, "home");
  EXPECT_EQ(members[1].first, "source");
  EXPECT_EQ(members[2].first, "repaired");
  EXPECT_EQ(members[3].first, "broken");
  EXPECT_EQ(members[3].second.as_bool(), members[0].second.is_null());
}

}  // namespace
}  // namespace qm::tray
