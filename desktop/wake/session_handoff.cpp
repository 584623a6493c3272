// The room session hand-off into a terminal.
#include "desktop/wake/session_handoff.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/machine_identity.hpp"
#include "desktop/wake/desktop_app.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/launch_arguments.hpp"
#include "desktop/wake/ledgers.hpp"
#include "desktop/wake/planning.hpp"
#include "desktop/wake/recording.hpp"

namespace qm::tray::wake {

namespace {

using Error = TerminalSessionError;

// Opens a room's agent session in a terminal, either resuming a bound session or starting a fresh
// one with a hand-off prompt. The room's bindings are filtered and sorted newest first, and the
// first whose session exists and can be resumed is chosen; without one, a fresh session starts and
// no ledger is written here. For a chosen session, the activation lock covers ending its
// background launches, deciding on a fork, and writing the fork record and the hold. The terminal
// starts after the lock is released, and a failed start rolls those ledger entries back.
constexpr std::uint64_t kHoldSeconds = 1800;
// A presence whose last update is older than this (45 minutes) is described as the last session,
// even when its live flag is still set.
constexpr std::uint64_t kLiveWindowSeconds = 2700;

// False for a missing or empty path and for a failing stat. stat follows symbolic links, so a link
// to a directory passes.
bool is_directory(const std::optional<std::string>& path) {
  struct stat st {};
  return path && !path->empty() && ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A time ahead of `now` gives age 0; the plain unsigned subtraction would wrap to a huge age.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Integer division drops the remainder: 7199 s gives "119 min ago", 7200 s gives "2 h ago" and
// 172800 s gives "2 days ago".
std::string age_text(std::uint64_t s) {
  if (s < 60) return "less than 1 min ago";
  if (s < 7200) return std::to_string(s / 60) + " min ago";
  if (s < 172800) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " days ago";
}

// The runtime's registry location (its entry's directory, else the home directory).
std::optional<std::string> registry_location(const WakeRuntimeContext& context,
                                             const std::vector<RuntimeEntry>& registry, std::string_view runtime) {
  if (auto spec = resolve_launch_spec(registry, runtime, context.home_dir)) return spec->working_directory;
  return context.home_dir;
}

// `command` must hold at least the program name, because its first element is read
// unconditionally; the rest become the arguments.
std::expected<void, Error> start(const TerminalLauncher& launch, const std::vector<std::string>& command,
                                 const std::string& dir, std::vector<std::pair<std::string, std::string>> env) {
  TerminalLaunchRequest request{command.front(), {command.begin() + 1, command.end()}, dir, std::move(env)};
  auto started = launch(request);
  if (started) return {};
  // A missing terminal application keeps its own error so that the user sees that text; other
  // launch failures share one.
  return std::unexpected(started.error().kind == TerminalLaunchError::Kind::not_found ? Error::TerminalMissing
                                                                                      : Error::TerminalFailed);
}

// Keeps the `kLiveSessionCap` markers used most recently.
void cap_markers(LiveSessionLedger& ledger) {
  // Loops because a ledger can be more than one marker over the cap. Among equal times,
  // min_element picks the one that stands first in the list.
  while (ledger.markers.size() > kLiveSessionCap) {
    auto oldest = std::min_element(ledger.markers.begin(), ledger.markers.end(),
                                   [](const auto& a, const auto& b) { return a.last_used_at < b.last_used_at; });
    ledger.markers.erase(oldest);
  }
}

// The session picked for resuming. After a fork, `arguments` are the fork's, while `session` still
// names the parent.
struct Chosen {
  std::string runtime;
  std::string session;
  std::vector<std::string> arguments;
  std::string directory;
};

}  // namespace

// TerminalFailed leaves the switch and shares the final text, so every path returns a string.
std::string_view terminal_session_error_text(TerminalSessionError error) {
  switch (error) {
    case Error::StateDirectoryUnavailable:
      return "the Quillmesh state directory is unavailable";
    case Error::NoInteractiveRuntime:
      return "no enabled agent runtime supports a terminal session";
    case Error::RuntimeNotInteractive:
      return "the selected agent runtime cannot open an interactive session";
    case Error::UnfinishedTurn:
      return "the saved session has an unfinished turn and cannot be forked yet";
    case Error::SessionOpenCannotFork:
      return "the saved session is already open and this runtime cannot fork it";
    case Error::ForkNotRecorded:
      return "the session fork could not be recorded";
    case Error::AlreadyOpening:
      return "a terminal session is already opening";
    case Error::HoldNotRecorded:
      return "the session hold could not be recorded";
    case Error::TerminalMissing:
      return "no terminal application was found";
    case Error::TerminalFailed:
      break;
  }
  return "the terminal session failed to start";
}

// The hermes and opencode lists end in an option, so the prompt appended by the caller must follow
// directly as the next element. The function also serves as the test for whether a runtime can
// open a terminal session at all.
std::optional<std::vector<std::string>> interactive_session_arguments(std::string_view runtime_label) {
  if (runtime_label == "claude-code") return std::vector<std::string>{"claude"};
  if (runtime_label == "codex") return std::vector<std::string>{"codex", "--sandbox", "workspace-write"};
  if (runtime_label == "grok") return std::vector<std::string>{"grok"};
  if (runtime_label == "hermes") return std::vector<std::string>{"hermes", "chat", "-q"};
  if (runtime_label == "opencode") return std::vector<std::string>{"opencode", "--prompt"};
  return std::nullopt;
}

std::string handoff_prompt(const std::string& room_id, const std::string& room_title,
                           const std::optional<SessionPresenceSummary>& presence, std::uint64_t now) {
  // The id is included even when there is a title: title "Docs" with id r1 gives: room "Docs"
  // (room id r1).
  const std::string room =
      room_title.empty() ? "room " + room_id : "room \"" + room_title + "\" (room id " + room_id + ")";
  std::string prompt = "Quillmesh session handoff for " + room +
                       ". The human opened this terminal from the tray to work on that room with you. Join the room "
                       "with quillmesh_join_agent_room, read its context and latest events, then give the human a "
                       "short summary of where the room stands and wait for their direction.";
  prompt +=
      " Also: if this session carries context or decisions the room has not seen, post one short curated summary of "
      "them to the room before your main reply; sibling sessions rely on the room for shared context. Never post raw "
      "transcripts.";
  // The title is already part of the text here, so this early return has to strip control
  // characters too.
  if (!presence) return strip_control_characters(prompt);
  const SessionPresenceSummary& p = *presence;
  // Freshness uses `updated_at`, while the age shown below uses `last_activity_at`. A session that
  // still reports but has been idle for 7200 s therefore reads as live now, with "2 h ago".
  const bool live_now = p.live && since(now, p.updated_at) <= kLiveWindowSeconds;
  prompt += (live_now ? " Live session now: " : " Last live session: ") + p.machine_label;
  // Branch and commit are added only beside a repository, for example "laptop, app @ main
  // (abc123), 5 min ago."
  if (p.repo) {
    prompt += ", " + *p.repo;
    if (p.branch) prompt += " @ " + *p.branch;
    if (p.head_sha) prompt += " (" + *p.head_sha + ")";
  }
  prompt += ", " + age_text(since(now, p.last_activity_at)) + ".";
  // The checkout instruction speaks of "that branch", so it needs both names; a commit alone does
  // not count.
  const bool checkout_known = p.repo && p.branch;
  if (live_now && checkout_known) {
    prompt +=
        " Check out that branch before you act and coordinate through the room; that session is still running "
        "on " +
        p.machine_label + ", and its transcript is not available here.";
  } else if (live_now) {
    prompt += " Coordinate through the room; that session is still running on " + p.machine_label +
              ", and its transcript is not available here.";
  } else if (checkout_known) {
    prompt += " Check out that branch before you act; do not assume the transcript of that session is available here.";
  } else {
    prompt += " Do not assume the transcript of that session is available here.";
  }
  // Titles and presence texts come from the service: no control characters reach the agent.
  return strip_control_characters(prompt);
}

std::expected<OpenedTerminalSession, TerminalSessionError> open_room_session_in_terminal(
    const WakeRuntimeContext& context, const std::string& room_id, const std::string& room_title,
    const RoomSessionRequest& request, const std::optional<SessionPresenceSummary>& presence,
    const TerminalLauncher& launch) {
  // exchange sets the flag and returns its old value in one atomic step, so only one of two
  // simultaneous calls goes on. The other returns before the guard below exists and thus leaves
  // the first call's flag set.
  if (context.terminal_opening->exchange(true)) return std::unexpected(Error::AlreadyOpening);
  struct ClearFlag {
    std::atomic<bool>& flag;
    // Clears the flag on each later return, including the error paths.
    ~ClearFlag() { flag.store(false); }
  } clear{*context.terminal_opening};
  if (!context.state_dir || !context.activation) return std::unexpected(Error::StateDirectoryUnavailable);
  const std::string& dir = *context.state_dir;
  const std::vector<RuntimeEntry> registry =
      load_runtime_registry_or_empty(join_path(dir, kRuntimeRegistryFileName)).runtimes;
  const RoomSessionLedger sessions = load_room_session_ledger(join_path(dir, kRoomSessionsFileName));
  const std::string forks_path = join_path(dir, kWakeForksFileName);
  const WakeForkLedger forks = load_wake_fork_ledger(forks_path);
  const std::optional<std::string> machine_id = read_machine_id(dir);
  // One clock reading serves all age checks and ledger stamps of this call, so they agree with
  // each other.
  const std::uint64_t now = context.now();
  using Kind = RoomSessionRequest::Kind;

  // An open request names no runtime to check. The other kinds need one that is known, usable in
  // the registry and able to run interactively.
  if (request.kind != Kind::open &&
      (!is_known_runtime(request.runtime_label) || !is_usable_runtime(registry, request.runtime_label) ||
       !interactive_session_arguments(request.runtime_label))) {
    return std::unexpected(Error::RuntimeNotInteractive);
  }

  // The pointers refer into `sessions.bindings`, which must stay unchanged while they are in use.
  std::vector<const RoomSessionBinding*> candidates;
  for (const auto& binding : sessions.bindings) {
    if (binding.room_id != room_id) continue;
    // A binding without a machine id is accepted. One with an id must match this computer's, so
    // when the local id cannot be read, such bindings are skipped.
    if (binding.machine_id && binding.machine_id != machine_id) continue;
    if (!is_usable_runtime(registry, binding.runtime_label)) continue;
    if (request.kind != Kind::open && binding.runtime_label != request.runtime_label) continue;
    candidates.push_back(&binding);
  }
  // Newest first; bindings with equal times keep their ledger order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return a->updated_at > b->updated_at; });

  std::optional<std::string> binding_dir;
  std::optional<Chosen> chosen;
  // A start_new request skips this loop, so it also gets no directory from earlier bindings.
  if (request.kind != Kind::start_new) {
    for (const RoomSessionBinding* binding : candidates) {
      // Remembers the newest binding directory that still exists even if that binding's session
      // turns out not to be resumable; a fresh session can then start there.
      if (!binding_dir && is_directory(binding->working_directory)) binding_dir = binding->working_directory;
      const auto session = choose_resume_session(*binding, forks.records, room_id);
      if (!session || !context.ops.session_exists || !context.ops.session_exists(binding->runtime_label, *session)) {
        continue;
      }
      auto arguments = resume_interactive_arguments(binding->runtime_label, *session);
      if (!arguments) continue;
      // The bound directory may have been removed since the session was saved, so the runtime's
      // registry location stands in for it.
      std::optional<std::string> directory = is_directory(binding->working_directory)
                                                 ? binding->working_directory
                                                 : registry_location(context, registry, binding->runtime_label);
      if (!directory || directory->empty()) continue;
      chosen = Chosen{binding->runtime_label, *session, std::move(*arguments), *directory};
      break;
    }
  }

  // A resume request also lands here when none of its sessions can be resumed, and gets a fresh
  // session of the same runtime.
  if (!chosen) {
    // A local checkout of the repository the room's presence reports comes first.
    const std::optional<std::string> checkout =
        presence ? locate_workspace_checkout(context, *presence, sessions.bindings, machine_id, registry)
                 : std::nullopt;
    // An open request prefers claude-code and then codex; other runtimes start fresh only when the
    // request names them.
    const std::vector<std::string> runtimes = request.kind == Kind::open
                                                  ? std::vector<std::string>{"claude-code", "codex"}
                                                  : std::vector<std::string>{request.runtime_label};
    for (const auto& runtime : runtimes) {
      if (!is_usable_runtime(registry, runtime)) continue;
      auto arguments = interactive_session_arguments(runtime);
      if (!arguments) continue;
      std::optional<std::string> directory = checkout      ? checkout
                                             : binding_dir ? binding_dir
                                                           : registry_location(context, registry, runtime);
      if (!directory || directory->empty()) continue;
      arguments->push_back(handoff_prompt(room_id, room_title, presence, now));
      // Only an unusable runtime or a missing directory moves on to the next runtime. A failed
      // launch ends the call with its error.
      if (auto started = start(launch, *arguments, *directory, {}); !started) return std::unexpected(started.error());
      return OpenedTerminalSession{runtime, false, false};
    }
    return std::unexpected(Error::NoInteractiveRuntime);
  }

  const std::string live_path = join_path(dir, kLiveSessionsFileName);
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<WakeForkLedger> forks_before;  // set when a fork record was written
  // The session the hold will cover: the chosen one, the new id of a fork, or none when the agent
  // picks the fork's id itself.
  std::optional<std::string> hold_id = chosen->session;
  std::optional<LiveSessionMarker> marker_before;
  bool forked = false;
  {
    // The activation tick takes the same lock, so it cannot settle or relaunch wakes while the
    // session changes hands. The block ends before the terminal starts, which keeps a slow launch
    // from blocking the tick.
    auto guard = context.activation->lock();
    if (!guard) return std::unexpected(Error::TerminalFailed);
    WakeActivationState& state = **guard;
    bool yielded = false;
    for (auto it = state.live_launches.begin(); it != state.live_launches.end();) {
      if (it->second.agent_session != chosen->session || it->first.target_runtime != chosen->runtime) {
        ++it;
        continue;
      }
      // Moved out first because erase destroys the entry. The child is ended and waited for before
      // the terminal resumes the same session, so the two do not run it side by side.
      LiveWakeLaunch taken = std::move(it->second);
      it = state.live_launches.erase(it);
      if (taken.child) {
        taken.child->terminate();
        (void)taken.child->wait();
      }
      finish_wake_launch(context, state, std::move(taken), WakeRunOutcome::of(WakeRunState::yielded), now);
      yielded = true;
    }
    if (yielded) (void)write_wake_run_ledger(state, context);

    const LiveSessionLedger live = load_live_session_ledger(live_path);
    const LiveSessionMarker* marker = find_live_session_marker(live, chosen->session, chosen->runtime);
    // A marker counts as in use up to and including 1800 s after its last use, unless its pid
    // belongs to a dead process. Without a pid, time alone decides, so resuming a session again
    // shortly after its hold was placed forks it. After a yield, the marker is ignored because the
    // wake that used the session has just been ended.
    forked = !yielded && marker != nullptr && since(now, marker->last_used_at) <= kHoldSeconds &&
             (!marker->pid || context.process_alive(*marker->pid));
    if (forked) {
      const std::string new_id = context.ops.new_uuid ? context.ops.new_uuid() : std::string();
      auto fork = fork_session_arguments(chosen->runtime, chosen->session, new_id);
      if (!fork) return std::unexpected(Error::SessionOpenCannotFork);
      // codex forks a session in the middle of a turn; claude-code cannot.
      if (marker->submitted_turns > marker->completed_turns && !fork->agent_assigns_session_id) {
        return std::unexpected(Error::UnfinishedTurn);
      }
      // The id of such a fork is unknown until the agent runs, so neither a record nor a hold can
      // be written now. The environment carries a correlation id, the parent session and the room
      // instead.
      if (fork->agent_assigns_session_id) {
        env = {{std::string(kForkCorrelationVariable), new_id},
               {std::string(kForkParentVariable), chosen->session},
               {std::string(kForkRoomVariable), room_id}};
        hold_id.reset();
      } else {
        // Copied inside the update, so it is the ledger as it stood just before the new record,
        // not the earlier read in `forks`.
        WakeForkLedger before;
        auto saved = update_wake_fork_ledger(forks_path, [&](WakeForkLedger& ledger) {
          before = ledger;
          upsert_tray_wake_fork(ledger, new_id, chosen->session, room_id, chosen->runtime, now);
        });
        if (!saved) return std::unexpected(Error::ForkNotRecorded);
        forks_before = std::move(before);
        hold_id = new_id;
      }
      chosen->arguments = std::move(fork->arguments);
    }
    if (hold_id) {
      auto held = update_live_session_ledger(live_path, [&](LiveSessionLedger& ledger) {
        auto it = std::find_if(ledger.markers.begin(), ledger.markers.end(), [&](const LiveSessionMarker& m) {
          return m.session_id == *hold_id && m.runtime_label == chosen->runtime;
        });
        if (it != ledger.markers.end()) {
          marker_before = *it;
          // The terminal's agent has no known pid yet. The rollback below relies on this: a hold
          // without a pid is still unclaimed and may be removed.
          it->pid.reset();
          it->opened_at = now;
          it->last_used_at = now;
        } else {
          ledger.markers.push_back({*hold_id, chosen->runtime, std::nullopt, now, now, 0, 0});
        }
        cap_markers(ledger);
      });
      if (!held) {
        // The fork will not start, so its record is taken back. Wakes that yielded above stay
        // ended.
        if (forks_before) (void)save_wake_fork_ledger(forks_path, *forks_before);
        return std::unexpected(Error::HoldNotRecorded);
      }
    }
  }

  if (auto started = start(launch, chosen->arguments, chosen->directory, std::move(env)); !started) {
    if (hold_id) {
      (void)update_live_session_ledger(live_path, [&](LiveSessionLedger& ledger) {
        const auto* now_marker = find_live_session_marker(ledger, *hold_id, chosen->runtime);
        // A marker that an agent has claimed meanwhile (it has a pid) stays.
        if (now_marker == nullptr || now_marker->pid) return;
        std::erase_if(ledger.markers, [&](const LiveSessionMarker& m) {
          return m.session_id == *hold_id && m.runtime_label == chosen->runtime;
        });
        // Puts back the marker that the hold overwrote, with its earlier pid and times.
        if (marker_before) ledger.markers.push_back(*marker_before);
      });
    }
    if (forks_before) (void)save_wake_fork_ledger(forks_path, *forks_before);
    return std::unexpected(started.error());
  }
  return OpenedTerminalSession{chosen->runtime, true, forked};
}

}  // namespace qm::tray::wake
