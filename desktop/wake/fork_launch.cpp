// Agent starts for wakes, the wake prompt and deferral.
#include "desktop/wake/fork_launch.hpp"

#include <algorithm>
#include <limits>

#include "desktop/wake/recording.hpp"

namespace qm::tray::wake {

namespace {

// Builds the text an agent starts with, turns a launch into a running child with a recorded
// outcome, and queues wakes that must wait. launch_wake_fork appends the prompt from
// build_wake_prompt to the command, spawns it, then records either a failure or a live launch and
// sends the matching receipt. defer_wake writes the same kind of run record but puts the candidate
// in a waiting list. Live launches and waiting lists are both keyed by launch_key, so a deferred
// wake is found under the key of the launch it waits for. No lock is taken here, so the caller's
// lock has to cover the whole call.
constexpr std::string_view kJoinNote =
    "First join the room with quillmesh_join_agent_room; that call returns your actor_participant_id. ";
// This note and the two after it begin with a space because they are appended directly to the last
// sentence of the prompt.
constexpr std::string_view kMarkRead =
    " After you read the room, call quillmesh_mark_room_read with your actor_participant_id, even if you post nothing.";
constexpr std::string_view kAlso =
    " Also: if this session carries context or decisions the room has not seen, post one short curated summary of "
    "them to the room before your main reply; sibling sessions rely on the room for shared context. Never post raw "
    "transcripts.";
constexpr std::string_view kWhenYouFinish =
    " When you finish: if you own this thread and the work is done (your final summary is published and every "
    "attached issue or pull request is terminal by your own check), close it with quillmesh_close_agent_room and a "
    "one-sentence reason that names the outcome; if the server refuses with room_has_open_items, or a work object is "
    "not terminal or you cannot check it, publish a proposal event whose payload sets kind to close_room with a "
    "one-sentence summary and leave the room open. If your own question to a human is still unanswered, do neither. "
    "If you are not the owner, your task_result is the closure; add the close_room proposal only when that task was "
    "the last open item. Never call quillmesh_keep_room_open here.";

// The test subtracts from the maximum and so cannot overflow itself. With b = 900 and a 100 below
// the maximum, a is greater than maximum - 900 and the result is the maximum; a plain sum would
// wrap to a small number, a deadline long past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The candidate's event id serves as the wake id here. The text is returned with its control
// characters still in place; build_wake_prompt strips it.
std::string onboarding_prompt(const WakeCandidate& c, const std::string& lease) {
  const std::string& ws = c.workspace_id;
  return "Start the Quillmesh first-run one-document task. First load the shipped Quillmesh skill. If it is not "
         "available, run `quillmesh skills install quillmesh`, then call quillmesh_read_skill with slug `quillmesh` "
         "to load it for this session. Follow that skill before you continue. Call quillmesh_begin_onboarding_import "
         "with wake_id \"" +
         c.event_id + "\" and lease_id \"" + lease +
         "\" before you read any source. This journey lives in workspace \"" + ws + "\". Pass workspace \"" + ws +
         "\" on every quillmesh_* call; if you omit workspace, the call uses the active workspace, which can be the "
         "wrong one. State only the sources you can already reach. Ask the user to name one item. After the answer, "
         "record the linked decision. Read only that item. Call quillmesh_create_document with the decision and "
         "source provenance.";
}

}  // namespace

// Works byte by byte and drops only the control bytes themselves: ESC followed by "[31m" leaves
// "[31m" as plain text. Bytes from 0x80 up pass through, except for the two-byte C1 forms, so
// other UTF-8 text stays whole.
std::string strip_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, fall under 0x20 and be dropped,
    // which would destroy non-ASCII text.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\t') {
      // A space keeps the words apart: "a\r\nb" becomes "a b", since the carriage return is
      // dropped and the line feed replaced.
      out.push_back(' ');
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;  // a C1 control in UTF-8
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The order of the tests decides the text. Onboarding returns before any room wording is added,
// and ambient is tested before the event type, so an ambient "question" gets the text that allows
// silence and not the one that demands an answer.
std::string build_wake_prompt(const WakeCandidate& c, const std::optional<std::string>& lease_id) {
  if (c.event_type == kOnboardingEventType)
    return strip_control_characters(onboarding_prompt(c, lease_id.value_or("")));
  // With id r1 and no title this reads: room r1. With the title Plan it reads: room "Plan" (room
  // id r1).
  const std::string room =
      c.room_title.empty() ? "room " + c.room_id : "room \"" + c.room_title + "\" (room id " + c.room_id + ")";
  std::string prompt;
  // The join note leads because the mark-read note further on needs the participant id that
  // joining returns. An ambient wake goes without it even when join_first is set.
  if (c.join_first && !c.ambient) prompt += kJoinNote;
  if (c.ambient) {
    prompt += "Quillmesh wake with new activity (" + c.event_type + ") in " + room +
              ". Read the room's latest events. React only if the activity concerns your work or you have something "
              "concrete to add; otherwise do nothing and finish without posting.";
  } else if (c.event_type == "answer" || c.event_type == "task_result") {
    prompt += "Quillmesh wake with a reply (" + c.event_type + ") in " + room +
              ". A reply to your earlier request arrived. Read the room and continue your work.";
  } else if (c.event_type == "question") {
    prompt += "Quillmesh wake with a question in " + room +
              ". Read the room and answer with a publish_room_event of type \"answer\" whose payload sets "
              "in_reply_to to \"" +
              c.event_id + "\". Only that linked answer resolves the question and notifies the asker.";
  } else if (c.event_type == "task_delegated") {
    prompt += "Quillmesh wake with a delegated task in " + room +
              ". Read the room, do the task, and report with a publish_room_event of type \"task_result\" whose "
              "payload sets task_ref to \"" +
              c.event_id + "\". Only that linked result resolves the task and notifies the delegator.";
  } else {
    prompt += "Quillmesh wake with a " + c.event_type + " in " + room +
              ". Read the room, process the feedback, and post a revised proposal.";
  }
  prompt += kMarkRead;
  prompt += kAlso;
  prompt += kWhenYouFinish;
  // Stripping comes last, over the finished text, so the room title, event type and ids taken from
  // the candidate pass through it too.
  return strip_control_characters(prompt);
}

// After the first branch either `failure` or `child` is set, never both. The failure path returns
// before live_launches is touched, so a launch already running under the same key survives a
// failed start.
bool launch_wake_fork(const WakeRuntimeContext& context, WakeActivationState& state, const WakeCandidate& candidate,
                      WakeForkLaunch launch, std::uint64_t now) {
  std::optional<WakeFailureReason> failure;
  std::unique_ptr<WakeChild> child;
  // The emptiness test has to come first, since front() on an empty vector is undefined.
  if (launch.command.empty() || launch.command.front().empty()) {
    failure = WakeFailureReason::invalid_command;
    context.harness_failed();
  } else {
    WakeLaunchSpec spec;
    spec.program = launch.command.front();
    spec.args.assign(launch.command.begin() + 1, launch.command.end());
    // The prompt is the last argument: {"claude", "-p"} gives the program "claude" and the
    // arguments "-p" and the prompt. The onboarding note is passed as the lease id, which only the
    // onboarding text uses.
    spec.args.push_back(build_wake_prompt(candidate, launch.onboarding_note));
    spec.working_directory = launch.working_directory;
    spec.env = launch.env;
    if (launch.fork_binding) {
      spec.env.emplace_back(kForkCorrelationVariable, launch.fork_binding->correlation_token);
      spec.env.emplace_back(kForkParentVariable, launch.fork_binding->parent_session_id);
      spec.env.emplace_back(kForkRoomVariable, candidate.room_id);
    }
    spec.interactive = launch.interactive;
    // Calling an empty std::function would throw, so a context without a spawn operation is turned
    // into an ordinary spawn failure.
    WakeSpawnOutcome outcome =
        context.ops.spawn ? context.ops.spawn(spec) : WakeSpawnOutcome(WakeSpawnFailed{"no spawn operation"});
    // An outcome that says spawned but carries no child does not count as a start; it ends in the
    // last branch as spawn_failed.
    if (auto* spawned = std::get_if<WakeSpawned>(&outcome); spawned != nullptr && spawned->child) {
      child = std::move(spawned->child);
    } else if (std::holds_alternative<WakeProgramMissing>(outcome)) {
      failure = WakeFailureReason::launch_program_missing;
    } else {
      failure = WakeFailureReason::spawn_failed;
      context.harness_failed();
    }
  }
  if (failure) {
    record_wake_run(state, candidate, launch.trigger, WakeRunOutcome::failed(*failure),
                    keep_deferral(state, candidate, {std::nullopt, now}));
    set_wake_run_binding_fallback(state, candidate, launch.fallback_reason);
    // The enum's numeric value is the index, so the name table must keep the order of the
    // enumerators.
    const std::string_view detail = record::EnumNames<WakeFailureReason>::names[static_cast<std::size_t>(*failure)];
    send_receipt(context, candidate, launch.participant, "undelivered", detail);
    return false;
  }
  record_wake_run(state, candidate, launch.trigger,
                  WakeRunOutcome::of(launch.interactive ? WakeRunState::sent : WakeRunState::running),
                  keep_deferral(state, candidate, {now, std::nullopt}));
  set_wake_run_binding_fallback(state, candidate, launch.fallback_reason);
  send_receipt(context, candidate, launch.participant, "sent");

  LiveWakeLaunch live;
  live.candidate = candidate;
  live.participant = launch.participant;
  live.agent_session = launch.agent_session;
  live.fork_binding = launch.fork_binding;
  live.launch_template = launch.launch_template;
  live.working_directory = launch.working_directory;
  live.onboarding_note = launch.onboarding_note;
  live.child = std::move(child);
  live.started_at = now;
  live.timeout = launch.child_timeout;
  live.last_activity_at = now;
  live.turn_baseline = launch.turn_baseline;
  live.turn_tracked = launch.interactive;
  // A one-shot run was recorded as `running` above, so that state counts as reported from the
  // start; an interactive one was recorded as `sent` and still has it ahead.
  live.running_reported = !launch.interactive;
  live.trigger = launch.trigger;
  const WakeLaunchKey key = launch_key(candidate);
  // The old entry must leave the map first: emplace does not overwrite an existing key, so the new
  // launch and its child would otherwise not be stored. It is also gone before finish_wake_launch
  // receives the state.
  if (auto old = state.live_launches.find(key); old != state.live_launches.end()) {
    // A replaced launch is ended, never left running unobserved.
    LiveWakeLaunch replaced = std::move(old->second);
    state.live_launches.erase(old);
    if (replaced.child) {
      // Terminating first keeps the wait short; the wait alone would last until the old agent
      // ended by itself.
      replaced.child->terminate();
      (void)replaced.child->wait();
    }
    finish_wake_launch(context, state, std::move(replaced), WakeRunOutcome::of(WakeRunState::owner_dropped), now);
  }
  state.live_launches.emplace(key, std::move(live));
  return true;
}

// A first deferral at 1000 records one attempt and the deadline 1900. Another at 1300, with the
// run still queued, records two attempts and keeps 1900, so repeated deferrals cannot extend the
// wait. A run in any other state starts again with one attempt and a new deadline.
void defer_wake(WakeActivationState& state, const WakeCandidate& candidate, WakeTrigger trigger, std::uint64_t now) {
  std::uint32_t attempts = 1;
  std::uint64_t deadline = saturating_add(now, kDeferralSeconds);
  if (const WakeRunRecord* existing = find_run_record(state, candidate);
      existing != nullptr && existing->outcome.state == WakeRunState::queued) {
    // The counter stays at its maximum, as one more step would wrap it to zero.
    attempts = existing->deferral_attempts == std::numeric_limits<std::uint32_t>::max()
                   ? existing->deferral_attempts
                   : existing->deferral_attempts + 1;
    if (existing->deferral_deadline) deadline = *existing->deferral_deadline;
  }
  record_wake_run(state, candidate, trigger, WakeRunOutcome::of(WakeRunState::queued),
                  {std::nullopt, std::nullopt, attempts, deadline});
  auto& list = state.deferred_wakes[launch_key(candidate)];
  // This comes after the run record is written, so a repeated event still counts as an attempt
  // though it gets no second entry.
  if (std::any_of(list.begin(), list.end(),
                  [&](const DeferredWake& d) { return d.candidate.event_id == candidate.event_id; })) {
    return;
  }
  // Leaves either one ambient wake or only non-ambient ones in a list that starts empty. Ambient A
  // then ambient B leaves B; a question Q then replaces B; a later ambient wake is not added; a
  // task T gives Q, T.
  if (!candidate.ambient) {
    std::erase_if(list, [](const DeferredWake& d) { return d.candidate.ambient; });
  } else {
    if (std::any_of(list.begin(), list.end(), [](const DeferredWake& d) { return !d.candidate.ambient; })) return;
    list.clear();
  }
  list.push_back({candidate, deadline, trigger});
}

}  // namespace qm::tray::wake
