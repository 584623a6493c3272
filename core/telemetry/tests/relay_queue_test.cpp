/*
 * Checks how payloads get into the relay's queue directory: one file per item, a running number in
 * the state file, and a limit at which a further payload is dropped and counted. The first two
 * tests call the append directly; the last goes through the ingest entry, which turns the outcome
 * into an exit code and a result object. A drop is a successful outcome with a reason, not an
 * error.
 */
#include "core/telemetry/relay_queue.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"
#include "testing/service_double/telemetry_relay.hpp"

namespace qm {
namespace {

using testing::dropped_event_count;
using testing::RelayDirTest;

TEST_F(RelayDirTest, AppendNumbersFromOneAndNeverReusesAQueuedSequence) {
  const json::Object config = testing::valid_relay_config();
  auto first = append_relay_queue_item(dir(), config, usage_payload());
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->queued);
  EXPECT_EQ(first->sequence, 1U);
  EXPECT_TRUE(relay_file_owned(relay_queue_item_path(dir(), 1), 1));
  EXPECT_EQ(load_relay_state(dir())->find("nextSequence")->to_u64(), 2U);
  struct stat st {};
  ASSERT_EQ(::stat(join_path(dir(), "queue").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  const std::string before = sandbox.read("state/telemetry/queue/event-1.json");
  // The state is lost while the item is still queued.
  ASSERT_EQ(::unlink(join_path(dir(), "state.json").c_str()), 0);
  auto second = append_relay_queue_item(dir(), config, usage_payload());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2U);
  EXPECT_EQ(sandbox.read("state/telemetry/queue/event-1.json"), before);
}

TEST_F(RelayDirTest, AFullQueueDropsAndCountsAndAcceptsAgainAfterAnUpload) {
  json::Object config = testing::valid_relay_config();
  config.set("maxQueueEvents", 2);
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload())->queued);
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload())->queued);
  auto third = append_relay_queue_item(dir(), config, usage_payload());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->queued);
  EXPECT_EQ(third->dropped, "queue_overflow");
  EXPECT_EQ(list_relay_queue_items(dir())->size(), 2U);
  EXPECT_EQ(dropped_event_count(dir(), "queue_overflow"), 1U);
  // Batched, the overflow waits for the batch instead of writing the state.
  RelayDropBatch batch;
  // Given a batch, the drop is only noted there: the count on disk stays at 1 until the commit and
  // then reads 2.
  ASSERT_FALSE(append_relay_queue_item(dir(), config, usage_payload(), &batch)->queued);
  EXPECT_EQ(dropped_event_count(dir(), "queue_overflow"), 1U);
  ASSERT_TRUE(batch.commit(dir()));
  EXPECT_EQ(dropped_event_count(dir(), "queue_overflow"), 2U);
  // Deleting one item brings the queue from 2 to 1, below the limit of 2, so the next append finds
  // room.
  ASSERT_TRUE(delete_relay_queue_item(dir(), 1).value());
  EXPECT_TRUE(append_relay_queue_item(dir(), config, usage_payload())->queued);
}

TEST_F(RelayDirTest, IngestOfADisabledRelayOrADroppedPayload) {
  json::Object config = testing::valid_relay_config();
  write_config(config);
  const std::string usage = R"({"model":"claude-x","input_tokens":3,"output_tokens":4})";
  auto queued = queue_relay_usage_events(config_path(), config, "codex", usage);
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->exit_code, 0);
  EXPECT_EQ(json::write_compact(json::Value(queued->result)), R"({"dropped":null,"queued":true,"sequence":1})");
  // The limit is taken from the object passed in, not from the file written above, so zero turns
  // this payload away. Exit code 2 tells the caller of the drop, while the call itself succeeds.
  config.set("maxQueueEvents", 0);
  auto dropped = queue_relay_usage_events(config_path(), config, "", usage);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->exit_code, 2);
  EXPECT_EQ(json::write_compact(json::Value(dropped->result)),
            R"({"dropped":"queue_overflow","queued":false,"sequence":null})");
  config.set("enabled", false);
  EXPECT_EQ(queue_relay_usage_events(config_path(), config, "", usage).error(), "relay is disabled");
  // The text breaks off after a comma inside an array. The check fixes the line and leaves the
  // column to the parser.
  const std::string parse_error =
      queue_relay_usage_events(config_path(), testing::valid_relay_config(), "", "[1,").error();
  EXPECT_NE(parse_error.find(" at line 1 column "), std::string::npos) << parse_error;
}

}  // namespace
}  // namespace qm
