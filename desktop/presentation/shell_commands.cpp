/*
 * Supplies the bodies of the tray commands that the shell answers itself and the file handling
 * behind the uninstall recovery record. The bodies hold no state: each looks up what it needs
 * through the call when it runs, so a subsystem may appear or be absent at any time. The recovery
 * record is checked strictly on reading, and a doubtful record is answered as null instead of an
 * error. The pong command closes the circle with the watchdog by storing the sequence it compares.
 */
#include "desktop/presentation/shell_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/common/home.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/common/subsystems.hpp"

namespace qm::tray {

namespace {

constexpr std::string_view kRecoveryFile = "uninstall-recovery.json";
constexpr std::size_t kRecoveryMaxBytes = 1 << 20;
// The size must match the number of words: a size too large would leave empty entries, and
// word_index() would then accept an empty owner.
constexpr std::array<std::string_view, 7> kOwnerWords{"windows-nsis", "macos-app",      "macos-homebrew", "linux-deb",
                                                      "linux-rpm",    "linux-appimage", "standalone"};

using Result = std::expected<json::Value, std::string>;

// Missing and not a text both give null. The pointer leads into record and is valid only as long
// as that lives.
const json::Value* text_member(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

// The optional text keys: absent is empty; any other value than text (null
// too) makes the record unreadable.
std::optional<std::string> optional_text(const json::Value& record, std::string_view key) {
  const json::Value* value = record.find(key);
  if (value == nullptr) return std::string();
  if (!value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The position is the result, so for the diagnostic words the order of the array is the numbering.
// The comparison is exact, including case.
template <std::size_t N>
std::optional<int> word_index(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<int>(i);
  }
  return std::nullopt;
}

template <std::size_t N>
std::string unknown_word(std::string_view word, const std::array<std::string_view, N>& words) {
  // For the word x and the words a and b this gives: unknown variant `x`, expected one of `a`,
  // `b`.
  std::string text = "unknown variant `" + std::string(word) + "`, expected one of ";
  for (std::size_t i = 0; i < N; ++i) {
    text += (i == 0 ? "`" : ", `") + std::string(words[i]) + "`";
  }
  return text;
}

// The codes a page may report: 0 and 2 to 6. Others, such as 16 for an unresponsive renderer, are
// left to the native side.
bool is_renderer_code(int code) { return code == 0 || (code >= 2 && code <= 6); }

}  // namespace

json::Value read_uninstall_recovery(const std::optional<std::string>& state_dir) {
  if (!state_dir) return json::Value();
  const std::string path = *state_dir + "/" + std::string(kRecoveryFile);
  struct stat info {};
  // lstat() does not follow a symbolic link, so a link under this name counts as no record, as
  // does a directory.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return json::Value();
  auto text = read_file(path, kRecoveryMaxBytes);
  if (!text) return json::Value();
  json::ParseOptions options;
  // A repeated key makes the whole record unreadable, so the answer never depends on which of two
  // values would win.
  options.duplicates = json::DuplicateKeys::error;
  auto record = json::parse(*text, options);
  if (!record || !record->is_object()) return json::Value();
  const json::Value* schema = record->find("schema");
  // The number is compared by its text, so the schema has to be written exactly as 1.
  if (schema == nullptr || !schema->is_number() || schema->as_number().text != "1") return json::Value();
  const json::Value* transaction = text_member(*record, "transaction_id");
  const json::Value* owner = text_member(*record, "owner");
  const json::Value* reason = text_member(*record, "reason");
  const json::Value* retry = text_member(*record, "retry");
  if (transaction == nullptr || owner == nullptr || reason == nullptr || retry == nullptr) return json::Value();
  // The owner has to be one of the known words and the reason must not be empty. For
  // transaction_id and retry any text will do, even an empty one.
  if (!word_index(kOwnerWords, owner->as_string()) || reason->as_string().empty()) return json::Value();
  const auto kind = optional_text(*record, "kind");
  const auto terminal = optional_text(*record, "terminal_command");
  // An empty optional means a value of the wrong type here; an absent key has already become an
  // empty text and passes.
  if (!kind || !terminal) return json::Value();
  // The answer is built anew from the checked values, so further keys in the file never reach the
  // front end.
  json::Object answer;
  answer.push_back("schema", json::Value(1));
  answer.push_back("transaction_id", *transaction);
  answer.push_back("owner", *owner);
  answer.push_back("reason", *reason);
  answer.push_back("retry", *retry);
  answer.push_back("kind", json::Value(*kind));
  answer.push_back("terminal_command", json::Value(*terminal));
  return json::Value(std::move(answer));
}

std::expected<void, std::string> remove_regular_file_if_present(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  // Links, directories and devices are refused and left in place, so a wrong path cannot remove
  // more than a plain file.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string("refused a non-regular file target"));
  // The file may vanish between the two calls; since the aim was its absence, that counts as
  // success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<void, std::string> dismiss_uninstall_recovery(const std::optional<std::string>& state_dir) {
  // Without a state directory there can be no record, so there is nothing to dismiss and this
  // succeeds.
  if (!state_dir) return {};
  if (auto removed = remove_regular_file_if_present(*state_dir + "/" + std::string(kRecoveryFile)); !removed) {
    return std::unexpected("could not dismiss the uninstall recovery record: " + removed.error());
  }
  return {};
}

void add_shell_command_bodies(CommandBodies& bodies) {
  bodies.set("tray_application_update_snapshot", [](const CommandCall& call) -> Result {
    const auto updates = call.app.state().get<ApplicationUpdateSupervisor>();
    // Both the supervisor and its projection have to be there. Their absence is an error, not
    // null, so the front end can tell it from an answer.
    if (!updates || !updates->snapshot_projection) {
      return std::unexpected(std::string("application update supervisor is unavailable"));
    }
    return updates->snapshot_projection();
  });
  bodies.set("tray_environment_health", [](const CommandCall&) -> Result {
    const UsableHome& home = ensure_usable_home();
    json::Object health;
    // Without a home directory the key is still present, with null as its value.
    health.push_back("home", home.home ? json::Value(*home.home) : json::Value());
    health.push_back("source", json::Value(std::string(home.source)));
    health.push_back("repaired", json::Value(home.repaired));
    health.push_back("broken", json::Value(home.broken));
    return json::Value(std::move(health));
  });
  bodies.set("tray_uninstall_recovery",
             [](const CommandCall&) -> Result { return read_uninstall_recovery(resolve_state_dir()); });
  bodies.set("tray_dismiss_uninstall_recovery", [](const CommandCall&) -> Result {
    if (auto dismissed = dismiss_uninstall_recovery(resolve_state_dir()); !dismissed) {
      return std::unexpected(dismissed.error());
    }
    return json::Value();
  });
  bodies.set("tray_diagnostics_enabled", [](const CommandCall& call) -> Result {
    const auto subsystems = call.app.state().get<Subsystems>();
    return json::Value(subsystems && subsystems->diagnostics && subsystems->diagnostics->reporter_running());
  });
  bodies.set("tray_diagnostics_pong", [](const CommandCall& call) -> Result {
    const std::uint64_t sequence = call.unsigned_value("sequence");
    // Only the main window is pinged, so a pong from another webview is answered but not stored;
    // it must not vouch for the main page.
    if (call.webview_label != "main") return json::Value();
    const auto subsystems = call.app.state().get<Subsystems>();
    const auto watchdog = call.app.state().get<DiagnosticsWatchdog>();
    if (subsystems && subsystems->diagnostics && subsystems->diagnostics->reporter_running() && watchdog) {
      // Stored without comparing: run_watchdog() accepts only the sequence of its latest ping, so
      // a late pong for an older one does no good there.
      watchdog->last_pong.store(sequence);
    }
    return json::Value();
  });
  bodies.set("tray_report_diagnostic", [](const CommandCall& call) -> Result {
    const std::string code_word = call.text("code");
    const std::string operation_word = call.text("operation");
    // The code is checked before the operation, so when both are unknown the error names the code.
    const auto code = word_index(kDiagnosticCodeWords, code_word);
    if (!code)
      return std::unexpected(argument_error(call.command, "code", unknown_word(code_word, kDiagnosticCodeWords)));
    const auto operation = word_index(kDiagnosticOperationWords, operation_word);
    if (!operation) {
      return std::unexpected(
          argument_error(call.command, "operation", unknown_word(operation_word, kDiagnosticOperationWords)));
    }
    // A known code that is not the renderer's is dropped without an error. The command also
    // answers null when diagnostics are absent, so the page cannot tell from the answer whether an
    // event was recorded.
    if (is_renderer_code(*code)) {
      if (const auto subsystems = call.app.state().get<Subsystems>(); subsystems && subsystems->diagnostics) {
        DiagnosticSignal signal;
        signal.component = kDiagnosticComponentRenderer;
        signal.code = *code;
        signal.operation = *operation;
        subsystems->diagnostics->record_event(signal);
      }
    }
    return json::Value();
  });
}

CommandBodies shell_command_bodies() {
  CommandBodies bodies;
  bodies.set("tray_app_identity", [](const CommandCall&) -> std::expected<json::Value, std::string> {
    json::Object identity;
    identity.push_back("version", json::Value(app_version()));
    identity.push_back("build_sha", json::Value(app_build_sha()));
    identity.push_back("channel", json::Value("stable"));
    return json::Value(std::move(identity));
  });
  // The identity is set above and the other bodies are added to the same set, so a caller gets all
  // of the shell's commands from this one function.
  add_shell_command_bodies(bodies);
  return bodies;
}

}  // namespace qm::tray
