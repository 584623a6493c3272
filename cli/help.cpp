// Help topics are cut out of the one built-in help text at run time; nothing
// here is computed before a help request asks for it. The topic keys are the
// help topics of the command table's rows.
#include "cli/help.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "cli/command_table.hpp"
#include "cli/help_text.hpp"

namespace qm::cli {
namespace {

// Cuts help out of one text block by its layout. `main_help` returns what stands before this
// marker and `topics_section` what stands after it. `print_help` picks a topic key from the
// command table and `topic_help` gathers the matching usage lines, while `unknown_command_output`
// searches the words of the same usage lines for a suggestion. The marker is found by its first
// occurrence, so the main help must not contain this string, or it would be cut short there.
constexpr std::string_view kMarker = "@@ TOPICS";
// Two spaces and the program name mark a usage line in the topics section. Description lines are
// indented by four spaces, so they do not match and stay attached to the usage line above them.
constexpr std::string_view kUsagePrefix = "  quillmesh";

// Kept apart because the topics section has no usage line for `login`; `print_help` returns this
// text before it looks at the command table.
constexpr std::string_view kLoginUsage =
    "usage: quillmesh login [--staging | --server URL] [--workspace W] [--install-clients LIST]\n"
    "       quillmesh login [--staging | --server URL] --token-env VAR [--install-clients LIST]\n";

// The command texts that the `agent` topic lists: the group entries only.
constexpr std::array<std::string_view, 7> kAgentGroupHeads = {
    "agent room",
    "agent wake",
    "agent hooks",
    "agent runtime",
    "agent presence",
    "agent telemetry",
    "agent hook-event --runtime NAME",
};

// The groups whose own one-line entry is left out of their topic.
constexpr std::array<std::string_view, 6> kAgentGroups = {
    "agent room", "agent wake", "agent hooks", "agent runtime", "agent presence", "agent telemetry",
};

// The result is a view into `kHelpText`, so no text is copied. Without the marker it is empty:
// topics then have no lines and no suggestion candidates exist, while `main_help` returns the
// whole text.
std::string_view topics_section() {
  const std::size_t at = kHelpText.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = kHelpText.substr(at + kMarker.size());
  // The marker's own line feed is dropped so that the first line handed out is a usage line and
  // not an empty one.
  if (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  return rest;
}

// Compares against fixed characters instead of calling `std::isspace`, which depends on the locale
// and is undefined for negative `char` values such as bytes of non-ASCII text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words are views into `text`, whose storage must outlive them. Runs of white space count as
// one separator, so empty words do not occur and blank text gives an empty list.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Unlike `split_whitespace`, this keeps empty parts: "on|off" gives "on" and "off", "on|" gives
// "on" and "", and an empty text gives one empty part. The result therefore has at least one
// element.
std::vector<std::string_view> split_char(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Calls `fn` with each line of `text`, without its line feed and without a
// carriage return before it.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // When no line feed is left, `nl` is `npos` and `substr(0, npos)` takes the rest as the last
    // line. A final line feed adds no extra empty line, but empty lines inside the text are passed
    // on.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

std::string join(const std::vector<std::string_view>& words, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

bool starts_with_dash(std::string_view word) { return !word.empty() && word.front() == '-'; }

// The usage line's command text: after the program name, leading white space
// removed, cut at the first two consecutive spaces.
std::string_view usage_command_text(std::string_view line) {
  // Requires that `line` starts with `kUsagePrefix`; `substr` throws `std::out_of_range` on a line
  // shorter than the prefix. `topic_help` tests for the prefix before it calls this.
  std::string_view rest = line.substr(kUsagePrefix.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  const std::size_t cut = rest.find("  ");
  return cut == std::string_view::npos ? rest : rest.substr(0, cut);
}

// The key must match the leading words of the usage line, one for one. A line word may list
// alternatives: "on|off" matches the key word "on" as well as "off", but not "o". Further line
// words are ignored, so the key "update" also matches "update auto on".
bool usage_matches_key(const std::vector<std::string_view>& line_words, const std::vector<std::string_view>& key) {
  if (line_words.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto alternatives = split_char(line_words[i], '|');
    if (std::find(alternatives.begin(), alternatives.end(), key[i]) == alternatives.end()) return false;
  }
  return true;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Whether a usage line with `command_text` belongs to the topic `key`.
bool usage_counts(std::string_view key, std::string_view command_text) {
  const auto key_words = split_whitespace(key);
  if (!usage_matches_key(split_whitespace(command_text), key_words)) return false;
  // All `agent` usage lines pass the word match above, which would make this topic very long. The
  // comparison is with the full command text, so changing one of these usage lines in the help
  // text, even just its options, needs the same change in `kAgentGroupHeads`.
  if (key == "agent") return contains(kAgentGroupHeads, command_text);
  // For the key "agent room" the bare line "agent room" is dropped, as it only introduces the
  // group, while "agent room gate [--json] ..." stays.
  if (contains(kAgentGroups, key)) return command_text != key;
  return true;
}

// Walks the topics section once with `counting` as its state: a usage line switches it on or off,
// and the description lines below inherit the setting. Matching usage lines are collected in text
// order even when they do not stand together. A key that matches no usage line still gives the
// heading, followed by an empty line.
std::string topic_help(std::string_view key) {
  std::vector<std::string_view> collected;
  bool counting = false;
  for_each_line(topics_section(), [&](std::string_view line) {
    if (line.starts_with(kUsagePrefix)) counting = usage_counts(key, usage_command_text(line));
    // `counting` starts as false, so anything before the first usage line is left out. Blank and
    // unindented lines are dropped too.
    if (counting && line.size() > 1 && line.starts_with("  ")) collected.push_back(line);
  });
  std::string out = "usage: quillmesh ";
  out += key;
  out += '\n';
  out += join(collected, "\n");
  out += '\n';
  return out;
}

// Requires a non-empty `args`, which `suggestion_for` checks first. A single word is compared with
// the first words of the usage lines; otherwise the last word is compared with the second words of
// the lines that begin with `args.front()`. Only the matched word is returned, and the caller puts
// the first word back in front of it.
std::optional<std::string_view> fuzzy_suggestion(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> candidates;
  const auto words = args.size() == 1 ? topic_candidate_words(std::nullopt) : topic_candidate_words(args.front());
  candidates.assign(words.begin(), words.end());
  // A word such as "skills" begins many usage lines. Without removing duplicates, it would count
  // several times as a prefix match and would tie with itself in the distance search.
  // `std::unique` drops only adjacent duplicates, hence the sort.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  const std::string_view target = args.back();
  std::optional<std::string_view> prefixed;
  std::size_t prefix_count = 0;
  for (const auto c : candidates) {
    if (c.starts_with(target)) {
      prefixed = c;
      ++prefix_count;
    }
  }
  // A prefix match wins only when it is unique: "log" gives "logout" although three letters are
  // missing. "do" begins "docs", "doctor" and "document-import", so it goes on to the distance
  // search, where "docs" wins with distance 2.
  if (prefix_count == 1) return prefixed;

  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  bool tied = false;
  for (const auto c : candidates) {
    const std::size_t d = edit_distance(target, c);
    // `best_distance` has no meaning until `best` is set, so the first candidate is taken whatever
    // its distance. A strictly closer candidate also clears a tie found among worse ones.
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
      tied = false;
    } else if (d == best_distance) {
      tied = true;
    }
  }
  // More than two edits is too far for a guess, and a tie leaves no single answer. For "agent
  // hoo", both "hooks" and "room" are at distance 2, so nothing is suggested.
  if (!best || best_distance > 2 || tied) return std::nullopt;
  return best;
}

// Tries fixed answers before the fuzzy search, because the replacement of a retired or misplaced
// command is often spelled quite differently: "self-update" leads to "update" and "connect" to
// "login". The result is the text to show after the program name, sometimes with a remark in
// brackets, so it is not meant to be parsed as a command.
std::optional<std::string> suggestion_for(const std::vector<std::string_view>& args) {
  if (const auto topic = legacy_agent_command_topic(args)) return std::string(*topic);
  const bool json = has_word(args, "--json");
  if (args.size() >= 2 && args[0] == "env" && args[1] == "status") {
    // The scope that was typed as a command becomes an option of `status`. The option is added
    // only with `--json`, since the help text says that `--env` and `--workspace` require it.
    return json ? "status --json --env" : "status";
  }
  if (args.size() >= 2 && args[0] == "workspace" && args[1] == "status") {
    return json ? "status --json --workspace" : "status";
  }
  const std::string joined = join(args, " ");
  if (joined == "connect" || joined == "install" || joined == "login auth") return "login";
  if (joined == "self-update") return "update";
  // Must stand before the code below, which reads `args[0]` and calls `fuzzy_suggestion`. The
  // joined text of an empty list is empty and matches none of the phrases above.
  if (args.empty()) return std::nullopt;
  if (args[0] == "autoupdate") {
    const std::string_view second = args.size() >= 2 ? args[1] : std::string_view{};
    if (args.size() >= 2 && second == "run") return "skills sync (the scheduler run entry is internal)";
    if (args.size() >= 2 && second == "enable") {
      return "skills sync --auto on (and 'update auto on' for toolkit updates)";
    }
    if (args.size() >= 2 && second == "disable") {
      return "skills sync --auto off (and 'update auto off' for toolkit updates)";
    }
    if (args.size() >= 2 && second == "status") return "skills sync --auto (and 'update auto' for toolkit updates)";
    return "skills sync --auto";
  }
  const auto match = fuzzy_suggestion(args);
  if (!match) return std::nullopt;
  // With one word the match replaces the whole input. Otherwise the first word is kept, so "docs
  // imprt" becomes "docs import".
  if (args.size() == 1) return std::string(*match);
  std::string s(args.front());
  s += ' ';
  s += *match;
  return s;
}

}  // namespace

std::string_view main_help() {
  const std::size_t at = kHelpText.find(kMarker);
  return at == std::string_view::npos ? kHelpText : kHelpText.substr(0, at);
}

CommandOutput main_help_text() {
  return CommandOutput{.stdout_text = std::string(main_help()), .stderr_text = {}, .exit_code = 0};
}

// Options end the phrase: "skills install --json" is looked up as "skills install". With no words
// the main help is returned, but words that lead to no topic, such as a lone option, return
// nothing and leave the answer to the caller.
std::optional<CommandOutput> print_help(const std::vector<std::string_view>& words) {
  if (!words.empty() && words.front() == "login") {
    return CommandOutput{.stdout_text = std::string(kLoginUsage), .stderr_text = {}, .exit_code = 0};
  }
  std::vector<std::string_view> phrase;
  if (!words.empty() && !starts_with_dash(words.front())) {
    for (const auto w : words) {
      if (starts_with_dash(w)) break;
      phrase.push_back(w);
    }
  }
  // Distinct topics never tie: two keys that both begin the phrase with the
  // same number of words are the same key.
  std::optional<std::string_view> topic;
  std::size_t topic_len = 0;
  for (const CommandRow& row : command_table()) {
    const std::string_view key = row.help_topic;
    // Rows without a help topic are skipped, so an empty key cannot be chosen as the topic.
    if (key.empty() || !starts_with_words(phrase, key)) continue;
    const std::size_t key_len = phrase_word_count(key);
    // The longest matching key wins, whatever the order of the table rows. For "update auto on", a
    // key "update auto" is preferred to a key "update".
    if (!topic || key_len > topic_len) {
      topic = key;
      topic_len = key_len;
    }
  }
  if (!topic) {
    if (words.empty()) return main_help_text();
    return std::nullopt;
  }
  std::string text = topic_help(*topic);
  return CommandOutput{.stdout_text = std::move(text), .stderr_text = {}, .exit_code = 0};
}

CommandOutput unknown_command_output(const std::vector<std::string_view>& args) {
  // A command family typed alone ("env", "auth") gets its own usage, not the
  // whole main help.
  if (const CommandRow* row = find_command_row(args); row != nullptr && row->handler == nullptr &&
                                                      row->pending.empty() && !row->help_topic.empty() &&
                                                      args.size() == phrase_word_count(row->words)) {
    return usage_error("error: " + std::string(row->words) + " needs a subcommand\n" + topic_help(row->help_topic));
  }
  // For "docs imprt" the message names the typed words, then adds "did you mean: docs import",
  // because "import" is one insertion away, and ends with the line that points to further help.
  std::string err = "error: unknown command: ";
  const std::string typed = join(args, " ");
  err += typed;
  err += '\n';
  // A suggestion that repeats what was typed helps no one.
  if (const auto suggestion = suggestion_for(args); suggestion && *suggestion != typed) {
    err += "did you mean: ";
    err += *suggestion;
    err += '\n';
  }
  // One line to the help, not the whole of it: the error stays on screen.
  const CommandRow* group = find_command_row(args);
  // A row without a handler stands for a command group here, so the reader is sent to that group's
  // topic. With no row, a row that has a handler or a row without a topic, the general help is
  // named instead.
  if (group != nullptr && group->handler == nullptr && !group->help_topic.empty()) {
    err += "Run 'quillmesh help " + std::string(group->help_topic) + "' for its commands.\n";
  } else {
    err += "Run 'quillmesh help' for the list of commands.\n";
  }
  return usage_error(std::move(err));
}

// The returned words are views into `kHelpText`, so they stay valid after the call. The filter is
// compared with the whole first word, and an unknown first word gives an empty list.
std::vector<std::string_view> topic_candidate_words(std::optional<std::string_view> filter) {
  std::vector<std::string_view> out;
  for_each_line(topics_section(), [&](std::string_view line) {
    // The space after the program name is checked separately, as `kUsagePrefix` does not include
    // it. The length test comes first and keeps the index within the line.
    if (!line.starts_with(kUsagePrefix) || line.size() <= kUsagePrefix.size() || line[kUsagePrefix.size()] != ' ') {
      return;
    }
    const auto words = split_whitespace(line.substr(kUsagePrefix.size() + 1));
    std::string_view word;
    if (!filter) {
      if (words.empty()) return;
      word = words[0];
    } else {
      if (words.size() < 2 || words[0] != *filter) return;
      word = words[1];
    }
    for (const auto piece : split_char(word, '|')) out.push_back(piece);
  });
  return out;
}

// g++ 12 at -O2 and above takes reads of the std::optional `second` for reads of
// uninitialised memory; every read is guarded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::string_view> legacy_agent_command_topic(const std::vector<std::string_view>& args) {
  if (args.empty()) return std::nullopt;
  const std::string_view first = args[0];
  // Tells a missing second word from an empty one. The returned texts are string literals, so they
  // do not depend on the lifetime of `args`.
  const std::optional<std::string_view> second = args.size() >= 2 ? std::optional(args[1]) : std::nullopt;
  if (first == "runtimes") {
    if (!second) return "agent runtime";
    if (*second == "list") return "agent runtime list";
    if (*second == "discover") return "agent runtime discover";
    if (*second == "enable") return "agent runtime enable";
    if (*second == "disable") return "agent runtime disable";
    // An unknown second word still leads to the group's topic, so "runtimes foo" gives "agent
    // runtime". The `rooms` forms below differ: an unknown word there gives nothing, and
    // `suggestion_for` can go on to its other rules.
    return "agent runtime";
  }
  if (first == "wake-policy") {
    if (!second) return "agent wake";
    if (*second == "get") return "agent wake get";
    if (*second == "set") return "agent wake set";
    return "agent wake";
  }
  if (first == "rooms" && second) {
    // `rooms status` is itself a documented command, so it counts as the old gate form only with
    // one of the gate flags. The iterator `begin() + 2` is valid because `second` is set only when
    // there are at least two words.
    if (*second == "status" && has_room_gate_flag({args.begin() + 2, args.end()})) return "agent room gate";
    if (*second == "remember") return "agent room remember";
    if (*second == "mark-read") return "agent room mark-read";
    if (*second == "mark-update") return "agent room mark-update";
  }
  return std::nullopt;
}
#pragma GCC diagnostic pop

bool has_room_gate_flag(const std::vector<std::string_view>& words) {
  return std::any_of(words.begin(), words.end(), [](std::string_view w) {
    return w == "--require-final" || w == "--require-active" || w == "--require-update";
  });
}

// Fills the edit-distance table row by row but stores one row, so memory grows with `b` and time
// with the product of both lengths. Swapped letters cost two edits: "statsu" to "status" is 2,
// which `fuzzy_suggestion` still accepts. If one text is empty, the result is the length of the
// other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // Row zero is the cost of building each prefix of `b` from nothing, by insertions alone: 0, 1, 2
  // and so on.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Saves the upper-left cell before `row[0]` is overwritten with `i`, the cost of deleting the
    // first `i` bytes of `a`.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three costs are deleting a byte of `a`, inserting a byte of `b`, and substituting or
      // keeping one. Before the assignment `row[j]` is still the value from the row above, while
      // `row[j - 1]` is already new. For "do" and "docs" the row goes from 0 1 2 3 4 to 1 0 1 2 3
      // and then 2 1 0 1 2, so the result is 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The old `row[j]` is the upper-left cell of the next column, which is why it was saved in
      // `above` before being overwritten.
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace qm::cli
