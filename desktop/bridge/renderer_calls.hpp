// The renderer bridge's reads and writes: the front end names one of twelve
// command-line reads or one of twenty-one write operations, the bridge checks
// it, hands it to the supervisor worker as one command and answers the
// child's exit code and output.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "desktop/shell/application.hpp"
#include "desktop/supervisor/catalogue.hpp"
#include "desktop/supervisor/runners.hpp"

namespace qm::tray::bridge {

// The read kind of a word ("bridge-version" ... "env-switch-outcome"), matched exactly.
[[nodiscard]] std::optional<supervisor::RendererReadKind> renderer_read_kind(std::string_view word);

// The arguments of one renderer write, each absent when its key was missing or null.
struct RendererWriteArgs {
  std::string op;
  std::optional<std::string> slug;
  std::optional<std::string> clients;
  std::optional<std::string> name;
  std::optional<bool> migration;
};

// The job of a valid write, or none (the write is invalid).
[[nodiscard]] std::optional<supervisor::CliJob> renderer_write_job(const RendererWriteArgs& args);

// Exactly "none", or distinct keys among claude, codex, grok, hermes and
// opencode, comma-separated, in any order.
[[nodiscard]] bool is_valid_setup_client_list(std::string_view text);
// One or more of claude, codex, grok, hermes, comma-separated, in this order,
// each at most once.
[[nodiscard]] bool is_valid_skill_client_list(std::string_view text);

// The `CliRunOutput` object {code, stdout, stderr} of an exited child; the
// writer's error when a text cannot be written as JSON.
[[nodiscard]] std::expected<json::Value, std::string> serialize_cli_run_output(const supervisor::JobExited& exited);

// The answer for an outcome: the `CliRunOutput` of an exited child, else the
// error text naming `word` (the kind or op word as received).
[[nodiscard]] std::expected<json::Value, std::string> renderer_outcome(const supervisor::CliJobOutput& output,
                                                                       std::string_view word);

// The bodies of `tray_renderer_read` and `tray_renderer_write`.
[[nodiscard]] std::expected<json::Value, std::string> renderer_read(shell::Application& app, const std::string& kind,
                                                                    bool attended);
[[nodiscard]] std::expected<json::Value, std::string> renderer_write(shell::Application& app,
                                                                     const RendererWriteArgs& args);

}  // namespace qm::tray::bridge
