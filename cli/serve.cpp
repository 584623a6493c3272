// The serve channel. A request names an operation, never a command line: the
// only words a caller supplies are the two room-event identifiers, and those
// pass a strict character rule first.
#include "cli/serve.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "cli/command_table.hpp"
#include "cli/router.hpp"

#include "cli/output.hpp"
#include "core/base/fs/unique_fd.hpp"
#include "core/environment_switch/change_recovery.hpp"

namespace qm::cli {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::size_t kMaxIdentifier = 128;

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier) return false;
  for (const char c : text) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The row whose serve operation is named `cmd`.
const CommandRow* serve_row(std::string_view cmd) {
  for (const CommandRow& row : command_table()) {
    if (!row.serve.name.empty() && row.serve.name == cmd) return &row;
  }
  return nullptr;
}

bool is_allowlisted_name(std::string_view cmd) { return serve_row(cmd) != nullptr; }

std::string reply_line(std::string_view id, int exit_code, std::string out, std::string err) {
  const bool out_cut = cut_at_char_boundary(out, kServeTextLimit);
  const bool err_cut = cut_at_char_boundary(err, kServeTextLimit);
  // A text that is not UTF-8 cannot be written as a JSON string.
  if (!json::is_valid_utf8(id) || !json::is_valid_utf8(out) || !json::is_valid_utf8(err)) {
    std::string line(kServeFallbackLine);
    line += '\n';
    return line;
  }
  json::Object reply;
  reply.push_back("schema", 1);
  reply.push_back("id", std::string(id));
  reply.push_back("ok", exit_code == 0);
  reply.push_back("exit_code", exit_code);
  reply.push_back("stdout", std::move(out));
  reply.push_back("stderr", std::move(err));
  if (out_cut) reply.push_back("stdout_truncated", true);
  if (err_cut) reply.push_back("stderr_truncated", true);
  std::string line = json::write_compact(reply);
  line += '\n';
  return line;
}

std::string refusal(std::string_view id, int code) {
  return reply_line(id, code, {}, code == kServeUnknownCmd ? "unknown cmd" : "malformed request");
}

std::string string_or_empty(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

bool write_all(int fd, std::string_view bytes) { return write_all_to_fd(fd, bytes); }

}  // namespace

std::optional<std::vector<std::string>> allowlisted_argv(const ServeRequest& request) {
  const CommandRow* row = serve_row(request.cmd);
  if (!row) return std::nullopt;
  std::vector<std::string> argv;
  for (const std::string_view word : phrase_words(row->serve.argv)) {
    if (word == "<room_id>" || word == "<after_event_id>") {
      const std::string& value = word == "<room_id>" ? request.room_id : request.after_event_id;
      if (!is_identifier(value)) return std::nullopt;
      argv.push_back(value);
    } else {
      argv.emplace_back(word);
    }
  }
  return argv;
}

bool cut_at_char_boundary(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t cut = limit;
  // The byte at `cut` is the first one dropped; while it continues a character,
  // that character would be split, so drop it whole.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  text.resize(cut);
  return true;
}

std::string serve_reply_line(std::string_view line, const ServeDispatch& dispatch) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return refusal({}, kServeMalformed);
  const json::Object& object = parsed->as_object();
  const std::string id = string_or_empty(object, "id");

  const json::Value* schema = object.find("schema");
  if (!schema || !schema->is_number() || schema->as_number().text != "1") return refusal(id, kServeMalformed);
  const json::Value* cmd = object.find("cmd");
  if (!cmd || !cmd->is_string()) return refusal(id, kServeMalformed);
  const json::Value* id_value = object.find("id");
  if (!id_value || !id_value->is_string()) return refusal(id, kServeMalformed);
  const json::Value* attended = object.find("attended");
  if (!attended || !attended->is_bool()) return refusal(id, kServeMalformed);
  if (!is_allowlisted_name(cmd->as_string())) return refusal(id, kServeUnknownCmd);

  const ServeRequest request{
      .id = id,
      .cmd = std::string(cmd->as_string()),
      .attended = attended->as_bool(),
      .room_id = string_or_empty(object, "room_id"),
      .after_event_id = string_or_empty(object, "after_event_id"),
  };
  const auto argv = allowlisted_argv(request);
  if (!argv) return refusal(id, kServeMalformed);

  const bool no_refresh = !request.attended && request.cmd != "skills-list";
  const std::vector<std::string_view> words(argv->begin(), argv->end());
  auto result = dispatch(words, no_refresh);
  if (!result) return refusal(id, kServeUnknownCmd);
  return reply_line(id, result->exit_code, std::move(result->stdout_text), std::move(result->stderr_text));
}

int serve_loop(int in_fd, int out_fd, const ServeDispatch& dispatch) {
  std::array<char, kReadBuffer> buffer{};
  std::size_t buffered = 0;  // bytes of `buffer` not yet moved into a line
  std::size_t start = 0;
  bool at_end = false;
  std::string line;
  while (true) {
    line.clear();
    bool complete = false;
    while (!complete) {
      if (start == buffered) {
        if (at_end) break;
        ssize_t n;
        do {
          n = ::read(in_fd, buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return 0;
        if (n == 0) {
          at_end = true;
          break;
        }
        buffered = static_cast<std::size_t>(n);
        start = 0;
      }
      const char* begin = buffer.data() + start;
      const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', buffered - start));
      const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : buffered - start;
      line.append(begin, take);
      start += take;
      complete = nl != nullptr;
    }
    if (line.empty()) return 0;
    if (!json::is_valid_utf8(line)) return 0;
    const std::string reply = serve_reply_line(line, dispatch);
    if (!write_all(out_fd, reply)) return 0;
  }
}

int run_serve_stdio(const std::vector<std::string_view>& words) {
  for (const auto word : words) {
    if (word != "--stdio") {
      std::string message = "unknown serve option: ";
      message += word;
      message += '\n';
      return emit_command_output(usage_error(std::move(message)));
    }
  }
  if (words.empty()) return emit_command_output(usage_error("serve requires --stdio\n"));
  return serve_loop(STDIN_FILENO, STDOUT_FILENO,
                    [](const std::vector<std::string_view>& argv, bool no_refresh) -> std::optional<CommandOutput> {
                      // The channel lives long: a writer killed while it serves has its
                      // change undone before the next request reads the files.
                      // It undoes without a word: the channel's answers are the requests' own.
                      if (auto refused = recover_interrupted_changes().refusal) {
                        CommandOutput out;
                        push_error_line(out, *refused);
                        out.exit_code = 1;
                        return out;
                      }
                      return dispatch_command(argv, no_refresh);
                    });
}

std::optional<CommandOutput> handle_serve(const CommandCall& call) {
  return CommandOutput{.stdout_text = {}, .stderr_text = {}, .exit_code = run_serve_stdio(call.rest(1))};
}

}  // namespace qm::cli
