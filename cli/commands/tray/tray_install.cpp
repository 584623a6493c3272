#include "cli/commands/tray/tray_install.hpp"

#include "cli/commands/tray/tray_uninstall.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/download.hpp"
#include "core/release/tray_release.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/application_update.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/distro.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/release_install.hpp"
#include "core/tray_install/release_origin.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/signal_guard.hpp"
#include "core/tray_install/staging_sweep.hpp"
#include "core/tray_install/toolkit_pairing.hpp"
#include "core/tray_install/transaction_slot.hpp"

namespace qm::cli {
namespace {

CommandOutput finish(TrayReport& report, int code) {
  CommandOutput out;
  out.stdout_text = std::move(report.out);
  out.stderr_text = std::move(report.err);
  out.exit_code = code;
  return out;
}

CommandOutput usage(const std::string& text) { return usage_error("error: " + text + "\n"); }

// Feeds are fetched only over https, from a local file:// tree, or over
// plain http from the loopback interface.
bool is_allowed_feed_base(std::string_view base) {
  if (base.starts_with("https://") || base.starts_with("file://")) return true;
  for (const std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (base.starts_with(host)) {
      const std::string_view rest = base.substr(host.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
  }
  return false;
}

// The installed release from the proven installation owner, for an update
// of a tray whose provenance names no version.
std::expected<InstalledRelease, std::string> owner_release() {
  auto executable = running_executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto owner = resolve_installation_owner(state_dir_or_dot(), *executable);
  if (!owner) return std::unexpected("the application update has no verified installed release: " + owner.error());
  const InstallOwner kind = owner->record.owner;
  if (kind != InstallOwner::MacosApp && kind != InstallOwner::LinuxAppimage) {
    return std::unexpected(std::string(install_owner_text(kind)) +
                           " does not name an installed application for the app-owned updater");
  }
  return InstalledRelease{owner->record.version, owner->record.build_sha};
}

// The app-owned update: recover an interrupted one first, install from the
// durable transaction directory, and after a failure relaunch the previous
// tray and keep the directory while its journal remains.
CommandOutput run_application_update(TrayReport& report, const std::string& tag, const std::string& os,
                                     const std::string& arch, const std::string& format, const std::string& asset,
                                     const std::string& base, DistroFamily family) {
  if (live_application_update_helper()) {
    report.error("another application update is in progress");
    return finish(report, 1);
  }
  if (auto recovered = recover_application_update(); !recovered) {
    report.error("the previous application update could not be recovered: " + recovered.error());
    return finish(report, 1);
  }
  const std::string dir = application_update_journal_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    report.error("could not create durable application update staging.");
    return finish(report, 1);
  }
  TrayReleaseRequest request{.staging = dir,
                             .tag = tag,
                             .platform = os,
                             .arch = arch,
                             .format = format,
                             .asset = asset,
                             .asset_kind = tray_asset_kind(asset),
                             .base_url = base,
                             .family = family,
                             .no_relaunch = false,
                             .keys = application_update_signing_keys()};
  request.application_update = true;
  request.owner_release = owner_release;
  const int code = install_tray_release(request, report);
  if (code != 0) relaunch_previous_tray(os, report);
  if (code == 0 || !application_update_transaction_exists()) std::filesystem::remove_all(dir, ec);
  return finish(report, code);
}

}  // namespace

std::string machine_arch() {
  if (auto arch = env_var("QM_TRAY_ARCH"); arch && !arch->empty()) return *arch;
  struct utsname name {};
  if (::uname(&name) != 0) return "x86_64";
  return name.machine;
}

namespace {

// The install for the words after `tray install`; with `only_if_newer` it
// stops at "already up to date" for the installed release, and tells so
// through `up_to_date`.
CommandOutput run_tray_install_words(const std::vector<std::string_view>& words, bool dry_run, bool only_if_newer,
                                     bool* up_to_date) {
  std::string tag;
  std::string format = "auto";
  bool no_relaunch = false;
  bool application_update = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--dry-run") {
      dry_run = true;
    } else if (w == "--no-relaunch") {
      no_relaunch = true;
    } else if (w == "--application-update") {
      application_update = true;
    } else if (w == "--tag" || w == "--format") {
      // The next word is the value whatever it is; none at the end.
      (w == "--tag" ? tag : format) = i + 1 < words.size() ? std::string(words[++i]) : std::string();
    } else if (w.starts_with("--tag=")) {
      tag = std::string(w.substr(6));
    } else if (w.starts_with("--format=")) {
      format = std::string(w.substr(9));
    } else {
      return usage("unknown flag for tray install: " + std::string(w));
    }
  }
  // The tag becomes part of the feed URL.
  for (const char c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return usage("invalid --tag: " + tag);
    }
  }
  if (format != "auto" && format != "native" && format != "appimage") {
    return usage("invalid --format: " + format + " (use auto, native, or appimage)");
  }
  if (no_relaunch && application_update)
    return usage("--application-update requires relaunch and a native health handshake");
  TrayReport report = TrayReport::for_process();
  const std::string os = tray_target_os();
  const std::string arch = machine_arch();
  const DistroFamily family = detect_distro_family();
  const auto refuse = [&](const std::string& text) {
    report.error(text);
    return finish(report, 2);
  };
  if (os == "linux") {
    if (format == "auto") format = family == DistroFamily::Unknown ? "appimage" : "native";
    if (format == "native" && family == DistroFamily::Unknown) {
      return refuse(
          "--format native requires a recognized Fedora/RHEL-family or Debian/Ubuntu-family Linux distro; use "
          "--format appimage only as an explicit compatibility override.");
    }
  } else if (os == "macos") {
    if (format != "auto")
      return refuse("--format is only supported on Linux; macOS always uses the signed app bundle.");
    format = "macos";
  }
  std::optional<std::string> asset;
  if (os == "linux" && format == "native") {
    if (arch != "x86_64" && arch != "aarch64") {
      return refuse("native Linux tray packages are available for x86_64 and aarch64 (detected " + arch +
                    "); use a matching build when one is published.");
    }
    asset = "Quillmesh-Tray-linux-" + arch + (family == DistroFamily::Rpm ? ".rpm" : ".deb");
  } else {
    asset = tray_release_asset_name(os, arch, os == "macos" ? "auto" : format, family);
  }
  if (!asset) {
    return refuse("no tray build for this machine (" + os + "/" + arch +
                  ") \u2014 supported: linux x86_64/aarch64, macOS, and Windows x86_64.");
  }
  const auto base = tray_release_feed_base(tag, "");
  if (!base) {
    report.error(kNoReleaseOriginMessage);
    return finish(report, 1);
  }
  if (!is_allowed_feed_base(*base)) {
    report.error("refusing the tray release feed " + *base +
                 ": it must be https, file:// or plain http on the loopback interface.");
    return finish(report, 1);
  }
  const std::string asset_kind = tray_asset_kind(*asset);
  if (application_update &&
      (os != "linux" || (asset_kind != "deb" && asset_kind != "rpm" && asset_kind != "appimage"))) {
    return usage("the app-owned updater can replace only a macOS application bundle or a managed Linux installation");
  }
  // A dry run is headed by what it would do: it installs nothing.
  report.info(dry_run ? "Would install the Quillmesh tray app (dry run)" : "Installing the Quillmesh tray app");
  report.info("  release: " + *base);
  report.info("  asset:   " + *asset + " (" + os + "/" + arch + "; format=" + format +
              ", distro=" + std::string(distro_family_label(family)) + ")");
  const auto layout = current_tray_layout();
  if (os == "linux" && layout) {
    report.info("  into:    " + layout->install_root + " (+ desktop entry " + layout->applications_dir + "/" +
                std::string(kTrayDesktopEntryName) + ")");
    if (format == "native") report.info("  renderer: host WebKitGTK/GTK (no root or package-manager invocation)");
  }
  report.info("");
  // The request of the install, and of its preview, with downloads in `staging`.
  const auto release_request = [&](const std::string& staging) {
    return TrayReleaseRequest{.staging = staging,
                              .tag = tag,
                              .platform = os,
                              .arch = arch,
                              .format = format,
                              .asset = *asset,
                              .asset_kind = asset_kind,
                              .base_url = *base,
                              .family = family,
                              .no_relaunch = no_relaunch,
                              .keys = application_update_signing_keys()};
  };
  if (dry_run) {
    // The preview makes every check the install makes before its download,
    // so that it says what would be installed, or that the install would
    // refuse; only the feed's small files are fetched, into a folder that goes.
    std::string preview_dir = non_empty_utf8_var("TMPDIR").value_or("/tmp") + "/qm-tray-preview.XXXXXX";
    if (::mkdtemp(preview_dir.data()) == nullptr) {
      report.error("could not create a temp dir for the tray install preview.");
      return finish(report, 1);
    }
    TrayReleaseRequest preview = release_request(preview_dir);
    preview.application_update = application_update;
    preview.dry_run = true;
    const int checked = install_tray_release(preview, report);
    std::error_code preview_ec;
    std::filesystem::remove_all(preview_dir, preview_ec);
    if (checked != 0) {
      report.error("the install would stop at the check above; nothing would be installed.");
      return finish(report, 1);
    }
    report.detail("[dry-run] would download " + *base + "/" + *asset + " and " + *base + "/SHA256SUMS");
    report.detail("[dry-run] would verify the asset against its SHA256SUMS entry (fail closed)");
    if (application_update) {
      report.detail(
          "[dry-run] would also require the signed application manifest, monotonic sequence, exact asset binding, "
          "rollback, and native health handshake");
    }
    if (format == "native") {
      report.detail("[dry-run] would stage, validate, and dependency-check the " + asset_kind +
                    " payload before any managed path changes");
    }
    if (os == "linux" && format == "appimage") {
      report.warn("AppImage compatibility override selected; its Ubuntu-bundled WebKit may fail on Fedora/Mesa.");
    }
    if (layout) {
      report.detail("[dry-run] would install the verified app and record provenance in " +
                    tray_provenance_path(*layout));
    }
    // The first start puts the command on PATH; an edit of the user's shell
    // profile is named before it is made. A standalone toolkit keeps PATH
    // until its migration, and then no block is written.
    if (os == "linux") {
      const PathBlockOutlook outlook = path_block_outlook();
      if (outlook.standalone && dir_on_path(parent_path(*outlook.standalone))) {
        report.detail("[dry-run] the standalone quillmesh at " + lossy_utf8(*outlook.standalone) +
                      " keeps the command on PATH; no PATH block would be added");
      } else if (outlook.standalone) {
        // The first start leaves PATH to the standalone toolkit, whose folder
        // is not on PATH here: new terminals would not find the command.
        report.warn("[dry-run] the standalone quillmesh at " + lossy_utf8(*outlook.standalone) + " is not on PATH (" +
                    lossy_utf8(parent_path(*outlook.standalone)) +
                    "), and no PATH block would be added while it is installed: new terminals would not find "
                    "quillmesh");
      } else if (outlook.profile) {
        report.detail("[dry-run] the tray's first start would add the Quillmesh PATH block to " +
                      lossy_utf8(*outlook.profile) + " (" + lossy_utf8(user_local_bin_dir()) + " is not on PATH)");
      }
    }
    report.detail(no_relaunch ? "[dry-run] a running instance would be left alone (--no-relaunch) \u2014 you would "
                                "restart it yourself"
                              : "[dry-run] a running instance would be quit gracefully and the new version relaunched");
    report.info("Dry run complete \u2014 no changes were made.");
    return finish(report, 0);
  }
  // A removal killed part way ends first; this install then starts afresh.
  finish_interrupted_tray_uninstall(report);
  if (application_update) return run_application_update(report, tag, os, arch, format, *asset, *base, family);
  // From here a SIGINT, SIGTERM or SIGHUP removes the staging directory (and
  // rolls back an armed transaction) before the process ends.
  spawn_install_signal_guard();
  std::error_code ec;
  std::string templ = non_empty_utf8_var("TMPDIR").value_or("/tmp") + "/qm-tray.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    report.error("could not create a temp dir for the tray download.");
    return finish(report, 1);
  }
  register_tray_staging_dir(templ);
  // Held until the install ends, so that a later install tells this folder
  // from the folder of a killed one.
  const auto staging_hold = TrayStagingHold::take(templ);
  TrayReleaseRequest request = release_request(templ);
  request.only_if_newer = only_if_newer;
  const TrayReleaseResult result = install_tray_release_outcome(request, report);
  if (up_to_date != nullptr) *up_to_date = result.up_to_date;
  // The watcher may own the directory now: it is removed only while this
  // thread still holds the slot.
  if (take_tray_staging_dir()) std::filesystem::remove_all(templ, ec);
  return finish(report, result.exit_code);
}

}  // namespace

CommandOutput cmd_tray_install(const std::vector<std::string_view>& words, bool dry_run) {
  return run_tray_install_words(words, dry_run, false, nullptr);
}

namespace {

// The words of an update of the managed install: it keeps the format the
// user installed (an AppImage stays an AppImage); without a readable record
// the install's own default holds.
std::vector<std::string_view> tray_update_words(bool no_relaunch) {
  std::vector<std::string_view> words;
  if (no_relaunch) words.emplace_back("--no-relaunch");
  if (const auto record = read_tray_provenance(); record && tray_target_os() == "linux") {
    const std::string format = tray_provenance_format(*record);
    if (format == "appimage") words.insert(words.end(), {"--format", "appimage"});
    if (format == "native") words.insert(words.end(), {"--format", "native"});
  } else if (const auto layout = current_tray_layout();
             !record && tray_target_os() == "linux" && layout && self_registered_tray_appimage(*layout)) {
    // The user's own AppImage updates as an AppImage.
    words.insert(words.end(), {"--format", "appimage"});
  }
  return words;
}

}  // namespace

TrayUpdateResult cmd_tray_update(bool no_relaunch) {
  TrayUpdateResult result;
  result.output = run_tray_install_words(tray_update_words(no_relaunch), false, true, &result.up_to_date);
  return result;
}

CommandOutput cmd_tray_update_preview() {
  return run_tray_install_words(tray_update_words(false), true, true, nullptr);
}

std::optional<CommandOutput> handle_tray_install(const CommandCall& call) {
  return cmd_tray_install(call.rest(2), is_dry_run());
}

}  // namespace qm::cli
