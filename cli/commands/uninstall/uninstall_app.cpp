// The application form of `quillmesh uninstall`: the dry run the tray shows
// and the confirmed apply that leaves a hand-off for the uninstall finalizer.
#include <sys/stat.h>

#include <algorithm>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/telemetry/telemetry.hpp"
#include "cli/commands/uninstall/uninstall.hpp"
#include "cli/commands/uninstall/uninstall_signout.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "core/agents/wake_hooks.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/logout_journal.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/redaction/redaction.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/restart.hpp"
#include "core/uninstall/path_exposure_removal.hpp"
#include "core/uninstall/uninstall_digest.hpp"
#include "core/uninstall/uninstall_handoff.hpp"
#include "core/uninstall/uninstall_inventory.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "core/uninstall/uninstall_plan.hpp"

namespace qm::cli {

namespace {

using json::Array;
using json::Object;
using json::Value;

Array text_array(const std::vector<std::string>& texts) {
  Array out;
  for (const auto& t : texts) out.push_back(Value(t));
  return out;
}

// Strips the six ASCII whitespace characters listed from both ends and leaves inner ones alone, so
// " a b\n" becomes "a b". A text made up only of whitespace becomes empty.
std::string trim_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// One entry of the "steps" array that both application documents carry.
struct PhaseRecord {
  std::string step;
  bool ok = true;
  std::string detail;
};

// Turns a phase's command result into a record. A nonzero exit code sets `failed`, and a success
// leaves the flag as it was, so one bad phase stays remembered however many good ones follow. The
// detail is the phase's trimmed stderr, kept only on failure.
void note_cleanup_phase(std::vector<PhaseRecord>& records, std::string_view word, const CommandOutput& phase,
                        bool& failed) {
  const bool ok = phase.exit_code == 0;
  if (!ok) failed = true;
  records.push_back({std::string(word), ok, ok ? std::string() : trim_space(phase.stderr_text)});
}

Array phase_array(const std::vector<PhaseRecord>& records) {
  Array out;
  for (const auto& r : records) out.push_back(Object{{"step", r.step}, {"ok", r.ok}, {"detail", r.detail}});
  return out;
}

// Uses lstat so that the entry itself counts: a symbolic link whose target is gone is still
// something left behind, and stat would report it as absent.
bool entry_exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The owner's program paths, which the finalizer removes after the tray exits:
// the toolkit, its install root and the command link that puts it on PATH. The
// tray may still be relaunched from them when it does not exit in time.
struct FinalizerPaths {
  std::string executable;
  std::string install_root;
  std::optional<PreviousInstallation> previous;
  std::string command_link;

  // True for a path the finalizer will remove, of the current installation or of the previous one
  // the record names. The apply skips such steps among the program targets, and the remnant scan
  // does not report them; both must use the same test, or a path left on purpose would be reported
  // as a remnant.
  [[nodiscard]] bool covers(const std::string& path) const {
    using uninstall_handoff::path_under;
    using uninstall_handoff::paths_equal;
    if (paths_equal(path, executable) || path_under(path, install_root)) return true;
    if (paths_equal(path, command_link)) return true;
    return previous && (paths_equal(path, previous->executable_path) || path_under(path, previous->install_root));
  }
};

// The command link comes from the current user's environment helper, while the other paths come
// from the record.
FinalizerPaths finalizer_paths(const InstallationRecord& record) {
  return {record.executable_path, record.install_root, record.previous_installation, local_bin_cli_link()};
}

// What is left of the toolkit after a successful cleanup, sorted, without repeats.
std::vector<std::string> scan_remnants(const UninstallPlan& plan) {
  std::vector<std::string> found;
  // The scan asks the removal planners what they would still change. This plan starts empty and is
  // never committed, so every change found in it afterwards is a remnant, and a clean machine
  // leaves it empty.
  ConfigPlan scan;
  for (const ClientFiles& client : client_file_map()) {
    const std::string name(client_display_name(client.name));
    // A planner that cannot work out its edit is reported as a remnant too, since the file may
    // still hold an entry that nobody could remove.
    if (auto planned = plan_mcp_entry_removal(scan, client, {}); !planned)
      found.push_back(name + " shared configuration still needs a safe edit: " + planned.error().to_string());
    if (entry_exists_no_follow(client.skill_dir))
      found.push_back("dedicated Quillmesh skill remains at " + lossy_utf8(client.skill_dir));
    // `session_workspace` holds one of several alternatives; get_if gives null for a client whose
    // workspace is not a command file, and the check is then skipped.
    if (const auto* command = std::get_if<PickerCommandFile>(&client.session_workspace);
        command && entry_exists_no_follow(command->path))
      found.push_back("Quillmesh workspace command remains at " + lossy_utf8(command->path));
    if (client.hooks) {
      auto planned = plan_wake_hook_removal(scan, client.hooks->path, wake_hook_command(client.hooks->runtime),
                                            wake_hook_events(client.hooks->runtime));
      if (!planned) found.push_back(name + " hook still needs a safe edit: " + planned.error().to_string());
    }
  }
  for (const auto& line : describe_planned_changes(scan.changes)) found.push_back("client remnant: " + line);

  const FinalizerPaths program = finalizer_paths(plan.record);
  std::vector<UninstallStep> steps;
  std::vector<std::string> kept;
  // Plans the PATH cleanup a second time. Steps that come back are work still to do, except those
  // on program paths, which are expected to be there until the finalizer runs. What the planner
  // chose to keep is listed as well.
  if (auto planned = remove_path_exposure(plan.record, steps, kept); !planned) {
    found.push_back(planned.error());
  } else {
    for (const auto& step : steps)
      if (!program.covers(uninstall_step_path(step))) found.push_back("PATH remnant: " + describe_uninstall_step(step));
    for (auto& k : kept) found.push_back(std::move(k));
  }

  const std::string state = state_dir_or_dot();
  DirectoryListing listing(state);
  while (listing.is_open()) {
    auto name = listing.next_name();
    if (!name) break;
    // The owner record and the `cli` entry are expected to outlive this cleanup. The install
    // roots, which may lie directly in the state directory, are passed over below for the same
    // reason; any other entry counts as a remnant.
    if (*name == "installation.json" || *name == "cli") continue;
    const std::string path = join_path(state, *name);
    if (uninstall_handoff::paths_equal(path, plan.record.install_root)) continue;
    if (plan.record.previous_installation &&
        uninstall_handoff::paths_equal(path, plan.record.previous_installation->install_root))
      continue;
    found.push_back("Quillmesh state remains at " + lossy_utf8(path));
  }
  std::sort(found.begin(), found.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Runs the owner-record step; true when the record was changed. A record
// that is to be removed stays for the finalizer, which removes it with the
// state once the tray has exited: until then a relaunched tray still belongs
// to a recorded installation, and the uninstall can be run again.
bool finish_owner_record_step(const UninstallPlan& plan, std::vector<std::string>& preserved, bool& failed,
                              std::vector<std::string>& cleaned) {
  // False means the record on disk was not changed, which covers a plan without a step, a removal
  // left to the finalizer and a failed store. The caller tells the failure apart by `failed`,
  // which is set here as well.
  if (!plan.owner_record_step) return false;
  if (failed) {
    preserved.emplace_back("kept the installation owner record because cleanup was incomplete");
    return false;
  }
  if (plan.owner_record_step->kind == OwnerRecordStep::Kind::Remove) return false;
  if (auto stored = store_owner_record_after_cleanup(*plan.owner_record_step); !stored) {
    failed = true;
    preserved.push_back("cleanup completed, but the installation owner record was kept: " + stored.error());
    return false;
  }
  cleaned.push_back(describe_owner_record_step(*plan.owner_record_step));
  return true;
}

// Reads the owner record again just before the hand-off: it must still be the
// one the plan was built from (or what the owner-record step left), and valid.
std::optional<std::string> owner_changed_reason(const UninstallPlan& plan, bool owner_step_done) {
  auto on_disk = read_installation_record(state_dir_or_dot());
  if (!on_disk) return display_install_ownership_error(on_disk.error());
  const auto& step = plan.owner_record_step;
  const bool removed = owner_step_done && step && step->kind == OwnerRecordStep::Kind::Remove;
  // The record to compare with depends on what this run did. After a completed update the disk
  // must hold the replacement; in the other cases it must still hold the plan's record. Comparing
  // with the old record after an update would refuse the hand-off because of our own write.
  const InstallationRecord* expected = &plan.record;
  if (owner_step_done && step && step->kind == OwnerRecordStep::Kind::Update && step->replacement)
    expected = &*step->replacement;
  if (*on_disk) {
    if (removed) return std::string("another installation owner record appeared");
    if (!same_installation_record(**on_disk, *expected))
      return std::string("the installation owner record no longer matches the confirmed plan");
  } else if (step && !removed) {
    // An absent record is a reason to stop when the plan had a step for it that did not remove it.
    // A plan with no owner-record step accepts the absence.
    return std::string("the installation owner record was removed");
  }
  if (auto valid = validate_installation_record(plan.record); !valid)
    return display_install_ownership_error(valid.error());
  return std::nullopt;
}

// Builds the document the finalizer reads. Its fields mirror those checked by
// check_planned_handoff, so a field added or changed here belongs there too; otherwise the early
// check no longer vouches for what is handed over. `previous_cli` and `homebrew` are left out when
// the record has none.
Object native_handoff(const UninstallPlan& plan, const std::string& digest, const KeptUninstallLock& lock) {
  const InstallationRecord& r = plan.record;
  Object out;
  out.push_back("schema", 2);
  out.push_back("transaction_id", lock.transaction_id);
  out.push_back("plan_digest", digest);
  out.push_back("owner", std::string(install_owner_text(r.owner)));
  out.push_back("install_root", lossy_utf8(r.install_root));
  out.push_back("current_cli", lossy_utf8(r.executable_path));
  if (const auto& p = r.previous_installation) {
    out.push_back("previous_cli", Array{Object{{"owner", std::string(install_owner_text(p->owner))},
                                               {"executable", lossy_utf8(p->executable_path)},
                                               {"install_root", lossy_utf8(p->install_root)}}});
  }
  if (const auto& h = r.homebrew) {
    out.push_back("homebrew", Object{{"brew_executable", lossy_utf8(h->brew_executable)},
                                     {"prefix", lossy_utf8(h->prefix)},
                                     {"binary_link", lossy_utf8(h->binary_link)},
                                     {"tap", h->tap},
                                     {"cask", h->cask}});
  }
  out.push_back("state_root", lossy_utf8(state_dir_or_dot()));
  out.push_back("transaction_lock", lossy_utf8(lock.path));
  return out;
}

// What the hand-off will say of the install, checked by the finalizer's own
// rules before the cleanup: a hand-off it would refuse stops the removal
// while everything is still in place.
uninstall_handoff::Check check_planned_handoff(const UninstallPlan& plan, const std::string& digest,
                                               const UninstallLock& lock) {
  // The values come from the same plan, digest and lock that native_handoff uses later, but here
  // the lock is still held as an object and nothing has been removed yet.
  const InstallationRecord& r = plan.record;
  uninstall_handoff::FinalizerHandoff h;
  h.transaction_id = lock.transaction_id();
  h.plan_digest = digest;
  h.owner = r.owner;
  h.install_root = r.install_root;
  h.current_cli = r.executable_path;
  if (const auto& p = r.previous_installation) {
    h.previous_cli.push_back({p->owner, p->executable_path, p->install_root});
  }
  if (const auto& b = r.homebrew) {
    h.homebrew = uninstall_handoff::HomebrewTarget{b->brew_executable, b->prefix, b->binary_link, b->tap, b->cask};
  }
  h.state_root = state_dir_or_dot();
  h.transaction_lock = lock.path();
  return uninstall_handoff::validate_handoff_cli_part(h);
}

// The missing hand-off is tested first, because without it no owner's application gets removed.
// For the deb and rpm owners the document carries the package manager's command, or an empty
// string when no hint is available; every other owner waits for the finalizer.
Object os_removal(InstallOwner owner, bool handed_off) {
  if (!handed_off)
    return Object{{"state", "failed"},
                  {"detail", "local cleanup did not finish, so the application was kept installed"}};
  if (owner == InstallOwner::LinuxDeb || owner == InstallOwner::LinuxRpm) {
    const auto hint = native_tray_removal_hint(owner);
    const std::string command = hint && *hint ? **hint : std::string();
    return Object{{"state", "authorization_required"},
                  {"command", command},
                  {"detail", "the system package manager asks for authorization before it removes the application"}};
  }
  return Object{{"state", "pending_finalizer"},
                {"detail", "the application closes and removes itself after local cleanup"}};
}

// Redacts the whole document before printing, which suits error and dry-run documents. The apply
// document does not go through here, since its hand-off paths must survive unredacted. The JSON
// goes to stdout and stderr stays empty.
CommandOutput print_document(const Object& document, int exit_code) {
  return CommandOutput{to_pretty_json_line(redact_json_value(Value(document))), "", exit_code};
}

}  // namespace

// The exit code is given twice, in the document and as the process result, so a caller that reads
// only one of them still learns it. `retryable` is true for every error printed here.
CommandOutput print_uninstall_error(std::string_view code, std::string_view message, int exit_code) {
  const Object error{
      {"code", std::string(code)}, {"message", std::string(message)}, {"retryable", true}, {"exit_code", exit_code}};
  return print_document(Object{{"schema", 2}, {"error", error}}, exit_code);
}

// Dry run and apply build the same plan, inventory and digest, then run the same phases with
// `dry_run` passed on. The apply first has to pass the digest, the blocked-item check, the lock
// and the hand-off check, all before anything is removed. After the phases it edits client files,
// applies the steps, scans for remnants, settles the owner record and, if all that holds, emits
// the hand-off.
CommandOutput cmd_uninstall(bool dry_run, bool no_oauth_refresh, const std::optional<std::string>& plan_digest,
                            bool accept_remnants) {
  auto built = build_uninstall_plan(true, false);
  if (!built) return print_uninstall_error("uninstall_blocked", built.error(), 1);
  const UninstallPlan& plan = *built;
  const std::string owner(install_owner_text(plan.record.owner));

  std::vector<std::string> planned = describe_planned_changes(plan.client_changes.changes);
  for (const auto* list : {&plan.local_targets, &plan.program_targets})
    for (const auto& step : *list) planned.push_back(describe_uninstall_step(step));
  if (plan.owner_record_step) planned.push_back(describe_owner_record_step(*plan.owner_record_step));

  // Read once and used for both the digest and the inventory, so the digest the user confirms
  // belongs to the inventory shown with it.
  const std::vector<InventoryItem> native = native_uninstall_items();
  const std::string digest = uninstall_plan_digest(plan, native);
  // The digest is computed afresh from the present state and compared with the confirmed one. An
  // empty optional is unequal to any string, so an apply without a digest also ends here with exit
  // code 3 rather than running unconfirmed.
  if (!dry_run && plan_digest != digest) {
    return print_uninstall_error(
        "stale_uninstall_plan",
        "the uninstall inventory changed after confirmation; review the new plan and confirm again", 3);
  }
  const std::vector<InventoryItem> inventory = build_uninstall_inventory(plan, native);
  // The first blocked item decides: it refuses an apply outright, while a dry run still goes on
  // and reports "ok" as false.
  const auto blocked = std::find_if(inventory.begin(), inventory.end(),
                                    [](const InventoryItem& item) { return item.classification == "blocked"; });
  // Declared outside the block so that the lock lives until the hand-off at the end. It stays
  // empty in a dry run, which therefore has no transaction id to pass to the tray.
  std::optional<UninstallLock> lock;
  if (!dry_run) {
    if (blocked != inventory.end()) {
      const std::string target = blocked->target.empty() ? "native uninstall state is blocked" : blocked->target;
      return print_uninstall_error("uninstall_blocked",
                                   target + ". Next action: inspect the native uninstall state, then check again", 1);
    }
    auto created = create_uninstall_lock();
    if (!created) return print_uninstall_error("uninstall_locked", created.error(), 1);
    lock.emplace(std::move(*created));
    if (auto handoff = check_planned_handoff(plan, digest, *lock); !handoff) {
      return print_uninstall_error(
          "uninstall_blocked",
          "the uninstall finalizer would refuse the handoff: " + handoff.error() + ". Nothing was changed", 1);
    }
  }

  bool failed = false;
  std::vector<PhaseRecord> phases;
  // The phases run one after another even when an earlier one failed, so "steps" shows every
  // problem at once. The failure takes effect later, where it keeps the file removal from
  // starting.
  note_cleanup_phase(phases, "schedules", disable_automatic_updates(dry_run), failed);
  note_cleanup_phase(phases, "telemetry", remove_telemetry_relay(no_oauth_refresh, dry_run), failed);
  // The sign-ins go before anything else is removed, as in the terminal form;
  // a revocation the service did not confirm is told and never stops the removal.
  const SignInRevocation sign_ins = revoke_sign_ins(dry_run, true);
  if (!sign_ins.planned.empty() || !sign_ins.revoked.empty() || !sign_ins.not_revoked.empty()) {
    std::string detail;
    for (const auto& text : sign_ins.not_revoked) detail += (detail.empty() ? "" : "; ") + text;
    // Pushed directly instead of through note_cleanup_phase, because that would set `failed`. An
    // unconfirmed sign-out therefore shows "ok" false in this step while the removal continues.
    // Two messages "a" and "b" give the detail "a; b".
    phases.push_back({"sign-ins", sign_ins.not_revoked.empty(), detail});
  }
  note_cleanup_phase(
      phases, "autostart",
      start_tray_cleanup(dry_run, lock ? std::optional<std::string>(lock->transaction_id()) : std::nullopt), failed);

  if (dry_run) {
    Array items;
    for (const auto& item : inventory) items.push_back(inventory_item_json(item));
    Object doc;
    doc.push_back("schema", 2);
    // "ok" and the exit code answer different questions. With a blocked item and phases that all
    // succeeded, "ok" is false but the exit code is 0, so a caller must read the document to learn
    // whether an apply can go ahead.
    doc.push_back("ok", !failed && blocked == inventory.end());
    doc.push_back("mode", "dry-run");
    doc.push_back("owner", owner);
    doc.push_back("plan_digest", digest);
    doc.push_back("inventory", std::move(items));
    // Sign-in lines are added after the digest was taken, so they are shown to the user but are
    // not part of what the digest covers.
    planned.insert(planned.end(), sign_ins.planned.begin(), sign_ins.planned.end());
    doc.push_back("planned", text_array(planned));
    doc.push_back("preserved", text_array(plan.preserved));
    doc.push_back("delegated", text_array(plan.delegated));
    doc.push_back("steps", phase_array(phases));
    doc.push_back("app_installed", true);
    doc.push_back("cli_cleanup_complete", false);
    doc.push_back("remaining", Array{});
    return print_document(doc, failed ? 1 : 0);
  }

  std::vector<std::string> cleaned = sign_ins.revoked;
  std::vector<std::string> preserved = plan.preserved;
  std::vector<std::string> remaining;
  // After a failed phase no client file is edited and no step is applied; the run goes on to the
  // report with what was preserved.
  if (!failed) {
    // Client files are committed before any step deletes something, and a failure here returns an
    // error document at once, without the list of phases already run.
    if (auto committed = commit_planned_file_changes(plan.client_changes.changes); !committed) {
      return print_uninstall_error("cleanup_failed",
                                   "client configuration removal failed: " + committed.error().to_string(), 1);
    }
    for (auto& line : describe_planned_changes(plan.client_changes.changes)) cleaned.push_back(std::move(line));
    if (!plan.purge) prune_issued_bearers_no_tool_holds();
    const FinalizerPaths program = finalizer_paths(plan.record);
    // Applies steps in order and stops at the first failure, leaving the later ones undone. It
    // works on the caller's `cleaned`, `preserved` and `failed`. With `skip_program` set, steps on
    // paths the finalizer owns are passed over silently, neither cleaned nor preserved.
    const auto apply = [&](const std::vector<UninstallStep>& steps, bool skip_program) {
      for (const auto& step : steps) {
        if (skip_program && program.covers(uninstall_step_path(step))) continue;
        if (auto applied = apply_uninstall_step(step); !applied) {
          preserved.push_back("kept " + lossy_utf8(uninstall_step_path(step)) + ": " + applied.error());
          failed = true;
          return;
        }
        cleaned.push_back(describe_uninstall_step(step));
      }
    };
    // Local targets are applied in full. Program targets leave out the finalizer's paths, since
    // the tray may still need them, and are not started once a local step has failed.
    apply(plan.local_targets, false);
    if (!failed) apply(plan.program_targets, true);
  }
  if (failed) {
    remaining = preserved;
  } else {
    // Remnants go into both lists: `remaining` decides whether the cleanup is complete, and
    // `preserved` tells the user what was kept.
    remaining = scan_remnants(plan);
    preserved.insert(preserved.end(), remaining.begin(), remaining.end());
  }
  bool owner_step_done = false;
  // The record is touched only after a cleanup that left nothing, or whose remnants the user
  // accepted. Otherwise it stays as it is, so the uninstall can be run again.
  if (!failed && (remaining.empty() || accept_remnants))
    owner_step_done = finish_owner_record_step(plan, preserved, failed, cleaned);
  // Worked out after the owner-record step, which can still set `failed`. At most one of the two
  // flags is true: with no remnants it is `complete`, with two accepted remnants it is `accepted`.
  bool complete = !failed && remaining.empty();
  bool accepted = !failed && !remaining.empty() && accept_remnants;
  // Covers an owner-record step that failed after a clean scan: `remaining` is empty then, and
  // without this line the document would report a failure with nothing left to do.
  if (failed && remaining.empty()) remaining = preserved;

  std::optional<Object> handoff;
  if (complete || accepted) {
    if (auto reason = owner_changed_reason(plan, owner_step_done)) {
      // Both flags are cleared so that the document cannot claim a finished cleanup while the
      // hand-off is withheld.
      complete = accepted = false;
      const std::string text = "the installation owner changed before native handoff: " + *reason;
      remaining.push_back(text);
      preserved.push_back(text);
    } else {
      // The lock is present here, because a dry run has returned long before and an apply created
      // it or stopped.
      handoff = native_handoff(plan, digest, keep_uninstall_lock(*lock));
    }
  }

  Object doc;
  doc.push_back("schema", 2);
  // Success means that a hand-off was produced. With accepted remnants "ok" is true while
  // "cli_cleanup_complete" is false and "accepted_remaining" is true.
  doc.push_back("ok", handoff.has_value());
  doc.push_back("mode", "apply");
  doc.push_back("owner", owner);
  doc.push_back("plan_digest", digest);
  doc.push_back("cleaned", text_array(cleaned));
  doc.push_back("preserved", text_array(preserved));
  doc.push_back("remaining", text_array(remaining));
  doc.push_back("cli_cleanup_complete", complete);
  doc.push_back("accepted_remaining", accepted);
  doc.push_back("delegated", text_array(plan.delegated));
  doc.push_back("steps", phase_array(phases));
  doc.push_back("os_removal", os_removal(plan.record.owner, handoff.has_value()));
  doc.push_back("app_installed", true);
  doc.push_back("retry_safe", true);
  // Every text is redacted except the hand-off, whose paths must stay usable.
  Value redacted = redact_json_value(Value(std::move(doc)));
  // Added after the redaction for that reason. The key is present in every apply document, as null
  // when there is no hand-off, and the exit code follows the same condition.
  redacted.as_object().push_back("native_handoff", handoff ? Value(std::move(*handoff)) : Value(nullptr));
  return CommandOutput{to_pretty_json_line(redacted), "", handoff ? 0 : 1};
}

}  // namespace qm::cli
