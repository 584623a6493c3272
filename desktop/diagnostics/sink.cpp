/*
 * Carries diagnostic signals from the threads that notice a fault to the reporter thread.
 * Recording finds the installed config, checks that a session is running and puts the signal into
 * a bounded ring buffer, from which the reporter takes it in order. The recording side never waits
 * for room or for the reporter slot: a signal that cannot be queued at once is dropped.
 */
#include "desktop/diagnostics/sink.hpp"

#include <chrono>

namespace qm::diagnostics {

bool ReporterChannel::try_send(const ReporterMessage& message) {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed || m_count == kCapacity) return false;
    // The slot after the newest message, wrapping round: with m_head at the last slot and one
    // message held, the next goes to slot 0.
    m_slots[(m_head + m_count) % kCapacity] = message;
    ++m_count;
  }
  m_ready.notify_one();
  return true;
}

// Blocks until there is a message. Closing does not discard what is queued, so an empty result
// means closed and drained.
std::optional<ReporterMessage> ReporterChannel::receive() {
  std::unique_lock lock(m_mutex);
  m_ready.wait(lock, [&] { return m_count > 0 || m_closed; });
  if (m_count == 0) return std::nullopt;
  ReporterMessage message = m_slots[m_head];
  m_head = (m_head + 1) % kCapacity;
  --m_count;
  return message;
}

// An empty result can also mean that the time ran out; closed_and_empty() tells the two apart.
std::optional<ReporterMessage> ReporterChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  if (!m_ready.wait_for(lock, timeout, [&] { return m_count > 0 || m_closed; })) return std::nullopt;
  if (m_count == 0) return std::nullopt;
  ReporterMessage message = m_slots[m_head];
  m_head = (m_head + 1) % kCapacity;
  --m_count;
  return message;
}

void ReporterChannel::close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  // Wakes every waiting receiver, since no further message will come to do so.
  m_ready.notify_all();
}

std::size_t ReporterChannel::size() const {
  std::lock_guard lock(m_mutex);
  return m_count;
}

// Both conditions are read under one lock, so no message can slip in between them.
bool ReporterChannel::closed_and_empty() const {
  std::lock_guard lock(m_mutex);
  return m_closed && m_count == 0;
}

namespace {
std::atomic<DiagnosticsConfig*> g_config{nullptr};
std::mutex g_install_mutex;
}  // namespace

// The first call wins; later ones return false and change nothing. The fields are filled before
// the pointer is stored, so a thread that sees the config sees it complete.
bool install_diagnostics_config(std::string outbox_dir, std::string state_dir, std::string release,
                                std::function<void(bool)> on_enabled) {
  std::lock_guard lock(g_install_mutex);
  if (g_config.load() != nullptr) return false;
  // Never destroyed: threads may record until the process ends.
  auto* config = new DiagnosticsConfig;  // NOLINT(cppcoreguidelines-owning-memory)
  config->outbox_dir = std::move(outbox_dir);
  config->state_dir = std::move(state_dir);
  config->release = std::move(release);
  config->on_enabled = std::move(on_enabled);
  g_config.store(config);
  return true;
}

DiagnosticsConfig* diagnostics_config() { return g_config.load(); }

void record_diagnostic_event(const DiagnosticSignal& signal) noexcept {
  record_diagnostic_event(g_config.load(), signal);
}

void record_diagnostic_event(DiagnosticsConfig* config, const DiagnosticSignal& signal) noexcept {
  if (config == nullptr) return;
  // A fault raised while another thread holds the slot (or this one, in a
  // fault handler) must not hang: a busy lock drops the signal.
  std::unique_lock lock(config->reporter_lock, std::try_to_lock);
  if (!lock.owns_lock() || config->poisoned) return;
  if (config->reporter && config->reporter->running && config->reporter->running->load() && config->reporter->sender) {
    (void)config->reporter->sender->try_send(signal);
  }
}

// Depends on the numbering of DiagnosticCode: 9 still belongs to Cli, 10 is Native. A code
// inserted among the low ones shifts this border.
DiagnosticComponent native_component(DiagnosticCode code) {
  return static_cast<std::uint8_t>(code) <= 9 ? DiagnosticComponent::Cli : DiagnosticComponent::Native;
}

DiagnosticSignal native_signal(DiagnosticCode code, DiagnosticOperation operation, const std::source_location& where) {
  const SourceLabel label = diagnostic_source_label(where.file_name(), where.line());
  DiagnosticSignal signal;
  signal.source_file = label.file;
  signal.source_line = label.line;
  signal.component = native_component(code);
  signal.operation = operation;
  signal.code = code;
  return signal;
}

void record_native_diagnostic(DiagnosticCode code, DiagnosticOperation operation,
                              const std::source_location& where) noexcept {
  record_diagnostic_event(native_signal(code, operation, where));
}

std::string panic_line(const SourceLabel& label) {
  std::string line = "[quillmesh-tray] code=";
  line += enumerator_name(DiagnosticCode::Panic);
  line += " operation=";
  line += enumerator_name(DiagnosticOperation::Unknown);
  line += " source=";
  if (label.file == DiagnosticSourceFile::None) {
    line += "None";
  } else {
    line += "Some((";
    line += enumerator_name(label.file);
    line += ", ";
    line += std::to_string(label.line);
    line += "))";
  }
  line += " exit_code=None\n";
  return line;
}

}  // namespace qm::diagnostics
