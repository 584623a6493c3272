/*
 * Takes a call from the page, checks it against its command's row and runs the matching body, then
 * resolves or rejects the reply with the outcome. Only declared arguments of the right type reach
 * a body, and the typed getters of the call depend on that check having passed. Both the main
 * thread and the task path go through the same wrapper, which turns an exception into an error
 * text for that call.
 */
#include "desktop/common/dispatch.hpp"

#include <cstdio>
#include <limits>
#include <memory>

#include "desktop/common/command_table.hpp"
#include "desktop/common/identity.hpp"

namespace qm::tray {

namespace {

// The words that argument errors use for the type found; an array is a "sequence" and an object a
// "map".
std::string_view type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Type::null:
      return "null";
    case json::Type::boolean:
      return "boolean";
    case json::Type::number:
      return "number";
    case json::Type::string:
      return "string";
    case json::Type::array:
      return "sequence";
    case json::Type::object:
      return "map";
  }
  return "value";
}

std::string_view expected_name(ArgType type) {
  switch (type) {
    case ArgType::text:
      return "a string";
    case ArgType::boolean:
      return "a boolean";
    case ArgType::unsigned64:
      return "u64";
    case ArgType::unsigned32:
      return "u32";
    case ArgType::object:
      return "a map";
    case ArgType::value:
      return "a value";
  }
  return "a value";
}

// Why `value` is no unsigned integer within `limit`, in the decoder's words;
// empty when it is one.
std::string unsigned_mismatch(const json::Value& value, std::uint64_t limit, std::string_view expected) {
  // A missing number is a type error, while a number that is negative or too large is a value
  // error further down.
  if (!value.is_number()) {
    return "invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected);
  }
  const std::string_view text = value.as_number().text;
  // The number is judged by its text, so 5.0 and 1e3 are refused as floating point even though
  // their values are whole.
  if (text.find_first_of(".eE") != std::string::npos) {
    return "invalid type: floating point `" + std::string(text) + "`, expected " + std::string(expected);
  }
  const auto parsed = value.to_u64();
  // The sign is tested on the text, so -0 is refused as well. With the 32-bit limit of 4294967295,
  // 4294967296 gives "invalid value: integer `4294967296`, expected u32".
  if (text.starts_with('-') || !parsed || *parsed > limit) {
    return "invalid value: integer `" + std::string(text) + "`, expected " + std::string(expected);
  }
  return {};
}

// Why `value` does not have `type`; empty when it has.
std::string type_mismatch(const json::Value& value, ArgType type) {
  // The two number types return their own messages; the other types leave the switch on a mismatch
  // and share the message at the end.
  switch (type) {
    case ArgType::unsigned64:
      return unsigned_mismatch(value, std::numeric_limits<std::uint64_t>::max(), expected_name(type));
    case ArgType::unsigned32:
      return unsigned_mismatch(value, std::numeric_limits<std::uint32_t>::max(), expected_name(type));
    case ArgType::text:
      if (value.is_string()) return {};
      break;
    case ArgType::boolean:
      if (value.is_bool()) return {};
      break;
    case ArgType::object:
      if (value.is_object()) return {};
      break;
    case ArgType::value:
      if (!value.is_null()) return {};
      break;
  }
  return "invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected_name(type));
}

// The checked arguments of `row`, or the argument error.
std::expected<json::Object, std::string> check_args(const CommandRow& row, const shell::Invocation& invocation) {
  json::Object checked;
  // A bytes payload has no keys to look up, so the error names the row's first argument. A command
  // without arguments accepts such a payload.
  if (invocation.bytes_payload && !row.args.empty()) {
    return std::unexpected("command " + std::string(row.name) + " expected a value for key " +
                           std::string(row.args.front().key) + " but the IPC call used a bytes payload");
  }
  // When the arguments are no object, each key counts as absent: required ones fail and optional
  // ones are skipped.
  const json::Object* given = invocation.args.if_object();
  for (const auto& arg : row.args) {
    const json::Value* value = given == nullptr ? nullptr : given->find(arg.key);
    // Null for an optional argument is the same as leaving it out, so bodies never find a null
    // there. Null for a required one goes on to the type check and fails, for example with
    // "invalid type: null, expected a string".
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (arg.optional) continue;
      return std::unexpected("command " + std::string(row.name) + " missing required key " + std::string(arg.key));
    }
    if (auto problem = type_mismatch(*value, arg.type); !problem.empty()) {
      return std::unexpected(argument_error(row.name, arg.key, problem));
    }
    // Only keys the row declares are copied; extra keys from the page are dropped without an
    // error.
    checked.push_back(std::string(arg.key), *value);
  }
  return checked;
}

void answer(shell::Reply& reply, std::expected<json::Value, std::string> result) {
  if (result) {
    reply.resolve(std::move(*result));
  } else {
    reply.reject(std::move(result).error());
  }
}

// Has the signature of a body, so the dispatcher can run it in place of a missing one without a
// separate path.
std::expected<json::Value, std::string> not_available(const CommandCall& call) {
  return std::unexpected(call.command + " is not available in this build yet");
}

// What a call answers when its body ends with an exception: the command's own
// text, or one naming the command.
std::string task_failed_text(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"tray_renderer_ready", "native tray claim task failed"},
      {"tray_renderer_closed", "native tray release task failed"},
      {"tray_renderer_read", "renderer read task failed"},
      {"tray_renderer_write", "renderer write task failed"},
      {"tray_check_attention", "native attention check task failed"},
      {"tray_send_test_notification", "the test notification task failed"},
      {"tray_clear_notification_history", "the notification history task failed"},
      {"tray_set_attention_notifications", "the notification preference task failed"},
      {"tray_set_notification_preferences", "the notification preferences task failed"},
      {"tray_check_skills", "native Skills check task failed"},
      {"tray_check_application_updates", "application update check task failed"},
      {"tray_set_application_updates", "application update preference task failed"},
      {"tray_apply_application_update", "application update apply task failed"},
      {"tray_open_package_update_terminal", "package update terminal task failed"},
      {"tray_cli_resolution", "the CLI resolution task failed"},
      {"tray_converge_package_cli", "the packaged toolkit convergence task failed"},
      {"tray_begin_app_uninstall", "uninstall task failed"},
  };
  for (const auto& [name, text] : kTexts) {
    if (name == command) return std::string(text);
  }
  // Commands without an entry get a text built from the name: "the tray_copy_text task failed".
  return "the " + std::string(command) + " task failed";
}

// Runs `body`; an exception fails this one call instead of ending the tray.
std::expected<json::Value, std::string> run_body(const CommandBody& body, const CommandCall& call) {
  try {
    return body(call);
  } catch (...) {
    // The same text goes to standard error and to the page; what the exception itself said is not
    // passed on.
    const std::string text = task_failed_text(call.command);
    std::fprintf(stderr, "quillmesh-tray: %s\n", text.c_str());
    return std::unexpected(text);
  }
}

}  // namespace

// These getters dereference the lookup without a test. A body may ask only for a required argument
// of its own row, with the getter of its declared type; another key would dereference null.
std::string CommandCall::text(std::string_view key) const { return std::string(args.find(key)->as_string()); }

bool CommandCall::boolean(std::string_view key) const { return args.find(key)->as_bool(); }

// Serves both unsigned types. The conversion has a value because the argument check already made
// it, and an argument declared as unsigned32 is known to fit 32 bits.
std::uint64_t CommandCall::unsigned_value(std::string_view key) const { return *args.find(key)->to_u64(); }

// The reference points into this call's arguments and must not be kept after the call is gone.
const json::Object& CommandCall::object(std::string_view key) const { return args.find(key)->as_object(); }

const json::Value& CommandCall::value(std::string_view key) const { return *args.find(key); }

// None covers both an argument left out and one sent as null; an empty string is still a value.
std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
  const auto* value = args.find(key);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value->as_string());
}

std::optional<bool> CommandCall::optional_boolean(std::string_view key) const {
  const auto* value = args.find(key);
  return value == nullptr ? std::nullopt : std::optional<bool>(value->as_bool());
}

void CommandBodies::set(std::string_view name, CommandBody body) {
  // Setting a name again replaces the earlier body.
  m_bodies.insert_or_assign(std::string(name), std::move(body));
}

// The pointer leads into the map. Adding other names leaves it valid, but setting the same name
// again changes the body behind it.
const CommandBody* CommandBodies::find(std::string_view name) const {
  const auto found = m_bodies.find(name);
  return found == m_bodies.end() ? nullptr : &found->second;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  // For example: "invalid args `maxAutoWakes` for command `tray_set_wake_limits`: invalid type:
  // boolean, expected u32".
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(problem);
}

bool dispatch_tray_command(shell::Application& app, const CommandBodies& bodies, shell::Invocation& invocation) {
  const CommandRow* row = find_tray_command(invocation.command);
  if (row == nullptr) return false;
  auto args = check_args(*row, invocation);
  // A bad argument still counts as handled: the reply is rejected here and true is returned, so
  // the caller must not answer again.
  if (!args) {
    invocation.reply->reject(std::move(args).error());
    return true;
  }
  const CommandBody* found = bodies.find(row->name);
  // The body is copied, so a task that runs later does not depend on the map or on its entry
  // staying as it was.
  CommandBody body = found != nullptr ? *found : CommandBody(not_available);
  // Shared ownership keeps the checked call alive for a task that outlasts this function. It holds
  // the application by reference only, so the application must outlive the task.
  auto call =
      std::make_shared<CommandCall>(CommandCall{app, invocation.command, invocation.webview_label, std::move(*args)});
  if (row->runs == Runs::main) {
    answer(*invocation.reply, run_body(body, *call));
    return true;
  }
  // The task captures its own body, call and reply handle and nothing of the invocation itself,
  // which may be gone by the time it runs.
  app.spawn_task([body = std::move(body), call, reply = invocation.reply] { answer(*reply, run_body(body, *call)); });
  return true;
}

}  // namespace qm::tray
