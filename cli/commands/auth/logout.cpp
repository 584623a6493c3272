// The logout command, under the lock of the tool choice from start to end.
// The session lock guards the reads and, separately, each local removal; it
// is never held across a network call. A snapshot of the
// session's family id and access token, compared under the second lock, keeps
// a newer sign-in from being removed. From its first change the sign-out is
// journaled, so that a logout that is killed is finished by the next command,
// and a signal ends it between two of its steps, saying what is done.
#include "cli/commands/auth/logout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kNotSignedIn = "not signed in\n";
constexpr std::string_view kReplaced = "a newer sign-in replaced the session; left it in place\n";
constexpr std::string_view kLockError = "error: could not acquire the OAuth session lock\n";

// What a sign-out cut off by a signal has done, for the line that ends it.
std::string unfinished_note(std::string_view name, const std::vector<std::string>& stripped, bool all_stripped,
                            bool revoked) {
  std::string done;
  if (all_stripped) {
    done = "the coding tools no longer hold its credentials";
  } else if (stripped.empty()) {
    done = "the coding tools still hold its credentials";
  } else {
    for (std::size_t i = 0; i < stripped.size(); ++i) {
      if (i > 0) done += i + 1 == stripped.size() ? " and " : ", ";
      done += client_display_name(stripped[i]);
    }
    done += stripped.size() == 1 ? " no longer holds its credential" : " no longer hold their credentials";
  }
  done +=
      revoked ? ", and the service ended the session, whose file is still stored" : ", but the session is still stored";
  return fmt::format(
      "the sign-out of {} is not finished: {}; run 'quillmesh logout' again to finish it (the next quillmesh command "
      "finishes it too)",
      name, done);
}

GuardedSteps* g_signals = nullptr;

// The session's family id and access token when the lock was released.
struct SessionSnapshot {
  std::string family_id;
  std::string access_token;
};

enum class Removal : std::uint8_t { removed, nothing, changed };
using RemovalResult = std::variant<Removal, CommandOutput>;

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class FileOutcome : std::uint8_t { removed, absent, failed };

FileOutcome remove_file_outcome(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return FileOutcome::removed;
  return errno == ENOENT ? FileOutcome::absent : FileOutcome::failed;
}

SessionChange compare_session(const SessionSnapshot& snapshot, const std::string& path) {
  return oauth_session_changed(snapshot.family_id, snapshot.access_token, path);
}

std::string legacy_warning(const std::string& legacy_path) {
  return fmt::format(
      "could not remove the matching legacy OAuth session {}; it can be adopted back, so retry 'quillmesh logout'",
      legacy_path);
}

CommandOutput error_output(std::string_view text) { return CommandOutput{"", std::string(text), 1}; }

// Deletes the legacy session when it belongs to this environment; true only
// when it matched and could not be deleted.
bool remove_matching_legacy_session(const std::string& legacy_path, std::string_view mcp_url) {
  if (!oauth_session_matches_environment(legacy_path, mcp_url)) return false;
  return remove_file_outcome(legacy_path) == FileOutcome::failed;
}

// What the service said of the session's family: whether its revocation is
// still owed, whether the service confirmed it gone, and whether a request
// went unanswered.
struct FamilyAnswer {
  bool owed = false;
  bool confirmed = false;
  bool no_answer = false;
};

FamilyAnswer revoke_session_grant_family(std::string_view mcp_url, const CredentialResult& credential,
                                         std::vector<std::string>& warnings) {
  if (!credential) return {.owed = true, .no_answer = credential.error().kind == CredentialState::transport};
  auto revoked = service::revoke_grant_family(mcp_url, *credential, std::nullopt, 10);
  if (revoked) return {.confirmed = true};
  const service::SessionApiError& error = revoked.error();
  if (service::grant_family_gone(error)) return {.confirmed = true};
  if (error.kind == service::SessionApiErrorKind::NotFound) {
    warnings.emplace_back("the server does not support grant-family revocation; removed the local session only");
    return {};
  }
  return {.owed = true, .no_answer = error.kind == service::SessionApiErrorKind::Transport};
}

RemovalResult remove_local_sessions(const std::string& state, const std::string& session_path,
                                    const std::optional<std::string>& legacy_path, const SessionSnapshot& snapshot) {
  auto lock = acquire_oauth_session_lock(state);
  if (!lock) return error_output(kLockError);
  constexpr std::string_view kLegacyError =
      "error: could not remove the matching legacy OAuth session; the active environment session was kept\n";
  const SessionChange change = compare_session(snapshot, session_path);
  if (change == SessionChange::changed) return Removal::changed;
  bool removed = false;
  if (legacy_path) {
    const FileOutcome legacy = remove_file_outcome(*legacy_path);
    if (legacy == FileOutcome::failed) return error_output(kLegacyError);
    removed = legacy == FileOutcome::removed;
  }
  if (change == SessionChange::unreadable) return Removal::nothing;
  const FileOutcome session = remove_file_outcome(session_path);
  if (session == FileOutcome::failed) {
    return error_output(
        "error: could not remove the active environment session; no matching legacy OAuth fallback remains, so "
        "retry 'quillmesh logout'\n");
  }
  removed = removed || session == FileOutcome::removed;
  return removed ? Removal::removed : Removal::nothing;
}

CommandOutput warning_output(const std::vector<std::string>& warnings) {
  return CommandOutput{"", format_warning_lines(warnings), 1};
}

// Keeps the session as "pending-revoke-<family id>.json" so that a later run
// can still revoke its family.
RemovalResult remove_local_sessions_with_marker(const std::string& state, const std::string& session_path,
                                                std::string_view mcp_url, const SessionSnapshot& snapshot,
                                                const std::string& family_id, std::vector<std::string>& warnings) {
  auto lock = acquire_oauth_session_lock(state);
  if (!lock) return error_output(kLockError);
  const std::string legacy_path = legacy_oauth_session_path();
  const SessionChange change = compare_session(snapshot, session_path);
  if (change == SessionChange::changed) return Removal::changed;
  if (change == SessionChange::unreadable) {
    if (remove_matching_legacy_session(legacy_path, mcp_url)) {
      warnings.push_back(legacy_warning(legacy_path));
      return warning_output(warnings);
    }
    return Removal::nothing;
  }
  std::string error;
  const std::string dir = parent_path(session_path);
  if (!service::is_valid_family_id(family_id)) {
    error = "invalid family ID";
  } else if (dir.empty()) {
    error = "session has no directory";
  } else if (auto renamed = rename_file(session_path, join_path(dir, "pending-revoke-" + family_id + ".json"));
             !renamed) {
    error = renamed.error().to_string();
  }
  if (!error.empty()) {
    warnings.push_back(
        fmt::format("could not save the pending revoke marker: {}; the active environment session was kept so a later "
                    "'quillmesh logout' can retry",
                    error));
    return warning_output(warnings);
  }
  if (remove_matching_legacy_session(legacy_path, mcp_url)) {
    warnings.push_back(legacy_warning(legacy_path));
    return warning_output(warnings);
  }
  return Removal::removed;
}

// A session file that is not a JSON object cannot sign anything in again,
// and a later sign-in would not see it: it is removed, and whatever access
// token is still whole in it is used to end the session at the service.
EnvironmentSignOut logout_damaged_session(DirLock lock, const std::string& session_path, std::string_view mcp_url,
                                          std::string_view name, const std::string& marker_dir) {
  EnvironmentSignOut result;
  const std::string text = read_file(session_path, kStateRecordMaxBytes).value_or(std::string());
  const std::optional<std::string> token = salvage_session_string(text, "access_token");
  const std::string reason = damaged_record_reason(session_path).value_or("is damaged");
  if (::unlink(session_path.c_str()) != 0 && errno != ENOENT) {
    result.state = SignOutState::failed;
    result.output =
        error_output(fmt::format("error: the session file {} is damaged and could not be removed ({}); remove it "
                                 "by hand, then sign in again with 'quillmesh login'\n",
                                 session_path, std::strerror(errno)));
    return result;
  }
  result.changed = true;
  release_lock_dir(lock);
  std::vector<std::string> warnings{fmt::format("the session file {} {}; removed it", session_path, reason)};
  bool revoked = false;
  if (token && !token->empty() && !mcp_url.empty()) {
    const auto answer = service::revoke_grant_family(mcp_url, *token, std::nullopt, 10);
    revoked = answer || service::grant_family_gone(answer.error());
    result.no_answer = !answer && answer.error().kind == service::SessionApiErrorKind::Transport;
  }
  if (!revoked) {
    warnings.emplace_back(
        token ? "the server did not end the session it held; it ends when it expires"
              : "the file no longer holds a whole access token, so the server session could not be ended from here; "
                "it ends when it expires");
  }
  if (!result.no_answer) (void)service::reconcile_pending_revocations(marker_dir, 10);
  result.state = SignOutState::signed_out;
  result.confirmed = revoked;
  result.output = CommandOutput{fmt::format("signed out ({})\n", name), format_warning_lines(warnings), 0};
  return result;
}

}  // namespace

void GuardedSteps::take() {
  if (signal_guard_installed()) m_hold.emplace(hold_guarded_signals());
}

void GuardedSteps::stop_unchanged() {
  if (m_hold && guarded_signal_received()) yield_to_signal_guard(std::move(*m_hold));
}

void GuardedSteps::stop_after_change(const std::string& note, std::string_view out, std::string_view err) {
  if (!m_hold || !guarded_signal_received()) return;
  (void)write_all_to_fd(STDOUT_FILENO, out);
  (void)write_all_to_fd(STDERR_FILENO, err);
  note_for_interrupted_exit(note);
  yield_to_signal_guard_keeping(std::move(*m_hold));
}

void GuardedSteps::finish(const CommandOutput& out, bool changed, std::string note) {
  if (!m_hold) return;
  if (guarded_signal_received()) {
    (void)write_all_to_fd(STDOUT_FILENO, out.stdout_text);
    (void)write_all_to_fd(STDERR_FILENO, out.stderr_text);
    if (!changed) yield_to_signal_guard(std::move(*m_hold));
    note_for_interrupted_exit(std::move(note));
    yield_to_signal_guard_keeping(std::move(*m_hold));
  }
  if (!changed) {
    m_hold->release();
    m_hold.reset();
    return;
  }
  // Held until the process exits: a signal that comes once the output is
  // written is told as one after the change, never as one before it.
  s_parked = new Parked{std::move(*m_hold), std::move(note)};
  m_hold.reset();
  (void)std::atexit(&GuardedSteps::at_exit);
}

void GuardedSteps::at_exit() {
  if (s_parked == nullptr) return;
  // A signal that came, or waits to be taken, ends the process with the
  // guard's line; this runs before the guard's own check at exit.
  sigset_t pending;
  sigemptyset(&pending);
  bool signalled = guarded_signal_received();
  if (!signalled && ::sigpending(&pending) == 0) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) signalled = signalled || sigismember(&pending, number) == 1;
  }
  if (!signalled) return;
  wait_for_guarded_signal();
  note_for_interrupted_exit(s_parked->note);
  yield_to_signal_guard_keeping(std::move(s_parked->hold));
}

std::string format_warning_lines(const std::vector<std::string>& warnings) {
  std::string out;
  for (const std::string& warning : warnings) out += "warning: " + warning + "\n";
  return out;
}

bool oauth_session_matches_environment(const std::string& path, std::string_view mcp_url) {
  return session_file_matches_url(path, mcp_url);
}

CommandOutput run_logout(const std::vector<std::string_view>& args) {
  if (!args.empty()) return usage_error(fmt::format("error: unknown flag for logout: {}\n", args.front()));
  const std::string state = resolve_state_dir().value_or(".");
  GuardedSteps signals;
  signals.take();
  g_signals = &signals;
  struct Unset {
    ~Unset() { g_signals = nullptr; }
  } const unset;
  const auto done = [&signals](CommandOutput out, bool changed) {
    signals.finish(out, changed,
                   "logout had finished before the signal: " + std::string(trim_unicode_whitespace(out.stdout_text)));
    return out;
  };
  // Logout takes the credentials out of the tools' files: it plans and
  // commits those edits under the lock of the tool choice, as every writer
  // of those files does, so that a setup or sign-in beside it never puts a
  // bearer back that this run then revokes. Taken before the session lock.
  auto choice_lock = lock_tool_choice(state, guarded_signal_received);
  signals.stop_unchanged();
  if (!choice_lock) return done(error_output("error: " + tool_choice_lock_message(choice_lock.error()) + "\n"), false);
  auto lock = acquire_oauth_session_lock(state);
  signals.stop_unchanged();
  if (!lock) return done(error_output(kLockError), false);

  const auto name = qm::read_active_environment_name();
  if (!name) return done(CommandOutput{std::string(kNotSignedIn), "", 0}, false);
  const std::string mcp_url = environment_mcp_url(*name, connection_manifest_path());
  EnvironmentSignOut signed_out = sign_out_environment(std::move(*lock), state, *name, mcp_url, true);
  return done(std::move(signed_out.output), signed_out.changed);
}

EnvironmentSignOut sign_out_environment(DirLock lock, const std::string& state, const std::string& name,
                                        const std::string& mcp_url, bool strip_tool_bearers) {
  EnvironmentSignOut result;
  const auto finished = [&result](SignOutState outcome, CommandOutput output) {
    result.state = outcome;
    result.output = std::move(output);
    return std::move(result);
  };
  const auto profile_dir = environment_profile_dir(state, name);
  if (!profile_dir) {
    return finished(SignOutState::failed, error_output("error: could not resolve the active environment session\n"));
  }
  const std::string session_path = join_path(*profile_dir, "oauth.json");
  const std::string profile_manifest = join_path(*profile_dir, "manifest.json");

  const std::string auth = read_json_string(profile_manifest, "auth");
  if (auth.starts_with("token-env:")) {
    std::string_view variable = std::string_view(auth).substr(10);
    while (!variable.empty() && (variable.front() == ' ' || variable.front() == '\t')) variable.remove_prefix(1);
    while (!variable.empty() && (variable.back() == ' ' || variable.back() == '\t')) variable.remove_suffix(1);
    if (!variable.empty()) {
      return finished(
          SignOutState::no_session,
          CommandOutput{
              fmt::format("signed in with token environment variable '{0}'; run 'unset {0}' to clear it\n", variable),
              "", 0});
    }
  }

  std::string marker_dir = parent_path(session_path);
  if (marker_dir.empty()) marker_dir = *profile_dir;
  const std::string legacy_path = legacy_oauth_session_path();

  const auto session = read_json_object(session_path);
  if (!session && is_regular_file(session_path)) {
    return logout_damaged_session(std::move(lock), session_path, mcp_url, name, marker_dir);
  }
  if (!session) {
    const bool legacy_failed = remove_matching_legacy_session(legacy_path, mcp_url);
    release_lock_dir(lock);
    // A revocation an earlier sign-out owed that goes now takes its marker.
    result.changed = !service::reconcile_pending_revocations(marker_dir, 10).revoked.empty();
    if (legacy_failed) {
      return finished(SignOutState::failed, CommandOutput{"", format_warning_lines({legacy_warning(legacy_path)}), 1});
    }
    return finished(SignOutState::no_session, CommandOutput{std::string(kNotSignedIn), "", 0});
  }

  const std::optional<service::HarnessGrantSet> grants = service::read_harness_grants(session_path);
  if (grants) {
    for (const auto& [harness, record] : grants->grants) result.harnesses.push_back(harness);
  }
  const SessionSnapshot snapshot{json_string_member(*session, "family_id"),
                                 json_string_member(*session, "access_token")};
  // The logout's sign-out is one change from here: a kill from now on leaves
  // the journal, from which the next command finishes it.
  std::optional<SignOutJournal> journal;
  if (strip_tool_bearers) {
    auto begun = begin_sign_out_journal(state, name, mcp_url, session_path, snapshot.family_id, snapshot.access_token);
    if (!begun) {
      return finished(SignOutState::failed,
                      error_output(fmt::format("error: could not record the sign-out in {} ({}); nothing was changed\n",
                                               state, begun.error())));
    }
    journal = std::move(*begun);
  }
  release_lock_dir(lock);
  // Nothing is changed until the first tool file: a signal until then ends
  // the command as one that changed nothing.
  const auto stop_unchanged = [&] {
    if (g_signals == nullptr || !guarded_signal_received()) return;
    if (journal) end_sign_out_journal(*journal);
    g_signals->stop_unchanged();
  };
  const auto ended = [&](SignOutState outcome, CommandOutput output) {
    if (journal) end_sign_out_journal(*journal);
    return finished(outcome, std::move(output));
  };

  // The session's own grant family is revoked even when it handed out no
  // harness credentials: a signed-out machine leaves no live refresh token.
  const CredentialResult credential = oauth_session_access_token(session_path, mcp_url, false, std::nullopt);
  stop_unchanged();
  switch (compare_session(snapshot, session_path)) {
    case SessionChange::unreadable:
      return ended(SignOutState::no_session, CommandOutput{std::string(kNotSignedIn), "", 0});
    case SessionChange::changed:
      return ended(SignOutState::replaced, CommandOutput{std::string(kReplaced), "", 0});
    case SessionChange::same:
      break;
  }

  std::vector<std::string> warnings;
  std::vector<std::string> stripped;
  bool every_bearer_out = true;
  if (strip_tool_bearers) {
    std::vector<std::string> so_far;
    stripped = strip_session_bearers(session_path, mcp_url, warnings, [&](const std::string& tool) {
      result.changed = true;
      so_far.push_back(tool);
      if (g_signals != nullptr)
        g_signals->stop_after_change(unfinished_note(name, so_far, false, false), "", format_warning_lines(warnings));
    });
    every_bearer_out = warnings.empty();
    if (!result.changed) stop_unchanged();
    if (g_signals != nullptr)
      g_signals->stop_after_change(unfinished_note(name, stripped, every_bearer_out, false), "",
                                   format_warning_lines(warnings));
  }
  const FamilyAnswer answer = revoke_session_grant_family(mcp_url, credential, warnings);
  result.confirmed = answer.confirmed;
  result.no_answer = answer.no_answer;
  if (journal && answer.confirmed) (void)note_sign_out_revoked(*journal);
  // Cut off while the service was asked: the journal keeps what is left for
  // the next command, and the line says what is done.
  if (g_signals != nullptr && journal) {
    g_signals->stop_after_change(unfinished_note(name, stripped, every_bearer_out, answer.confirmed), "",
                                 format_warning_lines(warnings));
  }
  const std::string family_id = grants && !grants->family_id.empty() ? grants->family_id : snapshot.family_id;

  RemovalResult removal;
  bool with_marker = false;
  if (answer.owed && !family_id.empty()) {
    with_marker = true;
    removal = remove_local_sessions_with_marker(state, session_path, mcp_url, snapshot, family_id, warnings);
  } else {
    if (answer.owed) {
      warnings.emplace_back(
          "the server could not be asked to revoke this session, which names no grant family; removed the local "
          "session only");
    }
    const std::optional<std::string> legacy = oauth_session_matches_environment(legacy_path, mcp_url)
                                                  ? std::optional<std::string>(legacy_path)
                                                  : std::nullopt;
    removal = remove_local_sessions(state, session_path, legacy, snapshot);
  }
  if (auto* failed = std::get_if<CommandOutput>(&removal)) return ended(SignOutState::failed, std::move(*failed));

  CommandOutput out;
  SignOutState outcome = SignOutState::signed_out;
  switch (std::get<Removal>(removal)) {
    case Removal::changed:
      out.stdout_text = kReplaced;
      outcome = SignOutState::replaced;
      break;
    case Removal::nothing:
      out.stdout_text = kNotSignedIn;
      outcome = SignOutState::no_session;
      break;
    case Removal::removed:
      result.changed = true;
      out.stdout_text = with_marker
                            ? fmt::format("signed out ({}); family revocation pending — retried automatically\n", name)
                            : fmt::format("signed out ({})\n", name);
      outcome = with_marker ? SignOutState::revocation_owed : SignOutState::signed_out;
      break;
  }
  out.stderr_text = format_warning_lines(warnings);
  return ended(outcome, std::move(out));
}

std::optional<CommandOutput> handle_logout(const CommandCall& call) { return run_logout(call.rest(1)); }

}  // namespace qm::cli
