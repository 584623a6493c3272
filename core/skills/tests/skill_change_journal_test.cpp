// Tests of the recovery of the skills commands' journaled changes: a sync
// cut at each point of its folder swap is undone (or, past its commit
// point, finished), the records follow the folders, Codex's list follows the
// provenance records, and a folder someone changed since stays.
#include "core/skills/skill_change_journal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/state/change_journal.hpp"
#include "testing/sandbox.hpp"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

const Files kOld{{"SKILL.md", "old bundle\n"}};
const Files kNew{{"SKILL.md", "# From the registry\n"}, {"rooms/agent-rooms.md", "rooms\n"}};

Files digests(const Files& files) {
  Files out;
  for (const auto& [name, text] : files) out[name] = sha256_digest_hex(text);
  return out;
}

class SkillChangeRecovery : public testing::SandboxTest {
 protected:
  std::string dir() const { return sandbox.path("home/.claude/skills/quillmesh"); }
  std::string staged() const { return sandbox.path("home/.claude/skills/.quillmesh.qm-new." + pid()); }
  std::string retired() const { return sandbox.path("home/.claude/skills/.quillmesh.qm-old." + pid()); }
  std::string record_path() const { return sandbox.path("state/product-skill.json"); }
  static std::string pid() { return std::to_string(::getpid()); }
  std::string journal_path() const { return sandbox.path("state/.skills-change." + pid() + ".json"); }

  void put(const std::string& folder, const Files& files) const {
    for (const auto& [name, text] : files)
      sandbox.write(fs::path(folder).lexically_relative(sandbox.root()).string() + "/" + name, text);
  }
  Files held(const std::string& folder) const {
    Files out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file())
        out[entry.path().lexically_relative(folder).string()] =
            sandbox.read(entry.path().lexically_relative(sandbox.root()).string());
    }
    return out;
  }
  json::Object entry(const Files& files, std::string_view version) const {
    return product_skill_entry(dir(), version, digests(files));
  }
  // The record's entry of Claude, read with an independent parser.
  nlohmann::json recorded() const {
    const auto record = nlohmann::json::parse(sandbox.read("state/product-skill.json"));
    return record["copies"].contains("claude") ? record["copies"]["claude"] : nlohmann::json();
  }
  nlohmann::json as_json(const json::Object& object) const {
    return nlohmann::json::parse(json::write_compact(json::Value(object)));
  }
  // The journal a sync of this pid wrote, as if another process that had
  // the pid before had written it: its writer is gone.
  void lay_journal(nlohmann::ordered_json body) const {
    body["schema"] = 1;
    body["pid"] = ::getpid();
    body["started"] = *process_start_ticks(::getpid()) + 1;
    sandbox.write("state/.skills-change." + pid() + ".json", body.dump());
  }
  nlohmann::ordered_json sync_journal(bool committed, bool previous, bool had_record) const {
    nlohmann::ordered_json files;
    for (const auto& [name, digest] : digests(kNew)) files[name] = digest;
    nlohmann::ordered_json before = nullptr;
    if (had_record) before = nlohmann::ordered_json::parse(json::write_compact(json::Value(entry(kOld, "1.0"))));
    return {{"command", "skills sync"},
            {"committed", committed},
            {"copy", {{"version", "2.0"}, {"files", files}}},
            {"swaps", {{{"dir", dir()}, {"staged", staged()}, {"retired", retired()}, {"previous", previous}}}},
            {"records", {{{"client", "claude"}, {"dir", dir()}, {"before", before}}}},
            {"codex_list", false}};
  }
  std::vector<std::string> hidden_folders() const {
    std::vector<std::string> found;
    for (const auto& item : fs::directory_iterator(sandbox.path("home/.claude/skills"))) {
      if (item.path().filename().string().starts_with(".")) found.push_back(item.path().filename().string());
    }
    return found;
  }
};

// A sync killed at each point of its swap is undone: the earlier folder and
// its record are back; past the commit mark it is finished. Either way the
// folder is there and nothing hidden is left beside it.
TEST_F(SkillChangeRecovery, ASwapCutAnywhereEndsWithTheFolderAndItsRecord) {
  struct Case {
    const char* point;
    bool committed;
    std::function<void()> lay;
    bool new_copy;  // the folder ends with the new copy
  };
  const std::vector<Case> cases = {
      {"journal written", false, [] {}, false},
      {"copy staged", false, [&] { put(staged(), kNew); }, false},
      {"staged copy recorded", false,
       [&] {
         put(staged(), kNew);
         ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
       },
       false},
      {"folder moved aside", false,
       [&] {
         put(staged(), kNew);
         ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
         ASSERT_TRUE(rename_file(dir(), retired()));
       },
       false},
      {"copy in place", false,
       [&] {
         ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
         ASSERT_TRUE(rename_file(dir(), retired()));
         put(dir(), kNew);
       },
       false},
      {"commit marked, folder aside still there", true,
       [&] {
         ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
         ASSERT_TRUE(rename_file(dir(), retired()));
         put(dir(), kNew);
       },
       true},
      {"commit marked, folder aside half removed", true,
       [&] {
         ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
         put(retired(), {{"rest.md", "x\n"}});
         fs::remove_all(dir());
         put(dir(), kNew);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    fs::remove_all(sandbox.path("home/.claude"));
    put(dir(), kOld);
    ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kOld, "1.0")));
    lay_journal(sync_journal(c.committed, true, true));
    c.lay();
    ASSERT_TRUE(is_interrupted_skill_change(sandbox.state_dir(), ".skills-change." + pid() + ".json"));

    EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
    EXPECT_EQ(held(dir()), c.new_copy ? kNew : kOld);
    EXPECT_EQ(recorded(), as_json(c.new_copy ? entry(kNew, "2.0") : entry(kOld, "1.0")));
    EXPECT_EQ(hidden_folders(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(journal_path()));
    // Nothing is left for the next command.
    EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
    EXPECT_EQ(held(dir()), c.new_copy ? kNew : kOld);
  }
}

// Where the sync found no folder, the undo takes the copy it put in place
// away again, and with it the record's entry.
TEST_F(SkillChangeRecovery, AFolderTheSyncMadeGoesWithTheUndo) {
  lay_journal(sync_journal(false, false, false));
  put(dir(), kNew);
  ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
  EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(recorded(), nlohmann::json());
  EXPECT_EQ(hidden_folders(), std::vector<std::string>{});
}

// A folder someone changed after the swap is neither taken nor replaced: it
// stays, is named once, and the folder moved aside goes.
TEST_F(SkillChangeRecovery, AFolderChangedSinceStaysAndIsNamed) {
  put(retired(), kOld);
  put(dir(), {{"SKILL.md", "# my own notes\n"}});
  ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", entry(kNew, "2.0")));
  lay_journal(sync_journal(false, true, true));
  (void)take_recovery_notes();
  EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_EQ(take_recovery_notes(),
            std::vector<std::string>{"left " + dir() +
                                     " as it is: it changed after an interrupted 'quillmesh skills sync' wrote it"});
  EXPECT_EQ(held(dir()), (Files{{"SKILL.md", "# my own notes\n"}}));
  EXPECT_EQ(hidden_folders(), std::vector<std::string>{});
  // The record no longer names a copy the folder does not hold.
  EXPECT_NE(recorded(), as_json(entry(kNew, "2.0")));
}

// A sync that wrote the built-in bundle over a registry copy and dropped its
// record: the bundle's commits are undone by their own journals, and the
// record comes back with the registry copy.
TEST_F(SkillChangeRecovery, TheRecordComesBackWithTheCopyItNames) {
  put(dir(), kOld);
  nlohmann::ordered_json body = sync_journal(false, true, true);
  body.erase("copy");
  body["swaps"] = nlohmann::json::array();
  lay_journal(body);
  ASSERT_TRUE(put_product_skill_entry(record_path(), "claude", std::nullopt));
  EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_EQ(recorded(), as_json(entry(kOld, "1.0")));
}

// An install killed between the provenance record and Codex's list: the next
// command writes the list from the records, and the temporary the dead
// writer left beside the records goes.
TEST_F(SkillChangeRecovery, CodexsListFollowsTheRecords) {
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp"})");
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"codex"}));
  sandbox.write("state/skills/team-notes.codex.provenance", R"({"version":"1.2"})");
  const std::string temporary = "state/skills/.team-notes.codex.provenance.qm.tmp." + pid() + ".3";
  sandbox.write(temporary, "{");
  sandbox.write("home/.codex/AGENTS.md", "# My notes\n");
  lay_journal({{"command", "skills install"},
               {"committed", false},
               {"swaps", nlohmann::json::array()},
               {"records", nlohmann::json::array()},
               {"codex_list", true}});
  EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
  const std::string agents = sandbox.read("home/.codex/AGENTS.md");
  EXPECT_TRUE(agents.starts_with("# My notes\n")) << agents;
  EXPECT_NE(agents.find("- `team-notes` (version 1.2)"), std::string::npos) << agents;
  EXPECT_FALSE(fs::exists(sandbox.path(temporary)));
  EXPECT_FALSE(fs::exists(journal_path()));
}

// The journal of a command still running is its own: nothing is touched.
TEST_F(SkillChangeRecovery, ALiveWritersChangeIsLeftToIt) {
  put(retired(), kOld);
  put(dir(), kNew);
  nlohmann::ordered_json body = sync_journal(false, true, true);
  body["schema"] = 1;
  body["pid"] = ::getpid();
  body["started"] = *process_start_ticks(::getpid());
  sandbox.write("state/.skills-change." + pid() + ".json", body.dump());
  EXPECT_FALSE(is_interrupted_skill_change(sandbox.state_dir(), ".skills-change." + pid() + ".json"));
  EXPECT_EQ(recover_interrupted_skill_changes(sandbox.state_dir()), std::nullopt);
  EXPECT_EQ(held(dir()), kNew);
  EXPECT_EQ(held(retired()), kOld);
  EXPECT_TRUE(fs::exists(journal_path()));
}

// The writer's own end: the journal says the change is whole, then the
// folder moved aside goes, then the journal.
TEST_F(SkillChangeRecovery, TheCommitTakesTheFolderMovedAside) {
  put(retired(), kOld);
  put(dir(), kNew);
  SkillChangePlan plan;
  plan.command = "skills sync";
  plan.copy_version = "2.0";
  plan.copy_files = digests(kNew);
  plan.swaps.push_back({dir(), staged(), retired(), true});
  auto change = SkillChange::begin(plan);
  ASSERT_TRUE(change) << change.error().to_string();
  const auto journal = nlohmann::json::parse(sandbox.read("state/.skills-change." + pid() + ".json"));
  EXPECT_EQ(journal["committed"], false);
  EXPECT_EQ(journal["swaps"][0]["retired"], retired());
  ASSERT_TRUE((*change)->commit());
  EXPECT_EQ(held(dir()), kNew);
  EXPECT_EQ(hidden_folders(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(SkillChangeRecovery, ContentDigestsAreOfTheFilesAsWritten) {
  const std::string content =
      "qm-skill-content 1\nversion: 2\nfiles: 2\n>>>QM-FILE SKILL.md\n# A\n<<<QM-FILE\n>>>QM-FILE e.md\n<<<QM-FILE\n";
  EXPECT_EQ(skill_content_digests(content),
            (Files{{"SKILL.md", sha256_digest_hex("# A\n")}, {"e.md", sha256_digest_hex("")}}));
  EXPECT_EQ(skill_content_digests("qm-skill-content 1\n>>>QM-FILE ../x\n<<<QM-FILE\n"), std::nullopt);
}

}  // namespace
}  // namespace qm::skills
