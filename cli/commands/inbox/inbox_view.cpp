// Cells are cut and padded by characters, not bytes, so a column of
// non-ASCII titles stays aligned.
#include "cli/commands/inbox/inbox_view.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/inbox/inbox.hpp"
#include "cli/commands/rooms/rooms_list.hpp"
#include "cli/connection.hpp"
#include "core/auth/oauth_session.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

using json::Value;

// Turns the feed object of `cmd_inbox` into terminal text and holds the option handling of
// `inbox`. `handle_inbox` checks the words, then either passes the JSON through or parses it again
// and hands it to `render_inbox_text`. That function shows sign-in or workspace advice for a
// not-connected object without an error message, and a table or an error otherwise. The exit code
// tells them apart: 2 for advice, 1 for a feed error.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    // UTF-8 continuation bytes have the top bits 10 and are skipped, so each character counts once
    // at its lead byte. "é" is the two bytes C3 A9 and counts as 1.
    if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
  }
  return n;
}

std::string padded(std::string text, std::size_t width) {
  const std::size_t n = char_count(text);
  // Text that already fills the width is returned uncut. The test also keeps the unsigned
  // subtraction from wrapping around. "é" padded to 3 gets two spaces.
  if (n < width) text.append(width - n, ' ');
  return text;
}

std::string text_member(const Value& value, std::string_view key, std::string fallback) {
  const Value* member = value.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : fallback;
}

double timing(const Value& feed, std::string_view key) {
  const Value* timings = feed.find("timings");
  const Value* member = timings != nullptr ? timings->find(key) : nullptr;
  const auto number = member != nullptr ? member->to_f64() : std::nullopt;
  // A missing, non-numeric or non-finite value becomes 0.0, so the timing line can always be
  // printed.
  return number && std::isfinite(*number) ? *number : 0.0;
}

// Whether this finds a message decides in `render_inbox_text` between the advice and the table
// with an error line.
std::optional<std::string> error_message(const Value& feed) {
  const Value* error = feed.find("error");
  const Value* message = error != nullptr && error->is_object() ? error->find("message") : nullptr;
  if (message == nullptr || !message->is_string()) return std::nullopt;
  return std::string(message->as_string());
}

CommandOutput not_connected_advice(const Value& feed) {
  const std::string state = text_member(feed, "connection_state", "");
  CommandOutput out;
  out.exit_code = 2;
  if (state == "wrong-environment") {
    std::optional<std::string> profile;
    if (const Value* name = feed.find("environment_profile"); name != nullptr && name->is_string()) {
      profile = name->as_string();
    }
    // A feed that the service did not find (HTTP 404) names the workspace it
    // asked for. Switching to the environment already active would change
    // nothing, so the advice names what can: the workspace or the server.
    const std::string workspace = text_member(feed, "workspaceId", "");
    // An object made for a credential of another environment has an empty `workspaceId` and takes
    // the general message below. With workspace "demo", profile "staging" and "staging" active,
    // the 404 text is used.
    if (!workspace.empty() && profile && read_active_environment_name() == profile) {
      out.stderr_text = fmt::format(
          "error: the service has no needs-you feed for workspace '{}' in the active environment '{}' (HTTP 404).\n"
          "         Pick another workspace with 'quillmesh workspace use <slug>', or sign in to the right server "
          "with 'quillmesh login --server https://<host>/mcp'.\n",
          workspace, *profile);
      return out;
    }
    out.stderr_text = "error: " + wrong_environment_message(profile) + "\n";
    return out;
  }
  if (state == "workspace-unresolved") {
    out.stderr_text =
        "error: could not resolve the active workspace for the needs-you feed.\n"
        "         If this machine connects to multiple workspaces, pin one:\n"
        "         quillmesh login --server https://<host>/mcp --workspace <slug>\n";
    return out;
  }
  // Each message names its own next step, so none needs a second line.
  std::string_view message = "not signed in (no OAuth session); run 'quillmesh login' to sign in.";
  // The tests from here on overwrite the first message. They compare one state with different
  // words, so at most one applies and their order does not matter.
  if (state == "revoked") message = "OAuth session was revoked; run 'quillmesh login' to sign in again.";
  if (state == "offline") {
    message = "could not refresh the OAuth session because the network is unavailable; try again when online.";
  }
  if (state == "refresh-failed") message = "OAuth refresh failed; try Check Again or run 'quillmesh login'.";
  if (state == "expired-refreshable") {
    message = "OAuth session expired but is refreshable; retry an attended Check Again or authenticated command.";
  }
  out.stderr_text = fmt::format("error: {}\n", message);
  return out;
}

// With `--json` even a usage error is converted, so a caller that parses the output does not get
// the plain text form.
CommandOutput option_error(std::string message, bool json) {
  CommandOutput error = usage_error(std::move(message));
  return json ? json_error_output(error) : error;
}

}  // namespace

CommandOutput render_inbox_text(const Value& feed, bool verbose, std::int32_t exit_code) {
  const Value* not_connected = feed.find("not_connected");
  const auto message = error_message(feed);
  // The offline object is marked `not_connected` too, but it carries an error message and may hold
  // cached items. It therefore skips the advice and is rendered as a table.
  if (not_connected != nullptr && not_connected->is_bool() && not_connected->as_bool() && !message) {
    return not_connected_advice(feed);
  }
  const auto render_start = std::chrono::steady_clock::now();
  const Value* items_value = feed.find("items");
  const json::Array* items = items_value != nullptr ? items_value->if_array() : nullptr;
  std::string table;
  // A missing member, a value that is not an array and an empty array are treated alike.
  if (items == nullptr || items->empty()) {
    table = "  (nothing needs your attention)\n";
  } else {
    // The header and the rows use the same widths, 18, 32 and 28, and the rows are also limited to
    // them. Change all of these together, or the columns shift.
    table = fmt::format("  {} {} {} CREATED\n", padded("TYPE", 18), padded("TITLE", 32), padded("PREVIEW", 28));
    for (const Value& item : *items) {
      table +=
          fmt::format("  {} {} {} {}\n", padded(json_str_or_empty(item, "type", 18), 18),
                      padded(json_str_or_empty(item, "title", 32), 32),
                      padded(json_str_or_empty(item, "preview", 28), 28), json_str_or_empty(item, "createdAt", 19));
    }
  }
  // Measures only the building of the table. The feed's own timings were fixed before this
  // function ran, so this figure is not part of their total.
  const double rendering =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - render_start).count();

  CommandOutput out;
  // A feed that could not be read shows no empty inbox: only what failed
  // (and, asked for, the timings), not "nothing needs your attention".
  const bool nothing_read = message && (items == nullptr || items->empty());
  if (!nothing_read) {
    out.stdout_text = fmt::format("Needs you ({} items) — workspace {} [cache: {}]\n", items ? items->size() : 0,
                                  text_member(feed, "workspaceLabel", "?"), text_member(feed, "cache", "miss"));
  }
  if (verbose) {
    // The deadline at the end is a literal equal to the default total in `InboxBudget`; a change
    // to one needs the other.
    out.stdout_text += fmt::format(
        "Timings: auth={:.1f}ms workspace-info={:.1f}ms request={:.1f}ms local={:.1f}ms text-rendering={:.1f}ms "
        "worker={:.1f}ms; command deadline={}ms\n",
        timing(feed, "auth"), timing(feed, "workspace_info"), timing(feed, "needs_you_request"),
        timing(feed, "local_processing"), rendering, timing(feed, "total"), 5000);
  }
  if (!nothing_read) out.stdout_text += "\n" + table;
  if (message) {
    // An offline run exits 0 from `cmd_inbox`, but here the message makes it 1. A cached table
    // still goes to standard output, with the error beside it.
    out.stderr_text = "error: " + *message + "\n";
    out.exit_code = 1;
  } else {
    out.exit_code = exit_code;
  }
  return out;
}

std::optional<CommandOutput> handle_inbox(const CommandCall& call) {
  const auto words = call.rest(1);
  // Both flags are looked up before the words are checked, so `inbox --bad --json` reports its
  // unknown flag as JSON although `--json` comes later.
  const bool json = has_word(words, "--json");
  const bool verbose = has_word(words, "--verbose");
  for (const auto word : words) {
    if (word != "--json" && word != "--verbose") {
      return option_error("error: unknown flag for inbox: " + std::string(word) + "\n", json);
    }
  }
  if (json) {
    // The JSON object carries its timings on every run, so `--verbose` would have nothing to add.
    if (verbose) return option_error("error: --verbose cannot be used with --json.\n", true);
    return cmd_inbox(call.no_refresh);
  }
  // Without a URL `cmd_inbox` would return a not-connected object with exit code 0. Checking first
  // lets the text form name the login command with its server option.
  if (read_json_string(connection_manifest_path(), "url").empty()) {
    return usage_error("error: not connected — run 'quillmesh login --server https://<host>/mcp' first.\n");
  }
  CommandOutput fetched = cmd_inbox(call.no_refresh);
  const auto feed = json::parse(fetched.stdout_text);
  if (!feed) {
    // A failed run has no JSON on standard output but does have its own error line, which is
    // passed on instead of a second, vaguer one.
    if (fetched.exit_code != 0) return fetched;
    return CommandOutput{
        .stdout_text = {}, .stderr_text = "error: could not parse the needs-you feed.\n", .exit_code = 1};
  }
  return render_inbox_text(*feed, verbose, fetched.exit_code);
}

}  // namespace qm::cli
