/*
 * Follows the release feed settings from their sources to the values used: the service origin
 * comes from the stored manifest, then from environment variables, then from the production
 * default, and the feed URLs are built on it unless a base override replaces them. Signing keys
 * are read from the environment in pairs. The sequence floor, the number a new release is measured
 * against, is kept in a small text file, where a missing file and a damaged one must not be
 * confused.
 */
#include "core/updates/cli_release_feed.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/environments/environment_registry.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class CliReleaseFeed : public testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_ENV_PRODUCTION_URL", "QM_CLI_RELEASE_BASE_URL",
                             "QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY", "QM_CLI_SIGNING_KEY_ID_NEXT",
                             "QM_CLI_SIGNING_PUBKEY_NEXT"}) {
      // Unset, not emptied, so that values from the developer's own shell cannot decide a result.
      sandbox.set_env(name, std::nullopt);
    }
  }
  // The URL is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  void manifest_url(const std::string& url) { sandbox.write("state/manifest.json", R"({"url":")" + url + R"("})"); }
};

TEST_F(CliReleaseFeed, OriginFromTheManifestOrTheEnvironment) {
  manifest_url("https://svc.example/mcp");
  // The "/mcp" endpoint path is cut off to get the origin.
  EXPECT_EQ(cli_release_origin(), "https://svc.example");
  const ReleaseFeed feed = cli_release_base_url(cli_release_origin());
  EXPECT_EQ(feed, (ReleaseFeed{.manifest_url = "https://svc.example/cli/releases/manifest.json",
                               .signature_url = "https://svc.example/cli/releases/manifest.json.minisig",
                               .next_signature_url = "https://svc.example/cli/releases/manifest.json.minisig.next",
                               .base = "https://svc.example/cli/releases",
                               .flat = false}));

  // A manifest URL without a scheme gives way to the variables, in order.
  manifest_url("svc.example/mcp");
  // The second choice is set first and the first choice afterwards, so the change of result proves
  // the precedence.
  sandbox.set_env("QUILLMESH_MCP_URL", "https://second.example/mcp");
  EXPECT_EQ(cli_release_origin(), "https://second.example");
  sandbox.set_env("QM_MCP_URL", "https://first.example/");
  // Without an "/mcp" ending the URL is returned as it is, slash included; the slash is dropped
  // later, when the base is built, so the feed path gets no double slash.
  EXPECT_EQ(cli_release_origin(), "https://first.example/");
  EXPECT_EQ(cli_release_base_url(cli_release_origin()).base, "https://first.example/cli/releases");
  sandbox.set_env("QM_MCP_URL", std::nullopt);
  sandbox.set_env("QUILLMESH_MCP_URL", std::nullopt);

  // Before any sign-in the production service is the origin, never a bare
  // path that would make the feed "/cli/releases".
  EXPECT_EQ(cli_release_origin(), kProductionServerOrigin);
  EXPECT_EQ(cli_release_base_url(cli_release_origin()).base, std::string(kProductionServerOrigin) + "/cli/releases");
  sandbox.set_env("QM_ENV_PRODUCTION_URL", "https://prod.example/mcp");
  EXPECT_EQ(cli_release_origin(), "https://prod.example");
  // Up to here a manifest with an unusable URL was present; having none at all must lead to the
  // same origin.
  std::filesystem::remove(sandbox.path("state/manifest.json"));
  EXPECT_EQ(cli_release_origin(), "https://prod.example");
}

TEST_F(CliReleaseFeed, BaseOverrideIsAFlatFeed) {
  // Both trailing slashes go. With the override the origin argument is not used, and the manifest
  // is called cli-manifest.json and lies directly in the base.
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", "file:///srv/feed//");
  EXPECT_EQ(cli_release_base_url("https://ignored.example"),
            (ReleaseFeed{.manifest_url = "file:///srv/feed/cli-manifest.json",
                         .signature_url = "file:///srv/feed/cli-manifest.json.minisig",
                         .next_signature_url = "file:///srv/feed/cli-manifest.json.minisig.next",
                         .base = "file:///srv/feed",
                         .flat = true}));
  // A value that is not UTF-8 counts as unset.
  sandbox.set_env("QM_CLI_RELEASE_BASE_URL", std::string("file:///\xff"));
  EXPECT_FALSE(cli_release_base_url("https://svc.example").flat);
}

TEST_F(CliReleaseFeed, SigningKeysCountOnlyAsCompletePairs) {
  EXPECT_TRUE(cli_signing_keys().empty());
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID", "AAAA");
  EXPECT_TRUE(cli_signing_keys().empty());
  sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", "BBBB");
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY_NEXT", " next-key ");
  // The current key has an id but no public key, so it is skipped without blocking the complete
  // next pair. The spaces around the key text are kept.
  ASSERT_EQ(cli_signing_keys().size(), 1U);
  EXPECT_EQ(cli_signing_keys()[0], (PinnedSigningKey{"BBBB", " next-key "}));
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", "current-key");
  // The current key comes before the next one, whichever was set first.
  EXPECT_EQ(cli_signing_keys(), (std::vector<PinnedSigningKey>{{"AAAA", "current-key"}, {"BBBB", " next-key "}}));
  // An empty public key counts as missing, so the pair is incomplete again.
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", "");
  EXPECT_EQ(cli_signing_keys().size(), 1U);
}

TEST_F(CliReleaseFeed, FloorTextTable) {
  const std::string path = cli_sequence_floor_path();
  EXPECT_EQ(path, sandbox.state_dir() + "/cli/sequence.floor");
  EXPECT_EQ(read_sequence_floor(path), 0U);  // no file yet
  struct Case {
    std::string text;
    std::optional<std::uint64_t> floor;
  };
  // Surrounding whitespace and a plus sign are accepted, and 18446744073709551615 is the largest
  // value that fits. An empty file is malformed, although a missing one means 0: treating damage
  // as 0 would quietly give up the protection against older releases.
  const std::vector<Case> cases = {
      {"  42 \n", 42},
      {"+7", 7},
      {"18446744073709551615\n", 18446744073709551615ULL},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"4 2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sandbox.write("state/cli/sequence.floor", c.text);
    const auto got = read_sequence_floor(path);
    if (c.floor) {
      EXPECT_EQ(got, *c.floor);
      // Reads the same file through its default path. This form drops the error text and gives
      // just an empty optional.
      EXPECT_EQ(cli_sequence_floor(), *c.floor);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(),
                "the sequence floor is malformed: " + path + "; repair or remove it before a signed update");
      EXPECT_EQ(cli_sequence_floor(), std::nullopt);
    }
  }
  std::filesystem::remove(path);
  // A directory in place of the file exists but cannot be read, so it must give an error and not
  // the 0 of a missing file.
  std::filesystem::create_directories(path);
  ASSERT_FALSE(read_sequence_floor(path));
  EXPECT_TRUE(read_sequence_floor(path).error().starts_with("could not read the sequence floor " + path + ": "));
}

TEST_F(CliReleaseFeed, WriteReplacesTheFloorWhole) {
  // None of these directories exist yet; the write has to create them.
  const std::string path = sandbox.path("fresh/dir/cli/sequence.floor");
  ASSERT_TRUE(write_sequence_floor(path, 41));
  ASSERT_TRUE(write_sequence_floor(path, 42));
  EXPECT_EQ(sandbox.read("fresh/dir/cli/sequence.floor"), "42\n");
  EXPECT_EQ(read_sequence_floor(path), 42U);
  // Nothing but the floor is left in the directory.
  std::size_t entries = 0;
  // Counting the entries would reveal a temporary file left behind by either of the two writes.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(sandbox.path("fresh/dir/cli")))
    ++entries;
  EXPECT_EQ(entries, 1U);
}

}  // namespace
}  // namespace qm
