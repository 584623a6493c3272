// The tray's diagnostics subsystem: the shell's diagnostics interface over
// the process-wide configuration, the sink and the reporter, which uploads
// stored events to the crash-report ingest.
#pragma once

#include <memory>
#include <optional>

#include "desktop/common/subsystems.hpp"
#include "desktop/diagnostics/sink.hpp"
#include "desktop/diagnostics/upload.hpp"

namespace qm::diagnostics {

// The signal a shell-side signal stands for; nothing when a number is
// outside its word table. A source label names a labelled module in any of
// its forms, with or without the ".cpp"; any other label gives no location.
[[nodiscard]] std::optional<DiagnosticSignal> to_diagnostic_signal(const tray::DiagnosticSignal& signal);

struct TrayDiagnosticsOptions {
  CrashReportTarget target = default_crash_report_target();
  // The configuration to drive; null for the process-wide one, which
  // `install_settings` installs.
  DiagnosticsConfig* config = nullptr;
  // Reporter options besides the sender (clocks, waits).
  ReporterOptions reporter;
};

[[nodiscard]] std::shared_ptr<tray::Diagnostics> make_tray_diagnostics(TrayDiagnosticsOptions options = {});

}  // namespace qm::diagnostics
