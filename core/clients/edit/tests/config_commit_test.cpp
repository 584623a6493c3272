#include "core/clients/edit/config_commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/background_removal.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/kept_file_modes.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What a path holds, for before/after comparisons.
struct FileState {
  bool exists = false;
  bool is_link = false;
  std::string link_target;
  std::string bytes;
  mode_t mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const std::string& path) {
  FileState out;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return out;
  out.exists = true;
  if (S_ISLNK(st.st_mode)) {
    out.is_link = true;
    out.link_target = fs::read_symlink(path).string();
    return out;
  }
  out.mode = st.st_mode & 07777;
  out.bytes = *read_file(path);
  return out;
}

std::vector<std::string> temporaries_under(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Staged contents carry ".qm.tmp." in their names, kept originals ".qm.keep."
    // and originals that could not be put back ".qm.original.".
    const std::string name = entry.path().filename().string();
    for (const char* marker : {".qm.tmp.", ".qm.keep.", ".qm.original."})
      if (name.find(marker) != std::string::npos) out.push_back(entry.path().string());
  }
  return out;
}

class ConfigCommitTest : public qm::testing::SandboxTest {
 protected:
  std::string write_mode(std::string_view rel, std::string_view content, mode_t mode) {
    const std::string p = sandbox.write(rel, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  void plan_ok(const std::string& path, std::optional<std::string> content, bool is_private = false) {
    auto planned = plan_file_edit(plan, path, std::move(content), "edit", is_private);
    ASSERT_TRUE(planned.has_value()) << planned.error().to_string();
  }
  ConfigPlan plan;
};

// A plan of five kinds of change over files with different modes; rebuilt for
// every case of the fault table.
struct Scenario {
  std::vector<std::string> paths;
  std::map<std::string, FileState> before;
};

class CommitFaultTable : public ConfigCommitTest {
 protected:
  Scenario build() {
    fs::remove_all(sandbox.path("w"));
    plan = {};
    Scenario s;
    const std::string update = write_mode("w/settings.json", "{\"a\": 1}\n", 0640);
    const std::string created = sandbox.path("w/new/dir/AGENTS.md");
    const std::string secret = write_mode("w/.env", "MCP_QUILL_MESH_API_KEY=secret\n", 0600);
    const std::string priv = write_mode("w/config.yaml", "a: 1\n", 0644);
    sandbox.write("w/target.txt", "through the link\n");
    const std::string link = sandbox.path("w/link.txt");
    fs::create_symlink("target.txt", link);
    plan_ok(update, "{\"a\": 2}\n");
    plan_ok(created, "block\n");
    plan_ok(secret, std::nullopt);
    plan_ok(priv, "a: 2\n", true);
    plan_ok(link, std::nullopt);
    s.paths = {update, created, secret, priv, link, sandbox.path("w/target.txt")};
    for (const auto& p : s.paths) s.before[p] = state_of(p);
    return s;
  }
  void expect_restored(const Scenario& s, const std::string& context) {
    for (const auto& p : s.paths) EXPECT_EQ(state_of(p), s.before.at(p)) << context << ": " << p;
    EXPECT_TRUE(temporaries_under(sandbox.path("w")).empty()) << context;
  }
};

TEST_F(CommitFaultTable, FailureAtEveryIndexRestoresBytesModesAndLinks) {
  for (std::size_t fail_at = 0; fail_at < 5; ++fail_at) {
    const Scenario s = build();
    ASSERT_EQ(plan.changes.size(), 5u);
    const std::string fail_path = plan.changes[fail_at].path;
    auto committed = commit_client_surface_changes(plan.changes, fail_path);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind, ClientConfigError::Kind::Apply);
    EXPECT_EQ(committed.error().to_string(), "client config transaction failed: injected client surface failure");
    expect_restored(s, "apply failure at " + std::to_string(fail_at));
  }
}

TEST_F(CommitFaultTable, StagingFailureAtEveryIndexTouchesNothing) {
  for (std::size_t fail_at : {0u, 1u, 3u}) {  // the writes
    const Scenario s = build();
    const std::string fail_path = plan.changes[fail_at].path;
    auto committed = commit_with_fault_hook(plan.changes, [&](CommitStep step, const std::string& path) {
      return step == CommitStep::stage && path == fail_path ? std::optional(IoError::with_message(ENOSPC, "disk full"))
                                                            : std::nullopt;
    });
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().kind, ClientConfigError::Kind::Io);
    EXPECT_EQ(committed.error().to_string(), "disk full");
    expect_restored(s, "stage failure at " + std::to_string(fail_at));
  }
}

TEST_F(CommitFaultTable, RollbackFailureIsReportedAndTheWalkGoesOn) {
  const Scenario s = build();
  const std::string fail_path = plan.changes[3].path;
  const std::string undo_fails = plan.changes[1].path;
  auto committed = commit_with_fault_hook(plan.changes, [&](CommitStep step, const std::string& path) {
    if (step == CommitStep::apply && path == fail_path)
      return std::optional(IoError::with_message(EIO, "rename failed"));
    if (step == CommitStep::rollback && path == undo_fails)
      return std::optional(IoError::with_message(EIO, "undo failed"));
    return std::optional<IoError>();
  });
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().to_string(),
            "client config transaction failed: rename failed; rollback failed: undo failed");
  // Changes 0 and 2 were still put back.
  EXPECT_EQ(state_of(s.paths[0]), s.before.at(s.paths[0]));
  EXPECT_EQ(state_of(s.paths[2]), s.before.at(s.paths[2]));
  EXPECT_TRUE(state_of(s.paths[1]).exists);  // its undo was the one that failed
}

TEST_F(CommitFaultTable, SuccessWritesEverythingWithTheRightModes) {
  const Scenario s = build();
  const mode_t old_umask = ::umask(077);
  auto committed = commit_planned_file_changes(plan.changes);
  ::umask(old_umask);
  ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  EXPECT_EQ(state_of(s.paths[0]).bytes, "{\"a\": 2}\n");
  EXPECT_EQ(state_of(s.paths[0]).mode, 0640u);  // a non-private update keeps the mode
  EXPECT_EQ(state_of(s.paths[1]).bytes, "block\n");
  EXPECT_FALSE(state_of(s.paths[2]).exists);
  EXPECT_EQ(state_of(s.paths[3]).mode, 0600u);
  EXPECT_FALSE(state_of(s.paths[4]).exists);  // the link itself went
  EXPECT_TRUE(state_of(s.paths[5]).exists);   // not its target
  EXPECT_TRUE(temporaries_under(sandbox.path("w")).empty());
}

TEST_F(ConfigCommitTest, RollbackOnAFullDiskPutsEveryOriginalBack) {
  // A small file system of the test's own, filled up while the commit runs.
  const std::string dir = sandbox.path("small");
  fs::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{dir};

  std::vector<std::string> paths;
  std::map<std::string, FileState> before;
  for (int i = 0; i < 6; ++i) {
    const std::string p =
        write_mode("small/tool" + std::to_string(i) + ".toml", "a = " + std::to_string(i) + "\n", 0640);
    paths.push_back(p);
    before[p] = state_of(p);
    plan_ok(p, "a = " + std::to_string(i) + "\n# with more content than before\n");
  }
  bool filled = false;
  auto committed = commit_with_fault_hook(plan.changes, [&](CommitStep step, const std::string& path) {
    if (step != CommitStep::apply || path != paths.back()) return std::optional<IoError>();
    // The sixth change meets a full disk after five were applied.
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string chunk(4096, 'x');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    filled = errno == ENOSPC;
    if (fd >= 0) ::close(fd);
    return std::optional(IoError::from_errno(ENOSPC, "could not replace " + path));
  });
  ASSERT_TRUE(filled);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, ClientConfigError::Kind::Apply);
  EXPECT_FALSE(committed.error().rollback.has_value()) << committed.error().to_string();
  for (const auto& p : paths) EXPECT_EQ(state_of(p), before.at(p)) << p;
  EXPECT_TRUE(temporaries_under(dir).empty());
}

TEST_F(ConfigCommitTest, StalePlanWritesNothing) {
  const std::string a = sandbox.write("a.json", "{}");
  const std::string b = sandbox.write("b.json", "{}");
  plan_ok(a, "{\"x\":1}");
  plan_ok(b, "{\"y\":1}");
  sandbox.write("b.json", "{\"by hand\":true}");
  auto committed = commit_planned_file_changes(plan.changes);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().to_string(), "client config changed after planning: " + b);
  EXPECT_EQ(sandbox.read("a.json"), "{}");
  EXPECT_TRUE(temporaries_under(sandbox.root()).empty());

  // A planned removal of a file that disappeared meanwhile is stale too.
  plan = {};
  plan_ok(a, std::nullopt);
  fs::remove(a);
  EXPECT_EQ(commit_planned_file_changes(plan.changes).error().kind, ClientConfigError::Kind::StalePlan);
}

// A large file is compared with what the plan saw as it is read: a change
// of one byte anywhere, a byte more or less, or a file that is no longer a
// regular file makes the plan stale; the same bytes commit.
TEST_F(ConfigCommitTest, StaleCheckOfALargeFileSeesEveryByte) {
  std::string original(300000, 'x');
  original.front() = '"';
  original.back() = '"';
  const std::string path = sandbox.path("big.json");
  struct Case {
    const char* name;
    std::string on_disk;
  };
  const auto changed_at = [&](std::size_t at) {
    std::string text = original;
    text[at] = 'y';
    return text;
  };
  const std::vector<Case> cases = {
      {"first byte", changed_at(0)},
      {"end of the first read", changed_at(65535)},
      {"start of the second read", changed_at(65536)},
      {"last byte", changed_at(original.size() - 1)},
      {"one byte more", original + " "},
      {"one byte less", original.substr(0, original.size() - 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    plan = {};
    sandbox.write("big.json", original);
    plan_ok(path, "{}");
    sandbox.write("big.json", c.on_disk);
    auto committed = commit_planned_file_changes(plan.changes);
    ASSERT_FALSE(committed.has_value()) << c.name;
    EXPECT_EQ(committed.error().to_string(), "client config changed after planning: " + path) << c.name;
    EXPECT_EQ(sandbox.read("big.json"), c.on_disk) << c.name;
  }
  plan = {};
  sandbox.write("big.json", original);
  plan_ok(path, "{}");
  fs::remove(path);
  fs::create_directory(path);
  auto committed = commit_planned_file_changes(plan.changes);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, ClientConfigError::Kind::Io) << committed.error().to_string();
  fs::remove(path);

  plan = {};
  sandbox.write("big.json", original);
  plan_ok(path, "{}");
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  EXPECT_EQ(sandbox.read("big.json"), "{}");
}

// A change that starts from a file its own commit stamped is checked by the
// stamp: while the file keeps a stamp that shows its content, it holds the
// text; any write since (in place, even with its modification time put
// back, or a rename over it) makes the stale check look at the bytes, and a
// stamp whose status and content changed in the same tick never stands for
// them.
TEST_F(ConfigCommitTest, AStampedFileIsTrustedOnlyWhileItsStampShowsTheCommittedText) {
  const std::string committed(200000, 'c');
  const std::string path = sandbox.path("stamped.json");
  const auto set_mtime = [&](const FileIdentity& id) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(id.mtime_seconds), id.mtime_nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const auto rewrite_in_place = [&](char byte) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 100), 1);
    ::close(fd);
  };
  struct Case {
    const char* name;
    std::function<void(const FileStamp&)> meanwhile;
    bool commits;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const FileStamp&) {}, true},
      {"rewritten in place, same size", [&](const FileStamp&) { rewrite_in_place('x'); }, false},
      {"rewritten in place, modification time put back",
       [&](const FileStamp& stamp) {
         rewrite_in_place('x');
         set_mtime(stamp.identity);
       },
       false},
      {"renamed over with the same bytes",
       [&](const FileStamp&) { ASSERT_TRUE(write_file_atomic(path, committed).has_value()); }, true},
      {"renamed over with other bytes",
       [&](const FileStamp&) { ASSERT_TRUE(write_file_atomic(path, std::string(200000, 'o')).has_value()); }, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic(path, committed).has_value());
    // The status changes a clock tick after the content, as a rename after
    // a synced write of megabytes does.
    ::usleep(20000);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const std::optional<FileStamp> stamp = file_stamp_at(path);
    ASSERT_TRUE(stamp && stamp_shows_content(*stamp)) << c.name;
    c.meanwhile(*stamp);
    std::vector<PlannedFileChange> changes(1);
    changes[0].path = path;
    changes[0].label = "edit";
    changes[0].before = committed;
    changes[0].after = "{}";
    changes[0].before_stamp = stamp;
    auto done = commit_planned_file_changes(changes);
    EXPECT_EQ(done.has_value(), c.commits) << c.name;
    if (!c.commits) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind, ClientConfigError::Kind::StalePlan) << c.name;
    }
  }

  // A stamp taken when the status and the content changed in the same tick
  // (a write and its rename within one tick) does not stand for the bytes:
  // here the plan's text is not the file's, and the check reads the file.
  ASSERT_TRUE(write_file_atomic(path, committed).has_value());
  const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
  const std::optional<FileStamp> same_tick = file_stamp_at(path);
  ASSERT_TRUE(same_tick.has_value());
  EXPECT_FALSE(stamp_shows_content(*same_tick));
  std::vector<PlannedFileChange> changes(1);
  changes[0].path = path;
  changes[0].label = "edit";
  changes[0].before = std::string(200000, 'p');
  changes[0].after = "{}";
  changes[0].before_stamp = same_tick;
  auto done = commit_planned_file_changes(changes);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, ClientConfigError::Kind::StalePlan);
  EXPECT_EQ(sandbox.read("stamped.json"), committed);
}

TEST_F(ConfigCommitTest, PrivateIsOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    plan = {};
    const std::string p = write_mode("p/" + std::to_string(mask), "old", 0644);
    plan_ok(p, "new", true);
    const mode_t old_umask = ::umask(mask);
    auto committed = commit_planned_file_changes(plan.changes);
    ::umask(old_umask);
    ASSERT_TRUE(committed.has_value());
    EXPECT_EQ(state_of(p).mode, 0600u) << mask;
  }
}

TEST_F(ConfigCommitTest, CreatesMissingParentDirectories) {
  const std::string p = sandbox.path("deep/er/still/file.md");
  plan_ok(p, "x\n");
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  EXPECT_EQ(sandbox.read("deep/er/still/file.md"), "x\n");
}

TEST_F(ConfigCommitTest, TemporaryFileNameAndCleanup) {
  const std::string p = sandbox.path(".codex/config.toml");
  auto temp = stage_file_change(p, "x = 1\n", false);
  ASSERT_TRUE(temp.has_value());
  const std::string prefix = sandbox.path(".codex/.config.toml.qm.tmp." + std::to_string(::getpid()) + ".");
  EXPECT_EQ(temp->rfind(prefix, 0), 0u) << *temp;
  const std::string counter = temp->substr(prefix.size());
  EXPECT_FALSE(counter.empty());
  EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_TRUE(remove_file_allow_missing(*temp).has_value());
  EXPECT_TRUE(remove_file_allow_missing(*temp).has_value());  // absent counts as removed
}

// A pid no process can have: above the kernel's largest.
pid_t pid_of_no_process() {
  long max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max")) max = std::stol(*text);
  return static_cast<pid_t>(max + 1);
}

TEST_F(ConfigCommitTest, KeptOriginalsAreNeverTakenForStaleTemporaries) {
  const std::string target = sandbox.write("k/config.toml", "old = 1\n");
  const std::string other = sandbox.write("k/other.md", "o\n");
  plan_ok(target, "new = 1\n");
  plan_ok(other, "p\n");
  // While the second change applies, the first is done and its original is
  // kept aside: the atomic writer's sweep must not take it.
  std::vector<std::string> kept_names;
  auto committed = commit_with_fault_hook(plan.changes, [&](CommitStep step, const std::string& path) {
    if (step == CommitStep::apply && path == other) {
      for (const auto& entry : fs::directory_iterator(sandbox.path("k"))) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        if (name.starts_with(".config.toml.") && !is_temporary_of(name, "config.toml", pid)) kept_names.push_back(name);
      }
      (void)remove_stale_temporaries(target);
      return std::optional(IoError::with_message(EIO, "rename failed"));
    }
    if (step == CommitStep::rollback && path == target) return std::optional(IoError::with_message(EIO, "undo failed"));
    return std::optional<IoError>();
  });
  ASSERT_EQ(kept_names.size(), 1u);
  EXPECT_EQ(kept_names[0].rfind(".config.toml.qm.keep." + std::to_string(::getpid()) + ".", 0), 0u) << kept_names[0];

  // The failed rollback names where the original stays, under a name that
  // neither the writer's sweep nor a later commit's takes.
  ASSERT_FALSE(committed.has_value());
  const std::string message = committed.error().to_string();
  const std::string named = "its original is kept as " + sandbox.path("k/.config.toml.qm.original.");
  const std::size_t at = message.find(named);
  ASSERT_NE(at, std::string::npos) << message;
  EXPECT_NE(message.find("undo failed"), std::string::npos) << message;
  const std::size_t from = message.find(sandbox.path("k/"), at);
  const std::string rescued = message.substr(from, message.find(':', from) - from);
  EXPECT_EQ(sandbox.read("k/config.toml"), "new = 1\n");
  ASSERT_EQ(state_of(rescued).bytes, "old = 1\n") << rescued;

  ASSERT_TRUE(write_file_atomic(target, "newer = 1\n").has_value());
  plan = {};
  plan_ok(target, "newest = 1\n");
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  EXPECT_EQ(state_of(rescued).bytes, "old = 1\n");
}

TEST_F(ConfigCommitTest, ACommitSweepsWhatKilledCommitsOfItsFilesLeft) {
  const std::string target = sandbox.write("s/.claude.json", "{\"token\": \"new\"}\n");
  const std::string dead = std::to_string(pid_of_no_process());
  const std::string alive = std::to_string(::getppid());
  // A killed commit's staged content and kept original (the file before it,
  // with the old credential) and a gone commit's of another file, beside
  // litter of a living writer and a user's file that only looks alike.
  const std::vector<std::string> swept = {
      sandbox.write("s/..claude.json.qm.tmp." + dead + ".7", "{\"token\": \"half\"}\n"),
      sandbox.write("s/..claude.json.qm.keep." + dead + ".8", "{\"token\": \"old\"}\n"),
      sandbox.write("s/.other.json.qm.keep." + dead + ".1", "b\n"),
  };
  const std::string kept_link = sandbox.path("s/..claude.json.qm.keep." + dead + ".9");
  fs::create_symlink("elsewhere", kept_link);
  const std::vector<std::string> kept = {
      sandbox.write("s/..claude.json.qm.keep." + alive + ".1", "a\n"),
      sandbox.write("s/..claude.json.qm.keep." + dead + ".x", "c\n"),
      sandbox.write("s/..claude.json.qm.original." + dead + ".2", "d\n"),
  };
  plan_ok(target, "{\"token\": \"newer\"}\n");
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  for (const std::string& p : swept) EXPECT_FALSE(state_of(p).exists) << p;
  EXPECT_FALSE(state_of(kept_link).exists);
  for (const std::string& p : kept) EXPECT_TRUE(state_of(p).exists) << p;
  EXPECT_EQ(sandbox.read("s/.claude.json"), "{\"token\": \"newer\"}\n");
}

TEST_F(ConfigCommitTest, ALinkRemovalRemovesTheLinkOnlyAndComesBackOnRollback) {
  sandbox.write("l/target/inside.md", "i\n");
  const std::string to_dir = sandbox.path("l/to-dir");
  const std::string dangling = sandbox.path("l/dangling");
  fs::create_symlink("target", to_dir);
  fs::create_symlink("missing", dangling);
  const std::string later = sandbox.write("l/later.md", "1");
  ASSERT_TRUE(plan_link_removal(plan, to_dir, "remove link").has_value());
  ASSERT_TRUE(plan_link_removal(plan, dangling, "remove link").has_value());
  plan_ok(later, "2");
  EXPECT_EQ(describe_planned_changes(plan.changes).front(), "remove " + to_dir + ": remove link");
  EXPECT_FALSE(plan_link_removal(plan, later, "remove link").has_value());
  EXPECT_FALSE(plan_file_edit(plan, to_dir, "x", "edit", false).has_value());

  // A failure after the removals puts both links back as they were.
  auto failed = commit_client_surface_changes(plan.changes, later);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(state_of(to_dir).link_target, "target");
  EXPECT_EQ(state_of(dangling).link_target, "missing");
  EXPECT_TRUE(temporaries_under(sandbox.path("l")).empty());

  // A link that leads elsewhere since planning makes the plan stale.
  fs::remove(dangling);
  fs::create_symlink("other", dangling);
  auto stale = commit_planned_file_changes(plan.changes);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ClientConfigError::Kind::StalePlan);
  fs::remove(dangling);
  fs::create_symlink("missing", dangling);

  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  EXPECT_FALSE(state_of(to_dir).exists);
  EXPECT_FALSE(state_of(dangling).exists);
  EXPECT_EQ(sandbox.read("l/target/inside.md"), "i\n");
  EXPECT_EQ(sandbox.read("l/later.md"), "2");
}

TEST_F(ConfigCommitTest, RollbackRestoresARemovedSecretWithItsMode) {
  // The uninstall case: a 0600 secret file is removed, a later change fails.
  const std::string secret = write_mode("h/.env", "KEY=v\n", 0600);
  const std::string other = sandbox.write("h/other.md", "o");
  plan_ok(secret, std::nullopt);
  plan_ok(other, "p");
  const mode_t old_umask = ::umask(0);
  auto committed = commit_client_surface_changes(plan.changes, other);
  ::umask(old_umask);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(state_of(secret).mode, 0600u);
  EXPECT_EQ(state_of(secret).bytes, "KEY=v\n");
}

TEST_F(ConfigCommitTest, FailPathLeavesLaterTargetsUntouched) {
  const std::string a = sandbox.write("a", "1");
  const std::string b = sandbox.write("b", "1");
  const std::string c = sandbox.write("c", "1");
  plan_ok(a, "2");
  plan_ok(b, "2");
  plan_ok(c, "2");
  // The fail path is compared by the same-path rule.
  auto committed = commit_client_surface_changes(plan.changes, sandbox.root() + "//./b");
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(sandbox.read("a"), "1");
  EXPECT_EQ(sandbox.read("b"), "1");
  EXPECT_EQ(sandbox.read("c"), "1");
  EXPECT_TRUE(commit_client_surface_changes(plan.changes, std::nullopt).has_value());
  EXPECT_EQ(sandbox.read("c"), "2");
  EXPECT_TRUE(commit_planned_file_changes({}).has_value());
}

TEST_F(ConfigCommitTest, ALargeOriginalIsRemovedOnTheWorkerAndGoneOnceItFinishes) {
  // A large original's last name goes on the removal worker; a small one's
  // goes before the commit returns.
  const std::string large =
      sandbox.write("w/big.json", "{\"pad\": \"" + std::string(kBackgroundRemovalSize, 'x') + "\"}\n");
  const std::string small = sandbox.write("w/small.json", "{\"a\": 1}\n");
  const std::string replacement = "{\"pad\": \"" + std::string(kBackgroundRemovalSize + 7, 'y') + "\"}\n";
  plan_ok(large, replacement);
  plan_ok(small, "{\"a\": 2}\n");
  ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value());
  for (const auto& left : temporaries_under(sandbox.path("w"))) {
    EXPECT_NE(left.find(".big.json.qm.keep."), std::string::npos) << left;
  }
  finish_background_removals();
  EXPECT_TRUE(temporaries_under(sandbox.path("w")).empty());
  EXPECT_EQ(*read_file(large), replacement);
  EXPECT_EQ(*read_file(small), "{\"a\": 2}\n");
}

// Puts `bytes` at `path` without the atomic writer, whose sweep would take
// the names of a gone writer that the test plants.
void plant(const std::string& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A process id no process can have: above the system's limit.
pid_t gone_pid() {
  long max = 4194304;
  if (auto text = read_file("/proc/sys/kernel/pid_max")) max = std::strtol(text->c_str(), nullptr, 10);
  return static_cast<pid_t>(max + 1);
}

// One change of a planted commit journal: the file, whether it existed, and
// what the commit put there (absent: it removes the file).
struct JournalChange {
  std::string path;
  bool existed = true;
  std::optional<std::string> wrote;
  std::optional<std::string> kept_mode;
};

std::string journal_text(const std::vector<JournalChange>& changes, const std::string& record,
                         const std::optional<std::string>& record_before, int schema = 2) {
  std::string items;
  for (const JournalChange& change : changes) {
    if (!items.empty()) items += ",";
    const std::string digest = change.wrote ? "\"" + sha256_digest_hex(*change.wrote) + "\"" : "null";
    const std::string mode = change.kept_mode ? ",\"kept_mode\":\"" + *change.kept_mode + "\"" : "";
    items += fmt::format("{{\"path\":\"{}\",\"existed\":{},\"sha256\":{}{}}}", change.path,
                         change.existed ? "true" : "false", digest, mode);
  }
  const std::string before = record_before ? json::write_compact(json::Value(*record_before)) : "null";
  return fmt::format(
      "{{\"schema\":{},\"process\":\"process 1 started 1\",\"command\":\"quillmesh setup apply\",\"changes\":[{}],"
      "\"folders\":[],\"modes_record\":\"{}\",\"modes_before\":{}}}\n",
      schema, items, record, before);
}

// A killed commit, undone from its journal by a later process, file by file:
// a file that holds what the commit wrote gets its kept original back (or
// goes, when the commit made it, or comes back, when the commit removed
// it); one whose staged file was never renamed keeps its bytes; one another
// program changed since (by a rename or in place) is kept as it is and
// named, its kept original gone, its entry in the record of kept modes as
// the commit made it, while every other entry is as it was.
TEST_F(ConfigCommitTest, ACommitOfAGoneProcessIsUndoneWhereItsFilesStillHoldWhatItWrote) {
  const pid_t pid = gone_pid();
  const std::string dir = sandbox.path("a");
  fs::create_directories(dir);
  const auto kept = [&](const std::string& name, std::string_view bytes, int n) {
    plant(fmt::format("{}/.{}.qm.keep.{}.{}", dir, name, pid, n), bytes);
  };
  // The files first: the atomic writer's sweep would take the names planted
  // for the gone writer.
  const std::string replaced = sandbox.write("a/replaced.json", "new\n");
  const std::string created = sandbox.write("a/created.json", "made\n");
  const std::string unapplied = sandbox.write("a/unapplied.json", "old, and the tool's own line\n");
  const std::string removed = sandbox.path("a/removed.json");
  // Another program rewrote these after the commit put them in place.
  const std::string renamed_over = sandbox.write("a/renamed.json", "the tool's own rewrite\n");
  const std::string made_then_edited = sandbox.write("a/made.json", "made, then edited by the tool\n");
  const std::string record =
      sandbox.write("a/client-file-modes.json", "{\"schema\": 1, \"modes\": {\"" + replaced + "\": \"0644\", \"" +
                                                    renamed_over + "\": \"0640\"}}\n");
  kept("replaced.json", "old\n", 5);
  plant(fmt::format("{}/.unapplied.json.qm.tmp.{}.1", dir, pid), "staged\n");
  ASSERT_EQ(::link(unapplied.c_str(), fmt::format("{}/.unapplied.json.qm.keep.{}.6", dir, pid).c_str()), 0);
  kept("removed.json", "was there\n", 7);
  kept("renamed.json", "old renamed\n", 8);
  const std::string journal = fmt::format("{}/.commit.{}.3.json", dir, pid);
  plant(journal, journal_text({{replaced, true, "new\n", "0644"},
                               {created, false, "made\n"},
                               {unapplied, true, "staged\n"},
                               {removed, true, std::nullopt},
                               {renamed_over, true, "the commit's\n", "0640"},
                               {made_then_edited, false, "made\n"}},
                              record, std::string("{\"schema\": 1, \"modes\": {\"elsewhere\": \"0444\"}}\n")));

  const auto undo = undo_interrupted_commit(journal);
  ASSERT_TRUE(undo.has_value()) << undo.error().to_string();
  EXPECT_EQ(undo->command, "quillmesh setup apply");
  EXPECT_TRUE(undo->changed);
  EXPECT_EQ(undo->left, (std::vector<std::string>{made_then_edited, renamed_over}));
  EXPECT_EQ(state_of(replaced).bytes, "old\n");
  EXPECT_FALSE(state_of(created).exists);
  EXPECT_EQ(state_of(unapplied).bytes, "old, and the tool's own line\n");
  EXPECT_EQ(state_of(removed).bytes, "was there\n");
  EXPECT_EQ(state_of(renamed_over).bytes, "the tool's own rewrite\n");
  EXPECT_EQ(state_of(made_then_edited).bytes, "made, then edited by the tool\n");
  const KeptFileModeRecord modes = load_kept_file_modes(record);
  EXPECT_EQ(modes.modes, (std::map<std::string, std::string>{{renamed_over, "0640"}}));
  EXPECT_FALSE(state_of(journal).exists);
  EXPECT_TRUE(temporaries_under(dir).empty());
}

// A journal of an older writer says nothing of what it wrote: no file it
// may have replaced is overwritten; the file is named instead.
TEST_F(ConfigCommitTest, AJournalWithoutDigestsOverwritesNothing) {
  const pid_t pid = gone_pid();
  const std::string file = sandbox.write("o/config.toml", "what the file holds now\n");
  plant(fmt::format("{}/.config.toml.qm.keep.{}.4", sandbox.path("o"), pid), "before\n");
  const std::string journal = fmt::format("{}/.commit.{}.3.json", sandbox.path("o"), pid);
  plant(journal, journal_text({{file, true, "ignored\n"}}, sandbox.path("o/client-file-modes.json"), std::nullopt, 1));

  const auto undo = undo_interrupted_commit(journal);
  ASSERT_TRUE(undo.has_value()) << undo.error().to_string();
  EXPECT_EQ(undo->left, std::vector<std::string>{file});
  EXPECT_EQ(state_of(file).bytes, "what the file holds now\n");
  EXPECT_TRUE(temporaries_under(sandbox.path("o")).empty());
}

// Two commits of one group changed the same file: undone newest first, each
// takes its own original, and the file is as it was before the first.
TEST_F(ConfigCommitTest, TheCommitsOfAGroupAreUndoneNewestFirst) {
  const pid_t pid = gone_pid();
  const std::string file = sandbox.write("g/AGENTS.md", "second\n");
  plant(fmt::format("{}/.AGENTS.md.qm.keep.{}.4", sandbox.path("g"), pid), "before\n");
  plant(fmt::format("{}/.AGENTS.md.qm.keep.{}.8", sandbox.path("g"), pid), "first\n");
  const std::string record = sandbox.path("g/client-file-modes.json");
  const std::string older = fmt::format("{}/.commit.{}.3.json", sandbox.path("g"), pid);
  const std::string newer = fmt::format("{}/.commit.{}.7.json", sandbox.path("g"), pid);
  plant(older, journal_text({{file, true, "first\n"}}, record, std::nullopt));
  plant(newer, journal_text({{file, true, "second\n"}}, record, std::nullopt));

  ASSERT_TRUE(undo_interrupted_commit(newer).has_value());
  EXPECT_EQ(state_of(file).bytes, "first\n");
  ASSERT_TRUE(undo_interrupted_commit(older).has_value());
  EXPECT_EQ(state_of(file).bytes, "before\n");
  EXPECT_TRUE(temporaries_under(sandbox.path("g")).empty());
  EXPECT_EQ(commit_journal_writer(file_name(older)), pid);
  EXPECT_EQ(commit_journal_writer("commit.1.2.json"), 0);
  EXPECT_EQ(commit_journal_writer(".commit.x.2.json"), 0);
}

// A real commit killed right after its first rename (a child process, the
// kill its own `_exit` at the second file's apply): its journal names both
// files with their digests, and the undo puts the first back; when the
// coding tool rewrote that file meanwhile, the undo keeps the tool's bytes.
// Either way the undo done twice (a recovery cut short) does the same.
TEST_F(ConfigCommitTest, AKilledCommitsOwnJournalUndoesItAndKeepsWhatAToolWroteSince) {
  for (const bool tool_rewrote : {false, true}) {
    const std::string dir = sandbox.path(tool_rewrote ? "k2" : "k1");
    fs::create_directories(dir);
    const std::string first = sandbox.write(fs::path(dir).filename().string() + "/first.json", "{\"a\": 1}\n");
    const std::string second = sandbox.write(fs::path(dir).filename().string() + "/second.toml", "x = 1\n");
    const testing::RunResult killed = testing::run(testing::RunSpec{
        .argv = testing::child_test_argv("ConfigCommitChild.KilledAtTheSecondFile"),
        .env = {{"QM_COMMIT_CHILD_FIRST", first}, {"QM_COMMIT_CHILD_SECOND", second}},
    });
    ASSERT_EQ(killed.exit_code, 9) << killed.out << killed.err;
    ASSERT_EQ(*read_file(first), "{\"a\": 2}\n");
    std::vector<std::string> journals;
    for (const auto& entry : fs::directory_iterator(sandbox.state_dir())) {
      if (entry.path().filename().string().starts_with(".commit.")) journals.push_back(entry.path().string());
    }
    ASSERT_EQ(journals.size(), 1U);
    if (tool_rewrote) {
      // The tool writes its file by a rename of its own, which knows
      // nothing of the commit's journal.
      plant(first + ".tool", "{\"a\": 2, \"tool\": true}\n");
      ASSERT_TRUE(rename_file(first + ".tool", first));
    }

    const auto undo = undo_interrupted_commit(journals[0]);
    ASSERT_TRUE(undo.has_value()) << undo.error().to_string();
    EXPECT_TRUE(undo->changed);
    EXPECT_EQ(*read_file(first), tool_rewrote ? "{\"a\": 2, \"tool\": true}\n" : "{\"a\": 1}\n");
    EXPECT_EQ(undo->left, tool_rewrote ? std::vector<std::string>{first} : std::vector<std::string>{});
    EXPECT_EQ(*read_file(second), "x = 1\n");
    // The mode a private write replaced is kept only while the file stays.
    const KeptFileModeRecord modes = load_kept_file_modes(kept_file_mode_record_path());
    EXPECT_EQ(modes.modes.contains(first), tool_rewrote);
    EXPECT_TRUE(temporaries_under(dir).empty());
    EXPECT_FALSE(fs::exists(journals[0]));
    (void)::unlink(kept_file_mode_record_path().c_str());
  }
}

// The commit the test above kills: the two files' planned edits, ended by
// its own `_exit(9)` as it is about to put the second file in place.
TEST(ConfigCommitChild, KilledAtTheSecondFile) {
  const char* first = std::getenv("QM_COMMIT_CHILD_FIRST");
  const char* second = std::getenv("QM_COMMIT_CHILD_SECOND");
  if (first == nullptr || second == nullptr) GTEST_SKIP() << "started only by the killed-commit test";
  ConfigPlan killed;
  ASSERT_TRUE(plan_file_edit(killed, first, std::string("{\"a\": 2}\n"), "edit", true).has_value());
  ASSERT_TRUE(plan_file_edit(killed, second, std::string("x = 2\n"), "edit", false).has_value());
  const std::string at = second;
  (void)commit_with_fault_hook(killed.changes, [&](CommitStep step, const std::string& path) {
    if (step == CommitStep::apply && path == at) ::_exit(9);
    return std::optional<IoError>();
  });
}

}  // namespace
}  // namespace qm
