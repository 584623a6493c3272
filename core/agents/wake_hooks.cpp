// The product's lifecycle hooks in a coding tool's JSON hook file.
#include "core/agents/wake_hooks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/clients/edit/json_editor.hpp"

namespace qm {

namespace {

constexpr std::string_view kPostToolUseMatcher = ".*quillmesh_.*";

bool is_json_whitespace_only(std::string_view text) {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  }
  return true;
}

// A hook object of the product: its `command` is a string holding `command`.
bool is_product_hook(const json::Value& hook, std::string_view command) {
  const json::Value* cmd = hook.find("command");
  const auto text = cmd != nullptr ? cmd->if_string() : std::nullopt;
  return text && text->find(command) != std::string::npos;
}

const json::Array* hooks_array_of(const json::Value& group) {
  const json::Value* hooks = group.find("hooks");
  return hooks != nullptr ? hooks->if_array() : nullptr;
}

// Install: the event is done when any group holds any hook of the product.
bool event_has_product_hook(const json::Array& groups, std::string_view command) {
  for (const auto& group : groups) {
    const json::Array* hooks = hooks_array_of(group);
    if (hooks == nullptr) continue;
    for (const auto& hook : *hooks) {
      if (is_product_hook(hook, command)) return true;
    }
  }
  return false;
}

// Removal: a group goes only when every one of its hooks is the product's.
bool is_product_group(const json::Value& group, std::string_view command) {
  const json::Array* hooks = hooks_array_of(group);
  if (hooks == nullptr || hooks->empty()) return false;
  for (const auto& hook : *hooks) {
    if (!is_product_hook(hook, command)) return false;
  }
  return true;
}

json::Value product_group(const WakeHookEvent& event, std::string_view command) {
  json::Object group;
  if (event.matcher) group.push_back("matcher", *event.matcher);
  json::Object hook;
  hook.push_back("type", "command");
  hook.push_back("command", std::string(command));
  hook.push_back("timeout", 30);
  group.push_back("hooks", json::Array{json::Value(std::move(hook))});
  return group;
}

// The indentation step of the JSON text `text`: the leading white space of
// its first indented line (two spaces when it has none).
std::string indent_step(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find('\n', at)) != std::string_view::npos) {
    ++at;
    std::size_t end = at;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end > at && end < text.size() && text[end] != '\n' && text[end] != '\r') {
      return std::string(text.substr(at, end - at));
    }
  }
  return "  ";
}

// `document` written as `original` is written: with its indentation step and
// its final line feed (or none); the writer keeps the members in the order
// they were read.
std::string render(const json::Value& document, std::optional<std::string_view> original = std::nullopt) {
  const std::string pretty = json::write_pretty(document);
  const std::string step = original ? indent_step(*original) : std::string("  ");
  const bool final_newline = !original || original->empty() || original->ends_with('\n');
  if (step == "  ") return final_newline ? pretty + "\n" : pretty;
  // Strings never hold a raw line break, so every line's leading spaces are
  // the writer's two-space indentation.
  std::string out;
  out.reserve(pretty.size() + pretty.size() / 4);
  std::size_t at = 0;
  while (at < pretty.size()) {
    std::size_t end = pretty.find('\n', at);
    if (end == std::string::npos) end = pretty.size();
    std::size_t spaces = at;
    while (spaces < end && pretty[spaces] == ' ') ++spaces;
    for (std::size_t level = 0; level < (spaces - at) / 2; ++level) out += step;
    out.append(pretty, spaces, end - spaces);
    if (end < pretty.size()) out += '\n';
    at = end + 1;
  }
  if (final_newline) out += '\n';
  return out;
}

}  // namespace

std::string wake_hook_command(std::string_view runtime_label) {
  return fmt::format("quillmesh agent hook-event --runtime {}", runtime_label);
}

std::vector<WakeHookEvent> wake_hook_events(std::string_view runtime_label) {
  std::vector<WakeHookEvent> events = {{"PostToolUse", std::string(kPostToolUseMatcher)}};
  if (runtime_label == "claude-code" || runtime_label == "codex") {
    for (const char* name : {"SessionStart", "SessionEnd", "UserPromptSubmit", "Stop"}) {
      events.push_back({name, std::nullopt});
    }
  }
  return events;
}

std::expected<std::optional<std::string>, std::string> plan_wake_hooks_install(std::optional<std::string_view> text,
                                                                               std::string_view command,
                                                                               std::span<const WakeHookEvent> events) {
  json::Value document = json::Object{};
  if (text && !is_json_whitespace_only(*text)) {
    auto parsed = json::parse(*text);
    if (!parsed) return std::unexpected(fmt::format("existing file is not valid JSON: {}", parsed.error().to_string()));
    if (!parsed->is_object()) return std::unexpected(std::string("existing file is not a JSON object"));
    document = std::move(*parsed);
  }
  json::Object& root = document.as_object();
  if (text && !root.contains("hooks") && !events.empty()) {
    // A file of the user's without hooks gets our "hooks" member appended in
    // place, so that every byte of theirs stays and the removal, which takes
    // the member out again, gives back the file as it was.
    json::Object added;
    for (const auto& event : events) {
      if (!added.contains(event.name)) added.push_back(event.name, json::Array{product_group(event, command)});
    }
    std::string edited(*text);
    auto at = locate_json_object(edited, {});
    auto members = at ? scan_json_members(edited, *at)
                      : JsonEditResult<std::vector<JsonMember>>(std::unexpected(std::string("no root object")));
    if (members && !members->empty() && edited.find('\n', at->open) < members->back().value_end) {
      // A file written over several lines gets the member on lines of its
      // own, indented as the file is.
      const std::string step = indent_step(*text);
      std::string value = render(json::Value(added), *text);
      while (value.ends_with('\n')) value.pop_back();
      std::string inserted = ",\n" + step + "\"hooks\": ";
      for (const char c : value) {
        inserted += c;
        if (c == '\n') inserted += step;
      }
      edited.insert(members->back().value_end, inserted);
      return std::optional(std::move(edited));
    }
    if (at && set_json_member(edited, *at, "hooks", json::write_compact(json::Value(std::move(added))))) {
      return std::optional(std::move(edited));
    }
  }
  if (!root.contains("hooks")) root.push_back("hooks", json::Object{});
  json::Object* hooks = root.find("hooks")->if_object();
  if (hooks == nullptr) return std::unexpected(std::string("existing 'hooks' field is not a JSON object"));

  bool changed = false;
  for (const auto& event : events) {
    if (!hooks->contains(event.name)) hooks->push_back(event.name, json::Array{});
    json::Array* groups = hooks->find(event.name)->if_array();
    if (groups == nullptr)
      return std::unexpected(fmt::format("existing 'hooks.{}' field is not a JSON array", event.name));
    if (event_has_product_hook(*groups, command)) continue;
    groups->push_back(product_group(event, command));
    changed = true;
  }
  if (!changed) return std::optional<std::string>();
  return std::optional(render(document, text && !is_json_whitespace_only(*text) ? text : std::nullopt));
}

ClientConfigResult<bool> plan_wake_hook_removal(ConfigPlan& plan, const std::string& path, std::string_view command,
                                                std::span<const WakeHookEvent> events) {
  auto current = current_or_planned_text(plan.changes, path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  if (!*current) return false;
  if (command.empty()) return std::unexpected(invalid_config_error(path, "empty hook command"));
  if (is_json_whitespace_only(**current)) return false;
  auto parsed = json::parse(**current);
  if (!parsed) {
    return std::unexpected(
        invalid_config_error(path, fmt::format("existing file is not valid JSON: {}", parsed.error().to_string())));
  }
  json::Object* root = parsed->if_object();
  json::Value* hooks_value = root != nullptr ? root->find("hooks") : nullptr;
  json::Object* hooks = hooks_value != nullptr ? hooks_value->if_object() : nullptr;
  if (hooks == nullptr) return false;

  bool removed = false;
  for (const auto& event : events) {
    json::Value* member = hooks->find(event.name);
    json::Array* groups = member != nullptr ? member->if_array() : nullptr;
    if (groups == nullptr) continue;
    const std::size_t before = groups->size();
    groups->erase(std::remove_if(groups->begin(), groups->end(),
                                 [&](const json::Value& group) { return is_product_group(group, command); }),
                  groups->end());
    if (groups->size() == before) continue;
    removed = true;
    // A list that held only our groups was added with them: it goes too. A
    // list the user keeps empty on purpose is never touched, since nothing
    // of ours was taken out of it.
    if (groups->empty()) hooks->erase(event.name);
  }
  if (!removed) return false;
  std::string next;
  if (hooks->empty()) {
    // Nothing is left under "hooks" once ours are gone: the member goes, cut
    // out of the text so that the rest of the file keeps its bytes.
    next = **current;
    auto at = locate_json_object(next, {});
    auto cut = at ? remove_json_member(next, *at, "hooks") : JsonEditResult<bool>(false);
    if (!cut || !*cut) {
      root->erase("hooks");
      next = render(*parsed, **current);
    }
  } else {
    next = render(*parsed, **current);
  }
  QM_TRY(plan_file_edit(plan, path, std::move(next), "remove Quillmesh wake session hook", false));
  return true;
}

}  // namespace qm
