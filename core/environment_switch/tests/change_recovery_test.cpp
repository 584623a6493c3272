#include "core/environment_switch/change_recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Puts `bytes` at `path` without the atomic writer, whose sweep would take
// the names of a gone writer that the test plants.
void plant(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

pid_t gone_pid() {
  long max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max", 64)) max = std::strtol(text->c_str(), nullptr, 10);
  return static_cast<pid_t>(max + 1);
}

class ChangeRecovery : public qm::testing::SandboxTest {
 protected:
  ChangeRecovery() { qm::testing::use_default_tool_homes(sandbox); }
  std::string state(const std::string& relative) const { return sandbox.state_dir() + "/" + relative; }

  // A commit journal named for `pid` that says its writer is `process`
  // (nothing: a journal of an older writer) and that it created `made`
  // with the bytes `made` holds now.
  std::string plant_journal(pid_t pid, int n, const std::optional<std::string>& process, const std::string& made) {
    const std::string journal = state(fmt::format(".commit.{}.{}.json", pid, n));
    const std::string who = process ? fmt::format("\"process\":\"{}\",", *process) : std::string();
    plant(journal, fmt::format("{{\"schema\":2,{}\"command\":\"quillmesh env use\",\"changes\":[{{\"path\":\"{}\","
                               "\"existed\":false,\"sha256\":\"{}\"}}],\"folders\":[],\"modes_record\":\"\","
                               "\"modes_before\":null}}\n",
                               who, made, sha256_digest_hex(*read_file(made))));
    return journal;
  }
};

TEST(RecoveredChangeNote, SaysWhatWasUndoneAndNamesEachFileLeft) {
  struct Case {
    RecoveredChange change;
    std::string note;
  };
  const Case cases[] = {
      {{.command = "quillmesh setup apply", .undone = false}, ""},
      {{.command = "quillmesh setup apply", .undone = true},
       "the interrupted 'quillmesh setup apply' was undone: every file it had changed is as it was before"},
      {{.command = "", .undone = true, .left = {"/h/.claude.json"}},
       "an interrupted quillmesh command was undone, except in /h/.claude.json, which another program changed since "
       "and which is kept as it is; run 'quillmesh setup apply --clients claude' to bring it in line with the rest"},
      {{.command = "quillmesh env use", .undone = true, .left = {"/h/a", "/h/b", "/h/c"}},
       "the interrupted 'quillmesh env use' was undone, except in /h/a, /h/b and /h/c, which another program changed "
       "since and which are kept as they are; run 'quillmesh setup apply --clients claude' to bring them in line with "
       "the rest"},
      {{.command = "quillmesh logout", .finished = "the interrupted 'quillmesh logout' was finished"},
       "the interrupted 'quillmesh logout' was finished"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recovered_change_note(c.change, "quillmesh setup apply --clients claude"), c.note);
}

// The command that sets a kept file right: signed in, setup with the
// recorded choice of tools (or none); signed out, where setup refuses, a
// sign-in with the tools whose files were kept.
TEST_F(ChangeRecovery, TheRepairIsACommandThatWorksSignedInOrOut) {
  const std::vector<std::string> left = {sandbox.home() + "/.claude.json", sandbox.home() + "/.codex/AGENTS.md"};
  EXPECT_EQ(repair_command(left), "quillmesh login --install-clients claude,codex");
  EXPECT_EQ(repair_command({}), "quillmesh login");
  sandbox.write("state/oauth.json", "{\"access_token\": \"a\"}\n");
  EXPECT_EQ(repair_command(left), "quillmesh setup apply --clients none");
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(repair_command(left), "quillmesh setup apply --clients claude,codex");
}

// One listing finds the journals of gone writers, also one whose pid now
// names a live process that started at another time (a reboot's pid reuse),
// and leaves those of live writers; what gone writers left in the state
// directory's folders and a lock folder of a gone holder go; a live
// writer's temporaries stay.
TEST_F(ChangeRecovery, EveryGoneWritersJournalIsRecoveredAndItsLeftoversSwept) {
  const pid_t gone = gone_pid();
  const pid_t parent = ::getppid();
  const auto parent_seen = sight_process(parent);
  ASSERT_TRUE(parent_seen.has_value());
  const std::string by_gone = sandbox.write("home/.grok/a.toml", "a\n");
  const std::string by_reused_pid = sandbox.write("home/.grok/b.toml", "b\n");
  const std::string by_live = sandbox.write("home/.grok/c.toml", "c\n");
  const std::string by_old_live = sandbox.write("home/.grok/d.toml", "d\n");
  const std::string journal_gone = plant_journal(gone, 1, std::nullopt, by_gone);
  const std::string journal_reused = plant_journal(
      parent, 2, fmt::format("process {} started {}", parent, parent_seen->start_ticks + 1), by_reused_pid);
  const std::string journal_live = plant_journal(parent, 3, process_identity_line(parent), by_live);
  const std::string journal_old_live = plant_journal(parent, 4, std::nullopt, by_old_live);
  const std::vector<std::string> swept = {
      state(fmt::format("tray/.environment-switch.json.qm.tmp.{}.2", gone)),
      state(fmt::format("workspaces/legacy--acme/.workspace-identity.json.qm.tmp.{}.4", gone)),
      state(fmt::format("envs/team/.oauth.json.qm.tmp.{}.1", gone)),
      state(fmt::format("skills/team-notes.codex.qm.tmp.{}", gone)),
      state(fmt::format("environments.json.qm.tmp.{}", gone)),
  };
  for (const std::string& path : swept) plant(path, "{}\n");
  const std::string own = state(fmt::format("tray/.x.json.qm.tmp.{}.9", ::getpid()));
  plant(own, "{}\n");
  plant(state(".oauth-refresh.lock/owner"), fmt::format("{}\n", gone));

  const ChangeRecoveryReport report = recover_interrupted_changes();
  ASSERT_FALSE(report.refusal) << *report.refusal;
  EXPECT_EQ(report.notes.size(), 2U);
  EXPECT_FALSE(fs::exists(by_gone));
  EXPECT_FALSE(fs::exists(by_reused_pid));
  EXPECT_FALSE(fs::exists(journal_gone));
  EXPECT_FALSE(fs::exists(journal_reused));
  EXPECT_TRUE(fs::exists(by_live));
  EXPECT_TRUE(fs::exists(journal_live));
  EXPECT_TRUE(fs::exists(by_old_live));
  EXPECT_TRUE(fs::exists(journal_old_live));
  for (const std::string& path : swept) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(state(".oauth-refresh.lock")));
  EXPECT_FALSE(fs::exists(state(".tool-choice.lock")));

  // Nothing left to do: nothing said.
  fs::remove(journal_live);
  fs::remove(journal_old_live);
  const ChangeRecoveryReport again = recover_interrupted_changes();
  EXPECT_TRUE(again.notes.empty());
  EXPECT_FALSE(again.refusal);
}

// A journal that cannot be undone stops the command with a line that says
// so and keeps the journal for the next try.
TEST_F(ChangeRecovery, AJournalThatCannotBeUndoneRefusesAndStays) {
  const std::string made = sandbox.write("home/.grok/a.toml", "a\n");
  const std::string journal = plant_journal(gone_pid(), 1, std::nullopt, made);
  // The file's folder is a file now: it cannot be listed for what the gone
  // commit left beside it.
  fs::remove_all(sandbox.path("home/.grok"));
  plant(sandbox.path("home/.grok"), "not a folder\n");

  const ChangeRecoveryReport report = recover_interrupted_changes();
  ASSERT_TRUE(report.refusal.has_value());
  EXPECT_NE(report.refusal->find("could not be undone"), std::string::npos) << *report.refusal;
  EXPECT_TRUE(fs::exists(journal));
  // The next command meets the same refusal, never a half state.
  EXPECT_TRUE(recover_interrupted_changes().refusal.has_value());
}

}  // namespace
}  // namespace qm
