/*
 * Exercises the JSON state file helpers against real files in a sandbox directory. The write tests
 * compare exact bytes, then look for leftover temporaries, since an atomic write goes through a
 * second file beside the target. The read tests feed small malformed or mistyped records and
 * expect an empty answer instead of an error. The manifest and directory tests go through the
 * environment, so they depend on the fixture pointing the state directory into the sandbox before
 * each body runs.
 */
#include "core/state/state_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using json::Array;
using json::Object;

class StateFiles : public qm::testing::SandboxTest {};

TEST_F(StateFiles, WriteCreatesParentsAndUsesRecordLayout) {
  const std::string path = sandbox.path("a/b/c/record.json");
  // The record has a number, an array and a nested object because the layout treats levels
  // differently: each top-level member gets its own line with a two-space indent, while everything
  // below it stays compact. The newline and quotes in "v" must come out escaped.
  Object o{{"schema", 1}, {"clients", Array{"claude", "codex"}}, {"nested", Object{{"k", "v\n\"x\""}}}};
  ASSERT_TRUE(write_json_atomic(path, o).has_value());
  EXPECT_EQ(
      sandbox.read("a/b/c/record.json"),
      "{\n  \"schema\": 1,\n  \"clients\": [\"claude\",\"codex\"],\n  \"nested\": {\"k\":\"v\\n\\\"x\\\"\"}\n}\n");
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("a/b/c")).empty());
}

TEST_F(StateFiles, WriteRefusesWhatTheReaderWouldRefuse) {
  // A directory at the target is left alone, and so is a record whose text
  // is not UTF-8; neither leaves a temporary file.
  std::filesystem::create_directories(sandbox.path("t/target.json/inside"));
  // The target is a directory with something in it, so the write has to fail with EISDIR and leave
  // the inner directory in place.
  const auto written = write_json_atomic(sandbox.path("t/target.json"), Object{{"a", "b"}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, EISDIR);
  EXPECT_TRUE(std::filesystem::exists(sandbox.path("t/target.json/inside")));
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("t")).empty());

  // A valid record is put there first, so that each refusal can be shown to leave the old bytes as
  // they were.
  sandbox.write("t/record.json", "{\"a\": \"b\"}\n");
  // The three bad texts sit in different places: 0xff, which UTF-8 never uses, in a value; a lead
  // byte 0xc3 without its continuation in a key; and the encoded surrogate U+D800 inside an array.
  // Checking only top-level values would miss the last two.
  const Object cases[] = {Object{{"a", "x\xff"}}, Object{{"k\xc3", 1}}, Object{{"a", Array{"ok", "\xed\xa0\x80"}}}};
  for (const Object& o : cases) {
    const auto refused = write_json_atomic(sandbox.path("t/record.json"), o);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, EILSEQ) << refused.error().message;
    EXPECT_EQ(sandbox.read("t/record.json"), "{\"a\": \"b\"}\n");
  }
  EXPECT_TRUE(qm::testing::temporaries_in(sandbox.path("t")).empty());
}

TEST_F(StateFiles, WriteGoesThroughALinkAndDanglingLinksStay) {
  sandbox.write("dotfiles/manifest.json", "{}");
  std::filesystem::create_directories(sandbox.path("s"));
  // The state path is a link to a file kept elsewhere. Replacing the link itself with a new file
  // would cut that tie, so the link must survive and its target must get the new text.
  std::filesystem::create_symlink(sandbox.path("dotfiles/manifest.json"), sandbox.path("s/manifest.json"));
  ASSERT_TRUE(write_json_atomic(sandbox.path("s/manifest.json"), Object{{"a", "b"}}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path("s/manifest.json")));
  EXPECT_EQ(sandbox.read("dotfiles/manifest.json"), "{\n  \"a\": \"b\"\n}\n");
  EXPECT_EQ(read_json_string(sandbox.path("s/manifest.json"), "a"), "b");

  std::filesystem::remove(sandbox.path("dotfiles/manifest.json"));
  EXPECT_FALSE(read_json_object(sandbox.path("s/manifest.json")).has_value());
  // With its target removed the link dangles. The write must fail with ENOLINK and must neither
  // recreate the target nor replace the link.
  const auto refused = write_json_atomic(sandbox.path("s/manifest.json"), Object{{"a", "c"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ENOLINK);
  EXPECT_TRUE(std::filesystem::is_symlink(sandbox.path("s/manifest.json")));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("dotfiles/manifest.json")));
}

TEST_F(StateFiles, ReadJsonObjectShapes) {
  struct Case {
    const char* content;
    bool present;
  };
  // Valid JSON that is not an object counts as no object, just like malformed or empty text. An
  // empty object is still present.
  const Case cases[] = {{"[1]", false},      {"\"x\"", false}, {"null", false}, {"{}", true},
                        {"{\"a\":1}", true}, {"{bad", false},  {"", false}};
  for (const auto& c : cases) {
    sandbox.write("r.json", c.content);
    EXPECT_EQ(read_json_object(sandbox.path("r.json")).has_value(), c.present) << c.content;
  }
  EXPECT_FALSE(read_json_object(sandbox.path("missing.json")).has_value());
  EXPECT_FALSE(read_json_object(sandbox.root()).has_value());
}

TEST_F(StateFiles, ReadJsonString) {
  sandbox.write("r.json", R"({"s":"text","n":5})");
  EXPECT_EQ(read_json_string(sandbox.path("r.json"), "s"), "text");
  // A number gives the same empty string as a missing key, so a caller cannot tell the two apart.
  EXPECT_EQ(read_json_string(sandbox.path("r.json"), "n"), "");
  EXPECT_EQ(read_json_string(sandbox.path("r.json"), "x"), "");
}

TEST_F(StateFiles, ReadExpiresAt) {
  struct Case {
    const char* content;
    std::optional<double> expected;
  };
  // Numbers and numeric strings are both accepted, even with a leading plus sign. 1e999 is valid
  // JSON but too large for a double, so it reads as no expiry.
  const Case cases[] = {
      {R"({"expires_at":100})", 100.0},           {R"({"expires_at":"12.5"})", 12.5},
      {R"({"expires_at":"soon"})", std::nullopt}, {R"({"expires_at":true})", std::nullopt},
      {R"({"expires_at":null})", std::nullopt},   {R"({"other":1})", std::nullopt},
      {R"({"expires_at":1e999})", std::nullopt},  {R"({"expires_at":"+3"})", 3.0},
  };
  for (const auto& c : cases) {
    sandbox.write("o.json", c.content);
    EXPECT_EQ(read_expires_at(sandbox.path("o.json")), c.expected) << c.content;
  }
}

TEST_F(StateFiles, ManifestFieldEdits) {
  // Setting needs an existing manifest and must not create one, whereas removing from a missing
  // manifest succeeds because the key is already absent.
  EXPECT_EQ(set_manifest_field("url", "x").error().message, "manifest not found");
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/manifest.json"));
  EXPECT_TRUE(remove_manifest_field("url").has_value());

  sandbox.write("state/manifest.json", R"({"url":"a","workspace":"w","z":1})");
  ASSERT_TRUE(set_manifest_field("url", "b").has_value());
  // A replaced key keeps its place and a new one goes to the end, so the expected text fixes the
  // member order too.
  ASSERT_TRUE(set_manifest_field("new", "n").has_value());
  EXPECT_EQ(sandbox.read("state/manifest.json"),
            "{\n  \"url\": \"b\",\n  \"workspace\": \"w\",\n  \"z\": 1,\n  \"new\": \"n\"\n}\n");
  ASSERT_TRUE(remove_manifest_field("workspace").has_value());
  EXPECT_EQ(sandbox.read("state/manifest.json"), "{\n  \"url\": \"b\",\n  \"z\": 1,\n  \"new\": \"n\"\n}\n");

  // Removing a key that is not there does not rewrite the file.
  struct stat before {};
  ::stat((sandbox.state_dir() + "/manifest.json").c_str(), &before);
  ::sleep(0);
  // The file is dated an hour back so that a rewrite would show in its time even where file times
  // are coarse. The stamp is then read back from disk, as the file system may round it.
  std::filesystem::last_write_time(sandbox.state_dir() + "/manifest.json",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  const auto stamp = std::filesystem::last_write_time(sandbox.state_dir() + "/manifest.json");
  ASSERT_TRUE(remove_manifest_field("absent").has_value());
  EXPECT_EQ(std::filesystem::last_write_time(sandbox.state_dir() + "/manifest.json"), stamp);
}

TEST_F(StateFiles, HomeDirAndStateDirFallbacks) {
  // Spaces around a real path are kept, but a value of nothing except spaces is not used as the
  // home directory.
  sandbox.set_env("HOME", std::string(" /with spaces "));
  EXPECT_EQ(home_dir(), " /with spaces ");
  sandbox.set_env("HOME", std::string("   "));
  EXPECT_NE(home_dir(), "   ");  // the account record (or ".") answers instead
  sandbox.set_env("QM_STATE_DIR", std::string("/s"));
  EXPECT_EQ(connection_manifest_path(), "/s/manifest.json");
}

}  // namespace
}  // namespace qm
