// Publishing the presence of this machine's room participants to the
// service: the candidates from the room and live session ledgers, the git
// facts of their working directories, the re-send rules of the presence
// ledger and the reports themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agents/presence.hpp"

namespace qm {

// The service tool that takes one presence report, and its time limit.
inline constexpr std::string_view kPresenceTool = "quillmesh_report_room_presence";
inline constexpr std::uint64_t kPresenceToolTimeoutSeconds = 20;
// The most candidates one run handles.
inline constexpr std::size_t kPresenceCandidateCap = 32;

// The git facts of one working directory; each absent when unknown.
struct GitProbe {
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::uint32_t> dirty_files;
  friend bool operator==(const GitProbe&, const GitProbe&) = default;
};

// Runs `git -c core.fsmonitor=false -C <dir> <args>` (no optional locks, no
// prompt, standard input and error discarded); its standard output when it
// exits with status 0 within 5 seconds. Repository configuration never starts a monitor
// program, and git's own ownership check stays in force.
[[nodiscard]] std::optional<std::string> run_git_probe(const std::string& dir, const std::vector<std::string>& args);

// The git facts of `dir`: all absent outside a repository.
[[nodiscard]] GitProbe probe_git(const std::string& dir);
// Only the repository name and the branch of `dir`, in three git queries.
[[nodiscard]] GitProbe probe_git_checkout_name(const std::string& dir);

// The compact JSON arguments of one report.
[[nodiscard]] std::string presence_tool_arguments(const PresenceState& state, const PresenceValues& values);

// "2026-01-02T03:04:05Z" for `seconds` since the Unix epoch.
[[nodiscard]] std::string rfc3339_utc(std::uint64_t seconds);

// Sends one report's arguments; the error is the client's whole "error: " line.
using PresenceSender = std::function<std::expected<void, std::string>(std::string_view arguments)>;

// What one run did: the counts, whether it was paused, and the failure text
// (for standard error) when it stopped.
struct PresencePublishRun {
  std::size_t published = 0;
  std::size_t skipped = 0;
  bool paused = false;
  std::optional<std::string> failure;
};

// One publishing run over the ledgers in `state_dir` at `now`, with the
// machine label `machine_label` (asked for once, only when a report may go out).
[[nodiscard]] PresencePublishRun publish_presence(const std::string& state_dir, std::uint64_t now,
                                                  const PresenceSender& send,
                                                  const std::function<std::string()>& machine_label);

}  // namespace qm
