// The terminal launcher: the candidate order and argument forms with
// recording stand-in terminals on the PATH, and the command reaching the
// agent argument for argument even through a terminal that re-reads its
// command with a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/wake/terminal_launcher.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

TEST(WakeTerminalArguments, EachTerminalGetsItsOwnFormBeforeTheCommand) {
  const std::string d = "/home/u/my repo";
  const std::vector<std::pair<std::string, std::vector<std::string>>> table{
      {"ptyxis", {"--new-window", "--working-directory=" + d, "--"}},
      {"gnome-terminal", {"--working-directory=" + d, "--"}},
      {"konsole", {"--workdir", d, "-e"}},
      {"xfce4-terminal", {"--working-directory=" + d, "-x"}},
      {"kitty", {"--directory", d}},
      {"alacritty", {"--working-directory", d, "-e"}},
      {"ghostty", {"--working-directory=" + d, "-e"}},
      {"x-terminal-emulator", {"-e"}},
      {"xterm", {"-e"}},
  };
  ASSERT_EQ(terminal_candidates().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(terminal_candidates()[i], table[i].first);
    EXPECT_EQ(terminal_arguments(table[i].first, d), table[i].second) << table[i].first;
  }
  TerminalLaunchRequest request{"claude", {"--resume", "s1"}, "/home/u/repo", {{"X", "1"}}};
  std::vector<std::string> command;
  append_terminal_command(command, "p", request);
  EXPECT_EQ(command, (std::vector<std::string>{"env", "PATH=p", "X=1", "claude", "--resume", "s1"}));
}

TEST(WakeTerminalArguments, TheLauncherScriptQuotesEveryWord) {
  EXPECT_EQ(shell_quote("it's"), R"('it'\''s')");
  EXPECT_EQ(terminal_launcher_script({"env", "a b", "$(id)"}, "/tmp/d"),
            "#!/bin/sh\nrm -rf -- '/tmp/d'\nexec 'env' 'a b' '$(id)'\n");
}

class WakeTerminalPath : public qm::testing::SandboxTest {};

TEST_F(WakeTerminalPath, TheTraysOwnPathFollowsOnlyWhenItIsNotBlank) {
  sandbox.set_env("PATH", std::nullopt);
  EXPECT_EQ(terminal_search_path("/cli"), "/cli");
  sandbox.set_env("PATH", "  \t");
  EXPECT_EQ(terminal_search_path("/cli"), "/cli");
  sandbox.set_env("PATH", " /a:/b \n");
  EXPECT_EQ(terminal_search_path("/cli"), "/cli:/a:/b");
}

// Stand-in terminals in a directory of the tray's own PATH (the process keeps
// the home directory it first settled, so HOME/.local/bin of a later sandbox
// is not on the command-line PATH). Each records its arguments, working
// directory and PATH, then runs what follows its own arguments through
// `sh -c` as one text, as a terminal that re-reads its command would.
class WakeTerminal : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    sandbox.set_env("PATH", bin() + ":/usr/bin:/bin");
  }
  std::string bin() const { return sandbox.home() + "/.local/bin"; }
  void stub(const std::string& name) {
    const std::string path = bin() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "out=\"$HOME/" +
                               name +
                               "\"\n"
                               "printf '%s\\n' \"$@\" > \"$out.argv\"\n"
                               "pwd > \"$out.cwd\"\n"
                               "printf '%s\\n' \"$PATH\" > \"$out.path\"\n"
                               "for a in \"$@\"; do last=\"$a\"; done\n"
                               "sh -c \"$last\"\n"
                               "touch \"$out.done\"\n";
    ::chmod(path.c_str(), 0755);
  }
  std::string home_file(const std::string& name) const { return sandbox.home() + "/" + name; }
  bool ran(const std::string& terminal) const {
    return qm::testing::wait_until([&] { return std::filesystem::exists(home_file(terminal + ".done")); });
  }
  std::string read(const std::string& name) const { return sandbox.read("home/" + name); }
  TerminalLaunchRequest recording_request(const std::string& dir) const {
    return TerminalLaunchRequest{
        "python3",
        {"-c",
         "import sys,json,os; open(os.environ['OUT'],'w').write(json.dumps([sys.argv[1:], os.environ['SPACED']]))",
         "a b", "it's", "`touch backtick`", "$(touch dollar)", "semi;colon", "\"dq\""},
        dir,
        {{"OUT", home_file("command.json")}, {"SPACED", "one  two"}}};
  }
};

TEST_F(WakeTerminal, OnlyXtermInstalledRunsTheCommandArgumentForArgument) {
  stub("xterm");
  const std::string dir = sandbox.home() + "/repo";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(launch_in_terminal(recording_request(dir)));
  ASSERT_TRUE(ran("xterm"));
  const auto argv = lines_of(read("xterm.argv"));
  ASSERT_EQ(argv.size(), 2U);
  EXPECT_EQ(argv[0], "-e");
  EXPECT_EQ(lines_of(read("xterm.cwd")), std::vector<std::string>{dir});
  const auto command = nlohmann::json::parse(read("command.json"));
  EXPECT_EQ(command[0],
            (std::vector<std::string>{"a b", "it's", "`touch backtick`", "$(touch dollar)", "semi;colon", "\"dq\""}));
  EXPECT_EQ(command[1], "one  two");
  for (const char* never : {"backtick", "dollar"}) {
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + never)) << never;
    EXPECT_FALSE(std::filesystem::exists(home_file(never))) << never;
  }
  // The script removed its private directory before it ran the command.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(argv[1]).parent_path()));
  EXPECT_NE(read("xterm.path").find(bin()), std::string::npos);
}

TEST_F(WakeTerminal, TheFirstInstalledTerminalWinsAndAMissingDirectoryIsOnlyAnArgument) {
  stub("konsole");
  stub("xterm");
  const std::string missing = sandbox.home() + "/not-there";
  const auto launched = launch_in_terminal(recording_request(missing));
  ASSERT_TRUE(launched) << launched.error().message;
  ASSERT_TRUE(ran("konsole"));
  const auto argv = lines_of(read("konsole.argv"));
  ASSERT_EQ(argv.size(), 4U);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
            (std::vector<std::string>{"--workdir", missing, "-e"}));
  EXPECT_EQ(lines_of(read("konsole.cwd")), std::vector<std::string>{std::filesystem::current_path().string()});
  EXPECT_FALSE(std::filesystem::exists(home_file("xterm.argv")));
}

TEST_F(WakeTerminal, ATerminalThatCannotBeStartedEndsTheLaunch) {
  // Installed and executable, but no program the system can run.
  std::ofstream(bin() + "/gnome-terminal") << "\x7f"
                                              "ELF not really";
  ::chmod((bin() + "/gnome-terminal").c_str(), 0755);
  stub("xterm");
  const auto launched = launch_in_terminal(recording_request(sandbox.home()));
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, TerminalLaunchError::Kind::other) << launched.error().message;
  EXPECT_FALSE(std::filesystem::exists(home_file("xterm.argv")));
}

TEST_F(WakeTerminal, ACommandHoldingANulByteIsRefusedBeforeAnyTerminal) {
  stub("xterm");
  auto request = recording_request(sandbox.home());
  request.args.push_back(std::string("a\0b", 3));
  const auto launched = launch_in_terminal(request);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().kind, TerminalLaunchError::Kind::other);
  EXPECT_FALSE(std::filesystem::exists(home_file("xterm.argv")));
}

}  // namespace
}  // namespace qm::tray::wake
