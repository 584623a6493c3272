// `serve --stdio`: a JSON-lines channel through which the tray application
// runs the allowlisted read commands in one long-lived child, one request line
// in, one reply line out, strictly in order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// Limit of each reply text, in bytes, before JSON escaping.
inline constexpr std::size_t kServeTextLimit = 524288;

// Reply codes of refused requests, and of the fixed line of a reply that
// cannot be serialised.
inline constexpr int kServeUnknownCmd = 64;
inline constexpr int kServeMalformed = 65;
inline constexpr int kServeUnserialisable = 70;

// The reply used when a reply cannot be serialised.
inline constexpr std::string_view kServeFallbackLine =
    R"({"schema":1,"id":"","ok":false,"exit_code":70,"stdout":"","stderr":""})";

// A validated request line.
struct ServeRequest {
  std::string id;
  std::string cmd;
  bool attended = false;
  std::string room_id;
  std::string after_event_id;
};

// Runs one argument list as the router would, with the refresh-forbidden flag.
using ServeDispatch = std::function<std::optional<CommandOutput>(const std::vector<std::string_view>&, bool)>;

// The argument list of the request's operation (the serve operation of a
// command row, with the request's identifiers put in); nothing for a name
// outside the allowlist or an identifier that is empty, longer than 128 bytes
// or holds a byte other than an ASCII letter, digit, "-", "." or "_".
[[nodiscard]] std::optional<std::vector<std::string>> allowlisted_argv(const ServeRequest& request);

// Cuts `text` to its longest prefix of at most `limit` bytes that ends on a
// UTF-8 character boundary; true when it was cut.
bool cut_at_char_boundary(std::string& text, std::size_t limit);

// The reply line (with its line feed) for one request line (its trailing
// carriage returns and line feeds are removed here), running the command
// through `dispatch`.
[[nodiscard]] std::string serve_reply_line(std::string_view line, const ServeDispatch& dispatch);

// Serves request lines from `in_fd` to `out_fd` until the input ends, a read
// fails, a line is not UTF-8, or a reply cannot be written; returns 0.
int serve_loop(int in_fd, int out_fd, const ServeDispatch& dispatch);

// `serve` with the words after it: every word must be "--stdio"; serves
// standard input and standard output through the command router. Returns 2
// for a wrong command line, else 0.
[[nodiscard]] int run_serve_stdio(const std::vector<std::string_view>& words);

// The `serve` row: `run_serve_stdio` with the words after `serve`.
[[nodiscard]] std::optional<CommandOutput> handle_serve(const CommandCall& call);

}  // namespace qm::cli
