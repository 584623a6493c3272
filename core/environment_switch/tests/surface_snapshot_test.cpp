#include "core/environment_switch/surface_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/background_removal.hpp"
#include "core/clients/edit/change_writes.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/kept_file_modes.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> snapshot_dirs(const std::string& state_dir) {
  std::vector<std::string> out;
  if (!fs::exists(state_dir)) return out;
  for (const auto& item : fs::directory_iterator(state_dir)) {
    if (item.path().filename().string().starts_with(".tx.")) out.push_back(item.path().filename().string());
  }
  return out;
}

class SurfaceSnapshot : public qm::testing::SandboxTest {
 protected:
  SurfaceSnapshot() { qm::testing::use_default_tool_homes(sandbox); }
  std::string home(const std::string& relative) const { return sandbox.home() + "/" + relative; }
  std::string state(const std::string& relative) const { return sandbox.state_dir() + "/" + relative; }
};

TEST_F(SurfaceSnapshot, StandardSurfacesCoverTheSixTools) {
  const std::string s = sandbox.state_dir();
  EXPECT_EQ(standard_surface_paths(s),
            (std::vector<std::string>{s + "/manifest.json", s + "/oauth.json", s + "/active", home(".claude.json"),
                                      home(".claude/CLAUDE.md"), home(".codex/config.toml"), home(".codex/AGENTS.md"),
                                      home(".grok/config.toml"), home(".grok/AGENTS.md"),
                                      home(".config/opencode/opencode.json"), home(".config/opencode/AGENTS.md"),
                                      home(".hermes/config.yaml"), home(".hermes/SOUL.md"), home(".hermes/.env"),
                                      home(".openclaw/openclaw.json"), home(".openclaw/workspace/AGENTS.md")}));
}

TEST_F(SurfaceSnapshot, RoundTripPutsEveryToolBackExactly) {
  qm::testing::write_six_tool_home(sandbox);
  const auto before = qm::testing::list_tree(sandbox.root());

  auto snapshot = snapshot_environment_surfaces(std::string("staging"), std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->entries.size(), 21U);
  EXPECT_EQ(snapshot->next_copy_index, 21U);
  EXPECT_EQ(snapshot->dir, fmt::format("{}/.tx.{}.", sandbox.state_dir(), ::getpid()) +
                               snapshot->dir.substr(snapshot->dir.rfind('.') + 1));
  EXPECT_EQ(mode_of(snapshot->dir), 0700U);
  const auto& claude = snapshot->entries[3];
  EXPECT_EQ(claude.copy, std::optional<std::string>(snapshot->dir + "/value.4"));
  EXPECT_EQ(claude.link_target, std::optional<std::string>("../dotfiles/claude.json"));
  EXPECT_EQ(mode_of(*claude.copy), 0640U);
  EXPECT_EQ(snapshot->entries[7].copy, std::nullopt);  // Grok's file is absent
  EXPECT_FALSE(snapshot->entries[7].parent_existed);
  EXPECT_EQ(snapshot->entries[16].path, state("envs/production"));
  EXPECT_EQ(snapshot->entries[17].path, state("envs/staging"));
  EXPECT_EQ(snapshot->entries[17].copy, std::nullopt);
  EXPECT_EQ(snapshot->entries[18].path, state("client-folders.json"));
  EXPECT_EQ(snapshot->entries[19].path, state("client-file-modes.json"));
  EXPECT_EQ(snapshot->entries[20].path, state("client-choice.json"));

  qm::testing::apply_sample_change(sandbox);
  // The folder record a commit of the change wrote goes as well, so does the
  // record of the modes its private writes replaced, and so does the choice
  // of tools a sign-in with tools recorded.
  sandbox.write("state/client-folders.json", "{\n  \"schema\": 1,\n  \"folders\": []\n}\n");
  sandbox.write("state/client-file-modes.json", "{\n  \"schema\": 1,\n  \"modes\": {}\n}\n");
  sandbox.write("state/client-choice.json", "{\n  \"schema\": 1,\n  \"clients\": \"claude\"\n}\n");
  ASSERT_NE(qm::testing::list_tree(sandbox.root()), before);

  EXPECT_EQ(restore_surface_snapshot(*snapshot, std::nullopt), std::nullopt);
  EXPECT_EQ(qm::testing::list_tree(sandbox.root()), before);
  EXPECT_FALSE(fs::exists(home(".grok")));
  EXPECT_TRUE(fs::is_symlink(home(".claude.json")));
  EXPECT_TRUE(snapshot_dirs(sandbox.state_dir()).empty());
}

TEST_F(SurfaceSnapshot, ActiveTargetIsCapturedOnceAndAttachmentRecordComesAndGoes) {
  qm::testing::write_six_tool_home(sandbox);
  auto snapshot = snapshot_environment_surfaces(std::string("production"), std::string("laptop"));
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->entries.size(), 21U);
  EXPECT_EQ(snapshot->next_copy_index, 21U);
  EXPECT_EQ(snapshot->entries[17].path, state("attachments/laptop.json"));
  EXPECT_FALSE(snapshot->entries[17].parent_existed);

  sandbox.write("state/attachments/laptop.json", "{}\n");
  EXPECT_EQ(restore_surface_snapshot(*snapshot, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(state("attachments")));
}

TEST_F(SurfaceSnapshot, LegacyProfileFollowsTheManifestUrl) {
  EXPECT_EQ(legacy_profile_name(""), "production");
  EXPECT_EQ(legacy_profile_name("https://app.quillmesh.com/mcp"), "production");
  EXPECT_EQ(legacy_profile_name("https://staging.quillmesh.com/mcp"), "staging");
  EXPECT_EQ(legacy_profile_name("https://staging.quillmesh.com/mcp/"), "legacy");

  sandbox.write("state/manifest.json", "{\"url\": \"https://self.hosted/mcp\"}\n");
  sandbox.write("state/envs/legacy/manifest.json", "{}\n");
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->entries.size(), 20U);
  EXPECT_EQ(snapshot->entries[16].path, state("envs/legacy"));
  EXPECT_TRUE(snapshot->entries[16].copy.has_value());
  discard_surface_snapshot(*snapshot);
  EXPECT_TRUE(snapshot_dirs(sandbox.state_dir()).empty());
}

TEST_F(SurfaceSnapshot, ASnapshotHoldingALargeFileIsDiscardedOnTheWorker) {
  const std::string big = "{\"pad\": \"" + std::string(kBackgroundRemovalSize, 'x') + "\"}\n";
  sandbox.write("home/.claude.json", big);
  const std::string claude = home(".claude.json");
  ASSERT_TRUE(fs::exists(claude));
  auto snapshot = snapshot_environment_surfaces(std::string("production"), std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  discard_surface_snapshot(*snapshot);
  finish_background_removals();
  EXPECT_TRUE(snapshot_dirs(sandbox.state_dir()).empty());
  EXPECT_EQ(*read_file(claude), big);  // the live file keeps its own name
}

TEST_F(SurfaceSnapshot, FailuresLeaveNoSnapshotBehind) {
  struct Case {
    const char* name;
    const char* active;  // content of the pointer, or null for none
    std::optional<std::string> target;
    std::optional<std::string> attachment;
    std::string error;
  };
  const Case cases[] = {
      {"bad pointer", "bad name!\n", std::nullopt, std::nullopt, "invalid active pointer"},
      {"empty pointer", "", std::nullopt, std::nullopt, "invalid active pointer"},
      {"bad target", nullptr, std::string("../etc"), std::nullopt, "invalid profile"},
      {"bad attachment", nullptr, std::nullopt, std::string("-x"), "invalid attachment"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sandbox.state_dir());
    if (c.active) sandbox.write("state/active", c.active);
    auto snapshot = snapshot_environment_surfaces(c.target, c.attachment);
    ASSERT_FALSE(snapshot) << c.name;
    EXPECT_EQ(snapshot.error(), c.error) << c.name;
    EXPECT_TRUE(snapshot_dirs(sandbox.state_dir()).empty()) << c.name;
  }

  fs::remove_all(sandbox.state_dir());
  ASSERT_EQ(::mkfifo(home(".claude.json").c_str(), 0600), 0);
  auto fifo = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "environment-owned file path is not a file: " + home(".claude.json"));
  EXPECT_TRUE(snapshot_dirs(sandbox.state_dir()).empty());
}

TEST_F(SurfaceSnapshot, MissingStateDirectoryIsCreatedPrivate) {
  ASSERT_FALSE(fs::exists(sandbox.state_dir()));
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(mode_of(sandbox.state_dir()), 0700U);
  // A restore of nothing removes what the change created, the state
  // directory itself stays.
  sandbox.write("state/manifest.json", "{}");
  EXPECT_EQ(restore_surface_snapshot(*snapshot, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::exists(state("manifest.json")));
  EXPECT_TRUE(fs::is_directory(sandbox.state_dir()));
}

TEST_F(SurfaceSnapshot, StaleSweepRemovesOnlyDeadUnpreservedSnapshots) {
  for (const char* name : {".tx.abc", ".tx.12x.3", ".tx.99999999.0", ".tx.99999998.0", ".tx.99999999999.0"}) {
    sandbox.write(std::string("state/") + name + "/value.1", "x");
  }
  sandbox.write("state/.tx.99999998.0/PRESERVED", "restore failed\n");
  sandbox.write(fmt::format("state/.tx.{}.77/value.1", ::getpid()), "x");
  sandbox.write("state/.tx.99999997.1", "a file");
  sweep_stale_snapshots(sandbox.state_dir());
  auto left = snapshot_dirs(sandbox.state_dir());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected{".tx.12x.3",         fmt::format(".tx.{}.77", ::getpid()),
                                    ".tx.99999997.1",    ".tx.99999998.0",
                                    ".tx.99999999999.0", ".tx.abc"};
  // The live process's name sorts wherever its pid puts it.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// What a killed commit leaves beside the tools' files (staged files that can
// hold a live bearer, kept originals) and in the state directory goes with
// the next snapshot, in every tool's folder, chosen or not; a live
// process's names stay.
TEST_F(SurfaceSnapshot, TheNextSnapshotRemovesWhatGoneProcessesLeft) {
  qm::testing::write_six_tool_home(sandbox);
  const std::vector<std::string> gone = {
      "home/..claude.json.qm.tmp.99999999.16",     "home/..claude.json.qm.keep.99999999.3",
      "home/.hermes/..env.qm.tmp.99999999.17",     "home/.codex/.config.toml.qm.keep.99999999.8",
      "home/.grok/.config.toml.qm.tmp.99999999.4", "home/.claude/.settings.json.qm.tmp.99999999.2",
      "state/.manifest.json.qm.tmp.99999999.5"};
  for (const std::string& path : gone) sandbox.write(path, "MCP_QUILL_MESH_API_KEY=qmh_stale\n");
  sandbox.write("state/.tx.99999999.0/value.34/manifest.json", "");
  const std::string live = fmt::format("home/.codex/.config.toml.qm.tmp.{}.1", ::getpid());
  sandbox.write(live, "staged by a run still going\n");
  // A user's file that only looks alike is no leftover.
  sandbox.write("home/.codex/notes.qm.tmp.txt", "mine\n");

  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  for (const std::string& path : gone) EXPECT_FALSE(fs::exists(sandbox.path(path))) << path;
  EXPECT_FALSE(fs::exists(sandbox.path("state/.tx.99999999.0")));
  EXPECT_TRUE(fs::exists(sandbox.path(live)));
  EXPECT_TRUE(fs::exists(sandbox.path("home/.codex/notes.qm.tmp.txt")));
  discard_surface_snapshot(*snapshot);
}

TEST_F(SurfaceSnapshot, FailedRestoreStopsAndPreservesTheSnapshot) {
  qm::testing::write_six_tool_home(sandbox);
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  qm::testing::apply_sample_change(sandbox);
  // The third entry no longer passes the ownership check.
  snapshot->entries[2].path = home("elsewhere");

  const auto preserved = restore_surface_snapshot(*snapshot, std::nullopt);
  ASSERT_EQ(preserved, std::optional<std::string>(snapshot->dir));
  EXPECT_EQ(sandbox.read("state/" + fs::path(snapshot->dir).filename().string() + "/PRESERVED"), "restore failed\n");
  EXPECT_EQ(mode_of(snapshot->dir + "/PRESERVED"), 0600U);
  // Entries before it are back, those after it stay as the change left them.
  EXPECT_EQ(sandbox.read("state/manifest.json"), "{\n  \"url\": \"https://app.quillmesh.com/mcp\"\n}\n");
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "[mcp_servers.quillmesh]\nurl = \"https://b/mcp\"\n");
  EXPECT_TRUE(fs::exists(home(".grok/config.toml")));
  // A later snapshot's sweep keeps it, even once this process is gone.
  const std::string dead = sandbox.state_dir() + "/.tx.99999999.5";
  ASSERT_TRUE(rename_file(snapshot->dir, dead));
  sweep_stale_snapshots(sandbox.state_dir());
  EXPECT_TRUE(fs::exists(dead + "/value.1"));
}

// The snapshot of a change whose process is gone (pid 99999999 is above
// every system's limit), with its journal, as a kill in the middle of the
// change leaves it: the next command's recovery puts every file back and
// finishes the switch's record; a copy a power loss cut short refuses and
// keeps the snapshot.
TEST_F(SurfaceSnapshot, AJournaledSnapshotOfAGoneProcessIsPutBack) {
  for (const bool cut_short : {false, true}) {
    const std::string manifest = sandbox.write("state/manifest.json", "{\"url\": \"https://before\"}\n");
    const std::string config = sandbox.write("home/.codex/config.toml", "model = \"o3\"\n");
    EnvironmentSurfaceSnapshot snapshot;
    snapshot.state_dir = sandbox.state_dir();
    snapshot.dir = state(".tx.99999999.0");
    snapshot.owned_files = {manifest, config, state("created.json")};
    fs::create_directories(snapshot.dir);
    for (const std::string& path : snapshot.owned_files) {
      ASSERT_TRUE(snapshot_environment_path(snapshot, path, SnapshotPathKind::owned_file));
    }
    const SwitchStateHandle handle{.target = "team", .previous = "legacy", .started_at = "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(write_snapshot_journal(snapshot, handle));
    // The change got half way.
    sandbox.write("state/manifest.json", "{\"url\": \"https://after\"}\n");
    sandbox.write("state/created.json", "{}\n");
    // Only a copy the restore needs counts: the manifest's.
    if (cut_short) ASSERT_EQ(::truncate(snapshot.entries[0].copy->c_str(), 0), 0);

    const DeadSnapshotRecovery recovered = recover_dead_snapshot(snapshot.dir);
    if (cut_short) {
      ASSERT_TRUE(recovered.refusal.has_value());
      EXPECT_NE(recovered.refusal->find(".tx.99999999.0"), std::string::npos) << *recovered.refusal;
      EXPECT_TRUE(fs::exists(snapshot.dir + "/PRESERVED"));
      EXPECT_EQ(sandbox.read("state/manifest.json"), "{\"url\": \"https://after\"}\n");
      fs::remove_all(snapshot.dir);
      continue;
    }
    ASSERT_FALSE(recovered.refusal.has_value()) << *recovered.refusal;
    EXPECT_TRUE(recovered.changed);
    EXPECT_TRUE(recovered.left.empty());
    EXPECT_EQ(sandbox.read("state/manifest.json"), "{\"url\": \"https://before\"}\n");
    EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o3\"\n");
    EXPECT_FALSE(fs::exists(state("created.json")));
    EXPECT_FALSE(fs::exists(snapshot.dir));
    const std::string record = sandbox.read("state/tray/environment-switch.json");
    EXPECT_NE(record.find("rolled-back"), std::string::npos) << record;
  }
}

// Moves the snapshot `dir` of this process to the name a gone process's
// would have, its journal naming the copies there.
std::string as_gone_process(const std::string& dir, const std::string& dead) {
  std::string journal = *read_file(dir + "/JOURNAL");
  for (std::size_t at = 0; (at = journal.find(dir, at)) != std::string::npos; at += dead.size()) {
    journal.replace(at, dir.size(), dead);
  }
  EXPECT_TRUE(rename_file(dir, dead));
  EXPECT_TRUE(write_file_atomic(dead + "/JOURNAL", journal));
  return dead;
}

// What the coding tool does to its file between the kill and the next
// command.
enum class ToolWrite { nothing, by_rename, in_place };

// A change armed as a command arms it (the journal written, its files
// covered), which commits the Codex file (privately, over a file of mode
// 0644), makes Grok's folder and file, rewrites the manifest and is then
// killed: its snapshot is renamed to a gone process's name. Before the next
// command the coding tools act: Codex's file is rewritten by `codex`, Grok's
// by `grok`, and OpenClaw's file, which the change never wrote, is edited.
// The recovery puts back exactly what still holds the change's bytes.
TEST_F(SurfaceSnapshot, ARecoveryPutsBackOnlyWhatStillHoldsTheKilledChangesBytes) {
  struct Case {
    const char* what;
    ToolWrite codex;
    ToolWrite grok;
  };
  const Case cases[] = {
      {"no tool wrote", ToolWrite::nothing, ToolWrite::nothing},
      {"Codex rewrote its file by a rename", ToolWrite::by_rename, ToolWrite::nothing},
      {"Codex rewrote its file in place, Grok by a rename", ToolWrite::in_place, ToolWrite::by_rename},
  };
  // Grok's folder is one of the tools' own, where a made folder is recorded.
  static std::string grok_root;
  grok_root = home(".grok");
  set_client_folder_roots_source([] { return std::vector<std::string>{grok_root}; });
  struct Unset {
    ~Unset() { set_client_folder_roots_source(nullptr); }
  } const unset;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(sandbox.home());
    fs::remove_all(sandbox.state_dir());
    fs::create_directories(sandbox.home());
    const std::string codex = sandbox.write("home/.codex/config.toml", "model = \"o3\"\n");
    ::chmod(codex.c_str(), 0644);
    const std::string claw = sandbox.write("home/.openclaw/openclaw.json", "{}\n");
    const std::string manifest = sandbox.write("state/manifest.json", "{\"url\": \"https://before\"}\n");
    const std::string grok = home(".grok/config.toml");
    auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_TRUE(write_snapshot_journal(*snapshot, std::nullopt));
    std::vector<std::string> covered;
    for (const SurfaceSnapshotEntry& entry : snapshot->entries) {
      if (entry.kind == SnapshotPathKind::owned_file) covered.push_back(entry.path);
    }
    set_files_covered_by_snapshot(covered, snapshot->dir + "/WRITTEN");
    ConfigPlan plan;
    ASSERT_TRUE(plan_file_edit(plan, codex, std::string("model = \"o3\"\nbearer = \"qmh_x\"\n"), "edit", true));
    ASSERT_TRUE(plan_file_edit(plan, grok, std::string("[mcp]\n"), "edit", false));
    ASSERT_TRUE(commit_planned_file_changes(plan.changes));
    ASSERT_TRUE(write_file_atomic(manifest, "{\"url\": \"https://after\"}\n"));
    end_snapshot_cover(false);
    const std::string dead = as_gone_process(snapshot->dir, state(fmt::format(".tx.99999999.{}", round++)));

    const auto tool_writes = [](ToolWrite how, const std::string& path, const std::string& text) {
      if (how == ToolWrite::by_rename) {
        // The tool writes its file by a rename, as the atomic writer does.
        ASSERT_TRUE(write_file_atomic(path, text));
      } else if (how == ToolWrite::in_place) {
        std::ofstream(path, std::ios::trunc) << text;
      }
    };
    tool_writes(c.codex, codex, "model = \"o3\"\nbearer = \"qmh_x\"\n[tui]\n");
    tool_writes(c.grok, grok, "[mcp]\n# grok's own\n");
    std::ofstream(claw, std::ios::trunc) << "{\"theme\": \"dark\"}\n";

    const DeadSnapshotRecovery recovered = recover_dead_snapshot(dead);
    ASSERT_FALSE(recovered.refusal) << *recovered.refusal;
    EXPECT_TRUE(recovered.changed);
    std::vector<std::string> left;
    if (c.codex != ToolWrite::nothing) left.push_back(codex);
    if (c.grok != ToolWrite::nothing) left.push_back(grok);
    EXPECT_EQ(recovered.left, left);
    EXPECT_EQ(sandbox.read("state/manifest.json"), "{\"url\": \"https://before\"}\n");
    EXPECT_EQ(sandbox.read("home/.openclaw/openclaw.json"), "{\"theme\": \"dark\"}\n");
    const KeptFileModeRecord modes = load_kept_file_modes(state("client-file-modes.json"));
    const auto folders = read_created_folders(state("client-folders.json"));
    ASSERT_TRUE(folders) << folders.error();
    if (c.codex == ToolWrite::nothing) {
      EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o3\"\n");
      EXPECT_EQ(mode_of(codex), 0644U);
      EXPECT_FALSE(modes.modes.contains(codex));
    } else {
      EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o3\"\nbearer = \"qmh_x\"\n[tui]\n");
      // Its mode is given back once no secret of ours is left in it.
      EXPECT_EQ(kept_mode_in(modes, codex), std::optional<mode_t>(0644));
    }
    if (c.grok == ToolWrite::nothing) {
      EXPECT_FALSE(fs::exists(home(".grok")));
      EXPECT_TRUE(folders->empty());
    } else {
      EXPECT_EQ(sandbox.read("home/.grok/config.toml"), "[mcp]\n# grok's own\n");
      EXPECT_EQ(*folders, std::vector<std::string>{home(".grok")});
    }
    EXPECT_FALSE(fs::exists(dead));
    for (const auto& item : fs::recursive_directory_iterator(sandbox.root())) {
      const std::string name = item.path().filename().string();
      EXPECT_EQ(name.find(".qm."), std::string::npos) << item.path();
    }
  }
}

// The snapshot of an older writer, whose journal says nothing of what it
// wrote: its records go back, and a tool file that differs from its copy is
// kept and named, never overwritten.
TEST_F(SurfaceSnapshot, AnOlderWritersSnapshotOverwritesNoToolFile) {
  const std::string codex = sandbox.write("home/.codex/config.toml", "model = \"o3\"\n");
  const std::string manifest = sandbox.write("state/manifest.json", "{\"url\": \"https://before\"}\n");
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(write_snapshot_journal(*snapshot, std::nullopt));
  std::string journal = *read_file(snapshot->dir + "/JOURNAL");
  journal.replace(journal.find("\"schema\":2"), 10, "\"schema\":1");
  ASSERT_TRUE(write_file_atomic(snapshot->dir + "/JOURNAL", journal));
  ASSERT_TRUE(write_file_atomic(codex, "model = \"o4\"\n"));
  ASSERT_TRUE(write_file_atomic(manifest, "{\"url\": \"https://after\"}\n"));
  const std::string dead = as_gone_process(snapshot->dir, state(".tx.99999999.8"));

  const DeadSnapshotRecovery recovered = recover_dead_snapshot(dead);
  ASSERT_FALSE(recovered.refusal) << *recovered.refusal;
  EXPECT_EQ(recovered.left, std::vector<std::string>{codex});
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o4\"\n");
  EXPECT_EQ(sandbox.read("state/manifest.json"), "{\"url\": \"https://before\"}\n");
}

// A recovery cut short (here: the journal of written files and the journal
// stay while the first file is already back) is done again by the next
// command, which finds that file back and needs nothing more of it.
TEST_F(SurfaceSnapshot, ARecoveryDoneTwiceEndsAsADoneOnce) {
  const std::string codex = sandbox.write("home/.codex/config.toml", "model = \"o3\"\n");
  auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_TRUE(write_snapshot_journal(*snapshot, std::nullopt));
  const std::string written = "model = \"o4\"\n";
  const WrittenFile file{.path = codex, .digest = sha256_digest(written)};
  ASSERT_TRUE(append_change_writes(snapshot->dir + "/WRITTEN", std::span(&file, 1), {}));
  ASSERT_TRUE(write_file_atomic(codex, written));
  const std::string dead = as_gone_process(snapshot->dir, state(".tx.99999999.7"));
  // The first recovery got as far as putting the file back.
  ASSERT_TRUE(write_file_atomic(codex, "model = \"o3\"\n"));

  const DeadSnapshotRecovery again = recover_dead_snapshot(dead);
  ASSERT_FALSE(again.refusal) << *again.refusal;
  EXPECT_TRUE(again.left.empty());
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), "model = \"o3\"\n");
  EXPECT_FALSE(fs::exists(dead));
}

}  // namespace
}  // namespace qm
