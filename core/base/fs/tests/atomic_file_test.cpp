#include "core/base/fs/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/fs/atomic_file_batch.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class AtomicFile : public qm::testing::SandboxTest {};

TEST_F(AtomicFile, ModesAndReplacement) {
  const std::string path = sandbox.path("secret.json");
  ASSERT_TRUE(write_file_atomic(path, "one", {.mode = 0600}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_file_atomic(path, "two", {.mode = 0640}).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(path).value(), "two");
}

// What a creation would make, innermost first, stopping at the first entry
// that stands there (a folder, or a link even when it leads nowhere); under
// a file nothing can be made, so nothing is listed.
TEST_F(AtomicFile, MissingDirectoriesAreListedInnermostFirstUpToWhatStands) {
  std::filesystem::create_directories(sandbox.path("have"));
  sandbox.write("file", "x");
  std::filesystem::create_symlink(sandbox.path("nowhere"), sandbox.path("dangling"));
  struct Case {
    std::string dir;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"have", {}},   {"have/a", {"have/a"}},         {"have/a/b/c", {"have/a/b/c", "have/a/b", "have/a"}},
      {"file/a", {}}, {"dangling/a", {"dangling/a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected;
    for (const auto& dir : c.missing) expected.push_back(sandbox.path(dir));
    EXPECT_EQ(missing_directories(sandbox.path(c.dir)), expected) << c.dir;
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("have/a")));
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AtomicFile, ModeIsKeptGivenOrDefault) {
  const mode_t mask = ::umask(022);
  struct Case {
    const char* name;
    std::optional<mode_t> existing;  // the file replaced, if any
    AtomicWriteOptions options;
    mode_t expected;
  };
  const Case cases[] = {
      {"new file, no mode: 0666 less the umask", std::nullopt, {}, 0644},
      {"existing 0600 file, no mode: kept", 0600, {}, 0600},
      {"existing 0664 file, no mode: kept past the umask", 0664, {}, 0664},
      {"existing 0755 file, no mode: kept", 0755, {}, 0755},
      {"given mode is exact", 0600, {.mode = 0664}, 0664},
      {"given mode under the umask", std::nullopt, {.mode = 0666, .mode_under_umask = true}, 0644},
      {"given 0600 replaces a 0644 file", 0644, {.mode = 0600}, 0600},
  };
  for (const Case& c : cases) {
    const std::string path = sandbox.path("modes.json");
    std::filesystem::remove(path);
    if (c.existing) {
      sandbox.write("modes.json", "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    ASSERT_TRUE(write_file_atomic(path, "new", c.options).has_value()) << c.name;
    EXPECT_EQ(mode_of(path), c.expected) << c.name;
    EXPECT_EQ(sandbox.read("modes.json"), "new") << c.name;
  }
  ::umask(mask);
}

TEST_F(AtomicFile, TemporaryNamesOfAFile) {
  struct Case {
    const char* entry;
    const char* target;
    bool temporary;
    pid_t pid;
  };
  const Case cases[] = {
      {".a.json.qm.tmp.42.0", "a.json", true, 42}, {".a.json.qm.tmp.42.17", "a.json", true, 42},
      {".a.toml.qm.tmp.42.0", "a.json", false, 0}, {".a.json.qm.tmp.x", "a.json", true, 0},  // no pid: judged by age
      {"a.json.qm.tmp.42", "a.json", true, 42},    {"a.qm.tmp.42", "a.json", true, 42},
      {"a.qm.tmp.42.1", "a.json", false, 0},       {"a.qm.tmp.x", "a.json", false, 0},
      {"runtimes.qm.tmp.7", "runtimes", true, 7},  {".hidden.qm.tmp.7", ".hidden", true, 7},
      {"..hidden.qm.tmp.7.0", ".hidden", true, 7}, {"a.json", "a.json", false, 0},
      {".a.json.lock", "a.json", false, 0},        {".ab.json.qm.tmp.42.0", "a.json", false, 0},
  };
  for (const Case& c : cases) {
    pid_t pid = -1;
    EXPECT_EQ(is_temporary_of(c.entry, c.target, pid), c.temporary) << c.entry << " of " << c.target;
    EXPECT_EQ(pid, c.pid) << c.entry << " of " << c.target;
  }
}

TEST_F(AtomicFile, TwoThreadsWritingOneRecord) {
  // Every write is whole, none fails on the other's temporary file, and no
  // temporary file is left; files that differ only in extension never share
  // a temporary name either.
  constexpr int kWrites = 200;
  const std::string dir = sandbox.path("shared");
  std::filesystem::create_directories(dir);
  auto record = [](int thread, int n) {
    return json::write_record(json::Object{{"thread", thread}, {"n", n}, {"pad", std::string(4096, 'x')}});
  };
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto writer = [&](int thread, const std::string& name) {
    for (int i = 0; i < kWrites; ++i) {
      if (!write_file_atomic(dir + "/" + name, record(thread, i))) ++failures;
    }
  };
  std::thread reader([&] {
    while (!done) {
      if (auto bytes = read_file(dir + "/a.json"); bytes && !json::parse(*bytes)) ++failures;
    }
  });
  std::thread one(writer, 1, "a.json");
  std::thread two(writer, 2, "a.json");
  std::thread three(writer, 3, "a.toml");
  one.join();
  two.join();
  three.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  const auto last = json::parse(sandbox.read("shared/a.json"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->find("n")->to_u64(), std::optional<std::uint64_t>(kWrites - 1));
  EXPECT_EQ(last->find("thread")->to_u64() == 1 || last->find("thread")->to_u64() == 2, true);
  EXPECT_EQ(json::parse(sandbox.read("shared/a.toml"))->find("thread")->to_u64(), std::optional<std::uint64_t>(3));
  EXPECT_TRUE(qm::testing::temporaries_in(dir).empty());
}

TEST_F(AtomicFile, FailedWriteRemovesItsTemporaryFile) {
  // A file-size limit makes the write itself fail after the temporary file
  // was created; a child process keeps the limit away from the tests.
  const std::string path = sandbox.path("limited/record.json");
  sandbox.write("limited/record.json", "old");
  const qm::testing::RunResult child = qm::testing::run(qm::testing::RunSpec{
      .argv = qm::testing::child_test_argv("AtomicFileChild.WriteOverASizeLimit"),
      .env = {{"QM_CHILD_LIMITED_PATH", path}},
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_TRUE(qm::testing::child_test_passed(child.out)) << child.out;
  EXPECT_EQ(sandbox.read("limited/record.json"), "old");
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("limited")).empty());
}

// The child side: a write of 4 KiB under a 16-byte file-size limit must fail
// with EFBIG. Skipped unless started by the test above.
TEST(AtomicFileChild, WriteOverASizeLimit) {
  const char* path = std::getenv("QM_CHILD_LIMITED_PATH");
  if (path == nullptr) GTEST_SKIP() << "started only by FailedWriteRemovesItsTemporaryFile";
  std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit limit { 16, 16 };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const auto written = write_file_atomic(path, std::string(4096, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EFBIG);
}

// A command that a signal ends takes its temporaries with it while its other
// threads may still be writing: every temporary this process left, in every
// directory it wrote in, goes; those of other writers and the user's files
// stay; and no write makes a temporary afterwards. The ending is for good,
// so it runs in a child process.
TEST_F(AtomicFile, EndingOwnTemporariesLeavesNoneAndMakesNoMore) {
  sandbox.write("a/record.json", "old");
  // A live writer's (pid 1 is always there).
  sandbox.write("a/.record.json.qm.tmp.1.1", "another writer's");
  sandbox.write("a/.notes.qm.tmp.txt", "the user's");
  sandbox.write("b/keep.txt", "kept");
  const qm::testing::RunResult child = qm::testing::run(qm::testing::RunSpec{
      .argv = qm::testing::child_test_argv("AtomicFileChild.EndOwnTemporaries"),
      .env = {{"QM_CHILD_TEMPORARIES_DIR", sandbox.root()}},
  });
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
  EXPECT_TRUE(qm::testing::child_test_passed(child.out)) << child.out;
  std::vector<std::string> left = qm::testing::temporaries_in(sandbox.path("a"));
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{".notes.qm.tmp.txt", ".record.json.qm.tmp.1.1"}));
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("b")).empty());
  EXPECT_EQ(sandbox.read("a/.notes.qm.tmp.txt"), "the user's");
  EXPECT_EQ(sandbox.read("a/record.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("b/late.json")));
}

// The child side of the test above; skipped unless it started this.
TEST(AtomicFileChild, EndOwnTemporaries) {
  const char* root = std::getenv("QM_CHILD_TEMPORARIES_DIR");
  if (root == nullptr) GTEST_SKIP() << "started only by EndingOwnTemporariesLeavesNoneAndMakesNoMore";
  const std::string dir(root);
  // Staged and not yet renamed, as a commit's files are between the two.
  ASSERT_TRUE(write_temporary_beside(dir + "/a/record.json", "new"));
  ASSERT_TRUE(write_temporary_beside(dir + "/b/other.json", "new"));
  ASSERT_TRUE(write_file_atomic(dir + "/b/done.json", "done"));
  end_own_temporaries_for_exit();
  EXPECT_EQ(read_file(dir + "/b/done.json").value_or(""), "done");
  // A write after the ending waits for the process's end, making nothing.
  // The thread outlives this test: it owns what it reads.
  std::thread late([path = dir + "/b/late.json"] { (void)write_file_atomic(path, "late"); });
  late.detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(dir + "/b/late.json"));
}

TEST_F(AtomicFile, LinksAndFilesThatAreNotRegular) {
  sandbox.write("links/real.json", "old");
  std::filesystem::create_directories(sandbox.path("links/dir"));
  ASSERT_EQ(::mkfifo(sandbox.path("links/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* link_to;  // nullptr: `name` itself is written
    bool follow;
    int error;  // 0: the write succeeds
  };
  const Case cases[] = {
      {"through a link", "real.json", true, 0},
      {"dangling link", "moved/real.json", true, ENOLINK},
      {"link to a directory", "dir", true, EINVAL},
      {"link to a FIFO", "fifo", true, EINVAL},
      {"link to /dev/null", "/dev/null", true, EINVAL},
      {"dir", nullptr, true, EISDIR},
      {"fifo", nullptr, true, EINVAL},
      {"fifo", nullptr, false, EINVAL},
      {"link replaced without follow", "real.json", false, 0},
  };
  for (const Case& c : cases) {
    const std::string path = c.link_to ? sandbox.path("links/link.json") : sandbox.path(std::string("links/") + c.name);
    if (c.link_to) {
      std::filesystem::remove(path);
      ASSERT_EQ(::symlink(c.link_to, path.c_str()), 0);
    }
    sandbox.write("links/real.json", "old");
    const auto written = write_file_atomic(path, "new", {.follow_symlinks = c.follow});
    if (c.error == 0) {
      ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().message;
    } else {
      ASSERT_FALSE(written.has_value()) << c.name;
      EXPECT_EQ(written.error().code, c.error) << c.name << ": " << written.error().message;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    if (c.link_to && c.follow) {
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name << ": the link stays";
      EXPECT_EQ(sandbox.read("links/real.json"), c.error == 0 ? "new" : "old") << c.name;
    } else if (c.link_to) {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
      EXPECT_EQ(sandbox.read("links/real.json"), "old") << c.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("links/moved")));
  EXPECT_TRUE(std::filesystem::is_fifo(sandbox.path("links/fifo")));
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.path("links/dir")));
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("links")).empty());
}

TEST_F(AtomicFile, WriteRemovesTemporariesOfGoneWriters) {
  const std::string dir = sandbox.path("stale");
  const std::string path = dir + "/record.json";
  sandbox.write("stale/record.json", "{}");
  ASSERT_TRUE(qm::testing::kill_writer_mid_write(path, std::string(1 << 20, 'k')))
      << "no writer could be killed while its temporary file existed";
  ASSERT_FALSE(qm::testing::temporaries_in(dir).empty());

  const std::string gone = std::to_string(qm::testing::dead_pid());
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  struct Planted {
    std::string name;
    bool stays;
  };
  const Planted planted[] = {
      {".record.json.qm.tmp." + gone + ".3", false},
      {"record.qm.tmp." + gone, false},
      {"record.json.qm.tmp." + gone, false},
      {".record.json.qm.tmp." + self + ".99999", true},  // this process may be writing it
      {".record.json.qm.tmp." + parent + ".0", true},    // a live process
      {".record.json.qm.tmp.young", true},               // no pid, not old yet
      {".record.json.qm.tmp.old", false},                // no pid, old
      // What gone writers of other files in the folder left goes too: a
      // staged machine id, a ledger's temporary, a configuration commit's
      // kept original (a second copy of a file that can hold a credential).
      {".machine-id.qm.tmp." + gone + ".0", false},
      {"runtimes.qm.tmp." + gone, false},
      {"..env.qm.keep." + gone + ".3", false},
      {".other.json.qm.tmp." + parent + ".0", true},  // a live writer's
      {"..env.qm.keep." + parent + ".1", true},       // a live commit's
      {"..env.qm.original." + gone + ".2", true},     // left for the user by a failed rollback
      {".other.json.qm.tmp.young", true},             // no pid, another file's
      {"notes.qm.tmp.draft", true},                   // not a writer's name
  };
  // Planted without the atomic writer, whose sweep would take them at once.
  for (const Planted& p : planted) std::ofstream(dir + "/" + p.name) << "partial";
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(dir + "/.record.json.qm.tmp.old", old_time);
  std::filesystem::last_write_time(dir + "/.other.json.qm.tmp.young", old_time);
  // A kept original can be a link; the link goes, not what it leads to.
  const std::string kept_link = dir + "/.link.md.qm.keep." + gone + ".4";
  std::filesystem::create_symlink("record.json", kept_link);

  ASSERT_TRUE(write_file_atomic(path, "{\"n\": 1}").has_value());
  EXPECT_EQ(sandbox.read("stale/record.json"), "{\"n\": 1}");
  EXPECT_FALSE(std::filesystem::is_symlink(kept_link));
  std::vector<std::string> expected;
  for (const Planted& p : planted) {
    if (p.stays) expected.push_back(p.name);
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name != "record.json") left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);

  // The same sweep on its own, for a folder the caller has not written.
  std::ofstream(dir + "/.settings.json.qm.tmp." + gone + ".9") << "partial";
  EXPECT_EQ(remove_writer_leftovers(dir), 1u);
  // Nor does a write take the file it writes, whatever its name.
  ASSERT_TRUE(write_file_atomic(dir + "/..env.qm.keep." + gone + ".5", "copy").has_value());
  EXPECT_EQ(sandbox.read("stale/..env.qm.keep." + gone + ".5"), "copy");
  EXPECT_FALSE(std::filesystem::exists(dir + "/.settings.json.qm.tmp." + gone + ".9"));
}

TEST_F(AtomicFile, BatchWritesEachFileAndSweepsEachOfItsDirectories) {
  // Two files in one directory, one in a directory still to be made, and one
  // that cannot be written: each gets its own result, and the stale
  // temporary files in every directory written go, those of live writers stay.
  sandbox.write("batch/one.json", "old one");
  ASSERT_EQ(::chmod(sandbox.path("batch/one.json").c_str(), 0600), 0);
  sandbox.write("batch/taken/keep", "a directory in the way");
  const std::string gone = std::to_string(qm::testing::dead_pid());
  const std::string parent = std::to_string(::getppid());
  struct Planted {
    std::string name;
    bool stays;
  };
  const Planted planted[] = {
      {".one.json.qm.tmp." + gone + ".0", false},   {"one.json.qm.tmp." + gone, false},
      {".two.json.qm.tmp." + gone + ".4", false},   {"two.qm.tmp." + gone, false},
      {".two.json.qm.tmp." + parent + ".1", true},   // a live writer's
      {".three.json.qm.tmp." + gone + ".0", false},  // a gone writer's of another file
      {".taken.qm.tmp." + parent + ".0", true},      // a live writer's of the write that fails
  };
  for (const Planted& p : planted) std::ofstream(sandbox.path("batch/" + p.name)) << "partial";

  const std::vector<AtomicWrite> writes = {
      {sandbox.path("batch/one.json"), "new one", {}},
      {sandbox.path("batch/taken"), "refused", {}},
      {sandbox.path("batch/two.json"), "two", {.mode = 0640}},
      {sandbox.path("batch/deeper/still/four.json"), "four", {.mode = 0600, .parent_mode = 0700}},
  };
  const std::vector<IoResult<void>> results = write_files_atomic(writes);
  ASSERT_EQ(results.size(), writes.size());
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().code, EISDIR);
  EXPECT_TRUE(results[2].has_value());
  EXPECT_TRUE(results[3].has_value()) << (results[3] ? "" : results[3].error().message);

  EXPECT_EQ(sandbox.read("batch/one.json"), "new one");
  EXPECT_EQ(mode_of(sandbox.path("batch/one.json")), 0600u);
  EXPECT_EQ(sandbox.read("batch/two.json"), "two");
  EXPECT_EQ(mode_of(sandbox.path("batch/two.json")), 0640u);
  EXPECT_EQ(sandbox.read("batch/deeper/still/four.json"), "four");
  EXPECT_EQ(mode_of(sandbox.path("batch/deeper/still")), 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.path("batch/taken")));
  std::vector<std::string> expected;
  for (const Planted& p : planted) {
    if (p.stays) expected.push_back(p.name);
  }
  auto left = qm::testing::temporaries_in(sandbox.path("batch"));
  std::sort(left.begin(), left.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("batch/deeper/still")).empty());
}

TEST_F(AtomicFile, ParentsAreMadeOnlyWhereMissing) {
  // The writer creates missing parents only once the file's creation fails
  // for them; what it reports is the same as when it looked first.
  sandbox.write("parents/file", "a file, not a directory");
  ASSERT_TRUE(std::filesystem::create_directories(sandbox.path("parents/existing")));
  ASSERT_EQ(::chmod(sandbox.path("parents/existing").c_str(), 0750), 0);
  struct Case {
    const char* path;
    bool create_parent;
    int error;  // 0: written
  };
  const Case cases[] = {
      {"parents/existing/a.json", true, 0},    {"parents/existing/b.json", false, 0},
      {"parents/new/deep/c.json", true, 0},    {"parents/absent/d.json", false, ENOENT},
      {"parents/file/e.json", true, EEXIST},   {"parents/file/sub/f.json", true, EEXIST},
      {"parents/file/g.json", false, ENOTDIR},
  };
  for (const Case& c : cases) {
    const std::string path = sandbox.path(c.path);
    const auto written =
        write_file_atomic(path, c.path, {.mode = 0600, .create_parent = c.create_parent, .parent_mode = 0700});
    if (c.error == 0) {
      ASSERT_TRUE(written.has_value()) << c.path << ": " << written.error().message;
      EXPECT_EQ(sandbox.read(c.path), c.path);
      EXPECT_EQ(mode_of(path), 0600u) << c.path;
      EXPECT_TRUE(qm::testing::temporaries_in(parent_path(path)).empty()) << c.path;
    } else {
      ASSERT_FALSE(written.has_value()) << c.path;
      EXPECT_EQ(written.error().code, c.error) << c.path << ": " << written.error().message;
      EXPECT_FALSE(std::filesystem::exists(path)) << c.path;
    }
  }
  // A directory that existed keeps its mode; the ones made get `parent_mode`.
  EXPECT_EQ(mode_of(sandbox.path("parents/existing")), 0750u);
  EXPECT_EQ(mode_of(sandbox.path("parents/new")), 0700u);
  EXPECT_EQ(mode_of(sandbox.path("parents/new/deep")), 0700u);
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("parents/absent")));
}

TEST_F(AtomicFile, CreateExclusivelyNeverReplaces) {
  const std::string path = sandbox.path("excl/id");
  ASSERT_TRUE(create_file_exclusive(path, "first", {.mode = 0600}).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  const auto second = create_file_exclusive(path, "second");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, EEXIST);
  EXPECT_EQ(sandbox.read("excl/id"), "first");
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("excl")).empty());
}

TEST_F(AtomicFile, RenameFileMovesAndReportsFailure) {
  sandbox.write("mv/a", "x");
  ASSERT_TRUE(rename_file(sandbox.path("mv/a"), sandbox.path("mv/b")).has_value());
  EXPECT_EQ(sandbox.read("mv/b"), "x");
  const auto missing = rename_file(sandbox.path("mv/a"), sandbox.path("mv/c"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST_F(AtomicFile, ReaderRefusesHostileFilesQuickly) {
  // Each answer is timed and printed (not asserted); the peak memory of the
  // process is printed after all of them.
  const std::string path = sandbox.path("hostile/record.json");
  std::filesystem::create_directories(sandbox.path("hostile"));
  const long rss_before = qm::testing::peak_rss_kib();
  for (const qm::testing::HostileFile kind : qm::testing::kHostileFiles) {
    ASSERT_TRUE(qm::testing::plant_hostile_file(path, kind)) << qm::testing::hostile_file_name(kind);
    const auto start = std::chrono::steady_clock::now();
    const auto bytes = read_file(path, std::size_t{1} << 20);
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("[ figures  ] read_file, %s: %.3f ms\n", std::string(qm::testing::hostile_file_name(kind)).c_str(),
                elapsed.count());
    ASSERT_FALSE(bytes.has_value()) << qm::testing::hostile_file_name(kind);
    const int expected = kind == qm::testing::HostileFile::directory   ? EISDIR
                         : kind == qm::testing::HostileFile::huge_file ? EFBIG
                                                                       : EINVAL;
    EXPECT_EQ(bytes.error().code, expected) << bytes.error().message;
    EXPECT_TRUE(qm::testing::hostile_file_untouched(path, kind)) << qm::testing::hostile_file_name(kind);
  }
  std::printf("[ figures  ] read_file, peak RSS growth over the five files: %ld KiB\n",
              qm::testing::peak_rss_kib() - rss_before);

  std::filesystem::remove_all(path);
  ASSERT_EQ(::symlink("moved/record.json", path.c_str()), 0);
  EXPECT_EQ(read_file(path).error().code, ENOLINK);
  std::filesystem::remove(path);
  EXPECT_EQ(read_file(path).error().code, ENOENT);
  sandbox.write("hostile/record.json", std::string(1024, 'a'));
  EXPECT_EQ(read_file(path, 1024).value().size(), 1024u);
  EXPECT_EQ(read_file(path, 1023).error().code, EFBIG);
}

// The reader sizes its buffer from the file's status: sizes around that
// guess, a file whose status says nothing of its size, and the limit.
TEST_F(AtomicFile, ReaderReadsEveryByteWhateverTheSize) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
                                 std::size_t{65537}, std::size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    sandbox.write("sized.bin", bytes);
    const auto read = read_file(sandbox.path("sized.bin"));
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, bytes) << size;
    EXPECT_EQ(read_file(sandbox.path("sized.bin"), size).value_or("refused"), bytes) << size;
    if (size > 0) {
      EXPECT_EQ(read_file(sandbox.path("sized.bin"), size - 1).error().code, EFBIG) << size;
    }
  }
  // procfs reports a size of 0 for files that hold text.
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_EQ(status->back(), '\n');
  EXPECT_EQ(read_file("/proc/self/status", 8).error().code, EFBIG);
  // A sysctl file gives its text to the first read only.
  const auto pid_max = read_file("/proc/sys/kernel/pid_max");
  ASSERT_TRUE(pid_max);
  EXPECT_GT(std::stol(*pid_max), 9) << *pid_max;
  EXPECT_EQ(pid_max->back(), '\n');
}

// A write in pieces holds them one after the other, however many and
// however they fall, with the mode asked for and nothing left behind: what a
// ledger call writes from the text it read around one new record.
TEST_F(AtomicFile, PiecesWriteAsOneFile) {
  std::string old_text;
  for (int i = 0; i < 5000; ++i) old_text += "line " + std::to_string(i) + "\n";
  sandbox.write("pieces/ledger.json", old_text);
  const std::string_view old = old_text;
  const std::string record = "a record written anew\n";
  const std::size_t at = old.find("line 2500\n");
  const std::string_view pieces[] = {old.substr(0, at), record, old.substr(at + 10)};
  const std::vector<AtomicWrite> writes = {
      {sandbox.path("pieces/ledger.json"), "unused", {.mode = 0640}, pieces},
      {sandbox.path("pieces/whole.json"), "whole", {}},
  };
  const std::vector<IoResult<void>> results = write_files_atomic(writes);
  ASSERT_TRUE(results[0] && results[1]);
  EXPECT_EQ(sandbox.read("pieces/ledger.json"), old_text.substr(0, at) + record + old_text.substr(at + 10));
  EXPECT_EQ(mode_of(sandbox.path("pieces/ledger.json")), 0640u);
  EXPECT_EQ(sandbox.read("pieces/whole.json"), "whole");
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("pieces")).empty());

  // Many pieces, empty ones among them, more than one write takes at once.
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < 40; ++i) {
    parts.push_back(i % 3 == 0 ? "" : std::string(i * 997 % 5000, static_cast<char>('a' + i % 26)));
  }
  const std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& part : parts) joined += part;
  const int fd = ::open(sandbox.path("pieces/many").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all_to_fd(fd, std::span<const std::string_view>(views), "many"));
  ::close(fd);
  EXPECT_EQ(sandbox.read("pieces/many"), joined);
}

TEST_F(AtomicFile, MissingParentWithoutCreateFails) {
  const auto r = write_file_atomic(sandbox.path("no/such/file"), "x", {.create_parent = false});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ENOENT);
}

// A large record, version `n`.
std::string large_record(int n) {
  json::Object o{{"schema", 1}, {"n", n}, {"pad", std::string(200000, static_cast<char>('a' + n % 26))}};
  return json::write_record(o);
}

TEST_F(AtomicFile, ReaderNeverSeesPartialRecord) {
  // One child process rewrites a large record over and over while this
  // process reads it: every read must parse as one of the complete versions.
  const std::string path = sandbox.path("shared.json");
  ASSERT_TRUE(write_file_atomic(path, large_record(0)).has_value());
  const std::vector<std::string> argv = qm::testing::child_test_argv("AtomicFileChild.RewriteALargeRecord");
  std::vector<std::string> env = current_environment();
  env.push_back("QM_CHILD_RECORD_PATH=" + path);
  const std::optional<pid_t> child = start_process(
      ProcessSpec{.program = argv[0], .args = {argv[1]}, .env = env, .stdout_file = sandbox.path("child.out")});
  ASSERT_TRUE(child);
  int reads = 0;
  int status = 0;
  while (::waitpid(*child, &status, WNOHANG) == 0) {
    const auto bytes = read_file(path);
    ASSERT_TRUE(bytes.has_value());
    const auto parsed = json::parse(*bytes);
    ASSERT_TRUE(parsed.has_value()) << "a partly written record was read";
    ++reads;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(qm::testing::child_test_passed(sandbox.read("child.out"))) << sandbox.read("child.out");
  EXPECT_GT(reads, 0);
}

// The child side: 200 versions of the record, each written atomically.
// Skipped unless started by the test above.
TEST(AtomicFileChild, RewriteALargeRecord) {
  const char* path = std::getenv("QM_CHILD_RECORD_PATH");
  if (path == nullptr) GTEST_SKIP() << "started only by ReaderNeverSeesPartialRecord";
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(write_file_atomic(path, large_record(i)));
}

}  // namespace
}  // namespace qm
