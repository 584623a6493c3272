// The signed self-update of a standalone toolkit: the newest release of the
// command-line feed, accepted only when a pinned key signed its manifest, its
// sequence is above the floor and the downloaded binary has the signed size
// and digest; installed into "cli/bin" of the state directory with up to two
// previous binaries kept, proven by running it, rolled back when it fails.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/release/cli_release.hpp"

namespace qm {

// The running program's release target ("linux" and "x86_64" for this build).
[[nodiscard]] CliTarget this_cli_target();

// The release a self-update installed and accepted.
struct InstalledRelease {
  std::string version;
  std::string build_sha;
  friend bool operator==(const InstalledRelease&, const InstalledRelease&) = default;
};

// The exit code (0 or 1) and, only when a new binary was installed and
// passed its health check, its release.
struct SelfUpdateOutcome {
  int exit_code = 1;
  std::optional<InstalledRelease> installed;
};

// Where the run's lines go: `print` for progress on standard output, `error`
// for the one failure message (without the "error: " prefix).
// A download that receives nothing for `silence_notice_after` is told about
// through `print` ("still waiting for ..."), and again while it stays silent.
struct SelfUpdateReport {
  std::function<void(std::string_view)> print;
  std::function<void(std::string_view)> error;
  std::chrono::milliseconds silence_notice_after{15000};
  // The caller's own record of the installed release (the owner record),
  // written once the new binary is accepted and while the interrupt signals
  // are still held, so that a signal waits for it; the error sentence when
  // it could not be written.
  std::function<std::optional<std::string>(const InstalledRelease&)> record_installed;
};

// The health check of a freshly installed binary: true when it runs and
// reports the expected version and build sha. Tests may replace it.
using ToolkitProbe =
    std::function<bool(const std::string& path, const std::string& version, const std::string& build_sha)>;

// Updates the managed toolkit from the feed of `origin` (see
// `cli_release_base_url`).
[[nodiscard]] SelfUpdateOutcome run_self_update_outcome(std::string_view origin, const SelfUpdateReport& report,
                                                        const ToolkitProbe& probe = {});

// What an update would do, from the signed feed: the release it would
// install, that none is newer, or why the feed cannot be read or trusted.
struct SelfUpdatePreview {
  bool readable = false;
  std::string line;
};

// Reads and verifies the feed of `origin` as `run_self_update_outcome` does,
// without downloading the binary or changing any file of the toolkit.
[[nodiscard]] SelfUpdatePreview preview_self_update(std::string_view origin);

// Puts the previous binary of the managed toolkit back when an update was
// cut short after the new binary replaced it and before it was accepted
// (the run was killed), and removes what such runs left beside it. Does
// nothing while an update runs. Returns a sentence saying what it restored.
// Cheap when there is nothing to do: every start of the program calls it.
struct SelfUpdateRecovery {
  std::string message;
  // The program running now was the binary put aside: the restored one is
  // at this path, for the caller to run instead.
  std::optional<std::string> rerun;
};
[[nodiscard]] std::optional<SelfUpdateRecovery> recover_interrupted_self_update();

// "<origin>/?view=settings&section=install" of the production web application.
[[nodiscard]] std::string install_settings_address();

}  // namespace qm
