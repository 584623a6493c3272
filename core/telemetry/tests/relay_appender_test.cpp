/*
 * Exercises appending to the relay's queue on disk, through RelayQueueAppender and through the
 * free function append_relay_queue_item, with both kinds of writer on one directory. Payloads
 * carry a tag in their model, and queued_tags reads the directory back into a map of sequence to
 * tag, so a lost, replaced or misnumbered item shows up as a difference. Between appends some
 * tests change the queue files or state.json directly, to check that the appender does not go by
 * stale numbers or counts. The concurrency test also runs the child test in a separate process,
 * which finds the directory through an environment variable.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_queue.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

using testing::RelayDirTest;

// Stages every item under a named temporary, as on a file system without
// unnamed files, while it lives.
struct NamedTemporaries {
  // The variable belongs to the whole process: create the object before any writer thread starts
  // and destroy it after they are joined. A copy would unset the variable while the original still
  // lives, hence the deleted copy operations.
  NamedTemporaries() { ::setenv("QM_RELAY_TEST_NAMED_TEMPORARIES", "1", 1); }
  ~NamedTemporaries() { ::unsetenv("QM_RELAY_TEST_NAMED_TEMPORARIES"); }
  NamedTemporaries(const NamedTemporaries&) = delete;
  NamedTemporaries& operator=(const NamedTemporaries&) = delete;
};

// The names of the files in the queue of `dir` that are not queue items.
std::vector<std::string> stray_queue_files(const std::string& dir) {
  // directory_iterator throws when the queue directory does not exist, so at least one append has
  // to come first.
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(join_path(dir, "queue"))) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("event-")) out.push_back(name);
  }
  return out;
}

json::Object tagged_payload(const std::string& tag) {
  return json::Object{{"events", json::Array{json::Object{{"model", tag}, {"inputTokens", 1}}}}};
}

// Every queued item by sequence, with the tag of its payload; each item
// passes the ownership proof.
std::map<std::uint64_t, std::string> queued_tags(const std::string& dir) {
  std::map<std::uint64_t, std::string> tags;
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed listing is recorded
  // as a failure and an empty map goes back.
  auto items = list_relay_queue_items(dir);
  EXPECT_TRUE(items);
  if (!items) return tags;
  for (const RelayQueueEntry& entry : *items) {
    EXPECT_TRUE(relay_file_owned(entry.path, entry.sequence)) << entry.path;
    auto value = read_relay_json_file(entry.path);
    // An unreadable item gets no entry, so it shows up at the caller as a missing number.
    if (!value) continue;
    const json::Value* model = value->find("payload")->find("events")->as_array().front().find("model");
    tags[entry.sequence] = model->as_string();
  }
  return tags;
}

// Appends 40 tagged items one by one, as a second writer of the queue
// would; started by the test below.
TEST(RelayAppenderConcurrentChild, Append) {
  // The variable is set by the parent test alone, so an ordinary run of the whole suite skips this
  // test instead of writing to an unknown directory.
  const char* d = std::getenv("QM_CHILD_RELAY_DIR");
  if (d == nullptr) GTEST_SKIP() << "started only by ConcurrentThreadsAndAnotherProcessNeverShareASequence";
  const json::Object config = testing::valid_relay_config();
  for (int i = 0; i < 40; ++i) {
    auto appended = append_relay_queue_item(d, config, tagged_payload("child-" + std::to_string(i)));
    ASSERT_TRUE(appended) << appended.error();
    ASSERT_TRUE(appended->queued);
  }
}

TEST_F(RelayDirTest, ConcurrentThreadsAndAnotherProcessNeverShareASequence) {
  json::Object config = testing::valid_relay_config();
  // Leaves room for all 260 items, so that no append is refused and the numbers can be checked for
  // gaps.
  config.set("maxQueueEvents", 100000);
  const std::string d = dir();
  RelayQueueAppender appender;
  RelayQueueAppender second;  // another relay's appender on the same directory
  RelayDropBatch drops;
  std::vector<std::thread> threads;
  std::thread child([&] {
    testing::RunSpec spec;
    spec.argv = testing::child_test_argv("RelayAppenderConcurrentChild.Append");
    spec.env["QM_CHILD_RELAY_DIR"] = d;
    const testing::RunResult result = testing::run(spec);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // A skipped test also exits with 0, so the output is checked too for the child having run.
    EXPECT_TRUE(testing::child_test_passed(result.out)) << result.out;
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Threads 3 and 7 share `second`, the other six share `appender`: there is competition
      // inside one appender as well as between two.
      RelayQueueAppender& mine = t % 4 == 3 ? second : appender;
      for (int i = 0; i < kEach; ++i) {
        auto appended = mine.append(d, config, tagged_payload(fmt::format("t{}-{}", t, i)), &drops);
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_TRUE(appended->queued);
      }
    });
  }
  // Plain appends from this process too, outside any appender.
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      auto appended = append_relay_queue_item(d, config, tagged_payload("plain-" + std::to_string(i)));
      ASSERT_TRUE(appended) << appended.error();
    }
  });
  for (std::thread& t : threads) t.join();
  child.join();

  const std::map<std::uint64_t, std::string> tags = queued_tags(d);
  // 8 * 25 from the appenders, 40 from the child and 20 plain ones: 260.
  const std::size_t total = kThreads * kEach + 40 + 20;
  // The map has one entry per sequence. 260 entries running from 1 to 260 leave no room for a gap,
  // and 260 distinct tags mean that no payload is stored twice.
  ASSERT_EQ(tags.size(), total) << "an item was lost or overwritten";
  std::set<std::string> distinct;
  for (const auto& [sequence, tag] : tags) distinct.insert(tag);
  EXPECT_EQ(distinct.size(), total) << "one payload replaced another";
  EXPECT_EQ(tags.begin()->first, 1U);
  EXPECT_EQ(tags.rbegin()->first, total) << "numbers were skipped";
  // The next number past all of them, whichever writer wrote last.
  auto last = append_relay_queue_item(d, config, tagged_payload("last"));
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(last->sequence, total + 1);
  EXPECT_TRUE(drops.take().empty());
}

// Every queued item, from a single append or from a commit whose items the
// waiting callers wrote side by side, is the canonical text of its record:
// its five keys in order, the payload as the serialiser writes it (keys
// sorted, texts escaped) and one final line feed, as the flusher and stored
// queues expect. Items are staged in unnamed files where the file system has
// them and under named temporaries elsewhere; both leave nothing but the
// items in the queue.
void expect_canonical_items(testing::Sandbox& sandbox, const std::string& d) {
  json::Object config = testing::valid_relay_config();
  config.set("maxQueueEvents", 100000);
  // Keys out of order and texts that need escaping.
  const auto payload = [](const std::string& tag) {
    return json::Object{
        {"source", "quillmesh-local-relay"},
        {"events", json::Array{json::Object{{"model", tag + " \"q\" \\ \u00e9 \n\t"},
                                            {"inputTokens", 1},
                                            {"attributes", json::Object{{"z", 1.5}, {"a", nullptr}}}}}}};
  };
  std::map<std::string, std::string> expected;  // tag -> the payload's canonical text
  const auto add = [&](const std::string& tag) {
    // The key repeats the text that payload adds to the tag, because the loop below looks items up
    // by the complete model read from the file.
    expected[tag + " \"q\" \\ \u00e9 \n\t"] = serialize_relay_json(json::Value(payload(tag)));
  };
  add("single");
  ASSERT_TRUE(append_relay_queue_item(d, config, payload("single")));
  RelayQueueAppender appender;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // All expectations are entered before the threads start: the map has no lock, and the threads
    // do not touch it.
    for (int i = 0; i < 10; ++i) add(fmt::format("t{}-{}", t, i));
  }
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto appended = appender.append(d, config, payload(fmt::format("t{}-{}", t, i)));
        ASSERT_TRUE(appended) << appended.error();
        EXPECT_TRUE(appended->queued);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  auto items = list_relay_queue_items(d);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), expected.size());
  for (const RelayQueueEntry& entry : *items) {
    const std::string text = sandbox.read("state/telemetry/queue/" + std::string(file_name(entry.path)));
    auto record = json::parse(text);
    ASSERT_TRUE(record) << text;
    // Parsing and writing again must reproduce the file byte for byte, which fails on stray
    // spaces, unsorted keys or a missing final line feed.
    EXPECT_EQ(serialize_relay_json(*record) + "\n", text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : record->as_object()) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"owner", "payload", "queuedAt", "schemaVersion", "sequence"}));
    EXPECT_EQ(record->find("sequence")->to_u64(), entry.sequence);
    EXPECT_TRUE(relay_file_owned(entry.path, entry.sequence));
    const json::Value* payload_value = record->find("payload");
    const std::string tag(payload_value->find("events")->as_array().front().find("model")->as_string());
    ASSERT_TRUE(expected.contains(tag)) << tag;
    EXPECT_EQ(serialize_relay_json(*payload_value), expected[tag]);
    // Each match is taken out, so a second item with the same payload fails the contains check
    // above and a lost one remains for the check after the loop.
    expected.erase(tag);
  }
  EXPECT_TRUE(expected.empty()) << "a payload was queued twice or not at all";
  EXPECT_EQ(stray_queue_files(d), std::vector<std::string>{}) << "a temporary was left in the queue";
}

TEST_F(RelayDirTest, QueuedItemsAreTheCanonicalTextOfTheirRecord) { expect_canonical_items(sandbox, dir()); }

TEST_F(RelayDirTest, ItemsStagedUnderNamedTemporariesAreTheCanonicalTextOfTheirRecord) {
  const NamedTemporaries named;
  expect_canonical_items(sandbox, dir());
}

// What happens to the queue behind the appender's back between two appends.
struct OutsideChange {
  const char* name;
  void (*change)(const std::string& dir);
  // The number the appender's next item must get after its own items 1 and 2 and the change.
  std::uint64_t expected_sequence;
};

// Creates the item file and leaves state.json alone, as a writer does that stops between the two
// steps. The file is created exclusively, so `sequence` must still be free.
void write_item(const std::string& dir, std::uint64_t sequence, const std::string& tag) {
  const json::Object item{{"owner", std::string(kRelayQueueOwner)},
                          {"schemaVersion", "quillmesh.relay.v1"},
                          {"sequence", json::Value(static_cast<unsigned long long>(sequence))},
                          {"queuedAt", "2099-01-01T00:00:00Z"},
                          {"payload", tagged_payload(tag)}};
  ASSERT_TRUE(create_relay_json_exclusive(relay_queue_item_path(dir, sequence), json::Value(item)));
}

TEST_F(RelayDirTest, AnAppenderTakesNoNumberThatAnOutsideChangeMadeUnsafe) {
  const OutsideChange cases[] = {
      {"another writer appended",
       [](const std::string& d) {
         // The outside item takes 3, which leaves 4 for the appender.
         ASSERT_TRUE(append_relay_queue_item(d, testing::valid_relay_config(), tagged_payload("outside")));
       },
       4},
      {"the state was lost",
       [](const std::string& d) {
         // The counter update makes sure there is a state.json for unlink to remove. Items 1 and 2
         // are still in the queue, so the next number is 3 even without a state.
         ASSERT_TRUE(update_relay_counters(d, "invalid_nonce", "outside"));
         ASSERT_EQ(::unlink(join_path(d, "state.json").c_str()), 0);
       },
       3},
      {"the state went back",
       [](const std::string& d) {
         auto state = load_relay_state(d);
         ASSERT_TRUE(state);
         // Points the state at a number whose item still exists; taking it would collide with
         // "first".
         state->set("nextSequence", 1);
         ASSERT_TRUE(write_relay_state(d, std::move(*state)));
       },
       3},
      {"an item was left without a state write (a writer killed between the two)",
       [](const std::string& d) { write_item(d, 3, "outside"); }, 4},
      {"two items were left ahead of the state",
       [](const std::string& d) {
         // With 3 and 4 both taken, stepping one past the expected number is not enough: the
         // appender has to get to 5.
         write_item(d, 3, "outside-3");
         write_item(d, 4, "outside-4");
       },
       5},
  };
  const json::Object config = testing::valid_relay_config();
  for (const OutsideChange& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a directory and with a new appender, so neither files nor
    // remembered numbers carry over from the case before.
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'").c_str()), 0);
    RelayQueueAppender appender;
    ASSERT_EQ(appender.append(dir(), config, tagged_payload("first"))->sequence, 1U);
    ASSERT_EQ(appender.append(dir(), config, tagged_payload("second"))->sequence, 2U);
    const std::map<std::uint64_t, std::string> before = queued_tags(dir());
    c.change(dir());
    // Read after the change, so that outside items belong to what must survive; the new item is
    // then entered under the number the case expects.
    std::map<std::uint64_t, std::string> expected = queued_tags(dir());
    auto appended = appender.append(dir(), config, tagged_payload("after"));
    ASSERT_TRUE(appended) << appended.error();
    EXPECT_EQ(appended->sequence, c.expected_sequence);
    expected[c.expected_sequence] = "after";
    EXPECT_EQ(queued_tags(dir()), expected) << "an item was replaced";
    // Another writer takes the number after it.
    auto next = append_relay_queue_item(dir(), config, tagged_payload("next"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->sequence, c.expected_sequence + 1);
    EXPECT_GE(expected.size(), before.size());
  }
}

TEST_F(RelayDirTest, AnAppenderRecountsAFullQueueBeforeItRefuses) {
  json::Object config = testing::valid_relay_config();
  config.set("maxQueueEvents", 2);
  RelayQueueAppender appender;
  RelayDropBatch drops;
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("a"), &drops)->queued);
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("b"), &drops)->queued);
  auto full = appender.append(dir(), config, tagged_payload("c"), &drops);
  // A refusal for lack of room is a successful result with queued false and a reason in dropped;
  // the error side is for failures such as an unreadable state.
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->queued);
  // The relay that appends here asks the exporter to send again.
  EXPECT_EQ(full->dropped, "queue_full_retry");
  const std::vector<RelayDrop> counted = drops.take();
  ASSERT_EQ(counted.size(), 1U);
  EXPECT_EQ(counted[0].reason, "queue_full_retry");
  EXPECT_EQ(counted[0].count, 1U);
  // An upload removes an item; its state write follows in a later hold.
  ASSERT_TRUE(delete_relay_queue_item(dir(), 1).value());
  // One of the 2 places is free again, which the appender finds only by looking at the queue anew
  // instead of going by its earlier count.
  auto room = appender.append(dir(), config, tagged_payload("d"), &drops);
  ASSERT_TRUE(room) << room.error();
  EXPECT_TRUE(room->queued);
  // The refused "c" used up no number, and the freed 1 is not given out again.
  EXPECT_EQ(room->sequence, 3U);
}

// Callers write their items ahead of the commit; those the full queue
// refuses leave neither a file nor an open descriptor behind, in either
// form of staging.
TEST_F(RelayDirTest, ConcurrentRequestsAFullQueueRefusesLeaveNoFileOrDescriptor) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed files");
    // Optional, so that the variable is set for the second pass alone and unset when that pass
    // ends.
    std::optional<NamedTemporaries> staging;
    if (named) staging.emplace();
    const std::string d = join_path(dir(), named ? "named" : "unnamed");
    json::Object config = testing::valid_relay_config();
    config.set("maxQueueEvents", 30);
    RelayQueueAppender appender;
    RelayDropBatch drops;
    ASSERT_TRUE(appender.append(d, config, tagged_payload("first"), &drops));
    // Taken after a first append, so that descriptors the appender may keep open from its first
    // use are in the baseline.
    const std::size_t before = testing::open_descriptor_count();
    std::atomic<int> queued{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          auto appended = appender.append(d, config, tagged_payload(fmt::format("t{}-{}", t, i)), &drops);
          ASSERT_TRUE(appended) << appended.error();
          ++(appended->queued ? queued : refused);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // Of 30 places the first item holds one, leaving 29 for the 8 * 20 = 160 attempts; 131 are
    // refused.
    EXPECT_EQ(queued.load(), 29);
    EXPECT_EQ(refused.load(), 8 * 20 - 29);
    EXPECT_EQ(testing::open_descriptor_count(), before);
    EXPECT_EQ(stray_queue_files(d), std::vector<std::string>{});
    auto items = list_relay_queue_items(d);
    ASSERT_TRUE(items);
    EXPECT_EQ(items->size(), 30U);
  }
}

TEST_F(RelayDirTest, AnAppenderKeepsWhatOtherWritersRecordedBetweenItsCommits) {
  json::Object config = testing::valid_relay_config();
  // Exactly enough for "a", "outside" and "b"; the refusal of "c" at the end depends on it.
  config.set("maxQueueEvents", 3);
  RelayQueueAppender appender;
  RelayDropBatch drops;
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("a"), &drops)->queued);
  // The flusher and the command line write the state in their own holds.
  ASSERT_TRUE(update_relay_counters(dir(), "invalid_nonce", "outside"));
  const std::pair<std::string, json::Value> uploaded{"uploadedEventCount", 5};
  ASSERT_TRUE(update_relay_state(dir(), std::span(&uploaded, 1)));
  ASSERT_TRUE(append_relay_queue_item(dir(), config, tagged_payload("outside")));
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("b"), &drops)->queued);
  auto state = load_relay_state(dir());
  ASSERT_TRUE(state);
  const json::Value* counts = state->find("droppedEventCounts");
  ASSERT_NE(counts, nullptr);
  const json::Value* nonce = counts->find("invalid_nonce");
  ASSERT_NE(nonce, nullptr) << "a counter written between two commits was lost";
  EXPECT_EQ(nonce->to_u64(), 1U);
  EXPECT_EQ(state->find("uploadedEventCount")->to_u64(), 5U);
  EXPECT_EQ(queued_tags(dir()), (std::map<std::uint64_t, std::string>{{1, "a"}, {2, "outside"}, {3, "b"}}));
  // The outside item counts against the capacity too.
  auto full = appender.append(dir(), config, tagged_payload("c"), &drops);
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->queued);
  EXPECT_EQ(queued_tags(dir()).size(), 3U);
}

TEST_F(RelayDirTest, AnAppenderMakesAQueueDirectoryRemovedBetweenItsCommitsAgain) {
  const json::Object config = testing::valid_relay_config();
  RelayQueueAppender appender;
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("a"))->queued);
  ASSERT_EQ(std::system(("rm -rf '" + join_path(dir(), "queue") + "'").c_str()), 0);
  auto next = appender.append(dir(), config, tagged_payload("b"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->queued);
  // Item "a" went with the directory, yet the numbering goes on: "b" gets 2, not 1.
  EXPECT_EQ(queued_tags(dir()), (std::map<std::uint64_t, std::string>{{2, "b"}}));
  struct stat st {};
  ASSERT_EQ(::stat(join_path(dir(), "queue").c_str(), &st), 0);
  // Masking leaves the permission bits: the directory made anew must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST_F(RelayDirTest, AnAppenderWhoseStateCannotBeReadQueuesNothing) {
  const json::Object config = testing::valid_relay_config();
  RelayQueueAppender appender;
  ASSERT_TRUE(appender.append(dir(), config, tagged_payload("a")));
  // The appender leaves the state to the flusher, which records the number.
  const std::pair<std::string, json::Value> next{"nextSequence", 2};
  // Writing the state here also makes sure that state.json exists for the rename below.
  ASSERT_TRUE(update_relay_state(dir(), std::span(&next, 1)));
  const std::string state = join_path(dir(), "state.json");
  const std::string aside = join_path(dir(), "state.aside");
  ASSERT_TRUE(rename_file(state, aside));
  // A directory under the name of the state file makes reading fail even for root, which changed
  // permissions would not.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  auto refused = appender.append(dir(), config, tagged_payload("b"));
  EXPECT_FALSE(refused);
  EXPECT_EQ(queued_tags(dir()).size(), 1U) << "an item was queued past a state it could not read";
  ASSERT_EQ(::rmdir(state.c_str()), 0);
  ASSERT_TRUE(rename_file(aside, state));
  auto again = appender.append(dir(), config, tagged_payload("c"));
  ASSERT_TRUE(again) << again.error();
  // The refused "b" took no number, so "c" follows "a" directly.
  EXPECT_EQ(again->sequence, 2U);
}

}  // namespace
}  // namespace qm
