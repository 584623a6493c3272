/*
 * Covers the bridge between the tray's own diagnostics interface and the diagnostics library. The
 * first tests check the pure mappings: numeric signals onto the vocabulary, and source paths onto
 * area names. The fixture then runs the whole path against a local ingest double, from a recorded
 * signal through the outbox to a received envelope. Settings must be installed before the reporter
 * starts, and the tests wait for it to run before recording, since signals recorded earlier are
 * dropped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "desktop/diagnostics/event.hpp"
#include "desktop/diagnostics/tray_diagnostics.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/crash_ingest.hpp"

namespace qm::diagnostics {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kRelease = "quillmesh-tray@0.5.92+0123456789abcdef0123456789abcdef01234567";

// Takes plain integers so that tests can also build values outside the enumerations, such as
// component -1.
tray::DiagnosticSignal shell_signal(int component, int operation, int code) {
  tray::DiagnosticSignal signal;
  signal.component = static_cast<tray::SignalComponent>(component);
  signal.operation = operation;
  signal.code = code;
  return signal;
}

TEST(TrayDiagnosticSignal, MapsOntoTheVocabulary) {
  // `in`, `label` and `line` are the input; `mapped` tells whether a signal comes out at all, and
  // the last two fields are its expected source.
  struct Case {
    tray::DiagnosticSignal in;
    std::optional<std::string> label;
    std::optional<std::uint32_t> line;
    bool mapped;
    DiagnosticSourceFile file;
    std::uint32_t mapped_line;
  };
  const Case cases[] = {
      {shell_signal(2, 4, 7), "desktop/supervisor/process", 40, true, DiagnosticSourceFile::Supervisor, 40},
      {shell_signal(0, 10, 1), "desktop/tray/run_tray.cpp", 12, true, DiagnosticSourceFile::Shell, 12},
      {shell_signal(0, 1, 16), "supervisor/process.cpp", 3, true, DiagnosticSourceFile::Supervisor, 3},
      {shell_signal(0, 1, 16), "core/http/upload.cpp", 3, true, DiagnosticSourceFile::None, 0},
      {shell_signal(0, 1, 16), "desktop/tray/run_tray.cpp", std::nullopt, true, DiagnosticSourceFile::None, 0},
      // The notifier is the attention feed's notification module.
      {shell_signal(0, 9, 12), "desktop/notify/desktop_notifier.cpp", 224, true, DiagnosticSourceFile::Attention, 224},
      // A call site outside its area's module names the area by its word.
      {shell_signal(0, 5, 16), "shell", 92, true, DiagnosticSourceFile::Shell, 92},
      {shell_signal(0, 5, 0), "attention", 7, true, DiagnosticSourceFile::Attention, 7},
      {shell_signal(0, 5, 0), "Shell", 7, true, DiagnosticSourceFile::None, 0},
      {shell_signal(1, 1, 2), std::nullopt, std::nullopt, true, DiagnosticSourceFile::None, 0},
      {shell_signal(3, 0, 0), std::nullopt, std::nullopt, false, {}, 0},
      {shell_signal(-1, 0, 0), std::nullopt, std::nullopt, false, {}, 0},
      {shell_signal(0, 11, 0), std::nullopt, std::nullopt, false, {}, 0},
      {shell_signal(0, 0, 17), std::nullopt, std::nullopt, false, {}, 0},
  };
  for (const auto& c : cases) {
    tray::DiagnosticSignal in = c.in;
    in.source_label = c.label;
    in.source_line = c.line;
    // The same negative exit code goes into each case, to show that it passes through unchanged.
    in.exit_code = -1;
    const auto out = to_diagnostic_signal(in);
    // The message prints component, operation and code, since a refused case has no output to
    // identify it by.
    ASSERT_EQ(out.has_value(), c.mapped) << static_cast<int>(in.component) << "/" << in.operation << "/" << in.code;
    if (!out) continue;
    EXPECT_EQ(static_cast<int>(out->component), static_cast<int>(in.component));
    EXPECT_EQ(static_cast<int>(out->operation), in.operation);
    EXPECT_EQ(static_cast<int>(out->code), in.code);
    EXPECT_EQ(out->exit_code, -1);
    EXPECT_EQ(out->source_file, c.file) << c.label.value_or("<none>");
    EXPECT_EQ(out->source_line, c.mapped_line) << c.label.value_or("<none>");
  }
}

// The panic line names the area a location maps to by its enumerator name.
TEST(TrayDiagnosticSignal, TheSourceAreaIsTheLabelsEnumeratorName) {
  // Built with default options and without settings: naming a source area needs no session.
  const auto diagnostics = make_tray_diagnostics({});
  struct Case {
    std::string file;
    std::uint32_t line;
    std::optional<std::string> area;
  };
  const Case cases[] = {
      {"/build/checkout/desktop/tray/run_tray.cpp", 12, "Shell"},
      {"desktop/supervisor/process.cpp", 40, "Supervisor"},
      {"desktop/notify/desktop_notifier.cpp", 3, "Attention"},
      {"desktop/diagnostics/sink.cpp", 9, "Diagnostics"},
      {"desktop/tray/setup.cpp", 12, std::nullopt},
      {"desktop/tray/run_tray.cpp", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto label = diagnostics->source_label(c.file);
    // A label comes back even for the path that has no area; it is `source_area` that decides.
    ASSERT_TRUE(label.has_value()) << c.file;
    EXPECT_EQ(diagnostics->source_area(*label, c.line), c.area) << c.file;
  }
}

class TrayDiagnosticsRun : public testing::SandboxTest {
 protected:
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks
    // `diagnostics` before using it.
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    ingest = std::make_unique<testing::CrashIngestDouble>(*service, "4507", kKey);
    sandbox.write("state/active", "production\n");
    std::filesystem::create_directories(sandbox.path("data"));
    TrayDiagnosticsOptions options;
    options.target = {ingest->endpoint(), kKey};
    options.config = &config;
    options.reporter.receive_wait = std::chrono::milliseconds(5);
    diagnostics = make_tray_diagnostics(std::move(options));
    // In order: outbox, state directory, release and the enabled callback, which these tests
    // ignore. The outbox directory does not exist yet.
    diagnostics->install_settings({outbox(), sandbox.path("state"), kRelease, [](bool /*on*/) {}});
  }
  void TearDown() override {
    if (diagnostics) diagnostics->stop(tray::DiagnosticsStopReason::application_exit);
  }

  std::string outbox() const { return sandbox.path("data/diagnostics-v1"); }
  static bool wait_for(const std::function<bool()>& done) {
    // Waits up to about a minute, 12000 sleeps of 5 ms, and tests the condition once more at the
    // end.
    for (int i = 0; i < 12000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }

  // Members are destroyed in reverse order, and the order here depends on it: `diagnostics` goes
  // before the `config` it points to, and `ingest` before the `service` it was built on.
  std::unique_ptr<testing::ServiceDouble> service;
  std::unique_ptr<testing::CrashIngestDouble> ingest;
  DiagnosticsConfig config;
  std::shared_ptr<tray::Diagnostics> diagnostics;
};

TEST_F(TrayDiagnosticsRun, ARecordedSignalReachesTheIngest) {
  EXPECT_FALSE(diagnostics->reporter_running());
  diagnostics->start_reporter();
  // Starting does not promise that the reporter is already running, so the flag is polled.
  ASSERT_TRUE(wait_for([&] { return diagnostics->reporter_running(); }));

  // Component 2, operation 4 and code 8; the last must arrive as "child_exit_failed" in the
  // fingerprint below.
  tray::DiagnosticSignal signal = shell_signal(2, 4, 8);
  signal.exit_code = 3;
  signal.source_label = "desktop/supervisor/process";
  signal.source_line = 51;
  diagnostics->record_event(signal);
  // The copy taken next is indexed without a further check, so the test must stop here if nothing
  // has arrived.
  ASSERT_TRUE(wait_for([&] { return ingest->received().size() == 1; }));
  const auto received = ingest->received();
  const json::Value* fingerprint = received[0].payload.find("fingerprint");
  ASSERT_NE(fingerprint, nullptr);
  // Six strings: the code is at index 2, the source area at 4 and the line at 5, written as text.
  ASSERT_EQ(fingerprint->as_array().size(), 6U);
  EXPECT_EQ(fingerprint->as_array()[2].as_string(), "child_exit_failed");
  EXPECT_EQ(fingerprint->as_array()[4].as_string(), "supervisor");
  EXPECT_EQ(fingerprint->as_array()[5].as_string(), "51");
  // Delivered events leave the outbox.
  EXPECT_TRUE(wait_for([&] { return list_diagnostic_outbox(outbox()).empty(); }));

  diagnostics->stop(tray::DiagnosticsStopReason::application_exit);
  EXPECT_FALSE(diagnostics->reporter_running());
}

TEST_F(TrayDiagnosticsRun, AnExitKeepsUnsentEventsAndAWithdrawDeletesThem) {
  // A 503 means the upload is to be tried again later, so the event stays in the outbox.
  ingest->queue_answer({.status = 503});
  diagnostics->start_reporter();
  ASSERT_TRUE(wait_for([&] { return diagnostics->reporter_running(); }));
  diagnostics->record_event(shell_signal(0, 8, 14));
  // Waiting for a request proves that the event was stored and an upload attempted before the
  // stop.
  ASSERT_TRUE(wait_for([&] { return ingest->request_count() >= 1; }));
  diagnostics->stop(tray::DiagnosticsStopReason::application_exit);
  EXPECT_EQ(list_diagnostic_outbox(outbox()).size(), 1U);
  // The reporter has already ended here, so the withdrawal has to clear the outbox without it.
  diagnostics->stop(tray::DiagnosticsStopReason::withdrawn);
  EXPECT_TRUE(list_diagnostic_outbox(outbox()).empty());
}

}  // namespace
}  // namespace qm::diagnostics
