// The sign-out journal, the credential strip it guards and its recovery.
#include "core/environment_switch/logout_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/auth/issued_bearers.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/release/checksum.hpp"
#include "core/service/harness_grants.hpp"
#include "core/state/change_journal.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kSignOutJournalPrefix = ".logout.";
constexpr std::string_view kSignOutJournalSuffix = ".json";

bool sign_out_config_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string sign_out_journal_text(const SignOutJournal& journal) {
  json::Object object;
  object["schema"] = json::Value(1);
  object["pid"] = json::Value(static_cast<long long>(journal.writer.pid));
  // Text: clock ticks since boot outgrow what some readers take as a number.
  object["start_ticks"] = json::Value(std::to_string(journal.writer.start_ticks));
  object["environment"] = json::Value(journal.environment);
  object["mcp_url"] = json::Value(journal.mcp_url);
  object["session_path"] = json::Value(journal.session_path);
  object["family_id"] = json::Value(journal.family_id);
  object["token_sha256"] = json::Value(journal.token_digest);
  object["revoked"] = json::Value(journal.revoked);
  return json::write_pretty(json::Value(std::move(object))) + "\n";
}

bool write_sign_out_journal(const SignOutJournal& journal) {
  AtomicWriteOptions options;
  options.mode = 0600;
  return write_file_atomic(journal.path, sign_out_journal_text(journal), options).has_value();
}

// The journal at `path`; nothing when it does not read as one (a journal is
// written whole, so that is one another program put there, left alone).
std::optional<SignOutJournal> read_sign_out_journal(const std::string& path) {
  const auto object = read_json_object(path);
  if (!object) return std::nullopt;
  const json::Value* schema = object->find("schema");
  if (schema == nullptr || !schema->is_number() || schema->to_i64() != 1) return std::nullopt;
  SignOutJournal journal;
  journal.path = path;
  const json::Value* pid = object->find("pid");
  if (pid == nullptr || !pid->is_number()) return std::nullopt;
  const auto pid_value = pid->to_i64();
  if (!pid_value || *pid_value <= 0) return std::nullopt;
  journal.writer.pid = static_cast<pid_t>(*pid_value);
  const std::string ticks = json_string_member(*object, "start_ticks");
  const auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), journal.writer.start_ticks);
  if (ec != std::errc() || end != ticks.data() + ticks.size()) journal.writer.start_ticks = 0;
  journal.environment = json_string_member(*object, "environment");
  journal.mcp_url = json_string_member(*object, "mcp_url");
  journal.session_path = json_string_member(*object, "session_path");
  journal.family_id = json_string_member(*object, "family_id");
  journal.token_digest = json_string_member(*object, "token_sha256");
  const json::Value* revoked = object->find("revoked");
  journal.revoked = revoked != nullptr && revoked->is_bool() && revoked->as_bool();
  if (journal.session_path.empty()) return std::nullopt;
  return journal;
}

// Whether the session file still holds the session the journal names: the
// same grant family, or for a session without one the same access token.
enum class SessionNow : std::uint8_t { same, replaced, gone };

SessionNow session_now(const SignOutJournal& journal) {
  const auto session = read_json_object(journal.session_path);
  if (!session) return SessionNow::gone;
  const bool same = !journal.family_id.empty()
                        ? json_string_member(*session, "family_id") == journal.family_id
                        : sha256_hex(json_string_member(*session, "access_token")) == journal.token_digest;
  return same ? SessionNow::same : SessionNow::replaced;
}

// The fingerprints of the bearers the sessions of the other environments
// record: those bearers are live credentials of another sign-in.
std::set<std::string> other_sessions_fingerprints(const std::string& session_path, std::string_view mcp_url) {
  const std::string state = state_dir_or_dot();
  std::vector<std::string> sessions;
  const std::string legacy = join_path(state, "oauth.json");
  // A legacy copy of this very session goes with it.
  if (!session_file_matches_url(legacy, mcp_url)) sessions.push_back(legacy);
  DirectoryListing envs(join_path(state, "envs"));
  while (envs.is_open()) {
    auto name = envs.next_name();
    if (!name) break;
    if (name->starts_with('.')) continue;
    sessions.push_back(join_path(join_path(envs.dir(), *name), "oauth.json"));
  }
  std::set<std::string> out;
  for (const std::string& path : sessions) {
    if (same_path_lexically(path, session_path)) continue;
    if (const auto grants = service::read_harness_grants(path)) {
      for (const auto& [harness, record] : grants->grants) out.insert(record.token_fingerprint);
    }
  }
  return out;
}

// The bearer tokens the client's entries connected to `mcp_url` carry, and
// the key in Hermes's `.env`, whatever entry names it.
std::expected<std::vector<std::string>, std::string> held_session_bearers(const ClientFiles& client,
                                                                          std::string_view mcp_url) {
  std::optional<std::string> env_token;
  if (client.kind == ClientKind::Hermes) {
    auto read = read_hermes_env_bearer(client.config_path);
    if (!read) return std::unexpected(std::move(read).error());
    env_token = std::move(*read);
  }
  auto entries = read_connected_mcp_entries(client.kind, client.config_path, mcp_url);
  if (!entries) return std::unexpected(entries.error().to_string());
  std::vector<std::string> held;
  for (const ConnectedMcpEntry& entry : *entries) {
    auto header = inspect_mcp_entry_headers(client.kind, client.config_path, entry, kAuthorizationHeader);
    if (!header) return std::unexpected(header.error().to_string());
    if (!*header) continue;
    if (auto token = resolve_bearer_token(**header, env_token)) held.push_back(std::move(*token));
  }
  if (env_token) held.push_back(*env_token);
  return held;
}

void tell_recovered(const std::string& text) { tell_recovery(text); }

// Finishes the sign-out of `journal`, whose process is gone.
void finish_sign_out(const std::string& state_dir, const SignOutJournal& journal) {
  auto lock = acquire_oauth_session_lock(state_dir);
  // A live holder is busy with the session: the next command finishes this.
  if (!lock) return;
  const SessionNow before = session_now(journal);
  release_lock_dir(*lock);
  if (before != SessionNow::same) {
    // Ended already (the process was cut off after it removed the session),
    // or a sign-in since replaced it with one of its own: nothing to finish.
    end_sign_out_journal(journal);
    return;
  }
  std::vector<std::string> warnings;
  (void)strip_session_bearers(journal.session_path, journal.mcp_url, warnings);
  lock = acquire_oauth_session_lock(state_dir);
  if (!lock) return;
  std::string ended;
  if (session_now(journal) == SessionNow::same) {
    const std::string dir = parent_path(journal.session_path);
    const bool owed = !journal.revoked && service::is_valid_family_id(journal.family_id) && !dir.empty();
    if (owed) {
      if (auto kept =
              rename_file(journal.session_path, join_path(dir, "pending-revoke-" + journal.family_id + ".json"));
          !kept) {
        // The session stays, and so does the journal: a later command tries again.
        release_lock_dir(*lock);
        tell_recovered(
            fmt::format("an earlier 'quillmesh logout' was cut off, and its session {} could not be kept for its "
                        "revocation ({}); run 'quillmesh logout' to finish it",
                        journal.session_path, kept.error().to_string()));
        return;
      }
      ended = "its revocation at the service is owed: 'quillmesh logout' or 'quillmesh auth reconcile' sends it";
    } else {
      if (::unlink(journal.session_path.c_str()) != 0 && errno != ENOENT) {
        release_lock_dir(*lock);
        tell_recovered(
            fmt::format("an earlier 'quillmesh logout' was cut off, and its session {} could not be removed ({}); "
                        "run 'quillmesh logout' to finish it",
                        journal.session_path, std::strerror(errno)));
        return;
      }
      ended = journal.revoked ? "the service had ended it already"
                              : "the service was never asked to end it, since it names no grant family";
    }
    const std::string legacy = join_path(state_dir, "oauth.json");
    if (session_file_matches_url(legacy, journal.mcp_url)) (void)::unlink(legacy.c_str());
  }
  release_lock_dir(*lock);
  end_sign_out_journal(journal);
  std::string text =
      fmt::format("an earlier 'quillmesh logout' was cut off; it is finished now: signed out ({})",
                  journal.environment.empty() ? std::string("the active environment") : journal.environment);
  if (warnings.empty()) text += ", and no coding tool holds its credentials any more";
  if (!ended.empty()) text += "; " + ended;
  tell_recovered(text);
  for (const std::string& warning : warnings) tell_recovered(warning);
}

}  // namespace

std::optional<pid_t> sign_out_journal_pid(std::string_view name) {
  if (!name.starts_with(kSignOutJournalPrefix) || !name.ends_with(kSignOutJournalSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(
      kSignOutJournalPrefix.size(), name.size() - kSignOutJournalPrefix.size() - kSignOutJournalSuffix.size());
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::expected<SignOutJournal, std::string> begin_sign_out_journal(
    const std::string& state_dir, std::string_view environment, std::string_view mcp_url,
    const std::string& session_path, std::string_view family_id, std::string_view access_token) {
  SignOutJournal journal;
  journal.writer = this_process_identity();
  journal.path =
      join_path(state_dir, fmt::format("{}{}{}", kSignOutJournalPrefix, journal.writer.pid, kSignOutJournalSuffix));
  journal.environment = std::string(environment);
  journal.mcp_url = std::string(mcp_url);
  journal.session_path = session_path;
  journal.family_id = std::string(family_id);
  journal.token_digest = sha256_hex(access_token);
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = write_file_atomic(journal.path, sign_out_journal_text(journal), options); !written) {
    return std::unexpected(written.error().to_string());
  }
  return journal;
}

bool note_sign_out_revoked(SignOutJournal& journal) {
  journal.revoked = true;
  return write_sign_out_journal(journal);
}

void end_sign_out_journal(const SignOutJournal& journal) { (void)::unlink(journal.path.c_str()); }

bool interrupted_sign_out_left(const std::string& state_dir, std::string_view name) {
  if (!sign_out_journal_pid(name)) return false;
  const auto journal = read_sign_out_journal(join_path(state_dir, name));
  return journal && process_gone(journal->writer);
}

bool session_file_matches_url(const std::string& path, std::string_view mcp_url) {
  if (mcp_url.empty()) return false;
  const auto object = read_json_object(path);
  if (!object) return false;
  const json::Value* url = object->find("url");
  if (url == nullptr || !url->is_string() || url->as_string() != mcp_url) return false;
  const json::Value* issuer = object->find("issuer");
  if (issuer == nullptr || !issuer->is_string()) return true;
  std::string origin(trim_trailing_slashes(mcp_url));
  if (origin.ends_with("/mcp")) origin.resize(origin.size() - 4);
  return trim_trailing_slashes(issuer->as_string()) == origin;
}

std::vector<std::string> strip_session_bearers(const std::string& session_path, std::string_view mcp_url,
                                               std::vector<std::string>& warnings,
                                               const std::function<void(const std::string&)>& after_each) {
  std::vector<std::string> stripped;
  if (mcp_url.empty()) return stripped;
  // The bearers Quillmesh issued: the session's own grants and every bearer
  // the record of issued bearers names (one a cut-off sign-in or setup wrote
  // before its grant was recorded, or one of a grant replaced since). A
  // bearer that nothing records is the user's own and stays.
  std::set<std::string> own;
  if (const auto grants = service::read_harness_grants(session_path)) {
    for (const auto& [harness, record] : grants->grants) own.insert(record.token_fingerprint);
  }
  const std::set<std::string> issued = issued_bearer_fingerprints();
  const std::set<std::string> others = other_sessions_fingerprints(session_path, mcp_url);
  for (const ClientFiles& client : client_file_map()) {
    if (!sign_out_config_exists(client.config_path)) continue;
    auto held = held_session_bearers(client, mcp_url);
    if (!held) {
      warnings.push_back(
          fmt::format("could not inspect the harness credential in {}: {}", client.config_path, held.error()));
      continue;
    }
    // Which of them go: the session's own, and every other one Quillmesh
    // issued but a bearer another sign-in's session records as live.
    std::vector<std::string> going;
    for (const std::string& token : *held) {
      const std::string fingerprint = bearer_fingerprint(token);
      const bool take = own.contains(fingerprint) || (issued.contains(fingerprint) && !others.contains(fingerprint));
      if (take && std::find(going.begin(), going.end(), fingerprint) == going.end()) going.push_back(fingerprint);
    }
    bool changed = false;
    for (const std::string& fingerprint : going) {
      ConfigPlan plan;
      auto planned = strip_matching_client_bearer(plan, client, mcp_url, fingerprint);
      if (!planned) {
        warnings.push_back(
            fmt::format("could not inspect the harness credential in {}: {}", client.config_path, planned.error()));
        break;
      }
      if (plan.empty()) continue;
      if (auto committed = commit_planned_file_changes(plan.changes); !committed) {
        warnings.push_back(fmt::format("could not strip the harness credential from {}: {}", client.config_path,
                                       committed.error().to_string()));
        break;
      }
      changed = true;
    }
    if (!changed) continue;
    stripped.push_back(client.name);
    if (after_each) after_each(client.name);
  }
  prune_issued_bearers_no_tool_holds();
  return stripped;
}

void prune_issued_bearers_no_tool_holds(const std::set<std::string>* only) {
  // Nothing recorded, nothing to read the tools' files for.
  if (issued_bearer_fingerprints().empty()) return;
  std::set<std::string> held;
  for (const ClientFiles& client : client_file_map()) {
    std::vector<std::string> files{client.config_path};
    if (client.kind == ClientKind::Hermes) files.push_back(hermes_env_path(client.config_path));
    for (const std::string& path : files) {
      // The text the command wrote or read last serves, and stays for the
      // next reader: a tool's file can be megabytes.
      FileIdentity identity;
      unsigned marks = 0;
      auto text = read_file_reusing(path, identity, &marks);
      if (!text) {
        // A file that could not be read may hold any of them: none goes.
        if (!text.error().is_not_found()) return;
        continue;
      }
      held.merge(bearer_fingerprints_in(*text));
      offer_file_text(path, identity, std::move(*text), marks);
    }
  }
  (void)prune_issued_bearers(held, only);
}

void recover_interrupted_logout(const std::string& state_dir) {
  if (state_dir.empty()) return;
  std::vector<SignOutJournal> left;
  DirectoryListing listing(state_dir);
  while (listing.is_open()) {
    auto name = listing.next_name();
    if (!name) break;
    if (!sign_out_journal_pid(*name)) continue;
    if (auto journal = read_sign_out_journal(join_path(state_dir, *name)); journal && process_gone(journal->writer)) {
      left.push_back(std::move(*journal));
    }
  }
  for (const SignOutJournal& journal : left) finish_sign_out(state_dir, journal);
}

}  // namespace qm
