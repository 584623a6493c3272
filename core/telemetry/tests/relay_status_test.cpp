/*
 * Checks what the status report says about a relay, from one that was not set up to one removed
 * with a revocation still owed. The report is worked out from the files on disk, the process id in
 * the state and a clock value the test can pass in, so the cases arrange files and compare the
 * derived fields. Further tests cover the two renderings, canonical JSON and the text for people,
 * and the queue error that clears once there is room.
 */
#include "core/telemetry/relay_status.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/telemetry/relay_health.hpp"
#include "core/telemetry/tests/relay_fixture.hpp"

namespace qm {
namespace {

using testing::RelayDirTest;

// Gives the field as JSON text, so strings come back with their quotes. An absent field gives a
// marker without quotes, which can't equal the JSON form of a string.
std::string field(const json::Object& status, std::string_view key) {
  const json::Value* v = status.find(key);
  return v ? json::write_compact(*v) : "<absent>";
}

TEST_F(RelayDirTest, StatusAcrossTheLifeCycle) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string config_health, credential, exporter, supervisor;
  };
  const auto state_with = [this](json::Object extra) {
    json::Object state = default_relay_state();
    for (auto& [k, v] : extra) state.set(k, v);
    ASSERT_TRUE(write_relay_state(dir(), state));
  };
  const std::vector<Case> cases = {
      {"never enabled", [] {}, "missing", "not_configured", "not_configured", "unknown"},
      {"enabled and running",
       [&] {
         write_config(testing::valid_relay_config());
         // The test's own process id belongs to a process that is sure to be alive.
         state_with({{"relayPid", static_cast<long long>(::getpid())}});
       },
       "ok", "configured", "healthy", "running"},
      {"enabled, no relay", [&] { write_config(testing::valid_relay_config()); }, "ok", "configured", "stopped",
       "stopped"},
      {"pid zero",
       [&] {
         write_config(testing::valid_relay_config());
         // Zero needs a case of its own: to kill(), pid 0 means the caller's process group, so a
         // plain probe with it would find something running.
         state_with({{"relayPid", 0}});
       },
       "ok", "configured", "stopped", "stopped"},
      {"offline while running",
       [&] {
         write_config(testing::valid_relay_config());
         state_with({{"relayPid", static_cast<long long>(::getpid())}, {"lastError", "offline"}});
       },
       "ok", "configured", "offline", "running"},
      {"expired now",
       [&] {
         json::Object c = testing::valid_relay_config();
         // Exactly the clock value passed to the status below; the credential counts as expired
         // from that second on.
         c.set("expiresAt", "2030-01-01T00:00:00Z");
         write_config(c);
       },
       "ok", "expired", "credential_expired", "stopped"},
      {"disabled",
       [&] {
         json::Object c = testing::valid_relay_config();
         c.set("enabled", false);
         write_config(c);
         state_with({{"lastError", "offline"}});
       },
       "ok", "configured", "disabled", "stopped"},
      {"pending ids",
       [&] {
         json::Object c = testing::valid_relay_config();
         c.set("pendingRevokeCredentialIds", json::Array{"a"});
         write_config(c);
       },
       "ok", "pending_revoke", "stopped", "stopped"},
      {"removed, revocation owed",
       [&] {
         // Only the leftover record exists here, with no configuration beside it, and it alone
         // turns missing into removed_pending_revoke.
         ASSERT_TRUE(write_relay_json_atomic(
             join_path(dir(), "pending-revocation.json"),
             json::Value(json::Object{{"owner", "quillmesh-local-relay"}, {"credentialIds", json::Array{"x"}}})));
       },
       "removed_pending_revoke", "pending_revoke", "not_configured", "unknown"},
      {"unusable configuration",
       [&] {
         write_config(testing::valid_relay_config());
         // The content is valid; being readable by others is what makes the configuration
         // unusable.
         ASSERT_EQ(::chmod(config_path().c_str(), 0644), 0);
       },
       "invalid", "not_configured", "not_configured", "unknown"},
      {"unusable state",
       [&] {
         write_config(testing::valid_relay_config());
         // The configuration stays good, so the credential is still reported, while exporter and
         // supervisor can't be judged without a usable state.
         ASSERT_TRUE(write_file_atomic(join_path(dir(), "state.json"), R"({"owner":"x"})", {.mode = 0600}));
       },
       "invalid_state", "configured", "invalid_state", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no relay directory at all, or files from the one before would decide
    // its result.
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'").c_str()), 0);
    c.arrange();
    const json::Object status = telemetry_relay_status(config_path(), *parse_rfc3339_seconds("2030-01-01T00:00:00Z"));
    // The number of fields is the same in each of these situations, so a reader of the report need
    // not expect keys to come and go.
    EXPECT_EQ(status.size(), 20U);
    EXPECT_EQ(field(status, "configHealth"), "\"" + c.config_health + "\"");
    EXPECT_EQ(field(status, "credentialState"), "\"" + c.credential + "\"");
    EXPECT_EQ(field(status, "exporterHealth"), "\"" + c.exporter + "\"");
    EXPECT_EQ(field(status, "relaySupervisor"), "\"" + c.supervisor + "\"");
    EXPECT_EQ(field(status, "serverRevokePending"),
              c.credential == "pending_revoke" ? std::string("true") : std::string("false"));
  }
}

TEST_F(RelayDirTest, ExpiryIsAtTheSecondAndAQueueFileShowsMinusOne) {
  write_config(testing::valid_relay_config());
  const std::int64_t expiry = *parse_rfc3339_seconds("2099-01-01T00:00:00Z");
  // The boundary belongs to the expired side: at the expiry second itself the credential is
  // expired, one second earlier it is still configured.
  EXPECT_EQ(field(telemetry_relay_status(config_path(), expiry), "credentialState"), "\"expired\"");
  EXPECT_EQ(field(telemetry_relay_status(config_path(), expiry - 1), "credentialState"), "\"configured\"");
  // A regular file where the queue directory belongs can't be listed, and -1 keeps that apart from
  // an empty queue, which shows 0.
  ASSERT_TRUE(write_file_atomic(join_path(dir(), "queue"), "x"));
  EXPECT_EQ(field(telemetry_relay_status(config_path()), "queueDepth"), "-1");
}

TEST_F(RelayDirTest, StatusRenderings) {
  const json::Object status = telemetry_relay_status(config_path());
  const std::string line = render_canonical_json(json::Value(status));
  EXPECT_TRUE(line.starts_with(R"({"clients": [], "configHealth": "missing", "configured": false,)")) << line;
  EXPECT_TRUE(line.ends_with(R"("serverRevokePending": false, "workspaceId": null})")) << line;
  // Keys come out sorted, control characters are escaped, and the two UTF-8 bytes of the accented
  // letter pass through as they are.
  EXPECT_EQ(render_canonical_json(json::Value(json::Object{{"b", "\x01\t\xc3\xa9"}, {"a", json::Array{1, true}}})),
            "{\"a\": [1, true], \"b\": \"\\u0001\\t\xc3\xa9\"}");
  EXPECT_EQ(print_telemetry_status(json::Value(status)),
            "Quillmesh local telemetry relay\n"
            "  state:              not configured\n"
            "  config health:      missing\n"
            "  exporter health:    not_configured\n"
            "  consent:            no\n"
            "  workspace:          <none>\n"
            "  clients:            <none>\n"
            "  supervisor:         unknown\n"
            "  queue depth:        0\n"
            "  last successful upload: never\n"
            "  dropped events:     {}\n"
            "  credential:         not_configured\n");
}

// The exports a full queue asked to be sent again are not called dropped:
// the line of drops leaves them out and one line of their own counts them.
TEST(RelayStatusText, ExportsAskedToResendAreShownApartFromDrops) {
  const struct {
    std::string counts;
    std::string dropped_line;
    std::string resend_line;
  } cases[] = {
      {R"({})", "  dropped events:     {}\n", ""},
      {R"({"queue_full_retry":942})", "  dropped events:     {}\n",
       "  asked to resend:    942 exports (the queue was full)\n"},
      {R"({"invalid_nonce":4,"queue_full_retry":942,"queue_overflow":2})",
       "  dropped events:     {\"invalid_nonce\": 4, \"queue_overflow\": 2}\n",
       "  asked to resend:    942 exports (the queue was full)\n"},
      {R"({"malformed_payload":3})", "  dropped events:     {\"malformed_payload\": 3}\n", ""},
      {"null", "  dropped events:     null\n", ""},
  };
  for (const auto& c : cases) {
    // Just two fields are given, so the renderer also has to cope with the others being absent.
    json::Object status{{"enabled", true}, {"droppedEventCounts", *json::parse(c.counts)}};
    const std::string text = print_telemetry_status(json::Value(status));
    // The pieces are searched for as one string, which fixes their order and leaves no room for an
    // extra line between them.
    EXPECT_NE(text.find("  last successful upload: never\n" + c.dropped_line + c.resend_line + "  credential:"),
              std::string::npos)
        << c.counts << "\n"
        << text;
    EXPECT_EQ(text.find("queue_full_retry"), std::string::npos) << text;
  }
}

// The error of an append that found no room goes once there is room again,
// without a new export; any other write fault stays until an append works.
TEST_F(RelayDirTest, AQueueErrorOfNoRoomClearsOnceThereIsRoom) {
  const struct {
    std::string error;
    bool cleared;
  } cases[] = {
      {"could not write " + dir() + "/queue/event-7.json: " + std::strerror(ENOSPC), true},
      {"could not write " + dir() + "/queue/event-7.json: " + std::strerror(EDQUOT), true},
      {"could not write " + dir() + "/queue/event-7.json: " + std::strerror(EACCES), false},
  };
  ASSERT_TRUE(create_directories(dir()));
  for (const auto& c : cases) {
    RelayHealth health;
    // The health record gets the error as text only, so the cause has to be recognised by the
    // system's wording for it.
    health.record_queue_write(c.error);
    health.record_room(dir());
    const json::Object snapshot = health.snapshot();
    const json::Value* error = snapshot.find("queueError");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->is_null(), c.cleared) << c.error;
  }
}

}  // namespace
}  // namespace qm
