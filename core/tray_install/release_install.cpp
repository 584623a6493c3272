#include "core/tray_install/release_install.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/live_output.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/release/application_release.hpp"
#include "core/release/checksum.hpp"
#include "core/release/download.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/adopted_appimage.hpp"
#include "core/tray_install/appimage_toolkit.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/created_paths.hpp"
#include "core/tray_install/file_digest.hpp"
#include "core/tray_install/install.hpp"
#include "core/tray_install/install_status.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/launchers.hpp"
#include "core/tray_install/native_runtime.hpp"
#include "core/tray_install/payload.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/signal_guard.hpp"
#include "core/tray_install/spawn.hpp"
#include "core/tray_install/staging_sweep.hpp"
#include "core/tray_install/toolkit_pairing.hpp"
#include "core/tray_install/transaction_slot.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {
namespace {

bool is_lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::string utc_now_rfc3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(text, n);
}

// The release `<base>/VERSION` names; "unknown" when it names none.
std::string fetch_latest_tray_version(const std::string& base, const std::string& staging) {
  const std::string path = staging + "/VERSION";
  if (!try_download_to_file(base + "/VERSION", path)) return "unknown";
  const auto bytes = read_bytes(path);
  ::unlink(path.c_str());
  if (!bytes) return "unknown";
  const std::string version = version_file_release(*bytes);
  return version.empty() ? "unknown" : version;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

constexpr std::string_view kManifestName = "APPLICATION-UPDATE.json";

struct ReleaseIdentity {
  std::string version;
  std::string build_sha;
  std::string channel;
  std::string formats;
  std::string release_date;
};

// How long a tray just started is watched: it has checked its toolkit and
// its state by then, or it has ended.
std::chrono::milliseconds tray_settle_time() {
  constexpr std::chrono::milliseconds kSettle{3000};
#if defined(QM_TEST_HOOKS)
  // A test build's switch shortens the watch for trays that start at once.
  if (const auto ms = env_whole_number("QM_TRAY_TEST_SETTLE_MS"); ms && *ms > 0 && *ms <= kSettle.count()) {
    return std::chrono::milliseconds(*ms);
  }
#endif
  return kSettle;
}

// Whether the tray just started is still running once it has settled.
bool tray_stays_up(std::string_view os) {
  constexpr std::chrono::milliseconds kPoll{100};
  const auto settle = tray_settle_time();
  bool seen = false;
  for (auto waited = std::chrono::milliseconds(0); waited < settle; waited += kPoll) {
    std::this_thread::sleep_for(std::min(kPoll, settle - waited));
    const bool running = !find_running_tray_pids(os).empty();
    if (seen && !running) return false;
    seen = seen || running;
  }
  return seen;
}

// Says what the tray's first start does to the user's shell profile, here,
// where the user ran the command: a started tray has no terminal to say it
// on. With `started`, waits (boundedly, while the tray runs) for the block
// to appear, and says that it was added; otherwise that it will be.
void report_path_block(const std::optional<std::string>& profile, bool started, std::string_view os,
                       TrayReport& report) {
  if (!profile) return;
  if (started) {
    for (int i = 0; i < 300; ++i) {
      if (!path_block_outlook().profile) {
        report.ok("the tray's first start added the Quillmesh PATH block to " + lossy_utf8(*profile) +
                  " so that new terminals find quillmesh");
        return;
      }
      if (find_running_tray_pids(os).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  report.detail("the tray's first start adds the Quillmesh PATH block to " + lossy_utf8(*profile) + " (" +
                lossy_utf8(user_local_bin_dir()) + " is not on PATH), so that new terminals find quillmesh");
}

// The profile the first start of a plain Linux install will add the PATH
// block to, if any.
std::optional<std::string> plain_path_block_profile(const TrayReleaseRequest& r) {
  if (r.application_update || r.platform != "linux") return std::nullopt;
  return path_block_outlook().profile;
}

// Whether this command runs in a graphical session the tray can show itself
// in; without one a started tray would run on with no window and no icon.
bool has_graphical_session() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const auto value = env_var(name); value && !value->empty()) return true;
  }
  return false;
}

constexpr std::string_view kNoSessionReason =
    "there is no graphical session here (DISPLAY and WAYLAND_DISPLAY are unset)";

// The line a silent download prints while it waits.
DownloadWaitNotice download_wait_notice(TrayReport& report, const std::string& asset) {
  const bool live = report.live;
  DownloadWaitNotice notice;
  notice.tell = [&report, asset, live](std::chrono::milliseconds silent, std::uint64_t received) {
    // The report writes from this thread as the waiting one would.
    const LiveOutputScope scope(live);
    report.detail(download_wait_line(asset, silent, received));
  };
  return notice;
}

// Whether the managed install is this very release, whole and settled: the
// same format, asset and digest, version and build, every file in place and
// no interrupted install waiting to be finished.
bool installed_release_is_current(const TrayReleaseRequest& r, const ReleaseIdentity& identity,
                                  const std::string& digest) {
  if (r.platform != "linux") return false;
  const auto layout = current_tray_layout();
  if (!layout || path_entry_exists(tray_install_journal_record_path(*layout))) return false;
  const auto stored = read_layout_provenance(*layout);
  if (!stored || !tray_provenance_is_owned(*layout, *stored)) return false;
  if (tray_provenance_format(*stored) != r.format || stored->asset != r.asset || stored->sha256 != digest) return false;
  if (stored->version != identity.version || identity.version == "unknown") return false;
  if (!identity.build_sha.empty() && stored->build_sha != identity.build_sha) return false;
  return installed_tray_is_intact(*layout);
}

// Raises the channel's floor to the installed manifest's sequence, so that
// an older signed release is refused from now on; it never goes down.
void commit_sequence_floor(const ApplicationManifest& manifest, TrayReport& report) {
  const std::string path = application_sequence_floor_path(manifest.channel);
  const auto floor = read_sequence_floor(path);
  if (floor && *floor >= manifest.sequence) return;
  const auto written = write_sequence_floor(path, manifest.sequence);
  if (!written) {
    report.warn("could not record the installed release's sequence " + std::to_string(manifest.sequence) + " in " +
                path + " (" + written.error().to_string() + "); an older signed release is not refused until it is.");
  }
}

}  // namespace

std::string tray_asset_kind(std::string_view asset) {
  if (asset.ends_with(".deb")) return "deb";
  if (asset.ends_with(".rpm")) return "rpm";
  if (asset.ends_with(".zip")) return "macos-zip";
  return "appimage";
}

std::string sha256sums_entry(std::string_view text, std::string_view asset) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view name = line.substr(gap);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset) return std::string(line.substr(0, gap));
  }
  return {};
}

namespace {

// A download that a signal ended is the signal watcher's to report (it ends
// the process as interrupted): the install thread waits for it instead of
// calling the ended download a failure.
void wait_if_interrupted() {
  if (tray_install_abort_requested()) (void)lock_tray_install_step();
}

int install_release(const TrayReleaseRequest& r, TrayReport& report, bool& up_to_date) {
  // An install record that cannot be trusted stops the install before anything
  // is downloaded: the install would refuse it after the download anyway.
  if (r.platform == "linux") {
    if (const auto layout = current_tray_layout();
        layout && read_layout_provenance(*layout) && !installed_provenance_matches_layout(*layout)) {
      const std::string record = tray_provenance_path(*layout);
      report.error(
          "existing tray provenance is invalid or not installer-owned — refusing to inspect or signal a running "
          "process.");
      report.error("  fix: move " + record +
                   " aside, then run: quillmesh tray uninstall (it removes what the install left), then quillmesh "
                   "tray install");
      return 1;
    }
  }
  // 1. Checksums.
  report.detail("downloading SHA256SUMS");
  const std::string sums_path = r.staging + "/SHA256SUMS";
  // A dry run reads its small files as the install does, within the same
  // limit and with the same waiting line: a slow feed the install would
  // read is not refused by its preview.
  const std::optional<std::chrono::milliseconds> small_file_limit = std::nullopt;
  if (const auto cause = fetch_to_file(r.base_url + "/SHA256SUMS", sums_path, small_file_limit,
                                       download_wait_notice(report, "SHA256SUMS"))) {
    wait_if_interrupted();
    report.error("download failed: " + r.base_url + "/SHA256SUMS (" + *cause + ")");
    return 1;
  }
  const auto sums = read_bytes(sums_path);
  if (!sums) return 1;
  const std::string digest = sha256sums_entry(*sums, r.asset);
  if (!is_lower_hex_digest(digest)) {
    report.error("SHA256SUMS has no usable entry for " + r.asset + " — refusing to install an unverifiable download.");
    return 1;
  }
  const std::string asset_path = r.staging + "/" + r.asset;
  std::expected<FileDigest, std::string> asset_digest = std::unexpected(std::string());
  // One install, repair or uninstall at a time: the lock is taken before the
  // large download, so that a second install is refused before it fetches
  // anything big; an earlier one that was killed is rolled back first.
  std::optional<TrayInstallLock> install_lock;
  const auto take_install_lock = [&]() -> bool {
    if (install_lock || r.platform != "linux") return true;
    const auto lock_layout = current_tray_layout();
    if (!lock_layout) {
      report.error(lock_layout.error());
      return false;
    }
    auto taken = lock_tray_install_for_change(*lock_layout, report);
    if (!taken) return false;
    install_lock.emplace(std::move(*taken));
    return true;
  };
  // The asset is the one large download: it comes after every small file
  // that can refuse the release or show that it is installed already.
  const auto download_asset = [&](std::optional<std::uint64_t> size) -> bool {
    if (r.dry_run) return false;
    if (!take_install_lock()) return false;
    report.detail("downloading " + r.asset + (size ? " (" + std::to_string(*size) + " bytes)" : std::string()));
    if (const auto cause = fetch_to_file(r.base_url + "/" + r.asset, asset_path, std::nullopt,
                                         download_wait_notice(report, r.asset))) {
      wait_if_interrupted();
      report.error("download failed: " + r.base_url + "/" + r.asset + " (" + *cause + ")");
      return false;
    }
    // The asset is hashed as it is read: memory stays flat whatever its size.
    asset_digest = digest_file(asset_path);
    if (!asset_digest) return false;
    if (asset_digest->sha256 != digest) {
      report.error("checksum mismatch for " + r.asset +
                   " — the download does not match the published SHA256SUMS; nothing was installed.");
      return false;
    }
    report.ok("checksum verified (" + digest + ")");
    pause_at_tray_step(tray_fault_hooks_from_env(), "after-download");
    return true;
  };

  // 2. Release identity.
  const std::string_view channel_word = tray_channel_for_tag(r.tag);
  const std::optional<std::string_view> channel =
      channel_word == "unknown" ? std::nullopt : std::optional<std::string_view>(channel_word);
  ReleaseIdentity identity;
  bool has_metadata = false;
  constexpr std::string_view kMetadata = "RELEASE-METADATA.json";
  if (const std::string metadata_digest = sha256sums_entry(*sums, kMetadata); !metadata_digest.empty()) {
    has_metadata = true;
    report.detail("downloading " + std::string(kMetadata));
    const std::string metadata_path = r.staging + "/" + std::string(kMetadata);
    if (const auto cause = fetch_to_file(r.base_url + "/" + std::string(kMetadata), metadata_path, small_file_limit,
                                         download_wait_notice(report, std::string(kMetadata)))) {
      wait_if_interrupted();
      report.error("download failed: " + r.base_url + "/" + std::string(kMetadata) + " (" + *cause + ")");
      return 1;
    }
    const auto bytes = read_bytes(metadata_path);
    if (!bytes) return 1;
    if (sha256_hex(*bytes) != metadata_digest) {
      report.error("checksum mismatch for " + std::string(kMetadata) +
                   " — the release identity metadata is not authentic; nothing was installed.");
      return 1;
    }
    // The identity is checked against the published list, which binds both
    // the asset and the metadata file.
    const auto entries = parse_sha256sums(*sums);
    const auto metadata = entries ? load_release_metadata(*bytes, channel, *entries) : std::nullopt;
    if (!metadata) {
      report.error("invalid " + std::string(kMetadata) +
                   " — refusing to install an artifact without a valid immutable release identity.");
      return 1;
    }
    identity = {.version = metadata->version,
                .build_sha = metadata->build_sha,
                .channel = metadata->channel,
                .formats = join(metadata->formats, ","),
                .release_date = metadata->release_date};
    const std::string version_text = fetch_latest_tray_version(r.base_url, r.staging);
    if (version_text != "unknown" && version_text != identity.version) {
      report.error("VERSION (" + version_text + ") does not match " + std::string(kMetadata) + " (" + identity.version +
                   "); refusing to install a split-identity release.");
      return 1;
    }
  } else {
    identity.version = fetch_latest_tray_version(r.base_url, r.staging);
    identity.channel = channel ? std::string(*channel) : std::string();
  }

  std::optional<ApplicationCandidate> candidate;
  // The verified manifest of a plain install, whose sequence the install
  // commits as the channel's floor.
  std::optional<ApplicationManifest> plain_manifest;
  // What a preview says once the checks before the download passed.
  const auto preview = [&](std::string_view binding) {
    report.detail("[dry-run] the feed offers release " + identity.version + " (" + r.asset + ", " +
                  std::string(binding) + ")");
    return 0;
  };
  if (r.application_update) {
    if (r.dry_run) return preview("listed in SHA256SUMS; the signed candidate is checked after the download");
    if (!download_asset(std::nullopt)) return 1;
    // 3. The signed candidate of an application update.
    report.detail("verifying the signed application update manifest");
    auto verified =
        verify_application_update_candidate({.base_url = r.base_url,
                                             .staging = r.staging,
                                             .platform = r.platform,
                                             .arch = r.arch,
                                             .asset_kind = r.asset_kind,
                                             .asset = r.asset,
                                             .asset_path = asset_path,
                                             .channel = identity.channel.empty() ? "stable" : identity.channel,
                                             .keys = r.keys,
                                             .layout = current_tray_layout().value_or(ManagedTrayLayout{}),
                                             .owner_release = r.owner_release});
    if (!verified) {
      report.error(verified.error());
      return 1;
    }
    if (verified->manifest.version != identity.version ||
        (!identity.build_sha.empty() && verified->manifest.build_sha != identity.build_sha)) {
      report.error("the signed application manifest does not match the release identity metadata");
      return 1;
    }
    if (identity.build_sha.empty()) identity.build_sha = verified->manifest.build_sha;
    candidate = std::move(*verified);
  } else if (!sha256sums_entry(*sums, kManifestName).empty() ||
             try_download_to_file(r.base_url + "/" + std::string(kManifestName), r.staging + "/manifest-probe")) {
    // A feed that publishes the signed application manifest must bind this
    // very asset and release in it, for plain installs too.
    report.detail("verifying the signed application update manifest");
    const std::string manifest_channel = identity.channel.empty() ? "stable" : identity.channel;
    auto manifest = verify_application_update_manifest(r.base_url, r.staging, manifest_channel, r.keys);
    if (!manifest) {
      report.error(manifest.error());
      return 1;
    }
    // The published checksum must be the signed one before anything large
    // is fetched; the download is then held to both.
    const auto bound = select_release_asset(manifest->assets, r.platform, r.arch, r.asset_kind, r.asset);
    if (!bound || bound->sha256 != digest) {
      report.error(manifest_binding_error(r.asset, r.platform, r.arch, r.asset_kind));
      return 1;
    }
    if (manifest->version != identity.version ||
        (!identity.build_sha.empty() && manifest->build_sha != identity.build_sha)) {
      report.error("the signed application manifest does not match the release identity metadata");
      return 1;
    }
    if (identity.build_sha.empty()) identity.build_sha = manifest->build_sha;
    const std::uint64_t signed_size = bound->size;
    plain_manifest = std::move(*manifest);
    if (r.only_if_newer && installed_release_is_current(r, identity, digest)) {
      commit_sequence_floor(*plain_manifest, report);
      report.ok("already up to date (" + identity.version + ")");
      up_to_date = true;
      return 0;
    }
    if (r.dry_run) {
      return preview("bound by the signed application update manifest, sequence " +
                     std::to_string(plain_manifest->sequence));
    }
    if (!download_asset(signed_size)) return 1;
    if (asset_digest->size != signed_size) {
      report.error(manifest_binding_error(r.asset, r.platform, r.arch, r.asset_kind));
      return 1;
    }
  } else if (env_var(kUnsignedMirrorVariable) != std::optional<std::string>("1")) {
    // A same-origin checksum list proves nothing about who built the
    // release: a feed without the signed manifest needs an explicit opt-in.
    report.error("the tray release feed " + r.base_url + " publishes no signed " + std::string(kManifestName) +
                 "; set " + std::string(kUnsignedMirrorVariable) +
                 "=1 to install from a mirror verified only by its SHA256SUMS; nothing was installed.");
    return 1;
  } else {
    if (r.only_if_newer && installed_release_is_current(r, identity, digest)) {
      report.ok("already up to date (" + identity.version + ")");
      up_to_date = true;
      return 0;
    }
    if (r.dry_run)
      return preview("verified only by SHA256SUMS: an unsigned mirror, allowed by " +
                     std::string(kUnsignedMirrorVariable) + "=1");
    if (!download_asset(std::nullopt)) return 1;
  }

  if (r.platform != "linux") {
    report.error("installing the tray application is supported on Linux only.");
    return 1;
  }

  // 4. Linux staging: nothing outside the staging directory changes.
  const auto dirs = tray_managed_dirs();
  if (!dirs) {
    report.error(dirs.error());
    return 1;
  }
  auto layout = current_tray_layout();
  if (!layout) {
    report.error(layout.error());
    return 1;
  }
  // Held since before the download.
  if (!take_install_lock()) return 1;
  // The staging folders of installs killed before their end hold their
  // downloads; none of them has a journal left to finish once the lock is held.
  for (const auto& dir : sweep_abandoned_tray_staging(non_empty_utf8_var("TMPDIR").value_or("/tmp"), r.staging)) {
    report.detail("removed the staging folder of an interrupted install: " + dir);
  }
  const std::string desktop_entry = dirs->applications_dir + "/" + std::string(kTrayDesktopEntryName);
  TrayInstallRequest plan;
  plan.version = identity.version;
  plan.arch = r.arch;
  plan.asset = r.asset;
  plan.sha256 = digest;
  plan.tag = r.tag;
  plan.format = r.format;
  plan.asset_kind = r.asset_kind;
  plan.desktop_entry = desktop_entry;
  plan.build_sha = identity.build_sha;
  plan.release_date = identity.release_date;
  plan.channel = identity.channel;
  plan.packaging_formats = identity.formats;
  std::vector<std::string> files;
  std::vector<std::string> icon_destinations;
  if (r.format == "native") {
    report.detail("staging and validating the " + r.asset_kind + " payload");
    const std::string hint = native_dependency_hint(r.asset_kind == "rpm" ? DistroFamily::Rpm : DistroFamily::Deb);
    auto payload = extract_native_tray_payload(r.asset_kind, asset_path, r.staging, hint);
    if (!payload) {
      report.error(payload.error());
      return 1;
    }
    plan.executable = dirs->install_root + "/" + std::string(kTrayExecutableName);
    plan.payload_root = payload->stage_root;
    files.emplace_back(kTrayExecutableName);
    // Only a release with an immutable identity pairs its toolkit.
    if (has_metadata && payload->cli) {
      plan.toolkit_source = *payload->cli;
      plan.toolkit = dirs->install_root + "/quillmesh";
      files.emplace_back("quillmesh");
    }
    if (payload->uninstall_helper) {
      plan.uninstall_helper_source = *payload->uninstall_helper;
      plan.uninstall_helper = dirs->install_root + "/" + std::string(kTrayUninstallHelperName);
      files.emplace_back(kTrayUninstallHelperName);
    }
    for (const auto& icon : payload->icons) icon_destinations.push_back(user_local_icon_destination(*layout, icon));
    plan.icon_sources = join(payload->icons, ";");
    plan.icons = join(icon_destinations, ";");
    if (!check_native_runtime_libraries(r.family, payload->tray_executable, report)) return 1;
  } else {
    plan.executable = dirs->install_root + "/" + std::string(kTrayAppImageName);
    plan.appimage_source = asset_path;
    files.emplace_back(kTrayAppImageName);
    // Only a release with an immutable identity pairs its toolkit; the
    // verified AppImage is read as an archive, never run.
    if (has_metadata) {
      auto toolkit = extract_appimage_toolkit(asset_path, r.staging);
      if (!toolkit) {
        report.error(toolkit.error());
        return 1;
      }
      // The image's own icons go where a native install puts them, so that
      // its desktop entry shows them.
      const std::string image_root = parent_path(parent_path(parent_path(*toolkit)));
      const auto icons = extracted_appimage_icons(image_root);
      if (!icons.empty()) {
        plan.payload_root = image_root;
        for (const auto& icon : icons) icon_destinations.push_back(user_local_icon_destination(*layout, icon));
        plan.icon_sources = join(icons, ";");
        plan.icons = join(icon_destinations, ";");
      }
      plan.toolkit_source = std::move(*toolkit);
      plan.toolkit = dirs->install_root + "/quillmesh";
      files.emplace_back("quillmesh");
    }
    report.warn("Linux AppImage compatibility override selected; its Ubuntu-bundled WebKit may fail on Fedora/Mesa.");
  }
  plan.files = join(files, ";");

  // 4.4 The toolkit that ships with the tray, and the link it will take over.
  std::string toolkit_link;
  std::optional<std::string> previous_link_target;
  if (!plan.toolkit.empty()) {
    if (auto unhealthy = check_installed_toolkit_health(plan.toolkit_source, identity.version, identity.build_sha)) {
      report.error(*unhealthy);
      return 1;
    }
    const auto link = check_toolkit_link_owner(plan.toolkit);
    if (!link.link) {
      report.error(link.error);
      return 1;
    }
    toolkit_link = *link.link;
    previous_link_target = resolved_link_target(toolkit_link);
  }

  // 4.5 A repair hands over the installer-owned launchers and temporary
  // paths it found; each must still prove that ownership here.
  if (const auto plan_file = env_var("QM_TRAY_REPAIR_CLEANUP_FILE"); plan_file && !plan_file->empty()) {
    if (const auto text = read_bytes(*plan_file); text && json::is_valid_utf8(*text)) {
      for (const auto& raw : split_journal_lines(*text)) {
        std::string_view line(raw);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        if (line.empty()) continue;
        const std::string path(line);
        if (!is_repairable_tray_launcher(*layout, path)) {
          report.error("repair cleanup plan names a path without verified Quillmesh ownership: " + path);
          return 1;
        }
        if (path_entry_exists(path)) layout->cleanup_paths.push_back(path);
      }
    }
  }

  // 4.6 The user's own AppImage that registered itself is adopted: the
  // files its first start wrote (the toolkit the owner record names, and a
  // desktop entry that starts the image) are replaced like a previous
  // install's, and put back if the install fails; the tray it runs is the
  // previous tray. The image itself is the user's file and stays.
  const std::optional<std::string> adopted_image =
      r.platform == "linux" && !r.application_update ? self_registered_tray_appimage(*layout) : std::nullopt;
  if (adopted_image) {
    if (!plan.toolkit.empty() && path_entry_exists(plan.toolkit)) layout->cleanup_paths.push_back(plan.toolkit);
    if (const auto entry = read_file(desktop_entry, 1 << 20);
        entry && entry->find(*adopted_image) != std::string::npos) {
      layout->cleanup_paths.push_back(desktop_entry);
    }
    report.detail("adopting your AppImage " + lossy_utf8(*adopted_image) +
                  ", which registered itself when it first started, into the managed AppImage install");
  }
  // The release the user's image is, which it stays: its registration
  // recorded it.
  const std::string adopted_version = [&]() -> std::string {
    if (!adopted_image) return {};
    const auto owner = read_installation_record(state_dir_or_dot());
    return owner && *owner ? (*owner)->version : std::string();
  }();

  // 5. An application update records its journal before anything changes.
  const std::string previous = adopted_image ? *adopted_image : managed_tray_executable(*layout, r.platform);
  if (candidate) {
    if (auto journal = write_update_journal(
            {.platform = r.platform,
             .version = identity.version,
             .build_sha = identity.build_sha,
             .channel = candidate->manifest.channel,
             .sequence = candidate->manifest.sequence,
             .previous_executable = previous,
             .previous_provenance = path_entry_exists(tray_provenance_path(*layout)) ? "retained" : "absent",
             .cli_link = toolkit_link,
             .cli_previous_target = previous_link_target.value_or("")});
        !journal) {
      report.error(journal.error());
      return 1;
    }
    (void)await_tray_exit(r.platform);
  }

  // 6. Running tray.
  (void)read_tray_recovery_record(*layout, report);
  if (const auto refusal = preflight_managed_tray_install(*layout, plan.executable, desktop_entry, plan.icons,
                                                          plan.toolkit, plan.uninstall_helper)) {
    report.error(*refusal);
    if (adopted_image && refusal->find("outside provenance") != std::string::npos) {
      // Its advice keeps the registration of the AppImage that runs.
      report.error("  your AppImage " + lossy_utf8(*adopted_image) +
                   " did not write it when it registered itself; move it aside, then run the command again.");
    } else if (refusal->find("outside provenance") != std::string::npos) {
      report.error(
          "  an earlier install that lost its record left it; 'quillmesh tray uninstall' removes the installer's own "
          "files at their fixed paths, then install again.");
    }
    return 1;
  }
  const auto stored = read_layout_provenance(*layout);
  const std::string previous_format = stored ? tray_provenance_format(*stored) : "the previous format";
  // A tray left running on the release it is reinstalled with runs no old version.
  const bool same_release = stored && tray_provenance_format(*stored) == r.format &&
                            stored->version == identity.version && !identity.build_sha.empty() &&
                            stored->build_sha == identity.build_sha;
  const bool moving = !previous.empty() && previous != plan.executable;
  bool relaunch = r.application_update;
  bool left_running = false;
  // A tray this install quit runs again however the install ends: the paths
  // below that start it forget the record, and any other way out (a failure,
  // a signal, or after a kill the next command) starts it from the record.
  struct QuitTray {
    const ManagedTrayLayout* layout = nullptr;
    TrayReport* report = nullptr;
    void forget() {
      if (layout) forget_tray_quit_for_install(*layout);
      layout = nullptr;
    }
    ~QuitTray() {
      if (!layout) return;
      if (const auto restarted = restart_tray_quit_for_install(*layout)) {
        if (restarted->ends_with("started again")) {
          report->ok(*restarted);
        } else {
          report->warn(*restarted);
        }
      }
    }
  } quit_tray;
  const auto pids = adopted_image ? find_tray_pids_of(r.platform, *adopted_image) : find_running_tray_pids(r.platform);
  if (!pids.empty()) {
    relaunch = false;
    const std::string pid_text = join(pids, " ");
    if (!moving && r.no_relaunch) {
      report.detail("a tray instance is running (pid: " + pid_text + ") — --no-relaunch: not restarting it");
      left_running = true;
    } else if (moving && r.no_relaunch) {
      report.error("a tray instance is running (pid: " + pid_text + ") and this install moves the tray from " +
                   previous_format + " to " + r.format +
                   " — it cannot leave that instance running on a removed executable.");
      report.error(
          "  nothing was changed. Re-run without --no-relaunch to quit and restart it, or quit Quillmesh yourself "
          "first.");
      return 1;
    } else if ((adopted_image ? stop_tray_processes(r.platform, *adopted_image).empty()
                              : request_tray_quit(r.platform, pids)) ||
               (r.application_update && find_running_tray_pids(r.platform).empty())) {
      report.detail("quit the running tray instance to replace it");
      relaunch = true;
      if (!r.application_update && record_tray_quit_for_install(*layout, r.platform, previous)) {
        quit_tray.layout = &*layout;
        quit_tray.report = &report;
      }
    } else if (r.application_update) {
      report.error("the running tray instance (pid: " + pid_text + ") did not quit; refusing an automatic replacement");
      report.error("  nothing was changed. Quit Quillmesh Tray and try again.");
      return 1;
    } else if (!moving) {
      report.warn(
          "a tray instance is running but could not be quit gracefully — installing anyway and leaving it running "
          "(never force-killed)");
      left_running = true;
    } else {
      report.error("the running tray instance (pid: " + pid_text + ") did not quit — refusing to replace a " +
                   previous_format + "-format install at a different path while it runs (it is never force-killed).");
      report.error("  nothing was changed. Quit Quillmesh yourself and re-run: quillmesh tray install");
      return 1;
    }
  }

  // 7. The install transaction.
  plan.installed_at = utc_now_rfc3339();
  const TrayFaultHooks hooks = tray_fault_hooks_from_env();
  spawn_install_signal_guard();
  // An application update keeps the transaction's journal in its durable
  // directory, where a later recovery finds the armed marker.
  const std::string journal = r.application_update ? r.staging : r.staging + "/transaction";
  // A plain install's journal lies in its temporary staging: the record in
  // the state directory lets the next command find it after a kill.
  struct JournalRecord {
    const ManagedTrayLayout* layout = nullptr;
    std::string journal;
    // The install is whole (files and toolkit registration): the journal is
    // disarmed, so a kill from here on leaves it installed and the next
    // command only removes the staging, instead of rolling back what the
    // registration already points at.
    void commit() const {
      if (layout) (void)::unlink((journal + "/" + kJournalArmedMarker).c_str());
    }
    ~JournalRecord() {
      if (layout) clear_tray_install_journal(*layout);
    }
  } journal_record;
  if (!r.application_update) {
    if (!record_tray_install_journal(*layout, journal)) {
      report.error("could not record the recoverable tray transaction.");
      return 1;
    }
    journal_record.layout = &*layout;
    journal_record.journal = journal;
  }
  // The desktop database files that registering the entry may create.
  const std::vector<std::string> database_missing = missing_paths(tray_desktop_database_paths(*layout));
  // The transaction stays armed for the signal watcher until the install is
  // whole: a signal before that rolls it back, one after it leaves it.
  struct Armed {
    bool armed = true;
    // Under the step lock of the caller's step.
    void disarm() {
      if (armed) clear_active_tray_transaction();
      armed = false;
    }
    ~Armed() {
      if (!armed) return;
      TrayStepLock step = lock_tray_install_step();
      disarm();
    }
  } armed;
  const auto result = run_tray_install_transaction(*layout, journal, plan, hooks, true);
  if (!result) {
    armed.armed = false;  // the transaction ended its own registration
    for (const auto& line : result.error().lines) report.error(line);
    // This path says itself whether the previous tray runs again.
    quit_tray.forget();
    if (!result.error().changed) {
      if (relaunch && !r.application_update && is_executable_file(previous)) {
        if (launch_detached(r.platform, previous, {})) {
          report.warn(
              "replacement was refused before changing the previous install; relaunched the previous tray "
              "instance.");
        } else {
          report.warn(
              "replacement was refused before changing the previous install, but the previous tray could "
              "not be relaunched automatically.");
        }
      }
    } else if (!result.error().restored) {
      report.error("the previous tray install could not be fully restored — it was not relaunched.");
      TrayReport quiet;
      if (const auto recovery = read_tray_recovery_record(*layout, quiet); recovery && !recovery->empty()) {
        report.error("these files were written by this installer and could not be removed:");
        std::string_view rest(*recovery);
        while (!rest.empty()) {
          const auto nl = rest.find('\n');
          const std::string_view line = rest.substr(0, nl);
          if (!line.empty()) report.error("    " + std::string(line));
          rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        }
        report.error("  they remain recorded as installer-owned in " + tray_unrecovered_paths_path(*layout) +
                     ", so re-running");
        report.error("  'quillmesh tray install' will replace them rather than refuse them as unmanaged.");
      }
    } else if (relaunch && !r.application_update && is_executable_file(previous)) {
      // The tray quit for the upgrade comes back once the old install is whole.
      if (!has_graphical_session()) {
        report.warn("the previous tray install was restored, but " + std::string(kNoSessionReason) +
                    " to relaunch it in — start Quillmesh from your app menu.");
      } else if (launch_detached(r.platform, previous, {})) {
        report.ok("relaunched the previous tray, which was quit for the upgrade");
      } else {
        report.warn("the previous tray install was restored but could not be relaunched automatically.");
      }
    }
    return 1;
  }
  const std::optional<std::string> icons_dir =
      icon_destinations.empty() ? std::nullopt : std::optional<std::string>(dirs->icons_dir);
  pause_at_tray_step(hooks, "after-transaction");
  {
    TrayStepLock step = lock_tray_install_step();
    refresh_desktop_caches(desktop_entry, icons_dir);
    // Recorded so that the removal takes them away again; a file that was
    // there before this install (a user's mimeapps.list) is never claimed.
    if (!record_created_tray_paths(*layout, existing_paths(database_missing))) {
      report.warn("could not record the desktop database files this install created; its removal will leave them.");
    }
  }

  // What a tray left running on the previous release is told, once the
  // new one is installed.
  const std::string still_old = "a tray instance is still running the old version — restart it to pick up " +
                                identity.version + (r.no_relaunch ? " (installed with --no-relaunch)." : ".");
  // The last writes of a plain install, with the step lock held: a signal
  // waits for them, and from here on is told that the install is whole.
  const auto commit_plain_install = [&] {
    if (r.application_update) return;
    journal_record.commit();
    if (plain_manifest) commit_sequence_floor(*plain_manifest, report);
    // The user's image stays theirs: recorded, so that a tray started from
    // it again is found and quit as the installed one is.
    if (adopted_image && !record_adopted_tray_appimage(*layout, *adopted_image)) {
      report.warn("could not record your AppImage " + lossy_utf8(*adopted_image) +
                  " as adopted; a tray started from it again is not found by 'quillmesh tray status'.");
    }
    record_completed_tray_install(identity.version);
    if (left_running && !same_release) {
      std::string clause = still_old;
      clause.pop_back();
      record_completed_tray_start(clause);
    }
    armed.disarm();
  };

  // 7.4 The toolkit converges with the tray it came with, in one step with
  // the commit: the registration points the command at the new toolkit.
  if (!plan.toolkit.empty()) {
    TrayStepLock step = lock_tray_install_step();
    if (auto failed = register_managed_tray_ownership(plan.toolkit, dirs->install_root, toolkit_link, identity.version,
                                                      identity.build_sha)) {
      armed.disarm();
      report.error("the tray payload installed, but toolkit convergence failed: " + *failed);
      const TrayRollbackOutcome outcome = rollback_tray_transaction(*layout, journal, {});
      const auto link_error = restore_toolkit_link(toolkit_link, plan.toolkit, previous_link_target);
      refresh_desktop_caches(desktop_entry, icons_dir);
      if (outcome.restored && !link_error) {
        report.warn(outcome.had_previous ? "the previous tray and toolkit installation was restored."
                                         : "nothing was installed: there was no previous install, and what this "
                                           "install wrote was removed.");
      } else {
        // Nothing is started on an install that is not whole.
        quit_tray.forget();
        report.error("the previous tray and toolkit installation could not be fully restored.");
        if (link_error) report.error("could not restore the toolkit link: " + *link_error);
      }
      return 1;
    }
    // An application update is whole only once its tray answered; until
    // then a signal also takes the toolkit link back.
    if (r.application_update) record_active_tray_toolkit_link(toolkit_link, plan.toolkit, previous_link_target);
    commit_plain_install();
    ProcessSpec refresh;
    refresh.program = plan.toolkit;
    refresh.args = {"tray", "refresh-entry"};
    if (!run_tray_child(refresh)) {
      report.warn(
          "could not refresh the desktop entry under the new toolkit; re-run 'quillmesh tray refresh-entry' if deep "
          "links do not open.");
    }
  } else {
    TrayStepLock step = lock_tray_install_step();
    commit_plain_install();
  }
  pause_at_tray_step(hooks, "after-registration");

  if (candidate) {
    // A failure from here on takes the update back, with the step lock
    // held so that a signal meanwhile waits for it.
    const auto fail_update = [&](const std::string& message) {
      TrayStepLock step = lock_tray_install_step();
      armed.disarm();
      report.error(message);
      rollback_application_update(*layout, toolkit_link, plan.toolkit, previous_link_target);
      return 1;
    };
    {
      TrayStepLock step = lock_tray_install_step();
      (void)record_update_journal_phase("staged");
    }
    // 9. The renderer hand-shake with the relaunched tray.
    if (!relaunch) {
      return fail_update(
          "the app-owned updater could not retain control of a running application for its health handshake");
    }
    bool launched = false;
    {
      TrayStepLock step = lock_tray_install_step();
      const auto request_id = stage_update_handshake(identity.version, identity.build_sha);
      if (!request_id) {
        step.unlock();
        return fail_update(request_id.error());
      }
      (void)record_update_journal_phase("restarting");
      launched = launch_detached(r.platform, plan.executable, {"--quillmesh-unattended-launch"});
      if (launched) {
        step.unlock();
        launched = await_renderer_handshake(*request_id, identity.version, identity.build_sha, r.handshake_timeout);
      }
    }
    if (!launched) {
      return fail_update(
          "the updated application did not complete its renderer health handshake; restoring the previous release");
    }
    {
      TrayStepLock step = lock_tray_install_step();
      if (auto floor = write_sequence_floor(application_sequence_floor_path(candidate->manifest.channel),
                                            candidate->manifest.sequence);
          !floor) {
        step.unlock();
        return fail_update("the application update sequence did not commit; restoring the previous release: " +
                           floor.error().to_string());
      }
      (void)record_update_journal_phase("succeeded");
      record_completed_tray_install(identity.version);
      record_completed_tray_start("the updated tray runs");
      armed.disarm();
    }
    report.ok("native health handshake completed for Quillmesh Tray " + identity.version);
  }

  // 10. Report and relaunch. What the first start will do to PATH is read
  // before any tray of this install starts.
  const std::optional<std::string> path_block = plain_path_block_profile(r);
  report.info("");
  report.ok("installed Quillmesh " + identity.version + " (" + r.platform + "/" + r.arch + ")");
  report.info("  app:     " + plan.executable);
  if (r.format == "native") {
    report.info("  launch:  from your app menu (Quillmesh) or run the host-WebKit binary directly");
  } else {
    report.info("  launch:  from your app menu (Quillmesh) or run the AppImage directly");
  }
  report.info("  remove:  quillmesh tray uninstall");
  pause_at_tray_step(hooks, "before-relaunch");
  // Starts the new tray in one step with what a signal is then told; the
  // record of a tray this install quit goes with it.
  const auto start_new_tray = [&](std::string_view started_clause) {
    TrayStepLock step = lock_tray_install_step();
    quit_tray.forget();
    const bool started = launch_detached(r.platform, plan.executable, {});
    record_completed_tray_start(started ? std::string(started_clause)
                                        : "the new tray could not be started automatically — start it from your "
                                          "app menu");
    return started;
  };
  if (r.application_update) {
    // The updated tray already runs: it answered the hand-shake, so it is
    // not launched a second time.
    if (r.format == "native") report.ok("started Quillmesh " + identity.version);
  } else if (relaunch && !has_graphical_session()) {
    quit_tray.forget();
    report.warn("replaced a running instance, but " + std::string(kNoSessionReason) + " to start " + identity.version +
                " in — start Quillmesh from your app menu.");
  } else if (relaunch) {
    if (start_new_tray("the new tray was started in place of the one it replaced")) {
      report.ok("replaced a running instance — relaunched Quillmesh " + identity.version);
    } else {
      report.warn(
          "replaced a running instance but could not relaunch it automatically — start it yourself to pick "
          "up " +
          identity.version + ".");
    }
  } else if (left_running && same_release) {
    report.detail("the running tray instance is this release already — left running");
  } else if (left_running) {
    report.warn(still_old);
  } else if (r.only_if_newer) {
    // An update leaves the tray as it found it: not running.
  } else if (r.format == "native" && !r.no_relaunch && !has_graphical_session()) {
    report.warn("installed, but " + std::string(kNoSessionReason) +
                ", so the tray was not started — start it from your app menu in your desktop session.");
  } else if (r.format == "native" && !r.no_relaunch) {
    if (!start_new_tray("the tray was started")) {
      report.warn("installed, but the tray could not be started automatically — start it from your app menu.");
    } else if (!tray_stays_up(r.platform)) {
      // A tray that cannot open its window (no graphical session) or that
      // refuses its state ends at once: say so instead of "started".
      report.warn("installed, but the tray did not keep running — start it from your app menu to see why.");
    } else {
      report.ok("started Quillmesh " + identity.version);
      report_path_block(path_block, true, r.platform, report);
      return 0;
    }
  }
  // The user's own file is not touched, so it stays the release it was.
  if (adopted_image) report.warn(adopted_tray_appimage_notice(*adopted_image, adopted_version));
  if (!r.application_update) report_path_block(path_block, false, r.platform, report);
  return 0;
}

}  // namespace

int install_tray_release(const TrayReleaseRequest& request, TrayReport& report) {
  return install_tray_release_outcome(request, report).exit_code;
}

TrayReleaseResult install_tray_release_outcome(const TrayReleaseRequest& request, TrayReport& report) {
  TrayReleaseResult result;
  result.exit_code = install_release(request, report, result.up_to_date);
  return result;
}

}  // namespace qm
