// The command-line uninstall's result as the tray judges it before anything
// is handed to the uninstall finalizer: the envelope that
// `quillmesh uninstall --app --json --plan-digest <digest>` prints, its
// hand-off part, and the three outcomes of the judgement.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/release/install_owner.hpp"
#include "core/uninstall/uninstall_handoff.hpp"

namespace qm::tray::updates {

// What the finalizer needs, as the command-line program reports it.
struct CliNativeUninstallHandoff {
  std::uint64_t schema = 0;
  std::string transaction_id;
  std::string plan_digest;
  InstallOwner owner = InstallOwner::Standalone;
  std::string install_root;
  std::string current_cli;
  std::vector<uninstall_handoff::PreviousCliTarget> previous_cli;
  std::optional<std::string> registered_uninstaller;
  std::optional<uninstall_handoff::HomebrewTarget> homebrew;
  std::string state_root;
  std::string transaction_lock;
};

struct CliAppUninstallEnvelope {
  std::uint64_t schema = 0;
  bool ok = false;
  bool cli_cleanup_complete = false;
  bool accepted_remaining = false;
  std::vector<std::string> remaining;
  std::optional<CliNativeUninstallHandoff> native_handoff;
};

// A finished command-line run as the window receives it; `code` is none
// when a signal ended the program.
struct CliRunOutput {
  std::optional<int> code;
  std::string stdout_text;
  std::string stderr_text;
  bool operator==(const CliRunOutput&) const = default;
};

// {"code":N|null,"stdout":"...","stderr":"..."} with no whitespace.
[[nodiscard]] std::string serialize_cli_run_output(const CliRunOutput& output);

// Reads the whole standard output as one envelope object; the error is a
// one-line description naming the key for a missing or repeated one.
[[nodiscard]] std::expected<CliAppUninstallEnvelope, std::string> parse_cli_uninstall_envelope(std::string_view text);

struct UninstallAccepted {
  CliAppUninstallEnvelope envelope;  // with a present native_handoff
};
struct UninstallPassedThrough {};
struct UninstallRefused {
  std::string message;
};
using UninstallJudgement = std::variant<UninstallAccepted, UninstallPassedThrough, UninstallRefused>;

// Judges the run against the confirmed digest and the accept-remnants flag.
[[nodiscard]] UninstallJudgement accept_cli_uninstall_result(const CliRunOutput& output, std::string_view plan_digest,
                                                             bool accept_remnants);

}  // namespace qm::tray::updates
