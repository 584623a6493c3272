// `skills install` and `skills retry`, the option and client resolution of
// the skills commands, and the installation of one registry skill.
#include "cli/commands/skills/skills.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/skills/skills_list.hpp"
#include "cli/connection.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/redaction/redaction.hpp"
#include "core/service/api_request.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/skills/registry_listing.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/skills/skill_content.hpp"
#include "core/skills/skill_guidance.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/skills/skill_reports.hpp"
#include "core/state/local_hostname.hpp"
#include "core/state/machine_identity.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// Installs one registry skill into the selected coding tools, and holds the option parsing, error
// shaping and registry reports of the skills commands. An install turns its words into a
// selection, refuses or skips tools that are missing, obtains credentials, fetches the listing and
// the content once, and then writes the tools' copies one after another. For one tool the order
// matters: files, provenance record, manifest marker, Codex guidance, journal commit, and then the
// report to the registry. Messages gather in one CommandOutput along the way, and `--json` repacks
// them into a single document at the end.
constexpr std::chrono::seconds kRegistryTimeout{60};
constexpr std::string_view kClientHelp = "claude,codex,grok,opencode,hermes,openclaw";

// Maps a tool key to its field, and gives null for any other text. parse_skill_client_list uses
// the null to refuse an unknown name, while select() ignores it. A new tool needs a branch here as
// well as its field, or its name counts as unknown.
bool* flag_of(SkillClients& clients, std::string_view client) {
  if (client == "claude") return &clients.claude;
  if (client == "codex") return &clients.codex;
  if (client == "grok") return &clients.grok;
  if (client == "opencode") return &clients.opencode;
  if (client == "hermes") return &clients.hermes;
  if (client == "openclaw") return &clients.openclaw;
  return nullptr;
}

void push_detail(CommandOutput& output, std::string_view text) { push_detail_line(output.stdout_text, text); }

bool is_detected(std::string_view client) { return detect_client_tool(client, tool_environment(home_dir())).detected; }

}  // namespace

void report_skill_state(CommandOutput& output, std::string_view slug, std::string_view client, std::string_view state,
                        std::string_view bearer) {
  // Without a machine identity nothing is sent; a warning takes the report's place. A failed send
  // is also just a warning, so the caller cannot tell from a return value whether the registry
  // heard of the state.
  const auto identity = skills::skill_report_identity(is_dry_run());
  if (!identity) {
    push_warn_line(output,
                   fmt::format("refusing to report '{}' for {}/{} without machine identity.", state, slug, client));
    return;
  }
  if (auto warning =
          skills::post_skill_state(slug, client, state, skills::plain_state_body(client, state, *identity), bearer)) {
    push_warn_line(output, *warning);
  }
}

namespace {

// Works like report_skill_state for the state "failed", but its body also carries a reason. The
// message goes through sanitize_failure_reason first, so the raw text, which may name a local
// directory, stays in the local output.
void report_skill_failed(CommandOutput& output, std::string_view slug, std::string_view client,
                         std::string_view message, std::string_view bearer) {
  const std::string reason = skills::sanitize_failure_reason(message);
  const auto identity = skills::skill_report_identity(is_dry_run());
  if (!identity) {
    push_warn_line(output,
                   fmt::format("refusing to report 'failed' for {}/{} without machine identity.", slug, client));
    return;
  }
  if (auto warning = skills::post_skill_state(slug, client, "failed",
                                              skills::failed_state_body(client, reason, *identity), bearer)) {
    push_warn_line(output, *warning);
  }
}

// True when the "installed" report failed.
bool report_skill_installed(CommandOutput& output, std::string_view slug, std::string_view client,
                            std::string_view version, std::string_view hash, std::string_view root,
                            const std::vector<std::string>& files, const skills::ReportIdentity& identity,
                            std::string_view bearer) {
  // The identity comes from the caller, so the report names the same machine as the provenance
  // record. An ill-formed id or an empty label counts as a failed report: the result is true
  // although nothing was sent.
  if (!is_machine_id(identity.machine_id) || identity.machine_label.empty()) {
    push_warn_line(output,
                   fmt::format("refusing to report installed for {}/{} without machine identity.", slug, client));
    return true;
  }
  auto warning = skills::post_skill_state(
      slug, client, "installed", skills::installed_state_body(client, version, hash, root, files, identity), bearer);
  if (!warning) return false;
  push_warn_line(output, *warning);
  return true;
}

// The stale names of an earlier install of the same copy.
std::vector<std::string> stale_names(const skills::SkillProvenance& previous, const std::string& skill_dir,
                                     const std::vector<std::string>& paths) {
  std::vector<std::string> stale;
  // A name is stale when the new version no longer has it: old files "a.md;b.md" with new paths
  // {a.md} give {b.md}. When the copy moved to another directory, all the old names are stale,
  // because the new files went elsewhere.
  for (std::string& name : skills::split_files(previous.files)) {
    if (previous.root != skill_dir || std::ranges::find(paths, name) == paths.end()) stale.push_back(std::move(name));
  }
  return stale;
}

// Sets the manifest marker under the manifest's lock, so concurrent runs keep each other's keys.
void mark_manifest(std::string_view key, std::string_view value) {
  // The result of the field write is dropped: a marker that cannot be stored does not fail an
  // install whose files and record are already written.
  auto lock = lock_record_file(connection_manifest_path());
  (void)set_manifest_field(key, value);
}

// Text output passes through unchanged. For JSON, the error lines gathered on standard error
// become the one message of the envelope, and both original texts are dropped. The exit code stays
// the same in either form.
CommandOutput print_skill_install_result(bool json_output, std::string_view code, bool retryable,
                                         CommandOutput output) {
  if (!json_output) return output;
  std::string message;
  for (const std::string_view line : skills::content_lines(output.stderr_text)) {
    // Keeps what follows "error:" (6 characters) and joins the pieces with a space: the lines
    // "error: a" and "error: b" give "a b". Lines without that word, such as warnings, do not
    // reach the message.
    const std::size_t at = line.find("error:");
    if (at == std::string_view::npos) continue;
    const std::string_view rest = trim_unicode_whitespace(line.substr(at + 6));
    if (rest.empty()) continue;
    if (!message.empty()) message += ' ';
    message += rest;
  }
  const json::Object envelope = skill_install_error_json(code, message, retryable, output.exit_code);
  return CommandOutput{to_pretty_json_line(envelope), {}, output.exit_code};
}

json::Array lines_array(std::string_view text) {
  json::Array out;
  for (std::string& line : redacted_lines(text)) out.emplace_back(std::move(line));
  return out;
}

}  // namespace

bool SkillClients::selected(std::string_view client) const {
  // flag_of hands out a pointer for writing and so needs an object it may change; the copy lets
  // this const method use the same mapping. An unknown key counts as not selected.
  SkillClients copy = *this;
  const bool* flag = flag_of(copy, client);
  return flag != nullptr && *flag;
}

// An unknown key changes nothing. resolve_skill_clients relies on this when it passes whole list
// items, "all" among them, to fill `named_by_key`.
void SkillClients::select(std::string_view client, bool on) {
  if (bool* flag = flag_of(*this, client)) *flag = on;
}

std::variant<SkillClients, std::string> parse_skill_client_list(std::string_view text) {
  SkillClients clients;
  std::size_t start = 0;
  // `start` may equal the size: an empty text, or "claude," after its comma, gives one last empty
  // item, which is ignored. No further comma is found then, and the loop ends.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item == "all" || item == "both") {
      for (const std::string_view client : skills::kInstallOrder) clients.select(client);
    } else if (!item.empty()) {
      // Keys must match exactly, so "Codex" or " codex" is refused. The first unknown item ends
      // the parse, and the tools read before it are not returned.
      if (flag_of(clients, item) == nullptr) {
        return fmt::format("error: unknown client '{}' (use {})\n", item, kClientHelp);
      }
      clients.select(item);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return clients;
}

CommandOutput no_chosen_tool_error() {
  return usage_error(
      fmt::format("error: no coding tool is chosen for Quillmesh; name the tools with --clients {} (or choose them "
                  "with 'quillmesh setup apply --clients <list>')\n",
                  kClientHelp));
}

std::variant<SkillClientSelection, CommandOutput> resolve_skill_clients(std::string_view command,
                                                                        const std::vector<std::string_view>& args) {
  // The words are read in one pass and checked afterwards, so the order of flags and slug does not
  // matter. A missing slug is no error here; cmd_skills_install makes its own check for it.
  SkillClientSelection selection;
  std::optional<std::string> list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--clients") {
      // As the last word, `--clients` gives an empty list, which is treated below like no list at
      // all. When the option is repeated, the last one counts.
      list = i + 1 < args.size() ? std::string(args[++i]) : std::string();
    } else if (word.starts_with("--clients=")) {
      // 10 is the length of "--clients=".
      list = std::string(word.substr(10));
    } else if (word == "--dry-run") {
      selection.dry_run = true;
    } else if (word == "--json" && command == "install") {
      // For the other commands `--json` falls through to the unknown-flag error below.
      selection.json = true;
    } else if (word.starts_with('-')) {
      return usage_error(fmt::format("error: unknown flag for skills {}: {}\n", command, word));
    } else if (selection.slug) {
      return usage_error(fmt::format("error: skills {} takes one skill slug\n", command));
    } else {
      selection.slug = std::string(word);
    }
  }
  if (selection.slug && !is_valid_slug(*selection.slug)) {
    return usage_error(
        fmt::format("error: invalid skill slug: {} (lowercase letters, digits, hyphens)\n", *selection.slug));
  }
  std::string text;
  // From here on `explicit_list` tells a list the user typed from one filled in below. It decides
  // how a missing tool is treated and whether the copy is recorded as installed by name.
  if (list && !list->empty()) {
    text = *list;
    selection.explicit_list = true;
    for (std::size_t start = 0; start <= text.size();) {
      // Without a further comma, min() turns npos into the size, so the last item ends there and
      // `start` passes the end. For "all,codex" the items are "all", which select() ignores, and
      // "codex", so `named_by_key` holds codex alone.
      const std::size_t comma = std::min(text.find(',', start), text.size());
      selection.named_by_key.select(std::string_view(text).substr(start, comma - start));
      start = comma + 1;
    }
    // A list that parse_tool_list refuses leaves `left_out` empty and gives no error at this
    // point; parse_skill_client_list below reports unknown names.
    if (command == "install") {
      if (auto listed = parse_tool_list(text)) selection.left_out = std::move(listed->left_out);
    }
  } else {
    // Without a list an install goes to the tools the user chose (none when
    // none is chosen). Update and uninstall only touch the copies a record
    // names: the user named the skill, so every tool's records are looked at.
    if (command == "install") {
      text = canonical_client_list(chosen_clients());
      // An empty choice is noted rather than refused here: the empty text parses to no tools, and
      // cmd_skills_install turns the flag into its usage error.
      selection.none_chosen = text.empty();
    } else {
      text = "all";
    }
  }
  auto parsed = parse_skill_client_list(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return usage_error(std::move(*error));
  selection.clients = std::get<SkillClients>(parsed);
  selection.clients.named = selection.explicit_list;
  // The run-wide dry-run setting can switch a dry run on, but never cancels a `--dry-run` among
  // the words.
  if (is_dry_run()) selection.dry_run = true;
  return selection;
}

void push_fail_line(CommandOutput& output, std::string_view text) {
  output.stderr_text += "  FAIL ";
  output.stderr_text += text;
  output.stderr_text += '\n';
}

std::vector<std::string> redacted_lines(std::string_view text) {
  std::vector<std::string> out;
  // Redaction works on single lines, after the split, so the result has one entry per content
  // line.
  for (const std::string_view line : skills::content_lines(text)) out.push_back(redact_text(line));
  return out;
}

json::Object skill_install_error_json(std::string_view code, std::string_view message, bool retryable, int exit_code) {
  // The message is redacted here, so callers can pass text taken straight from gathered output or
  // from a server's answer.
  json::Object error{
      {"code", code}, {"message", redact_text(message)}, {"retryable", retryable}, {"exit_code", exit_code}};
  return json::Object{{"schema", 1}, {"error", std::move(error)}};
}

std::optional<std::string> fetch_skill_registry_listing(CommandOutput& output, std::string_view bearer) {
  // The name is used for the 404 text. It is read before the request, so the message names the
  // environment that was active when the request was made.
  const std::optional<std::string> environment = read_active_environment_name();
  auto response = service::send_api_request("/api/skills", bearer, kRegistryTimeout, std::nullopt);
  if (!response) {
    // The origin serves the message alone; when the manifest holds no usable URL it is empty, and
    // the network error is still reported.
    const std::string origin =
        parse_server_origin(read_json_string(connection_manifest_path(), "url")).value_or(std::string());
    push_error_line(output, fmt::format("could not reach the skill registry at {} (network).", origin));
    return std::nullopt;
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) {
    // A success status is not enough: the body must also pass as a listing. Otherwise a page from
    // some other server would be searched for the slug and end in a misleading "no skill named"
    // error.
    if (skills::is_skill_listing(response->body)) return std::move(response->body);
    push_error_line(output, "unexpected response from the skill registry (not an qm-skills v1 listing).");
  } else if (status == 401 || status == 403) {
    push_error_line(output,
                    "OAuth session was revoked or is no longer authorized for the skill registry; run 'quillmesh "
                    "login'.");
  } else if (status == 404) {
    // The environment is the active one: a switch to it would change
    // nothing, so this says what `skills list` says, naming the server.
    if (auto text = skill_registry_error_text(404, environment)) output.stderr_text += text->stderr_text;
  } else {
    push_error_line(output, fmt::format("skill registry list failed: {}",
                                        skills::registry_error_detail(response->body, fmt::format("HTTP {}", status))));
  }
  return std::nullopt;
}

ClientConfigResult<void> commit_skill_plan(const ConfigPlan& plan) {
#if defined(QM_TEST_HOOKS)
  // The variable is read in builds with QM_TEST_HOOKS only. In other builds `fail_path` stays
  // empty, and the environment cannot make a commit fail.
  const std::optional<std::string> fail_path = env_var("QM_SKILLS_TEST_FAIL_COMMIT");
#else
  const std::optional<std::string> fail_path;
#endif
  return commit_client_surface_changes(plan.changes, fail_path);
}

bool refresh_client_guidance(CommandOutput& output, bool dry_run) {
  // Checked before anything else, so a scheduled refresh reads neither the manifest nor the Codex
  // file. install_skill_for_client tests the same variable for its journal entry; the two
  // conditions must stay alike.
  if (env_var("QM_SKILLS_SKIP_GUIDANCE_REFRESH") == "1") {
    push_detail(output,
                "guidance refresh skipped (scheduled skill refresh) \u2014 reconcile with 'quillmesh skills sync'");
    return false;
  }
  const std::string url = read_json_string(connection_manifest_path(), "url");
  // The guidance text is built from the URL, so without one the block is left as it is. That gives
  // a warning and counts as no failure.
  if (url.empty()) {
    push_warn_line(output, "no connected URL in manifest \u2014 Codex context block not refreshed.");
    return false;
  }
  const std::string path = skills::codex_agents_md_path();
  // A Codex nobody chose gets no new block; one it already has is kept true.
  // A Codex that keeps the user's own entry gets no guidance at all.
  const std::vector<ClientFiles> map = client_file_map();
  const ClientFiles* codex = find_client(map, "codex");
  // A file that cannot be read counts as empty, hence as having no block. So an unchosen Codex
  // without the file does not get one created, while a block that is already there is refreshed
  // whatever the choice says.
  if (codex != nullptr && !ClientChoice::load().chosen(*codex) &&
      read_file(path).value_or(std::string()).find(kGuidanceBlockStart) == std::string::npos) {
    return false;
  }
  if (codex != nullptr && kept_by_user(*codex, url)) return false;
  if (dry_run) {
    push_detail(output, fmt::format("[dry-run] would refresh Installed-Skills context block in {}", path));
    return false;
  }
  ConfigPlan plan;
  // The commit runs only when the plan could be made. Either failure ends in the same error line
  // and in the one result of true; the skips above all return false.
  const bool written = plan_guidance_block(plan, path, client_guidance_text("codex", url)).has_value() &&
                       commit_skill_plan(plan).has_value();
  if (!written) {
    push_error_line(output, fmt::format("could not write guidance block to {}", path));
    return true;
  }
  push_detail(output, fmt::format("refreshed Installed-Skills context block in {}", path));
  return false;
}

ClientInstallOutcome install_skill_for_client(CommandOutput& output, std::string_view slug, std::string_view client,
                                              std::string_view content, std::string_view registry_state, bool dry_run,
                                              std::string_view bearer, bool named) {
  // Version and hash come from the header of the downloaded content, not from the listing, so the
  // record describes the bytes that were written. A missing header value becomes an empty string
  // and does not stop the install.
  const std::string version = skills::content_header_value(content, "version").value_or(std::string());
  const std::string hash = skills::content_header_value(content, "hash").value_or(std::string());
  const std::optional<std::string> skill_dir = skills::client_skill_dir(client, slug);
  if (!skill_dir) return ClientInstallOutcome::failed;
  output.stdout_text += fmt::format("\n  {}:\n", client);
  // A dry run leaves before the identity, the locks, the journal and the registry reports, so it
  // neither writes for this tool nor tells the registry anything.
  if (dry_run) {
    push_detail(output, fmt::format("[dry-run] would install {}@{} -> {}", slug, version, *skill_dir));
    if (client == "codex") push_detail(output, "[dry-run] would refresh the Codex Installed-Skills context block");
    return ClientInstallOutcome::installed;
  }
  // cmd_skills_install looked for the tool before the downloads. Looking again here catches a tool
  // that has gone since, while nothing is written yet, and covers callers that made no check of
  // their own.
  if (!is_detected(client)) {
    push_error_line(output, fmt::format("tool_not_detected: {} \u2014 {} is not installed on this machine; nothing "
                                        "was written for it.",
                                        client, client_display_name(client)));
    return ClientInstallOutcome::rejected;
  }
  // The provenance record and the "installed" report both need the machine id, so it is settled
  // before the first file is written. Failing here leaves an earlier copy untouched.
  const std::optional<std::string> machine_id = skills::skill_machine_identity(false);
  if (!machine_id || machine_id->empty()) {
    push_fail_line(
        output, fmt::format("{} ({}): could not resolve machine identity under {}", slug, client, state_dir_or_dot()));
    return ClientInstallOutcome::failed;
  }
  const skills::ReportIdentity identity{*machine_id, local_hostname()};
  // A copy the registry already lists as installed is not announced again, so a re-install does
  // not set it back to "installing" in between.
  if (registry_state != "installed") report_skill_state(output, slug, client, "installing", bearer);

  // A signal waits until the files, the record and the Codex list are written.
  SkillWriteHold hold;
  // Concurrent runs for the same copy take turns from the file writes to the new record.
  auto lock = skills::lock_provenance(slug, client);
  // Codex's list of installed skills follows the records: should this
  // process die between the record and the list, the next command rewrites
  // the list from the records.
  skills::SkillChangePlan journaled;
  journaled.command = "skills install";
  // The journal promises a rewrite of the Codex list only when this install would do one itself:
  // for Codex, and not in a scheduled refresh that skips the guidance.
  journaled.codex_list = client == "codex" && env_var("QM_SKILLS_SKIP_GUIDANCE_REFRESH") != "1";
  auto change = skills::SkillChange::begin(std::move(journaled));
  // The early returns from here on undo the locals in reverse order: the change, then the copy's
  // lock, then the signal hold. The hold was declared first so that it outlives the other two.
  if (!change) {
    const std::string message = "could not journal the install: " + change.error().to_string();
    report_skill_failed(output, slug, client, message, bearer);
    push_fail_line(output, fmt::format("{} ({}): {}", slug, client, message));
    return ClientInstallOutcome::failed;
  }
  // The files go first and the record follows. If writing them fails, the earlier record still
  // stands, with its list of names for a later retry to compare against.
  auto paths = skills::write_skill_files(content, *skill_dir);
  if (!paths) {
    const std::string message = fmt::format("could not write skill files under {}", *skill_dir);
    report_skill_failed(output, slug, client, message, bearer);
    push_fail_line(output, fmt::format("{} ({}): {}", slug, client, message));
    push_detail(output,
                fmt::format("fix the path/permissions, then: quillmesh skills retry {} --clients {}", slug, client));
    return ClientInstallOutcome::failed;
  }
  skills_test_step(client, "files");
  const std::string record_path = service::skill_provenance_path(slug, client);
  // This must be read before write_provenance below replaces the record, since it is where the old
  // file names and the old root come from. The copy's lock was requested before this read, so
  // concurrent runs do not mix their records.
  const auto previous = skills::read_provenance(record_path);
  // A named tool keeps its copy when it leaves the choice; a refresh keeps
  // how the copy first came.
  std::string installed_by(named ? skills::kInstalledByName : skills::kInstalledByChoice);
  // A copy first installed by name and now refreshed without a name stays "by name". The other way
  // round, naming the tool turns a copy that came by choice into one by name. A record without
  // this field falls back to the choice.
  if (!named && previous && !previous->installed_by.empty()) installed_by = previous->installed_by;
  if (previous && !previous->root.empty()) {
    const std::vector<std::string> stale = stale_names(*previous, *skill_dir, *paths);
    if (!stale.empty()) {
      push_detail(output, fmt::format("removing {} stale file(s) from the previous version", stale.size()));
      // The old root is text from a record file, and files are about to be deleted under it.
      // Deletion therefore needs a root that is a skill directory for this slug; any other root
      // gives a warning, and the install goes on.
      if (skills::is_client_skill_root(previous->root, slug)) {
        skills::remove_listed_skill_files(previous->root, stale);
      } else {
        push_warn_line(output, fmt::format("left the stale files under {} alone: it is not a skill directory for {}",
                                           previous->root, slug));
      }
    }
  }
  // Builds the form that split_files takes apart at the next install: the paths a.md and b.md
  // become "a.md;b.md".
  std::string files;
  for (std::size_t i = 0; i < paths->size(); ++i) {
    if (i > 0) files += ';';
    files += (*paths)[i];
  }
  const skills::SkillProvenance record{std::string(slug),
                                       std::string(client),
                                       version,
                                       hash,
                                       *skill_dir,
                                       files,
                                       identity.machine_id,
                                       identity.machine_label,
                                       skills::utc_timestamp(std::chrono::system_clock::now()),
                                       installed_by};
  // Without a record the install counts as failed, although the new files are already in place.
  // The manifest marker and the guidance are then left alone, so neither claims a copy that has no
  // record.
  if (auto written = skills::write_provenance(record); !written) {
    const std::string message = fmt::format("could not record install provenance under {}/skills", state_dir_or_dot());
    report_skill_failed(output, slug, client, message, bearer);
    push_fail_line(output, fmt::format("{} ({}): {}", slug, client, message));
    return ClientInstallOutcome::failed;
  }
  // Released before mark_manifest takes the manifest's lock, so this function does not hold both
  // at once. The test allows for a lock that could not be taken; the install then went on without
  // it.
  if (lock) lock->release();
  mark_manifest(fmt::format("skill_{}_{}", slug, client), fmt::format("installed@{}", version));
  // Runs after the record is written, because the Codex list follows the records. Its result is
  // dropped: a block that cannot be written leaves an error line but does not fail the install.
  if (client == "codex") (void)refresh_client_guidance(output, false);
  (void)(*change)->commit();
  // Released after the journal commit and before the network report, so a signal does not have to
  // wait for a request. If one came during the writes, the process ends here with the local copy
  // complete and the report unsent.
  hold.release(output, fmt::format("installing {} for {}", slug, client));
  // A failed report makes the outcome "failed" although files, record and marker all stay. Running
  // the install again repeats the report, which is why the hint names the retry command.
  if (report_skill_installed(output, slug, client, version, hash, *skill_dir, *paths, identity, bearer)) {
    push_fail_line(output, fmt::format("{} ({}): installed locally, but reporting 'installed' to the registry failed "
                                       "\u2014 the hub may still show 'installing'.",
                                       slug, client));
    push_detail(output, fmt::format("the local install is kept; re-report with: quillmesh skills retry {} --clients {}",
                                    slug, client));
    return ClientInstallOutcome::failed;
  }
  push_ok_line(output, fmt::format("installed {}@{} -> {}", slug, version, *skill_dir));
  if (client == "openclaw") {
    push_detail(output,
                "next: authorize OpenClaw against Quillmesh with `openclaw mcp login quill-mesh` (skip when "
                "already signed in)");
  }
  return ClientInstallOutcome::installed;
}

int install_registry_skill_for_clients(std::string_view slug, const SkillClients& clients, bool dry_run,
                                       std::string_view bearer, CommandOutput& output, json::Array& results) {
  // Listing and content are fetched once and shared by all the selected tools. Each check up to
  // the loop returns 1 before any skill file is written, and with no row added to `results`.
  const std::optional<std::string> listing = fetch_skill_registry_listing(output, bearer);
  if (!listing) return 1;
  const auto entry = skills::find_listing_entry(*listing, slug);
  if (!entry) {
    push_error_line(output,
                    fmt::format("no skill named '{}' in this workspace \u2014 see 'quillmesh skills list'.", slug));
    return 1;
  }
  auto response =
      service::send_api_request(fmt::format("/api/skills/{}/content", slug), bearer, kRegistryTimeout, std::nullopt);
  if (!response) {
    push_error_line(output, fmt::format("could not download skill '{}' (network).", slug));
    return 1;
  }
  if (response->status < 200 || response->status > 299) {
    push_error_line(
        output, fmt::format("skill '{}' is not installable: {}", slug,
                            skills::registry_error_detail(response->body, fmt::format("HTTP {}", response->status))));
    return 1;
  }
  const std::string& content = response->body;
  // A success status can still carry some other page. The first line must be the expected marker,
  // or the body would be unpacked into the tools' skill directories.
  if (skills::first_line(content) != skills::kContentFirstLine) {
    push_error_line(output,
                    fmt::format("unexpected response for skill '{}' (not an qm-skill-content v1 frame).", slug));
    return 1;
  }
  // The skills commands never change the choice: before the first record the
  // choice the traces show now is kept, so no file written here makes a tool chosen.
  if (!dry_run) {
    // A dry run skips this, since pinning writes a record. When the choice cannot be kept the
    // install stops: the files written below could otherwise make an unchosen tool look chosen.
    if (auto pinned = pin_client_choice(); !pinned) {
      push_error_line(output, "could not record the chosen coding tools: " + pinned.error().to_string());
      return 1;
    }
  }
  push_line(output.stdout_text, fmt::format("Installing skill '{}' ({})", slug,
                                            skills::content_header_value(content, "version").value_or(std::string())));
  // One tool's failure does not stop the others: the loop goes on, and this flag alone makes the
  // exit code 1. With claude installed and codex failed, claude's copy stays and the command still
  // returns 1.
  bool failed = false;
  for (const std::string_view client : skills::kInstallOrder) {
    if (!clients.selected(client)) continue;
    const ClientInstallOutcome outcome = install_skill_for_client(
        output, slug, client, content, skills::entry_client_state(*entry, client), dry_run, bearer, clients.named);
    json::Object row{{"client", client}};
    switch (outcome) {
      case ClientInstallOutcome::installed:
        // A dry run comes back from install_skill_for_client as `installed`; the row tells the two
        // apart.
        row.push_back("outcome", dry_run ? "dry_run" : "installed");
        break;
      case ClientInstallOutcome::failed:
        row.push_back("outcome", "failed");
        failed = true;
        break;
      case ClientInstallOutcome::rejected:
        row.push_back("outcome", "rejected");
        row.push_back("code", "tool_not_detected");
        failed = true;
        break;
    }
    results.emplace_back(std::move(row));
  }
  output.stdout_text += '\n';
  if (failed) {
    push_line(output.stdout_text, "Skill install finished with failures \u2014 see diagnostics above.");
    return 1;
  }
  push_line(output.stdout_text, dry_run ? "Dry run complete \u2014 no changes were made." : "Skill install complete.");
  return 0;
}

CommandOutput cmd_skills_install(const std::vector<std::string_view>& args, bool refresh_refused, bool repin) {
  // Taken from the raw words, because a failed resolution returns no selection to read the flag
  // from, and its error must still come out as JSON.
  const bool json_output = has_word(args, "--json");
  auto resolved = resolve_skill_clients("install", args);
  if (auto* error = std::get_if<CommandOutput>(&resolved)) {
    // The kind of error is recognised by its text. "unknown client" is the wording of
    // parse_skill_client_list, so changing it there would turn the JSON code into
    // "invalid_arguments".
    const bool clients_error = error->stderr_text.find("unknown client") != std::string::npos;
    return print_skill_install_result(json_output, clients_error ? "invalid_clients" : "invalid_arguments", false,
                                      std::move(*error));
  }
  SkillClientSelection selection = std::get<SkillClientSelection>(resolved);
  // Only the by-name mark is cleared. The listed tools stay selected, and install_skill_for_client
  // then keeps the `installed_by` value of the earlier record.
  if (repin) selection.clients.named = false;
  if (!selection.slug) {
    return print_skill_install_result(
        json_output, "invalid_arguments", false,
        usage_error(
            fmt::format("error: usage: quillmesh skills install <slug> [--clients {}] [--json]\n", kClientHelp)));
  }
  if (selection.none_chosen)
    return print_skill_install_result(json_output, "invalid_arguments", false, no_chosen_tool_error());
  const std::string& slug = *selection.slug;

  // Pre-flight: which selected tools are missing, before anything is fetched.
  SkillClients remaining = selection.clients;
  std::vector<std::pair<std::string, std::string>> missing;
  std::size_t selected = 0;
  for (const std::string_view client : skills::kInstallOrder) {
    if (!selection.clients.selected(client)) continue;
    ++selected;
    const ClientToolDetection found = detect_client_tool(client, tool_environment(home_dir()));
    // A tool that "all" alone named is there when the list's parser finds it installed.
    const bool only_all = selection.explicit_list && !selection.named_by_key.selected(client);
    // With `--clients all,codex`, codex goes by its own detection, while the other five go by
    // whether parse_tool_list left them out.
    if (only_all ? !contains_key(selection.left_out, client) : found.detected) continue;
    missing.emplace_back(std::string(client),
                         fmt::format("{} is not installed on this machine (no '{}' executable was found)",
                                     client_display_name(client), found.program));
  }
  CommandOutput output;
  json::Array results;
  // A tool named by its key is refused when it is missing; one that "all"
  // alone names is skipped below, unless no selected tool is installed.
  const bool named_missing =
      std::ranges::any_of(missing, [&](const auto& each) { return selection.named_by_key.selected(each.first); });
  // Three cases: `claude,codex` without codex is refused as a whole, and claude gets nothing
  // either. `all` with only claude installed goes on and skips five. Without a list, a missing
  // chosen tool is skipped too, unless all the chosen ones are missing.
  if (!missing.empty() && ((selection.explicit_list && named_missing) || missing.size() == selected)) {
    json::Array rejected;
    std::string names;
    for (const auto& [client, reason] : missing) {
      push_error_line(output, fmt::format("tool_not_detected: {} \u2014 {}. Install {}, then run: quillmesh skills "
                                          "install {} --clients {}",
                                          client, reason, client_display_name(client), slug, client));
      rejected.emplace_back(json::Object{{"client", client}, {"reason", reason}});
      if (!names.empty()) names += ", ";
      names += client_display_name(client);
    }
    push_error_line(output,
                    "nothing was written: no skill files, provenance, manifest state, guidance, or Hub install state.");
    output.exit_code = 1;
    if (!json_output) return output;
    json::Object envelope = skill_install_error_json(
        "tool_not_detected", fmt::format("{} not installed on this machine; nothing was written", names), false, 1);
    // The slug and the refused tools stand beside "error" at the top level, so a script can read
    // which tools to install without taking the message apart.
    envelope.push_back("slug", slug);
    envelope.push_back("rejected", std::move(rejected));
    return CommandOutput{to_pretty_json_line(envelope), {}, 1};
  }
  // Skipped tools leave `remaining` but keep a row in `results`, so the JSON accounts for them. A
  // skip does not change the exit code.
  for (const auto& [client, reason] : missing) {
    push_warn_line(output, fmt::format("{}: {} \u2014 skipped (tool_not_detected).", client, reason));
    results.emplace_back(json::Object{{"client", client}, {"outcome", "skipped"}, {"code", "tool_not_detected"}});
    remaining.select(client, false);
  }

  // Credentials come after the checks on words and tools, so those errors are reported without a
  // sign-in. A dry run needs them too, because it still reads the listing and the content from the
  // registry.
  auto bearer = require_connection_credentials(refresh_refused);
  if (!bearer) return print_skill_install_result(json_output, "not_authenticated", true, bearer.error().output);

  output.exit_code = install_registry_skill_for_clients(slug, remaining, selection.dry_run, *bearer, output, results);
  if (!json_output) return output;

  json::Object result{{"schema", 1}, {"slug", slug}, {"ok", output.exit_code == 0}, {"exit_code", output.exit_code}};
  // True when there are rows and all of them say "rejected". One skipped, failed or installed row
  // makes it false, and so does an empty list, as after a failed download; the error is then
  // "install_failed", marked retryable.
  bool all_rejected = !results.empty();
  for (const json::Value& row : results) {
    const json::Value* outcome = row.find("outcome");
    if (outcome == nullptr || !outcome->is_string() || outcome->as_string() != "rejected") all_rejected = false;
  }
  // Moves the rows out of `results`, so the loop above has to come first.
  result.push_back("results", std::move(results));
  result.push_back("log", lines_array(output.stdout_text));
  result.push_back("diagnostics", lines_array(output.stderr_text));
  if (output.exit_code != 0) {
    json::Object envelope =
        all_rejected
            ? skill_install_error_json("tool_not_detected",
                                       "the coding tool is not installed on this machine; nothing was written", false,
                                       output.exit_code)
            : skill_install_error_json("install_failed", "skill install finished with failures \u2014 see diagnostics",
                                       true, output.exit_code);
    // skill_install_error_json wraps the error in an envelope with its own schema field. The
    // result already has one, so just the inner "error" object is moved over.
    result.push_back("error", std::move(*envelope.find("error")));
  }
  return CommandOutput{to_pretty_json_line(result), {}, output.exit_code};
}

std::optional<CommandOutput> handle_skills_install(const CommandCall& call) {
  // Taken before the command looks at any tool and held until it has finished, downloads included,
  // so another command that takes this lock waits or is turned away. If it cannot be had, its
  // error is the whole answer.
  auto lock = lock_skill_writes();
  if (!lock) return std::move(lock).error();
  return cmd_skills_install(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
