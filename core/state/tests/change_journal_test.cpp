// Tests of the change journals: their names, their writer's identity, and
// when a journal counts as left by a gone writer.
#include "core/state/change_journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class ChangeJournal : public testing::SandboxTest {
 protected:
  // A journal of `kind` in the state directory naming `pid` and `started`.
  std::string lay(std::string_view kind, pid_t pid, unsigned long long started) {
    const std::string name = "." + std::string(kind) + "." + std::to_string(pid) + ".json";
    sandbox.write("state/" + name,
                  nlohmann::json{{"schema", 1}, {"pid", pid}, {"started", started}, {"command", "x"}}.dump());
    return name;
  }
  // A pid no process can have: above the system's largest.
  static pid_t impossible_pid() {
    long max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> max;
    return static_cast<pid_t>(max + 1);
  }
};

TEST_F(ChangeJournal, NamesCarryTheKindAndThePid) {
  struct Case {
    std::string_view name;
    pid_t pid;
  };
  for (const Case& c :
       {Case{".skills-change.42.json", 42}, Case{".skills-change.0.json", 0}, Case{"skills-change.42.json", 0},
        Case{".skills-change.42", 0}, Case{".skills-change.4x2.json", 0}, Case{".skills-change..json", 0},
        Case{".skills-changes.42.json", 0}, Case{".workspace-change.42.json", 0},
        Case{".skills-change.99999999999999999999.json", 0}}) {
    EXPECT_EQ(change_journal_pid(c.name, "skills-change"), c.pid) << c.name;
  }
  const std::string path = change_journal_path(sandbox.state_dir(), "skills-change");
  EXPECT_EQ(change_journal_pid(path.substr(path.rfind('/') + 1), "skills-change"), ::getpid());
}

// The journal is on disk with its writer before the call returns, and reads
// back with what the caller gave it.
TEST_F(ChangeJournal, WritesTheWriterWithTheBody) {
  const std::string path = change_journal_path(sandbox.state_dir(), "kind");
  ASSERT_TRUE(write_change_journal(path, json::Object{{"command", "skills sync"}, {"committed", false}}));
  const auto parsed = nlohmann::json::parse(sandbox.read("state/.kind." + std::to_string(::getpid()) + ".json"));
  EXPECT_EQ(parsed["pid"], ::getpid());
  EXPECT_EQ(parsed["started"], *process_start_ticks(::getpid()));
  EXPECT_EQ(parsed["command"], "skills sync");
  const auto read = read_change_journal(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->writer.pid, ::getpid());
  EXPECT_EQ(read->writer.started, *process_start_ticks(::getpid()));
  EXPECT_FALSE(journal_writer_gone(read->writer));
  ASSERT_TRUE(remove_change_journal(path));
  EXPECT_FALSE(read_change_journal(path));
  EXPECT_TRUE(remove_change_journal(path)) << "a journal already gone counts as removed";
}

// A journal is left by a gone writer when no process has its pid, or when
// the process that has the pid now started at another time (the pid was
// reused); this process's own journal, and one whose writer could not read
// its start time while its pid lives, are not.
TEST_F(ChangeJournal, AReusedPidDoesNotHideAGoneWriter) {
  const unsigned long long started = *process_start_ticks(::getpid());
  struct Case {
    const char* what;
    pid_t pid;
    unsigned long long started;
    bool left;
  };
  for (const Case& c : {Case{"this process", ::getpid(), started, false},
                        Case{"this pid, started at another time", ::getpid(), started + 1, true},
                        Case{"a pid no process has", impossible_pid(), started, true},
                        Case{"this pid, no start time known", ::getpid(), 0, false}}) {
    const std::string name = lay("skills-change", c.pid, c.started);
    EXPECT_EQ(change_journal_left(sandbox.state_dir(), name, "skills-change"), c.left) << c.what;
    EXPECT_FALSE(change_journal_left(sandbox.state_dir(), name, "workspace-change")) << c.what;
    const auto listed = left_change_journals(sandbox.state_dir(), "skills-change");
    EXPECT_EQ(listed.size(), c.left ? 1U : 0U) << c.what;
    std::filesystem::remove(sandbox.path("state/" + name));
  }
  // A cut journal is judged by its name alone.
  sandbox.write("state/.skills-change." + std::to_string(impossible_pid()) + ".json", "{\"pid\":");
  EXPECT_EQ(left_change_journals(sandbox.state_dir(), "skills-change").size(), 1U);
  EXPECT_TRUE(left_change_journals(sandbox.path("missing"), "skills-change").empty());
}

// The recovery of a gone writer's journal removes what that writer's atomic
// writes left in a folder, and nothing of a writer that lives (another
// process with the pid) nor any file that is not a writer's temporary.
TEST_F(ChangeJournal, RemovesOnlyTheTemporariesOfAGoneWriter) {
  const auto temporaries_of = [](pid_t pid) {
    const std::string p = std::to_string(pid);
    return std::vector<std::string>{"config.toml.qm.tmp." + p, ".config.toml.qm.tmp." + p + ".1",
                                    ".config.toml.qm.keep." + p + ".2"};
  };
  struct Case {
    const char* what;
    pid_t pid;
    bool removed;
  };
  for (const Case& c : {Case{"a pid no process has", impossible_pid(), true},
                        Case{"this process, whose journal it recovers", ::getpid(), true},
                        Case{"a live process", ::getppid(), false}}) {
    for (const std::string& name : temporaries_of(c.pid)) sandbox.write("state/" + name, "x");
    sandbox.write("state/config.toml", "kept");
    sandbox.write("state/.config.toml.qm.original." + std::to_string(c.pid), "the user's");
    remove_journal_writer_temporaries(sandbox.state_dir(), c.pid);
    for (const std::string& name : temporaries_of(c.pid)) {
      EXPECT_EQ(std::filesystem::exists(sandbox.path("state/" + name)), !c.removed) << c.what << ": " << name;
      std::filesystem::remove(sandbox.path("state/" + name));
    }
    EXPECT_EQ(sandbox.read("state/config.toml"), "kept") << c.what;
    EXPECT_TRUE(std::filesystem::exists(sandbox.path("state/.config.toml.qm.original." + std::to_string(c.pid))))
        << c.what;
  }
  remove_journal_writer_temporaries(sandbox.path("missing"), impossible_pid());
}

}  // namespace
}  // namespace qm
