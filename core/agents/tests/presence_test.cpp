/*
 * Checks how room bindings and live session markers become presence states, how a state is reduced
 * to a fingerprint and a repository name, and how the publish ledger decides whether a state is
 * sent again. Times are plain second counts passed in as arguments, so a boundary can be hit
 * exactly without a clock. The ledger tests record publishes and failures in memory and then ask
 * what is due, so the order of calls within such a test matters. File contents go through the
 * sandbox of the fixture.
 */
#include "core/agents/presence.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Room and runtime label are fixed here, so a marker belongs to this binding only if it carries
// the label "codex" and the joined session id.
RoomSessionBinding binding(std::optional<std::string> participant, std::optional<std::string> machine,
                           std::optional<std::string> joined, std::uint64_t updated_at) {
  RoomSessionBinding b;
  b.room_id = "room";
  b.runtime_label = "codex";
  b.participant_id = std::move(participant);
  b.machine_id = std::move(machine);
  b.joined_session_id = std::move(joined);
  b.updated_at = updated_at;
  return b;
}

LiveSessionMarker marker(std::string session, std::string runtime, std::uint64_t last_used_at) {
  LiveSessionMarker m;
  m.session_id = std::move(session);
  m.runtime_label = std::move(runtime);
  m.last_used_at = last_used_at;
  return m;
}

TEST(Presence, LivenessAndRecencyBoundaries) {
  // Large enough that the biggest age below, 5,000,000, can be subtracted from it without wrapping
  // the unsigned value.
  constexpr std::uint64_t now = 10'000'000;
  struct Case {
    const char* name;
    std::uint64_t marker_age;  // 0 means no marker
    std::uint64_t binding_age;
    bool yielded;
    bool live;
  };
  // Fourteen days are 14 * 86,400 = 1,209,600 s. Either time can keep a state: in the first two
  // rows the binding is far older than that but the marker is recent, and in the fifth the marker
  // is too old but the binding was updated 10 s ago. Being live depends on the marker alone, which
  // is why a binding updated now is still not live without one.
  const Case cases[] = {
      {"used 1800 s ago is live", 1800, 5'000'000, true, true},
      {"used 1801 s ago is not live", 1801, 5'000'000, true, false},
      {"no marker, updated exactly 14 days ago", 0, 1'209'600, true, false},
      {"no marker, one second older", 0, 1'209'601, false, false},
      {"old marker, recent binding", 2'000'000, 10, true, false},
      {"no marker, updated now", 0, 0, true, false},
  };
  for (const Case& c : cases) {
    std::vector<LiveSessionMarker> markers;
    if (c.marker_age != 0) markers.push_back(marker("s", "codex", now - c.marker_age));
    // Neither the binding nor the caller names a machine here, and the binding is still eligible.
    const auto states = collect_presence_states({binding("p", std::nullopt, "s", now - c.binding_age)}, std::nullopt,
                                                markers, now, kPresenceLivenessWindowSeconds);
    ASSERT_EQ(states.size(), c.yielded ? 1U : 0U) << c.name;
    if (c.yielded) {
      EXPECT_EQ(states[0].live, c.live) << c.name;
    }
  }
  // A marker from the future counts as live. A plain unsigned now - last_used_at would wrap to a
  // huge age and make the session look stale. The binding time of 0 is too old to keep the state,
  // so the marker alone does it.
  const auto future = collect_presence_states({binding("p", std::nullopt, "s", 0)}, std::nullopt,
                                              {marker("s", "codex", now + 50)}, now, kPresenceLivenessWindowSeconds);
  ASSERT_EQ(future.size(), 1U);
  EXPECT_TRUE(future[0].live);
  EXPECT_EQ(future[0].last_active, now + 50);
}

TEST(Presence, EligibilityAndMarkerMatching) {
  constexpr std::uint64_t now = 100'000;
  // The order matters: the first entry shares the session but not the runtime, the second is the
  // match, and the third is a fresher duplicate that must not be picked.
  const std::vector<LiveSessionMarker> markers = {marker("s", "grok", now), marker("s", "codex", now - 5000),
                                                  marker("s", "codex", now)};
  // No participant: skipped; another machine: skipped; unknown own id: skipped.
  EXPECT_TRUE(
      collect_presence_states({binding(std::nullopt, std::nullopt, "s", now)}, "m", markers, now, 1800).empty());
  EXPECT_TRUE(collect_presence_states({binding("p", "other", "s", now)}, "m", markers, now, 1800).empty());
  EXPECT_TRUE(collect_presence_states({binding("p", "m", "s", now)}, std::nullopt, markers, now, 1800).empty());
  // Only the first marker of the session and runtime counts, not the newer duplicate
  // nor the marker of another runtime.
  const auto states = collect_presence_states({binding("p", "m", "s", now - 10)}, "m", markers, now, 1800);
  ASSERT_EQ(states.size(), 1U);
  EXPECT_FALSE(states[0].live);
  // The marker's time, 95,000, is reported although the binding was updated later, at 99,990. With
  // a window of 1800 s, an age of 5000 s is not live.
  EXPECT_EQ(states[0].last_active, now - 5000);
  EXPECT_EQ(states[0].participant_id, "p");
}

TEST(Presence, FingerprintAndRepositoryNames) {
  EXPECT_EQ(presence_fingerprint({true, "devbox", "proj", "main", "abc", 2U}), "1|devbox|proj|main|abc|2");
  // Absent fields leave empty slots, so both forms have five separators and a value cannot move
  // into a neighbour's place.
  EXPECT_EQ(presence_fingerprint({false, "devbox", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
            "0|devbox||||");
  struct Case {
    const char* text;
    std::optional<std::string> name;
  };
  // The name is the last segment after a slash, backslash or colon, once outer spaces and trailing
  // separators are gone. One .git suffix is removed, so proj.git.git keeps its first one, and .git
  // alone leaves nothing. A space inside the name refuses it.
  const Case cases[] = {
      {"https://example.com/org/proj.git", "proj"},
      {"git@example.com:proj", "proj"},
      {"C:\\work\\proj\\", "proj"},
      {"  /home/u/proj  ", "proj"},
      {".git", std::nullopt},
      {"my proj", std::nullopt},
      {"proj.git.git", "proj.git"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(repository_name(c.text), c.name) << c.text;
  // 120 characters is the longest name accepted; a longer one gives no name instead of a shortened
  // one.
  EXPECT_EQ(repository_name(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(repository_name(std::string(121, 'a')), std::nullopt);
}

class PresenceLedger : public qm::testing::SandboxTest {};

TEST_F(PresenceLedger, PublishRulesBackoffAndFileForm) {
  PresencePublishLedger ledger;
  // Nothing is recorded for this room and participant yet, so the first publish is due at once.
  EXPECT_TRUE(presence_publish_due(ledger, "r", "p", "f", true, 1000));
  record_presence_published(ledger, "r", "p", "f", true, 1000);
  EXPECT_FALSE(presence_publish_due(ledger, "r", "p", "g", true, 1059));  // under 60 s
  EXPECT_TRUE(presence_publish_due(ledger, "r", "p", "g", true, 1060));   // changed
  EXPECT_FALSE(presence_publish_due(ledger, "r", "p", "f", true, 1599));  // unchanged live, under 600 s
  EXPECT_TRUE(presence_publish_due(ledger, "r", "p", "f", true, 1600));
  EXPECT_TRUE(presence_publish_due(ledger, "r", "p", "f", false, 1600));  // live flag changed
  // Replaces the entry for the same room and participant; the file written below therefore holds
  // one entry, with the time 2000.
  record_presence_published(ledger, "r", "p", "f", false, 2000);
  EXPECT_FALSE(presence_publish_due(ledger, "r", "p", "f", false, 99'999));  // unchanged, not live: never

  // A failure pauses publishing for 600 s: 3000 + 600 = 3600, and the pause is already over at
  // 3600 itself.
  record_presence_publish_failure(ledger, 3000);
  EXPECT_TRUE(presence_publishing_paused(ledger, 3599));
  EXPECT_FALSE(presence_publishing_paused(ledger, 3600));
  const std::string path = sandbox.path("presence-published.json");
  ASSERT_TRUE(save_presence_publish_ledger(path, ledger).has_value());
  // Compared as exact text, so member order, indentation and the final newline are part of the
  // file form.
  EXPECT_EQ(
      sandbox.read("presence-published.json"),
      "{\n  \"schema\": 1,\n  \"entries\": [\n    {\n      \"room_id\": \"r\",\n      \"participant_id\": \"p\",\n"
      "      \"fingerprint\": \"f\",\n      \"live\": false,\n      \"published_at\": 2000\n    }\n  ],\n"
      "  \"backoff_until\": 3600\n}\n");
  EXPECT_EQ(load_presence_publish_ledger(path), ledger);
  // A successful publish also lifts the pause left by the earlier failure.
  record_presence_published(ledger, "r", "p", "f", false, 4000);
  EXPECT_FALSE(ledger.backoff_until.has_value());

  PresencePublishLedger saturated;
  // Adding 600 to this time would wrap around to 589, a moment long past, and the pause would end
  // before it began. The sum stops at the maximum instead.
  record_presence_publish_failure(saturated, std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(saturated.backoff_until, std::numeric_limits<std::uint64_t>::max());
}

// The entry has no live member, and the load gives a completely empty ledger: the backoff_until of
// 50 is not kept either.
TEST_F(PresenceLedger, EntryWithoutLiveEmptiesTheFile) {
  sandbox.write("p.json", R"({"backoff_until": 50, "entries": [{"room_id": "r", "participant_id": "p",
                             "fingerprint": "f", "published_at": 1}]})");
  EXPECT_EQ(load_presence_publish_ledger(sandbox.path("p.json")), PresencePublishLedger{});
}

TEST_F(PresenceLedger, CapKeepsNewestPublishes) {
  PresencePublishLedger ledger;
  // Fills the ledger exactly to its cap, with times from 10 for r0 to 521 for r511.
  for (std::uint64_t i = 0; i < kPresencePublishCap; ++i) {
    record_presence_published(ledger, "r" + std::to_string(i), "p", "f", true, i + 10);
  }
  // At time 5 this is older than everything stored, so the entry just added is the one dropped.
  // The order afterwards is newest first.
  record_presence_published(ledger, "new", "p", "f", true, 5);
  ASSERT_EQ(ledger.entries.size(), kPresencePublishCap);
  EXPECT_EQ(ledger.entries.front().room_id, "r511");
  EXPECT_EQ(ledger.entries.back().room_id, "r0");
  for (const auto& entry : ledger.entries) EXPECT_NE(entry.room_id, "new");
}

}  // namespace
}  // namespace qm
