/*
 * Exercises the help and error texts of the command line by calling the functions directly with
 * lists of words and comparing stdout, stderr and exit code. Known topics go through print_help,
 * which cuts usage entries out of one shared text, while words that match no command go through
 * unknown_command_output, which may add a suggestion. Most tests walk a table of cases, so new
 * behaviour usually means a new row. The last test joins both ends by looking up the help topics
 * named in the command table.
 */
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include "cli/command_table.hpp"
#include "cli/help_text.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

std::string topic_stdout(const Words& words) {
  const auto help = print_help(words);
  return help ? help->stdout_text : "<none>";
}

TEST(HelpText, HasMarkerAndWellFormedUsageLines) {
  const std::string_view main = main_help();
  // The main help must be strictly shorter than the full text, since the topic entries are stored
  // there as well.
  ASSERT_LT(main.size(), kHelpText.size());
  EXPECT_TRUE(main.starts_with(
      "quillmesh — the Quillmesh local bridge CLI\n\nUsage: quillmesh [--dry-run] <command> [options]\n"));
  EXPECT_TRUE(main.ends_with("GitHub stay opt-in and non-default. Quillmesh is the trust boundary.\n"));
  std::size_t usage_lines = 0;
  // Counting starts at the marker, so only topic entries are seen. The assertion must come before
  // substr, which throws when given npos.
  std::size_t pos = kHelpText.find("@@ TOPICS\n");
  ASSERT_NE(pos, std::string_view::npos);
  for (std::string_view rest = kHelpText.substr(pos); !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and hand
    // back the same text forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with("  quillmesh ")) {
      ++usage_lines;
      // The two-space indent is dropped first, as it would match by itself. Any later double space
      // would mean a description sharing the line with its usage.
      EXPECT_EQ(line.substr(2).find("  "), std::string_view::npos) << line;
    }
  }
  // An exact count, so adding or removing a usage entry in the topics means changing this number.
  EXPECT_EQ(usage_lines, 78U);
}

TEST(PrintHelp, CutsTopicsOutOfTheUsageEntries) {
  // The strings are matched as substrings, so spaces and newlines in them carry meaning: "
  // quillmesh agent room\n" matches the bare group line but not "agent room remember".
  struct Case {
    Words words;
    std::vector<std::string_view> present;
    std::vector<std::string_view> absent;
  };
  // A trailing flag is ignored, so "env list --json" gives the "env list" topic, and an unknown
  // second word falls back to its group, as "rooms lst" does to "rooms". A group's topic shows
  // nested groups as one line: "agent" lists "agent room", whose own members appear only under
  // that longer topic. "status" must match from the first word, not inside "rooms status".
  const std::vector<Case> cases = {
      {{"env", "use"},
       {"usage: quillmesh env use\n  quillmesh env use <name> [--dry-run] [--force]\n", "restarts a running tray"},
       {"env list", "env attach"}},
      {{"env"},
       {"usage: quillmesh env\n", "  quillmesh env list [--json]\n", "  quillmesh env use <name>",
        "  quillmesh env attach <name> --as <server-name>"},
       {}},
      {{"env", "list", "--json"}, {"usage: quillmesh env list\n  quillmesh env list [--json]\n"}, {"env use"}},
      {{"agent"},
       {"  quillmesh agent room\n", "  quillmesh agent telemetry\n", "  quillmesh agent hook-event --runtime NAME\n"},
       {"agent room remember", "agent wake get"}},
      {{"agent", "room"},
       {"agent room remember", "agent room mark-read", "agent room mark-update", "agent room gate"},
       {"  quillmesh agent room\n"}},
      {{"update"},
       {"  quillmesh update [--dry-run] [--no-relaunch] [--server URL]\n", "  quillmesh update status [--json]\n",
        "  quillmesh update auto\n", "  quillmesh update auto on\n", "  quillmesh update auto off\n"},
       {}},
      {{"status", "--help"},
       {"usage: quillmesh status\n  quillmesh status [--json [--env | --workspace]]\n"},
       {"rooms status", "tray status", "setup status"}},
      {{"rooms", "lst"}, {"usage: quillmesh rooms\n", "rooms watch"}, {}},
      // One description line for the doctor's topic.
      {{"doctor"},
       {"usage: quillmesh doctor\n  quillmesh doctor [--report]\n    Diagnose the install and list every check; "
        "--report prints a redacted, pasteable summary.\n"},
       {"safe to paste"}},
  };
  for (const auto& c : cases) {
    const std::string out = topic_stdout(c.words);
    for (const auto p : c.present) EXPECT_NE(out.find(p), std::string::npos) << "missing " << p << " in\n" << out;
    for (const auto a : c.absent) EXPECT_EQ(out.find(a), std::string::npos) << "unexpected " << a << " in\n" << out;
    EXPECT_TRUE(out.ends_with("\n"));
  }
}

TEST(PrintHelp, SpecialTopicsAndNoTopic) {
  // Login prints fixed usage lines instead of the heading and indented entries that other topics
  // have, so the whole text is compared.
  const auto login = print_help({"login", "--help"});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->stdout_text,
            "usage: quillmesh login [--staging | --server URL] [--workspace W] [--install-clients LIST]\n"
            "       quillmesh login [--staging | --server URL] --token-env VAR [--install-clients LIST]\n");
  EXPECT_EQ(login->exit_code, 0);

  const auto workspace = print_help({"workspace"});
  ASSERT_TRUE(workspace);
  // Help for the workspace family is an answer like every other topic's.
  EXPECT_TRUE(workspace->stdout_text.starts_with("usage: quillmesh workspace\n  quillmesh workspace list\n"));
  EXPECT_EQ(workspace->stderr_text, "");
  EXPECT_EQ(workspace->exit_code, 0);

  const auto empty = print_help({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout_text, main_help());

  // A miss is an empty optional, not the main help. An unknown first word, a leading flag and an
  // empty first word all miss, even when a real command follows, as in the third call.
  EXPECT_FALSE(print_help({"nosuch"}));
  EXPECT_FALSE(print_help({"--json", "--help"}));
  EXPECT_FALSE(print_help({"", "status"}));
}

TEST(UnknownCommand, SuggestsFromRewritesPrefixesAndDistance) {
  struct Case {
    Words args;
    std::optional<std::string_view> suggestion;
    // The group whose help the last line names; the main help without one.
    std::string_view group = {};
  };
  // Several routes lead to a suggestion: "instal" is a prefix of "installation", "lst" is one
  // insertion from "list", and "connect" is rewritten to "login". For "env status --json" the
  // typed flag is kept ahead of the added one, giving "status --json --env".
  const std::vector<Case> cases = {
      {{"instal"}, "installation"},
      {{"rooms", "lst"}, "rooms list"},
      {{"rooms", "qqqqqq"}, std::nullopt},
      {{"rooms", "lst", "--json"}, std::nullopt},  // the last argument is the target
      {{"env", "status", "--json"}, "status --json --env", "env"},
      {{"env", "status"}, "status", "env"},
      {{"workspace", "status", "--json"}, "status --json --workspace"},
      {{"autoupdate", "enable"}, "skills sync --auto on (and 'update auto on' for toolkit updates)"},
      {{"autoupdate", "run"}, "skills sync (the scheduler run entry is internal)"},
      {{"autoupdate"}, "skills sync --auto"},
      {{"autoupdate", "x"}, "skills sync --auto"},
      {{"connect"}, "login"},
      {{"login", "auth"}, "login"},
      {{"self-update"}, "update"},
      {{"runtimes", "list"}, "agent runtime list"},
      {{"rooms", "status", "--require-final"}, "agent room gate"},
      {{"statsu"}, "status"},
      {{"s"}, std::nullopt},  // several prefix matches, none within distance 2 alone
      {{"skills", "sinc"}, "skills sync", "skills"},
  };
  for (const auto& c : cases) {
    const CommandOutput out = unknown_command_output(c.args);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stdout_text, "");
    std::string joined;
    for (const auto a : c.args) joined += (joined.empty() ? "" : " ") + std::string(a);
    // Rebuilds the complete stderr, so the order of the lines is checked too: the error, the
    // optional suggestion, then the pointer to the help.
    std::string expected = "error: unknown command: " + joined + "\n";
    if (c.suggestion) expected += "did you mean: " + std::string(*c.suggestion) + "\n";
    expected += c.group.empty() ? std::string("Run 'quillmesh help' for the list of commands.\n")
                                : "Run 'quillmesh help " + std::string(c.group) + "' for its commands.\n";
    EXPECT_EQ(out.stderr_text, expected) << joined;
  }
}

// A command family typed alone answers with its own usage; a suggestion never
// repeats the word typed.
TEST(UnknownCommand, FamilyAloneGetsItsOwnUsage) {
  for (const std::string_view family : {"env", "skills", "auth", "onboarding", "document-import"}) {
    const CommandOutput out = unknown_command_output({family});
    EXPECT_EQ(out.exit_code, 2) << family;
    EXPECT_EQ(out.stdout_text, "") << family;
    EXPECT_TRUE(out.stderr_text.starts_with("error: " + std::string(family) + " needs a subcommand\n"))
        << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find("did you mean"), std::string::npos) << family;
    EXPECT_EQ(out.stderr_text.find(main_help()), std::string::npos) << family;
    EXPECT_NE(out.stderr_text.find("quillmesh " + std::string(family)), std::string::npos) << out.stderr_text;
  }
  // A word that fuzzy matching would answer with itself gets no suggestion.
  const CommandOutput typed = unknown_command_output({"installation"});
  // Only a suggestion equal to the typed word is ruled out here; a different one would still pass.
  EXPECT_EQ(typed.stderr_text.find("did you mean: installation\n"), std::string::npos) << typed.stderr_text;
}

TEST(UnknownCommand, TiesAndDistantWordsGiveNoSuggestion) {
  // "ls" is two edits from both "list" and "use".
  EXPECT_EQ(unknown_command_output({"env", "ls"}).stderr_text.find("did you mean"), std::string::npos);
  EXPECT_EQ(unknown_command_output({"update", "xyzzy"}).stderr_text.find("did you mean"), std::string::npos);
  // Order counts in this comparison. The list holds both words that tie for "ls", which is why
  // neither can be picked.
  const auto candidates = topic_candidate_words("env");
  EXPECT_EQ(std::vector<std::string_view>(candidates.begin(), candidates.end()),
            (std::vector<std::string_view>{"list", "use", "attach"}));
  // Three edits: k becomes s, e becomes i, and g is added. Against an empty word the distance is
  // the other word's length.
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3U);
  EXPECT_EQ(edit_distance("", "abc"), 3U);
}

TEST(LegacyTopics, RetiredFormsMapToAgentTopics) {
  struct Case {
    Words args;
    std::optional<std::string_view> topic;
  };
  // Arguments after the recognised words are dropped, and an unknown subcommand falls back to the
  // group. "rooms status" is mapped only with a flag such as --require-update, which need not come
  // directly after it.
  const std::vector<Case> cases = {
      {{"runtimes"}, "agent runtime"},
      {{"runtimes", "enable", "x"}, "agent runtime enable"},
      {{"runtimes", "other"}, "agent runtime"},
      {{"wake-policy"}, "agent wake"},
      {{"wake-policy", "set"}, "agent wake set"},
      {{"rooms", "status", "--json", "--require-update"}, "agent room gate"},
      {{"rooms", "status"}, std::nullopt},
      {{"rooms", "remember"}, "agent room remember"},
      // `telemetry relay` and `telemetry repair` are live commands, not retired forms.
      {{"telemetry", "relay", "--once"}, std::nullopt},
      {{"telemetry", "repair"}, std::nullopt},
      {{"telemetry", "status"}, std::nullopt},
      {{"rooms"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_agent_command_topic(c.args), c.topic);
}

}  // namespace
}  // namespace qm::cli

namespace qm::cli {
namespace {

// The main help: its sections in order, each entry a two-space usage line
// with six-space descriptions, and no topic entry; every command of the
// table that has a help topic finds it.
TEST(HelpText, MainHelpSectionsAndEveryTopicReachable) {
  const std::string_view main = main_help();
  EXPECT_EQ(main_help_text(), (CommandOutput{std::string(main), "", 0}));
  std::vector<std::string_view> headings;
  bool in_entries = false;
  for (std::string_view rest = main; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    EXPECT_FALSE(line.starts_with("  quillmesh ")) << line;
    // A heading is an unindented line of capitals and spaces only; the title line has lower-case
    // letters and falls through.
    if (!line.empty() && line.front() != ' ' &&
        line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string_view::npos) {
      headings.push_back(line);
      in_entries = true;
      continue;
    }
    // Its lower-case letters keep this line out of the test above, so it is matched by name. It
    // also ends the indentation check for the lines below it.
    if (line == "Global:") {
      headings.push_back(line);
      in_entries = false;
    }
    if (in_entries && !line.empty()) {
      // Entries are indented by two spaces and descriptions by at least six; three, four or five
      // fail both halves.
      EXPECT_TRUE(line.starts_with("      ") || (line.starts_with("  ") && line[2] != ' ')) << line;
    }
  }
  EXPECT_EQ(headings, (std::vector<std::string_view>{"GETTING STARTED", "EVERYDAY", "MAINTENANCE", "AGENT INTEGRATION",
                                                     "Global:"}));
  for (const CommandRow& row : command_table()) {
    if (row.help_topic.empty()) continue;
    const auto help = print_help(phrase_words(row.help_topic));
    EXPECT_TRUE(help.has_value()) << row.help_topic;
  }
}

}  // namespace
}  // namespace qm::cli
