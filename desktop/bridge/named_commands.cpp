/*
 * Turns a fixed table of command lines into JSON scope values, and matches a page's request
 * against such values to get a program and its arguments. permissions.cpp takes the scopes of both
 * modes from here when it resolves the tray's capability. Matching reads only the JSON it is
 * handed, not the table, so the shape entry_value writes and the shape resolve_named_command reads
 * must change together. The child's environment is worked out separately from the call's options.
 */
#include "desktop/bridge/named_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "core/base/regex.hpp"

namespace qm::tray::bridge {

namespace {

// A place in an entry's argument list: a fixed word, or a validator.
enum class Place { word, slug, clients };

// The string in a pair is read only for Place::word; for the other places entry_value picks the
// pattern from the place. The two orders are independent: qm-workspace-use is 6th for execute but
// 8th for spawn.
struct Entry {
  std::string_view name;
  std::vector<std::pair<Place, std::string_view>> args;
  int execute_order;  // 0: not in the execute scope
  int spawn_order;    // 0: not in the spawn scope
};

const std::vector<Entry>& entries() {
  using enum Place;
  // Order numbers are unique within a mode. named_command_scope holds pointers into this vector
  // while it sorts, so the table must stay unmodified once built.
  static const std::vector<Entry> table{
      {"qm-skills-update-all", {{word, "skills"}, {word, "update"}}, 1, 1},
      {"qm-skills-update-one", {{word, "skills"}, {word, "update"}, {slug, ""}}, 2, 2},
      {"qm-skills-update-clients",
       {{word, "skills"}, {word, "update"}, {slug, ""}, {word, "--clients"}, {clients, ""}},
       3,
       3},
      {"qm-skills-install-clients",
       {{word, "skills"}, {word, "install"}, {slug, ""}, {word, "--clients"}, {clients, ""}},
       4,
       4},
      {"qm-skills-uninstall-clients",
       {{word, "skills"}, {word, "uninstall"}, {slug, ""}, {word, "--clients"}, {clients, ""}},
       5,
       5},
      {"qm-workspace-use", {{word, "workspace"}, {word, "use"}, {slug, ""}}, 6, 8},
      {"qm-autoupdate-enable", {{word, "skills"}, {word, "sync"}, {word, "--auto"}, {word, "on"}}, 7, 0},
      {"qm-autoupdate-disable", {{word, "skills"}, {word, "sync"}, {word, "--auto"}, {word, "off"}}, 8, 0},
      {"qm-selfupdate-enable", {{word, "update"}, {word, "auto"}, {word, "on"}}, 9, 0},
      {"qm-selfupdate-disable", {{word, "update"}, {word, "auto"}, {word, "off"}}, 10, 0},
      {"qm-tray-install", {{word, "tray"}, {word, "install"}}, 0, 6},
      {"qm-devkit-update", {{word, "update"}}, 0, 7},
  };
  return table;
}

// A fixed word becomes a JSON string and a validated place an object with the key "validator";
// resolve_named_command tells them apart by that. For qm-workspace-use, args is "workspace",
// "use", then a validator object holding the slug pattern.
json::Value entry_value(const Entry& entry) {
  json::Array args;
  for (const auto& [place, word] : entry.args) {
    if (place == Place::word) {
      args.emplace_back(word);
    } else {
      json::Object validator;
      // Every place that is neither word nor slug gets the client-list pattern, so a new kind of
      // Place needs its own branch here.
      validator.push_back("validator", json::Value(place == Place::slug ? kSlugPattern : kClientListPattern));
      args.emplace_back(std::move(validator));
    }
  }
  // Map keys in byte order: args, cmd, name.
  json::Object value;
  value.push_back("args", json::Value(std::move(args)));
  value.push_back("cmd", json::Value("quillmesh"));
  value.push_back("name", json::Value(entry.name));
  return json::Value(std::move(value));
}

// The two known patterns are compiled once and reused; another pattern is compiled on each call.
// No value means the pattern did not compile, which differs from false, a text that did not match.
std::optional<bool> pattern_matches(std::string_view pattern, std::string_view text) {
  static const FixedRegex kSlug(kSlugPattern.data(), Regex::kDollarEndOnly, "slug validator");
  static const FixedRegex kClients(kClientListPattern.data(), Regex::kDollarEndOnly, "client list validator");
  if (pattern == kSlugPattern) return kSlug.get().matches(text);
  if (pattern == kClientListPattern) return kClients.get().matches(text);
  auto compiled = Regex::compile(pattern, Regex::kDollarEndOnly);
  if (!compiled) return std::nullopt;
  return compiled->matches(text);
}

}  // namespace

std::vector<json::Value> named_command_scope(NamedCommandMode mode) {
  std::vector<std::pair<int, const Entry*>> ordered;
  for (const auto& entry : entries()) {
    const int order = mode == NamedCommandMode::execute ? entry.execute_order : entry.spawn_order;
    // Order 0 leaves the entry out: the four enable and disable entries never reach the spawn
    // scope, and qm-tray-install and qm-devkit-update never reach the execute scope.
    if (order > 0) ordered.emplace_back(order, &entry);
  }
  std::sort(ordered.begin(), ordered.end());
  std::vector<json::Value> scope;
  for (const auto& [order, entry] : ordered) scope.push_back(entry_value(*entry));
  return scope;
}

// With qm-workspace-use and the request arguments "a", "b", "team-1", "z", the result is
// "workspace", "use", "team-1": the first two are replaced unread, the third is validated and the
// fourth is dropped.
std::expected<ResolvedNamedCommand, std::string> resolve_named_command(const std::vector<json::Value>& scope,
                                                                       const NamedCommandRequest& request) {
  const json::Value* found = nullptr;
  for (const auto& entry : scope) {
    const auto* name = entry.find("name");
    if (name != nullptr && name->is_string() && name->as_string() == request.program) {
      found = &entry;
      break;
    }
  }
  if (found == nullptr) return std::unexpected("Scoped command " + request.program + " not found");
  const auto* sidecar = found->find("sidecar");
  // A missing or non-boolean flag counts as false. entry_value writes none, so a request with
  // sidecar set is refused for every entry of the table.
  const bool entry_sidecar = sidecar != nullptr && sidecar->is_bool() && sidecar->as_bool();
  if (entry_sidecar != request.sidecar) {
    return std::unexpected(std::string("The scoped command was called with the improper sidecar flag set"));
  }
  ResolvedNamedCommand resolved;
  const auto* cmd = found->find("cmd");
  resolved.program = cmd != nullptr && cmd->is_string() ? std::string(cmd->as_string()) : std::string();
  const auto* args = found->find("args");
  if (args == nullptr || !args->is_array()) return resolved;
  const auto& rules = args->as_array();
  // The index counts fixed words too, so the page must send something in their positions. For
  // qm-skills-install-clients the slug is read at 2 and the clients at 4; a request of three
  // arguments is refused at position 4.
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const auto& rule = rules[index];
    if (rule.is_string()) {
      resolved.args.push_back(std::string(rule.as_string()));
      continue;
    }
    const auto* validator = rule.find("validator");
    const std::string pattern =
        validator != nullptr && validator->is_string() ? std::string(validator->as_string()) : "";
    if (index >= request.args.size()) {
      return std::unexpected("Scoped command argument at position " + std::to_string(index) +
                             " must match regex validation " + pattern + " but it was not found");
    }
    // Comparing with true refuses both a failed match and a pattern that did not compile.
    if (pattern_matches(pattern, request.args[index]) != true) {
      return std::unexpected("Scoped command argument at position " + std::to_string(index) +
                             " was found, but failed regex validation " + pattern);
    }
    resolved.args.push_back(request.args[index]);
  }
  return resolved;
}

std::vector<std::string> named_command_environment(const json::Value& options, std::vector<std::string> base,
                                                   const std::string& fallback_path) {
  std::optional<std::string> path;
  std::optional<std::string> home;
  const auto* env = options.is_object() ? options.find("env") : nullptr;
  if (env != nullptr && env->is_object()) {
    for (const auto& [key, value] : env->as_object()) {
      if (!value.is_string()) continue;
      const auto& text = value.as_string();
      // An environment string ends at its first zero byte, so such a value would be cut short; it
      // is treated as not sent.
      if (text.find('\0') != std::string::npos) continue;
      if (key == "PATH") path = text;
      if (key == "HOME") home = text;
    }
  }
  // Old entries go before the new ones are appended, leaving one PATH. The base's PATH is removed
  // even when the page sends none, as fallback_path then replaces it, while the base's HOME stays
  // unless the page sent one.
  std::erase_if(base, [&](const std::string& entry) {
    return entry.starts_with("PATH=") || (home && entry.starts_with("HOME="));
  });
  base.push_back("PATH=" + (path && !path->empty() ? *path : fallback_path));
  if (home) base.push_back("HOME=" + *home);
  return base;
}

}  // namespace qm::tray::bridge
