// The Agent Room state file.
#include "core/agents/room_state.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {
namespace {

constexpr std::size_t kRoomStateMaxBytes = std::size_t{1} << 20;

// Gives an empty key both for a line without "=" and for one that starts with it; has_key() tests
// for the sign itself to tell the two apart.
std::string_view line_key(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : line.substr(0, eq);
}

bool has_key(std::string_view line, std::string_view key) {
  return line.find('=') != std::string_view::npos && line_key(line) == key;
}

}  // namespace

// The view refers to the stored string, so it must not be kept across a change of that key. An
// absent key and an empty value look the same to the caller.
std::string_view RoomState::value(std::string_view key) const {
  const auto it = values.find(key);
  return it == values.end() ? std::string_view{} : std::string_view(it->second);
}

bool RoomState::active() const { return !value("room_id").empty() && !value("participant_id").empty(); }

std::string room_state_path(std::string_view workspace_state_dir) {
  return join_path(workspace_state_dir, "rooms/current.state");
}

// `lines` keeps everything in file order, including lines without "=", so that a later write can
// give them back; `values` is an index over it for lookups.
RoomState read_room_state(const std::string& path) {
  RoomState state;
  auto bytes = read_file(path, kRoomStateMaxBytes);
  if (!bytes || !json::is_valid_utf8(*bytes)) return state;
  state.loaded = true;
  std::string_view text = *bytes;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return goes only when a newline follows it: "a=1\r\nb=2" gives "a=1" and "b=2",
    // while a return at the very end of an unterminated last line stays in the value.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    state.lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  for (const std::string& line : state.lines) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The first "=" splits the line, so "k=a=b" stores "a=b" under "k". emplace() does not
    // overwrite, which makes the first of several lines for a key win.
    state.values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return state;
}

// Changes `lines` and `values` together, since the first is what gets written and the second what
// gets read. The text is not checked here: a newline in `value` would become a separate line on
// the next read, so callers test it with is_safe_room_state_value() first.
void set_room_state_value(RoomState& state, std::string_view key, std::string_view value) {
  if (value.empty()) {
    std::erase_if(state.lines, [&](const std::string& line) { return has_key(line, key); });
    if (auto it = state.values.find(key); it != state.values.end()) state.values.erase(it);
    return;
  }
  std::string replacement = std::string(key) + "=" + std::string(value);
  bool found = false;
  // Does not stop at the first match, so repeated lines of a key end up alike and lookups agree
  // with each of them.
  for (std::string& line : state.lines) {
    if (!has_key(line, key)) continue;
    line = replacement;
    found = true;
  }
  if (!found) state.lines.push_back(std::move(replacement));
  state.values.insert_or_assign(std::string(key), std::string(value));
}

bool is_safe_room_state_value(std::string_view text) {
  // Must come first: the byte tests below rely on well-formed sequences, where C2 always starts a
  // two-byte character.
  if (!json::is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '=' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are encoded as C2 80 .. C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::string format_utc_timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

IoResult<void> replace_file_through_temp(const std::string& target, std::string_view content) {
  AtomicWriteOptions options;
  // The parent directory must already exist; write_room_state() creates it before calling.
  options.create_parent = false;
  return write_file_atomic(target, content, options);
}

IoResult<std::string> write_room_state(const std::string& path, const RoomState& state,
                                       const std::vector<std::string_view>& keys, bool dry_run, bool quiet) {
  // Returns before anything touches the disk, so a dry run creates no directory either.
  if (dry_run) {
    std::string out;
    if (quiet) return out;
    for (const std::string_view key : keys) {
      out += "  [dry-run] would set room state ";
      out += key;
      out += '\n';
    }
    return out;
  }
  // For "W/rooms/current.state" this is "W/rooms"; the mode change below covers both it and "W".
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value(), "could not create " + dir.string()));
  // The room state is private to the account; failures to tighten are not fatal.
  (void)::chmod(dir.c_str(), 0700);
  (void)::chmod(dir.parent_path().c_str(), 0700);
  // A loaded state brings its own lines, so the schema line is added just for a new one: room_id
  // "r1" alone gives "schema=1\nroom_id=r1\n". Each line ends in a plain newline, whatever ending
  // the file had before.
  std::string content = state.loaded ? std::string() : std::string("schema=1\n");
  for (const std::string& line : state.lines) {
    content += line;
    content += '\n';
  }
  QM_TRY(replace_file_through_temp(path, content));
  return std::string();
}

}  // namespace qm
