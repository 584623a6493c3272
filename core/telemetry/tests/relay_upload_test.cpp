/*
 * Sends queued items to a service double over HTTP and checks what is left in the queue, the state
 * file and the double's log. A flush takes the items in sequence order, deletes those the service
 * took and stops at a refusal. Several tests swap the ingest route for a handler that changes
 * files or requests a stop, so the interference falls between the reading of an item and its
 * deletion. The counters in the state then have to agree with the files. The quiet watch is
 * checked as plain logic, without a service.
 */
#include "core/telemetry/relay_upload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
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

class RelayUploadTest : public RelayDirTest {
 protected:
  // The order matters: the base URL exists only once the double has started, and the credential
  // has to come from the same relay object that later judges the uploads.
  void SetUp() override {
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    relay.install(*service);
    config = testing::valid_relay_config(41234, service->base_url() + std::string(testing::kRelayIngestPath));
    config.set("ingestCredential", relay.issue_ingest_credential());
  }
  std::string last_error() const {
    auto state = load_relay_state(dir());
    return state && state->find("lastError")->is_string() ? std::string(state->find("lastError")->as_string()) : "null";
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::TelemetryRelayService relay;
  json::Object config;
};

TEST_F(RelayUploadTest, ARefusedUploadKeepsTheItemAndStopsThenASuccessDeletesAndCounts) {
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  // One scripted status covers one request; after that the double goes back to accepting, which is
  // why the second flush needs no setup.
  relay.script_ingest_statuses({503});
  // A refused upload is no failure of the flush itself: it succeeds with a count of 0 and puts the
  // reason in the state.
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 0U);
  EXPECT_EQ(list_relay_queue_items(dir())->size(), 2U);
  EXPECT_EQ(last_error(), "upload_http_503");
  EXPECT_EQ(service->count("POST", testing::kRelayIngestPath), 1U) << "nothing after the refused item is tried";
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 2U);
  EXPECT_TRUE(list_relay_queue_items(dir())->empty());
  EXPECT_EQ(last_error(), "null");
  auto state = load_relay_state(dir());
  EXPECT_EQ(state->find("uploadedEventCount")->to_u64(), 2U);
  EXPECT_TRUE(is_utc_timestamp(state->find("lastSuccessfulUpload")->as_string()));
  const auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 2U);
  // The key is built from the queue number, so an item sent again carries the same key and the
  // service can recognise the repeat.
  EXPECT_EQ(uploads[0].idempotency_key, "quillmesh-relay-1");
  EXPECT_EQ(uploads[1].idempotency_key, "quillmesh-relay-2");
  EXPECT_EQ(uploads[0].user_agent, "quillmesh-local-relay/1");
  // The body is the payload alone, without the owner tag and number that wrap it in the queue
  // file.
  EXPECT_EQ(json::write_compact(uploads[0].body), serialize_relay_json(json::Value(usage_payload())));
}

// A stop ends the pass before its next item; an upload that fails once the
// stop has come was cut by it, so its item stays and no outage is recorded.
TEST_F(RelayUploadTest, AStopEndsThePassBeforeItsNextItemAndACutUploadRecordsNoOutage) {
  const struct {
    std::string name;
    bool stop_before;
    int answer;  // the first upload's status, the stop requested while it is sent
    std::size_t uploaded;
  } cases[] = {
      {"a stop before the pass", true, 204, 0},
      {"a stop during an upload the service took", false, 204, 1},
      {"a stop during an upload that failed", false, 500, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'").c_str()), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
    std::stop_source stop;
    if (c.stop_before) stop.request_stop();
    service->clear_log();
    // Registered anew in each round because it captures that round's case and stop source. The
    // stop is requested before the answer is sent, so it has come by the time the flush learns the
    // status.
    service->route("POST", std::string(testing::kRelayIngestPath), [&](const testing::DoubleRequest&) {
      stop.request_stop();
      return testing::DoubleResponse::text(c.answer, "");
    });
    const auto flushed = flush_relay_queue(config, dir(), nullptr, nullptr, stop.get_token());
    ASSERT_TRUE(flushed) << flushed.error();
    EXPECT_EQ(*flushed, c.uploaded);
    EXPECT_EQ(service->count("POST", testing::kRelayIngestPath), c.stop_before ? 0U : 1U);
    EXPECT_EQ(list_relay_queue_items(dir())->size(), 3U - c.uploaded);
    // With status 500 this is the point of the case: the failure is put down to the stop and
    // leaves no error behind.
    EXPECT_EQ(last_error(), "null");
  }
}

// A writer killed between an item and its state write leaves the item with
// `nextSequence` still at its number. Once that item is uploaded and gone,
// neither kind of appender may hand the number out again: the service would
// take the new event for a repeat of the old one under the same key.
TEST_F(RelayUploadTest, ANumberIsNeverReusedAfterItsItemWasUploadedAndDeleted) {
  // Each case starts from its own number: the double keeps one upload per key.
  const auto killed_before_the_state_write = [&](std::uint64_t sequence) {
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'").c_str()), 0);
    const std::pair<std::string, json::Value> at{"nextSequence",
                                                 json::Value(static_cast<unsigned long long>(sequence))};
    ASSERT_TRUE(update_relay_state(dir(), std::span(&at, 1)));
    auto item = append_relay_queue_item(dir(), config, usage_payload());
    ASSERT_TRUE(item);
    ASSERT_EQ(item->sequence, sequence);
    // Puts the number back after the append moved it on, which is what the disk holds when the
    // state write did not happen.
    ASSERT_TRUE(update_relay_state(dir(), std::span(&at, 1)));
  };
  struct Appender {
    std::string name;
    // Number of the case's first item. The cases use 1 and 2, then 11 and 12, so no key is meant
    // to occur twice in the double.
    std::uint64_t first;
    std::function<RelayResult<RelayAppendOutcome>(const std::string&, const json::Object&)> append;
  };
  RelayQueueAppender relay_appender;
  const std::vector<Appender> appenders = {
      {"single append", 1,
       [](const std::string& d, const json::Object& c) { return append_relay_queue_item(d, c, usage_payload()); }},
      {"relay appender", 11,
       [&](const std::string& d, const json::Object& c) { return relay_appender.append(d, c, usage_payload()); }}};
  for (const Appender& a : appenders) {
    SCOPED_TRACE(a.name);
    killed_before_the_state_write(a.first);
    const std::size_t before = relay.uploads().size();
    ASSERT_EQ(flush_relay_queue(config, dir()).value(), 1U);
    // From here the queue can't show that the number was used, and the state as it stood before
    // the flush still offered it.
    ASSERT_TRUE(list_relay_queue_items(dir())->empty());
    auto next = a.append(dir(), config);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->sequence, a.first + 1);
    ASSERT_EQ(flush_relay_queue(config, dir()).value(), 1U);
    const auto uploads = relay.uploads();
    // A reused number would come with a known key; the double would keep one upload instead of two
    // and the total would be one short.
    ASSERT_EQ(uploads.size(), before + 2) << "the service took an upload for a repeat";
    EXPECT_EQ(uploads[before].idempotency_key, fmt::format("quillmesh-relay-{}", a.first));
    EXPECT_EQ(uploads[before + 1].idempotency_key, fmt::format("quillmesh-relay-{}", a.first + 1));
  }
}

// One flush drains a long queue over one connection and records the uploads
// in a few state writes; the count and the time still come out exact.
TEST_F(RelayUploadTest, ALongQueueDrainsInOnePassWithItsCountRecorded) {
  RelayQueueAppender appender;
  std::vector<std::thread> producers;
  for (int t = 0; t < 8; ++t) {
    producers.emplace_back([&] {
      // Eight threads share one appender and add 75 items each, 600 in all. The numbers have to be
      // handed out without gaps or repeats whatever the interleaving.
      for (int i = 0; i < 75; ++i) ASSERT_TRUE(appender.append(dir(), config, usage_payload()));
    });
  }
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 600U);
  EXPECT_TRUE(list_relay_queue_items(dir())->empty());
  auto state = load_relay_state(dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("uploadedEventCount")->to_u64(), 600U);
  EXPECT_EQ(state->find("nextSequence")->to_u64(), 601U);
  EXPECT_EQ(last_error(), "null");
  const auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 600U);
  // Uploads arrive in numeric order, 1 to 600. Plain text order of the file names would put
  // event-10 before event-2.
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_EQ(uploads[i].idempotency_key, fmt::format("quillmesh-relay-{}", i + 1));
  }
}

TEST_F(RelayUploadTest, ARefusedCredentialAndAnUnreachableServiceAreNamed) {
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  relay.expire_ingest_credentials();
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 0U);
  EXPECT_EQ(last_error(), "credential_expired");
  relay.script_ingest_statuses({403});
  (void)flush_relay_queue(config, dir());
  EXPECT_EQ(last_error(), "credential_expired");
  json::Object offline = config;
  // Nothing is expected to listen on this loopback port, so no connection comes about.
  offline.set("ingestUrl", "http://127.0.0.1:9/api/telemetry/v1/ingest");
  EXPECT_EQ(flush_relay_queue(offline, dir()).value(), 0U);
  EXPECT_EQ(last_error(), "offline");
  // The credential never goes in clear to another machine.
  offline.set("ingestUrl", "http://192.0.2.1/api/telemetry/v1/ingest");
  EXPECT_EQ(upload_relay_item(offline, json::Object{{"sequence", 1}, {"payload", json::Object{}}}).failure, "offline");
  EXPECT_EQ(list_relay_queue_items(dir())->size(), 1U);
}

// The flusher runs once a second: while the service stays unreachable, a pass
// that ends as the last one did writes nothing (each write syncs the disk and
// holds the relay lock); a change of the error or an upload is recorded.
TEST_F(RelayUploadTest, ARepeatedFailureLeavesTheStateUntouched) {
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  json::Object offline = config;
  offline.set("ingestUrl", "http://127.0.0.1:9/api/telemetry/v1/ingest");
  // An atomic write replaces the file and gives it another inode, and a write in place moves the
  // modification time; the tuple shows either.
  const auto stamp = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((std::filesystem::path(dir()) / "state.json").c_str(), &st), 0);
    return std::tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  EXPECT_EQ(flush_relay_queue(offline, dir()).value(), 0U);
  EXPECT_EQ(last_error(), "offline");
  const auto first = stamp();
  EXPECT_EQ(flush_relay_queue(offline, dir()).value(), 0U);
  EXPECT_EQ(stamp(), first);
  relay.script_ingest_statuses({503});
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 0U);
  EXPECT_EQ(last_error(), "upload_http_503");
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 1U);
  EXPECT_EQ(last_error(), "null");
  EXPECT_EQ(load_relay_state(dir())->find("uploadedEventCount")->to_u64(), 1U);
}

TEST_F(RelayUploadTest, ForeignAndMalformedItemsAreCountedOnEveryFlushAndNeverRemoved) {
  const std::string queue = join_path(dir(), "queue");
  // The content fits the file's name, but the file can be read by others, and that makes it
  // foreign.
  ASSERT_TRUE(write_file_atomic(
      join_path(queue, "event-5.json"),
      R"({"owner":"quillmesh-local-relay-queue","schemaVersion":"quillmesh.relay.v1","sequence":5,"payload":{}})",
      {.mode = 0644}));
  // Private and correctly tagged, yet its payload is an array where an object is needed, so it is
  // malformed and not foreign.
  ASSERT_TRUE(write_relay_json_atomic(join_path(queue, "event-6.json"),
                                      json::Value(json::Object{{"owner", "quillmesh-local-relay-queue"},
                                                               {"schemaVersion", "quillmesh.relay.v1"},
                                                               {"sequence", 6},
                                                               {"payload", json::Array{}}})));
  // More foreign files: a pass counts them all, in one state write.
  for (int n = 7; n < 27; ++n) {
    ASSERT_TRUE(write_file_atomic(join_path(queue, fmt::format("event-{}.json", n)), "{}", {.mode = 0644}));
  }
  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_EQ(flush_relay_queue(config, dir()).value(), 0U);
    // The counts add up over the passes because the files stay: 21 and 1 after the first pass, 42
    // and 2 after the second.
    EXPECT_EQ(dropped_event_count(dir(), "foreign_queue_file"), static_cast<std::uint64_t>(21 * pass));
    EXPECT_EQ(dropped_event_count(dir(), "malformed_queue_file"), static_cast<std::uint64_t>(pass));
  }
  EXPECT_EQ(list_relay_queue_items(dir())->size(), 22U);
  EXPECT_EQ(relay.uploads().size(), 0U);
}

TEST_F(RelayUploadTest, AnItemRemovedDuringAFlushIsNeitherSentNorCounted) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  const std::string second = relay_queue_item_path(dir(), 2);
  // While the first item uploads, something else (a repair, an uninstall)
  // removes the second.
  service->route("POST", std::string(testing::kRelayIngestPath), [&](const testing::DoubleRequest&) {
    (void)::unlink(second.c_str());
    return testing::DoubleResponse::text(204, "");
  });
  // Items 1 and 3 were sent. Item 2 was there when the pass began, so the flush has to notice its
  // absence when its turn comes.
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 2U);
  EXPECT_EQ(dropped_event_count(dir(), "foreign_queue_file"), 0U);
  EXPECT_EQ(service->count("POST", testing::kRelayIngestPath), 2U);
  EXPECT_TRUE(list_relay_queue_items(dir())->empty());
}

TEST_F(RelayUploadTest, AnItemChangedDuringItsUploadIsKept) {
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  const std::string item = relay_queue_item_path(dir(), 1);
  // The handler swaps the file while its upload is still unanswered, so the flush meets an
  // accepted upload and, at deletion, a file that is not the one it read.
  service->route("POST", std::string(testing::kRelayIngestPath), [&](const testing::DoubleRequest&) {
    (void)write_file_atomic(item, R"({"owner":"someone-else","sequence":1})", {.mode = 0600});
    return testing::DoubleResponse::text(204, "");
  });
  // The service did take the payload, but an item that can no longer be deleted as the relay's own
  // is not counted as uploaded.
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 0U);
  EXPECT_EQ(dropped_event_count(dir(), "queue_ownership_changed"), 1U);
  EXPECT_EQ(sandbox.read("state/telemetry/queue/event-1.json"), R"({"owner":"someone-else","sequence":1})");
}

// Uploaded items are deleted several at a time: in a pass over more items
// than one deletion takes, each item that changed while it was uploaded, in
// whatever way, stays and is counted, and every other one goes.
TEST_F(RelayUploadTest, ItemsChangedDuringAPassStayWhileTheOthersAreDeleted) {
  constexpr int kItems = 40;
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  struct Change {
    std::uint64_t sequence;
    const char* how;
    std::function<void(const std::string&)> apply;
  };
  const std::vector<Change> changes = {
      {3, "replaced by another file with the same bytes",
       [](const std::string& path) {
         // Comparing content would miss this one: the bytes are equal and only the file's identity
         // differs.
         const std::string bytes = read_file(path).value();
         ASSERT_TRUE(write_file_atomic(path, bytes, {.mode = 0600}));
       }},
      {17, "one byte rewritten in place",
       [](const std::string& path) {
         std::string bytes = read_file(path).value();
         // The last brace becomes a space, so the file keeps its length and its inode. Opened
         // without O_TRUNC, it is written over in place.
         bytes[bytes.rfind('}')] = ' ';
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
         ::close(fd);
       }},
      {38, "cut short in place", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 10), 0); }},
  };
  // The key tells the handler which item is being sent, so each change hits its own item during
  // its own upload.
  service->route("POST", std::string(testing::kRelayIngestPath), [&](const testing::DoubleRequest& request) {
    const std::string key = request.header("Idempotency-Key").value_or("");
    for (const Change& change : changes) {
      if (key == fmt::format("quillmesh-relay-{}", change.sequence)) {
        change.apply(relay_queue_item_path(dir(), change.sequence));
      }
    }
    return testing::DoubleResponse::text(204, "");
  });
  // 40 sent, 3 changed, 37 deleted and counted.
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), static_cast<std::size_t>(kItems) - changes.size());
  EXPECT_EQ(dropped_event_count(dir(), "queue_ownership_changed"), changes.size());
  const auto left = list_relay_queue_items(dir()).value();
  ASSERT_EQ(left.size(), changes.size());
  // The listing is in numeric order, so the changes above must be kept in ascending sequence for
  // this pairing.
  for (std::size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(left[i].sequence, changes[i].sequence) << changes[i].how;
  EXPECT_EQ(load_relay_state(dir())->find("uploadedEventCount")->to_u64(), kItems - changes.size());
}

TEST(RelayQuietWatchTest, SaysQuietOnceForEachQuietSpellAfterWork) {
  struct Pass {
    // A running total, not the arrivals of one pass: 3, 9, 9 means that the third pass brought
    // nothing new.
    std::uint64_t arrivals;
    bool uploaded;
  };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
    std::string said;  // one letter a pass: Q when it completes a quiet spell
  };
  // A spell is complete at the second pass in a row without new arrivals or an upload, provided
  // there was work before. In the burst case the total last moves in pass two, so passes three and
  // four are quiet and the Q falls on pass four; pass five says nothing, as the spell was already
  // reported.
  const Case cases[] = {
      {"an idle relay", {{0, false}, {0, false}, {0, false}, {0, false}}, "----"},
      {"after a burst of connections", {{3, false}, {9, false}, {9, false}, {9, false}, {9, false}}, "---Q-"},
      {"uploads alone are work", {{0, true}, {0, true}, {0, false}, {0, false}, {0, false}}, "---Q-"},
      {"a pass with work starts the count again", {{1, false}, {1, false}, {1, true}, {1, false}, {1, false}}, "----Q"},
      {"each spell after work once",
       {{1, false}, {1, false}, {1, false}, {2, false}, {2, false}, {2, false}},
       "--Q--Q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayQuietWatch watch;
    std::string said;
    for (const Pass& pass : c.passes) said += watch.quiet_after_work(pass.arrivals, pass.uploaded) ? 'Q' : '-';
    EXPECT_EQ(said, c.said);
  }
}

// The pages given back are read again from their files: uploads carry on.
TEST_F(RelayUploadTest, UploadsCarryOnAfterTheRelayGaveItsMemoryBack) {
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 1U);
  // Called after a first upload has run, so the second one shows that the same path still works
  // afterwards and sends its body whole.
  give_back_relay_memory();
  ASSERT_TRUE(append_relay_queue_item(dir(), config, usage_payload()));
  EXPECT_EQ(flush_relay_queue(config, dir()).value(), 1U);
  const auto uploads = relay.uploads();
  ASSERT_EQ(uploads.size(), 2U);
  EXPECT_EQ(json::write_compact(uploads[1].body), serialize_relay_json(json::Value(usage_payload())));
}

}  // namespace
}  // namespace qm
