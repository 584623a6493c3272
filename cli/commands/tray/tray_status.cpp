// `tray status`: the exact `tray status --json` form is the status object
// the tray reads; every other form renders the same object, as text or JSON.
#include "cli/commands/tray/tray_status.hpp"

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/tray/tray_install.hpp"
#include "cli/commands/tray/tray_uninstall.hpp"
#include "core/base/fs/paths.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm::cli {

CommandOutput collect_tray_install_status_output() {
  CommandOutput out;
  out.stdout_text = to_pretty_json_line(json::Value(collect_tray_install_status()));
  return out;
}

json::Object tray_install_status_object() {
  // Read back from the printed form, as the tray reads it.
  const auto parsed = json::parse(collect_tray_install_status_output().stdout_text);
  if (parsed && parsed->is_object()) return parsed->as_object();
  return {};
}

namespace {

// An install killed part way is rolled back first, so that the status
// describes what is really installed; a running install is left alone.
void recover_killed_install(TrayReport& report) {
  if (auto layout = current_tray_layout()) {
    if (auto lock = TrayInstallLock::acquire(*layout, false)) (void)recover_interrupted_tray_install(*layout, report);
  }
  // A removal that was killed part way is finished: it was asked for.
  finish_interrupted_tray_uninstall(report);
}

}  // namespace

std::optional<CommandOutput> handle_tray_status_json(const CommandCall& /*call*/) {
  // The object is the whole standard output: what the recovery says goes to
  // standard error.
  TrayReport recovery;
  recover_killed_install(recovery);
  CommandOutput out = collect_tray_install_status_output();
  out.stderr_text = std::move(recovery.err);
  return out;
}

namespace {

std::string text_of(const json::Object& status, std::string_view key) {
  const json::Value* value = status.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool flag_of(const json::Object& status, std::string_view key) {
  const json::Value* value = status.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

// "yes (pid 4242)", "yes (pids 4242, 4250)" or "no".
std::string running_words(const json::Object& status) {
  const json::Value* pids = status.find("running_pids");
  std::vector<std::string> shown;
  if (pids != nullptr && pids->is_array()) {
    for (const json::Value& pid : pids->as_array()) {
      if (const auto number = pid.to_u64()) shown.push_back(std::to_string(*number));
    }
  }
  if (shown.empty()) return "no";
  std::string text = shown.size() == 1 ? "yes (pid " : "yes (pids ";
  for (std::size_t i = 0; i < shown.size(); ++i) text += (i > 0 ? ", " : "") + shown[i];
  return text + ")";
}

// The text form of the status object: every line says what a member of the
// same object says, so that the two forms never disagree.
void render_text(const json::Object& s, TrayReport& report) {
  const auto or_unknown = [](const std::string& v) { return v.empty() ? std::string("unknown") : v; };
  report.info("Quillmesh tray app");
  if (flag_of(s, "installed") && text_of(s, "provenance") == "unreadable") {
    // Nothing that needs the record (repair, update, uninstall) can trust
    // it; without it the removal takes what the install left behind.
    const std::string record = lossy_utf8(join_path(state_dir_or_dot(), "tray/install.provenance"));
    report.warn("installed, but its install record cannot be read: " + record);
    report.info("  fix:        move " + record +
                " aside, then run: quillmesh tray uninstall (it removes what the install left), then quillmesh tray "
                "install");
  } else if (flag_of(s, "installed")) {
    const std::string health = text_of(s, "health");
    // A broken install is installed, but not "ok".
    const std::string installed = "installed: " + or_unknown(text_of(s, "version")) + " (" +
                                  or_unknown(text_of(s, "format")) + "; " + health + ")";
    if (health == "broken") {
      report.warn(installed);
    } else {
      report.ok(installed);
    }
    report.info("  path:       " + text_of(s, "path"));
    if (const std::string kind = text_of(s, "asset_kind"); !kind.empty()) report.info("  asset:      " + kind);
    if (const std::string build = text_of(s, "build_sha"); !build.empty()) report.info("  build:      " + build);
    if (const std::string channel = text_of(s, "channel"); !channel.empty()) {
      report.info("  channel:    " + channel);
    }
    report.info("  installed:  " + or_unknown(text_of(s, "installed_at")));
    report.info("  running:    " + running_words(s));
    if (const json::Value* adopted = s.find("adopted_appimage_running_pids");
        adopted != nullptr && adopted->is_array() && !adopted->as_array().empty()) {
      report.warn("a tray runs from your own AppImage " + text_of(s, "adopted_appimage") +
                  ", which the managed install does not update; quit it and start Quillmesh from the menu");
    }
  } else {
    report.warn("not installed \u2014 install with: quillmesh tray install");
  }
  if (flag_of(s, "latest_known")) {
    report.info("  latest:     " + text_of(s, "latest"));
    if (const std::string build = text_of(s, "latest_build_sha"); !build.empty()) {
      report.info("  latest build: " + build);
    }
    if (const std::string channel = text_of(s, "latest_channel"); !channel.empty()) {
      report.info("  latest channel: " + channel);
    }
    if (const std::string packaging = text_of(s, "latest_packaging_format"); !packaging.empty()) {
      report.info("  latest packaging: " + packaging);
    }
    if (flag_of(s, "update_available")) report.info("  update:     available \u2014 run: quillmesh tray install");
  } else if (flag_of(s, "latest_unusable")) {
    report.info("  latest:     unknown (the release channel answered, but its VERSION file names no valid release)");
  } else {
    report.info("  latest:     unknown (release channel unreachable)");
  }
  if (flag_of(s, "native_migration_available")) {
    report.warn("renderer: bundled WebKitGTK (can fail at EGL on this host) \u2014 a native package is available");
    report.info("  migrate:    quillmesh tray install --format native");
  }
  if (flag_of(s, "repair_available")) report.info("  repair:     quillmesh tray repair");
  if (const json::Value* launchers = s.find("unmanaged_launchers"); launchers != nullptr && launchers->is_array()) {
    for (const json::Value& line : launchers->as_array()) {
      if (line.is_string() && !line.as_string().empty()) {
        report.warn("unmanaged launcher: " + std::string(line.as_string()) + " (left untouched)");
      }
    }
  }
}

}  // namespace

CommandOutput cmd_tray_status(const std::vector<std::string_view>& words) {
  bool json_form = false;
  for (const auto w : words) json_form = json_form || w == "--json";
  TrayReport report = TrayReport::for_process();
  const auto fail = [&](const std::string& text, int code) {
    CommandOutput out;
    if (json_form) {
      out.stderr_text = "error: " + text + "\n";
      out.exit_code = code;
      return json_error_output(out);
    }
    report.error(text);
    out.stdout_text = std::move(report.out);
    out.stderr_text = std::move(report.err);
    out.exit_code = code;
    return out;
  };
  for (const auto w : words) {
    if (w != "--json") return fail("unknown flag for tray status: " + std::string(w), 2);
  }
  TrayReport recovery = TrayReport::for_process();
  recover_killed_install(recovery);
  // One status object, rendered as JSON or as text.
  const json::Object status = collect_tray_install_status();
  CommandOutput out;
  if (json_form) {
    out.stdout_text = to_pretty_json_line(json::Value(status));
    out.stderr_text = std::move(recovery.err);
    return out;
  }
  report.err = std::move(recovery.err) + report.err;
  report.out = std::move(recovery.out) + report.out;
  render_text(status, report);
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  return out;
}

std::optional<CommandOutput> handle_tray_status(const CommandCall& call) { return cmd_tray_status(call.rest(2)); }

}  // namespace qm::cli
