#include "cli/commands/common/option_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::cli {
namespace {

using Words = std::vector<std::string>;

// How every command's words are read: "--name=value" as two words before a
// lone "--", which itself goes; what follows it is never split, and a word
// there that begins with a dash is refused, or read as a path by the import.
TEST(OptionWords, SplitsValuesAndEndsTheOptionsAtADoubleDash) {
  struct Case {
    Words args;
    Words words;  // empty with `refused`
    bool refused = false;
  };
  const std::vector<Case> cases = {
      {{"setup", "plan", "--clients=claude,codex"}, {"setup", "plan", "--clients", "claude,codex"}},
      {{"login", "--server=https://a.example/mcp?x=1"}, {"login", "--server", "https://a.example/mcp?x=1"}},
      {{"login", "--server="}, {"login", "--server", ""}},
      // Not an option's name before the sign: left as written.
      {{"docs", "import", "a=b.md", "--title=x=y"}, {"docs", "import", "a=b.md", "--title", "x=y"}},
      {{"status", "--=x", "--A=b", "-c=d"}, {"status", "--=x", "--A=b", "-c=d"}},
      {{"status", "--"}, {"status"}},
      {{"--", "version"}, {"version"}},
      {{"--dry-run", "env", "use", "--", "team"}, {"--dry-run", "env", "use", "team"}},
      {{"workspace", "use", "--", "--x=y"}, {}, true},
      {{"skills", "install", "--", "--weird"}, {}, true},
      {{"docs", "import", "--no-folder", "--", "-a.md", "-"}, {"docs", "import", "--no-folder", "./-a.md", "-"}},
      {{"--dry-run", "docs", "import", "--", "--b.md"}, {"--dry-run", "docs", "import", "./--b.md"}},
      // Only the first "--" ends the options; a second one is an operand.
      {{"workspace", "use", "--", "a", "--"}, {}, true},
      // Command lines other programs write are kept word for word.
      {{"agent", "hook-event", "--runtime=claude", "--"}, {"agent", "hook-event", "--runtime=claude", "--"}},
      {{"serve", "--stdio=1"}, {"serve", "--stdio=1"}},
      {{"help", "--", "status"}, {"help", "--", "status"}},
      {{"__autoupdate-run", "--x=1"}, {"__autoupdate-run", "--x=1"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.args) shown += " " + word;
    SCOPED_TRACE(shown);
    const auto read = option_words(c.args);
    ASSERT_EQ(!read.has_value(), c.refused) << (read ? "" : read.error());
    if (read) {
      EXPECT_EQ(*read, c.words);
    } else {
      EXPECT_NE(read.error().find("comes after '--', so it is not an option"), std::string::npos) << read.error();
    }
  }
}

}  // namespace
}  // namespace qm::cli
