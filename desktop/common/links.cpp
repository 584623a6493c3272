/*
 * Parses links by matching a fixed prefix and cutting the rest at slashes, with no
 * percent-decoding: text holding "%", "?" or "#" is refused. A link is accepted whole or not at
 * all, and results own their strings, so they outlive the caller's text.
 */
#include "desktop/common/links.hpp"

#include <vector>

#include "core/import/plan_output.hpp"

namespace qm::tray {

namespace {

bool is_room_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Empty parts are kept: "a//b" gives "a", "" and "b". Empty text gives one empty part, so the
// result has at least one element and `parts[0]` exists.
std::vector<std::string_view> split_all(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<RoomSessionLink> parse_room_session_link(std::string_view text) {
  RoomSessionLink link;
  std::string_view rest;
  for (const auto& [version, prefix] : {std::pair{1, std::string_view("quillmesh://room-session/")},
                                        std::pair{2, std::string_view("quillmesh-v2://room-session/")},
                                        std::pair{3, std::string_view("quillmesh-v3://room-session/")}}) {
    if (text.starts_with(prefix)) {
      link.version = version;
      rest = text.substr(prefix.size());
      break;
    }
  }
  // `version` starts at 1, so text that matched no prefix looks like version 1 here; the second
  // test tells them apart.
  if (link.version == 1 && !text.starts_with("quillmesh://room-session/")) return std::nullopt;
  // Only one trailing slash is dropped: "r1/" becomes "r1", while "r1//" keeps an empty second
  // part and fails the count below.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("%?#") != std::string_view::npos) return std::nullopt;
  const auto parts = split_all(rest, '/');
  if (!is_room_id(parts[0])) return std::nullopt;
  link.room_id = std::string(parts[0]);
  if (link.version == 1) {
    if (parts.size() != 1) return std::nullopt;
    return link;
  }
  // Versions 2 and 3 need room, action and target: "r1/resume/codex" splits into exactly these
  // three.
  if (parts.size() != 3) return std::nullopt;
  if (link.version == 2) {
    if (parts[1] == "new") {
      link.action = RoomSessionLink::Action::start_new;
    } else if (parts[1] == "resume") {
      link.action = RoomSessionLink::Action::resume;
    } else {
      return std::nullopt;
    }
    if (parts[2] != "codex" && parts[2] != "claude-code") return std::nullopt;
  } else {
    if (parts[1] != "open") return std::nullopt;
    link.action = RoomSessionLink::Action::open_desktop_app;
    // "claude-code" is valid in versions 2 and 3, so `target` must be read together with
    // `version`.
    if (parts[2] != "chatgpt-desktop" && parts[2] != "claude-code" && parts[2] != "claude-cowork") return std::nullopt;
  }
  link.target = std::string(parts[2]);
  return link;
}

std::optional<WakeLeaseLink> parse_wake_lease_link(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const auto rest = text.substr(prefix.size());
  if (rest.find_first_of("%?#") != std::string_view::npos) return std::nullopt;
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto workspace = rest.substr(0, slash);
  const auto wake = rest.substr(slash + 1);
  // A further slash is refused even at the end, unlike in room-session links.
  if (wake.find('/') != std::string_view::npos) return std::nullopt;
  // Only the 36-character hyphenated form, in either letter case.
  if (!is_uuid_shape(workspace) || !is_uuid_shape(wake)) return std::nullopt;
  return WakeLeaseLink{std::string(workspace), std::string(wake)};
}

}  // namespace qm::tray
