/*
 * Turns a page's invocation into a checked call of a native body and settles its reply. The
 * dispatcher looks the command up in the command table, checks the arguments against that row,
 * picks the body registered under the row's name, then runs it at once or as a spawned task. The
 * accessors of the call rely on that check having passed, so they read required arguments without
 * testing for absence.
 */
#include "desktop/tray/dispatch.hpp"

#include <limits>
#include <memory>

#include "desktop/presentation/shell_commands.hpp"
#include "desktop/tray/command_table.hpp"
#include "desktop/tray/identity.hpp"

namespace qm::tray {

namespace {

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

// These words end the type error: a string given for an unsigned32 argument reads "invalid type:
// string, expected u32".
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
  }
  return "a value";
}

// A non-negative integer written without fraction or exponent, within `limit`.
bool is_unsigned_within(const json::Value& value, std::uint64_t limit) {
  if (!value.is_number()) return false;
  const std::string& text = value.as_number().text;
  // The check is on the written text, so 1.0, 1e3 and -1 are refused even where the value itself
  // would be whole.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto parsed = value.to_u64();
  return parsed.has_value() && *parsed <= limit;
}

bool has_type(const json::Value& value, ArgType type) {
  switch (type) {
    case ArgType::text:
      return value.is_string();
    case ArgType::boolean:
      return value.is_bool();
    case ArgType::unsigned64:
      return is_unsigned_within(value, std::numeric_limits<std::uint64_t>::max());
    case ArgType::unsigned32:
      // 4294967295 passes and 4294967296 does not; the error then still says "invalid type:
      // number, expected u32".
      return is_unsigned_within(value, std::numeric_limits<std::uint32_t>::max());
    case ArgType::object:
      return value.is_object();
  }
  return false;
}

// The checked arguments of `row`, or the argument error.
std::expected<json::Object, std::string> check_args(const CommandRow& row, const json::Value& args) {
  json::Object checked;
  const json::Object* given = args.if_object();
  for (const auto& arg : row.args) {
    // Arguments that are not an object count as none given, so a row with only optional arguments
    // still passes.
    const json::Value* value = given == nullptr ? nullptr : given->find(arg.key);
    if (value == nullptr || value->is_null()) {
      // An explicit null is dropped like an absent key, which lets the optional accessors take a
      // found value as typed.
      if (arg.optional) continue;
      return std::unexpected(argument_error(row.name, arg.key, "missing required key " + std::string(arg.key)));
    }
    if (!has_type(*value, arg.type)) {
      return std::unexpected(argument_error(
          row.name, arg.key,
          "invalid type: " + std::string(type_name(*value)) + ", expected " + std::string(expected_name(arg.type))));
    }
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

std::expected<json::Value, std::string> not_available(const CommandCall& call) {
  return std::unexpected(call.command + " is not available in this build yet");
}

}  // namespace

// The plain accessors dereference the lookup unchecked: the key must be a required argument of the
// row, declared with the matching type.
std::string CommandCall::text(std::string_view key) const { return args.find(key)->as_string(); }

bool CommandCall::boolean(std::string_view key) const { return args.find(key)->as_bool(); }

std::uint64_t CommandCall::unsigned_value(std::string_view key) const { return *args.find(key)->to_u64(); }

const json::Object& CommandCall::object(std::string_view key) const { return args.find(key)->as_object(); }

std::optional<std::string> CommandCall::optional_text(std::string_view key) const {
  const auto* value = args.find(key);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value->as_string());
}

std::optional<bool> CommandCall::optional_boolean(std::string_view key) const {
  const auto* value = args.find(key);
  return value == nullptr ? std::nullopt : std::optional<bool>(value->as_bool());
}

void CommandBodies::set(std::string_view name, CommandBody body) {
  // A second body under the same name replaces the first.
  m_bodies.insert_or_assign(std::string(name), std::move(body));
}

const CommandBody* CommandBodies::find(std::string_view name) const {
  const auto found = m_bodies.find(name);
  return found == m_bodies.end() ? nullptr : &found->second;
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
  add_shell_command_bodies(bodies);
  return bodies;
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(problem);
}

bool dispatch_tray_command(shell::Application& app, const CommandBodies& bodies, shell::Invocation& invocation) {
  // False means the name is not in the table and the reply is untouched, so the caller still has
  // to settle it. Every later path returns true, a refused argument included.
  const CommandRow* row = find_tray_command(invocation.command);
  if (row == nullptr) return false;
  auto args = check_args(*row, invocation.args);
  if (!args) {
    invocation.reply->reject(std::move(args).error());
    return true;
  }
  const CommandBody* found = bodies.find(row->name);
  // The body is copied, so a spawned task does not depend on the table of bodies. A command in the
  // table without a body is rejected through the same path as any other error.
  CommandBody body = found != nullptr ? *found : CommandBody(not_available);
  auto call =
      std::make_shared<CommandCall>(CommandCall{app, invocation.command, invocation.webview_label, std::move(*args)});
  if (row->runs == Runs::main) {
    // The body runs on the calling thread here and the reply is settled before the return; a slow
    // body would hold up the caller.
    answer(*invocation.reply, body(*call));
    return true;
  }
  // The task holds its own handles to the call and the reply, because the invocation is only
  // borrowed and may be gone when the body runs. True is returned without waiting for the result.
  app.spawn_task([body = std::move(body), call, reply = invocation.reply] { answer(*reply, body(*call)); });
  return true;
}

}  // namespace qm::tray
