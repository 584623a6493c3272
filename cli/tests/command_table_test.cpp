/*
 * Checks the command table row by row against the code that reads it: lookup by words, the router,
 * the answers of commands not available yet, the help, the serve operations and the signal guard.
 * Most tests walk `command_table()` and derive a command line from each row, so a new row is
 * covered without a new case. Rows are compared by address, which tells apart two rows that would
 * answer alike. The signal guard is tested twice, as a plain decision on the words and as the
 * signal mask left behind by a real run, which takes a child process.
 */
#include "cli/command_table.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "cli/entry.hpp"
#include "cli/help.hpp"
#include "cli/help_text.hpp"
#include "cli/pending.hpp"
#include "cli/router.hpp"
#include "cli/serve.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// A command line that reaches `row`: its words, plus the options that its
// handler's own checks need before the pending answer.
Words sample_args(const CommandRow& row) {
  // The bare words are enough for a row that checks nothing first; `rooms events` would otherwise
  // answer about its missing options rather than as pending.
  Words args = phrase_words(row.words);
  if (row.words == "rooms events") {
    for (const std::string_view w : {"--room", "r1", "--after-event-id", "e1"}) args.push_back(w);
  }
  return args;
}

// Runs `row` the way the program would: through the router when the router
// owns it, else as the command-line entry does.
std::optional<CommandOutput> run_like_the_program(const CommandRow& row, const Words& args) {
  // A row the router does not own gets its call built here by hand, without a lookup, so this
  // shows the answer of exactly this row.
  if (row.reach == RowReach::router) return dispatch_command(args, false);
  return run_command_row(CommandCall{.row = row, .args = args, .live_output = true});
}

TEST(CommandTable, EveryRowIsTheFirstMatchOfItsOwnWords) {
  // A row placed after a shorter phrase that it extends would never be reached.
  for (const CommandRow& row : command_table()) {
    // Comparing the address also catches two rows with the same words: the later one would find
    // the earlier one here.
    EXPECT_EQ(find_command_row(phrase_words(row.words)), &row) << row.words;
    EXPECT_FALSE(row.words.empty());
    EXPECT_EQ(row.words.find("  "), std::string_view::npos) << row.words;
  }
  EXPECT_EQ(find_command_row({}), nullptr);
  EXPECT_EQ(find_command_row({"nosuch"}), nullptr);
  // Lookup is case-sensitive, so a capital letter is enough to make a word unknown.
  EXPECT_EQ(find_command_row({"Version"}), nullptr);
}

// Covers the two rules of lookup: a phrase matches the leading words of a line, options included,
// and an exact row matches only when the line ends where its phrase does.
TEST(CommandTable, WordMatchingIsWholeWordAndExactRowsTakeNothingMore) {
  EXPECT_TRUE(starts_with_words({"skills", "sync", "--auto", "on"}, "skills sync --auto"));
  EXPECT_FALSE(starts_with_words({"skills", "sync"}, "skills sync --auto"));
  EXPECT_FALSE(starts_with_words({"skill"}, "skills"));
  EXPECT_FALSE(starts_with_words({"skillsx"}, "skills"));
  // With no words to compare, an empty phrase matches a line that has some, which is why table
  // rows must not have empty words.
  EXPECT_TRUE(starts_with_words({"x"}, ""));
  // Only spaces separate words: the hyphens inside `complete-desktop-install` and the leading
  // dashes of the two options do not add to the four.
  EXPECT_EQ(phrase_word_count("installation complete-desktop-install --json --finish-transaction"), 4U);
  EXPECT_EQ(phrase_word_count(""), 0U);

  const CommandRow* tray_json = find_command_row({"tray", "status", "--json"});
  ASSERT_NE(tray_json, nullptr);
  EXPECT_EQ(tray_json->match, RowMatch::exact);
  // The fourth word rules out the exact three-word row, so the line falls through to the shorter
  // `tray status`, which allows more words after its own.
  const CommandRow* tray_status = find_command_row({"tray", "status", "--json", "--verbose"});
  ASSERT_NE(tray_status, nullptr);
  EXPECT_EQ(tray_status->words, "tray status");
  EXPECT_EQ(find_command_row({"installation", "register-appimage", "x"})->words, "installation register-appimage");
  // `register-apps` shares its first twelve letters with `register-appimage` but is another word,
  // so only the family row `installation` is left to match.
  EXPECT_EQ(find_command_row({"installation", "register-apps"})->words, "installation");
}

TEST(CommandTable, EveryPendingRowAnswersNotAvailableInTextAndJson) {
  std::set<std::string_view> seen;
  for (const CommandRow& row : command_table()) {
    if (row.pending.empty()) continue;
    seen.insert(row.pending);
    const std::string message = "error: `" + std::string(row.pending) + "` is not available in this build yet";
    Words args = sample_args(row);
    const auto text = run_like_the_program(row, args);
    ASSERT_TRUE(text) << row.words;
    // A row with `--json` among its own words has no text form to check, so it goes straight to
    // the JSON check with its words unchanged.
    if (!has_word(args, "--json")) {
      EXPECT_EQ(*text, (CommandOutput{.stdout_text = {}, .stderr_text = message + "\n", .exit_code = 1})) << row.words;
      // An exact row without `--json` would no longer match once the option is added, so its text
      // answer is all there is to check.
      if (row.match == RowMatch::exact) continue;
      args.push_back("--json");
    }
    const auto json_out = run_like_the_program(row, args);
    ASSERT_TRUE(json_out) << row.words;
    EXPECT_EQ(json_out->exit_code, 1) << row.words;
    EXPECT_EQ(json_out->stderr_text, "") << row.words;
    const auto envelope = json::parse(json_out->stdout_text);
    ASSERT_TRUE(envelope && envelope->is_object()) << row.words << "\n" << json_out->stdout_text;
    EXPECT_EQ(envelope->find("error")->as_string(), message) << row.words;
    EXPECT_EQ(envelope->find("code")->as_string(), "not_available") << row.words;
    EXPECT_EQ(envelope->find("exit_code")->to_i64(), 1) << row.words;
  }
  // Several rows may carry the same pending name, so `seen` is a set. Comparing sets alone would
  // accept a list that repeats a name; comparing the sizes as well does not.
  const auto listed = pending_commands();
  EXPECT_EQ(std::set<std::string_view>(listed.begin(), listed.end()), seen);
  EXPECT_EQ(listed.size(), seen.size());  // each name once
  for (const auto name : seen) EXPECT_TRUE(is_pending_command(name)) << name;
  EXPECT_FALSE(is_pending_command("version"));
  EXPECT_FALSE(is_pending_command(""));
}

TEST(CommandTable, RouterRunsOnlyRowsItReaches) {
  for (const CommandRow& row : command_table()) {
    const Words args = sample_args(row);
    const auto routed = dispatch_command(args, false);
    // A row with neither a handler nor a pending name has nothing to run, so the router must
    // decline it even when its reach is `router`.
    const bool groups_only = !row.handler && row.pending.empty();
    if (row.reach == RowReach::entry_only || groups_only) {
      EXPECT_FALSE(routed) << row.words;
    } else {
      EXPECT_TRUE(routed) << row.words;
    }
  }
}

TEST(CommandTable, EveryRowShowsTheHelpOfItsTopic) {
  // Commands that the help leaves out on purpose: internal entries, the
  // desktop-install hand-offs, the flags of the program itself, and forms
  // that only carry rules for command lines that end as unknown commands.
  const std::set<std::string_view> hidden = {
      "protocol-diagnostic --json",
      "self-update",
      "hooks",
      "hook-event",
  };
  for (const CommandRow& row : command_table()) {
    const Words words = phrase_words(row.words);
    if (row.help_topic.empty()) {
      // The first three tests cover whole families by prefix, so a new internal row of such a
      // family needs no entry in `hidden`; another row without a topic does.
      const bool internal = row.words.starts_with("__") || row.words.starts_with("-") ||
                            row.words.starts_with("installation ") || hidden.contains(row.words);
      EXPECT_TRUE(internal) << row.words << " has no help topic";
      // The desktop-install hand-offs show their family's help, which names
      // only the public command; every other hidden row shows none.
      if (row.words.starts_with("installation ")) {
        EXPECT_EQ(print_help(words), print_help({"installation"})) << row.words;
      } else {
        EXPECT_FALSE(print_help(words)) << row.words;
      }
      continue;
    }
    const auto own = print_help(words);
    const auto topic = print_help(phrase_words(row.help_topic));
    ASSERT_TRUE(own && topic) << row.words;
    EXPECT_EQ(*own, *topic) << row.words << " shows another topic than " << row.help_topic;
    // Help that ends with exit code 0 is on standard output; with another code the text to search
    // is on standard error.
    const std::string& text = topic->exit_code == 0 ? topic->stdout_text : topic->stderr_text;
    if (row.help_topic == "login") continue;  // its own fixed usage text
    EXPECT_NE(text.find("\n  quillmesh "), std::string::npos) << row.help_topic << " has no usage line";
  }
}

// Works from the text back to the table: it collects every line that some row's topic shows, then
// looks up each usage line of the source text among them. A usage line left behind after its row
// is gone fails here.
TEST(CommandTable, EveryUsageLineOfTheHelpTextIsReachedByATopic) {
  std::set<std::string> shown;
  for (const CommandRow& row : command_table()) {
    if (row.help_topic.empty()) continue;
    const auto help = print_help(phrase_words(row.help_topic));
    const std::string& text = help->exit_code == 0 ? help->stdout_text : help->stderr_text;
    for (std::size_t at = 0; at < text.size();) {
      // On a last line without a newline `nl` is npos; `substr` then stops at the end of the text,
      // and `at` is set to the size to end the loop. For "a\nb" this gives "a" at 0 and "b" at 2.
      const std::size_t nl = text.find('\n', at);
      shown.insert(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
  }
  const std::size_t topics = kHelpText.find("@@ TOPICS\n");
  ASSERT_NE(topics, std::string_view::npos);
  std::size_t usage_lines = 0;
  for (std::string_view rest = kHelpText.substr(topics); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("  quillmesh ")) continue;
    ++usage_lines;
    EXPECT_TRUE(shown.contains(std::string(line))) << "no topic shows: " << line;
  }
  // Without this the test would pass with nothing checked if the usage lines changed their indent
  // or first word.
  EXPECT_GT(usage_lines, 0U);
}

TEST(CommandTable, ServeOperationsRunTheirOwnRowThroughTheRouter) {
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    if (row.serve.name.empty()) continue;
    EXPECT_TRUE(names.insert(row.serve.name).second) << row.serve.name << " twice";
    EXPECT_EQ(row.reach, RowReach::router) << row.words;
    // The room and event ids are filled in for every operation, so those that need them get a
    // command line too.
    const auto argv = allowlisted_argv(
        ServeRequest{.id = "1", .cmd = std::string(row.serve.name), .room_id = "r", .after_event_id = "e"});
    ASSERT_TRUE(argv) << row.serve.name;
    const Words words(argv->begin(), argv->end());
    // The allowlisted line must lead back to the row that names the operation, not to a shorter or
    // exact row that also fits its words.
    EXPECT_EQ(find_command_row(words), &row) << row.serve.name;
    EXPECT_TRUE(dispatch_command(words, true)) << row.serve.name;
  }
  // The full list is spelled out, so adding, renaming or dropping a serve operation in the table
  // has to be repeated here.
  EXPECT_EQ(names, (std::set<std::string_view>{"inbox", "version", "rooms-list", "env-status", "skills-list",
                                               "tray-status", "rooms-status", "autoupdate-status", "room-events"}));
}

TEST(CommandTable, SignalGuardRows) {
  // The choice depends on more than the first word: `env use` is guarded and `env list` is not,
  // and a group's name alone is not. `uninstall` is guarded, but not with `--app --json
  // --dry-run`.
  const std::vector<std::pair<Words, bool>> cases = {
      {{"login"}, true},
      {{"login", "--staging"}, true},
      {{"login", "auth"}, true},
      {{"env", "use", "prod"}, true},
      {{"env", "attach"}, true},
      {{"workspace", "use", "w"}, true},
      {{"workspace", "clear"}, true},
      {{"auth", "reconcile"}, true},
      {{"logout"}, true},
      {{"uninstall"}, true},
      {{"uninstall", "--purge"}, true},
      {{"uninstall", "--app", "--json", "--dry-run"}, false},
      {{"env", "list"}, false},
      {{"workspace", "list"}, false},
      {{"workspace"}, false},
      {{"auth"}, false},
      {{"status"}, false},
      {{"tray", "install"}, false},
      {{}, false},
  };
  for (const auto& [args, guarded] : cases) {
    EXPECT_EQ(signal_guard_required(args), guarded) << (args.empty() ? "(empty)" : args[0]);
  }
}

// Runs `args` through the entry in a child and reports whether SIGINT,
// SIGTERM and SIGHUP were blocked when it returned (one letter each,
// "i", "t", "h", in that order, or "-" for an open one).
std::string blocked_after_run(const qm::testing::Sandbox& sandbox, const std::vector<std::string>& args) {
  std::string joined;
  // Each argument ends with a newline, the last one too, because the child takes only text that a
  // newline closes: {"env", "list"} travels as "env\nlist\n", and no arguments as an empty string.
  for (const auto& a : args) joined += a + "\n";
  // A separate process is needed because the blocked signals stay blocked after the run, and would
  // otherwise carry over into the next case.
  const qm::testing::RunResult run = qm::testing::run(qm::testing::RunSpec{
      .argv = qm::testing::child_test_argv("EntrySignalGuardChild.Run"),
      .env = {{"QM_MASK_CHILD_RESULT", sandbox.path("mask")}, {"QM_MASK_CHILD_ARGS", joined}},
  });
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // Cases of one test share this file, so the exit code matters: a child that fails before writing
  // leaves the letters of the case before.
  return sandbox.read("mask");
}

// The child side: the arguments come one a line in QM_MASK_CHILD_ARGS, and
// the letters go to the file QM_MASK_CHILD_RESULT names; skipped unless
// started by `blocked_after_run`.
TEST(EntrySignalGuardChild, Run) {
  const char* result_path = std::getenv("QM_MASK_CHILD_RESULT");
  if (result_path == nullptr) GTEST_SKIP() << "started only by the signal guard test";
  std::vector<std::string> args;
  const std::string joined = std::getenv("QM_MASK_CHILD_ARGS");
  for (std::size_t at = 0, end; (end = joined.find('\n', at)) != std::string::npos; at = end + 1) {
    args.push_back(joined.substr(at, end - at));
  }
  (void)run_cli_with(args, default_entry_services());
  // Given a null new set, `pthread_sigmask` changes nothing and only fills `current` with the mask
  // of this thread, as `run_cli_with` left it.
  sigset_t current;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  std::string text;
  text += sigismember(&current, SIGINT) ? 'i' : '-';
  text += sigismember(&current, SIGTERM) ? 't' : '-';
  text += sigismember(&current, SIGHUP) ? 'h' : '-';
  ASSERT_TRUE(write_file_atomic(result_path, text));
}

class EntrySignalGuard : public qm::testing::SandboxTest {};

TEST_F(EntrySignalGuard, GuardedCommandsBlockTheThreeSignalsWhateverTheyAnswer) {
  // `login --help` and a leading `--dry-run` are here to show that the guard goes by the command
  // named, even when the run only prints help or has a program option in front.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"login"}, "ith"},
      {{"login", "--help"}, "ith"},
      {{"--dry-run", "env", "use", "prod"}, "ith"},
      {{"workspace", "clear", "--json"}, "ith"},
      {{"status"}, "---"},
      {{"env", "list"}, "---"},
      {{"runtimes", "list"}, "---"},
      {{}, "---"},
  };
  for (const auto& [args, expected] : cases) {
    std::string label;
    for (const auto& a : args) label += a + " ";
    EXPECT_EQ(blocked_after_run(sandbox, args), expected) << label;
  }
}

}  // namespace
}  // namespace qm::cli
