// Room event cursors.
#include "desktop/supervisor/room_cursors.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/state/environment_profiles.hpp"

namespace qm::tray::supervisor {

namespace {

constexpr const char* kFileName = "room-event-cursors.json";

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string cursors_file_text(const RoomEventCursors& record) {
  json::Object cursors;
  for (const auto& [room, event] : record.cursors) cursors.set(room, json::Value(event));
  json::Object doc;
  doc.set("schema", json::Value(json::Number{"1"}));
  doc.set("cursors", json::Value(std::move(cursors)));
  return json::write_pretty(json::Value(std::move(doc))) + "\n";
}

std::optional<RoomEventCursors> parse_room_event_cursors(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::error;
  auto doc = json::parse(text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  RoomEventCursors record;
  const auto& object = doc->as_object();
  if (const auto schema = object.find("schema")) {
    const auto number = schema->if_number();
    if (!number || number->text.empty() || number->text.find_first_not_of("0123456789") != std::string::npos ||
        number->text.size() > 10) {
      return std::nullopt;
    }
    const unsigned long long value = std::stoull(std::string(number->text));
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    record.schema = static_cast<std::uint32_t>(value);
  }
  if (const auto* cursors = object.find("cursors")) {
    if (!cursors->is_object()) return std::nullopt;
    for (const auto& member : cursors->as_object().members()) {
      if (!member.second.is_string()) return std::nullopt;
      record.cursors[member.first] = *member.second.if_string();
    }
  }
  return record;
}

IoResult<void> RoomEventCursors::save(const std::string& path) const {
  RoomEventCursors written = *this;
  written.schema = 1;
  return write_file_atomic(path, cursors_file_text(written));
}

std::string room_cursor_file(const std::string& state_dir) {
  const std::string workspace_dir = active_workspace_state_dir(state_dir);
  const std::string path = workspace_dir + "/" + kFileName;
  const std::string old_path = state_dir + "/" + kFileName;
  if (workspace_dir != state_dir && !exists(path) && is_regular(old_path)) {
    // Errors of the move are ignored: the cursors only cost a longer read.
    if (auto old_text = read_file(old_path)) {
      if (write_file_atomic(path, *old_text)) (void)rename_file(old_path, old_path + ".migrated");
    }
  }
  return path;
}

WakeWatcherState load_room_event_cursors(const std::optional<std::string>& state_dir) {
  WakeWatcherState state;
  state.state_dir = state_dir;
  if (!state_dir) return state;
  state.cursor_path = room_cursor_file(*state_dir);
  if (auto text = read_file(*state.cursor_path)) {
    if (auto record = parse_room_event_cursors(*text); record && record->schema == 1) state.cursors = *record;
  }
  return state;
}

bool WakeWatcherState::follow_active_workspace() {
  if (!state_dir) return false;
  const std::string path = active_workspace_state_dir(*state_dir) + "/" + kFileName;
  if (cursor_path && *cursor_path == path) return false;
  *this = load_room_event_cursors(state_dir);
  return true;
}

}  // namespace qm::tray::supervisor
