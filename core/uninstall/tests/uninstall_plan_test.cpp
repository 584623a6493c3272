// Uninstall plans per owner, with the items they keep.
#include "core/uninstall/uninstall_plan.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/base/fs/atomic_file.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/install/tests/install_fixture.hpp"
#include "core/uninstall/uninstall_inventory.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::InstallMachine;

// Adds to the install fixture a choice of the path the command seems to run from, and a text form
// of plan steps for comparison.
class UninstallPlanTest : public InstallMachine {
 protected:
  void SetUp() override {
    InstallMachine::SetUp();
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME"}) {
      // The tests look for skills in the default folders under the sandbox home, which these
      // variables could move elsewhere.
      sandbox.set_env(name, std::nullopt);
    }
  }
  // The old value is destroyed before the new one is made, so two settings of the running path
  // never overlap.
  void run_from(const std::string& path) {
    running_.reset();
    running_.emplace(path);
  }
  // A standalone install run from its own executable.
  void standalone_install() {
    // The layout comes first, then the record that describes it, and last the running path,
    // resolved from the executable just made. A plan for a standalone install is refused when the
    // running path is not the recorded one.
    make_standalone();
    store(user_record_path(), standalone_record());
    run_from(*resolve_fully(standalone_exe()));
  }
  // One line holds a step's kind, reason and path, so comparing the lists checks all three
  // together with the order.
  static std::vector<std::string> lines(const std::vector<UninstallStep>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(describe_uninstall_step(s));
    return out;
  }
};

TEST_F(UninstallPlanTest, StandaloneRunFromItsLayout) {
  standalone_install();
  // Leftovers of earlier updates: two rollback binaries and the sequence floor, which lies beside
  // the bin directory and not in it.
  sandbox.write("state/cli/bin/quillmesh.prev", "p1");
  sandbox.write("state/cli/bin/quillmesh.prev2", "p2");
  sandbox.write("state/cli/sequence.floor", "7\n");
  // The first argument asks for a purge, the second for the removal of a previous installation
  // instead of the active one.
  auto plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  const std::string bin = standalone_root() + "/bin/";
  EXPECT_EQ(lines(plan->program_targets),
            (std::vector<std::string>{"remove owner-recorded toolkit executable: " + bin + "quillmesh",
                                      "remove retained standalone rollback binary: " + bin + "quillmesh.prev",
                                      "remove retained standalone rollback binary: " + bin + "quillmesh.prev2",
                                      "remove standalone sequence floor: " + standalone_root() + "/sequence.floor"}));
  ASSERT_TRUE(plan->owner_record_step);
  EXPECT_EQ(plan->owner_record_step->kind, OwnerRecordStep::Kind::Remove);
  // The step carries the record's bytes as they were when the plan was made, not just its path.
  EXPECT_EQ(plan->owner_record_step->expected_bytes, sandbox.read("state/installation.json"));
  EXPECT_TRUE(plan->program_root_digest);
  EXPECT_TRUE(plan->delegated.empty());

  // The same record run from a copy elsewhere is refused.
  run_from(sandbox.path("run/bin/quillmesh"));
  auto refused = build_uninstall_plan(false, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("the active toolkit is " + standalone_record().executable_path +
                                          ", but this command is running from "))
      << refused.error();
}

TEST_F(UninstallPlanTest, PackageOwners) {
  // An rpm install whose program is in place hands its removal to the package manager.
  InstallationRecord rpm = package_record(InstallOwner::LinuxRpm);
  store(user_record_path(), rpm);
  run_from(rpm.executable_path);
  auto plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  // Program removal is only described here, as a command for the package manager. The plan has no
  // step for the owner record and no digest of the program directory, which the standalone plan
  // above does have.
  EXPECT_EQ(plan->delegated,
            std::vector<std::string>{"handoff program removal to linux-rpm owner: sudo dnf remove quill-mesh-tray"});
  EXPECT_FALSE(plan->owner_record_step);
  EXPECT_FALSE(plan->program_root_digest);
  EXPECT_FALSE(plan->program_already_absent);

  // A deb install whose package is gone already: nothing to hand off, the record goes.
  InstallationRecord deb = rpm;
  // Only the owner and the path differ from the rpm record, and nothing was ever created at that
  // path. The running path is still the rpm's, yet the plan is not refused: with the program
  // absent, the mismatch seen in the standalone test does not matter.
  deb.owner = InstallOwner::LinuxDeb;
  deb.executable_path = sandbox.path("pkg/usr/bin/gone/quillmesh");
  store(user_record_path(), deb);
  plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->program_already_absent);
  EXPECT_TRUE(plan->delegated.empty());
  ASSERT_TRUE(plan->owner_record_step);
  EXPECT_EQ(plan->owner_record_step->kind, OwnerRecordStep::Kind::Remove);
}

TEST_F(UninstallPlanTest, RefusedOwners) {
  // Starts from a valid AppImage record and changes each field that tells the owner, so that the
  // record agrees with itself and only the platform is wrong.
  InstallationRecord mac = appimage_record();
  mac.owner = InstallOwner::MacosApp;
  mac.update_mechanism = OwnerUpdateMechanism::AppOwnedUpdater;
  mac.executable_path = sandbox.path("Applications/Quillmesh.app/Contents/MacOS/quillmesh");
  mac.install_root = sandbox.path("Applications/Quillmesh.app");
  store(user_record_path(), mac);
  auto refused = build_uninstall_plan(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "installation owner macos-app is inconsistent with platform linux. Reinstall Quillmesh with the owner for "
            "this platform");

  // With no record at all the plan is refused as well, even though nothing contradicts anything:
  // the owner decides how the program is removed, and it is not guessed.
  fs::remove(user_record_path());
  refused = build_uninstall_plan(false, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Quillmesh cannot tell how it was installed on this computer (it has no installation record), so it "
      "removed nothing. 'quillmesh uninstall --purge' removes the coding tools' Quillmesh entries, skills and hooks "
      "together with Quillmesh's state; to disconnect the coding tools and keep that state, run 'quillmesh setup "
      "apply --clients none' while signed in, then 'quillmesh logout'");
}

TEST_F(UninstallPlanTest, PreviousOwnerModeWithoutAPreviousInstallation) {
  standalone_install();
  auto plan = build_uninstall_plan(false, true);
  ASSERT_TRUE(plan) << plan.error();
  // Having nothing to remove is a success with a line that says so, not an error. The active
  // standalone install stays out of the plan entirely.
  EXPECT_EQ(plan->preserved, std::vector<std::string>{"no inactive previous installation is recorded"});
  EXPECT_TRUE(plan->local_targets.empty());
  EXPECT_TRUE(plan->program_targets.empty());
  EXPECT_TRUE(plan->client_changes.empty());
  EXPECT_FALSE(plan->owner_record_step);
}

TEST_F(UninstallPlanTest, EditedBundleFileIsKeptUnlessPurged) {
  standalone_install();
  const std::string skill_dir = sandbox.home() + "/.claude/skills/quillmesh";
  // Installs the bundle with its exact texts, then changes one file. Matching text is what marks
  // the other files as still ours.
  for (const auto& file : builtin_skill_bundle())
    sandbox.write("home/.claude/skills/quillmesh/" + std::string(file.name), file.text);
  sandbox.write("home/.claude/skills/quillmesh/safety.md", "my own notes");
  auto plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_NE(std::find(plan->preserved.begin(), plan->preserved.end(),
                      "kept changed managed skill file " + skill_dir + "/safety.md"),
            plan->preserved.end());
  std::size_t skill_removals = 0;
  for (const auto& change : plan->client_changes.changes)
    skill_removals += change.label == "remove Quillmesh skill file";
  // One removal for each file left unedited: nine in the bundle less the edited one. The number
  // has to follow when the bundle gains or loses a file.
  EXPECT_EQ(skill_removals, 8U);

  // A purge takes the skill directory as a whole, so the edited file goes with it and no line may
  // claim that it was kept.
  auto purged = build_uninstall_plan(true, false);
  ASSERT_TRUE(purged) << purged.error();
  for (const auto& kept : purged->preserved) EXPECT_EQ(kept.find("managed skill file"), std::string::npos) << kept;
  const auto local = lines(purged->local_targets);
  EXPECT_NE(std::find(local.begin(), local.end(), "remove dedicated Quillmesh skill directory: " + skill_dir),
            local.end());
}

// The registry's copy of the product skill that the sync recorded goes with
// the uninstall, as the bundle would.
TEST_F(UninstallPlanTest, RecordedRegistryCopyOfTheProductSkillIsRemoved) {
  standalone_install();
  const std::string skill_dir = sandbox.home() + "/.claude/skills/quillmesh";
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "# From the registry\n");
  // The text written above is not that of the bundle, so without this record the file would look
  // like one the user had changed and would be kept.
  ASSERT_TRUE(record_registry_product_skill("claude", skill_dir, std::vector<std::string>{"SKILL.md"}, "9.9"));
  auto plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  for (const auto& kept : plan->preserved) EXPECT_EQ(kept.find(skill_dir), std::string::npos) << kept;
  // A change without an after text is a deletion.
  EXPECT_TRUE(std::any_of(plan->client_changes.changes.begin(), plan->client_changes.changes.end(),
                          [&](const PlannedFileChange& c) { return c.path == skill_dir + "/SKILL.md" && !c.after; }));
}

TEST_F(UninstallPlanTest, PurgeTakesStateDirectoriesWholeAndCollapsesThemInTheInventory) {
  standalone_install();
  sandbox.write("home/.claude/skills/notes/SKILL.md", "a");
  // A provenance record inside the state directory lists a skill file outside it. The plan has to
  // read the record for the file's path, although the record itself goes with its directory.
  sandbox.write("state/skills/notes.claude.provenance", "{\"slug\": \"notes\", \"client\": \"claude\", \"root\": \"" +
                                                            sandbox.home() +
                                                            "/.claude/skills/notes\", \"files\": \"SKILL.md\"}\n");
  // One mebibyte, large enough to matter if plans held the contents of state files.
  sandbox.write("state/logs/autoupdate.log", std::string(1 << 20, 'x'));
  sandbox.write("state/environments.json", "{}");
  auto plan = build_uninstall_plan(true, false);
  ASSERT_TRUE(plan) << plan.error();
  const auto local = lines(plan->local_targets);
  const std::string state = sandbox.state_dir();
  // The record's step inside `skills` gave way to the directory as one tree.
  EXPECT_NE(std::find(local.begin(), local.end(), "remove user state requested by --purge: " + state + "/skills"),
            local.end());
  EXPECT_EQ(std::find(local.begin(), local.end(),
                      "remove managed skill provenance: " + state + "/skills/notes.claude.provenance"),
            local.end());
  EXPECT_NE(
      std::find(local.begin(), local.end(),
                "remove provenance-listed managed skill file: " + sandbox.home() + "/.claude/skills/notes/SKILL.md"),
      local.end());
  // For state files the expected bytes stay empty, so these steps are not tied to a particular
  // content.
  for (const auto& step : plan->local_targets) {
    // State-owned files are not held in memory.
    if (const auto* file = std::get_if<RemoveFileStep>(&step); file && is_state_owned_path(file->path)) {
      EXPECT_TRUE(file->expected.empty()) << file->path;
    }
  }

  const auto items = build_uninstall_inventory(*plan, {});
  std::size_t state_items = 0;
  for (const auto& item : items) state_items += item.target == "remove owned entries under " + state;
  // The plan has several steps below the state directory; the inventory shows them as one item.
  EXPECT_EQ(state_items, 1U);
  EXPECT_EQ(items.front().classification, "os_owner_removable");
  EXPECT_EQ(items.front().label, "The quillmesh terminal command files");
  EXPECT_EQ(items.back().classification, "unrelated");
}

// Client setup's folders: what login's setup made for Codex's skills goes with
// the uninstall once emptied, and nothing else does.
class CreatedFolderRemovalTest : public UninstallPlanTest {
 protected:
  // The source of folder roots is set before any client file is written, because folders are
  // recorded while the files are being committed. The standalone install gives the plan an owner
  // to work with.
  void SetUp() override {
    UninstallPlanTest::SetUp();
    set_client_folder_roots_source(&client_folder_roots);
    standalone_install();
  }
  // The source outlives the fixture, so it is put back for the tests that follow.
  void TearDown() override { set_client_folder_roots_source(nullptr); }

  std::string home(std::string_view relative) const { return sandbox.home() + "/" + std::string(relative); }

  // Writes the built-in skill bundle for Codex as client setup does.
  void set_up_codex_skill() {
    // Committing these changes also makes the missing parent folders and records them, which
    // writing the files through the sandbox would not do.
    std::vector<PlannedFileChange> changes;
    for (const BundleFile& file : builtin_skill_bundle()) {
      PlannedFileChange change;
      change.path = home(".agents/skills/quillmesh/" + std::string(file.name));
      change.label = "install Quillmesh skill file";
      change.after = std::string(file.text);
      change.action = ChangeAction::create;
      changes.push_back(std::move(change));
    }
    ASSERT_TRUE(commit_planned_file_changes(changes));
  }

  // Runs the terminal uninstall's removals in its order: the client edits,
  // then the local targets.
  void uninstall(const UninstallPlan& plan) {
    // The files must go first, because the folder steps remove a folder only if it is empty.
    // Program files and the owner record are left alone, so another plan can be built afterwards
    // in the same sandbox.
    ASSERT_TRUE(commit_planned_file_changes(plan.client_changes.changes));
    for (const auto& step : plan.local_targets) {
      auto applied = apply_uninstall_step(step);
      EXPECT_TRUE(applied) << describe_uninstall_step(step) << ": " << applied.error();
    }
  }
};

TEST_F(CreatedFolderRemovalTest, ThePlanNamesTheRecordedFoldersInnermostFirstAndOnce) {
  set_up_codex_skill();
  auto plan = build_uninstall_plan(false, false);
  ASSERT_TRUE(plan) << plan.error();
  std::vector<std::string> folder_lines;
  for (const auto& line : lines(plan->local_targets)) {
    if (line.find(home(".agents")) != std::string::npos) folder_lines.push_back(line);
  }
  // Each folder can be empty only after the one inside it has gone, hence the order. The skill's
  // own folder appears once, as a skill directory, and not again as a folder made by setup.
  EXPECT_EQ(folder_lines, (std::vector<std::string>{
                              "remove managed client skill directory if empty: " + home(".agents/skills/quillmesh"),
                              "remove folder client setup made if empty: " + home(".agents/skills"),
                              "remove folder client setup made if empty: " + home(".agents"),
                          }));
  const auto items = build_uninstall_inventory(*plan, {});
  const auto item =
      std::find_if(items.begin(), items.end(), [&](const InventoryItem& i) { return i.path == home(".agents"); });
  ASSERT_NE(item, items.end());
  EXPECT_EQ(item->label, "A folder Quillmesh made for a coding tool, once it is empty");
  EXPECT_EQ(item->classification, "cli_removable");

  uninstall(*plan);
  EXPECT_FALSE(fs::exists(home(".agents")));
  // The home directory is a parent of the removed folders but is not ours to remove.
  EXPECT_TRUE(fs::is_directory(sandbox.home()));
  // The record keeps only the folders that stayed: none.
  ASSERT_TRUE(forget_removed_folders(created_folder_record_path()));
  EXPECT_FALSE(fs::exists(created_folder_record_path()));
}

TEST_F(CreatedFolderRemovalTest, TheFreshInstallResetTakesThemToo) {
  // Made before setup and never recorded, so it has to stay even when it ends up empty.
  fs::create_directory(home(".openclaw"));
  set_up_codex_skill();
  sandbox.write("home/.openclaw/workspace/AGENTS.md", "");
  // The workspace came from a plain sandbox write, so it is entered in the record by hand. Its
  // file is deleted afterwards, which leaves a recorded, empty folder.
  ASSERT_TRUE(record_created_folders(created_folder_record_path(),
                                     std::vector<std::string>{home(".openclaw/workspace")}, sandbox.home(),
                                     client_folder_roots()));
  fs::remove(home(".openclaw/workspace/AGENTS.md"));
  // This plan comes from a different builder than the uninstall's, yet must hold the same folder
  // steps.
  auto plan = build_desktop_reset_plan(std::nullopt);
  ASSERT_TRUE(plan) << plan.error();
  uninstall(*plan);
  EXPECT_FALSE(fs::exists(home(".agents")));
  EXPECT_FALSE(fs::exists(home(".openclaw/workspace")));
  EXPECT_TRUE(fs::is_directory(home(".openclaw")));
}

TEST_F(CreatedFolderRemovalTest, OnlyAnEmptyFolderOfOursGoes) {
  // Both hooks run around the setup of the Codex skill; kept and gone are paths relative to home,
  // looked at after the uninstall.
  struct Case {
    const char* name;
    std::function<void()> before_setup;
    std::function<void()> after_setup;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const auto write = [&](const std::string& relative) { sandbox.write("home/" + relative, "the user's\n"); };
  // Without the record the skill's own folder still goes, since its step comes from the managed
  // skill, while the parent folders stay because nothing shows who made them. A folder that holds
  // a user's file stays too, and so does each folder above it.
  const Case cases[] = {
      {"made by client setup and emptied", [] {}, [] {}, {}, {".agents"}},
      {"existed before setup", [&] { fs::create_directory(home(".agents")); }, [] {}, {".agents"}, {".agents/skills"}},
      {"holds a file of the user's",
       [] {},
       [&] { write(".agents/notes.md"); },
       {".agents/notes.md"},
       {".agents/skills"}},
      {"no record, as after an older install",
       [] {},
       [&] { fs::remove(created_folder_record_path()); },
       {".agents/skills"},
       {".agents/skills/quillmesh"}},
      {"a link now in place of a recorded folder",
       [] {},
       [&] {
         // The recorded path now leads to an empty folder of the user's. A check that followed the
         // link would find it empty and remove something setup never made.
         fs::remove_all(home(".agents/skills"));
         fs::create_directories(home("elsewhere/empty"));
         fs::create_directory_symlink(home("elsewhere/empty"), home(".agents/skills"));
       },
       {".agents/skills", "elsewhere/empty"},
       {}},
      {"a link on the way to a recorded folder",
       [] {},
       [&] {
         // The user moved the folder and left a link: what lies behind it is not walked into.
         ASSERT_TRUE(rename_file(home(".agents"), home("elsewhere")));
         // The recorded path still resolves through this link, and the skills folder behind it is
         // one that setup made. It stays all the same, since the way to it is no longer a plain
         // folder.
         fs::create_directory_symlink(home("elsewhere"), home(".agents"));
       },
       {".agents", "elsewhere/skills"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts without folders and without a record; a record left by the round before
    // would claim folders that this one makes itself.
    fs::remove_all(home(".agents"));
    fs::remove_all(home("elsewhere"));
    fs::remove(created_folder_record_path());
    c.before_setup();
    set_up_codex_skill();
    c.after_setup();
    auto plan = build_uninstall_plan(false, false);
    ASSERT_TRUE(plan) << plan.error();
    uninstall(*plan);
    // The status of the entry itself is taken, so a link counts as kept whatever it leads to, and
    // a dangling link would not pass for gone.
    for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(home(path)))) << "kept " << path;
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(home(path)))) << "gone " << path;
  }
}

}  // namespace
}  // namespace qm
