#include "core/self_update/self_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/install/owner_proofs.hpp"
#include "core/release/download.hpp"
#include "core/release/release_keys.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {

namespace {

// The file system's own text of an error.
std::string error_text(const IoError& error) {
  return error.code != 0 ? std::string(std::strerror(error.code)) : error.message;
}

// A private work directory: a fresh random name, mode 0700, never one that
// was there before, so nobody else can plant or swap files in it.
std::optional<std::string> make_work_dir() {
  std::string base = "/tmp";
  if (auto tmp = env_var("TMPDIR"); tmp && !tmp->empty()) base = *tmp;
  std::string pattern = base + "/qm-cli-update.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::nullopt;
  return std::string(buffer.data());
}

// Fetches one release file: a file: URL is copied; any other goes to curl
// (else wget) limited to HTTPS, also across redirects, with the URL as the
// one argument after "--". `quiet` keeps the downloader's messages back.
bool fetch_release_file(std::string_view url, const std::string& destination, bool quiet) {
  if (file_url_to_path(url)) return quiet ? try_download_to_file(url, destination) : download_to_file(url, destination);
  ProcessSpec spec;
  if (auto curl = find_program_on_path("curl")) {
    spec.program = *curl;
    spec.args = {"-fsSL", "--proto",   "=https", "--proto-redir", "=https", "--max-time", "300",
                 "-o",    destination, "--",     std::string(url)};
  } else if (auto wget = find_program_on_path("wget")) {
    spec.program = *wget;
    spec.args = {"-q", "--https-only", "-O", destination, "--", std::string(url)};
    spec.timeout = std::chrono::seconds(300);
  } else {
    if (!quiet) std::fprintf(stderr, "no downloader found: looked for curl and wget on PATH; install curl or wget\n");
    return false;
  }
  spec.capture_stdout = !quiet;
  spec.capture_stderr = !quiet;
  const auto result = run_process(spec);
  if (result && !quiet) std::fwrite(result->err.data(), 1, result->err.size(), stderr);
  return result && result->success();
}

// Fault injection for tests: QM_TEST_SELF_UPDATE_KILL_AT names a step at
// which the process kills itself, as a power cut or SIGKILL would.
void kill_point(std::string_view step) {
  if (auto at = env_var("QM_TEST_SELF_UPDATE_KILL_AT"); at && *at == step) ::raise(SIGKILL);
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes `bytes` to `path` through the atomic writer: a reader (or a crash)
// sees the old file or the whole new one, never a part.
IoResult<void> place_binary(const std::string& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, AtomicWriteOptions{.mode = 0755, .create_parent = false});
}

}  // namespace

CliTarget this_cli_target() {
#if defined(__aarch64__)
  return CliTarget{"linux", "aarch64"};
#else
  return CliTarget{"linux", "x86_64"};
#endif
}

std::string install_settings_address() {
  return fmt::format("{}/?view=settings&section=install", production_web_origin());
}

SelfUpdateOutcome run_self_update_outcome(std::string_view origin, const SelfUpdateReport& report,
                                          const ToolkitProbe& probe) {
  const auto fail = [&](const std::string& message) {
    if (report.error) report.error(message);
    return SelfUpdateOutcome{1, std::nullopt};
  };
  const auto print = [&](const std::string& line) {
    if (report.print) report.print(line);
  };

  const std::string root = join_path(state_dir_or_dot(), "cli");
  const std::string bin = join_path(root, "bin");
  const std::string active = join_path(bin, "quillmesh");
  const std::string prev = join_path(bin, "quillmesh.prev");
  const std::string prev2 = join_path(bin, "quillmesh.prev2");
  const std::string floor_path = join_path(root, "sequence.floor");

  auto floor = read_sequence_floor(floor_path);
  if (!floor) return fail(floor.error());

  const std::vector<PinnedSigningKey> keys = cli_signing_keys();
  if (keys.empty()) {
    return fail(
        fmt::format("no pinned signing key: this build cannot verify an update. Open {} and install the current "
                    "signed release from Settings > Install.",
                    install_settings_address()));
  }

  const ReleaseFeed feed = cli_release_base_url(origin);
  if (!feed.base.starts_with("https://") && !feed.base.starts_with("file://")) {
    return fail("the update channel must use HTTPS. Plain HTTP cannot fetch update assets.");
  }

  auto work = make_work_dir();
  if (!work) return fail("could not create a temp dir for the update.");
  const std::string& w = *work;
  const auto fail_clean = [&](const std::string& message) {
    remove_tree(w);
    return fail(message);
  };

  // Fetch and verify.
  const std::string manifest_path = join_path(w, "cli-manifest.json");
  if (!fetch_release_file(feed.manifest_url, manifest_path, false)) {
    return fail_clean(fmt::format("could not fetch the signed manifest: {}", feed.manifest_url));
  }
  auto manifest_bytes = read_file(manifest_path);
  if (!manifest_bytes) {
    return fail_clean(fmt::format("could not read the signed manifest: {}", error_text(manifest_bytes.error())));
  }
  const std::string signature_path = join_path(w, "cli-manifest.json.minisig");
  if (!fetch_release_file(feed.signature_url, signature_path, false)) {
    return fail_clean(fmt::format("could not fetch the manifest signature: {}", feed.signature_url));
  }
  std::vector<CliSignaturePair> pairs;
  pairs.push_back(CliSignaturePair{read_file(signature_path).value_or(std::string()), keys[0]});
  if (keys.size() >= 2) {
    const std::string next_path = join_path(w, "cli-manifest.json.minisig.next");
    if (fetch_release_file(feed.next_signature_url, next_path, true)) {
      if (auto next = read_file(next_path)) pairs.push_back(CliSignaturePair{std::move(*next), keys[1]});
    }
  }
  auto manifest = verify_cli_manifest(*manifest_bytes, pairs, *floor);
  if (!manifest) {
    if (manifest.error().kind == CliManifestError::Kind::NoPinnedKeyVerifies) {
      return fail_clean(
          fmt::format("no pinned key verifies the published signature. Open {} and install the current signed "
                      "release from Settings > Install.",
                      install_settings_address()));
    }
    return fail_clean(display_cli_manifest_error(manifest.error()));
  }
  if (manifest->sequence == *floor) {
    print(fmt::format("already up to date ({})", manifest->version));
    remove_tree(w);
    return SelfUpdateOutcome{0, std::nullopt};
  }
  const CliTarget target = this_cli_target();
  const std::string target_text = target.platform + "-" + target.architecture;
  auto asset = find_cli_asset_for_target(manifest->assets, target);
  if (!asset) return fail_clean(fmt::format("the signed manifest publishes no asset for {}.", target_text));
  const std::string asset_url = feed.flat ? fmt::format("{}/{}", feed.base, asset->name)
                                          : fmt::format("{}/download/{}/{}", feed.base, manifest->tag, asset->name);
  const std::string asset_path = join_path(w, asset->name);
  if (!fetch_release_file(asset_url, asset_path, false)) {
    return fail_clean(fmt::format("could not download the release asset: {}", asset_url));
  }
  auto asset_bytes = read_file(asset_path);
  if (!asset_bytes) {
    return fail_clean(fmt::format("could not read {}: {}", asset_path, error_text(asset_bytes.error())));
  }
  if (auto checked = verify_cli_asset_download(*asset, target, *asset_bytes); !checked) {
    std::string detail;
    switch (checked.error().kind) {
      case CliAssetMismatch::Kind::WrongAsset:
        detail = fmt::format("{} does not match {}", asset->name, target_text);
        break;
      case CliAssetMismatch::Kind::SizeMismatch:
        detail = fmt::format("downloaded {} bytes, but the signed manifest requires {}", checked.error().actual,
                             checked.error().expected);
        break;
      case CliAssetMismatch::Kind::DigestMismatch:
        detail = "the download does not match the signed digest";
        break;
    }
    return fail_clean(fmt::format("verification failed for {}: {}; nothing was installed.", asset->name, detail));
  }
  print(fmt::format("signature, sequence, and digest verified for {} (sequence {})", asset->name, manifest->sequence));

  // Install. The bytes staged are the ones just verified in memory, never the
  // downloaded file read a second time.
  if (auto made = create_directories(bin); !made) {
    return fail_clean(fmt::format("could not create {}: {}", bin, error_text(made.error())));
  }
  const bool had_active = exists_no_follow(active);
  const std::string staged = fmt::format("{}.staged.{}", active, ::getpid());
  if (auto placed = place_binary(staged, *asset_bytes); !placed) {
    return fail_clean(fmt::format("could not stage the new binary: {}", error_text(placed.error())));
  }
  kill_point("staged");
  if (had_active) {
    if (exists_no_follow(prev)) (void)rename_file(prev, prev2);
    kill_point("rotated");
    auto backed_up = [&]() -> IoResult<void> {
      QM_TRY_ASSIGN(const std::string bytes, read_file(active));
      return place_binary(prev, bytes);
    }();
    if (!backed_up) {
      ::unlink(staged.c_str());
      return fail_clean(fmt::format("could not back up the active binary: {}", error_text(backed_up.error())));
    }
  }
  kill_point("backed-up");
  if (auto swapped = rename_file(staged, active); !swapped) {
    ::unlink(staged.c_str());
    return fail_clean(fmt::format("could not swap in the new binary: {}", error_text(swapped.error())));
  }
  kill_point("swapped");

  const bool healthy = probe ? probe(active, manifest->version, manifest->build_sha)
                             : probe_toolkit_version(active, manifest->version, manifest->build_sha, false);
  if (!healthy) {
    if (!had_active) {
      ::unlink(active.c_str());
      return fail_clean("the new binary failed its post-install health check; no previous binary to roll back to.");
    }
    // The previous binary comes back whole or not at all: a copy beside it,
    // then a rename over the active one.
    auto restored = [&]() -> IoResult<void> {
      QM_TRY_ASSIGN(const std::string bytes, read_file(prev));
      return place_binary(active, bytes);
    }();
    if (!restored) {
      return fail_clean(fmt::format(
          "the new binary failed its post-install health check, and the rollback failed: {}; the previous binary is "
          "at {}.",
          error_text(restored.error()), prev));
    }
    return fail_clean("the new binary failed its post-install health check; rolled back to the previous binary.");
  }

  kill_point("probed");
  if (auto written = write_sequence_floor(floor_path, manifest->sequence); !written) {
    return fail_clean(
        fmt::format("installed the update but could not persist the sequence floor: {}", error_text(written.error())));
  }
  print(fmt::format("updated to {} (sequence {})", manifest->version, manifest->sequence));
  remove_tree(w);
  return SelfUpdateOutcome{0, InstalledRelease{manifest->version, manifest->build_sha}};
}

}  // namespace qm
