// Presence publishing.
#include "core/agents/presence_publish.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/state/machine_identity.hpp"

namespace qm {
namespace {

// Runs one round of presence publishing: it reads the ledgers, picks candidate states, probes
// their directories with git, sends what is due and saves the outcome. Cheap checks come first, so
// git is not started during a backoff or for candidates reported moments ago. Every git query goes
// through `run_git_probe`, which turns a failure into an absent value; a report then goes out with
// nulls instead of being dropped. The in-memory ledger is updated after each send and consulted
// before the next.
std::optional<std::string> trimmed_output(const std::string& dir, const std::vector<std::string>& args) {
  auto out = run_git_probe(dir, args);
  if (!out) return std::nullopt;
  return std::string(trim_unicode_whitespace(*out));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Gives the first 12 digits in lower case, so a full 40-digit id becomes 12. Fewer than 7
// characters or anything but hex digits gives none. `is_hex` accepts lower case only, so the
// lowering must come first.
std::optional<std::string> short_sha(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.size() > 12) text.resize(12);
  if (text.size() < 7 || !std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
  return text;
}

// Counts non-blank lines, which for the porcelain status is one per changed path. Empty text gives
// 0, and a last line without a newline still counts.
std::optional<std::uint32_t> dirty_count(std::string_view text) {
  std::uint32_t count = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!trim_unicode_whitespace(line).empty()) ++count;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return count;
}

// The name of the top-level directory `top`, when it is a plain component.
std::optional<std::string> top_level_name(std::string_view top) {
  while (top.size() > 1 && top.back() == '/') top.remove_suffix(1);
  // For the root directory "/" the name after the slash is empty, so there is no name to report.
  const std::size_t slash = top.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? top : top.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name)) return std::nullopt;
  return repository_name(name);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::uint64_t age(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Uses the same latest-activity rule as `collect_presence_states`, here as the sort key for the
// candidates.
std::uint64_t activity(const PresenceState& s) {
  return s.last_active ? std::max(*s.last_active, s.updated_at) : s.updated_at;
}

const PresencePublishEntry* find_entry(const PresencePublishLedger& ledger, const PresenceState& s) {
  for (const PresencePublishEntry& e : ledger.entries) {
    if (e.room_id == s.room_id && e.participant_id == s.participant_id) return &e;
  }
  return nullptr;
}

}  // namespace

// Gives the output untrimmed, with bytes that are not UTF-8 replaced. None covers a git that
// cannot be started, times out or exits with an error, so callers cannot tell these apart.
std::optional<std::string> run_git_probe(const std::string& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  // Turning off `core.fsmonitor` keeps a query from using a file system monitor that the
  // repository configures. `-C` makes git work in `dir` without changing this process's own
  // directory.
  spec.args = {"-c", "core.fsmonitor=false", "-C", dir};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::vector<std::string> env = current_environment();
  // Inherited settings are removed first, so that each variable appears once with the value added
  // below. With optional locks off, a status query does not take the index lock to write back a
  // refreshed index and get in the way of the user's own git commands. With prompts off, git does
  // not wait for credentials on the terminal.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("GIT_OPTIONAL_LOCKS=") || e.starts_with("GIT_TERMINAL_PROMPT=");
  });
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  spec.env = std::move(env);
  spec.capture_stderr = false;
  // A git that does not answer (a hung network file system, a lock) gives
  // nothing rather than holding its caller.
  spec.timeout = std::chrono::seconds(5);
  const auto result = run_process(spec);
  if (!result || !result->success()) return std::nullopt;
  return lossy_utf8(result->out);
}

namespace {

// The repository name and branch of `dir` into `probe`, in three queries;
// false outside a repository.
bool probe_name_and_branch(const std::string& dir, GitProbe& probe) {
  struct stat st {};
  // Spares starting git for a recorded directory that has since been removed or is not a
  // directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const auto top = trimmed_output(dir, {"rev-parse", "--show-toplevel"});
  if (!top) return false;
  if (auto origin = run_git_probe(dir, {"remote", "get-url", "origin"})) probe.repo = repository_name(*origin);
  // Steps in both when there is no origin and when its address yields no acceptable name.
  if (!probe.repo) probe.repo = top_level_name(*top);
  // On a detached head git prints the literal "HEAD" instead of a branch name, so the branch is
  // left absent.
  if (auto branch = trimmed_output(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
      branch && !branch->empty() && *branch != "HEAD") {
    probe.branch = std::move(*branch);
  }
  return true;
}

}  // namespace

// Leaves `head_sha` and `dirty_files` absent and saves their two queries, of which the status can
// be slow in a large checkout.
GitProbe probe_git_checkout_name(const std::string& dir) {
  GitProbe probe;
  (void)probe_name_and_branch(dir, probe);
  return probe;
}

GitProbe probe_git(const std::string& dir) {
  GitProbe probe;
  // Outside a repository the remaining queries would fail as well, so the empty probe is returned
  // at once.
  if (!probe_name_and_branch(dir, probe)) return probe;
  if (auto head = trimmed_output(dir, {"rev-parse", "HEAD"})) probe.head_sha = short_sha(std::move(*head));
  // Untracked files are left out, which also spares git the search for them. A failed query leaves
  // the count absent, while a clean tree gives 0.
  if (auto status = run_git_probe(dir, {"status", "--porcelain", "--untracked-files=no"})) {
    probe.dirty_files = dirty_count(*status);
  }
  return probe;
}

// Whole seconds in UTC: 0 gives "1970-01-01T00:00:00Z".
std::string rfc3339_utc(std::uint64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

// Absent values are written as explicit nulls, so the keys are present in every report.
// `last_turn_at` is not part of the fingerprint, so new activity alone does not make a state count
// as changed.
std::string presence_tool_arguments(const PresenceState& state, const PresenceValues& values) {
  json::Object presence;
  presence.push_back("live", json::Value(values.live));
  presence.push_back("machine_label", json::Value(values.machine_label));
  presence.push_back("repo", optional_text(values.repo));
  presence.push_back("branch", optional_text(values.branch));
  presence.push_back("head_sha", optional_text(values.head_sha));
  presence.push_back("dirty_files", values.dirty_files ? json::Value(*values.dirty_files) : json::Value(nullptr));
  presence.push_back("last_turn_at",
                     state.last_active ? json::Value(rfc3339_utc(*state.last_active)) : json::Value(nullptr));
  json::Object args;
  args.push_back("room_id", json::Value(state.room_id));
  args.push_back("target_participant_id", json::Value(state.participant_id));
  args.push_back("presence", json::Value(std::move(presence)));
  return json::write_compact(json::Value(std::move(args)));
}

// Counts in `run` what was sent and what was held back. A failed send or a failed final save is
// reported through `run.failure`, and `published` still holds the sends that succeeded before it.
PresencePublishRun publish_presence(const std::string& state_dir, std::uint64_t now, const PresenceSender& send,
                                    const std::function<std::string()>& machine_label) {
  PresencePublishRun run;
  const std::string ledger_path = join_path(state_dir, kPresencePublishedFileName);
  PresencePublishLedger ledger = load_presence_publish_ledger(ledger_path);
  // Returns before the other ledgers are read, and leaves the ledger file as it is.
  if (presence_publishing_paused(ledger, now)) {
    run.paused = true;
    return run;
  }
  const RoomSessionLedger rooms = load_room_session_ledger(join_path(state_dir, kRoomSessionsFileName));
  const LiveSessionLedger sessions = load_live_session_ledger(join_path(state_dir, kLiveSessionsFileName));
  const std::optional<std::string> machine_id = read_machine_id(state_dir);

  std::vector<PresenceState> candidates =
      collect_presence_states(rooms.bindings, machine_id, sessions.markers, now, kPresenceLivenessWindowSeconds);
  // The most recently active come first, so the cap below cuts the least active. Room id and
  // runtime label break ties, which keeps the choice from depending on binding order unless both
  // are equal too.
  std::stable_sort(candidates.begin(), candidates.end(), [](const PresenceState& a, const PresenceState& b) {
    const std::uint64_t aa = activity(a);
    const std::uint64_t ba = activity(b);
    if (aa != ba) return aa > ba;
    if (a.room_id != b.room_id) return a.room_id < b.room_id;
    return a.runtime_label < b.runtime_label;
  });
  if (candidates.size() > kPresenceCandidateCap) candidates.resize(kPresenceCandidateCap);
  // The 60-second guard runs before any git probe, so that recently reported
  // candidates cost nothing.
  std::erase_if(candidates, [&](const PresenceState& s) {
    // A pair without an entry has not been recorded as published, so it passes on to the full
    // check.
    const PresencePublishEntry* entry = find_entry(ledger, s);
    if (entry == nullptr || age(now, entry->published_at) >= kPresenceMinResendSeconds) return false;
    ++run.skipped;
    return true;
  });

  std::optional<std::string> label;
  // Bindings often share a working directory; each distinct one is probed once per run, and its
  // reports carry the same git values.
  std::map<std::string, GitProbe> probes;
  for (const PresenceState& state : candidates) {
    // Asked for on the first remaining candidate and then reused, so a run with nothing to check
    // does not call `machine_label` at all.
    if (!label) label = machine_label();
    PresenceValues values;
    values.live = state.live;
    values.machine_label = *label;
    if (state.working_directory) {
      auto it = probes.find(*state.working_directory);
      if (it == probes.end()) it = probes.emplace(*state.working_directory, probe_git(*state.working_directory)).first;
      values.repo = it->second.repo;
      values.branch = it->second.branch;
      values.head_sha = it->second.head_sha;
      values.dirty_files = it->second.dirty_files;
    }
    const std::string fingerprint = presence_fingerprint(values);
    // Repeats the 60-second rule against the updated ledger. If two bindings share a room and
    // participant, sending the first one sets its time to `now`, and the second is skipped here
    // with an age of 0.
    if (!presence_publish_due(ledger, state.room_id, state.participant_id, fingerprint, values.live, now)) {
      ++run.skipped;
      continue;
    }
    auto sent = send(presence_tool_arguments(state, values));
    if (!sent) {
      // The first failure ends the run. The save keeps both the backoff and the entries of sends
      // that succeeded earlier in this run, so those are not repeated as new later.
      record_presence_publish_failure(ledger, now);
      (void)save_presence_publish_ledger(ledger_path, ledger);
      run.failure = "error: presence publish failed: " + sent.error();
      return run;
    }
    record_presence_published(ledger, state.room_id, state.participant_id, fingerprint, values.live, now);
    ++run.published;
  }
  // Reached also when nothing was sent. If this save fails, the reports are already out, and the
  // next run decides from the old file.
  if (auto saved = save_presence_publish_ledger(ledger_path, ledger); !saved) {
    run.failure = "error: could not write the presence ledger: " + saved.error().message + "\n";
  }
  return run;
}

}  // namespace qm
