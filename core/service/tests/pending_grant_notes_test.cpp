#include "core/service/pending_grant_notes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/base/json.hpp"
#include "core/state/state_files.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

constexpr const char* kNote = "state/pending-harness-grant-claude.json";

class GrantRequestNotesThread : public testing::SandboxTest {
 protected:
  // The session of family `family`, recording `print` for Claude Code (none when empty).
  void session(const std::string& family, const std::string& print) {
    std::string grants;
    if (!print.empty()) {
      grants =
          R"("claude":{"grant_id":"g1","expires_at":"2030-01-01T00:00:00Z","token_fingerprint":")" + print + R"("})";
    }
    sandbox.write("state/oauth.json",
                  R"({"access_token":"a","family_id":")" + family + R"(","harness_grants":{)" + grants + "}}");
  }

  // Rewrites the note's writer as process `pid`, started at `start` (none: no start recorded).
  void writer(long long pid, std::optional<unsigned long long> start) {
    auto note = json::parse(sandbox.read(kNote));
    ASSERT_TRUE(note && note->is_object());
    note->as_object().set("pid", pid);
    if (start) {
      note->as_object().set("process_start", json::Value(static_cast<std::uint64_t>(*start)));
    } else {
      note->as_object().erase("process_start");
    }
    sandbox.write(kNote, json::write_compact(*note));
  }

  // The pid of a process that has ended and been reaped.
  static pid_t ended_pid() { return testing::dead_pid(); }
};

// The note stands for the request from before it is sent until its answer
// is recorded; only a writer that has ended leaves it to be named.
TEST_F(GrantRequestNotesThread, AnOpenNoteIsOneAnEndedWriterLeftForTheSessionAsItWas) {
  session("fam1", "aaaa");
  ASSERT_TRUE(record_grant_request("claude", "https://mesh.example/mcp", "fam1", "aaaa"));
  const auto note = read_json_object(sandbox.path(kNote));
  ASSERT_TRUE(note);
  EXPECT_EQ(json::write_compact(*note->find("harness")), R"("claude")");
  EXPECT_EQ(json::write_compact(*note->find("recorded_fingerprint")), R"("aaaa")");
  // This process is its writer, still at work.
  EXPECT_TRUE(unrecorded_grant_requests().empty());

  const pid_t ended = ended_pid();
  const std::vector<std::string> open{"claude"};
  struct Case {
    const char* name;
    long long pid;
    std::optional<unsigned long long> start;
    std::string family;
    std::string recorded;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"writer ended", ended, 1, "fam1", "aaaa", open},
      // The pid names another process now than the one that wrote the note.
      {"pid reused", ::getpid(), 1, "fam1", "aaaa", open},
      {"writer ended, the grant cut and its record dropped", ended, 1, "fam1", "", open},
      {"a new sign-in since", ended, 1, "fam2", "aaaa", {}},
      {"a later answer recorded", ended, 1, "fam1", "bbbb", {}},
      {"an unusable pid", 0, std::nullopt, "fam1", "aaaa", open},
  };
  for (const Case& c : cases) {
    session(c.family, c.recorded);
    writer(c.pid, c.start);
    EXPECT_EQ(unrecorded_grant_requests(), c.expected) << c.name;
  }

  // Signed out: nothing is open, and reading removes nothing.
  writer(ended, 1);
  ::unlink(sandbox.path("state/oauth.json").c_str());
  EXPECT_TRUE(unrecorded_grant_requests().empty());
  EXPECT_FALSE(sandbox.read(kNote).empty());

  session("fam1", "aaaa");
  clear_grant_request("claude");
  EXPECT_TRUE(sandbox.read(kNote).empty());
  EXPECT_TRUE(unrecorded_grant_requests().empty());
}

TEST_F(GrantRequestNotesThread, OnlyKnownToolsHaveNotes) {
  session("fam1", "");
  EXPECT_FALSE(record_grant_request("claude/../x", "https://mesh.example/mcp", "fam1", ""));
  sandbox.write("state/pending-harness-grant-vim.json", R"({"pid":1,"family_id":"fam1"})");
  sandbox.write("state/pending-harness-grant-codex.json.bak", R"({"pid":1,"family_id":"fam1"})");
  EXPECT_TRUE(unrecorded_grant_requests().empty());
  // The revocation notes beside them are another list.
  ASSERT_TRUE(record_pending_grant_revocation("codex", "https://mesh.example/mcp", ""));
  ASSERT_TRUE(record_grant_request("hermes", "https://mesh.example/mcp", "fam1", ""));
  EXPECT_EQ(pending_grant_revocations(), std::vector<std::string>{"codex"});
}

}  // namespace
}  // namespace qm
