// Opening a room's workspace in a desktop application.
#include "desktop/wake/desktop_app.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/fs/paths.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/state/machine_identity.hpp"
#include "desktop/common/audit_log.hpp"

namespace qm::tray::wake {

namespace {

using Source = WorkspaceFolderSource;
using OpenError = WorkspaceOpenError;

bool is_directory(const std::optional<std::string>& path) {
  struct stat st {};
  return path && !path->empty() && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool on_this_computer(const RoomSessionBinding& binding, const std::optional<std::string>& machine_id) {
  return !binding.machine_id || (machine_id && *binding.machine_id == *machine_id);
}

// The first enabled entry labelled `label` with a working directory.
std::optional<std::string> runtime_folder(const std::vector<RuntimeEntry>& registry, std::string_view label) {
  const RuntimeEntry* entry = find_runtime_entry(registry, label);
  if (entry == nullptr || !entry->enabled || !entry->working_directory || entry->working_directory->empty()) {
    return std::nullopt;
  }
  return entry->working_directory;
}

void push_probe_directory(std::vector<std::string>& list, const std::optional<std::string>& dir) {
  if (!dir || dir->empty()) return;
  if (std::any_of(list.begin(), list.end(), [&](const std::string& d) { return same_path_lexically(d, *dir); })) {
    return;
  }
  list.push_back(*dir);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4U];
      out += kHex[c & 0xFU];
    }
  }
  return out;
}

std::string_view reason_text(OpenError error) {
  switch (error) {
    case OpenError::WorkspaceUnavailable:
      return "no home directory is available to open ChatGPT";
    case OpenError::UnsupportedPlatform:
      return "workspace launch is supported only on macOS";
    case OpenError::LauncherUnavailable:
      return "Claude Desktop is not installed on this computer";
    case OpenError::LaunchFailed:
      break;
  }
  return "the desktop app failed to start";
}

}  // namespace

std::optional<DesktopApp> desktop_app_of(std::string_view word) {
  if (word == "chatgpt-desktop") return DesktopApp::chatgpt_desktop;
  if (word == "claude-code") return DesktopApp::claude_code;
  if (word == "claude-cowork") return DesktopApp::claude_cowork;
  return std::nullopt;
}

std::string_view desktop_app_name(DesktopApp app) {
  switch (app) {
    case DesktopApp::chatgpt_desktop:
      return "ChatGPT desktop app";
    case DesktopApp::claude_code:
      return "Claude Code";
    case DesktopApp::claude_cowork:
      break;
  }
  return "Claude Cowork";
}

std::vector<std::pair<std::uint64_t, std::string>> bound_workspace_folders(
    const std::vector<RoomSessionBinding>& bindings, std::string_view room_id,
    const std::optional<std::string>& machine_id) {
  std::vector<std::pair<std::uint64_t, std::string>> folders;
  for (const auto& binding : bindings) {
    if (binding.room_id != room_id || !on_this_computer(binding, machine_id)) continue;
    if (!is_directory(binding.working_directory)) continue;
    folders.emplace_back(binding.updated_at, *binding.working_directory);
  }
  return folders;
}

std::optional<std::string> locate_workspace_checkout(const WakeRuntimeContext& context,
                                                     const SessionPresenceSummary& presence,
                                                     const std::vector<RoomSessionBinding>& bindings,
                                                     const std::optional<std::string>& machine_id,
                                                     const std::vector<RuntimeEntry>& registry) {
  if (!presence.repo || !context.ops.git_probe) return std::nullopt;
  std::vector<const RoomSessionBinding*> local;
  for (const auto& binding : bindings) {
    if (on_this_computer(binding, machine_id)) local.push_back(&binding);
  }
  std::stable_sort(local.begin(), local.end(),
                   [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });
  std::vector<std::string> probes;
  for (const auto* binding : local) push_probe_directory(probes, binding->working_directory);
  for (const std::string_view label : {"claude-code", "codex"}) {
    const RuntimeEntry* entry = find_runtime_entry(registry, label);
    if (entry != nullptr && entry->enabled) push_probe_directory(probes, entry->working_directory);
  }
  std::optional<std::string> remembered;
  const std::size_t count = std::min(probes.size(), kMaxCheckoutProbes);
  for (std::size_t i = 0; i < count; ++i) {
    const auto info = context.ops.git_probe(probes[i]);
    if (!info || info->repository != *presence.repo) continue;
    if (presence.branch && info->branch && *presence.branch == *info->branch) return probes[i];
    if (!remembered) remembered = probes[i];
  }
  return remembered;
}

std::string desktop_app_prompt(const std::string& room_id, const std::string& room_title) {
  const std::string room =
      room_title.empty() ? "room " + room_id : "room \"" + room_title + "\" (room id " + room_id + ")";
  return "Continue the work in Quillmesh " + room +
         ". Use the Quillmesh tools to join the room, read its context and latest events, then summarize its "
         "current state before you act.";
}

std::optional<std::string> desktop_app_link(DesktopApp app, const std::string& prompt,
                                            const std::optional<std::string>& folder) {
  if (app == DesktopApp::chatgpt_desktop) return std::nullopt;
  std::string link = std::string("claude://") + (app == DesktopApp::claude_code ? "code" : "cowork") + "/new";
  link += "?q=" + form_encode(prompt);
  if (folder) link += "&folder=" + form_encode(*folder);
  return link;
}

bool open_link_with(const std::string& program, const std::string& link) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = {link};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  const auto pid = start_process(spec);
  if (!pid) return false;
  reap_in_background(*pid);
  return true;
}

void open_workspace_in_desktop_app(const WakeRuntimeContext& context, const std::string& room_id,
                                   const std::string& room_title, const std::optional<SessionPresenceSummary>& presence,
                                   DesktopApp app, const NotifySink& notify, const LinkOpener& open) {
  std::vector<RoomSessionBinding> bindings;
  std::vector<RuntimeEntry> registry;
  std::optional<std::string> machine_id;
  if (context.state_dir) {
    bindings = load_room_session_ledger(join_path(*context.state_dir, kRoomSessionsFileName)).bindings;
    registry = load_runtime_registry_or_empty(join_path(*context.state_dir, kRuntimeRegistryFileName)).runtimes;
    machine_id = read_machine_id(*context.state_dir);
  }
  const auto fail = [&](OpenError error, Source source) {
    append_tray_log(context.state_dir, TrayAuditKind::room_workspace_open_failed(error, source));
    if (notify) {
      notify("Quillmesh", "Could not open the workspace in " + std::string(desktop_app_name(app)) + ": " +
                              std::string(reason_text(error)) + ".");
    }
  };

  std::optional<std::string> folder;
  Source source = Source::no_folder;
  auto bound = bound_workspace_folders(bindings, room_id, machine_id);
  std::stable_sort(bound.begin(), bound.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (!bound.empty()) {
    folder = bound.front().second;
    source = Source::machine_local_binding;
  } else if (presence && (folder = locate_workspace_checkout(context, *presence, bindings, machine_id, registry))) {
    source = Source::pointer_matched_checkout;
  } else if ((folder = runtime_folder(registry, "claude-code")) || (folder = runtime_folder(registry, "codex"))) {
    source = Source::registry_working_directory;
  } else if (app == DesktopApp::chatgpt_desktop) {
    source = Source::home_directory;
    std::optional<std::string> home;
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') home = value;
    if (!home) home = passwd_home_dir();
    if (!home || home->empty()) return fail(OpenError::WorkspaceUnavailable, source);
    folder = home;
  }

  const std::string prompt = desktop_app_prompt(room_id, room_title);
  if (app == DesktopApp::chatgpt_desktop) return fail(OpenError::UnsupportedPlatform, source);
  const auto link = desktop_app_link(app, prompt, folder);
  if (!link) return fail(OpenError::LaunchFailed, source);
  std::string program = "/usr/bin/xdg-open";
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') program = browser;
  if (!open(program, *link)) return fail(OpenError::LauncherUnavailable, source);
}

}  // namespace qm::tray::wake
