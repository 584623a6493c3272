// The MCP entries of the JSON coding tools.
#include "core/clients/json_client_entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/large_buffer.hpp"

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
  if (!parsed) return std::unexpected(json_config_error(path, text, parsed.error()));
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

// The object at a key path and the object that holds it (the root itself
// for the root and its members).
struct LocatedObject {
  JsonSpan object;
  JsonSpan parent;
};

// The object at `key_path` in `text`, which has parsed strictly. `known`, a
// location kept for this very text, is where the walk starts when
// `key_path` runs through it: the members before it are not walked again.
JsonEditResult<LocatedObject> locate_in_parsed_from(std::string_view text, std::span<const std::string> key_path,
                                                    const JsonObjectFinding* known) {
  auto root = root_of_parsed(text);
  if (!root) return std::unexpected(std::move(root).error());
  LocatedObject out{*root, *root};
  std::size_t from = 0;
  if (known != nullptr && known->key_path.size() <= key_path.size() &&
      std::equal(known->key_path.begin(), known->key_path.end(), key_path.begin())) {
    from = known->key_path.size();
    out.object = known->span;
    out.parent = known->span;
  }
  for (const std::string& name : key_path.subspan(from)) {
    auto member = find_json_member(text, out.object, name);
    if (!member) return std::unexpected(std::move(member).error());
    if (!*member || text[(*member)->value_start] != '{') {
      return std::unexpected(fmt::format("MCP entry path component '{}' does not exist", name));
    }
    out.parent = out.object;
    out.object = JsonSpan{(*member)->value_start, (*member)->value_end};
  }
  return out;
}

// The object at `key_path` in `text`, which has parsed strictly.
JsonEditResult<JsonSpan> locate_in_parsed(std::string_view text, std::span<const std::string> key_path) {
  auto located = locate_in_parsed_from(text, key_path, nullptr);
  if (!located) return std::unexpected(std::move(located).error());
  return located->object;
}

// The planned write of `target` in `plan`, or null.
PlannedFileChange* planned_write_of(ConfigPlan& plan, const std::string& target) {
  for (PlannedFileChange& change : plan.changes) {
    if (!change.link && change.after && same_path_lexically(change.path, target)) return &change;
  }
  return nullptr;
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

// A member value of the current text that an edit replaced with other
// bytes: where it lay, and how many objects below the root it sits (1 for a
// member of the root, 0 for the root itself).
struct ReplacedValue {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t levels = 0;
};

// `text` with the bytes from `begin` to `end` replaced by `bytes`, built in
// one pass, with room for the later edits made in place.
std::string spliced(std::string_view text, std::size_t begin, std::size_t end, std::string_view bytes) {
  std::string out;
  out.reserve(text.size() - (end - begin) + bytes.size() + kPlannedTextSlack);
  advise_large_buffer(out.data(), out.capacity());
  out.append(text.substr(0, begin));
  out.append(bytes);
  out.append(text.substr(end));
  return out;
}

// Whether both the current text and `planned` parse strictly, found with one
// strict pass over `planned` and one over the replaced bytes. `planned` is
// the current text with `replaced` swapped for one object, or with one member
// added after the last member of an object (`replaced` absent), or the
// current text itself. JSON is read left to right without looking back, so
// the bytes before the edit read the same in both texts, and the bytes after
// it continue from the same place in both: when `planned` parses and the old
// value parses as a value at its depth, the current text parses as well.
// Anything else is left to the full path, which gives the errors.
bool parses_with_edit(std::string_view current, std::string_view planned,
                      const std::optional<ReplacedValue>& replaced) {
  if (!json::validate(planned, kClientJsonParseOptions)) return false;
  if (!replaced) return true;
  json::ParseOptions inner = kClientJsonParseOptions;
  if (inner.max_depth < replaced->levels) return false;
  inner.max_depth -= replaced->levels;
  return json::validate(current.substr(replaced->begin, replaced->end - replaced->begin), inner).has_value();
}

// The member of `members` named `name`, the last one when there are several,
// as `find_json_member` picks it.
const JsonMember* last_member_named(const std::vector<JsonMember>& members, std::string_view name) {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == name) return &*it;
  }
  return nullptr;
}

// Sets the entry `name` to `entry_text` in `box_text`, the (small) object
// that holds the MCP entries, and then each of `members` in it.
ClientConfigResult<void> upsert_entry_in_box(const std::string& path, std::string& box_text, std::string_view name,
                                             const std::string& entry_text,
                                             const std::vector<JsonMemberText>& members) {
  QM_TRY_ASSIGN(std::optional<JsonMemberSpan> entry, in_file(path, find_json_member(box_text, whole(box_text), name)));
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
}

// The upsert made with one scan of the current text and one strict pass
// over the planned one. False when the full path must run instead: the
// current text may not parse, or the edit itself fails; the full path then
// gives exactly the error it always gave.
ClientConfigResult<bool> upsert_in_one_pass(ConfigPlan& plan, ClientKind kind, EditBase& base, const std::string& path,
                                            std::string_view name, const std::string& entry_text,
                                            const std::vector<JsonMemberText>& members, std::string_view label,
                                            bool is_private) {
  const std::string_view current = *base.current();
  const std::vector<std::string> container = json_mcp_container_path(kind);
  auto root = root_of_parsed(current);
  if (!root) return false;
  // A text this command kept with the place of the root's member that holds
  // the entries is that very text: the root's members need no walk. Else
  // they are walked, for that member or for where a new one goes.
  std::optional<JsonObjectFinding> place;
  if (!base.planned && base.text_checked && (base.text_marks & kJsonPlaceMark) != 0) {
    place = offered_json_place(base.target, current);
    if (place && (place->key_path.size() != 1 || place->key_path[0] != container[0])) place.reset();
  }
  std::vector<JsonMember> listed;
  JsonMember placed;
  const JsonMember* member = nullptr;
  if (place) {
    placed.value_start = place->span.open;
    placed.value_end = place->span.end;
    member = &placed;
  } else {
    auto scanned = scan_json_members(current, *root);
    if (!scanned) return false;
    listed = std::move(*scanned);
    member = last_member_named(listed, container[0]);
  }
  std::string child;
  if (member == nullptr || value_of(current, {member->key_start, member->value_start, member->value_end}) == "null") {
    child = "{}";
  } else if (current[member->value_start] != '{') {
    return false;
  } else {
    child = current.substr(member->value_start, member->value_end - member->value_start);
  }
  const ObjectEdit upsert_entry = [&](std::string& box_text) {
    return upsert_entry_in_box(path, box_text, name, entry_text, members);
  };
  if (container.size() > 1) {
    if (!edit_container(path, child, whole(child), std::span(container).subspan(1), upsert_entry)) return false;
  } else if (!upsert_entry(child)) {
    return false;
  }

  std::string planned;
  std::optional<ReplacedValue> replaced;
  if (member != nullptr) {
    planned = spliced(current, member->value_start, member->value_end, child);
    replaced = ReplacedValue{member->value_start, member->value_end, 1};
  } else {
    // The container goes after the last member of the root, as
    // `set_json_member` puts a new member.
    auto literal = json_string_literal(container[0]);
    if (!literal) return false;
    std::string inserted = listed.empty() ? std::string() : std::string(",");
    inserted += *literal;
    inserted.push_back(':');
    inserted += child;
    const std::size_t at = listed.empty() ? root->end - 1 : listed.back().value_end;
    planned = spliced(current, at, at, inserted);
  }
  const bool current_sound = base.planned ? base.planned_checked : base.text_checked;
  if (current_sound && replaced) {
    // The current text parses strictly, so with one member's value swapped
    // for another that parses as a value at that depth, the planned text
    // parses too (the mirror of `parses_with_edit`).
    json::ParseOptions inner = kClientJsonParseOptions;
    if (inner.max_depth < replaced->levels) return false;
    inner.max_depth -= replaced->levels;
    if (!json::validate(child, inner)) return false;
  } else if (!parses_with_edit(current, planned, replaced)) {
    return false;
  }
  // With a value replaced, the check found the current text sound too.
  base.text_checked = base.text_checked || replaced.has_value();
  QM_TRY(plan_file_edit_from(plan, std::move(base), std::move(planned), label, is_private, true));
  return true;
}

// The members the product writes in its entry, as JSON text, and the entry
// they make when it is created.
struct EntryTexts {
  std::vector<JsonMemberText> members;
  std::string entry;
};

ClientConfigResult<EntryTexts> entry_texts(ClientKind kind, const std::string& path, std::string_view url) {
  EntryTexts out;
  for (const auto& member : fixed_members(kind)) {
    QM_TRY_ASSIGN(std::string literal, in_file(path, json_string_literal(member.value)));
    out.members.push_back({std::string(member.name), std::move(literal)});
  }
  QM_TRY_ASSIGN(std::string url_literal, in_file(path, json_string_literal(url)));
  out.members.push_back({"url", std::move(url_literal)});
  QM_TRY_ASSIGN(out.entry, in_file(path, render_json_object(out.members)));
  return out;
}

// The upsert with a strict parse of the current text first, then the edit,
// then the plan's own checks of the result: the path that gives the errors.
ClientConfigResult<void> plan_upsert_in_full(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                             std::string_view name, std::string_view url) {
  QM_TRY_ASSIGN(std::optional<std::string> current, read_current(plan, path));
  const bool is_private = is_secret_bearing_value(url);
  const std::string_view label = is_private ? kSecretBearingLabel : kUpsertLabel;
  if (!current) return plan_file_edit(plan, path, new_document(kind, name, url), label, is_private);

  QM_TRY(parse_strictly(path, *current));
  QM_TRY_ASSIGN(const EntryTexts texts, entry_texts(kind, path, url));
  const ObjectEdit upsert_entry = [&](std::string& box_text) {
    return upsert_entry_in_box(path, box_text, name, texts.entry, texts.members);
  };

  std::string text = std::move(*current);
  const std::vector<std::string> container = json_mcp_container_path(kind);
  QM_TRY_ASSIGN(const JsonSpan root, in_file(path, root_of_parsed(text)));
  QM_TRY(edit_container(path, text, root, container, upsert_entry));
  return plan_file_edit(plan, path, std::move(text), label, is_private);
}

// Configuration files can be large: the file is read once, scanned once and
// strictly checked once when the edit is sound, and only an edit that fails
// takes the full path for its error.
ClientConfigResult<void> plan_upsert(ConfigPlan& plan, ClientKind kind, const std::string& path, std::string_view name,
                                     std::string_view url) {
  auto base = read_edit_base(plan.changes, path);
  if (!base) return std::unexpected(ClientConfigError::from_io(std::move(base).error()));
  if (base->current() != nullptr) {
    const bool is_private = is_secret_bearing_value(url);
    const std::string_view label = is_private ? kSecretBearingLabel : kUpsertLabel;
    if (auto texts = entry_texts(kind, path, url)) {
      QM_TRY_ASSIGN(const bool done,
                    upsert_in_one_pass(plan, kind, *base, path, name, texts->entry, texts->members, label, is_private));
      if (done) return {};
    }
  }
  return plan_upsert_in_full(plan, kind, path, name, url);
}

// Removes every member `name` from a copy of the object at `box` of `text`.
JsonEditResult<std::string> box_without(std::string_view text, JsonSpan box, std::string_view name) {
  std::string box_text(text.substr(box.open, box.end - box.open));
  for (;;) {
    auto removed = remove_json_member(box_text, whole(box_text), name);
    if (!removed) return std::unexpected(std::move(removed).error());
    if (!*removed) return box_text;
  }
}

// The removal made with one scan and one strict pass; false when the full
// path must run instead (see `upsert_in_one_pass`).
ClientConfigResult<bool> removal_in_one_pass(ConfigPlan& plan, ClientKind kind, EditBase& base, std::string_view name) {
  const std::string_view current = *base.current();
  const std::vector<std::string> container = json_mcp_container_path(kind);
  auto box = root_of_parsed(current);
  if (!box) return false;
  bool found = true;
  for (const auto& key : container) {
    auto member = find_json_member(current, *box, key);
    if (!member) return false;
    if (!*member || current[(*member)->value_start] != '{') {
      found = false;
      break;
    }
    box = span_of(**member);
  }
  std::string planned;
  std::optional<ReplacedValue> replaced;
  if (found) {
    auto box_text = box_without(current, *box, name);
    if (!box_text) return false;
    planned = spliced(current, box->open, box->end, *box_text);
    replaced = ReplacedValue{box->open, box->end, container.size()};
  } else {
    planned = std::string(current);
  }
  if (!parses_with_edit(current, planned, replaced)) return false;
  base.text_checked = base.text_checked || replaced.has_value();
  QM_TRY(plan_file_edit_from(plan, std::move(base), std::move(planned), kRemoveLabel, false, true));
  return true;
}

ClientConfigResult<void> plan_removal_in_full(ConfigPlan& plan, ClientKind kind, const std::string& path,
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

ClientConfigResult<void> plan_removal(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                      std::string_view name) {
  auto base = read_edit_base(plan.changes, path);
  if (!base) return std::unexpected(ClientConfigError::from_io(std::move(base).error()));
  if (base->current() == nullptr) return {};
  QM_TRY_ASSIGN(const bool done, removal_in_one_pass(plan, kind, *base, name));
  if (done) return {};
  return plan_removal_in_full(plan, kind, path, name);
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

namespace {

// The place kept for the last text offered with `kJsonPlaceMark`, per path.
struct OfferedPlace {
  std::string path;
  JsonObjectFinding place;
  std::size_t text_size = 0;
};

struct OfferedPlaces {
  std::mutex mutex;
  std::vector<OfferedPlace> places;
};

OfferedPlaces& offered_places() {
  static OfferedPlaces places;
  return places;
}

// Whether `span` frames an object of `text`.
bool frames_object(std::string_view text, JsonSpan span) {
  return span.open < span.end && span.end <= text.size() && text[span.open] == '{' && text[span.end - 1] == '}';
}

}  // namespace

const JsonObjectFinding* known_json_object(const PlannedFileChange& change) {
  const auto* finding = dynamic_cast<const JsonObjectFinding*>(change.after_found.get());
  if (finding == nullptr || finding->key_path.empty() || change.link || !change.after) return nullptr;
  const std::string_view text = *change.after;
  if (!frames_object(text, finding->span)) return nullptr;
  return finding;
}

void keep_offered_json_place(const std::string& path, const JsonObjectFinding& place, std::size_t text_size) {
  OfferedPlaces& kept = offered_places();
  const std::lock_guard lock(kept.mutex);
  for (OfferedPlace& entry : kept.places) {
    if (same_path_lexically(entry.path, path)) {
      entry.place.key_path = place.key_path;
      entry.place.span = place.span;
      entry.text_size = text_size;
      return;
    }
  }
  OfferedPlace entry;
  entry.path = path;
  entry.place.key_path = place.key_path;
  entry.place.span = place.span;
  entry.text_size = text_size;
  kept.places.push_back(std::move(entry));
}

std::optional<JsonObjectFinding> offered_json_place(const std::string& path, std::string_view text) {
  OfferedPlaces& kept = offered_places();
  const std::lock_guard lock(kept.mutex);
  for (const OfferedPlace& entry : kept.places) {
    if (!same_path_lexically(entry.path, path)) continue;
    if (entry.text_size != text.size() || entry.place.key_path.empty() || !frames_object(text, entry.place.span)) {
      return std::nullopt;
    }
    JsonObjectFinding out;
    out.key_path = entry.place.key_path;
    out.span = entry.place.span;
    return out;
  }
  return std::nullopt;
}

unsigned keep_json_place_for_offer(const PlannedFileChange& change) {
  const JsonObjectFinding* place = known_json_object(change);
  if (place == nullptr) return 0;
  keep_offered_json_place(change.path, *place, change.after->size());
  return kJsonPlaceMark;
}

void keep_json_object(PlannedFileChange& change, std::vector<std::string> key_path, JsonSpan span) {
  if (change.link || !change.after || key_path.empty()) {
    change.after_found.reset();
    return;
  }
  auto finding = std::make_shared<JsonObjectFinding>();
  finding->key_path = std::move(key_path);
  finding->span = span;
  change.after_found = std::move(finding);
}

namespace {

// Sets or clears the header `header_name` in `text`, a copy of the entry
// object; `unchanged` tells that a clear found nothing to remove.
ClientConfigResult<void> edit_entry_header(const std::string& path, std::string& text, bool opencode_rule,
                                           std::string_view header_name, std::optional<std::string_view> value,
                                           bool& unchanged) {
  const auto not_object = [&] { return std::unexpected(invalid_config_error(path, "headers is not an object")); };
  const JsonSpan entry = whole(text);
  if (value) {
    QM_TRY_ASSIGN(const std::string literal, in_file(path, json_string_literal(*value)));
    QM_TRY_ASSIGN(const std::optional<JsonMemberSpan> headers, in_file(path, find_json_member(text, entry, "headers")));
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
}

// The header edit made with one scan and one strict pass; false when the
// full path must run instead (see `upsert_in_one_pass`).
ClientConfigResult<bool> header_in_one_pass(ConfigPlan& plan, ClientKind kind, EditBase& base, const std::string& path,
                                            std::span<const std::string> entry_key_path, std::string_view header_name,
                                            std::optional<std::string_view> value, bool secret_bearing) {
  const std::string_view current = *base.current();
  const bool opencode_rule = kind == ClientKind::OpenCode && header_name == "Authorization";
  // A planned text may have where its entries lie kept beside it.
  const JsonObjectFinding* known = nullptr;
  if (base.planned && base.planned_text != nullptr) {
    for (const PlannedFileChange& change : plan.changes) {
      if (change.after && &*change.after == base.planned_text) known = known_json_object(change);
    }
  }
  auto found = locate_in_parsed_from(current, entry_key_path, known);
  if (!found) return false;
  const JsonSpan* located = &found->object;
  // The edit replaces the entry's bytes only, inside the object that holds
  // it: that object then starts where it did and ends by the change in size
  // later, and is kept beside the new text for the next edit of it.
  const std::string target = base.target;
  const std::vector<std::string> parent_path(entry_key_path.begin(), entry_key_path.end() - 1);
  const auto keep_parent = [&](std::size_t new_size) {
    PlannedFileChange* change = planned_write_of(plan, target);
    if (change == nullptr || parent_path.empty()) return;
    const JsonSpan parent = found->parent;
    keep_json_object(*change, parent_path,
                     JsonSpan{parent.open, parent.end + new_size - (located->end - located->open)});
  };
  std::string object_text(current.substr(located->open, located->end - located->open));
  bool unchanged = false;
  if (!edit_entry_header(path, object_text, opencode_rule, header_name, value, unchanged)) return false;
  const bool is_private = secret_bearing || is_secret_bearing_header_edit(header_name, value);
  const std::string_view label = is_private ? kSecretBearingLabel : header_label(header_name, value.has_value());
  if (base.planned_checked) {
    // The planned text parses strictly, so with one of its values swapped
    // for another that parses as a value at the same depth it parses too
    // (the mirror of `parses_with_edit`): only the new object is checked,
    // and it replaces the old one inside the planned text.
    if (unchanged) return true;
    json::ParseOptions inner = kClientJsonParseOptions;
    if (inner.max_depth >= entry_key_path.size()) {
      inner.max_depth -= entry_key_path.size();
      if (json::validate(object_text, inner)) {
        QM_TRY(
            plan_file_splice(plan, std::move(base), located->open, located->end, object_text, label, is_private, true));
        keep_parent(object_text.size());
        return true;
      }
    }
  }
  if (unchanged) return parses_with_edit(current, current, std::nullopt);
  std::string planned = spliced(current, located->open, located->end, object_text);
  if (!parses_with_edit(current, planned, ReplacedValue{located->open, located->end, entry_key_path.size()})) {
    return false;
  }
  base.text_checked = true;
  QM_TRY(plan_file_edit_from(plan, std::move(base), std::move(planned), label, is_private, true));
  keep_parent(object_text.size());
  return true;
}

ClientConfigResult<void> plan_json_entry_header_in_full(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                        std::span<const std::string> entry_key_path,
                                                        std::string_view header_name,
                                                        std::optional<std::string_view> value, bool secret_bearing) {
  QM_TRY_ASSIGN(std::optional<std::string> current, read_current(plan, path));
  if (!current) return std::unexpected(invalid_config_error(path, "file does not exist"));
  QM_TRY(parse_strictly(path, *current));
  const bool opencode_rule = kind == ClientKind::OpenCode && header_name == "Authorization";

  // Every edit is inside the entry, which is edited as a copy of its bytes.
  bool unchanged = false;
  const auto edit_entry = [&](std::string& text) -> ClientConfigResult<void> {
    return edit_entry_header(path, text, opencode_rule, header_name, value, unchanged);
  };

  std::string text = std::move(*current);
  QM_TRY(edit_located(path, text, entry_key_path, edit_entry));
  if (unchanged) return {};
  const bool is_private = secret_bearing || is_secret_bearing_header_edit(header_name, value);
  const std::string_view label = is_private ? kSecretBearingLabel : header_label(header_name, value.has_value());
  return plan_file_edit(plan, path, std::move(text), label, is_private);
}

}  // namespace

ClientConfigResult<void> plan_json_entry_header(ConfigPlan& plan, ClientKind kind, const std::string& path,
                                                std::span<const std::string> entry_key_path,
                                                std::string_view header_name, std::optional<std::string_view> value,
                                                bool secret_bearing) {
  auto base = read_edit_base(plan.changes, path);
  if (!base) return std::unexpected(ClientConfigError::from_io(std::move(base).error()));
  if (base->current() == nullptr) return std::unexpected(invalid_config_error(path, "file does not exist"));
  QM_TRY_ASSIGN(const bool done,
                header_in_one_pass(plan, kind, *base, path, entry_key_path, header_name, value, secret_bearing));
  if (done) return {};
  return plan_json_entry_header_in_full(plan, kind, path, entry_key_path, header_name, value, secret_bearing);
}

}  // namespace qm
