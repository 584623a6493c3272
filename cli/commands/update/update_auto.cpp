/*
 * Turns two automatic updates, the toolkit update and the skill refresh, on or off from the
 * command line and reports their state. Both switches share one consent record and one scheduler
 * entry, so turning one off must keep the entry while the other is on. A command parses its words,
 * reads the consent, changes its own copy and hands that copy to a helper that updates the
 * scheduler and the record. Enabling installs the entry before recording consent, while disabling
 * records first and then touches the scheduler. The full shutdown and the default offered at login
 * use the same record and entry by their own paths.
 */
#include "cli/commands/update/update_auto.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/run_flags.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/self_update/default_update_consent.hpp"
#include "core/self_update/scheduled_update_target.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_record.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "core/updates/autoupdate_units.hpp"

namespace qm::cli {

namespace {

constexpr std::string_view kDryRunDone = "Dry run complete — no changes were made.";

CommandOutput consent_error(const std::string& error) {
  return CommandOutput{.stdout_text = {},
                       .stderr_text = fmt::format("error: could not read automatic-update consent: {}\n", error),
                       .exit_code = 1};
}

// The words of one switch command.
struct SwitchArgs {
  std::optional<bool> on;
  bool json = false;
  bool dry_run = false;
  std::optional<std::string> interval;
  std::optional<std::string> clients;
};

// Sorts the words after the command into SwitchArgs, or returns a finished usage error for the
// caller to hand back unchanged. With takes_values false, the interval and client flags fall
// through to the unknown-flag error.
std::expected<SwitchArgs, CommandOutput> parse_switch(const std::vector<std::string_view>& args,
                                                      std::string_view command, bool takes_values) {
  SwitchArgs parsed;
  // Starts from the run-wide dry-run setting; the flag below can only turn it on, so a dry run
  // asked for globally stays one.
  parsed.dry_run = is_dry_run();
  const auto unknown = [&](std::string_view word) {
    return std::unexpected(usage_error(fmt::format("error: unknown flag for {}: {}\n", command, word)));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "on" || word == "off") {
      // A second on or off is refused even when it repeats the first: 'on on' fails just as 'on
      // off' does. That leaves no question of which word wins.
      if (parsed.on) return unknown(word);
      parsed.on = word == "on";
    } else if (word == "--json") {
      parsed.json = true;
    } else if (word == "--dry-run") {
      parsed.dry_run = true;
    } else if (takes_values && (word == "--interval" || word == "--clients")) {
      // Taking the value moves i past it, so in '--interval 30m --json' index 1 becomes the value
      // and the loop resumes at index 2. The next word is taken whatever it looks like, so
      // '--interval --json' stores '--json' as the interval. A repeated flag keeps its last value.
      if (i + 1 >= args.size()) return std::unexpected(usage_error(fmt::format("error: {} requires a value.\n", word)));
      (word == "--interval" ? parsed.interval : parsed.clients) = std::string(args[++i]);
    } else if (takes_values && word.starts_with("--interval=")) {
      // 11 is the length of '--interval=', just as 10 below is that of '--clients='; change a
      // prefix and its number together. Nothing after the equals sign still gives a present but
      // empty value, which the command then has to judge.
      parsed.interval = std::string(word.substr(11));
    } else if (takes_values && word.starts_with("--clients=")) {
      parsed.clients = std::string(word.substr(10));
    } else {
      return unknown(word);
    }
  }
  return parsed;
}

void take_scheduler_lines(CommandOutput& out, const SchedulerOutput& lines) {
  out.stdout_text += lines.stdout_text;
  out.stderr_text += lines.stderr_text;
}

// Connected means that the manifest is a regular file holding a non-empty url. A missing file, a
// directory at that path or an empty url all count as not connected, and the stat result decides
// whether the file is read at all.
bool connected() {
  const std::string manifest = connection_manifest_path();
  struct stat st {};
  return ::stat(manifest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !read_json_string(manifest, "url").empty();
}

// Gives an empty string both for a missing key and for a value that is not a string, so callers
// test only for emptiness.
std::string text_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return {};
  const auto text = value->if_string();
  return text ? std::string(*text) : std::string();
}

}  // namespace

// Reads consent for commands that only report. A failure comes back as a finished CommandOutput
// with exit code 1, which the caller returns as it is.
std::expected<AutoupdateConsent, CommandOutput> read_consent_for_view() {
  auto consent = autoupdate_settings_for_status();
  if (!consent) return std::unexpected(consent_error(consent.error()));
  return *consent;
}

// Reads the consent a change starts from. The dry-run test must stay first: the later paths may
// write a settings file or begin a fresh record, and a dry run has to take its view without them.
std::expected<AutoupdateConsent, CommandOutput> read_consent_for_switch(bool dry_run, bool repair_damaged) {
  if (dry_run) return autoupdate_consent_dry_run_view();
  if (repair_damaged && autoupdate_consent_damaged()) {
    // The user's switch is the choice the damaged record can no longer
    // tell: it starts from a fresh record, which the switch writes over the
    // damaged one, every automatic update off but what the user turns on.
    json::Object fresh;
    resolve_autoupdate_settings(fresh, false);
    return parse_autoupdate_consent(fresh);
  }
  auto consent = render_scheduler_entries();
  if (!consent) return std::unexpected(consent_error(consent.error()));
  return *consent;
}

// Reports one switch, as JSON or as text. The scheduler and last-run details are the same in both
// views because both switches run from one entry; the headline and the enabled value depend on
// skills_view.
CommandOutput autoupdate_status(const AutoupdateConsent& consent, bool skills_view, bool json) {
  json::Object status = build_autoupdate_status(consent);
  const bool viewed = skills_view ? consent.skills : consent.toolkit;
  // Enabled needs both the recorded choice and an existing scheduler entry. With consent on and
  // unit_present at 'no' the result is false, and the text below says that nothing runs it.
  const bool enabled = viewed && text_member(status, "unit_present") == "yes";
  // Overwrites the builder's value with the answer for the viewed switch, before the JSON is
  // written. If the key is absent, none is added.
  if (json::Value* slot = status.find("enabled")) *slot = json::Value(enabled);
  CommandOutput out;
  if (json) {
    out.stdout_text = json::write_pretty(status) + "\n";
    return out;
  }
  push_line(out.stdout_text, skills_view ? "Quillmesh automatic skill refresh" : "Quillmesh automatic toolkit update");
  if (!viewed) {
    // A default that could not be turned on says why.
    const std::string reason = skills_view ? std::string() : default_unavailable_reason();
    if (!reason.empty()) {
      push_warn_line(out, "disabled — " + default_off_reason_sentence(reason));
    } else {
      push_warn_line(out, skills_view ? "disabled — opt in with: quillmesh skills sync --auto on"
                                      : "disabled — opt in with: quillmesh update auto on");
    }
  } else if (!enabled) {
    // Turned on, but nothing would ever run it: never "enabled".
    push_warn_line(
        out, skills_view ? "turned on, but no scheduler entry runs it — make it with: quillmesh skills sync --auto on"
                         : "turned on, but no scheduler entry runs it — make it with: quillmesh update auto on");
  } else if (skills_view) {
    push_ok_line(out, fmt::format("enabled (every {}, clients {})", text_member(status, "interval"),
                                  text_member(status, "clients")));
  } else {
    push_ok_line(out, fmt::format("enabled (every {}, verified binary self-update)", text_member(status, "interval")));
  }
  std::string present = text_member(status, "unit_present");
  if (present.empty()) present = "no";
  push_line(out.stdout_text,
            fmt::format("  scheduler:  {} (entry: {}, loaded: {}, active: {})", text_member(status, "scheduler"),
                        present, text_member(status, "unit_loaded"), text_member(status, "unit_active")));
  // An empty last_run_at stands for no recorded run, so the outcome, skip and failure lines appear
  // only together with a run.
  const std::string last_run = text_member(status, "last_run_at");
  if (!last_run.empty()) {
    push_line(out.stdout_text, fmt::format("  last run:   {} — {} (exit {}; checked {}, updated {}, failed {})",
                                           last_run, text_member(status, "last_outcome"),
                                           text_member(status, "last_exit_code"), text_member(status, "last_checked"),
                                           text_member(status, "last_updated"), text_member(status, "last_failed")));
    if (auto skip = text_member(status, "last_skip_reason"); !skip.empty()) {
      push_line(out.stdout_text, "  skill refresh skip: " + skip);
    }
    if (auto failure = text_member(status, "last_toolkit_failure"); !failure.empty()) {
      push_line(out.stdout_text, "  toolkit update failure: " + failure);
    }
  } else {
    push_line(out.stdout_text, "  last run:   never");
  }
  push_line(out.stdout_text, "  log:        " + autoupdate_log_path());
  return out;
}

namespace {

// The texts of one of the two automatic-update switches.
struct SwitchTexts {
  std::string_view enabling;
  std::string_view disabling;
  std::string_view consent;  // "could not record {consent} consent"
  std::string_view enabled;
  std::string_view disabled;
  std::string_view not_enabled;
};

constexpr SwitchTexts kToolkitSwitch{"Enabling automatic toolkit updates",
                                     "Disabling automatic toolkit updates",
                                     "toolkit update",
                                     "automatic toolkit updates enabled",
                                     "automatic toolkit updates disabled",
                                     "automatic toolkit updates were not enabled — nothing to remove"};
constexpr SwitchTexts kSkillsSwitch{"Enabling automatic skill refresh",
                                    "Disabling automatic skill refresh",
                                    "skill refresh",
                                    "automatic skill refresh enabled",
                                    "automatic skill refresh disabled",
                                    "automatic skill refresh was not enabled — nothing to remove"};

CommandOutput consent_write_failure(const SwitchTexts& texts, const std::string& error) {
  return CommandOutput{.stdout_text = {},
                       .stderr_text = fmt::format("error: could not record {} consent: {}\n", texts.consent, error),
                       .exit_code = 1};
}

// Installs the scheduler entry for a switch just turned on, then records the
// consent (a dry run records nothing).
CommandOutput enable_in_scheduler(CommandOutput out, const AutoupdateConsent& consent, bool dry_run,
                                  const SwitchTexts& texts) {
  push_line(out.stdout_text, texts.enabling);
  SchedulerOutput lines;
  const bool installed = install_scheduler_entry(consent.interval, dry_run, lines);
  take_scheduler_lines(out, lines);
  if (!installed) {
    out.exit_code = 1;
    return out;
  }
  if (dry_run) {
    push_line(out.stdout_text, kDryRunDone);
    return out;
  }
  // A failed write returns a new output, so the lines gathered so far, including those of the
  // finished install, are not shown with the error.
  if (auto written = write_autoupdate_consent(consent); !written) return consent_write_failure(texts, written.error());
  push_ok_line(out, texts.enabled);
  return out;
}

// Records a switch turned off, then keeps the scheduler entry for the other
// switch when that one is on, or removes it.
CommandOutput disable_in_scheduler(CommandOutput out, const AutoupdateConsent& consent, bool dry_run, bool other_on,
                                   bool was_on, const SwitchTexts& texts) {
  // The record is written before the scheduler is touched, so a failed write returns with the
  // entry as it was.
  if (!dry_run) {
    if (auto written = write_autoupdate_consent(consent); !written)
      return consent_write_failure(texts, written.error());
  }
  push_line(out.stdout_text, texts.disabling);
  bool removed = false;
  SchedulerOutput lines;
  // With the toolkit turned off and skills still on, the entry is installed again with the shared
  // interval instead of being removed. In that case removed stays false, and the closing line
  // depends on was_on alone.
  if (other_on) {
    const bool installed = install_scheduler_entry(consent.interval, dry_run, lines);
    take_scheduler_lines(out, lines);
    if (!installed) {
      out.exit_code = 1;
      return out;
    }
  } else {
    removed = apply_scheduler_consent(lines, dry_run, consent.interval);
    take_scheduler_lines(out, lines);
  }
  if (dry_run) {
    push_line(out.stdout_text, kDryRunDone);
    return out;
  }
  // The condition groups as (was_on or removed). A leftover entry that gets removed therefore
  // counts as disabled even if the switch was already off.
  push_ok_line(out, was_on || removed ? texts.disabled : texts.not_enabled);
  return out;
}

}  // namespace

// Without on or off this is a plain status request, and a --dry-run flag makes no difference to
// it. Otherwise it changes the toolkit switch and passes the skills switch along unchanged.
CommandOutput cmd_update_auto(const std::vector<std::string_view>& args) {
  auto parsed = parse_switch(args, "update auto", false);
  if (!parsed) return parsed.error();
  if (!parsed->on) {
    auto consent = read_consent_for_view();
    if (!consent) return consent.error();
    return autoupdate_status(*consent, false, parsed->json);
  }
  const bool dry_run = parsed->dry_run;
  auto loaded = read_consent_for_switch(dry_run, true);
  if (!loaded) return loaded.error();
  AutoupdateConsent consent = *loaded;
  // Has to be taken before consent.toolkit is overwritten below, or the closing line could not
  // tell a real change from a repeated 'off'.
  const bool was_on = consent.toolkit;
  CommandOutput out;

  if (*parsed->on) {
    // Whether this install can update itself is asked only for 'on'. Both refusals return before
    // any scheduler or consent change, and 'off' works whoever owns the install.
    const ScheduledUpdateTarget target = scheduled_update_target();
    if (target.kind == ScheduledUpdateTarget::Kind::refusal) {
      return usage_error(fmt::format("error: cannot enable scheduled toolkit self-update: {}\n", target.message));
    }
    if (target.kind == ScheduledUpdateTarget::Kind::owner_handoff) {
      return usage_error(
          fmt::format("error: {} owns toolkit updates and cannot use scheduled toolkit self-update. Run: {}\n",
                      install_owner_text(target.owner), target.command));
    }
    consent.toolkit = true;
    consent.toolkit_recorded = true;
    return enable_in_scheduler(std::move(out), consent, dry_run, kToolkitSwitch);
  }

  consent.toolkit = false;
  consent.toolkit_recorded = true;
  return disable_in_scheduler(std::move(out), consent, dry_run, consent.skills, was_on, kToolkitSwitch);
}

// Works like the toolkit command, but 'on' also needs a connection and may change the interval and
// client list. Each value is checked before the helper is called, so a bad one leaves the
// scheduler entry alone.
CommandOutput cmd_skills_sync_auto(const std::vector<std::string_view>& args) {
  auto parsed = parse_switch(args, "skills sync --auto", true);
  if (!parsed) return parsed.error();
  if (!parsed->on) {
    auto consent = read_consent_for_view();
    if (!consent) return consent.error();
    if (parsed->interval || parsed->clients) {
      return usage_error("error: --interval and --clients require 'skills sync --auto on'.\n");
    }
    return autoupdate_status(*consent, true, parsed->json);
  }
  const bool dry_run = parsed->dry_run;
  auto loaded = read_consent_for_switch(dry_run, true);
  if (!loaded) return loaded.error();
  AutoupdateConsent consent = *loaded;
  const bool was_on = consent.skills;
  CommandOutput out;

  // Turning off keeps the recorded interval and clients, so a later plain 'on' picks them up
  // again.
  if (!*parsed->on && (parsed->interval || parsed->clients)) {
    return usage_error("error: --interval and --clients cannot be used with 'off'.\n");
  }
  if (*parsed->on) {
    if (!connected()) {
      return usage_error("error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
    }
    if (parsed->interval) {
      const auto minutes = parse_update_interval(*parsed->interval);
      if (!minutes) {
        return usage_error(
            fmt::format("error: invalid --interval '{}' (use NNm or NNh, e.g. 30m)\n", *parsed->interval));
      }
      // The floor is inclusive: '4m' gives 4 and is refused, '5m' gives 5 and passes.
      if (*minutes < 5)
        return usage_error(fmt::format("error: --interval {} is below the 5m floor.\n", *parsed->interval));
      // Keeps the text the user typed, not the parsed minutes. This interval also drives the
      // toolkit update, since both switches share one entry.
      consent.interval = *parsed->interval;
    }
    if (parsed->clients) {
      auto selection = parse_client_selection(*parsed->clients);
      if (!selection) return usage_error(fmt::format("error: {}\n", selection.error()));
      const std::string canonical = selection->canonical_text();
      // A selection can parse and still name no client, which would leave the refresh with nothing
      // to do, so it is refused here.
      if (canonical.empty()) {
        return usage_error(
            "error: automatic skill refresh needs at least one of claude,codex,grok,opencode,hermes,openclaw.\n");
      }
      consent.clients = canonical;
    }
    consent.skills = true;
    consent.skills_recorded = true;
    return enable_in_scheduler(std::move(out), consent, dry_run, kSkillsSwitch);
  }

  consent.skills = false;
  // Marks 'off' as an explicit choice. enable_default_skill_refresh looks at this mark and leaves
  // the switch alone, so the next login does not turn the refresh back on.
  consent.skills_recorded = true;
  return disable_in_scheduler(std::move(out), consent, dry_run, consent.toolkit, was_on, kSkillsSwitch);
}

// Turns off both switches at once by removing the scheduler entry and the settings file, instead
// of recording two 'off' choices. A dry run goes through the same scheduler call but returns
// before the file is deleted.
CommandOutput disable_automatic_updates(bool dry_run) {
  // Settings that enable nothing are still a file this removes: the lines
  // name it rather than say there is nothing to remove. Only a file that was
  // there before the read (which may write one) counts.
  const std::string settings = autoupdate_consent_path();
  const bool settings_found = path_entry_exists(settings);
  auto loaded = read_consent_for_switch(dry_run);
  if (!loaded) return loaded.error();
  const AutoupdateConsent& consent = *loaded;
  CommandOutput out;
  push_line(out.stdout_text, "Disabling Quillmesh automatic updates");
  SchedulerOutput lines;
  const bool removed = apply_scheduler_consent(lines, dry_run, consent.interval);
  take_scheduler_lines(out, lines);
  // A removed entry counts even when both switches were off. Only if all three are false does an
  // existing settings file get the separate wording: with no entry, both switches off and a file
  // present, settings_left is true.
  const bool anything = removed || consent.skills || consent.toolkit;
  const bool settings_left = !anything && settings_found;
  if (dry_run) {
    if (anything) {
      push_line(out.stdout_text, kDryRunDone);
    } else if (settings_left) {
      push_detail_line(out.stdout_text, "[dry-run] would remove the automatic-update settings " + lossy_utf8(settings) +
                                            " (automatic updates are not enabled)");
    } else {
      push_ok_line(out, "automatic updates were not enabled — nothing to remove");
    }
    return out;
  }
  // A file that is already gone is the wanted end state, so ENOENT passes as success. The
  // scheduler step has already run by now, and any other error is reported alone with exit code 1.
  if (::unlink(settings.c_str()) != 0 && errno != ENOENT) {
    return CommandOutput{
        .stdout_text = {},
        .stderr_text = fmt::format("error: could not remove automatic-update consent: {}\n", std::strerror(errno)),
        .exit_code = 1};
  }
  if (anything) {
    push_ok_line(out, "automatic updates disabled");
  } else if (settings_left) {
    push_ok_line(
        out, "removed the automatic-update settings " + lossy_utf8(settings) + "; automatic updates were not enabled");
  } else {
    push_ok_line(out, "automatic updates were not enabled — nothing to remove");
  }
  return out;
}

// Turns on skill refresh after a login unless the user has already made a choice. It only appends
// to the login's standard output and leaves its exit code alone, so trouble here shows as a
// warning and the login still succeeds.
void enable_default_skill_refresh(CommandOutput& login_output) {
  if (is_dry_run() || read_json_string(connection_manifest_path(), "url").empty()) return;
  auto loaded = render_scheduler_entries();
  // Unreadable consent ends this step without a message, since it is an extra to the login.
  if (!loaded) return;
  AutoupdateConsent consent = *loaded;
  // Skips when the refresh is on, and also when it is off by a recorded choice. Testing skills
  // alone would override a user who had turned it off.
  if (consent.skills || consent.skills_recorded) return;
  consent.skills = true;
  consent.skills_recorded = true;
  CommandOutput fresh;
  push_line(fresh.stdout_text, "Enabling automatic skill refresh (on by default)");
  SchedulerOutput lines;
  // Passes false for dry run because such runs returned at the top. As in the switch commands, the
  // install comes before the write, so consent is recorded only for an entry that was installed.
  const bool installed = install_scheduler_entry(consent.interval, false, lines);
  fresh.stdout_text += lines.stdout_text;
  if (!installed) {
    // The install's own advice suits the automatic-update command, not the
    // sign-in: only its first line, the reason, is passed on.
    const std::string reason = scheduler_failure_reason(lines.stderr_text);
    login_output.stdout_text += fresh.stdout_text;
    login_output.stdout_text += reason.empty()
                                    ? std::string("  warn automatic skill refresh could not be enabled")
                                    : fmt::format("  warn automatic skill refresh could not be enabled: {}", reason);
    login_output.stdout_text += " — run 'quillmesh skills sync --auto on' to retry.\n";
    return;
  }
  if (auto written = write_autoupdate_consent(consent); !written) {
    login_output.stdout_text += fresh.stdout_text;
    login_output.stdout_text += fmt::format("  warn could not record skill refresh consent: {}\n", written.error());
    return;
  }
  push_ok_line(fresh, "automatic skill refresh is on by default — disable with 'quillmesh skills sync --auto off'");
  login_output.stdout_text += fresh.stdout_text;
}

// Skips the two words 'update auto', since parse_switch would reject them as unknown flags.
std::optional<CommandOutput> handle_update_auto(const CommandCall& call) { return cmd_update_auto(call.rest(2)); }

std::optional<CommandOutput> handle_skills_sync_auto(const CommandCall& call) {
  // Skips three words here because '--auto' belongs to the command itself and is not a flag that
  // parse_switch knows.
  return cmd_skills_sync_auto(call.rest(3));
}

}  // namespace qm::cli
