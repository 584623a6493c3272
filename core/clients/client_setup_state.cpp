// Setup state of a coding tool.
#include "core/clients/client_setup_state.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"

namespace qm {

// Turns a tool's surface report into one state word with an optional detail text, and looks up an
// alias file below a base directory. client_setup_state tries its cases in a fixed order: parse
// error, the user's own entry, nothing of the product present, complete setup, and last the
// repairable rest. A matching case returns at once, so the later ones rely on the earlier ones
// having failed. The two text functions supply the tool name and the missing-program wording for
// the details.
std::string_view client_display_name(std::string_view client) {
  if (client == "claude") return "Claude Code";
  if (client == "codex") return "Codex";
  if (client == "grok") return "Grok";
  if (client == "opencode") return "OpenCode";
  if (client == "hermes") return "Hermes";
  if (client == "openclaw") return "OpenClaw";
  return "the coding tool";
}

std::string unsupported_client_message(std::string_view client) {
  return fmt::format(
      "the {} executable was not found on this machine; the Quillmesh configuration is kept until you deselect the "
      "tool",
      client_display_name(client));
}

ClientSetupState client_setup_state(const ClientSurfaceReport& report, std::string_view expected_url) {
  if (report.parse_error) {
    return {"conflict", fmt::format("the client configuration {} cannot be parsed: {}", report.parse_error->first,
                                    report.parse_error->second)};
  }
  const bool has_entry = report.mcp_entry_url && !report.mcp_entry_url->empty();
  const bool detected = !report.detection_evidence.empty();
  if (report.user_mcp_entry_url && !has_entry) {
    // Nothing here is Quillmesh's to repair: the entry is the user's own.
    const std::string at =
        report.user_mcp_entry_url->empty() ? std::string("without a URL") : "at " + *report.user_mcp_entry_url;
    ClientSetupState kept{detected ? "available" : "not_detected",
                          fmt::format("keeps its manually configured Quillmesh MCP entry ({}); rename or remove that "
                                      "entry to let Quillmesh connect {}",
                                      at, client_display_name(report.client))};
    kept.kept_by_user = true;
    return kept;
  }
  // One trace is enough to get past this point: a report with only a guidance block ends as
  // "repairable", with the missing entry and the missing skill as reasons.
  if (!has_entry && !report.guidance_block && !report.builtin_skill && !report.manual_mcp_table) {
    return {detected ? "available" : "not_detected", std::nullopt};
  }
  std::vector<std::string> reasons;
  // Testing has_entry first keeps the dereference below valid. An empty expected_url skips the
  // comparison, so any non-empty entry URL then counts as matching.
  if (!has_entry) {
    reasons.emplace_back("the MCP entry is missing");
  } else if (!expected_url.empty() && *report.mcp_entry_url != expected_url) {
    reasons.emplace_back("the MCP entry points at another origin");
  }
  // A missing program alone does not make a complete setup repairable; it only adds the detail
  // text.
  if (reasons.empty() && report.guidance_block && report.builtin_skill) {
    if (!detected) return {"configured", unsupported_client_message(report.client)};
    return {"configured", std::nullopt};
  }
  if (!report.guidance_block) reasons.emplace_back("the managed guidance block is missing");
  if (!report.builtin_skill) reasons.emplace_back("the built-in skill is missing");
  if (!detected) reasons.push_back(unsupported_client_message(report.client));
  return {"repairable", fmt::format("{}", fmt::join(reasons, "; "))};
}

std::optional<std::string> windows_app_alias_path(std::string_view base, std::string_view executable) {
  std::string path = join_path(join_path(join_path(base, "Microsoft"), "WindowsApps"), executable);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

}  // namespace qm
