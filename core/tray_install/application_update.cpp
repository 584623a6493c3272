/*
 * Keeps an application update recoverable: a journal in the transaction directory tells a later
 * run who was updating and what to put back. A candidate is checked against the signed manifest,
 * the accepted sequence and the installed release. The journal has to be written before a phase
 * can be recorded, and both steps are tied to the process id of the writer. A handshake is staged
 * and then awaited through two small files beside that directory. Rollback restores the files
 * first and the toolkit link after them; the recovery of an interrupted run keeps the same order
 * and clears the directory last.
 */
#include "core/tray_install/application_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <time.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process_utils.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/file_digest.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/rollback.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/toolkit_pairing.hpp"
#include "core/updates/cli_release_feed.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::string updates_dir() { return (fs::path(state_dir_or_dot()) / "application-updates").string(); }

bool is_regular(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The result is dropped, since a file that is already gone needs no removal.
void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

// The helper pid of a journal when it is an integer that a process id can be.
std::optional<int> journal_helper_pid(const json::Object& journal) {
  const json::Value* value = journal.find("helper_pid");
  if (value == nullptr) return std::nullopt;
  // Nothing is answered for a missing, non-integer or negative value, or one above 32 bits. A
  // value that fits 32 bits but not an int, such as 3000000000, becomes -1: the journal still
  // counts as having a helper, and the liveness test takes -1 for a process that is gone.
  const auto pid = value->to_i64();
  if (!pid || *pid < 0 || *pid > 0xFFFFFFFFLL) return std::nullopt;
  return static_cast<int>(*pid > INT_MAX ? -1 : *pid);
}

// Alive or not ours to tell (EPERM) both count as running; 0 and values that
// do not fit a pid name no process.
bool helper_is_alive(int pid) { return pid > 0 && probe_pid(static_cast<pid_t>(pid)) != PidProbe::absent; }

bool schema_is_one(const json::Object& journal) {
  const json::Value* schema = journal.find("schema");
  return schema != nullptr && schema->to_u64() == std::optional<std::uint64_t>(1);
}

std::expected<std::string, std::string> required_text(const json::Object& journal, const char* key) {
  const json::Value* value = journal.find(key);
  if (value == nullptr || !value->is_string() || value->as_string().empty())
    return std::unexpected("the application update journal has no valid " + std::string(key));
  return std::string(value->as_string());
}

void remove_handshake_files() {
  remove_quietly(pending_handshake_path());
  remove_quietly(completed_handshake_path());
}

std::expected<void, std::string> clear_transaction_dir() {
  // The handshake files lie beside the transaction directory, not in it, so removing the directory
  // would leave them behind.
  remove_handshake_files();
  std::error_code ec;
  fs::remove_all(application_update_journal_path(), ec);
  if (ec) return std::unexpected("could not clear the recovered application update: " + ec.message());
  return {};
}

void sleep_on_monotonic_clock(std::chrono::milliseconds duration) {
  // Splits the duration so that the nanoseconds stay below one second, as the call requires: 1250
  // ms becomes 1 s and 250,000,000 ns. A signal cuts the sleep short, and the loop then sleeps
  // just the rest.
  timespec request{.tv_sec = static_cast<time_t>(duration.count() / 1000),
                   .tv_nsec = static_cast<long>((duration.count() % 1000) * 1'000'000)};
  timespec remaining{};
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string application_update_journal_path() { return updates_dir() + "/transaction"; }
std::string application_update_journal_file() { return application_update_journal_path() + "/transaction.json"; }
// Asks for the journal file and not for the directory, which can exist without a journal; recovery
// treats that state as an incomplete download.
bool application_update_transaction_exists() { return is_regular(application_update_journal_file()); }
std::string previous_provenance_path() { return application_update_journal_path() + "/previous-provenance"; }
std::string pending_handshake_path() { return updates_dir() + "/pending-handshake.json"; }
std::string completed_handshake_path() { return updates_dir() + "/completed-handshake.json"; }

// Makes this process the owner of the transaction. Recovery refuses a journal whose platform,
// version, build_sha or channel is empty, so the entry must have them filled; an empty `cli_link`
// means there is no link to restore.
std::expected<void, std::string> write_update_journal(const ApplicationUpdateJournalEntry& entry) {
  const json::Object journal{{"schema", 1},
                             {"helper_pid", static_cast<long>(::getpid())},
                             {"platform", entry.platform},
                             {"version", entry.version},
                             {"build_sha", entry.build_sha},
                             {"channel", entry.channel},
                             {"sequence", static_cast<unsigned long long>(entry.sequence)},
                             {"phase", "verified"},
                             {"previous_executable", entry.previous_executable},
                             {"previous_provenance", entry.previous_provenance},
                             {"cli_link", entry.cli_link},
                             {"cli_previous_target", entry.cli_previous_target}};
  if (auto written = write_json_atomic(application_update_journal_file(), journal); !written)
    return std::unexpected("could not record the recoverable application update: " + written.error().to_string());
  return {};
}

std::expected<void, std::string> record_update_journal_phase(std::string_view phase) {
  auto journal = read_json_object(application_update_journal_file());
  if (!journal) return std::unexpected(std::string("the application update journal is unavailable"));
  // Just the process that wrote the journal may move its phase; a helper whose journal was
  // replaced by another's gets an error instead of overwriting it. The other fields are written
  // back as they were read.
  if (!schema_is_one(*journal) || journal_helper_pid(*journal) != std::optional<int>(::getpid()))
    return std::unexpected(std::string("the application update journal does not belong to this helper"));
  (*journal)["phase"] = json::Value(std::string(phase));
  if (auto written = write_json_atomic(application_update_journal_file(), *journal); !written)
    return std::unexpected("could not record application update phase " + std::string(phase) + ": " +
                           written.error().to_string());
  return {};
}

std::optional<int> live_application_update_helper() {
  const auto journal = read_json_object(application_update_journal_file());
  if (!journal) return std::nullopt;
  const auto pid = journal_helper_pid(*journal);
  // A helper asking about its own journal gets nothing back, so it does not take itself for a
  // rival.
  if (!pid || *pid == ::getpid() || !helper_is_alive(*pid)) return std::nullopt;
  return pid;
}

// The answer has three forms: an error, an empty optional when nothing was done, and a text that
// says what was done.
std::expected<std::optional<std::string>, std::string> recover_application_update() {
  const std::string dir = application_update_journal_path();
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return std::optional<std::string>();

  const auto journal = read_json_object(application_update_journal_file());
  // Without a readable journal there is no record of what to put back, so the directory is dropped
  // and nothing is rolled back.
  if (!journal) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected("could not remove an incomplete application download: " + ec.message());
    return std::optional<std::string>("removed an incomplete application download");
  }
  if (!schema_is_one(*journal))
    return std::unexpected(std::string("the application update journal has an unsupported schema"));
  const auto pid = journal_helper_pid(*journal);
  if (!pid) return std::unexpected(std::string("the application update journal has no valid helper PID"));
  // A helper that still runs keeps its transaction. The own id is excepted, because this process
  // is alive and would otherwise block its own recovery.
  if (*pid != ::getpid() && helper_is_alive(*pid)) return std::optional<std::string>();

  auto platform = required_text(*journal, "platform");
  if (!platform) return std::unexpected(platform.error());
  if (*platform != tray_target_os() || (*platform != "linux" && *platform != "macos"))
    return std::unexpected(std::string("the application update journal does not match this platform"));
  // The values themselves are not used; a journal without them is refused before anything is
  // changed.
  for (const char* key : {"version", "build_sha"}) {
    if (auto text = required_text(*journal, key); !text) return std::unexpected(text.error());
  }
  auto channel = required_text(*journal, "channel");
  if (!channel) return std::unexpected(channel.error());
  if (*channel != "prerelease" && *channel != "stable")
    return std::unexpected(std::string("the application update journal has an invalid channel"));
  const json::Value* sequence_value = journal->find("sequence");
  const auto sequence = sequence_value != nullptr ? sequence_value->to_u64() : std::nullopt;
  if (!sequence) return std::unexpected(std::string("the application update journal has no valid sequence"));
  const auto floor = read_sequence_floor(application_sequence_floor_path(*channel));
  if (!floor) return std::unexpected(floor.error());
  // The accepted sequence decides between cleanup and restore. With 42 in the journal, an accepted
  // 41 means that the update was not accepted yet and is to be undone; 42 or more means that it
  // was, and just the leftovers go.
  const bool committed = *floor >= *sequence;

  // Placed ahead of the restore and the cleanup, so a macOS journal stays on disk untouched.
  if (*platform != "linux")
    return std::unexpected(std::string("the interrupted macOS update cannot be recovered on this system"));
  if (!committed && is_regular(dir + "/" + kJournalArmedMarker)) {
    auto layout = current_tray_layout();
    if (!layout) return std::unexpected(layout.error());
    const TrayRollbackOutcome outcome = rollback_tray_transaction(*layout, dir, {});
    // Returns before the directory is cleared, so this function keeps what a further attempt
    // needs.
    if (!outcome.restored)
      return std::unexpected(outcome.message.value_or("the interrupted AppImage update could not be restored"));
    const json::Value* link = journal->find("cli_link");
    if (link != nullptr && link->is_string() && !link->as_string().empty()) {
      // The toolkit of the restored install, else the default managed one.
      const auto restored = read_layout_provenance(*layout);
      // The provenance has to be read after the rollback, so that it describes the restored
      // install and not the interrupted update.
      const std::string toolkit =
          (restored && !restored->root.empty() ? restored->root : layout->install_root) + "/quillmesh";
      const json::Value* previous = journal->find("cli_previous_target");
      // An empty text in the journal and a missing field both mean that there is no previous
      // target.
      std::optional<std::string> target;
      if (previous != nullptr && previous->is_string() && !previous->as_string().empty())
        target = previous->as_string();
      if (auto failed = restore_toolkit_link(std::string(link->as_string()), toolkit, target))
        return std::unexpected(*failed);
    }
  }
  if (auto cleared = clear_transaction_dir(); !cleared) return std::unexpected(cleared.error());
  return std::optional<std::string>(committed ? "completed cleanup for a verified application update"
                                              : "restored the previous application after an interrupted update");
}

std::expected<std::string, std::string> stage_update_handshake(std::string_view version, std::string_view build_sha) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long nanos = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  // Process id and time make the id differ between requests: process 4321 at 5 s and 7 ns gives
  // "4321-5000000007". The waiting side accepts just an answer that carries the id it was given.
  std::string request_id = std::to_string(::getpid()) + "-" + std::to_string(nanos);
  const std::string target = pending_handshake_path();
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return std::unexpected("could not create the application update state: " + ec.message());
  const json::Object record{{"schema", 1},
                            {"request_id", request_id},
                            {"version", std::string(version)},
                            {"build_sha", std::string(build_sha)}};
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = write_file_atomic(target, json::write_compact(json::Value(record)), options); !written)
    return std::unexpected("could not commit the application update handshake: " + written.error().to_string());
  remove_quietly(completed_handshake_path());
  return request_id;
}

bool await_renderer_handshake(std::string_view request_id, std::string_view version, std::string_view build_sha,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto text_is = [](const json::Object& record, const char* key, std::string_view expected) {
    const json::Value* value = record.find(key);
    return value != nullptr && value->is_string() && value->as_string() == expected;
  };
  for (;;) {
    // Tested before the file is read, so a timeout of zero answers false at once, even if an
    // answer is there.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (const auto record = read_json_object(completed_handshake_path())) {
      const json::Value* ready = record->find("renderer_ready");
      // A record that differs in any field is passed over and the wait goes on; it may belong to
      // an earlier request.
      if (text_is(*record, "request_id", request_id) && text_is(*record, "version", version) &&
          text_is(*record, "build_sha", build_sha) && ready != nullptr && ready->is_bool() && ready->as_bool()) {
        remove_handshake_files();
        return true;
      }
    }
    sleep_on_monotonic_clock(std::chrono::milliseconds(250));
  }
}

std::expected<ApplicationCandidate, std::string> verify_application_update_candidate(const CandidateRequest& r) {
  auto manifest = verify_application_update_manifest(r.base_url, r.staging, r.channel, r.keys);
  if (!manifest) return std::unexpected(manifest.error());
  const auto floor = read_sequence_floor(application_sequence_floor_path(r.channel));
  if (!floor) return std::unexpected(floor.error());
  // An equal sequence is refused too: with 7 accepted, 8 is the lowest that passes. This keeps a
  // manifest that was already accepted from being taken again.
  if (manifest->sequence <= *floor)
    return std::unexpected("application update sequence " + std::to_string(manifest->sequence) +
                           " does not advance the accepted sequence " + std::to_string(*floor));

  InstalledRelease installed;
  const auto provenance = read_layout_provenance(r.layout);
  if (provenance && !trim(provenance->version).empty()) {
    installed = {provenance->version, provenance->build_sha};
  } else {
    // The callback is optional; without it and without a recorded version there is nothing to
    // compare the candidate with, so the update is refused.
    if (!r.owner_release)
      return std::unexpected(std::string("the application update has no verified installed release"));
    auto owner = r.owner_release();
    if (!owner) return std::unexpected(owner.error());
    installed = std::move(*owner);
  }
  const auto order = compare_versions(installed.version, manifest->version);
  // The same version passes if both builds are known and differ, so 1.2.0 build a can be replaced
  // by 1.2.0 build b. An equal version with an unknown build is refused, and so are versions that
  // cannot be compared.
  const bool advances = order && (*order == std::strong_ordering::less ||
                                  (*order == std::strong_ordering::equal && !installed.build_sha.empty() &&
                                   !manifest->build_sha.empty() && installed.build_sha != manifest->build_sha));
  if (!advances)
    return std::unexpected("the signed application candidate " + manifest->version +
                           " does not advance installed release " + installed.version);

  auto asset = select_release_asset(manifest->assets, r.platform, r.arch, r.asset_kind, r.asset);
  if (!asset) return std::unexpected(manifest_binding_error(r.asset, r.platform, r.arch, r.asset_kind));
  const auto digest = digest_file(r.asset_path);
  if (!digest) return std::unexpected(read_update_asset_error(digest.error()));
  // The expected size and digest come from the verified manifest, the actual ones from the file on
  // disk, so the result holds for the file as it was when it was read.
  if (digest->size != asset->size || digest->sha256 != asset->sha256)
    return std::unexpected("the application update asset does not match the signed size and digest for " + r.asset);
  return ApplicationCandidate{std::move(*manifest), std::move(*asset)};
}

void rollback_application_update(const ManagedTrayLayout& layout, const std::string& link,
                                 const std::string& linked_toolkit, const std::optional<std::string>& previous_target) {
  (void)rollback_application_update_outcome(layout, link, linked_toolkit, previous_target);
}

ApplicationUpdateRollbackOutcome rollback_application_update_outcome(
    const ManagedTrayLayout& layout, const std::string& link, const std::string& linked_toolkit,
    const std::optional<std::string>& previous_target) {
  (void)record_update_journal_phase("rolling-back");
  const std::string os = tray_target_os();
  // The tray is asked to quit before its files are put back. The answer is ignored, so a tray that
  // stays does not stop the rollback.
  if (const auto pids = find_running_tray_pids(os); !pids.empty()) (void)request_tray_quit(os, pids);
  ApplicationUpdateRollbackOutcome outcome;
  outcome.transaction = rollback_tray_transaction(layout, application_update_journal_path(), {});
  // Done even if the transaction could not be restored; the outcome carries the two results
  // separately.
  if (!link.empty()) outcome.link_error = restore_toolkit_link(link, linked_toolkit, previous_target);
  remove_handshake_files();
  return outcome;
}

namespace {

enum class PreviousTrayRelaunch { started, failed, unavailable, still_running };

PreviousTrayRelaunch relaunch_previous(std::string_view os) {
  const auto layout = current_tray_layout();
  const std::string target = layout ? managed_tray_executable(*layout, os) : std::string();
  if (target.empty() || !is_executable_file(target)) return PreviousTrayRelaunch::unavailable;
  // While a journal exists, an outgoing tray gets up to 15 seconds to end; otherwise the deadline
  // has passed at once and there is a single look.
  const auto deadline = std::chrono::steady_clock::now() +
                        (application_update_transaction_exists() ? std::chrono::seconds(15) : std::chrono::seconds(0));
  for (;;) {
    // The start waits until no tray is found, so that two do not run side by side.
    if (find_running_tray_pids(os).empty()) {
      return launch_detached(os, target, {"--quillmesh-unattended-launch"}) ? PreviousTrayRelaunch::started
                                                                            : PreviousTrayRelaunch::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return PreviousTrayRelaunch::still_running;
    sleep_on_monotonic_clock(std::chrono::milliseconds(250));
  }
}

}  // namespace

// Makes a start attempt of its own, as does relaunch_previous_tray_clause; calling both for one
// failure would try twice. They differ in how the result is told, here through `report`.
void relaunch_previous_tray(std::string_view os, TrayReport& report) {
  switch (relaunch_previous(os)) {
    case PreviousTrayRelaunch::started:
      report.ok("relaunched the previous Quillmesh Tray release");
      return;
    case PreviousTrayRelaunch::failed:
      report.error("could not relaunch the previous Quillmesh Tray release; open Quillmesh Tray from Applications");
      return;
    case PreviousTrayRelaunch::unavailable:
      report.error("the previous Quillmesh Tray release is not available to relaunch; reinstall the application");
      return;
    case PreviousTrayRelaunch::still_running:
      // An old tray that is still there is no failure, so this is a detail and not an error.
      report.detail("the previous Quillmesh Tray release is still running; nothing to relaunch");
      return;
  }
}

std::string relaunch_previous_tray_clause(std::string_view os) {
  switch (relaunch_previous(os)) {
    case PreviousTrayRelaunch::started:
      return "the previous Quillmesh Tray release was started again";
    case PreviousTrayRelaunch::failed:
      return "the previous Quillmesh Tray release could not be started again; open Quillmesh Tray from your app menu";
    case PreviousTrayRelaunch::unavailable:
      return "the previous Quillmesh Tray release is not available to start again; reinstall the application";
    case PreviousTrayRelaunch::still_running:
      return "the previous Quillmesh Tray release is still running";
  }
  return {};
}

}  // namespace qm
