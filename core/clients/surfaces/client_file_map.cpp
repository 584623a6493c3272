// The coding tools' file map and the client selection helpers.
#include "core/clients/surfaces/client_file_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/state/state_files.hpp"

namespace qm {

ClientBaseDirs resolve_client_base_dirs() {
  ClientBaseDirs dirs;
  dirs.home = home_dir();
  dirs.codex_home = codex_home_dir();
  dirs.opencode_dir = opencode_config_dir();
  dirs.hermes_home = hermes_home_dir();
  dirs.openclaw_state = openclaw_state_dir();
  return dirs;
}

SessionWorkspacePicker session_workspace_paths(std::string_view key, const ClientBaseDirs& dirs) {
  const std::string command_file = std::string(kSessionWorkspacePickerName) + ".md";
  if (key == "claude") return PickerSkillDirectory{join_path(dirs.home, ".claude/skills/quillmesh-session-workspace")};
  if (key == "codex") return PickerCommandFile{join_path(join_path(dirs.codex_home, "prompts"), command_file)};
  if (key == "grok") return PickerSkillDirectory{join_path(dirs.home, ".grok/skills/quillmesh-session-workspace")};
  if (key == "opencode") return PickerCommandFile{join_path(join_path(dirs.opencode_dir, "commands"), command_file)};
  if (key == "hermes") return PickerSkillDirectory{join_path(dirs.hermes_home, "skills/quillmesh-session-workspace")};
  if (key == "openclaw") {
    return PickerSkillDirectory{join_path(dirs.openclaw_state, "skills/quillmesh-session-workspace")};
  }
  return NoPicker{};
}

std::vector<std::string> client_folder_roots() {
  const ClientBaseDirs dirs = resolve_client_base_dirs();
  return {join_path(dirs.home, ".claude"),
          dirs.codex_home,
          join_path(dirs.home, ".agents"),
          join_path(dirs.home, ".grok"),
          dirs.opencode_dir,
          dirs.hermes_home,
          dirs.openclaw_state,
          openclaw_workspace_dir()};
}

std::vector<ClientFiles> client_file_map() {
  const ClientBaseDirs dirs = resolve_client_base_dirs();
  const std::string& home = dirs.home;
  std::vector<ClientFiles> map;
  map.reserve(6);
  auto add = [&](std::string_view key, ClientKind kind, std::string config, std::string guidance, std::string skills,
                 std::optional<HookTarget> hooks) {
    map.push_back(ClientFiles{.config_path = std::move(config),
                              .guidance_path = std::move(guidance),
                              .skill_dir = std::move(skills),
                              .kind = kind,
                              .session_workspace = session_workspace_paths(key, dirs),
                              .hooks = std::move(hooks),
                              .name = std::string(key)});
  };
  add("claude", ClientKind::ClaudeCode, join_path(home, ".claude.json"), join_path(home, ".claude/CLAUDE.md"),
      join_path(home, ".claude/skills/quillmesh"), HookTarget{join_path(home, ".claude/settings.json"), "claude-code"});
  add("codex", ClientKind::Codex, join_path(dirs.codex_home, "config.toml"), join_path(dirs.codex_home, "AGENTS.md"),
      join_path(home, ".agents/skills/quillmesh"), HookTarget{join_path(dirs.codex_home, "hooks.json"), "codex"});
  add("grok", ClientKind::Grok, join_path(home, ".grok/config.toml"), join_path(home, ".grok/AGENTS.md"),
      join_path(home, ".grok/skills/quillmesh"), std::nullopt);
  add("opencode", ClientKind::OpenCode, join_path(dirs.opencode_dir, "opencode.json"),
      join_path(dirs.opencode_dir, "AGENTS.md"), join_path(dirs.opencode_dir, "skills/quillmesh"), std::nullopt);
  add("hermes", ClientKind::Hermes, join_path(dirs.hermes_home, "config.yaml"), join_path(dirs.hermes_home, "SOUL.md"),
      join_path(dirs.hermes_home, "skills/quillmesh"), std::nullopt);
  add("openclaw", ClientKind::OpenClaw, openclaw_config_path(), join_path(openclaw_workspace_dir(), "AGENTS.md"),
      join_path(dirs.openclaw_state, "skills/quillmesh"), std::nullopt);
  return map;
}

bool contains_key(std::span<const std::string> keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::expected<std::vector<std::string>, std::string> parse_client_list(std::string_view text) {
  std::vector<std::string> keys;
  auto add = [&](std::string_view key) {
    if (!contains_key(keys, key)) keys.emplace_back(key);
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) {
      if (piece == "all" || piece == "both") {
        for (std::string_view key : kClientKeys) add(key);
      } else if (std::find(std::begin(kClientKeys), std::end(kClientKeys), piece) != std::end(kClientKeys)) {
        add(piece);
      } else {
        return std::unexpected(
            fmt::format("unknown client '{}' (use claude,codex,grok,opencode,hermes,openclaw)", lossy_utf8(piece)));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

std::expected<std::vector<std::string>, std::string> read_manifest_clients() {
  return parse_client_list(read_json_string(connection_manifest_path(), "clients"));
}

std::string canonical_client_list(std::span<const std::string> keys) {
  std::string out;
  for (std::string_view key : kClientKeys) {
    if (!contains_key(keys, key)) continue;
    if (!out.empty()) out += ',';
    out += key;
  }
  return out;
}

namespace {

// Whether `text` holds an escape sequence with which JSON, TOML or YAML could
// spell one of `name`'s (ASCII) characters (`\uXXXX`, `\UXXXXXXXX`, `\xXX`),
// a malformed one of those, or a backslash before a line break. Without one,
// a key of `text` is `name` only where `name` stands in the text as it is.
// Only backslashes before `starts_before` are looked at.
bool may_spell_by_escape(std::string_view text, std::string_view name, std::size_t starts_before) {
  for (std::size_t at = text.find('\\'); at < starts_before && at != std::string_view::npos;
       at = text.find('\\', at + 1)) {
    if (at + 1 == text.size()) break;
    const char kind = text[at + 1];
    // A YAML quoted scalar joins the next line to this one at an escaped line break.
    if (kind == '\n' || kind == '\r') return true;
    const std::size_t digits = kind == 'u' ? 4 : kind == 'U' ? 8 : kind == 'x' ? 2 : 0;
    if (digits == 0) continue;
    // A short or malformed escape counts as one that could spell the name:
    // the parser decides.
    if (at + 2 + digits > text.size()) return true;
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = text[at + 2 + i];
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return true;
      }
      code = (code << 4) | digit;
    }
    if (code < 0x80 && name.find(static_cast<char>(code)) != std::string_view::npos) return true;
  }
  return false;
}

// What a file's text shows of a name.
enum class NameInText : std::uint8_t { absent, present, maybe_escaped };

// Reads `path` in blocks (a large configuration is not held whole) and looks
// for `name`, and for an escape that could spell it; nothing when the file
// cannot be read.
std::optional<NameInText> scan_for_name(const std::string& path, std::string_view name) {
  // Opened without waiting and read only when it is a regular file, as the
  // whole-file reader does: a FIFO or a device in its place is never read.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The longest escape is ten bytes ("\UXXXXXXXX"); the window keeps enough of
  // the previous block for a name or an escape that runs into the next one.
  constexpr std::size_t kBlock = 64 * 1024;
  const std::size_t keep = std::max<std::size_t>(name.size(), 10);
  std::string window;
  window.reserve(kBlock + keep);
  std::string block(kBlock, '\0');
  bool escaped = false;
  for (;;) {
    const ssize_t got = ::read(fd.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    const bool at_end = got == 0;
    window.append(block.data(), static_cast<std::size_t>(got));
    if (window.find(name) != std::string::npos) return NameInText::present;
    // An escape that starts near the end of the window is looked at with the
    // next block, which the kept bytes begin.
    const std::size_t starts_before = at_end ? window.size() : window.size() - std::min(window.size(), keep - 1);
    if (!escaped) escaped = may_spell_by_escape(window, name, starts_before);
    if (at_end) break;
    if (window.size() > keep) window.erase(0, window.size() - keep);
  }
  return escaped ? NameInText::maybe_escaped : NameInText::absent;
}

bool file_contains(const std::string& path, std::string_view needle) {
  auto text = read_file(path);
  return text && text->find(needle) != std::string::npos;
}

// Whether the directory `path` holds an entry that is not itself an empty
// directory: a removal takes the skill files and may leave the folders. A
// tree deeper than a skill's counts as holding something.
bool holds_a_file(const std::string& path, int depth = 0) {
  if (depth > 8) return true;
  DirectoryListing listing(path);
  if (!listing.is_open()) return false;
  while (auto name = listing.next_name()) {
    const std::string entry = join_path(path, *name);
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || holds_a_file(entry, depth + 1)) return true;
  }
  return false;
}

// Whether the configuration at `path` holds the product's entry as Quillmesh
// wrote it (`product_entry_ownership`). An entry of the user's own, or the
// name in a comment, is no sign of the user's choice.
// The file is scanned once and parsed only when its text holds the name, or
// an escape sequence that could spell it.
bool config_shows_product_entry(ClientKind kind, const std::string& path) {
  const auto seen = scan_for_name(path, kProductMcpEntryName);
  if (!seen || *seen == NameInText::absent) return false;
  const std::vector<HttpOrigin> origins = quillmesh_origins();
  return product_entry_ownership(kind, path, origins).owner == EntryOwner::quillmesh;
}

}  // namespace

bool shows_product_traces(const ClientFiles& client) {
  if (config_shows_product_entry(client.kind, client.config_path)) return true;
  if (file_contains(client.guidance_path, kGuidanceBlockStart)) return true;
  return holds_a_file(client.skill_dir);
}

bool client_configured(const ClientFiles& client, std::span<const std::string> recorded_keys) {
  return contains_key(recorded_keys, client.name) || shows_product_traces(client);
}

std::vector<std::string> detect_configured_clients(std::string_view recorded) {
  const std::vector<std::string> named = parse_client_list(recorded).value_or(std::vector<std::string>{});
  std::vector<std::string> out;
  for (const ClientFiles& client : client_file_map()) {
    if (client_configured(client, named)) out.push_back(client.name);
  }
  return out;
}

ClientConfigResult<std::vector<McpEntryTarget>> mcp_entry_targets(const ClientFiles& client,
                                                                  std::string_view server_url) {
  auto entries = read_connected_mcp_entries(client.kind, client.config_path, server_url);
  if (!entries) return std::unexpected(std::move(entries).error());
  std::vector<McpEntryTarget> out;
  out.reserve(entries->size());
  for (auto& entry : *entries) out.push_back(McpEntryTarget{client, std::move(entry)});
  return out;
}

const ClientFiles* find_client(std::span<const ClientFiles> map, std::string_view key) {
  for (const auto& client : map) {
    if (client.name == key) return &client;
  }
  return nullptr;
}

}  // namespace qm
