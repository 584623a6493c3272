#include "desktop/common/fatal_error.hpp"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "desktop/common/subsystems.hpp"

namespace qm::tray {

namespace {

// The names of the fatal-error diagnostic code and of the operation Unknown.
constexpr std::string_view kFatalCodeWord = "Panic";
constexpr std::string_view kUnknownOperationWord = "Unknown";
constexpr int kFatalCode = 1;
constexpr int kUnknownOperation = 10;

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The handlers in place before the hook (a sanitizer's, or the default), which
// a fault goes on to after the hook line.
struct sigaction g_previous[NSIG];

std::atomic<int> g_installations{0};
std::atomic<bool> g_reported{false};
std::mutex g_diagnostics_mutex;
std::shared_ptr<Diagnostics> g_diagnostics;

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reports once per process: a fault inside the report (or the abort that
// follows it) must not report again.
void report(const std::optional<std::pair<std::string, unsigned>>& source,
            const std::optional<std::pair<std::string, unsigned>>& area) {
  if (g_reported.exchange(true)) return;
  write_stderr(fatal_error_line(area));
  std::shared_ptr<Diagnostics> diagnostics;
  {
    std::unique_lock lock(g_diagnostics_mutex, std::try_to_lock);
    if (lock.owns_lock()) diagnostics = g_diagnostics;
  }
  if (diagnostics) {
    DiagnosticSignal signal;
    signal.component = SignalComponent::native;
    signal.operation = kUnknownOperation;
    signal.code = kFatalCode;
    if (source) {
      signal.source_label = source->first;
      signal.source_line = source->second;
    }
    // Stored here and now: the abort that follows would take a signal
    // queued for the reporter down with it.
    diagnostics->store_fatal_event(signal);
  }
}

[[noreturn]] void on_terminate() {
  report(std::nullopt, std::nullopt);
  std::abort();
}

// Signals carry no source position: the line says None. Only async-signal-safe
// work happens here; then the fault goes on to the handler that was there before.
void on_fault_signal(int signal_number) {
  if (!g_reported.exchange(true)) {
    constexpr std::string_view line = "[quillmesh-tray] code=Panic operation=Unknown source=None exit_code=None\n";
    write_stderr(line);
  }
  ::sigaction(signal_number, &g_previous[signal_number], nullptr);
  std::raise(signal_number);
}

}  // namespace

std::string fatal_error_line(const std::optional<std::pair<std::string, unsigned>>& source) {
  std::string position = "None";
  if (source) position = "Some((" + source->first + ", " + std::to_string(source->second) + "))";
  return "[quillmesh-tray] code=" + std::string(kFatalCodeWord) + " operation=" + std::string(kUnknownOperationWord) +
         " source=" + position + " exit_code=None\n";
}

void install_fatal_error_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    ++g_installations;
    std::set_terminate(on_terminate);
    for (const int signal_number : kFaultSignals) {
      struct sigaction action {};
      action.sa_handler = on_fault_signal;
      sigemptyset(&action.sa_mask);
      action.sa_flags = SA_NODEFER;
      ::sigaction(signal_number, &action, &g_previous[signal_number]);
    }
  });
}

void set_fatal_error_diagnostics(std::shared_ptr<Diagnostics> diagnostics) {
  std::lock_guard lock(g_diagnostics_mutex);
  g_diagnostics = std::move(diagnostics);
}

void fatal_internal_error(std::string_view message, std::source_location where) {
  // The message goes first, on its own line: the hook line carries no text.
  write_stderr("[quillmesh-tray] fatal internal error: " + std::string(message) + "\n");
  std::optional<std::pair<std::string, unsigned>> source;
  std::optional<std::pair<std::string, unsigned>> area;
  std::shared_ptr<Diagnostics> diagnostics;
  {
    std::lock_guard lock(g_diagnostics_mutex);
    diagnostics = g_diagnostics;
  }
  if (diagnostics) {
    if (auto label = diagnostics->source_label(where.file_name())) {
      // The line names the area the location maps to; the event keeps the label.
      if (auto name = diagnostics->source_area(*label, where.line())) area.emplace(std::move(*name), where.line());
      source.emplace(std::move(*label), where.line());
    }
  }
  report(source, area);
  std::abort();
}

int fatal_error_hook_installations() { return g_installations.load(); }

}  // namespace qm::tray
