// The named command-line commands the page may start through the shell
// module's `execute` (output collected) and `spawn` (output streamed): each
// entry fixes the program and its argument list, and only the validated
// places take the page's arguments.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace qm::tray::bridge {

enum class NamedCommandMode { execute, spawn };

// The slug and client-list validators of the entries (string literals, so
// their data is terminated).
inline constexpr std::string_view kSlugPattern = "^[a-z0-9][a-z0-9-]{0,63}$";
inline constexpr std::string_view kClientListPattern =
    "^(claude(,codex)?(,grok)?(,hermes)?|codex(,grok)?(,hermes)?|grok(,hermes)?|hermes)$";

// The entries of one mode's scope, each a map {args, cmd, name}: 10 for
// execute, 8 for spawn, in stored order.
[[nodiscard]] std::vector<json::Value> named_command_scope(NamedCommandMode mode);

// A request of the page: the entry name, its arguments and whether it asks
// for the packaged program.
struct NamedCommandRequest {
  std::string program;
  std::vector<std::string> args;
  bool sidecar = false;
};

// A request matched against its scope: the program and the exact argument list.
struct ResolvedNamedCommand {
  std::string program;
  std::vector<std::string> args;
};

// Matches `request` against `scope` (the allow entries of its mode): fixed
// words come from the entry, validated places from the request at the same
// position, extra request arguments are dropped. The error is the refusal text.
[[nodiscard]] std::expected<ResolvedNamedCommand, std::string> resolve_named_command(
    const std::vector<json::Value>& scope, const NamedCommandRequest& request);

// The environment of a named command's child: `base` (the tray's own) with
// PATH and HOME from the page's `env` option; every other variable the page
// sends is ignored, and without a PATH the child gets `fallback_path`.
// Entries are "NAME=value".
[[nodiscard]] std::vector<std::string> named_command_environment(const json::Value& options,
                                                                 std::vector<std::string> base,
                                                                 const std::string& fallback_path);

}  // namespace qm::tray::bridge
