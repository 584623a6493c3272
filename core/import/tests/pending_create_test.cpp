// The notes of creates whose answer never came: which document and service a
// note names, how long it holds, what a damaged note gives, and the sweep.
#include "core/import/pending_create.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.hpp"
#include "core/state/state_files.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// A fixed time in milliseconds is passed to each call, so the lifetime tests do not depend on the
// real clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;
// The form a stored key must have to be honoured; a shorter one with the same prefix is refused
// below.
constexpr std::string_view kKey = "docs-import-0123456789abcdef0123456789abcdef";

using PendingCreate = testing::SandboxTest;

TEST_F(PendingCreate, ANoteNamesOneDocumentAtOneService) {
  const std::string request = R"({"title":"notes","content_md":"# n","review_mode":"governed"})";
  // The digest is computed from the service address, the workspace and the request text, and it
  // becomes part of the note's file name.
  const std::string digest = pending_create_digest("https://q.example/mcp", "team", request);
  EXPECT_EQ(digest.size(), 64U);
  // Another service, workspace or request is another document; the parts
  // are kept apart, so moving a byte across the boundary changes the name.
  const std::vector<std::string> others = {
      pending_create_digest("https://other.example/mcp", "team", request),
      pending_create_digest("https://q.example/mcp", "", request),
      pending_create_digest("https://q.example/mcp", "team", R"({"title":"notes","content_md":"# m"})"),
      pending_create_digest("https://q.example/mcp", "tea", "m" + request),
  };
  // The last of them would join to the same bytes as the original if the parts were simply
  // appended: "tea" and "m{" read the same as "team" and "{".
  for (const std::string& other : others) EXPECT_NE(other, digest);

  ASSERT_TRUE(record_pending_create(digest, kKey, "notes", kNow));
  // A second later the same key comes back, so a repeated create can use it again.
  EXPECT_EQ(pending_create_key(digest, kNow + 1000), std::string(kKey));
  // The services differ and nothing else does, so a key is not offered to another address.
  EXPECT_EQ(pending_create_key(others[0], kNow), std::nullopt);

  // The note is a whole JSON record in the state directory.
  const std::string path = pending_create_path(digest);
  EXPECT_EQ(path, sandbox.state_dir() + "/imports/pending-create-" + digest + ".json");
  // Reading the file without the module's own lookup pins the member names stored on disk.
  const auto note = read_json_object(path);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->find("idempotency_key")->as_string(), kKey);
  EXPECT_EQ(note->find("title")->as_string(), "notes");

  // Takes the time as well, because forgetting one note also sweeps the expired ones.
  forget_pending_create(digest, kNow);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pending_create_key(digest, kNow), std::nullopt);
}

TEST_F(PendingCreate, ANoteHoldsForItsLifetimeOnly) {
  const std::string digest = pending_create_digest("u", "", "r");
  ASSERT_TRUE(record_pending_create(digest, kKey, "t", kNow));
  // The lifetime is half open: one millisecond before its end the note holds, and at its end it
  // does not.
  EXPECT_TRUE(pending_create_key(digest, kNow + kPendingCreateLifetimeMs - 1));
  EXPECT_FALSE(pending_create_key(digest, kNow + kPendingCreateLifetimeMs));
  // A clock set back by more than the lifetime does not keep it for ever.
  EXPECT_TRUE(pending_create_key(digest, kNow - 1000));
  // The age is bounded in both directions. A note written 1,000 ms in the future still holds, but
  // one a full lifetime ahead does not.
  EXPECT_FALSE(pending_create_key(digest, kNow - kPendingCreateLifetimeMs));
}

// A note that fails any check is treated as absent and gives no key, rather than an error.
TEST_F(PendingCreate, ADamagedOrForeignNoteIsNotHonoured) {
  const std::string digest = pending_create_digest("u", "", "r");
  const std::string path = pending_create_path(digest);
  const std::string written = std::to_string(kNow);
  const std::string good_key = "\"" + std::string(kKey) + "\"";
  // Apart from the first two, each text is a readable object with one thing wrong, so a single
  // missing check makes its case fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"digest\":"},
      {"an array", "[]"},
      {"another document's name",
       R"({"digest":"00","idempotency_key":)" + good_key + R"(,"written_at_ms":)" + written + "}"},
      {"a key of another form",
       R"({"digest":")" + digest + R"(","idempotency_key":"docs-import-ABC","written_at_ms":)" + written + "}"},
      {"no time", R"({"digest":")" + digest + R"(","idempotency_key":)" + good_key + "}"},
      {"a time as text",
       R"({"digest":")" + digest + R"(","idempotency_key":)" + good_key + R"(,"written_at_ms":")" + written + "\"}"},
  };
  const std::string relative = "state/imports/pending-create-" + digest + ".json";
  // Without this check a wrong path would let the cases below pass, as a note that does not exist
  // also gives no key.
  ASSERT_EQ(sandbox.path(relative), path);
  for (const auto& [name, text] : cases) {
    sandbox.write(relative, text);
    EXPECT_EQ(pending_create_key(digest, kNow), std::nullopt) << name;
  }
  // A new note replaces a damaged one.
  ASSERT_TRUE(record_pending_create(digest, kKey, "t", kNow));
  EXPECT_EQ(pending_create_key(digest, kNow), std::string(kKey));
}

TEST_F(PendingCreate, AnsweringOneCreateSweepsTheNotesPastTheirLifetime) {
  const std::string answered = pending_create_digest("u", "", "answered");
  const std::string old = pending_create_digest("u", "", "old");
  const std::string young = pending_create_digest("u", "", "young");
  ASSERT_TRUE(record_pending_create(answered, kKey, "a", kNow));
  // Written one millisecond more than a lifetime ago.
  ASSERT_TRUE(record_pending_create(old, kKey, "o", kNow - kPendingCreateLifetimeMs - 1));
  ASSERT_TRUE(record_pending_create(young, kKey, "y", kNow - 1000));
  // Shares the directory with the notes but not their name pattern, so a sweep that judged files
  // by place alone would remove it.
  const std::string other = sandbox.write("state/imports/local-sources.json", R"({"schema":1,"sources":{}})");
  // Removes the answered note although it is brand new, and the old one because of its age.
  forget_pending_create(answered, kNow);
  EXPECT_FALSE(std::filesystem::exists(pending_create_path(answered)));
  EXPECT_FALSE(std::filesystem::exists(pending_create_path(old)));
  EXPECT_TRUE(std::filesystem::exists(pending_create_path(young)));
  EXPECT_TRUE(std::filesystem::exists(other)) << "only notes are swept";
}

}  // namespace
}  // namespace qm
