// Rows are tried in order and the first match runs. Handlers of areas that
// are not in this build answer from the pending table.
#include "cli/router.hpp"

#include <expected>
#include <string>

#include "cli/help.hpp"
#include "cli/pending.hpp"
#include "cli/version.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

Words rest_after(const Words& args, std::size_t k) {
  if (k >= args.size()) return {};
  return Words(args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
}

bool starts(const Words& args, std::initializer_list<std::string_view> words) {
  if (args.size() < words.size()) return false;
  std::size_t i = 0;
  for (const auto w : words) {
    if (args[i++] != w) return false;
  }
  return true;
}

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const auto p : parts) out += p;
  return out;
}

// A usage error of the router, in the JSON error form when `json` is set.
CommandOutput router_usage_error(std::string message, bool json) {
  CommandOutput error = usage_error(std::move(message));
  return json ? json_error_output(error) : error;
}

// The options of `rooms list` and `rooms events` that the router checks
// before the handler runs; their values are not checked here.
struct RoomsOptions {
  std::optional<std::string_view> runtime;
  std::optional<std::string_view> room;
  std::optional<std::string_view> after_event_id;
  bool json = false;
};

std::expected<RoomsOptions, CommandOutput> parse_rooms_options(std::string_view subcommand, const Words& words) {
  RoomsOptions options;
  options.json = has_word(words, "--json");
  const bool is_list = subcommand == "list";
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "--json") continue;
    std::optional<std::string_view>* slot = nullptr;
    if (is_list && w == "--runtime") slot = &options.runtime;
    if (!is_list && w == "--room") slot = &options.room;
    if (!is_list && w == "--after-event-id") slot = &options.after_event_id;
    if (!slot) {
      return std::unexpected(
          router_usage_error(concat({"error: rooms ", subcommand, ": unknown flag: ", w, "\n"}), options.json));
    }
    if (i + 1 >= words.size()) {
      return std::unexpected(
          router_usage_error(concat({"error: rooms ", subcommand, ": ", w, " needs a value.\n"}), options.json));
    }
    *slot = words[++i];
  }
  if (!is_list && (!options.room || !options.after_event_id)) {
    return std::unexpected(
        router_usage_error("error: rooms events needs --room and --after-event-id.\n", options.json));
  }
  return options;
}

// The macOS-only remove helpers check their options in pairs and refuse.
CommandOutput app_remove_helper_refusal(const Words& words) {
  bool bundle = false;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--bundle") {
      bundle = bundle || has_value;
    } else if (option != "--wait-pid") {
      return usage_error(concat({"error: unknown helper option: ", option, "\n"}));
    }
  }
  return usage_error(bundle ? "error: the remove helper only runs on macOS\n"
                            : "error: the remove helper needs --bundle\n");
}

CommandOutput homebrew_remove_helper_refusal(const Words& words) {
  bool brew = false;
  bool bundle = false;
  bool cask = false;
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string_view option = words[i];
    const bool has_value = i + 1 < words.size();
    if (option == "--brew") {
      brew = brew || has_value;
    } else if (option == "--bundle") {
      bundle = bundle || has_value;
    } else if (option == "--cask") {
      cask = cask || has_value;
    } else if (option != "--wait-pid") {
      return usage_error(concat({"error: unknown Homebrew helper option: ", option, "\n"}));
    }
  }
  return usage_error(brew && bundle && cask ? "error: the Homebrew remove helper only runs on macOS\n"
                                            : "error: the Homebrew remove helper needs --brew, --bundle, and --cask\n");
}

}  // namespace

std::optional<CommandOutput> dispatch_command(const Words& args, [[maybe_unused]] bool no_refresh) {
  if (args.empty()) return std::nullopt;
  const auto pending = [&](std::string_view words) { return pending_output_for(words, args); };
  const std::string_view first = args[0];
  const std::size_t n = args.size();

  if (first == "rooms") {
    if (n == 1) return pending("rooms");
    if (args[1] == "status" && !has_room_gate_flag(rest_after(args, 1))) return pending("rooms status");
    if (args[1] == "list" || args[1] == "events") {
      auto options = parse_rooms_options(args[1], rest_after(args, 2));
      if (!options) return std::move(options).error();
      return pending(args[1] == "list" ? "rooms list" : "rooms events");
    }
    return std::nullopt;
  }
  if (first == "status") return pending("status");
  if (first == "update" && n >= 2) {
    for (const std::string_view sub : {"auto", "apply", "status", "package", "restart", "preference"}) {
      if (args[1] == sub) return pending(concat({"update ", sub}));
    }
    return std::nullopt;
  }
  if (first == "doctor") return pending("doctor");
  if (first == "logout") return pending("logout");
  if (first == "skills" && n >= 2) {
    if (args[1] == "list" || args[1] == "update" || args[1] == "install" || args[1] == "retry" ||
        args[1] == "uninstall") {
      return pending(concat({"skills ", args[1]}));
    }
  }
  if (starts(args, {"auth", "reconcile"})) return pending("auth reconcile");
  if (first == "setup") {
    if (n == 1) return usage_error("error: setup needs a subcommand: status | plan | apply\n");
    if (args[1] == "apply" || args[1] == "status" || args[1] == "plan") return pending(concat({"setup ", args[1]}));
    return usage_error(concat({"error: unknown setup command: ", args[1], "\n"}));
  }
  if (first == "login") return pending("login");
  if (first == "workspace" && n >= 2 && (args[1] == "use" || args[1] == "list" || args[1] == "clear")) {
    return pending(concat({"workspace ", args[1]}));
  }
  if (first == "uninstall") return pending("uninstall");
  if (first == "installation") return pending("installation");
  if (first == "__autoupdate-run") return pending("__autoupdate-run");
  if (first == "__app-remove-helper") return app_remove_helper_refusal(rest_after(args, 1));
  if (first == "__homebrew-remove-helper") return homebrew_remove_helper_refusal(rest_after(args, 1));
  if (starts(args, {"skills", "sync", "--auto"})) return pending("skills sync --auto");
  if (starts(args, {"skills", "sync"})) return pending("skills sync");
  if (first == "inbox") return pending("inbox");
  if (starts(args, {"document-import", "wake"}) && n >= 3 && (args[2] == "ack" || args[2] == "claim")) {
    return pending(concat({"document-import wake ", args[2]}));
  }
  if (starts(args, {"onboarding", "wake"}) && n >= 3 &&
      (args[2] == "claim" || args[2] == "ack" || args[2] == "claim-failure")) {
    return pending(concat({"onboarding wake ", args[2]}));
  }
  if (first == "env" && n >= 2 && (args[1] == "use" || args[1] == "attach" || args[1] == "list")) {
    return pending(concat({"env ", args[1]}));
  }
  if (n == 2 && first == "protocol-diagnostic" && args[1] == "--json") return pending("protocol-diagnostic");
  if (n == 3 && first == "tray" && args[1] == "status" && args[2] == "--json") return pending("tray status");
  if (first == "version") return cmd_version(rest_after(args, 1));
  return std::nullopt;
}

}  // namespace qm::cli
