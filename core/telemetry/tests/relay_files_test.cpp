#include "core/telemetry/relay_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/release/checksum.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"
#include "testing/run.hpp"

namespace qm {
namespace {

using testing::RelayDirTest;

TEST_F(RelayDirTest, RecordsAreCanonicalBytesWithAFinalLineFeedAndTheirDigest) {
  const std::string path = join_path(dir(), "record.json");
  auto value = json::parse(R"({"z":{"b":[2,{"y":1,"x":0}],"a":"\u00e9"},"a":1.50,"m":null})");
  ASSERT_TRUE(value);
  ASSERT_TRUE(write_relay_json_atomic(path, *value));
  const std::string bytes = sandbox.read("state/telemetry/record.json");
  EXPECT_EQ(bytes, "{\"a\":1.50,\"m\":null,\"z\":{\"a\":\"\xc3\xa9\",\"b\":[2,{\"x\":0,\"y\":1}]}}\n");
  EXPECT_EQ(relay_json_sha256(*value), sha256_hex(bytes));
  // An independent parser reads the same values back.
  EXPECT_EQ(nlohmann::json::parse(bytes)["z"]["b"][1]["x"], 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // A second write of the same record in one process succeeds and leaves no temporary file.
  ASSERT_TRUE(write_relay_json_atomic(path, *value));
  DirectoryListing listing(dir());
  while (auto name = listing.next_name()) EXPECT_EQ(*name, "record.json");
}

TEST_F(RelayDirTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  // A directory where the record should be makes the rename fail after the
  // temporary file was written.
  ASSERT_TRUE(create_directories(join_path(dir(), "state.json")));
  EXPECT_FALSE(write_relay_state(dir(), default_relay_state()));
  std::size_t entries = 0;
  DirectoryListing listing(dir());
  while (auto name = listing.next_name()) {
    ++entries;
    EXPECT_EQ(*name, "state.json");
  }
  EXPECT_EQ(entries, 1U);
  // Once the obstacle is gone the next write works: nothing blocks the name.
  ASSERT_EQ(::rmdir(join_path(dir(), "state.json").c_str()), 0);
  EXPECT_TRUE(write_relay_state(dir(), default_relay_state()));
}

TEST_F(RelayDirTest, StateLoadsOnlyFromAPrivateOwnedRelayFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> arrange;
    std::optional<std::string> error;
  };
  const std::string valid = R"({"owner":"quillmesh-local-relay","nextSequence":7,"extra":true})";
  const std::vector<Case> cases = {
      {"missing", [](const std::string&) {}, std::nullopt},
      {"private", [&](const std::string& p) { (void)write_file_atomic(p, valid, {.mode = 0600}); }, std::nullopt},
      {"group readable", [&](const std::string& p) { (void)write_file_atomic(p, valid, {.mode = 0640}); },
       "relay state ownership or permissions are unsafe"},
      {"symbolic link",
       [&](const std::string& p) {
         (void)write_file_atomic(p + ".real", valid, {.mode = 0600});
         (void)::symlink((p + ".real").c_str(), p.c_str());
       },
       "relay state ownership or permissions are unsafe"},
      {"dangling link", [](const std::string& p) { (void)::symlink("/nonexistent/x", p.c_str()); }, std::nullopt},
      {"queue owner",
       [](const std::string& p) {
         (void)write_file_atomic(p, R"({"owner":"quillmesh-local-relay-queue"})", {.mode = 0600});
       },
       "relay state provenance is invalid"},
      {"not json", [](const std::string& p) { (void)write_file_atomic(p, "{", {.mode = 0600}); },
       "relay state is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = sandbox.path("cases/" + c.name);
    ASSERT_TRUE(create_directories(d));
    c.arrange(join_path(d, "state.json"));
    auto state = load_relay_state(d);
    if (c.error) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), *c.error);
    } else {
      ASSERT_TRUE(state) << state.error();
      EXPECT_TRUE(state->find("droppedEventReasons")->is_object());
      if (c.name == "private") {
        EXPECT_EQ(state->find("nextSequence")->to_u64(), 7U);
        EXPECT_TRUE(state->contains("extra"));
      } else {
        EXPECT_EQ(state->find("nextSequence")->to_u64(), 1U);
      }
    }
  }
  // Loading never creates the file.
  EXPECT_FALSE(sandbox.read("cases/missing/state.json").size());
}

TEST_F(RelayDirTest, ConfigurationNeedsTheProofAndTheDescriptorCheck) {
  write_config(testing::valid_relay_config());
  EXPECT_TRUE(load_relay_config(config_path()));
  ASSERT_EQ(::chmod(config_path().c_str(), 0644), 0);
  EXPECT_EQ(load_relay_config(config_path()).error(), "relay config is missing or has unsafe ownership/permissions");
  json::Object bad = testing::valid_relay_config();
  bad.set("listenHost", "0.0.0.0");
  write_config(bad);
  EXPECT_EQ(load_relay_config(config_path()).error(), "relay config provenance or schema is invalid");
}

TEST_F(RelayDirTest, CountersCountCutDetailsAndRestartFromNonIntegers) {
  ASSERT_TRUE(update_relay_counters(dir(), "invalid_nonce", std::string(300, 'x')));
  ASSERT_TRUE(update_relay_counters(dir(), "invalid_nonce", std::nullopt));
  auto state = load_relay_state(dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("droppedEventCounts")->find("invalid_nonce")->to_u64(), 2U);
  EXPECT_EQ(state->find("droppedEventReasons")->find("invalid_nonce")->as_string(), std::string(128, 'x'));
  state->set("droppedEventCounts", json::Object{{"invalid_nonce", "3"}});
  state->set("droppedEventReasons", json::Array{});
  ASSERT_TRUE(write_relay_state(dir(), *state));
  ASSERT_TRUE(update_relay_counters(dir(), "invalid_nonce", "d"));
  state = load_relay_state(dir());
  EXPECT_EQ(state->find("droppedEventCounts")->find("invalid_nonce")->to_u64(), 1U);
  EXPECT_EQ(state->find("droppedEventReasons")->find("invalid_nonce")->as_string(), "d");
}

TEST_F(RelayDirTest, QueueListingAndTheItemProof) {
  const std::string queue = join_path(dir(), "queue");
  ASSERT_TRUE(create_directories(queue));
  const auto item = [](std::uint64_t seq) {
    return json::Value(json::Object{{"owner", "quillmesh-local-relay-queue"},
                                    {"schemaVersion", "quillmesh.relay.v1"},
                                    {"sequence", static_cast<unsigned long long>(seq)},
                                    {"payload", json::Object{}}});
  };
  for (const std::string_view name : {"event-10.json", "event-2.json", "event-x.json", "notes.txt", "event-.json"}) {
    ASSERT_TRUE(write_relay_json_atomic(join_path(queue, name), item(name == "event-10.json" ? 10 : 2)));
  }
  ASSERT_TRUE(write_relay_json_atomic(join_path(queue, "event-007.json"), item(7)));
  auto listed = list_relay_queue_items(dir());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0].sequence, 2U);
  EXPECT_EQ((*listed)[1].sequence, 7U);
  EXPECT_EQ((*listed)[2].sequence, 10U);
  EXPECT_TRUE(relay_file_owned((*listed)[0].path, 2));
  EXPECT_FALSE(relay_file_owned((*listed)[1].path, 7)) << "event-007.json is not the plain name of 7";
  EXPECT_FALSE(relay_file_owned((*listed)[0].path, 3));
  ASSERT_EQ(::chmod((*listed)[2].path.c_str(), 0644), 0);
  EXPECT_FALSE(relay_file_owned((*listed)[2].path, 10));
  EXPECT_EQ(delete_relay_queue_item(dir(), 10), false);
  EXPECT_EQ(delete_relay_queue_item(dir(), 2), true);

  const std::string other = sandbox.path("other");
  EXPECT_TRUE(list_relay_queue_items(other)->empty());
  ASSERT_TRUE(write_file_atomic(join_path(other, "queue"), "x"));
  EXPECT_EQ(list_relay_queue_items(other).error(), "relay queue directory is unsafe");
}

TEST_F(RelayDirTest, ManagedFileDigestSurvivesReindentingButNotAChangedValue) {
  const std::string path = join_path(dir(), "clients/claude.json");
  const json::Value record(
      json::Object{{"owner", "quillmesh-local-relay"}, {"schemaVersion", "quillmesh.relay.v1"}, {"enabled", true}});
  ASSERT_TRUE(write_relay_json_atomic(path, record));
  const std::string digest = relay_json_sha256(record);
  EXPECT_TRUE(relay_managed_file_matches(path, digest));
  ASSERT_TRUE(write_file_atomic(
      path,
      "{\n  \"enabled\": true,\n  \"schemaVersion\": \"quillmesh.relay.v1\",\n  \"owner\": \"quillmesh-local-relay\"}",
      {.mode = 0600}));
  EXPECT_TRUE(relay_managed_file_matches(path, digest));
  ASSERT_TRUE(write_file_atomic(
      path, R"({"enabled":false,"schemaVersion":"quillmesh.relay.v1","owner":"quillmesh-local-relay"})",
      {.mode = 0600}));
  EXPECT_FALSE(relay_managed_file_matches(path, digest));
  EXPECT_TRUE(relay_managed_file_matches(path, std::nullopt));
}

TEST(RelayTime, Rfc3339AndUtcText) {
  EXPECT_EQ(relay_utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(relay_utc_text(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(parse_rfc3339_seconds("2000-02-29T00:00:00Z"), 951782400);
  EXPECT_EQ(parse_rfc3339_seconds("2000-02-29T01:00:00.5+01:00"), 951782400);
  EXPECT_FALSE(parse_rfc3339_seconds("2001-02-29T00:00:00Z"));
  EXPECT_FALSE(parse_rfc3339_seconds("soon"));
  EXPECT_TRUE(is_utc_timestamp("2099-01-01T00:00:00Z"));
  EXPECT_FALSE(is_utc_timestamp("2099-01-01T00:00:00+00:00"));
}

// Increments the counter 50 times; started by the test below.
TEST(RelayCountersConcurrentChild, Increment) {
  const char* d = std::getenv("QM_CHILD_RELAY_DIR");
  if (d == nullptr) GTEST_SKIP() << "started only by TwoProcessesAndTwoThreadsAllCount";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(update_relay_counters(d, "invalid_nonce", "x"));
}

TEST_F(RelayDirTest, ConcurrentTwoProcessesAndTwoThreadsAllCount) {
  const std::string d = dir();
  std::thread child([&] {
    testing::RunSpec spec;
    spec.argv = testing::child_test_argv("RelayCountersConcurrentChild.Increment");
    spec.env["QM_CHILD_RELAY_DIR"] = d;
    const testing::RunResult result = testing::run(spec);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(testing::child_test_passed(result.out)) << result.out;
  });
  std::thread a([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(update_relay_counters(d, "invalid_nonce", "a"));
  });
  std::thread b([&] {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(update_relay_counters(d, "invalid_nonce", "b"));
  });
  child.join();
  a.join();
  b.join();
  auto state = load_relay_state(d);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("droppedEventCounts")->find("invalid_nonce")->to_u64(), 150U);
}

}  // namespace
}  // namespace qm
