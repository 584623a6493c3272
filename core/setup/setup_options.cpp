// Setup option parsing.
#include "core/setup/setup_options.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/setup/setup_apply.hpp"

namespace qm {
namespace {

SetupFailure invalid(bool json, std::string code, std::string message, const json::Object& options) {
  return SetupFailure{.json = json,
                      .code = std::move(code),
                      .message = std::move(message),
                      .retryable = false,
                      .exit_code = 2,
                      .details = options};
}

bool accepts(std::span<const std::string_view> extra_flags, std::string_view flag) {
  return std::find(extra_flags.begin(), extra_flags.end(), flag) != extra_flags.end();
}

}  // namespace

std::expected<SetupOptions, SetupFailure> parse_setup_options(std::span<const std::string> args,
                                                              std::string_view subcommand,
                                                              std::span<const std::string_view> extra_flags) {
  SetupOptions out;
  // Known first, so that every later error is already rendered in the asked form.
  out.json = std::find(args.begin(), args.end(), "--json") != args.end();
  std::optional<std::string> list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") continue;
    if (arg == "--accept-owner-migration" && accepts(extra_flags, arg)) {
      out.options.set("accept_owner_migration", true);
    } else if (arg == "--clients") {
      if (i + 1 >= args.size()) {
        return std::unexpected(invalid(out.json, "invalid_arguments",
                                       fmt::format("setup {}: --clients needs a value", subcommand), out.options));
      }
      list = args[++i];
    } else if (arg == "--plan" && accepts(extra_flags, arg)) {
      if (i + 1 >= args.size()) {
        return std::unexpected(invalid(out.json, "invalid_arguments",
                                       fmt::format("setup {}: --plan needs a value", subcommand), out.options));
      }
      out.options.set("plan", args[++i]);
    } else {
      return std::unexpected(invalid(out.json, "invalid_arguments",
                                     fmt::format("unknown flag for setup {}: {}", subcommand, arg), out.options));
    }
  }
  if (!list) {
    return std::unexpected(invalid(out.json, "invalid_arguments",
                                   fmt::format("setup {} needs --clients <list>|none", subcommand), out.options));
  }
  if (*list == "none") return out;
  // An empty list (an unset shell variable) is no way to say "none": a
  // removal of every tool is asked for by name.
  if (list->empty()) {
    return std::unexpected(invalid(out.json, "invalid_clients",
                                   fmt::format("setup {}: {}", subcommand, empty_tool_list_message("--clients")),
                                   out.options));
  }
  // Pieces are never trimmed: " codex" and "" are unknown tools, not typos to forgive.
  for (std::string_view rest = *list;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    const bool known = std::find(std::begin(kClientKeys), std::end(kClientKeys), piece) != std::end(kClientKeys);
    if (!known && piece != "all") {
      return std::unexpected(invalid(
          out.json, "invalid_clients",
          fmt::format("unknown tool '{}' (use claude, codex, grok, opencode, hermes, openclaw, or none)", piece),
          out.options));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // "all" means every installed tool: the others are left out and named.
  // With none of them installed the plan refuses them all, by name.
  auto listed = parse_tool_list(*list);
  if (!listed) return std::unexpected(invalid(out.json, "invalid_clients", listed.error(), out.options));
  if (listed->keys.empty()) {
    out.clients = std::move(listed->left_out);
  } else {
    out.clients = std::move(listed->keys);
    out.left_out_not_installed = std::move(listed->left_out);
  }
  return out;
}

}  // namespace qm
