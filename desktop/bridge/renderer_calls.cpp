/*
 * Turns a request word from the page into one supervisor command, and the child's outcome into
 * JSON or an error text. A read or write goes ahead only when no uninstall is under way, the
 * request is valid, the supervisor exists, a front end holds the tray and the worker still runs.
 * Reads are looked up in a word table; writes go through a row table whose rules check each
 * argument before a job is built. The command then goes onto the worker's queue, and the calling
 * thread blocks until the reply is given or dropped.
 */
#include "desktop/bridge/renderer_calls.hpp"

#include <array>
#include <exception>
#include <future>
#include <set>

#include "core/state/origin.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/bridge/worker_wait.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/presentation/window_events.hpp"

namespace qm::tray::bridge {

namespace {

using supervisor::CliJobKind;
using supervisor::RendererReadKind;

// A word's position is its meaning: renderer_read_kind casts the index to RendererReadKind and
// read_word casts it back, so the order must match the enumerators. "inbox" stands at index 6 and
// so becomes the kind with value 6.
constexpr std::array<std::string_view, 12> kReadWords{
    "bridge-version",      "autoupdate-status", "tray-status",    "environment-status",
    "rooms-status",        "rooms-list",        "inbox",          "doctor-report",
    "tray-repair-preview", "tray-repair-apply", "workspace-list", "env-switch-outcome",
};

// `absent` is a demand, not a default: an argument given where the row says absent makes the whole
// write invalid.
enum class Rule { absent, required_slug, required_skill_clients, required_setup_clients, optional_env, required_env };

struct WriteRow {
  std::string_view op;
  CliJobKind kind;
  Rule slug;
  Rule clients;
  Rule name;
};

const std::vector<WriteRow>& write_rows() {
  using enum Rule;
  // Two ops may share a kind: tray-login and browser-login both give Login, so the job alone does
  // not tell which op was asked for. The op texts must stay distinct, since a row is found by its
  // op.
  static const std::vector<WriteRow> rows{
      {"autoupdate-enable", CliJobKind::SkillsSyncAutoOn, absent, absent, absent},
      {"autoupdate-disable", CliJobKind::SkillsSyncAutoOff, absent, absent, absent},
      {"selfupdate-enable", CliJobKind::UpdateAutoOn, absent, absent, absent},
      {"selfupdate-disable", CliJobKind::UpdateAutoOff, absent, absent, absent},
      {"skills-update-all", CliJobKind::SkillsUpdateAll, absent, absent, absent},
      {"skills-update-one", CliJobKind::SkillsUpdateOne, required_slug, absent, absent},
      {"skills-update-clients", CliJobKind::SkillsUpdateClients, required_slug, required_skill_clients, absent},
      {"skills-install", CliJobKind::SkillsInstall, required_slug, required_skill_clients, absent},
      {"skills-uninstall", CliJobKind::SkillsUninstall, required_slug, required_skill_clients, absent},
      {"tray-install", CliJobKind::TrayInstall, absent, absent, absent},
      {"tray-login", CliJobKind::Login, absent, absent, optional_env},
      {"browser-login", CliJobKind::Login, absent, absent, optional_env},
      {"logout", CliJobKind::Logout, absent, absent, absent},
      {"auth-reconcile", CliJobKind::AuthReconcile, absent, absent, absent},
      {"workspace-use", CliJobKind::WorkspaceUse, required_slug, absent, absent},
      {"env-use", CliJobKind::EnvUse, absent, absent, required_env},
      {"setup-status", CliJobKind::SetupStatus, absent, absent, absent},
      {"setup-plan", CliJobKind::SetupPlan, absent, required_setup_clients, absent},
      {"setup-apply", CliJobKind::SetupApply, absent, required_setup_clients, absent},
      {"app-uninstall-plan", CliJobKind::UninstallPlan, absent, absent, absent},
      {"cli-install", CliJobKind::CliInstall, absent, absent, required_env},
  };
  return rows;
}

// The match is exact, so "Production" or an empty text is refused.
bool is_environment(std::string_view text) { return text == "staging" || text == "production"; }

// An empty string counts as a given value: it fails `absent`, and it fails `optional_env` too,
// which lets only a missing value or a known environment through.
bool passes(Rule rule, const std::optional<std::string>& value) {
  switch (rule) {
    case Rule::absent:
      return !value;
    case Rule::required_slug:
      return value && is_valid_slug(*value);
    case Rule::required_skill_clients:
      return value && is_valid_skill_client_list(*value);
    case Rule::required_setup_clients:
      return value && is_valid_setup_client_list(*value);
    case Rule::optional_env:
      return !value || is_environment(*value);
    case Rule::required_env:
      return value && is_environment(*value);
  }
  // Reached only by a value outside the enumeration, which is refused.
  return false;
}

// Without registered TrayServices there is no flag to read, and the answer is false.
bool uninstall_in_progress(shell::Application& app) {
  const auto services = app.state().get<TrayServices>();
  return services && services->uninstall_in_progress->load();
}

// The index is not checked here: the kind must come from renderer_read_kind, which keeps it below
// 12.
std::string_view read_word(RendererReadKind kind) { return kReadWords[static_cast<std::size_t>(kind)]; }

// Sends `command` built around the reply callback and waits for the outcome;
// none when the worker dropped it.
template <class Make>
std::optional<supervisor::CliJobOutput> run_on_worker(supervisor::SupervisorCore& core, Make make) {
  // A promise cannot be copied, so the callback holds it through a shared pointer.
  auto reply = std::make_shared<std::promise<supervisor::CliJobOutput>>();
  auto answer = reply->get_future();
  // The callback may run once only: a second set_value on the same promise throws.
  core.commands->send(make([reply](supervisor::CliJobOutput output) { reply->set_value(std::move(output)); }));
  // Leaves the callback as the promise's owner. If the worker destroys the callback without
  // calling it, the promise breaks and the wait can end; a reference kept here would hold the
  // promise open.
  reply.reset();
  return wait_for_worker(core, answer);
}

}  // namespace

std::optional<RendererReadKind> renderer_read_kind(std::string_view word) {
  for (std::size_t i = 0; i < kReadWords.size(); ++i) {
    if (kReadWords[i] == word) return static_cast<RendererReadKind>(i);
  }
  return std::nullopt;
}

bool is_valid_setup_client_list(std::string_view text) {
  if (text.empty()) return false;
  // "none" counts only as the whole text. In "none,codex" it is an element like any other, and it
  // is not among the keys.
  if (text == "none") return true;
  static const std::set<std::string_view> kKeys{"grok", "codex", "claude", "hermes", "opencode"};
  std::set<std::string_view> seen;
  for (;;) {
    const auto comma = text.find(',');
    const auto element = text.substr(0, comma);
    // The insert fails on a repeat, so "codex,codex" is refused. An empty element is no key
    // either: "grok," leaves an empty text for the second round, which fails here.
    if (!kKeys.contains(element) || !seen.insert(element).second) return false;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool is_valid_skill_client_list(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kOrder{"claude", "codex", "grok", "hermes"};
  if (text.empty()) return false;
  std::size_t next = 0;
  for (;;) {
    const auto comma = text.find(',');
    const auto element = text.substr(0, comma);
    // The search starts after the last match, which enforces both order and uniqueness.
    // "claude,grok" matches at 0 and then at 2; in "grok,claude" the first match sets `next` to 3,
    // where only "hermes" is left, so the list is refused.
    std::size_t index = next;
    while (index < kOrder.size() && kOrder[index] != element) ++index;
    if (index == kOrder.size()) return false;
    next = index + 1;
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

std::optional<supervisor::CliJob> renderer_write_job(const RendererWriteArgs& args) {
  // Presence alone counts: even a `migration` of false makes any op other than setup-apply
  // invalid.
  if (args.migration && args.op != "setup-apply") return std::nullopt;
  const WriteRow* row = nullptr;
  for (const auto& candidate : write_rows()) {
    if (candidate.op == args.op) row = &candidate;
  }
  if (row == nullptr) return std::nullopt;
  if (!passes(row->slug, args.slug) || !passes(row->clients, args.clients) || !passes(row->name, args.name)) {
    return std::nullopt;
  }
  supervisor::CliJob job;
  job.kind = row->kind;
  // An absent `migration` does not compare equal to true, so acceptance needs an explicit true.
  job.accept = row->kind == CliJobKind::SetupApply && args.migration == true;
  // The rules have passed by now, so an argument that is present is one the row allows, and a
  // required one can be read without a further check.
  if (args.slug) job.slug = *args.slug;
  // The workspace's slug travels as the job's name.
  if (row->kind == CliJobKind::WorkspaceUse) job.name = *args.slug;
  if (args.clients) job.clients = *args.clients;
  if (args.name) {
    job.name = *args.name;
    // A login carries the environment twice: "staging" becomes both the name and the environment,
    // while env-use and cli-install set the name alone.
    if (row->kind == CliJobKind::Login) job.environment = *args.name;
  }
  return job;
}

std::expected<json::Value, std::string> serialize_cli_run_output(const supervisor::JobExited& exited) {
  json::Object output;
  // A child that ended without an exit code is reported with a null code, which keeps it apart
  // from code 0.
  output.push_back("code", exited.exit_code ? json::Value(*exited.exit_code) : json::Value(nullptr));
  output.push_back("stdout", json::Value(exited.stdout_text));
  output.push_back("stderr", json::Value(exited.stderr_text));
  json::Value value(std::move(output));
  // A child may print bytes that are not UTF-8. Checking here turns them into an error text before
  // the value is handed on.
  if (auto checked = json::check_utf8(value); !checked) return std::unexpected(checked.error().message);
  return value;
}

std::expected<json::Value, std::string> renderer_outcome(const supervisor::CliJobOutput& output,
                                                         std::string_view word) {
  // A non-zero exit code is still a value, not an error: the page has to look at `code` to tell
  // whether the command succeeded.
  if (const auto* exited = std::get_if<supervisor::JobExited>(&output)) return serialize_cli_run_output(*exited);
  if (std::holds_alternative<supervisor::JobCliNotFound>(output) ||
      std::holds_alternative<supervisor::JobSpawnFailed>(output)) {
    return std::unexpected(std::string("failed to spawn quillmesh"));
  }
  if (std::holds_alternative<supervisor::JobDeadlineExceeded>(output)) {
    return std::unexpected("quillmesh " + std::string(word) + " timed out");
  }
  // The fallback for each outcome not tested above, so a new alternative in the variant would be
  // reported as canceled until it gets its own branch.
  return std::unexpected("quillmesh " + std::string(word) + " was canceled");
}

std::expected<json::Value, std::string> renderer_read(shell::Application& app, const std::string& kind, bool attended) {
  if (uninstall_in_progress(app)) return std::unexpected(std::string("Quillmesh uninstall is in progress"));
  const auto read_kind = renderer_read_kind(kind);
  if (!read_kind) return std::unexpected("unknown renderer read: " + kind);
  auto core = find_supervisor_core(app);
  if (!core) return std::unexpected(std::string("skills supervisor is unavailable"));
  if (!renderer_holds_lease(*core) || worker_ended(*core)) {
    return std::unexpected(std::string("the renderer does not own the tray"));
  }
  std::optional<supervisor::CliJobOutput> output;
  try {
    output = run_on_worker(*core, [&](supervisor::JobCallback done) {
      return supervisor::CmdRendererRead{*read_kind, attended, std::move(done)};
    });
  } catch (const std::exception&) {
    return std::unexpected(std::string("renderer read task failed"));
  }
  // An empty result means that no outcome came back, unlike a canceled job, which arrives as an
  // outcome of its own.
  if (!output) return std::unexpected(std::string("renderer read was dropped"));
  return renderer_outcome(*output, read_word(*read_kind));
}

std::expected<json::Value, std::string> renderer_write(shell::Application& app, const RendererWriteArgs& args) {
  if (uninstall_in_progress(app)) return std::unexpected(std::string("Quillmesh uninstall is in progress"));
  // The arguments are checked before the supervisor is looked up, so an invalid write is reported
  // as such even when there is no supervisor or lease.
  auto job = renderer_write_job(args);
  if (!job) return std::unexpected("invalid renderer write: " + args.op);
  auto core = find_supervisor_core(app);
  if (!core) return std::unexpected(std::string("skills supervisor is unavailable"));
  if (!renderer_holds_lease(*core) || worker_ended(*core)) {
    return std::unexpected(std::string("the renderer does not own the tray"));
  }
  // The page awaits a sign-in, the command-line install or the tools'
  // connection to go on with setup: it stays while the job runs.
  std::optional<SetupActionHold> hold;
  if (job->kind == CliJobKind::Login || job->kind == CliJobKind::CliInstall || job->kind == CliJobKind::SetupApply) {
    // Built only for these three kinds, and destroyed on whichever return path is taken, so the
    // hold cannot outlast the call.
    hold.emplace(app);
  }
  std::optional<supervisor::CliJobOutput> output;
  try {
    output = run_on_worker(*core, [&](supervisor::JobCallback done) {
      // The job is moved out here and must not be read afterwards; the outcome is worded from
      // `args.op`.
      return supervisor::CmdRunJob{std::move(*job), std::move(done)};
    });
  } catch (const std::exception&) {
    return std::unexpected(std::string("renderer write task failed"));
  }
  if (!output) return std::unexpected(std::string("renderer write was dropped"));
  return renderer_outcome(*output, args.op);
}

}  // namespace qm::tray::bridge
