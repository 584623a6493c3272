/*
 * Converts diagnostic enumerators to words and names, and words back to enumerators, through
 * constant tables indexed by enumerator number. `word` and the parse functions share the same word
 * tables, so the two directions cannot drift apart. Source paths are matched separately, against a
 * generated list that holds three consecutive forms for each source area.
 */
#include "desktop/diagnostics/vocabulary.hpp"

#include <array>
#include <cstddef>

#include "desktop/diagnostics/source_modules.hpp"

namespace qm::diagnostics {
namespace {

// The position in each table is the enumerator's number, so an entry may not be moved without
// changing the enum as well. A new enumerator needs its entry at the same index and a larger array
// size.
constexpr std::array<std::string_view, 3> kComponentWords = {"native", "renderer", "cli"};
constexpr std::array<std::string_view, 11> kOperationWords = {"startup", "renderer", "read",         "write",
                                                              "serve",   "events",   "notification", "harness",
                                                              "update",  "reporter", "unknown"};
// Parallel to `kOperationWords`: index 4 is "serve" there and "Serve" here. An initializer shorter
// than the declared size still compiles and leaves empty views at the end.
constexpr std::array<std::string_view, 11> kOperationNames = {"Startup", "Renderer", "Read",         "Write",
                                                              "Serve",   "Events",   "Notification", "Harness",
                                                              "Update",  "Reporter", "Unknown"};
// A reference, not a copy, so the table in the header stays the only list of code words.
constexpr const auto& kCodeWords = kDiagnosticCodeWords;
// Follows the order of `kDiagnosticCodeWords`, index 6 being "ipc_failed" there and "IpcFailed"
// here.
constexpr std::array<std::string_view, 17> kCodeNames = {"StartupFailed",       "Panic",
                                                         "RendererException",   "RendererRejection",
                                                         "ReactError",          "ReactRecoverable",
                                                         "IpcFailed",           "ChildSpawnFailed",
                                                         "ChildExitFailed",     "ChildTimeout",
                                                         "ProtocolFailed",      "WorkerFailed",
                                                         "NotificationFailed",  "HarnessFailed",
                                                         "UpdateFailed",        "PreviousUnclean",
                                                         "RendererUnresponsive"};
// `None` has no entry. Its number, 255, lies past the end, so it has no word and no parsed word
// can produce it.
constexpr std::array<std::string_view, 4> kSourceWords = {"diagnostics", "supervisor", "attention", "shell"};
constexpr std::array<std::string_view, 4> kSourceNames = {"Diagnostics", "Supervisor", "Attention", "Shell"};
constexpr std::array<std::string_view, 3> kPlatformWords = {"macos", "windows", "linux"};
constexpr std::array<std::string_view, 2> kArchWords = {"x86_64", "aarch64"};

// An index past the table gives an empty view instead of an out-of-bounds read, which covers enum
// values cast from unexpected numbers.
template <std::size_t N>
std::string_view at(const std::array<std::string_view, N>& table, std::size_t index) {
  return index < N ? table[index] : std::string_view{};
}

// Matches the whole word with its case, so "Panic" does not find "panic". `out` is written only on
// a match; on false the caller's value is unchanged.
template <typename E, std::size_t N>
bool find_word(const std::array<std::string_view, N>& table, std::string_view text, E& out) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) {
      out = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// For the code "oops" the text begins: unknown diagnostic code `oops`, expected one of
// `startup_failed`, `panic`. The list comes from the table, so it follows any change made there.
template <std::size_t N>
std::string refusal(std::string_view what, std::string_view text, const std::array<std::string_view, N>& table) {
  std::string message = "unknown diagnostic " + std::string(what) + " `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(table[i]) + "`";
  }
  return message;
}

}  // namespace

std::string_view word(DiagnosticComponent value) { return at(kComponentWords, static_cast<std::size_t>(value)); }
std::string_view word(DiagnosticOperation value) { return at(kOperationWords, static_cast<std::size_t>(value)); }
std::string_view word(DiagnosticCode value) { return at(kCodeWords, static_cast<std::size_t>(value)); }
std::string_view word(DiagnosticSourceFile value) { return at(kSourceWords, static_cast<std::size_t>(value)); }
std::string_view word(DiagnosticPlatform value) { return at(kPlatformWords, static_cast<std::size_t>(value)); }
std::string_view word(DiagnosticArch value) { return at(kArchWords, static_cast<std::size_t>(value)); }

std::string_view enumerator_name(DiagnosticCode value) { return at(kCodeNames, static_cast<std::size_t>(value)); }
std::string_view enumerator_name(DiagnosticOperation value) {
  return at(kOperationNames, static_cast<std::size_t>(value));
}
// `None` yields an empty view, so a caller that needs a printable name has to test for it first.
std::string_view enumerator_name(DiagnosticSourceFile value) {
  return at(kSourceNames, static_cast<std::size_t>(value));
}

std::expected<DiagnosticCode, std::string> parse_diagnostic_code(std::string_view text) {
  // The initial value equals `StartupFailed`, but it is returned only after a match has
  // overwritten it.
  DiagnosticCode code{};
  if (find_word(kCodeWords, text, code)) return code;
  return std::unexpected(refusal("code", text, kCodeWords));
}

std::expected<DiagnosticOperation, std::string> parse_diagnostic_operation(std::string_view text) {
  DiagnosticOperation operation{};
  // "unknown" is itself a valid word and gives `Unknown`; text that is not in the table is
  // refused, not mapped to that value.
  if (find_word(kOperationWords, text, operation)) return operation;
  return std::unexpected(refusal("operation", text, kOperationWords));
}

bool parse_word(std::string_view text, DiagnosticComponent& out) { return find_word(kComponentWords, text, out); }
bool parse_word(std::string_view text, DiagnosticOperation& out) { return find_word(kOperationWords, text, out); }
bool parse_word(std::string_view text, DiagnosticCode& out) { return find_word(kCodeWords, text, out); }
bool parse_word(std::string_view text, DiagnosticSourceFile& out) { return find_word(kSourceWords, text, out); }
bool parse_word(std::string_view text, DiagnosticPlatform& out) { return find_word(kPlatformWords, text, out); }
bool parse_word(std::string_view text, DiagnosticArch& out) { return find_word(kArchWords, text, out); }

SourceLabel diagnostic_source_label(std::string_view path, std::uint32_t line) {
  for (std::size_t i = 0; i < generated::kForms.size(); ++i) {
    const std::string_view form = generated::kForms[i];
    // Equal lengths are required before the character loop, which is what keeps `form[k]` in range
    // there.
    if (form.size() != path.size()) continue;
    bool equal = true;
    for (std::size_t k = 0; k < path.size() && equal; ++k) {
      // Only the given path is normalized; the generated forms are compared as they are.
      const char c = path[k] == '\\' ? '/' : path[k];
      equal = c == form[k];
    }
    // Three forms per area make the index divided by 3 the enumerator: 0 to 2 give `Diagnostics`,
    // 3 to 5 `Supervisor`, and 7 gives `Attention`. The generated list must therefore keep the
    // enum's order and exactly three entries per area.
    if (equal) return SourceLabel{static_cast<DiagnosticSourceFile>(i / 3), line};
  }
  return SourceLabel{};
}

}  // namespace qm::diagnostics
