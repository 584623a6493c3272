// The application's one invoke handler: it recognises the 52 tray command
// names, checks each command's arguments by key and type, and runs the body on
// the main thread or as a detached task, answering the call once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/shell/application.hpp"
#include "desktop/shell/invocation.hpp"

namespace qm::tray {

// One checked call as a body sees it: every required argument is present with
// its type; optional ones may be absent.
struct CommandCall {
  shell::Application& app;
  std::string command;
  std::string webview_label;
  json::Object args;

  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::uint64_t unsigned_value(std::string_view key) const;
  [[nodiscard]] const json::Object& object(std::string_view key) const;
  // The raw value of a required argument of type `value`.
  [[nodiscard]] const json::Value& value(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const;
};

// A command body: its JSON result (null for none) or its error text.
using CommandBody = std::function<std::expected<json::Value, std::string>(const CommandCall&)>;

// The bodies by command name. A command without a body of its own answers
// that it is not available in this build yet.
class CommandBodies {
 public:
  void set(std::string_view name, CommandBody body);
  [[nodiscard]] const CommandBody* find(std::string_view name) const;

 private:
  std::map<std::string, CommandBody, std::less<>> m_bodies;
};

// The argument error of the shell for `key` of `command` ("missing required
// key" or the type found and expected).
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);

// Handles `invocation`: false (the reply untouched) for a name that is not one
// of the 52; otherwise true, the call answered now or by the task it started.
bool dispatch_tray_command(shell::Application& app, const CommandBodies& bodies, shell::Invocation& invocation);

}  // namespace qm::tray
