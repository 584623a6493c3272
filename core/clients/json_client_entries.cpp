// The MCP entries of the JSON coding tools.
#include "core/clients/json_client_entries.hpp"

#include <fmt/format.h>

#include <functional>

#include "core/base/json.hpp"

namespace qm {

namespace {

constexpr std::string_view kUpsertLabel = "upsert Quillmesh MCP entry";
constexpr std::string_view kRemoveLabel = "remove Quillmesh MCP entry";

struct FixedMember {
  std::string_view name;
  std::string_view value;
};

std::vector<FixedMember> fixed_members(ClientKind kind) {
  switch (kind) {
    case ClientKind::OpenCode:
      return {{"type", "remote"}};
    case ClientKind::OpenClaw:
      return {{"transport", "streamable-http"}, {"auth", "oauth"}};
    default:
      return {{"type", "http"}};
  }
}

ClientConfigResult<std::optional<std::string>> read_current(const ConfigPlan& plan, const std::string& path) {
  auto current = current_or_planned_text(plan.changes, path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  return std::move(*current);
}

ClientConfigResult<void> parse_strictly(const std::string& path, std::string_view text) {
  auto parsed = json::parse(text, kClientJsonParseOptions);
  if (!parsed) return std::unexpected(json_config_error(path, parsed.error()));
  return {};
}

// Wraps an editor message into the invalid-configuration error of `path`.
template <typename T>
ClientConfigResult<T> in_file(const std::string& path, JsonEditResult<T> result) {
  if (!result) return std::unexpected(invalid_config_error(path, result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::string_view value_of(std::string_view text, const JsonMemberSpan& member) {
  return text.substr(member.value_start, member.value_end - member.value_start);
}

JsonSpan span_of(const JsonMemberSpan& member) { return JsonSpan{member.value_start, member.value_end}; }

std::string new_document(ClientKind kind, std::string_view name, std::string_view url) {
  json::Object entry;
  for (const auto& member : fixed_members(kind)) entry.push_back(std::string(member.name), std::string(member.value));
  entry.push_back("url", std::string(url));
  json::Value inner = json::Object{{std::string(name), std::move(entry)}};
  const std::vector<std::string> path = json_mcp_container_path(kind);
  for (auto it = path.rbegin(); it != path.rend(); ++it) inner = json::Object{{*it, std::move(inner)}};
  json::Object root;
  if (kind == ClientKind::OpenCode) root.push_back("$schema", std::string(kOpenCodeSchemaUrl));
  for (auto& member : inner.as_object()) root.push_back(member.first, std::move(member.second));
  return normalize_newlines(json::write_pretty(json::Value(std::move(root))) + "\n", "\n");
}

// The span of the root object of `text`, which has parsed strictly: the
// document is then one value between JSON white space, so the root ends at
// the last other byte and need not be scanned to be found.
JsonEditResult<JsonSpan> root_of_parsed(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\r";
  const std::size_t open = text.find_first_not_of(kWhiteSpace);
  if (open == std::string_view::npos || text[open] != '{') return std::unexpected(std::string("root is not an object"));
  return JsonSpan{open, text.find_last_not_of(kWhiteSpace) + 1};
}

// The object at `key_path` in `text`, which has parsed strictly.
JsonEditResult<JsonSpan> locate_in_parsed(std::string_view text, std::span<const std::string> key_path) {
  auto current = root_of_parsed(text);
  if (!current) return current;
  for (const std::string& name : key_path) {
    auto member = find_json_member(text, *current, name);
    if (!member) return std::unexpected(std::move(member).error());
    if (!*member || text[(*member)->value_start] != '{') {
      return std::unexpected(fmt::format("MCP entry path component '{}' does not exist", name));
    }
    current = JsonSpan{(*member)->value_start, (*member)->value_end};
  }
  return current;
}

// The whole of `object_text`, which holds exactly one object.
JsonSpan whole(std::string_view object_text) { return JsonSpan{0, object_text.size()}; }

using ObjectEdit = std::function<ClientConfigResult<void>(std::string& object_text)>;

// Runs `edit` on the object at `container` below `object`, first making every
// object of that path exist (a `null` member becomes an empty object). Each
// level is edited as a copy of its own bytes and put back once, so the rest of
// a large file is scanned once and moved once however many edits are made.
ClientConfigResult<void> edit_container(const std::string& path, std::string& text, JsonSpan object,
                                        std::span<const std::string> container, const ObjectEdit& edit) {
  QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> member,
                in_file(path, find_json_member(text, object, container[0])));
  std::string child;
  if (!member || value_of(text, *member) == "null") {
    child = "{}";
  } else if (text[member->value_start] != '{') {
    return std::unexpected(invalid_config_error(path, fmt::format("{} is not an object", container[0])));
  } else {
    child = text.substr(member->value_start, member->value_end - member->value_start);
  }
  if (container.size() > 1) {
    QM_TRY(edit_container(path, child, whole(child), container.subspan(1), edit));
  } else {
    QM_TRY(edit(child));
  }
  if (!member) return in_file(path, set_json_member(text, object, container[0], child));
  text.replace(member->value_start, member->value_end - member->value_start, child);
  return {};
}

// Runs `edit` on a copy of the object at `key_path` and puts the result back.
ClientConfigResult<void> edit_located(const std::string& path, std::string& text, std::span<const std::string> key_path,
                                      const ObjectEdit& edit) {
  QM_TRY_ASSIGN(const JsonSpan located, in_file(path, locate_in_parsed(text, key_path)));
  std::string object_text = text.substr(located.open, located.end - located.open);
  QM_TRY(edit(object_text));
  text.replace(located.open, located.end - located.open, object_text);
  return {};
}

ClientConfigResult<void> plan_upsert(ConfigPlan& plan, ClientKind kind, const std::string& path, std::string_view name,
                                     std::string_view url) {
  QM_TRY_ASSIGN(std::optional<std::string> current, read_current(plan, path));
  const bool is_private = is_secret_bearing_value(url);
  const std::string_view label = is_private ? kSecretBearingLabel : kUpsertLabel;
  if (!current) return plan_file_edit(plan, path, new_document(kind, name, url), label, is_private);

  QM_TRY(parse_strictly(path, *current));
  std::vector<JsonMemberText> members;
  for (const auto& member : fixed_members(kind)) {
    QM_TRY_ASSIGN(std::string literal, in_file(path, json_string_literal(member.value)));
    members.push_back({std::string(member.name), std::move(literal)});
  }
  QM_TRY_ASSIGN(std::string url_literal, in_file(path, json_string_literal(url)));
  members.push_back({"url", std::move(url_literal)});
  QM_TRY_ASSIGN(const std::string entry_text, in_file(path, render_json_object(members)));

  // Sets the entry in the (small) object that holds the MCP entries.
  const auto upsert_entry = [&](std::string& box_text) -> ClientConfigResult<void> {
    QM_TRY_ASSIGN(std::optional<JsonMemberSpan> entry,
                  in_file(path, find_json_member(box_text, whole(box_text), name)));
    if (!entry) {
      QM_TRY(in_file(path, set_json_member(box_text, whole(box_text), name, entry_text)));
    } else if (box_text[entry->value_start] != '{') {
      box_text.replace(entry->value_start, entry->value_end - entry->value_start, entry_text);
    }
    for (const auto& member : members) {
      QM_TRY_ASSIGN(entry, in_file(path, find_json_member(box_text, whole(box_text), name)));
      if (!entry) return std::unexpected(invalid_config_error(path, "MCP entry vanished while editing"));
      QM_TRY(in_file(path, set_json_member(box_text, span_of(*entry), member.name, member.value)));
    }
    return {};
  };

  std::string text = std::move(*current);
  const std::vector<std::string> container = json_mcp_container_path(kind);
  QM_TRY_ASSIGN(const JsonSpan root, in_file(path, root_of_parsed(text)));
  QM_TRY(edit_container(path, text, root, container, upsert_entry));
  return plan_file_edit(plan, path, std::move(text), label, is_private);
}

ClientConfigResult<void> plan_removal(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                      std::string_view name) {
  QM_TRY_ASSIGN(std::optional<std::string> current, read_current(plan, path));
  if (!current) return {};
  QM_TRY(parse_strictly(path, *current));
  std::string text = std::move(*current);
  const std::vector<std::string> container = json_mcp_container_path(kind);
  QM_TRY_ASSIGN(JsonSpan box, in_file(path, root_of_parsed(text)));
  bool found = true;
  for (const auto& key : container) {
    QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> member, in_file(path, find_json_member(text, box, key)));
    if (!member || text[member->value_start] != '{') {
      found = false;
      break;
    }
    box = span_of(*member);
  }
  if (found) {
    // Removals inside the box leave the path to it as it was, so every
    // occurrence is removed from one copy of the box.
    std::string box_text = text.substr(box.open, box.end - box.open);
    for (;;) {
      QM_TRY_ASSIGN(const bool removed, in_file(path, remove_json_member(box_text, whole(box_text), name)));
      if (!removed) break;
    }
    text.replace(box.open, box.end - box.open, box_text);
  }
  return plan_file_edit(plan, path, std::move(text), kRemoveLabel, false);
}

std::string_view header_label(std::string_view header, bool set) {
  if (header == "Authorization") return set ? "set authorization header" : "clear authorization header";
  if (header == "X-Quillmesh-Workspace") return set ? "set workspace header" : "clear workspace header";
  return set ? "set header" : "clear header";
}

}  // namespace

std::vector<std::string> json_mcp_container_path(ClientKind kind) {
  switch (kind) {
    case ClientKind::OpenCode:
      return {"mcp"};
    case ClientKind::OpenClaw:
      return {"mcp", "servers"};
    default:
      return {"mcpServers"};
  }
}

ClientConfigResult<void> plan_json_mcp_entry(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                             std::string_view name, std::optional<std::string_view> url) {
  if (url) return plan_upsert(plan, kind, path, name, *url);
  return plan_removal(plan, kind, path, name);
}

bool has_authorization_member(std::string_view text, JsonSpan headers) {
  auto member = find_json_member(text, headers, "Authorization");
  return member && member->has_value();
}

bool is_json_false(std::string_view text, const JsonMemberSpan& member) { return value_of(text, member) == "false"; }

ClientConfigResult<void> plan_json_entry_header(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                std::span<const std::string> entry_key_path,
                                                std::string_view header_name, std::optional<std::string_view> value,
                                                bool secret_bearing) {
  QM_TRY_ASSIGN(std::optional<std::string> current, read_current(plan, path));
  if (!current) return std::unexpected(invalid_config_error(path, "file does not exist"));
  QM_TRY(parse_strictly(path, *current));
  const bool opencode_rule = kind == ClientKind::OpenCode && header_name == "Authorization";
  const auto not_object = [&] { return std::unexpected(invalid_config_error(path, "headers is not an object")); };

  // Every edit is inside the entry, which is edited as a copy of its bytes.
  bool unchanged = false;
  const auto edit_entry = [&](std::string& text) -> ClientConfigResult<void> {
    const JsonSpan entry = whole(text);
    if (value) {
      QM_TRY_ASSIGN(const std::string literal, in_file(path, json_string_literal(*value)));
      QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> headers,
                    in_file(path, find_json_member(text, entry, "headers")));
      if (!headers) {
        const std::vector<JsonMemberText> one = {{std::string(header_name), literal}};
        QM_TRY_ASSIGN(const std::string rendered, in_file(path, render_json_object(one)));
        QM_TRY(in_file(path, set_json_member(text, entry, "headers", rendered)));
      } else if (text[headers->value_start] != '{') {
        return not_object();
      } else {
        QM_TRY(in_file(path, set_json_member(text, span_of(*headers), header_name, literal)));
      }
      if (opencode_rule) QM_TRY(in_file(path, set_json_member(text, whole(text), "oauth", "false")));
      return {};
    }
    QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> headers, in_file(path, find_json_member(text, entry, "headers")));
    bool oauth_was_false = false;
    if (opencode_rule && headers && text[headers->value_start] == '{' &&
        has_authorization_member(text, span_of(*headers))) {
      QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> oauth, in_file(path, find_json_member(text, entry, "oauth")));
      oauth_was_false = oauth && is_json_false(text, *oauth);
    }
    if (!headers) {
      unchanged = true;
      return {};
    }
    if (text[headers->value_start] != '{') return not_object();
    QM_TRY_ASSIGN(const bool removed, in_file(path, remove_json_member(text, span_of(*headers), header_name)));
    if (!removed) {
      unchanged = true;
      return {};
    }
    QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> left,
                  in_file(path, find_json_member(text, whole(text), "headers")));
    if (left) {
      QM_TRY_ASSIGN(const std::vector<JsonMember> remaining, in_file(path, scan_json_members(text, span_of(*left))));
      if (remaining.empty()) QM_TRY(in_file(path, remove_json_member(text, whole(text), "headers")));
    }
    if (oauth_was_false) QM_TRY(in_file(path, remove_json_member(text, whole(text), "oauth")));
    return {};
  };

  std::string text = std::move(*current);
  QM_TRY(edit_located(path, text, entry_key_path, edit_entry));
  if (unchanged) return {};
  const bool is_private = secret_bearing || is_secret_bearing_header_edit(header_name, value);
  const std::string_view label = is_private ? kSecretBearingLabel : header_label(header_name, value.has_value());
  return plan_file_edit(plan, path, std::move(text), label, is_private);
}

}  // namespace qm
