// The telemetry command group. Its texts and exit codes are the user's
// surface; the work is in core/telemetry, and the conversations with the
// service in telemetry_api.
#include "cli/commands/telemetry/telemetry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "cli/commands/telemetry/telemetry_api.hpp"
#include "cli/run_flags.hpp"
#include "cli/stdin_text.hpp"
#include "core/base/fs/paths.hpp"
#include "core/redaction/redaction.hpp"
#include "core/release/checksum.hpp"
#include "core/state/machine_identity.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"
#include "core/telemetry/relay_adapters.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_health.hpp"
#include "core/telemetry/relay_maintenance.hpp"
#include "core/telemetry/relay_pending.hpp"
#include "core/telemetry/relay_provisioning.hpp"
#include "core/telemetry/relay_queue.hpp"
#include "core/telemetry/relay_status.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// Shared by the real removal and its dry run, so both refuse in the same words.
constexpr std::string_view kRemovalRefused =
    "error: relay removal refused a changed or unmanaged file; nothing outside the owned relay footprint was "
    "touched.\n";

CommandOutput out_text(std::string text, int code = 0) { return CommandOutput{std::move(text), "", code}; }
// Also used with code 0, for warnings after a command whose local part succeeded.
CommandOutput err_text(std::string text, int code) { return CommandOutput{"", std::move(text), code}; }

// Follows symbolic links, and answers false for every stat failure, so a dangling link or an
// unsearchable directory counts as absent.
bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Whatever standard input holds; nothing when it cannot be read.
std::string read_all_stdin() {
  std::string text;
  (void)read_standard_input(text);
  return text;
}

// Reads 32 random bytes and writes them as 64 lowercase hex digits. Gives nothing when the device
// cannot be opened or ends early, so a caller never gets a shorter nonce.
std::optional<std::string> random_nonce_hex() {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  unsigned char bytes[32];
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop continues at the offset reached; an
  // interrupted read is retried, and an error or end of file stops it.
  while (got < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != sizeof bytes) return std::nullopt;
  std::string hex;
  for (const unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// The hidden forms that tooling runs against one configuration file.
std::optional<CommandOutput> maintenance_form(const Words& args) {
  static constexpr std::string_view kWords[] = {"status",  "repair",    "remove",       "ingest",
                                                "disable", "configure", "mark-pending", "clear-pending"};
  // Both a known first word and --config are needed. Without --config, words such as "status" or
  // "repair" fall through to the user-facing subcommands of the same name, which work on the state
  // directory's configuration.
  if (args.empty() || std::find(std::begin(kWords), std::end(kWords), args[0]) == std::end(kWords) ||
      !has_word(args, "--config")) {
    return std::nullopt;
  }
  // A bad path argument exits with 2, as a usage error; failures of the work itself exit with 1.
  auto path = relay_config_argument(args);
  if (!path) return err_text(path.error() + "\n", 2);
  const std::string_view word = args[0];
  // Success is silent with exit code 0; a failure puts the error text on stderr.
  const auto result = [](RelayResult<void> r) { return r ? CommandOutput{} : err_text(r.error() + "\n", 1); };
  if (word == "status") return out_text(render_canonical_json(json::Value(telemetry_relay_status(*path))) + "\n");
  if (word == "repair") return result(repair_telemetry_relay(*path));
  if (word == "disable") return result(disable_telemetry_relay(*path));
  if (word == "clear-pending") return result(clear_pending_relay_revocations(*path));
  if (word == "mark-pending") {
    return result(record_pending_relay_revocation(*path, relay_option_value(args, "--credential-id").value_or("")));
  }
  if (word == "remove") {
    // The option stays optional here: without it the removal gets no credential to hold as
    // pending, instead of an empty id.
    auto removal = remove_relay_files(*path, relay_option_value(args, "--pending-credential"));
    // Removal can fail in two ways: an error with its own text, or a completed call that reports
    // it removed nothing, which gets the fixed refusal below.
    if (!removal) return err_text(removal.error() + "\n", 1);
    return removal->removed ? CommandOutput{} : err_text("relay removal refused a changed or unmanaged file\n", 1);
  }
  if (word == "configure") {
    // The provisioning document comes on standard input, so its contents do not appear in the
    // process arguments.
    auto input = json::parse(read_all_stdin());
    if (!input) return err_text(input.error().to_string() + "\n", 1);
    return result(provision_telemetry_relay(*path, *input));
  }
  // ingest
  auto config = load_relay_config(*path);
  // The configuration is loaded before standard input is read, so a broken one is reported without
  // waiting for the events.
  if (!config) return err_text(config.error() + "\n", 1);
  auto ingested =
      queue_relay_usage_events(*path, *config, relay_option_value(args, "--client").value_or(""), read_all_stdin());
  if (!ingested) return err_text(ingested.error() + "\n", 1);
  // The exit code is the one the queueing chose, so a printed result does not by itself mean 0.
  return out_text(render_canonical_json(json::Value(ingested->result)) + "\n", ingested->exit_code);
}

// What the running relay says of its storage when its files cannot be
// written: they cannot tell it then, and the status read from them would
// look healthy while every export is refused.
std::optional<RelayStorageFault> running_relay_storage_fault(const json::Object& status,
                                                             const std::string& config_path) {
  const json::Value* supervisor = status.find("relaySupervisor");
  // Only a relay reported as running can be asked about its storage; for any other supervisor
  // state the status from the files stands alone.
  if (!supervisor || !supervisor->is_string() || supervisor->as_string() != "running") return std::nullopt;
  return relay_storage_fault(config_path);
}

// The advice for a relay that cannot write its files.
std::string storage_fault_advice(const RelayStorageFault& fault) {
  return fmt::format(
      "  warn telemetry relay: make room on the file system that holds {}; the relay records its state and takes "
      "exports again on its own once it can write\n",
      fault.dir);
}

// Builds one status object and prints it as JSON or as text. With no words at all the group also
// lands here, so the size of args is checked before its second word is looked at.
CommandOutput telemetry_status(const Words& args, const std::string& config_path) {
  if (args.size() > 1 && args[1] != "--json") {
    return err_text(fmt::format("error: unknown flag for telemetry status: {}\n", args[1]), 2);
  }
  json::Object status = telemetry_relay_status(config_path);
  const std::optional<RelayStorageFault> fault = running_relay_storage_fault(status, config_path);
  if (fault) {
    // The relay's own last error, which the state could not record.
    if (fault->last_error) status.set("lastError", *fault->last_error);
    // The fault is merged into the object before the output form is chosen, so the JSON form
    // carries it as well as the text.
    status.set("storageFault",
               json::Object{{"error", fault->error},
                            {"freeBytes", json::Value(static_cast<unsigned long long>(fault->free_bytes))},
                            {"relayDirectory", fault->dir}});
  }
  if (has_word(args, "--json")) return out_text(render_canonical_json(json::Value(status)) + "\n");
  std::string text = print_telemetry_status(json::Value(status));
  if (fault) {
    text += fmt::format("  relay storage:      cannot be written: {}\n", fault->error);
    text += fmt::format("  free space:         {} bytes on the file system of {}\n", fault->free_bytes, fault->dir);
    text += fmt::format("  last relay error:   {}\n", fault->last_error.value_or("none"));
    text += storage_fault_advice(*fault);
  }
  return out_text(std::move(text));
}

// Sums up the relay in one line and sets the exit code. The checks run from the broadest to the
// narrowest: configuration health, enabled or not, storage fault, credential refused by the
// service, and last the local credential state. The first that applies decides the output, so
// their order is part of the behaviour.
CommandOutput telemetry_doctor(const std::string& config_path) {
  const json::Value status(telemetry_relay_status(config_path));
  const json::Value* health = status.find("configHealth");
  const std::string config_health = health && health->is_string() ? std::string(health->as_string()) : "unknown";
  const json::Value* depth_value = status.find("queueDepth");
  // A status without a queue depth is shown as "null", not as 0, which would read as an empty
  // queue.
  const std::string depth = depth_value ? json::write_compact(*depth_value) : "null";
  if (config_health == "ok") {
    const json::Value* enabled = status.find("enabled");
    // A missing or non-boolean member counts as disabled. Being disabled is the user's choice, so
    // it exits with 0.
    if (!enabled || !enabled->is_bool() || !enabled->as_bool()) {
      return out_text(fmt::format("  telemetry relay: disabled, queue depth {}\n", depth));
    }
    const json::Value* credential = status.find("credentialState");
    const std::string state = credential && credential->is_string() ? std::string(credential->as_string()) : "unknown";
    // Asked before the credential checks, because those rely on the state files, which may be out
    // of date when the relay cannot write them.
    if (const std::optional<RelayStorageFault> fault = running_relay_storage_fault(status.as_object(), config_path)) {
      CommandOutput out = out_text(fmt::format(
          "  telemetry relay: enabled, queue depth {}, relay files cannot be written ({}), {} bytes free, last error "
          "{}\n",
          depth, fault->error, fault->free_bytes, fault->last_error.value_or("none")));
      out.stderr_text = storage_fault_advice(*fault);
      out.exit_code = 1;
      return out;
    }
    const json::Value* last = status.find("lastError");
    // The two excluded states have advice of their own further down; without the exclusion an
    // expired credential would be told as refused by the service.
    if (state != "expired" && state != "pending_revoke" && last && last->is_string() &&
        last->as_string() == "credential_expired") {
      // The date has not passed, but the service refuses the credential
      // (revoked, or rotated by another enable): nothing uploads until a
      // fresh one is provisioned, so the summary claims nothing is fine.
      CommandOutput out = out_text(
          fmt::format("  telemetry relay: enabled, queue depth {}, credential refused by the service\n", depth));
      out.stderr_text =
          "  warn telemetry relay: the service refused the relay credential; rerun 'quillmesh telemetry enable' to "
          "provision a fresh one\n";
      out.exit_code = 1;
      return out;
    }
    CommandOutput out =
        out_text(fmt::format("  ok   telemetry relay: enabled, queue depth {}, credential {}\n", depth, state));
    // Both states below add a warning on stderr and turn the exit code to 1; any other state,
    // "unknown" included, leaves it at 0.
    if (state == "expired") {
      out.stderr_text =
          "  warn telemetry relay: credential expired; rerun 'quillmesh telemetry enable' to re-consent and provision "
          "a fresh one\n";
      out.exit_code = 1;
    } else if (state == "pending_revoke") {
      out.stderr_text = "  warn telemetry relay: server revocation pending\n";
      out.exit_code = 1;
    }
    return out;
  }
  // The relay is opt-in, so a missing configuration is not a failure and exits with 0.
  if (config_health == "missing") {
    return out_text("  telemetry relay: not configured (opt in with 'quillmesh telemetry enable')\n");
  }
  // Reached for every other health value, including "unknown" when the status names none.
  return err_text(fmt::format("  FAIL telemetry relay: {}\n", config_health), 1);
}

// A service's answer in one line: its status, and what its body says — the
// error code and message of a JSON error, else the redacted first line of a
// text. An error page (a proxy's or a web server's HTML) says nothing a
// terminal line can show: the status stands for it.
std::string describe_service_answer(std::uint16_t status, std::string_view body) {
  // A JSON object never falls through to the text branch: with neither a code nor a message it
  // yields just the status. A 403 with {"error":"forbidden","message":"no access"} gives "HTTP 403
  // forbidden: no access".
  if (auto parsed = json::parse(body); parsed && parsed->is_object()) {
    std::string out = fmt::format("HTTP {}", status);
    const json::Value* code = parsed->find("error");
    if (code && code->is_string()) out += " " + redact_text(code->as_string());
    // The first non-empty one wins, so "error_description", the member OAuth errors use, is shown
    // only when "message" has nothing to say.
    for (const std::string_view key : {"message", "error_description"}) {
      const json::Value* message = parsed->find(key);
      if (message && message->is_string() && !message->as_string().empty()) {
        out += ": " + redact_text(message->as_string());
        break;
      }
    }
    return out;
  }
  // Without a newline find returns npos, and substr then takes the whole body.
  std::string_view first = body.substr(0, body.find('\n'));
  // Lines ending in CRLF would otherwise leave a carriage return in the terminal output.
  if (first.ends_with('\r')) first.remove_suffix(1);
  const std::size_t text_start = first.find_first_not_of(" \t");
  // An empty or blank first line, or one like "  <html>", leaves only the status to show.
  if (text_start == std::string_view::npos || first[text_start] == '<') return fmt::format("HTTP {}", status);
  return fmt::format("HTTP {}: {}", status, redact_text(first.substr(text_start)));
}

// Works in a fixed order: arguments, connection, device identity and nonce, the request to the
// service, the local files, and last the revocation of the credential that was replaced.
// Everything that can fail locally beforehand is done before the request, so such a failure leaves
// no new credential on the service.
CommandOutput telemetry_enable(const Words& args, bool dry_run, bool refresh_forbidden,
                               const std::string& config_path) {
  std::string list = "claude,codex";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--clients") {
      // A flag without a value gives an empty list, which the client check below refuses as
      // unknown client ''.
      list = i + 1 < args.size() ? std::string(args[i + 1]) : std::string();
      ++i;
    } else if (args[i].starts_with("--clients=")) {
      // Ten is the length of "--clients=".
      list = std::string(args[i].substr(10));
    } else if (args[i] != "--dry-run") {
      return err_text(fmt::format("error: unknown telemetry enable argument: {}\n", args[i]), 2);
    }
  }
  json::Array clients;
  std::size_t start = 0;
  // Splits at commas and checks each piece. In "claude,codex" the first comma is at 6, so the
  // second piece starts at 7 and runs to the end. A trailing or doubled comma makes an empty
  // piece, which is refused.
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // "all" and "both" go to the service as they are written, without being expanded here; a
    // repeated name is sent twice.
    if (piece != "claude" && piece != "codex" && piece != "grok" && piece != "all" && piece != "both") {
      return err_text(fmt::format("error: unknown client '{}' (use claude,codex,grok)\n", piece), 2);
    }
    clients.emplace_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Placed after the client check, so a dry run still reports a bad list, and before the
  // connection check, so it works without a login.
  if (dry_run) {
    return out_text(fmt::format("  [dry-run] would provision the opt-in local telemetry relay for {}\n", list));
  }
  // The manifest's URL is what marks this machine as connected; an empty one stops the command
  // before an identity or nonce is made.
  if (read_json_string(connection_manifest_path(), "url").empty()) {
    return err_text("error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n", 2);
  }
  const std::optional<std::string> state = resolve_state_dir();
  auto identity = load_machine_identity(state ? *state : std::string("."));
  if (!identity) return err_text("error: could not derive a pseudonymous device identity.\n", 1);
  // Only this digest is sent, not the identity. The prefix makes it differ from a plain hash of
  // the same identity.
  const std::string device_hash = sha256_hex("quillmesh-device:" + *identity);
  const std::optional<std::string> nonce = random_nonce_hex();
  if (!nonce) return err_text("error: could not create a local relay nonce.\n", 1);
  // Must be read before provisioning writes the new configuration, or the id of the credential
  // being replaced could no longer be found and revoked.
  const std::string previous_id = configured_relay_credential_id(config_path);
  const json::Object body{{"clients", clients}, {"consent", true}, {"deviceIdentityHash", device_hash}};
  auto response = relay_api_request("POST", "/api/telemetry/v1/relay/config", json::Value(body), refresh_forbidden);
  if (!response) {
    // Texts that begin with "error:" are ready to show, such as a credential problem, and exit
    // with 2. Any other text is an internal reason and is replaced by the general message with
    // exit code 1.
    if (response.error().starts_with("error:")) return err_text(response.error(), 2);
    return err_text("error: could not reach the relay provisioning endpoint. No local telemetry config was changed.\n",
                    1);
  }
  if (response->status < 200 || response->status > 299) {
    return err_text(fmt::format("error: relay provisioning was rejected: {}\n",
                                describe_service_answer(response->status, response->body)),
                    1);
  }
  // From here on the service has accepted the request, so a failed local write has to tell the
  // user that a credential may exist remotely.
  constexpr std::string_view kNotWritten =
      "error: relay provisioning succeeded remotely, but local config was not written. Re-run telemetry enable or "
      "revoke the new relay credential from the workspace settings.\n";
  auto parsed = json::parse(response->body);
  if (!parsed || !parsed->is_object()) {
    // Nothing says that a credential was made: the answer is named as it came.
    return err_text(fmt::format("error: relay provisioning answered with a body that is not a JSON object ({}); no "
                                "local telemetry config was changed.\n",
                                describe_service_answer(response->status, response->body)),
                    1);
  }
  // The id is needed only for the comparison with the previous one; an answer without it leaves an
  // empty string and does not stop provisioning here.
  const json::Value* new_id_value = parsed->find("credentialId");
  const std::string new_id = new_id_value && new_id_value->is_string() ? std::string(new_id_value->as_string()) : "";
  // The nonce joins the answer only now, for the local files; it was not part of the request body.
  const json::Object input{{"response", *parsed}, {"nonce", *nonce}};
  if (!provision_telemetry_relay(config_path, json::Value(input))) return err_text(std::string(kNotWritten), 1);
  CommandOutput out =
      out_text(fmt::format("  ok   local telemetry relay enabled for {} (status-only, tray-supervised)\n", list));
  // Runs after the new configuration is in place. If the service returned the same id again,
  // revoking it would disable the credential just provisioned, so equal ids are left alone. A
  // failed revocation only warns, and the exit code stays 0.
  if (!previous_id.empty() && previous_id != new_id) {
    if (revoke_relay_credential(previous_id, refresh_forbidden)) {
      (void)clear_pending_relay_revocations(config_path);
    } else {
      (void)record_pending_relay_revocation(config_path, previous_id);
      out.stderr_text =
          "  warn the previous workspace relay credential could not be revoked; it is recorded as pending and no "
          "longer used locally.\n";
    }
  }
  return out;
}

// Whether the configuration is off already, names no credential (the last
// disable had it revoked) and owes no revocation.
bool already_disabled_and_revoked(const std::string& config_path) {
  // A configuration that cannot be loaded answers false, so the caller goes on and lets the
  // disabling itself report the problem.
  auto config = load_relay_config(config_path);
  if (!config) return false;
  const json::Value* enabled = config->find("enabled");
  const json::Value* id = config->find("credentialId");
  const json::Value* pending = config->find("pendingRevokeCredentialIds");
  // An absent pending list counts as empty, but one of another type does not, since it cannot
  // prove that nothing is owed.
  return enabled && enabled->is_bool() && !enabled->as_bool() && (!id || id->is_null()) &&
         (!pending || (pending->is_array() && pending->as_array().empty()));
}

// Turns collection off locally first and only then contacts the service, so being offline or
// signed out cannot keep the relay enabled.
CommandOutput telemetry_disable(bool dry_run, bool refresh_forbidden, const std::string& config_path) {
  if (!path_exists(config_path)) return out_text("  local telemetry relay is already disabled\n");
  if (dry_run)
    return out_text("  [dry-run] would disable local telemetry collection and revoke its relay credential\n");
  // Taken before the configuration is changed, for the revocation and the pending record below.
  const std::string id = configured_relay_credential_id(config_path);
  if (already_disabled_and_revoked(config_path)) return out_text("  local telemetry relay is already disabled\n");
  if (!disable_telemetry_relay(config_path)) {
    return err_text("error: local telemetry config ownership could not be verified; nothing was removed.\n", 1);
  }
  // The conditions are tested from left to right, so no request is made without an id or a
  // sign-in. If any of them fails, the credential is recorded as pending instead.
  if (!id.empty() && relay_sign_in_available() && revoke_relay_credential(id, refresh_forbidden)) {
    // The revoked credential is no longer named, so a second disable finds
    // nothing left to revoke.
    (void)forget_revoked_relay_credential(config_path, id);
    return out_text("  ok   telemetry disabled and relay credential revoked\n");
  }
  (void)record_pending_relay_revocation(config_path, id);
  // Exit code 0, since the local part is done; the open revocation is told on stderr.
  return err_text(
      "  warn telemetry is disabled locally; server revocation is pending until the next authenticated "
      "retry.\n",
      0);
}

// Works on local files only and needs no sign-in. Unlike disable, a missing configuration is an
// error here, because there is nothing to repair.
CommandOutput telemetry_repair(bool dry_run, const std::string& config_path) {
  if (!path_exists(config_path)) return err_text("error: no local telemetry relay is configured.\n", 2);
  if (dry_run) return out_text("  [dry-run] would verify and repair owned relay adapter files\n");
  if (!repair_telemetry_relay(config_path)) {
    return err_text("error: relay repair refused a changed or unmanaged file; unrelated settings were preserved.\n", 1);
  }
  return out_text("  ok   local telemetry relay configuration repaired\n");
}

}  // namespace

CommandOutput remove_telemetry_relay(bool refresh_forbidden, bool dry_run) {
  const std::string path = telemetry_config_path();
  if (!path_exists(path)) return out_text("  local telemetry relay is already removed\n");
  if (dry_run) {
    // The dry run performs the ownership check, so it predicts a refusal instead of promising a
    // removal that would not happen.
    if (!verify_relay_footprint(path)) return err_text(std::string(kRemovalRefused), 1);
    return out_text("  [dry-run] would stop collection and remove only owned telemetry relay files\n");
  }
  // Read first, because the removal deletes the files that name the credential.
  const std::string id = configured_relay_credential_id(path);
  std::optional<std::string> pending;
  // Stays empty when no credential is configured or the service confirmed the revocation.
  // Otherwise it carries the id into the removal, which then reports the revocation as pending.
  if (!id.empty() && (!relay_sign_in_available() || !revoke_relay_credential(id, refresh_forbidden))) pending = id;
  auto removal = remove_relay_files(path, pending);
  // An error and a refusal are told alike here; the specific error text is dropped.
  if (!removal || !removal->removed) return err_text(std::string(kRemovalRefused), 1);
  if (removal->revocation_pending) {
    return err_text(
        "  warn telemetry removed locally; server revocation is pending and no bearer was retained locally.\n", 0);
  }
  return out_text("  ok   telemetry relay removed and its credential revoked\n");
}

// Routes one word list. The port choice and the maintenance forms come first because they have
// their own arguments; the flag check after them would reject the --config of "repair", "remove"
// or "disable".
CommandOutput cmd_telemetry(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  if (!args.empty() && args[0] == "choose-port") {
    auto port = pick_relay_listen_port();
    if (!port) return err_text(port.error() + "\n", 1);
    return out_text(std::to_string(*port) + "\n");
  }
  if (auto maintenance = maintenance_form(args)) return std::move(*maintenance);
  const std::string_view sub = args.empty() ? std::string_view("status") : args[0];
  // These subcommands change local files, so an unknown flag stops them before anything is
  // touched. "enable" and "status" check their own words.
  if (sub == "repair" || sub == "remove" || sub == "disable" || sub == "uninstall") {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "--dry-run") {
        return err_text(fmt::format("error: unknown flag for telemetry {}: {}\n", sub, args[i]), 2);
      }
    }
  }
  // Dry run can come from the run-wide flag or from the word itself.
  const bool dry_run = is_dry_run() || has_word(args, "--dry-run");
  const std::string config_path = telemetry_config_path();
  if (sub == "status") return telemetry_status(args, config_path);
  if (sub == "doctor") return telemetry_doctor(config_path);
  if (sub == "help")
    return out_text("usage: quillmesh telemetry enable|disable|status|repair|remove|relay [options]\n");
  if (sub == "enable") return telemetry_enable(args, dry_run, refresh_forbidden, config_path);
  if (sub == "disable") return telemetry_disable(dry_run, refresh_forbidden, config_path);
  if (sub == "repair") return telemetry_repair(dry_run, config_path);
  if (sub == "remove" || sub == "uninstall") return remove_telemetry_relay(refresh_forbidden, dry_run);
  return err_text(fmt::format("error: unknown telemetry subcommand: {}\n", sub), 2);
}

// Drops the one word "telemetry", so the group sees its subcommand first.
std::optional<CommandOutput> handle_telemetry(const CommandCall& call) {
  return cmd_telemetry_relay(call.rest(1), call.no_refresh);
}

// Drops two words, "agent" and "telemetry", and then takes the same path.
std::optional<CommandOutput> handle_agent_telemetry(const CommandCall& call) {
  return cmd_telemetry_relay(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
