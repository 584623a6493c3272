// The diagnostic event sink: every reported failure path of the tray ends in
// `record_diagnostic_event`, which hands a fixed-size signal to the running
// reporter without waiting, allocating or failing. With no reporter running,
// or one whose session is not open, the signal is dropped.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <variant>

#include "desktop/diagnostics/vocabulary.hpp"

namespace qm::diagnostics {

struct DiagnosticSignal {
  std::optional<std::int32_t> exit_code;
  DiagnosticSourceFile source_file = DiagnosticSourceFile::None;
  std::uint32_t source_line = 0;  // 0 when `source_file` is None
  DiagnosticComponent component = DiagnosticComponent::Native;
  DiagnosticOperation operation = DiagnosticOperation::Unknown;
  DiagnosticCode code = DiagnosticCode::Panic;
  friend bool operator==(const DiagnosticSignal&, const DiagnosticSignal&) = default;
};

struct StopRequest {
  friend bool operator==(const StopRequest&, const StopRequest&) = default;
};
using ReporterMessage = std::variant<DiagnosticSignal, StopRequest>;

// The reporter channel: a bounded queue of fixed capacity that never
// allocates after construction. Offers never wait for room.
class ReporterChannel {
 public:
  static constexpr std::size_t kCapacity = 128;

  // False when the channel is full or its receiving end is closed.
  bool try_send(const ReporterMessage& message);
  // Waits for the next message; nothing once the channel is closed and empty.
  std::optional<ReporterMessage> receive();
  // As `receive`, but gives up after `timeout`.
  std::optional<ReporterMessage> receive_for(std::chrono::milliseconds timeout);
  // Ends the receiving side: later offers are refused.
  void close();
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] bool closed_and_empty() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_ready;
  std::array<ReporterMessage, kCapacity> m_slots{};
  std::size_t m_head = 0;
  std::size_t m_count = 0;
  bool m_closed = false;
};

// What the sink sees of a running reporter; the reporter owns the rest.
struct ReporterHandle {
  std::shared_ptr<ReporterChannel> sender = std::make_shared<ReporterChannel>();
  // True only while the reporter's session is open for signals.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // What the reporter keeps besides: the stop reason (raised, never
  // lowered), the lock that orders marker writes and removals, the thread
  // and whether its body has returned.
  std::shared_ptr<std::atomic<std::uint8_t>> stop_reason = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::mutex> marker_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// The process-wide diagnostics state, created at most once and never
// destroyed.
struct DiagnosticsConfig {
  std::string outbox_dir;
  std::string state_dir;
  std::string release;
  std::function<void(bool)> on_enabled;

  // The reporter slot. A holder that ends by a fault marks it poisoned; from
  // then on every operation on the slot does nothing.
  std::mutex reporter_lock;
  std::optional<ReporterHandle> reporter;
  bool poisoned = false;
};

// Installs the configuration; false (and nothing changes) when one exists.
bool install_diagnostics_config(std::string outbox_dir, std::string state_dir, std::string release,
                                std::function<void(bool)> on_enabled);
// The configuration, or null when none was installed.
[[nodiscard]] DiagnosticsConfig* diagnostics_config();

// Offers `signal` to the running reporter. Never blocks: a busy slot lock,
// a full or closed channel, a missing reporter or a closed session drops it.
void record_diagnostic_event(const DiagnosticSignal& signal) noexcept;
// The same against a given configuration (tests, and the process-wide one).
void record_diagnostic_event(DiagnosticsConfig* config, const DiagnosticSignal& signal) noexcept;

// The component a native call site's code implies: cli for codes 0 to 9,
// native for 10 to 16.
[[nodiscard]] DiagnosticComponent native_component(DiagnosticCode code);
// The signal `record_native_diagnostic` records for a call at `where`.
[[nodiscard]] DiagnosticSignal native_signal(DiagnosticCode code, DiagnosticOperation operation,
                                             const std::source_location& where);
void record_native_diagnostic(DiagnosticCode code, DiagnosticOperation operation,
                              const std::source_location& where = std::source_location::current()) noexcept;

// The line the panic handler writes to standard error before it records.
[[nodiscard]] std::string panic_line(const SourceLabel& label);

}  // namespace qm::diagnostics
