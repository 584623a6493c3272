// Harness credentials after sign-in. Every failure becomes a problem of the
// report: provisioning never undoes the login it follows.
#include "core/login/harness_provisioning.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/auth/token_refresh.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/env_attach.hpp"
#include "core/environment_switch/workspace_change.hpp"
#include "core/http/http_client.hpp"
#include "core/release/checksum.hpp"
#include "core/service/harness_grants.hpp"
#include "core/service/pending_grant_notes.hpp"
#include "core/service/pending_revocations.hpp"
#include "core/service/session_refusal.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using service::ChildRecord;
using service::ChildResponse;
using service::SessionApiErrorKind;

std::string_view error_label(SessionApiErrorKind kind) {
  switch (kind) {
    case SessionApiErrorKind::Transport:
      return "transport";
    case SessionApiErrorKind::Unauthorized:
      return "unauthorized";
    case SessionApiErrorKind::NotFound:
      return "unsupported";
    case SessionApiErrorKind::Api:
      break;
  }
  return "api";
}

bool is_regular_config(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

BearerAction action_for(const BearerExpectation& expectation) {
  switch (expectation.kind) {
    case BearerExpectation::Kind::token:
      return BearerSet{expectation.token};
    case BearerExpectation::Kind::cleared:
      return BearerClear{};
    case BearerExpectation::Kind::unchanged:
      break;
  }
  return BearerKeep{};
}

// One client's planned bearer and header change.
struct ClientPlan {
  ClientFiles client;
  ConfigPlan plan;
  std::vector<McpEntryTarget> changed;
  BearerExpectation expectation;
  // The workspace selector its entries get (none: the header is cleared).
  std::optional<std::string> workspace;
};

// Plans the workspace header and the bearer of `expectation` for `client`:
// nothing when there is nothing to change.
std::expected<std::optional<ClientPlan>, std::string> plan_client(const ClientFiles& client,
                                                                  std::string_view connection_url,
                                                                  const std::optional<std::string>& workspace,
                                                                  const BearerExpectation& expectation) {
  ClientPlan out{client, {}, {}, expectation, workspace};
  const std::optional<std::string_view> header =
      workspace && !workspace->empty() ? std::optional<std::string_view>(*workspace) : std::nullopt;
  // The entries `env attach` wrote are the user's connections to other
  // environments: the sign-in's workspace and bearer stay out of them.
  const std::vector<std::string> attached = attachment_names();
  auto entries =
      plan_client_credential_edits(out.plan, client, connection_url, header, action_for(expectation), attached);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (!*entries || out.plan.empty()) return std::optional<ClientPlan>();
  for (const ConnectedMcpEntry& entry : **entries) out.changed.push_back(McpEntryTarget{client, entry});
  return std::optional<ClientPlan>(std::move(out));
}

// Puts back every file of `plan` that still holds what the commit wrote: a
// file the coding tool rewrote since is its own newer content and is kept.
void restore_written_files(const ConfigPlan& plan) {
  for (const PlannedFileChange& change : plan.changes) {
    auto now = read_file(change.path);
    const bool holds_ours = change.after ? (now && *now == *change.after) : (!now && !is_regular_config(change.path));
    if (!holds_ours) continue;
    if (change.before) {
      AtomicWriteOptions options;
      if (change.is_private) options.mode = 0600;
      (void)write_file_atomic(change.path, *change.before, options);
    } else {
      (void)::unlink(change.path.c_str());
    }
  }
}

// How one client's commit ended.
enum class CommitOutcome : std::uint8_t { written, stale, failed };

// Commits one planned client and reads the headers back; `message` says why
// it did not end `written`. A failed check after a successful commit puts the
// client's files back; a refused commit wrote nothing, so nothing is put back.
CommitOutcome commit_and_verify(const ClientPlan& planned, std::string& message) {
  const std::optional<std::string>& workspace = planned.workspace;
  if (auto committed = commit_planned_file_changes(planned.plan.changes); !committed) {
    message = committed.error().to_string();
    return committed.error().kind == ClientConfigError::Kind::StalePlan ? CommitOutcome::stale : CommitOutcome::failed;
  }
  const std::optional<std::string> selector =
      workspace && !workspace->empty() ? workspace : std::optional<std::string>();
  auto verified = verify_workspace_header(planned.changed, selector, std::nullopt);
  if (verified) verified = verify_authorization_header(planned.changed, planned.expectation);
  if (!verified) {
    message = verified.error();
    restore_written_files(planned.plan);
    return CommitOutcome::failed;
  }
  return CommitOutcome::written;
}

// Commits `planned`; a Claude Code file that its program rewrote after
// planning gets one fresh plan. The failure message, or nothing on success.
std::optional<std::string> commit_client(const ClientPlan& planned, std::string_view connection_url) {
  std::string message;
  const CommitOutcome first = commit_and_verify(planned, message);
  if (first == CommitOutcome::written) return std::nullopt;
  if (first != CommitOutcome::stale || planned.client.name != "claude") return message;
  auto again = plan_client(planned.client, connection_url, planned.workspace, planned.expectation);
  if (!again) return again.error();
  if (!*again) return std::string("the MCP entry changed after planning");
  if (commit_and_verify(**again, message) == CommitOutcome::written) return std::nullopt;
  return message;
}

// Saves the replaced session as a retry marker beside its file.
bool save_revocation_marker(const PreviousGrantFamily& previous) {
  if (!service::is_valid_family_id(previous.family_id)) return false;
  const std::string dir = parent_path(previous.session_path);
  if (dir.empty()) return false;
  const std::string marker = join_path(dir, "pending-revoke-" + previous.family_id + ".json");
  return write_private_json_file(marker, previous.session).has_value();
}

std::string state_root() { return resolve_state_dir().value_or("."); }

// Withdraws the grant the service may hold for `client`, which no file of
// the tool will hold (`lead` says why: the request's answer was lost, or its
// bearer could not be recorded), or leaves a note for 'quillmesh auth
// reconcile' to do it; the sentence that says which.
std::string withdraw_cut_grant(std::string_view mcp_url, std::string_view access_token, const ClientFiles& client,
                               std::string_view lead) {
  const auto withdrawn = service::perform_session_api_request(
      mcp_url, access_token, "DELETE", fmt::format("/api/session/harness-grants/{}", client.name), std::nullopt, 60);
  // 404: the service holds no grant for the tool, so none was issued.
  const bool done = withdrawn && ((withdrawn->status >= 200 && withdrawn->status <= 299) || withdrawn->status == 404);
  if (done) return fmt::format("{}; the credential the service may have issued is withdrawn", lead);
  // The note names the grant the tool held, which the withdrawal also ends.
  std::string held_print;
  if (const auto held = service::read_harness_grants(oauth_session_path())) {
    if (const auto it = held->grants.find(client.name); it != held->grants.end()) {
      held_print = it->second.token_fingerprint;
    }
  }
  if (record_pending_grant_revocation(client.name, mcp_url, held_print)) {
    return fmt::format(
        "{}, and the credential the service may have issued could not be withdrawn; 'quillmesh auth reconcile' "
        "withdraws it",
        lead);
  }
  return fmt::format(
      "{}, and the credential the service may have issued could not be withdrawn nor noted for 'quillmesh auth "
      "reconcile'",
      lead);
}

// The lead of `withdraw_cut_grant` for a request whose answer was lost.
std::string cut_answer(const ClientFiles& client) {
  return fmt::format("the answer to the harness credential request for {} was cut", client.config_path);
}

}  // namespace

std::string pending_revocation_problem(std::string_view outcome) {
  return fmt::format(
      "an earlier sign-in's credentials are not revoked at the service yet ({}); 'quillmesh auth reconcile' retries",
      outcome);
}

namespace {

// The fingerprints of the bearers `targets` hold, one per entry (empty for
// an entry without a usable bearer).
std::vector<std::string> entry_bearer_fingerprints(const ClientFiles& client,
                                                   const std::vector<McpEntryTarget>& targets) {
  std::vector<std::string> prints;
  for (const McpEntryTarget& target : targets) {
    auto value = inspect_mcp_entry_headers(client.kind, client.config_path, target.entry, kAuthorizationHeader);
    std::string bearer = value && *value ? **value : std::string();
    if (client.kind == ClientKind::Hermes && bearer == kHermesBearerReference) {
      auto from_env = read_hermes_env_bearer(client.config_path);
      bearer = from_env && *from_env ? "Bearer " + **from_env : std::string();
    }
    const bool usable = bearer.starts_with("Bearer ") && bearer.size() > 7;
    prints.push_back(usable ? sha256_hex(std::string_view(bearer).substr(7)).substr(0, 16) : std::string());
  }
  return prints;
}

bool all_equal(const std::vector<std::string>& prints, std::string_view fingerprint) {
  return !fingerprint.empty() &&
         std::all_of(prints.begin(), prints.end(), [&](const std::string& print) { return print == fingerprint; });
}

bool all_held(const std::vector<std::string>& prints) {
  return std::none_of(prints.begin(), prints.end(), [](const std::string& print) { return print.empty(); });
}

// Whether a grant request for `key` has no recorded answer.
bool unrecorded(const std::vector<std::string>& requests, std::string_view key) {
  return std::find(requests.begin(), requests.end(), key) != requests.end();
}

}  // namespace

std::vector<ToolCredentialProblem> chosen_tool_credential_problems(std::string_view mcp_url) {
  std::vector<ToolCredentialProblem> problems;
  const std::string session_path = oauth_session_path();
  const auto recorded = service::read_harness_grants(session_path);
  if (!recorded || recorded->family_id.empty()) return problems;
  const auto connected = read_manifest_clients();
  if (!connected) return problems;
  const bool refused = recorded_session_refusal().has_value();
  const std::vector<std::string> requests = refused ? std::vector<std::string>{} : unrecorded_grant_requests();
  for (const ClientFiles& client : client_file_map()) {
    if (!contains_key(*connected, client.name)) continue;
    if (!is_regular_config(client.config_path) || client.kind == ClientKind::OpenClaw) continue;
    auto targets = mcp_entry_targets(client, mcp_url);
    if (!targets) continue;
    // The tool's credential is its `quill-mesh` entry's: a second entry on
    // the same server (an attachment) says nothing of it.
    std::erase_if(*targets, [](const McpEntryTarget& target) { return target.entry.name != kProductMcpEntryName; });
    if (targets->empty()) continue;
    if (refused) {
      problems.push_back({client.name, ToolCredentialIssue::session_refused});
      continue;
    }
    // The bearer a tool holds while its grant request has no recorded
    // answer is the one the service retired, or one it issued that no
    // record names.
    const std::vector<std::string> prints = entry_bearer_fingerprints(client, *targets);
    if (unrecorded(requests, client.name) && all_held(prints)) {
      problems.push_back({client.name, ToolCredentialIssue::may_be_replaced});
      continue;
    }
    if (!all_held(prints)) {
      problems.push_back({client.name, ToolCredentialIssue::missing});
      continue;
    }
    const auto record = recorded->grants.find(client.name);
    if (record == recorded->grants.end() || !all_equal(prints, record->second.token_fingerprint)) {
      problems.push_back({client.name, ToolCredentialIssue::not_live});
    }
  }
  return problems;
}

std::vector<std::string> tools_without_working_credential(std::string_view mcp_url) {
  std::vector<std::string> keys;
  for (ToolCredentialProblem& problem : chosen_tool_credential_problems(mcp_url))
    keys.push_back(std::move(problem.key));
  return keys;
}

bool bearer_may_be_replaced(const ClientFiles& client, std::string_view mcp_url) {
  if (client.kind == ClientKind::OpenClaw || !is_regular_config(client.config_path)) return false;
  if (!unrecorded(unrecorded_grant_requests(), client.name)) return false;
  auto targets = mcp_entry_targets(client, mcp_url);
  return targets && !targets->empty() && all_held(entry_bearer_fingerprints(client, *targets));
}

std::string harness_display_names(const std::vector<std::string>& keys) {
  std::string names;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) names += i + 1 == keys.size() ? " and " : ", ";
    names += harness_display_name(keys[i]);
  }
  return names;
}

std::string credential_repair(ToolCredentialIssue issue, std::string_view choice) {
  switch (issue) {
    case ToolCredentialIssue::session_refused:
      return "quillmesh login";
    case ToolCredentialIssue::not_live:
      // Setup gives a grant only to a tool without a bearer; a sign-in over
      // the valid session gives every chosen tool a new one.
      return fmt::format("quillmesh login --install-clients {}", choice);
    case ToolCredentialIssue::missing:
    case ToolCredentialIssue::may_be_replaced:
      break;
  }
  return fmt::format("quillmesh setup apply --clients {}", choice);
}

std::vector<std::string> credential_problem_lines(const std::vector<ToolCredentialProblem>& problems,
                                                  std::string_view choice) {
  std::vector<std::string> lines;
  std::vector<std::string> refused;
  std::vector<std::string> replaced;
  for (const ToolCredentialProblem& problem : problems) {
    switch (problem.issue) {
      case ToolCredentialIssue::session_refused:
        refused.push_back(problem.key);
        break;
      case ToolCredentialIssue::may_be_replaced:
        replaced.push_back(problem.key);
        break;
      case ToolCredentialIssue::missing:
      case ToolCredentialIssue::not_live:
        lines.push_back(fmt::format("{} has no working Quillmesh credential; run '{}'",
                                    harness_display_name(problem.key), credential_repair(problem.issue, choice)));
        break;
    }
  }
  if (!replaced.empty()) {
    const bool one = replaced.size() == 1;
    lines.insert(
        lines.begin(),
        fmt::format("the Quillmesh {} of {} may have been replaced at the service: a quillmesh command asked "
                    "for {} and did not record the answer; run '{}' to give {} new {}",
                    one ? "credential" : "credentials", harness_display_names(replaced), one ? "a new one" : "new ones",
                    credential_repair(ToolCredentialIssue::may_be_replaced, choice), one ? "it a" : "them",
                    one ? "one" : "ones"));
  }
  if (!refused.empty()) {
    const auto refusal = recorded_session_refusal();
    const bool one = refused.size() == 1;
    lines.insert(
        lines.begin(),
        fmt::format("the service refused the sign-in session ({}), and with it the Quillmesh {} of {}; run "
                    "'{}' to sign in again and give {} new {}",
                    refusal ? refusal->reason : std::string("refused"), one ? "credential" : "credentials",
                    harness_display_names(refused), credential_repair(ToolCredentialIssue::session_refused, choice),
                    one ? "it a" : "them", one ? "one" : "ones"));
  }
  return lines;
}

std::optional<std::string> unrecorded_grant_notice(std::string_view command) {
  // The reports name these tools in their own lines; the commands that
  // coding tools and the tray run for themselves carry no notice for a user.
  if (command == "status" || command == "doctor" || command == "setup status") return std::nullopt;
  for (const std::string_view family : {"agent", "serve", "rooms watch", "tray events", "hooks", "redact", "__"}) {
    if (command.starts_with(family)) return std::nullopt;
  }
  // Nothing is read unless a note is there.
  if (unrecorded_grant_requests().empty()) return std::nullopt;
  const std::string url = read_json_string(connection_manifest_path(), "url");
  if (url.empty()) return std::nullopt;
  std::vector<ToolCredentialProblem> replaced;
  for (ToolCredentialProblem& problem : chosen_tool_credential_problems(url)) {
    if (problem.issue == ToolCredentialIssue::may_be_replaced) replaced.push_back(std::move(problem));
  }
  if (replaced.empty()) return std::nullopt;
  const auto connected = read_manifest_clients().value_or(std::vector<std::string>{});
  std::string choice;
  for (const std::string& key : connected) choice += (choice.empty() ? "" : ",") + key;
  return credential_problem_lines(replaced, choice).front();
}

std::string missing_credential_line(const HarnessProvisioningReport& report) {
  if (report.without_credential.empty()) return {};
  const bool one = report.without_credential.size() == 1;
  return fmt::format("{} {} no working Quillmesh credential; run '{}' to give {} one",
                     harness_display_names(report.without_credential), one ? "has" : "have", report.repair,
                     one ? "it" : "them");
}

std::string harness_display_name(std::string_view key) {
  static const std::map<std::string_view, std::string_view> names = {
      {"claude", "Claude Code"}, {"codex", "Codex"},   {"grok", "Grok"},
      {"opencode", "opencode"},  {"hermes", "Hermes"}, {"openclaw", "OpenClaw"},
  };
  const auto it = names.find(key);
  return std::string(it == names.end() ? key : it->second);
}

HarnessProvisioningReport provision_harness_credentials(std::string_view mcp_url, std::string_view access_token,
                                                        const std::optional<std::string>& workspace,
                                                        const std::optional<PreviousGrantFamily>& previous,
                                                        const ProvisioningScope& scope) {
  HarnessProvisioningReport report;
  if (scope.issued) {
    scope.issued->mcp_url = std::string(mcp_url);
    scope.issued->session_token = std::string(access_token);
  }
  const std::string session_path = oauth_session_path();
  std::vector<std::string> connected;
  if (auto clients = read_manifest_clients(); clients) {
    connected = std::move(*clients);
  } else {
    report.problems.push_back("could not read the connected client list: " + clients.error());
  }
  const std::string session_family = read_json_string(session_path, "family_id");
  const service::HarnessGrantSet recorded_before =
      service::read_harness_grants(session_path).value_or(service::HarnessGrantSet{});
  const std::vector<ClientFiles> map = client_file_map();

  // Child grants, one per connected tool with an entry for this server.
  std::map<std::string, ChildResponse> grants;
  // The tools whose grant request went out and whose answer was cut: the
  // service may have issued a grant (and retired the tool's earlier one).
  std::set<std::string> cut;
  // The tools left without a working credential.
  std::set<std::string> lacking;
  bool creation_stopped = false;
  for (const ClientFiles& client : map) {
    if (creation_stopped || !contains_key(connected, client.name)) continue;
    if (!is_regular_config(client.config_path) || client.kind == ClientKind::OpenClaw) continue;
    auto targets = mcp_entry_targets(client, mcp_url);
    if (!targets) {
      report.problems.push_back(fmt::format("could not inspect {} for a harness credential: {}", client.config_path,
                                            targets.error().to_string()));
      continue;
    }
    if (targets->empty()) continue;
    // A tool that keeps the user's own entry is not given a credential.
    if (kept_by_user(client, mcp_url)) continue;
    const bool held = entries_hold_a_credential(*targets);
    if (scope.only_missing && held) continue;
    // The service retires the tool's grant as it issues the new one: until
    // the answer is recorded, a note says that the bearer the tool holds may
    // be dead, for the next command to name if this one never gets there.
    if (!session_family.empty()) {
      const auto it = recorded_before.grants.find(client.name);
      const std::string recorded = it == recorded_before.grants.end() ? std::string() : it->second.token_fingerprint;
      if (!record_grant_request(client.name, mcp_url, session_family, recorded)) {
        if (!held) lacking.insert(client.name);
        report.problems.push_back(fmt::format(
            "did not ask for a harness credential for {}: the note of the request could not be written beside {}",
            client.config_path, session_path));
        continue;
      }
    }
    auto created = service::create_harness_grant(mcp_url, access_token, client.name);
    if (!created) {
      const SessionApiErrorKind kind = created.error().kind;
      if (kind == SessionApiErrorKind::Transport && created.error().cut_after_sending) {
        // The service may have issued a grant: the note stays until a later
        // run records one for the tool.
        cut.insert(client.name);
        lacking.insert(client.name);
        report.problems.push_back(withdraw_cut_grant(mcp_url, access_token, client, cut_answer(client)));
        continue;
      }
      // Not sent, or answered without a grant: the tool keeps what it had.
      clear_grant_request(client.name);
      if (kind == SessionApiErrorKind::Unauthorized) record_session_refused("unauthorized");
      if (kind == SessionApiErrorKind::NotFound) {
        report.problems.emplace_back("server does not issue harness credentials yet");
        creation_stopped = true;
      } else if (kind == SessionApiErrorKind::Transport && service::requests_interrupted()) {
        // Not sent: the tool keeps what it had, which the service still honours.
        if (!held) lacking.insert(client.name);
        report.problems.push_back(fmt::format(
            "did not ask for a harness credential for {}: the command was interrupted", client.config_path));
      } else {
        if (!held) lacking.insert(client.name);
        report.problems.push_back(
            fmt::format("could not provision a harness credential in {} ({})", client.config_path, error_label(kind)));
      }
      continue;
    }
    record_session_accepted();
    if (scope.issued) {
      scope.issued->keys.push_back(client.name);
      if (held) scope.issued->replaced.push_back(client.name);
    }
    if (!session_family.empty() && created->parentGrantId != session_family) {
      report.problems.push_back(
          fmt::format("the harness credential response for {} named a different grant family", client.config_path));
      continue;
    }
    grants.emplace(client.name, std::move(*created));
  }

  // The new bearers are recorded as Quillmesh's before any goes into a
  // tool's file: a kill from here on leaves no bearer of ours that nothing
  // records. A bearer that could not be recorded goes into no file; the
  // service has replaced the tool's grant all the same, so it is withdrawn.
  if (!grants.empty()) {
    std::vector<ChildResponse> issued;
    for (const auto& [key, child] : grants) issued.push_back(child);
    if (auto recorded = service::record_issued_grants(issued); !recorded) {
      for (const auto& [key, child] : grants) {
        const auto client = std::find_if(map.begin(), map.end(), [&](const ClientFiles& c) { return c.name == key; });
        cut.insert(key);
        lacking.insert(key);
        report.problems.push_back(withdraw_cut_grant(mcp_url, access_token, *client,
                                                     fmt::format("the harness credential for {} was not written: {}",
                                                                 client->config_path, recorded.error().to_string())));
      }
      grants.clear();
    }
  }

  // Plans: the new token where there is one, the bearer kept for the other
  // connected tools, cleared for tools no longer connected.
  const std::string connection_url = read_json_string(connection_manifest_path(), "url");
  std::vector<std::string> failed;
  std::vector<ClientPlan> plans;
  for (const ClientFiles& client : map) {
    BearerExpectation expectation;
    if (const auto it = grants.find(client.name); it != grants.end()) {
      expectation = {BearerExpectation::Kind::token, it->second.accessToken};
    } else if (contains_key(connected, client.name)) {
      expectation.kind = BearerExpectation::Kind::unchanged;
    } else {
      expectation.kind = BearerExpectation::Kind::cleared;
    }
    // A tool outside the choice keeps no header of ours: its bearer and its
    // workspace selector both go.
    const bool left_out = expectation.kind == BearerExpectation::Kind::cleared;
    auto planned = plan_client(client, connection_url, left_out ? std::nullopt : workspace, expectation);
    if (!planned) {
      failed.push_back(client.name + ": " + planned.error());
      continue;
    }
    if (*planned) plans.push_back(std::move(**planned));
  }

  std::set<std::string> written;
  for (const ClientPlan& planned : plans) {
    if (auto message = commit_client(planned, connection_url)) {
      failed.push_back(planned.client.name + ": " + *message);
      if (planned.expectation.kind == BearerExpectation::Kind::token) {
        // The new grant is in no file, and the tool's earlier one was retired
        // as the service issued it.
        lacking.insert(planned.client.name);
        cut.insert(planned.client.name);
        report.problems.push_back(
            withdraw_cut_grant(mcp_url, access_token, planned.client, cut_answer(planned.client)));
      }
      continue;
    }
    if (planned.expectation.kind == BearerExpectation::Kind::token) written.insert(planned.client.name);
  }

  // The selector, in the connection manifest and the active profile.
  const std::string current = read_json_string(connection_manifest_path(), "workspace");
  const std::string wanted = workspace.value_or(std::string());
  if (current != wanted) {
    std::optional<std::string> error;
    if (auto set = set_manifest_field("workspace", wanted); !set) {
      error = set.error().to_string();
    } else if (auto saved = save_workspace_manifest(); !saved) {
      error = saved.error();
    }
    if (error) {
      report.problems.push_back("could not save the workspace selector after login: " + *error);
      return report;
    }
  }
  for (const std::string& client : failed) {
    report.problems.push_back("the client configuration was not updated for " + client);
  }

  // Live check of each written tool with its own credential; the grant is
  // recorded whether or not the check passed.
  std::map<std::string, ChildRecord> records;
  // The grants of the connected tools that got no new one (left as they
  // were, or the request failed) are still live at the service: their
  // records stay, so that the session file keeps naming them.
  if (auto kept = service::read_harness_grants(session_path); kept && kept->family_id == session_family) {
    for (const auto& [key, record] : kept->grants) {
      // A tool whose request was cut no longer holds that grant.
      if (contains_key(connected, key) && !grants.contains(key) && !cut.contains(key)) records.emplace(key, record);
    }
  }
  const std::optional<std::string_view> selector =
      wanted.empty() ? std::nullopt : std::optional<std::string_view>(wanted);
  for (const std::string& key : written) {
    const ChildResponse& child = grants.at(key);
    records.emplace(key, service::fingerprint_harness_grant(child));
    bool passed = false;
    if (auto reply = fetch_workspace_info(mcp_url, child.accessToken, selector); reply) {
      passed = parse_workspace_discovery(reply->body, reply->status).has_value();
    }
    const std::string name = harness_display_name(key);
    if (passed) {
      report.status.push_back(fmt::format("  ok {}: signed in (expires {})", name, child.expiresAt));
    } else if (service::requests_interrupted()) {
      // The check was not sent: nothing is known against the credential.
      report.status.push_back(fmt::format("  ok {}: signed in (expires {}); its live check was not made: interrupted",
                                          name, child.expiresAt));
    } else {
      report.status.push_back(fmt::format("  warn {}: misconfigured; the live MCP check failed", name));
      report.problems.push_back(name + " is misconfigured because its live MCP check failed");
    }
  }

  if (!session_family.empty()) {
    if (!service::write_harness_grants(session_path, session_family, records)) {
      report.problems.emplace_back("could not record the harness grant family");
    } else {
      // Their answers are recorded now; the notes of the others stay, for
      // their bearers may have been retired with no new one in their place.
      for (const std::string& key : written) clear_grant_request(key);
    }
  }
  if (!report.status.empty())
    report.status.emplace_back("Restart or reconnect running agent sessions before continuing.");
  for (const ClientFiles& client : map) {
    if (lacking.contains(client.name)) report.without_credential.push_back(client.name);
  }
  if (!report.without_credential.empty()) {
    std::string choice;
    for (const std::string& key : connected) choice += (choice.empty() ? "" : ",") + key;
    report.repair = "quillmesh setup apply --clients " + choice;
  }

  if (previous) {
    if (auto problem = retire_previous_grant_family(mcp_url, access_token, session_family, *previous)) {
      report.problems.push_back(std::move(*problem));
    }
  }
  return report;
}

std::optional<std::string> retire_previous_grant_family(std::string_view mcp_url, std::string_view access_token,
                                                        std::string_view session_family,
                                                        const PreviousGrantFamily& previous) {
  if (previous.family_id == session_family) return std::nullopt;
  const auto revoked = service::revoke_grant_family(mcp_url, access_token, previous.family_id, 60);
  // A family the service no longer knows was revoked already (by the service
  // itself, or by an earlier run): nothing is owed.
  if (revoked || service::grant_family_gone(revoked.error())) return std::nullopt;
  if (save_revocation_marker(previous)) {
    return std::string(
        "could not revoke the previous sign-in's credentials at the service; they are revoked on a later "
        "sign-in or by 'quillmesh auth reconcile'");
  }
  return fmt::format(
      "could not revoke the previous sign-in's credentials at the service, and could not save the note to retry it "
      "in {}",
      parent_path(previous.session_path));
}

HarnessProvisioningReport provision_for_existing_session(std::string_view mcp_url, bool refresh_forbidden,
                                                         const ProvisioningScope& scope) {
  HarnessProvisioningReport report;
  const std::string session_path = oauth_session_path();
  if (read_json_string(session_path, "family_id").empty()) return report;
  auto token = oauth_session_access_token(session_path, mcp_url, refresh_forbidden, std::nullopt);
  if (!token) return report;
  std::string dir = parent_path(session_path);
  if (dir.empty()) dir = ".";
  const auto reconciled = service::reconcile_pending_revocations(dir, 20);
  for (const service::ReconcileError& error : reconciled.errors) {
    report.problems.push_back(pending_revocation_problem(error.class_));
  }
  auto lock = acquire_oauth_session_lock(state_root());
  if (!lock) {
    return HarnessProvisioningReport{{}, {"could not acquire the OAuth session lock for harness credentials"}};
  }
  const std::string workspace = read_json_string(connection_manifest_path(), "workspace");
  HarnessProvisioningReport provisioned =
      provision_harness_credentials(mcp_url, *token, workspace, std::nullopt, scope);
  report.status.insert(report.status.end(), provisioned.status.begin(), provisioned.status.end());
  report.problems.insert(report.problems.end(), provisioned.problems.begin(), provisioned.problems.end());
  report.without_credential = std::move(provisioned.without_credential);
  report.repair = std::move(provisioned.repair);
  release_lock_dir(*lock);
  return report;
}

}  // namespace qm
