// `update apply`: installs the newest signed release of the desktop
// application on an installation the toolkit may update itself. The install
// runs as the child `quillmesh tray install --format F --application-update`;
// each phase of the attempt is recorded in application-updates/last-apply.json
// for the tray, and the owner record is committed after a good install.
#include <fmt/format.h>
#include <cctype>

#include "cli/commands/update/update_app.hpp"
#include "core/base/process/process.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/self_update/app_update_availability.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/self_update/app_update_trust.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm::cli {

namespace {

// Only builds the result and prints nothing. The default exit code 1 stands for an update that did
// not happen; callers pass 2 for words the command does not take.
CommandOutput failure(std::string_view message, std::int32_t code = 1) {
  return CommandOutput{.stdout_text = {}, .stderr_text = fmt::format("error: {}\n", message), .exit_code = code};
}

// Counted in characters, not bytes. The "..." comes on top, so a cut summary is 603 characters
// long.
constexpr std::size_t kSummaryChars = 600;

// Splits at each '\n'. A final newline adds no empty line, but blank lines inside are kept:
// "a\n\nb\n" gives "a", "" and "b". The summary drops the blank ones later.
void append_lines(std::vector<std::string>& lines, std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
}

// The first `limit` UTF-8 characters of `text` and whether anything was cut.
std::pair<std::string_view, bool> first_characters(std::string_view text, std::size_t limit) {
  // Each turn takes one lead byte and then its continuation bytes (10xxxxxx), so a two-byte "é"
  // counts once and the cut never lands inside a character. The returned view points into `text`,
  // which must outlive it.
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) ++end;
  }
  return {text.substr(0, end), end < text.size()};
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

}  // namespace

// What a failed install said, trimmed, joined and shortened for the record.
std::string application_update_failure_summary(const std::vector<std::string>& lines, int exit_code) {
  // One space goes between kept lines and none at the ends: {"  a ", "", "b"} becomes "a b".
  // Output of nothing but white space counts as no reason, and the exit code is named instead.
  std::string joined;
  for (const auto& line : lines) {
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += trimmed;
  }
  if (joined.empty()) return fmt::format("the update helper exited with code {} and reported no reason", exit_code);
  const auto [head, cut] = first_characters(joined, kSummaryChars);
  return cut ? std::string(head) + "..." : joined;
}

// The steps depend on their order: recover, check the owner, find a newer release, record
// "started", install, commit the owner record, record the outcome. Every refusal before "started"
// leaves last-apply.json unwritten by this function.
CommandOutput cmd_update_apply(const std::vector<std::string_view>& args) {
  if (!args.empty()) {
    std::string words;
    for (const auto word : args) words += (words.empty() ? "" : " ") + std::string(word);
    return failure(fmt::format("unknown flag for update apply: {}", words), 2);
  }
  const auto& platform = application_update_platform();
  // Recovery comes before the trust is loaded, so the owner and version read below are those left
  // after it. An attempt that cannot be recovered ends the command, and no new install is started
  // on top of it.
  if (auto recovered = platform.recover(); !recovered) {
    return failure(fmt::format("the previous application update could not be recovered: {}", recovered.error()));
  }
  const ApplicationUpdateTrust trust = load_application_update_trust();
  if (trust.owner_error) return failure(*trust.owner_error);
  // Both must hold: the capability can say that automatic apply is supported and still name
  // another kind of action for this owner.
  if (!trust.capability.automatic_apply_supported ||
      trust.capability.update_action_kind != UpdateActionKind::ApplyAutomatically) {
    return failure(
        fmt::format("{} does not permit application-owned automatic updates", trust.capability.installation_owner));
  }
  // The record is optional even without an owner error, and it is dereferenced next. `record`
  // refers into `trust`, which therefore has to live until the commit at the end.
  if (!trust.record) return failure("the installation owner is unavailable");
  const InstallationRecord& record = *trust.record;

  // The record's own version also fills the place of the latest-version hint, where `update
  // status` passes what the tray reported.
  auto latest = check_application_update_availability(record, trust, record.version, record.version, record.build_sha);
  if (!latest) return failure(fmt::format("the signed application update could not be verified: {}", latest.error()));
  // An equal or older release stops here, before "started" is written, so asking again with
  // nothing to install leaves the record of the last real attempt alone.
  if (!release_is_newer(record.version, record.build_sha, latest->latest_version, latest->latest_build)) {
    return failure("the signed application feed has no newer release");
  }
  const std::string& version = latest->latest_version;
  const std::string& build = latest->latest_build;
  // Written before the child runs and replaced by "failed" or "succeeded" afterwards. If this
  // process ends in between, "started" stays behind with a diagnostic that already reads as a
  // failure, and `update status` reports it as one. If it cannot be written, nothing is installed.
  if (auto started = write_apply_attempt(
          "started", version, build, "the external update helper did not finish", "handoff",
          "Wait for Quillmesh Tray to restart. If it does not restart within five minutes, open Quillmesh Tray from "
          "Applications.");
      !started) {
    return failure(started.error());
  }

  // Install, keeping what the installer said.
  std::vector<std::string> captured;
  // Stays 1 on each path that never gets a child to run, so those paths reach the failure branch
  // below.
  int code = 1;
  if (auto format = platform.verify_managed_linux_package(); !format) {
    // Said as it happens; the command's one error line follows at its end.
    print_stderr_line(format.error());
    captured.push_back(format.error());
  } else if (auto self = running_executable_path(); !self) {
    captured.push_back(self.error());
  } else {
    ProcessSpec spec;
    spec.program = *self;
    spec.args = {"tray", "install", "--format", *format, "--application-update"};
    // The user's own AppImage is adopted into the managed AppImage install
    // by a plain install, which quits it and starts the new release.
    if (const auto layout = current_tray_layout(); layout && self_registered_tray_appimage(*layout)) {
      // Drops "--application-update", which makes this a plain install. It has to remain the last
      // argument in the list above.
      spec.args.pop_back();
    }
    if (auto run = run_process(spec)) {
      // All of standard output comes before standard error, so the summary does not show the order
      // in which the lines were printed.
      append_lines(captured, run->out);
      append_lines(captured, run->err);
      // 0 is kept for success alone. A failed child with exit code 3 gives 3; one without a
      // positive exit code gives 1.
      code = run->success() ? 0 : (run->exit_code > 0 ? run->exit_code : 1);
    } else {
      captured.push_back(fmt::format("could not start {}", *self));
    }
  }

  if (code != 0) {
    const std::string summary = application_update_failure_summary(captured, code);
    std::string diagnostic;
    // An existing transaction is the sign that the install got past its checks. It selects the
    // recorded phase, "transaction" or "preflight", and with it the advice the user reads.
    if (platform.transaction_exists()) {
      diagnostic = "the update transaction failed after its checks passed: " + summary;
      (void)write_apply_attempt("failed", version, build, diagnostic, "transaction",
                                "The previous release was restored. If Quillmesh Tray is not running, open it from "
                                "Applications. Select Update to retry.");
    } else {
      diagnostic = "the update helper stopped before it changed the application: " + summary;
      (void)write_apply_attempt("failed", version, build, diagnostic, "preflight",
                                "Nothing was changed. The installed release keeps running. Select Update to retry.");
    }
    return failure(fmt::format("the application update did not complete: {}", diagnostic));
  }

  // Runs only after a good install. The provenance is read again here because the install may have
  // changed it, while `record` is still the one from before the update. A failed commit is
  // recorded under its own phase, "owner-commit", and exits with 1 although the new release is in
  // place.
  if (auto committed = commit_owner_record_after_update(state_dir_or_dot(), record, read_tray_provenance());
      !committed) {
    const std::string error = display_install_ownership_error(committed.error());
    (void)write_apply_attempt("failed", version, build, "the installation owner record did not commit: " + error,
                              "owner-commit",
                              "The new release is installed and running. If Updates keeps reporting this failure, "
                              "send the diagnostic report to support.");
    return failure(fmt::format("the application updated, but the installation owner record did not commit: {}", error));
  }
  (void)write_apply_attempt("succeeded", version, build, "the native health handshake and owner commit completed",
                            "completed", "");
  return CommandOutput{
      .stdout_text = "Application update completed and passed its health check.\n", .stderr_text = {}, .exit_code = 0};
}

std::optional<CommandOutput> handle_update_apply(const CommandCall& call) { return cmd_update_apply(call.rest(2)); }

}  // namespace qm::cli
