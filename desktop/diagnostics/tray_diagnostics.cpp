/*
 * Adapts the shell's diagnostics interface to the configuration, sink and reporter functions. A
 * signal arrives as plain numbers with an optional source label, is checked and converted by
 * `to_diagnostic_signal`, and goes to the sink together with the configuration `current()` picks.
 * That is the one given in the options, or else the process-wide one, so settings have to be
 * installed before the reporter can start.
 */
#include "desktop/diagnostics/tray_diagnostics.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/diagnostics/reporter.hpp"

namespace qm::diagnostics {
namespace {

// How long a dying process waits for its fatal-error event to be written.
constexpr auto kFatalStoreBound = std::chrono::seconds(2);

// A signal's label is a source path, or the word of a tray area for a call
// site that belongs to an area but lies outside its labelled module.
SourceLabel label_of(const std::string& label, std::uint32_t line) {
  if (DiagnosticSourceFile area{}; parse_word(label, area)) return SourceLabel{area, line};
  SourceLabel found = diagnostic_source_label(label, line);
  if (found.file == DiagnosticSourceFile::None && !label.ends_with(".cpp")) {
    found = diagnostic_source_label(label + ".cpp", line);
  }
  return found;
}

class TrayDiagnostics final : public tray::Diagnostics {
 public:
  explicit TrayDiagnostics(TrayDiagnosticsOptions options) : m_options(std::move(options)) {}

  void install_settings(tray::DiagnosticsSettings settings) override {
    // A supplied configuration is filled in place, so its address and its other fields, such as
    // the reporter slot, stay as they were.
    if (m_options.config != nullptr) {
      m_options.config->outbox_dir = std::move(settings.outbox_dir);
      m_options.config->state_dir = std::move(settings.state_dir);
      m_options.config->release = std::move(settings.release_name);
      m_options.config->on_enabled = std::move(settings.on_diagnostics_state);
      return;
    }
    (void)install_diagnostics_config(std::move(settings.outbox_dir), std::move(settings.state_dir),
                                     std::move(settings.release_name), std::move(settings.on_diagnostics_state));
  }

  void start_reporter() override {
    DiagnosticsConfig* config = current();
    if (config == nullptr) return;
    // Working on a copy keeps the stored options free of a sender, so another start builds one
    // from the `state_dir` in force by then.
    ReporterOptions options = m_options.reporter;
    options.send = crash_report_sender(m_options.target, config->state_dir);
    start_diagnostics_reporter(config, std::move(options));
  }

  void stop(tray::DiagnosticsStopReason reason) override {
    stop_diagnostics(current(),
                     reason == tray::DiagnosticsStopReason::application_exit ? StopReason::Exit : StopReason::Withdraw);
  }

  void record_event(const tray::DiagnosticSignal& signal) override {
    // A signal that fails conversion is dropped without a report to the caller.
    if (const auto mapped = to_diagnostic_signal(signal)) record_diagnostic_event(current(), *mapped);
  }

  void store_fatal_event(const tray::DiagnosticSignal& signal) override {
    if (const auto mapped = to_diagnostic_signal(signal)) {
      (void)store_fatal_diagnostic_event(current(), *mapped, kFatalStoreBound);
    }
  }

  std::optional<std::string> source_label(std::string_view file) override {
    // Sources of this project are labelled by their path below the tree's top.
    for (const std::string_view top : {"desktop/", "core/"}) {
      // `rfind` takes the last occurrence, so a checkout below another "desktop/" still works:
      // "/desktop/src/desktop/tray/a.cpp" gives "desktop/tray/a.cpp".
      if (const auto at = file.rfind(top); at != std::string_view::npos) return std::string(file.substr(at));
    }
    return std::nullopt;
  }

  std::optional<std::string> source_area(std::string_view label, std::uint32_t line) override {
    if (line == 0) return std::nullopt;
    const SourceLabel found = label_of(std::string(label), line);
    if (found.file == DiagnosticSourceFile::None) return std::nullopt;
    return std::string(enumerator_name(found.file));
  }

  bool reporter_running() override {
    DiagnosticsConfig* config = current();
    if (config == nullptr) return false;
    // A slot held by a start or a stop counts as running: callers that poll
    // this never wait for the lock.
    std::unique_lock lock(config->reporter_lock, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    // The order matters: the slot is tested before it is dereferenced, and a poisoned
    // configuration counts as not running whatever the slot holds.
    return !config->poisoned && config->reporter && config->reporter->running->load();
  }

 private:
  // Looked up on each call, not once at construction, because the process-wide configuration may
  // be installed after this object is made.
  DiagnosticsConfig* current() const { return m_options.config != nullptr ? m_options.config : diagnostics_config(); }

  TrayDiagnosticsOptions m_options;
};

}  // namespace

std::optional<DiagnosticSignal> to_diagnostic_signal(const tray::DiagnosticSignal& signal) {
  // All three ranges are checked before the casts below, since a cast would accept numbers that
  // have no word. Operation 10 passes and 11 is refused; code 16 passes and 17 is refused.
  if (static_cast<int>(signal.component) > 2) return std::nullopt;
  if (signal.operation < 0 || signal.operation > static_cast<int>(DiagnosticOperation::Unknown)) return std::nullopt;
  if (signal.code < 0 || signal.code > static_cast<int>(DiagnosticCode::RendererUnresponsive)) return std::nullopt;
  DiagnosticSignal out;
  out.component = static_cast<DiagnosticComponent>(signal.component);
  out.operation = static_cast<DiagnosticOperation>(signal.operation);
  out.code = static_cast<DiagnosticCode>(signal.code);
  out.exit_code = signal.exit_code;
  if (signal.source_label && signal.source_line && *signal.source_line != 0) {
    const SourceLabel label = label_of(*signal.source_label, *signal.source_line);
    out.source_file = label.file;
    out.source_line = label.file == DiagnosticSourceFile::None ? 0 : label.line;
  }
  return out;
}

std::shared_ptr<tray::Diagnostics> make_tray_diagnostics(TrayDiagnosticsOptions options) {
  return std::make_shared<TrayDiagnostics>(std::move(options));
}

}  // namespace qm::diagnostics
