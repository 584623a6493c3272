/*
 * Builds and writes the two JSON records of a failed run and words the remnant count. The receipt
 * goes into the hand-off's folder and lists what is left; the recovery record goes into the state
 * root and carries the reason and a retry hint. Writing the recovery record also frees the
 * transaction lock and starts the tray again, in that order, so the tray comes up after the
 * release has been tried. Both writers return an error text instead of throwing.
 */
#include "finalizer/records.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "finalizer/messages.hpp"

namespace qm::finalizer {
namespace {

using uninstall_handoff::os_error_text;

constexpr const char* kReceiptRetry =
    "Reinstall or relaunch Quillmesh, then run Uninstall again. Remove only the exact owned paths listed here.";
constexpr const char* kRecoveryRetry = "Open Settings, choose Advanced, and click Uninstall Quillmesh again.";

// Other owners get an empty text, so the record has its terminal_command key for every owner.
std::string terminal_command(InstallOwner owner) {
  if (owner == InstallOwner::LinuxDeb) return "sudo apt-get purge quill-mesh-tray";
  if (owner == InstallOwner::LinuxRpm) return "sudo dnf remove quill-mesh-tray";
  return "";
}

// The error number of a failed write as the operating system describes it.
std::string io_error_text(const IoError& error) { return error.code != 0 ? os_error_text(error.code) : error.message; }

void relaunch_tray(const std::string& tray_executable) {
  // stat follows links, so a link to an executable file is accepted. A missing file, a folder or a
  // file without any execute bit ends the relaunch silently.
  struct stat st {};
  if (::stat(tray_executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return;
  }
  ProcessSpec spec;
  spec.program = tray_executable;
  spec.args = {"--open-settings"};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  // A group of its own keeps signals sent to the finalizer's process group from reaching the tray.
  spec.new_process_group = true;
  (void)start_process(spec);  // a tray that cannot start leaves the record for the next start
}

}  // namespace

void sort_unique(std::vector<std::string>& texts) {
  std::sort(texts.begin(), texts.end());
  // unique drops only neighbouring repeats, which is why the sort has to come first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

std::string failure_receipt_json(const FinalizerHandoff& handoff, std::vector<std::string> items) {
  // Remnants accepted earlier are merged in before sorting, so one that is also in items appears
  // once: items {b, a} with accepted {b} give remaining [a, b].
  items.insert(items.end(), handoff.accepted_cli_remnants.begin(), handoff.accepted_cli_remnants.end());
  sort_unique(items);
  json::Array remaining;
  for (auto& item : items) remaining.emplace_back(std::move(item));
  return json::write_pretty(json::Value(json::Object{{"schema", json::Value(2)},
                                                     {"transaction_id", handoff.transaction_id},
                                                     {"complete", json::Value(false)},
                                                     {"remaining", std::move(remaining)},
                                                     {"retry", kReceiptRetry}}));
}

Outcome write_failure_receipt(const std::string& handoff_path, const FinalizerHandoff& handoff,
                              const std::vector<std::string>& items) {
  const std::string path = join_path(parent_path(handoff_path), "failure-receipt.json");
  // A C path call would stop at the NUL and act on a shorter name, so such a path is refused up
  // front.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        std::string("could not write the recovery receipt: file name contained an unexpected NUL byte"));
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  // The folder already exists, since the hand-off was read from it.
  options.create_parent = false;
  if (auto written = write_file_atomic(path, failure_receipt_json(handoff, items), options); !written) {
    return std::unexpected("could not write the recovery receipt: " + io_error_text(written.error()));
  }
  return {};
}

std::string format_owned_remnants(std::uint64_t count) {
  if (auto text = format_ftl_message(finalizer_ftl_resource(), "owned-remnants", {{"count", count}})) return *text;
  // Used when the formatter returns nothing; the wording matches the resource, so 1 gives "1 owned
  // remnant" and 0 gives "0 owned remnants".
  return "uninstall verification found " + std::to_string(count) + " owned " + (count == 1 ? "remnant" : "remnants");
}

std::string recovery_record_json(const FinalizerHandoff& handoff, const PackageRemovalFailure& failure) {
  return json::write_pretty(json::Value(json::Object{{"schema", json::Value(1)},
                                                     {"transaction_id", handoff.transaction_id},
                                                     {"owner", json::Value(install_owner_text(handoff.owner))},
                                                     {"reason", failure.reason},
                                                     {"retry", kRecoveryRetry},
                                                     {"kind", json::Value(recovery_kind_text(failure.kind))},
                                                     {"terminal_command", terminal_command(handoff.owner)}}));
}

Outcome write_recovery_record(const FinalizerHandoff& handoff, const PackageRemovalFailure& failure) {
  const std::string record = recovery_record_json(handoff, failure);
  // Failures are kept rather than returned at once, because the lock release and the relaunch
  // below must still run when the record could not be written.
  std::optional<std::string> write_failure;
  struct stat st {};
  // An earlier step may have left no state root, and the record needs a folder to go into.
  if (::stat(handoff.state_root.c_str(), &st) != 0) {
    if (auto created = create_directories(handoff.state_root); !created) {
      write_failure = "could not recreate the state root: " + io_error_text(created.error());
    } else {
      (void)::chmod(handoff.state_root.c_str(), 0700);  // best effort, as the record itself is 0600
    }
  }
  if (!write_failure) {
    const std::string path = join_path(handoff.state_root, "uninstall-recovery.json");
    struct stat link {};
    // lstat sees the link itself, so a link at the record's name is refused with the error a
    // no-follow open would give, and nothing is written through it.
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      write_failure = "could not write the uninstall recovery record: " + os_error_text(ELOOP);
    } else {
      AtomicWriteOptions options;
      options.mode = 0600;
      options.create_parent = false;
      if (auto written = write_file_atomic(path, record, options); !written) {
        // These codes mean the target path could not be opened, so the text says "write"; any
        // other code says "persist".
        const bool open_failed = written.error().code == ENOTDIR || written.error().code == ENOENT ||
                                 written.error().code == EACCES || written.error().code == EISDIR;
        write_failure = std::string(open_failed ? "could not write the uninstall recovery record: "
                                                : "could not persist the uninstall recovery record: ") +
                        io_error_text(written.error());
      }
    }
  }
  std::optional<std::string> release_failure;
  // A lock that is already gone counts as released.
  if (auto released = remove_regular_file_if_present(handoff.transaction_lock); !released) {
    release_failure = "could not release the uninstall transaction lock: " + released.error();
  }
  relaunch_tray(handoff.tray_executable);
  // The write error wins when both steps failed; the release error is reported only if the record
  // was written.
  if (write_failure) return std::unexpected(*write_failure);
  if (release_failure) return std::unexpected(*release_failure);
  return {};
}

}  // namespace qm::finalizer
