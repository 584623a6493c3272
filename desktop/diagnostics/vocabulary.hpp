// The words of a diagnostic event: where a failure was seen, what the tray
// was doing, what failed, and which source area recorded it. The numbers are
// the in-memory values and the order of the word tables; the words are the
// stored and transmitted form.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qm::diagnostics {

enum class DiagnosticComponent : std::uint8_t { Native = 0, Renderer = 1, Cli = 2 };

enum class DiagnosticOperation : std::uint8_t {
  Startup = 0,
  Renderer = 1,
  Read = 2,
  Write = 3,
  Serve = 4,
  Events = 5,
  Notification = 6,
  Harness = 7,
  Update = 8,
  Reporter = 9,
  Unknown = 10,
};

enum class DiagnosticCode : std::uint8_t {
  StartupFailed = 0,
  Panic = 1,  // an unrecoverable internal fault of the tray's own code
  RendererException = 2,
  RendererRejection = 3,
  ReactError = 4,
  ReactRecoverable = 5,
  IpcFailed = 6,
  ChildSpawnFailed = 7,
  ChildExitFailed = 8,
  ChildTimeout = 9,
  ProtocolFailed = 10,
  WorkerFailed = 11,
  NotificationFailed = 12,
  HarnessFailed = 13,
  UpdateFailed = 14,
  PreviousUnclean = 15,
  RendererUnresponsive = 16,
};

// 255 is "no source area".
enum class DiagnosticSourceFile : std::uint8_t {
  Diagnostics = 0,
  Supervisor = 1,
  Attention = 2,
  Shell = 3,
  None = 255,
};

enum class DiagnosticPlatform : std::uint8_t { Macos = 0, Windows = 1, Linux = 2 };
enum class DiagnosticArch : std::uint8_t { X86_64 = 0, Aarch64 = 1 };

// The stored word of each code, by code number: the one table every reader
// and writer of a code word uses.
inline constexpr std::array<std::string_view, 17> kDiagnosticCodeWords = {"startup_failed",       "panic",
                                                                          "renderer_exception",   "renderer_rejection",
                                                                          "react_error",          "react_recoverable",
                                                                          "ipc_failed",           "child_spawn_failed",
                                                                          "child_exit_failed",    "child_timeout",
                                                                          "protocol_failed",      "worker_failed",
                                                                          "notification_failed",  "harness_failed",
                                                                          "update_failed",        "previous_unclean",
                                                                          "renderer_unresponsive"};

[[nodiscard]] std::string_view word(DiagnosticComponent value);
[[nodiscard]] std::string_view word(DiagnosticOperation value);
[[nodiscard]] std::string_view word(DiagnosticCode value);
// Empty for `None`.
[[nodiscard]] std::string_view word(DiagnosticSourceFile value);
[[nodiscard]] std::string_view word(DiagnosticPlatform value);
[[nodiscard]] std::string_view word(DiagnosticArch value);

// The enumerator names, as the panic line prints them.
[[nodiscard]] std::string_view enumerator_name(DiagnosticCode value);
[[nodiscard]] std::string_view enumerator_name(DiagnosticOperation value);
[[nodiscard]] std::string_view enumerator_name(DiagnosticSourceFile value);

// Word to value; the refusal names the word and lists the valid ones.
[[nodiscard]] std::expected<DiagnosticCode, std::string> parse_diagnostic_code(std::string_view text);
[[nodiscard]] std::expected<DiagnosticOperation, std::string> parse_diagnostic_operation(std::string_view text);
// Word to value, without a refusal text (for the event reader).
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticComponent& out);
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticOperation& out);
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticCode& out);
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticSourceFile& out);
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticPlatform& out);
[[nodiscard]] bool parse_word(std::string_view text, DiagnosticArch& out);

struct SourceLabel {
  DiagnosticSourceFile file = DiagnosticSourceFile::None;
  std::uint32_t line = 0;
  friend bool operator==(const SourceLabel&, const SourceLabel&) = default;
};

// The source area of a compile-time source path: exact match (backslashes
// read as slashes) against the labelled modules in their three forms
// (relative to the tray's source directory, to the repository, and the
// absolute checkout path). No match gives `None` and line 0.
[[nodiscard]] SourceLabel diagnostic_source_label(std::string_view path, std::uint32_t line);

}  // namespace qm::diagnostics
