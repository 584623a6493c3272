#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_journal.hpp"
#include "core/telemetry/relay_queue.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

using testing::RelayDirTest;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

json::Object numbered_payload(int i) {
  return json::Object{{"events", json::Array{json::Object{{"model", "m" + std::to_string(i)}, {"inputTokens", i}}}}};
}

// Every item file of the queue by sequence, with its bytes.
std::map<std::uint64_t, std::string> item_texts(const std::string& dir) {
  std::map<std::uint64_t, std::string> out;
  auto items = list_relay_queue_items(dir);
  if (!items) return out;
  for (const RelayQueueEntry& entry : *items) out[entry.sequence] = slurp(entry.path);
  return out;
}

// A relay's appender that queues six items and ends without a checkpoint,
// as a relay killed under load does; started by the test below. A seventh
// meets a file that took its number behind the appender's back (another
// writer's, broken), and takes the next.
TEST(RelayJournalChild, AppendAndEnd) {
  const char* d = std::getenv("QM_CHILD_RELAY_DIR");
  if (d == nullptr) GTEST_SKIP() << "started only by AJournalLeftByAKilledRelayGivesBackWhatTheDiskLost";
  const json::Object config = testing::valid_relay_config();
  RelayQueueAppender appender;
  RelayDropBatch drops;
  for (int i = 1; i <= 6; ++i) {
    auto appended = appender.append(d, config, numbered_payload(i), &drops);
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_TRUE(appended->queued);
  }
  const std::string taken = relay_queue_item_path(d, 7);
  { std::ofstream(taken) << "not an item"; }
  ASSERT_EQ(::chmod(taken.c_str(), 0600), 0);
  auto appended = appender.append(d, config, numbered_payload(7), &drops);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->sequence, 8U);
}

TEST_F(RelayDirTest, AJournalLeftByAKilledRelayGivesBackWhatTheDiskLost) {
  const std::string d = dir();
  testing::RunSpec spec;
  spec.argv = testing::child_test_argv("RelayJournalChild.AppendAndEnd");
  spec.env["QM_CHILD_RELAY_DIR"] = d;
  const testing::RunResult result = testing::run(spec);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  ASSERT_TRUE(testing::child_test_passed(result.out)) << result.out;
  ASSERT_TRUE(std::filesystem::exists(join_path(d, "queue/journal")));
  const std::map<std::uint64_t, std::string> before = item_texts(d);
  ASSERT_EQ(before.size(), 8U);

  // What a power cut can leave of files that never reached the disk: one
  // gone, one cut short, one emptied; and a file that is not the relay's.
  const auto item = [&](int n) { return relay_queue_item_path(d, static_cast<std::uint64_t>(n)); };
  std::filesystem::remove(item(2));
  std::filesystem::resize_file(item(3), 10);
  std::filesystem::resize_file(item(5), 0);
  { std::ofstream(item(4), std::ios::trunc) << "someone else's"; }
  ASSERT_EQ(::chmod(item(4).c_str(), 0644), 0);

  auto settled = checkpoint_relay_journal(d);
  ASSERT_TRUE(settled) << settled.error();
  std::map<std::uint64_t, std::string> after = item_texts(d);
  for (const std::uint64_t n : {1U, 2U, 3U, 5U, 6U}) {
    EXPECT_EQ(after[n], before.at(n)) << "item " << n << " was not given back as it was queued";
    EXPECT_TRUE(relay_file_owned(item(static_cast<int>(n)), n)) << n;
  }
  EXPECT_EQ(after[4], "someone else's") << "a file that is not the relay's was written over";
  EXPECT_EQ(after[7], "not an item") << "the record of a number the appender gave up came back";
  EXPECT_EQ(after[8], before.at(8));

  // The records are done with: an item deleted after the checkpoint (an
  // upload) does not come back.
  std::filesystem::remove(item(1));
  settled = checkpoint_relay_journal(d);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_FALSE(std::filesystem::exists(item(1)));

  // The next appender numbers past every item and journals its own round.
  RelayQueueAppender appender;
  RelayDropBatch drops;
  auto appended = appender.append(d, testing::valid_relay_config(), numbered_payload(7), &drops);
  ASSERT_TRUE(appended) << appended.error();
  EXPECT_EQ(appended->sequence, 9U);
  ASSERT_TRUE(checkpoint_relay_journal(d));
  EXPECT_TRUE(relay_file_owned(item(9), 9));
}

TEST_F(RelayDirTest, AJournalThatIsNotTheRelaysIsLeftAndItemsAreSyncedOneByOne) {
  struct Case {
    const char* name;
    void (*make)(const std::string& journal, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"readable by others",
       [](const std::string& journal, const std::string&) {
         std::ofstream(journal) << "keep";
         ::chmod(journal.c_str(), 0644);
       }},
      {"a symbolic link",
       [](const std::string& journal, const std::string& elsewhere) {
         std::ofstream(elsewhere) << "keep";
         ::chmod(elsewhere.c_str(), 0600);
         std::filesystem::create_symlink(elsewhere, journal);
       }},
      {"a directory",
       [](const std::string& journal, const std::string&) { std::filesystem::create_directory(journal); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = join_path(dir(), c.name);
    std::filesystem::create_directories(join_path(d, "queue"));
    const std::string journal = join_path(d, "queue/journal");
    const std::string elsewhere = join_path(dir(), std::string(c.name) + ".target");
    c.make(journal, elsewhere);
    RelayQueueAppender appender;
    RelayDropBatch drops;
    for (int i = 1; i <= 3; ++i) {
      auto appended = appender.append(d, testing::valid_relay_config(), numbered_payload(i), &drops);
      ASSERT_TRUE(appended) << appended.error();
      EXPECT_TRUE(appended->queued);
    }
    EXPECT_EQ(item_texts(d).size(), 3U);
    ASSERT_TRUE(checkpoint_relay_journal(d));
    if (std::filesystem::is_regular_file(journal)) EXPECT_EQ(slurp(journal), "keep");
    if (std::filesystem::is_symlink(journal)) EXPECT_EQ(slurp(elsewhere), "keep");
    EXPECT_EQ(item_texts(d).size(), 3U);
  }
}

}  // namespace
}  // namespace qm
