/*
 * Runs one unattended update pass: first the toolkit binary, then the skill copies that differ
 * from the registry listing. Control starts in `run_scheduled_autoupdate`, which reads the
 * consent, lets `toolkit_self_update` fill a `RunState`, takes the tool-choice lock, fetches and
 * parses the listing, and reinstalls copies client by client. `RunState` carries the toolkit's
 * result through the skill phase, so a skipped refresh still reports a failed toolkit step. The
 * lock has to be taken before the client choice is read, because that choice decides which copies
 * are touched. A dry run takes no lock, installs nothing and leaves no run record.
 */
#include "cli/commands/update/autoupdate_run.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "cli/commands/skills/skills.hpp"
#include "cli/commands/skills/skills_list.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "cli/run_flags.hpp"
#include "core/agents/tool_environment.hpp"
#include "core/auth/credentials.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/self_update/scheduled_update_target.hpp"
#include "core/self_update/self_update.hpp"
#include "core/service/api_request.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_record.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm::cli {

namespace {

// Every pass over clients uses this order.
constexpr std::string_view kClientOrder[] = {"claude", "codex", "opencode", "grok", "hermes", "openclaw"};

// The listing field of each client's state.
std::size_t state_field(std::string_view client) {
  // Columns count from 0 in a row split at tabs, where 0 is the word "skill", 1 the slug and 3 the
  // content hash. The numbers have gaps and do not follow `kClientOrder`. A name without its own
  // line gets openclaw's column 16, so a new client has to be added here as well.
  if (client == "claude") return 4;
  if (client == "codex") return 5;
  if (client == "opencode") return 10;
  if (client == "grok") return 12;
  if (client == "hermes") return 14;
  return 16;
}

// Used only for the text of the "not installed on this machine" log line; nothing is decided by
// it.
std::string_view display_name(std::string_view client) {
  if (client == "claude") return "Claude Code";
  if (client == "codex") return "Codex";
  if (client == "grok") return "Grok";
  if (client == "opencode") return "OpenCode";
  if (client == "hermes") return "Hermes";
  if (client == "openclaw") return "OpenClaw";
  return "the coding tool";
}

// A name that matches no line is answered with the openclaw flag, the same fallback as in
// `state_field`.
bool selected(const SkillRefreshClients& clients, std::string_view client) {
  if (client == "claude") return clients.claude;
  if (client == "codex") return clients.codex;
  if (client == "opencode") return clients.opencode;
  if (client == "grok") return clients.grok;
  if (client == "hermes") return clients.hermes;
  return clients.openclaw;
}

// For slug "notes" and client "codex" this gives "skills/notes.codex.provenance" below the state
// directory. `installed_registry_skill_slugs` takes the same pattern apart again, so the two have
// to change together.
std::string provenance_path(std::string_view slug, std::string_view client) {
  return join_path(join_path(state_dir_or_dot(), "skills"), fmt::format("{}.{}.provenance", slug, client));
}

// `stat` follows links, so a link to a regular file counts. Every failure of the call, not just a
// missing file, reads as false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Text of nothing but blanks becomes an empty string; blanks inside the text stay.
std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// A credential state's skip code and detail.
std::pair<std::string, std::string> credential_skip(const SessionCredentialState& state) {
  // The detail is put in the middle of a log sentence, so a leading "error: " is cut off here.
  const auto message = [&] {
    std::string text = trim(session_error_message(state));
    if (text.starts_with("error: ")) text.erase(0, 7);
    return text;
  };
  // The code goes into the run record and the detail into the log. The token variable cases use
  // fixed texts, the others the session's own message. There is no default label, so a compiler
  // that warns about switches can report a new enumerator; until it has a case, it reads as signed
  // out.
  switch (state.kind) {
    case CredentialState::signed_out:
      return {"auth-signed-out", message()};
    case CredentialState::expired_refreshable:
      return {"auth-expired-refreshable", message()};
    case CredentialState::wrong_environment:
      return {"auth-wrong-environment", message()};
    case CredentialState::refresh_failed:
      return {"auth-refresh-failed", message()};
    case CredentialState::invalid_grant:
      return {"auth-revoked", message()};
    case CredentialState::transport:
      return {"auth-offline", message()};
    case CredentialState::lock_timeout:
      return {"auth-lock-wait-timeout", message()};
    case CredentialState::token_env_unset:
      return {"auth-token-env-missing", "configured token environment variable is not set"};
    case CredentialState::token_env_empty:
      return {"auth-token-env-empty", "configured token environment variable is empty"};
    case CredentialState::token_env_not_unicode:
      return {"auth-token-env-not-unicode", "configured token environment variable is not Unicode"};
    case CredentialState::token_env_invalid_name:
      return {"auth-token-env-invalid", "configured token environment variable name is invalid"};
  }
  return {"auth-signed-out", message()};
}

// A skill refresh that ended early, and why.
struct Skip {
  // `registry` separates the two kinds of skip for the record: true gives the outcome
  // "registry-unreachable", false gives "not-connected". It stays false for anything that stops
  // the refresh before the request is sent.
  std::string code;
  std::string detail;
  bool registry = false;
};

// The counts and the toolkit result of one run. `toolkit_updated` is kept apart from `updated` so
// that a run whose skill phase ends early can still record the toolkit's share.
struct RunState {
  bool dry_run = false;
  bool toolkit_failed = false;
  std::string toolkit_failure;
  std::uint64_t toolkit_updated = 0;
  std::uint64_t checked = 0;
  std::uint64_t updated = 0;
  std::uint64_t failed = 0;
};

// Clearing the texts after writing them keeps the caller, who gets the same `CommandOutput` at the
// end, from printing these lines twice.
void flush_collected(CommandOutput& out) {
  std::fwrite(out.stdout_text.data(), 1, out.stdout_text.size(), stdout);
  std::fflush(stdout);
  std::fwrite(out.stderr_text.data(), 1, out.stderr_text.size(), stderr);
  std::fflush(stderr);
  out.stdout_text.clear();
  out.stderr_text.clear();
}

// Runs `cmd_update` inside this process and leaves the result in `run`. A failure here does not
// end the scheduled run: the skill refresh still follows, and the exit code becomes 1 at the end.
void toolkit_self_update(CommandOutput& out, RunState& run) {
  // Without a pinned key the toolkit cannot be updated: the step failed, and
  // the record says so with the reason instead of reading "ok".
  if (cli_signing_keys().empty()) {
    run.toolkit_failure = sanitize_one_line(fmt::format(
        "no pinned signing key: this build cannot verify an update. Open {} and install the current signed release "
        "from Settings > Install.",
        install_settings_address()));
    append_autoupdate_log(out.stdout_text, "failed toolkit self-update: " + run.toolkit_failure, run.dry_run);
    run.toolkit_failed = true;
    return;
  }
  push_detail_line(out.stdout_text, "running verified toolkit binary self-update");
  // `cmd_update` prints by itself, so the lines collected so far go out first; otherwise they
  // would appear after the updater's own.
  flush_collected(out);
  // Both readings have to be taken before the update, because they are the only way to tell
  // afterwards whether something was installed. A missing tray stays distinct from one with a
  // known version.
  const auto floor_before = cli_sequence_floor();
  const auto tray_before = read_tray_provenance();
  const std::optional<std::string> version_before =
      tray_before ? std::optional<std::string>(tray_before->version) : std::nullopt;

  begin_output_capture();
  std::vector<std::string_view> words;
  if (run.dry_run) words.emplace_back("--dry-run");
  // The second argument suppresses the relaunch, so a scheduled run leaves a running tray as it
  // is. The capture is taken right after the call, whatever the code, so that it does not stay
  // open.
  const int code = cmd_update(words, true);
  const std::vector<std::string> captured = take_output_capture();
  if (code != 0) {
    std::string text;
    // Captured lines are joined with single spaces, because the reason has to fit on one line of
    // the log and the record: "a" and "b" become "a b".
    for (const auto& line : captured) {
      if (!text.empty()) text += ' ';
      text += line;
    }
    if (text.empty()) text = "the toolkit updater failed without reporting a reason";
    run.toolkit_failure = sanitize_one_line(text);
    append_autoupdate_log(out.stdout_text, "failed toolkit self-update: " + run.toolkit_failure, run.dry_run);
    run.toolkit_failed = true;
    return;
  }
  if (run.dry_run) return;
  const auto floor_after = cli_sequence_floor();
  const auto tray_after = read_tray_provenance();
  // Exit code 0 also covers "already up to date", so success alone does not count as an update. A
  // floor going from 41 to 42 counts, as does a tray that is new or has another version. A floor
  // that could not be read on either side proves nothing and is ignored.
  const bool floor_rose = floor_before && floor_after && *floor_after > *floor_before;
  const bool tray_changed = tray_after && (!version_before || tray_after->version != *version_before);
  if (floor_rose || tray_changed) {
    run.toolkit_updated = 1;
    append_autoupdate_log(out.stdout_text, "updated toolkit binary through verified self-update", run.dry_run);
  }
}

// The bearer and listing body, or why the refresh is skipped.
std::expected<std::string, Skip> fetch_listing() {
  // The local checks come before the credential and the request, so a machine that was never
  // connected is skipped without any network traffic.
  const std::string manifest = connection_manifest_path();
  if (!is_regular(manifest)) {
    return std::unexpected(
        Skip{"connection-missing", "workspace connection manifest is missing; run 'quillmesh login'"});
  }
  if (read_json_string(manifest, "url").empty()) {
    return std::unexpected(
        Skip{"connection-url-missing", "workspace connection URL is missing; run 'quillmesh login'"});
  }
  // A credential failure is not a registry failure: the `Skip` keeps `registry` false and the run
  // is recorded as "not-connected".
  auto bearer = resolve_session_credential(true, std::nullopt);
  if (!bearer) {
    auto [code, detail] = credential_skip(bearer.error());
    return std::unexpected(Skip{std::move(code), std::move(detail)});
  }
  auto response = service::send_api_request("/api/skills", *bearer, std::chrono::seconds(60), std::nullopt);
  if (!response) {
    return std::unexpected(Skip{"registry-unreachable", "could not reach the skill registry (network)", true});
  }
  // A response that did arrive can still be a refusal. The active environment's name goes into the
  // text, and `registry` is true from here on.
  if (auto failure = skill_registry_error_text(response->status, read_active_environment_name())) {
    std::string detail = trim(failure->stderr_text);
    while (detail.starts_with("error: ")) detail.erase(0, 7);
    // The more specific codes replace the general one: 401 and 403 become
    // "registry-auth-rejected", 404 becomes "registry-wrong-environment", while a 500 stays
    // "registry-http-error".
    std::string code = "registry-http-error";
    if (response->status == 401 || response->status == 403) code = "registry-auth-rejected";
    if (response->status == 404) code = "registry-wrong-environment";
    return std::unexpected(Skip{std::move(code), std::move(detail), true});
  }
  // Only the first line is compared, with or without a carriage return; a body without a line feed
  // is compared whole. This check has to come before `parse_skill_listing`, which skips the header
  // without looking at it.
  std::string_view first = response->body;
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first != "qm-skills 1") {
    return std::unexpected(Skip{"registry-invalid-response",
                                "unexpected response from the skill registry (not an qm-skills v1 listing)", true});
  }
  // The body is a member of `response` and not a local variable itself, so without the move the
  // return would copy the whole listing.
  return std::move(response->body);
}

// The one place that writes the run record, so the dry-run check here covers every caller. The
// toolkit's failure text is added each time, also when the skill phase was skipped for another
// reason.
void record(const RunState& run, std::string_view outcome, int exit_code, std::uint64_t checked, std::uint64_t updated,
            std::uint64_t failed, std::string_view skip) {
  if (run.dry_run) return;
  record_scheduled_run_result(outcome, exit_code, checked, updated, failed, skip, run.toolkit_failure);
}

}  // namespace

std::vector<std::string> installed_registry_skill_slugs(std::string_view client) {
  std::set<std::string> slugs;
  DirectoryListing listing(join_path(state_dir_or_dot(), "skills"));
  // With client "codex" the suffix is 17 characters long, so "notes.codex.provenance" (22) leaves
  // the slug "notes". The size test is strict: a file named just ".codex.provenance" would
  // otherwise give an empty slug.
  const std::string suffix = fmt::format(".{}.provenance", client);
  while (auto name = listing.next_name()) {
    // A name that is not valid UTF-8 is passed over, so it never becomes a slug that is logged or
    // passed to an install.
    if (!json::is_valid_utf8(*name)) continue;
    if (name->size() > suffix.size() && name->ends_with(suffix)) {
      slugs.insert(name->substr(0, name->size() - suffix.size()));
    }
  }
  return {slugs.begin(), slugs.end()};
}

std::map<std::string, std::vector<std::string>> parse_skill_listing(std::string_view body) {
  std::map<std::string, std::vector<std::string>> entries;
  bool header = true;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // Without a further line feed the rest becomes empty, which ends the loop after this last
    // line.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::size_t start = 0;
    // Empty fields are kept: two tabs in a row give an empty string between them. The callers
    // address fields by number, so dropping one would shift every later column.
    while (true) {
      const std::size_t tab = line.find('\t', start);
      fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // `std::move` is only a cast, so `fields[1]` can still be read as the key before the
    // assignment takes the vector. Six fields guarantee columns 0 to 5; the later client columns
    // may be absent and need a bounds check.
    if (fields.size() >= 6 && fields[0] == "skill") entries[fields[1]] = std::move(fields);
  }
  return entries;
}

// Exit code 2 means an unknown word and 1 a failed toolkit step or a failed re-pin; a consent
// failure is returned as it came. A skill refresh that is merely skipped does not raise the code.
CommandOutput run_scheduled_autoupdate(const std::vector<std::string_view>& args) {
  RunState run;
  run.dry_run = is_dry_run();
  for (const auto word : args) {
    // An unknown word ends the run before the consent is read, so a usage error starts no update
    // and writes no record.
    if (word != "--dry-run") {
      return CommandOutput{.stdout_text = {},
                           .stderr_text = fmt::format("error: unknown internal scheduler option: {}\n", word),
                           .exit_code = 2};
    }
    run.dry_run = true;
  }
  auto loaded = read_consent_for_switch(run.dry_run);
  if (!loaded) return loaded.error();
  const AutoupdateConsent consent = *loaded;

  CommandOutput out;
  out.stdout_text = "Quillmesh scheduled update run\n";
  const auto log = [&](const std::string& message) { append_autoupdate_log(out.stdout_text, message, run.dry_run); };

  if (consent.toolkit) {
    const ScheduledUpdateTarget target = scheduled_update_target();
    switch (target.kind) {
      case ScheduledUpdateTarget::Kind::self_update:
        toolkit_self_update(out, run);
        break;
      // An installation updated by someone else is neither a failure nor an update: the command to
      // run is logged and the counters stay at 0.
      case ScheduledUpdateTarget::Kind::owner_handoff:
        log(fmt::format("skipped toolkit self-update: {} owns toolkit updates; run: {}",
                        install_owner_text(target.owner), target.command));
        break;
      case ScheduledUpdateTarget::Kind::refusal:
        run.toolkit_failure = sanitize_one_line(target.message);
        log("failed toolkit self-update: " + run.toolkit_failure);
        run.toolkit_failed = true;
        break;
    }
  }
  // The toolkit counts as one updated item, so a toolkit update and two re-pinned skills end as
  // updated=3.
  run.updated = run.toolkit_updated;
  // The plain values describe a run in which the skills contributed nothing. All the early endings
  // below use them, so a failed toolkit step gives exit code 1 and one failure even when the skill
  // phase stops.
  const int plain_exit = run.toolkit_failed ? 1 : 0;
  const std::string_view plain_outcome = run.toolkit_failed ? "failed" : "ok";
  const std::uint64_t plain_failed = run.toolkit_failed ? 1 : 0;

  const auto plain_record = [&] {
    record(run, plain_outcome, plain_exit, 0, run.toolkit_updated, plain_failed, "");
    out.exit_code = plain_exit;
    return out;
  };

  if (!consent.skills) {
    log("ok: automatic skill refresh is disabled");
    return plain_record();
  }

  // The refresh writes into the tools' files, so it runs under the lock of
  // the tool choice. A timer starts it, so it never waits for the command
  // that holds the lock: that run leaves the refresh to the next one.
  std::optional<ToolChoiceLock> choice_lock;
  if (!run.dry_run) {
    auto taken = lock_tool_choice(state_dir_or_dot(), {}, 0);
    // A lock that is not obtained is no failure of the run. The outcome is "skipped", unless the
    // toolkit step failed, which takes precedence.
    if (!taken) {
      const bool busy = taken.error() == ToolChoiceLockFailure::busy;
      const std::string code = busy ? "tool-choice-busy" : "tool-choice-lock-failed";
      log(busy ? fmt::format("skipped skill refresh: another quillmesh command is changing the coding tools' setup; "
                             "the next scheduled run refreshes the skills ({})",
                             code)
               : fmt::format("skipped skill refresh: {} ({})", tool_choice_lock_message(taken.error()), code));
      record(run, run.toolkit_failed ? "failed" : "skipped", plain_exit, 0, run.toolkit_updated, plain_failed, code);
      out.exit_code = plain_exit;
      return out;
    }
    // `taken` ends with this block, so the lock moves into the optional outside it and covers the
    // listing request and every install below.
    choice_lock.emplace(std::move(*taken));
  }
  // The choice as it stands under the lock decides which copies are
  // refreshed: a tool removed since its copy was installed gets nothing back.
  const ClientChoiceRecord recorded = read_client_choice_record();
  // The test in `refreshed` depends on this choice, so a damaged record stops the phase before any
  // copy is touched.
  if (recorded.state == ClientChoiceState::damaged) {
    log(fmt::format("skipped skill refresh: {} cannot be read; {} (client-choice-damaged)", client_choice_path(),
                    client_choice_repair_text()));
    record(run, run.toolkit_failed ? "failed" : "skipped", plain_exit, 0, run.toolkit_updated, plain_failed,
           "client-choice-damaged");
    out.exit_code = plain_exit;
    return out;
  }
  const std::vector<std::string> chosen = chosen_clients();

  auto listing = fetch_listing();
  if (!listing) {
    const Skip& skip = listing.error();
    log(fmt::format("skipped skill refresh: {} ({})", skip.detail, skip.code));
    // The toolkit's failure comes first here too; only without one does the kind of skip name the
    // outcome.
    const std::string_view outcome =
        run.toolkit_failed ? "failed" : (skip.registry ? "registry-unreachable" : "not-connected");
    record(run, outcome, plain_exit, 0, run.toolkit_updated, plain_failed, skip.code);
    out.exit_code = plain_exit;
    return out;
  }

  SkillRefreshClients clients;
  // A client list that cannot be parsed selects all six clients. `refreshed` still narrows that
  // down by the user's choice and by who installed the copy.
  if (auto parsed = parse_client_selection(consent.clients)) {
    clients = *parsed;
  } else {
    clients = SkillRefreshClients{true, true, true, true, true, true};
  }
  // A copy is refreshed in a tool of the choice, or where the user put it by
  // naming the tool (a removal of the tool keeps that copy too).
  const auto refreshed = [&](std::string_view slug, std::string_view client) {
    // The consent is a hard limit, then one of two reasons is enough. With consent for claude and
    // codex and only claude chosen, a codex copy is refreshed only when its provenance says it was
    // installed by name.
    if (!selected(clients, client)) return false;
    if (std::find(chosen.begin(), chosen.end(), client) != chosen.end()) return true;
    return read_json_string(provenance_path(slug, client), "installed_by") == skills::kInstalledByName;
  };
  // The set merges the clients: a skill installed for two of them appears once here, and the loop
  // over `kClientOrder` below visits both copies.
  std::set<std::string> installed;
  for (const auto client : kClientOrder) {
    for (auto& slug : installed_registry_skill_slugs(client)) {
      if (refreshed(slug, client)) installed.insert(std::move(slug));
    }
  }
  if (installed.empty()) {
    log("ok: no hub-installed skills on this machine — nothing to do");
    return plain_record();
  }

  const auto entries = parse_skill_listing(*listing);
  for (const auto& slug : installed) {
    const auto entry = entries.find(slug);
    // A skill gone from the registry is only warned about. It counts neither as checked nor as
    // failed, so it leaves the exit code alone.
    if (entry == entries.end()) {
      log(fmt::format(
          "warn: {} is no longer in the workspace registry — skipping (local files kept; uninstall to clear)", slug));
      continue;
    }
    const std::vector<std::string>& fields = entry->second;
    for (const auto client : kClientOrder) {
      // The slug is in the set if one client qualifies, so each client has to be tested again, and
      // its own provenance file has to exist before the copy counts as checked.
      if (!refreshed(slug, client)) continue;
      const std::string path = provenance_path(slug, client);
      if (!is_regular(path)) continue;
      ++run.checked;
      const std::string& hash = fields[3];
      // A row may have as few as 6 fields. Hermes reads column 14, so in such a row its state is
      // empty instead of a read past the end.
      const std::size_t state_index = state_field(client);
      const std::string state = state_index < fields.size() ? fields[state_index] : std::string();
      std::string reason;
      // An empty hash or "-" gives nothing to compare and is not drift. With equal hashes a copy
      // is still reinstalled if the registry lists it as "installing" and its files are intact;
      // any other copy is left as it is.
      if (!hash.empty() && hash != "-" && hash != read_json_string(path, "content_hash")) {
        reason = "content drift";
      } else if (state == "installing" && skills::provenance_files_intact(path)) {
        reason = "pending hub update intent";
      } else {
        continue;
      }
      // The preview counts what it would re-pin as updated. That number shows only in the "done"
      // line, since a dry run writes no record.
      if (run.dry_run) {
        push_detail_line(out.stdout_text, fmt::format("[dry-run] would re-pin {} ({}): {}", slug, client, reason));
        ++run.updated;
        continue;
      }
      // A tool that is no longer found is not a failure: the copy was counted as checked, but
      // neither as updated nor as failed.
      if (!detect_client_tool(client, tool_environment(home_dir())).detected) {
        log(fmt::format(
            "skipped {} ({}): {} is not installed on this machine ({}) — the managed files remain; clear them with: "
            "quillmesh skills uninstall {} --clients {}",
            slug, client, display_name(client), "tool_not_detected", slug, client));
        continue;
      }
      ::setenv("QM_SKILLS_SKIP_GUIDANCE_REFRESH", "1", 1);
      const std::vector<std::string_view> words{slug, "--clients", client};
      const CommandOutput installed_result = cmd_skills_install(words, true, true);
      if (installed_result.exit_code == 0) {
        log(fmt::format("re-pinned {} ({}): {}", slug, client, reason));
        ++run.updated;
      } else {
        log(fmt::format("FAILED to re-pin {} ({}): {} — retry with: quillmesh skills retry {} --clients {}", slug,
                        client, reason, slug, client));
        // One failed copy does not stop the loop; the remaining clients and skills still get their
        // turn.
        ++run.failed;
      }
    }
  }
  log(fmt::format("done: checked={} updated={} failed={}", run.checked, run.updated, run.failed));
  // Any failure makes the run "partial" with exit code 1. The recorded count includes the toolkit:
  // two failed skills and a failed toolkit step are recorded as 3, while the "done" line counts
  // the two skills.
  const bool partial = run.failed > 0 || run.toolkit_failed;
  const int exit_code = partial ? 1 : 0;
  record(run, partial ? "partial" : "ok", exit_code, run.checked, run.updated,
         run.failed + (run.toolkit_failed ? 1 : 0), "");
  out.exit_code = exit_code;
  return out;
}

std::optional<CommandOutput> handle_autoupdate_run(const CommandCall& call) {
  return run_scheduled_autoupdate(call.rest(1));
}

}  // namespace qm::cli
