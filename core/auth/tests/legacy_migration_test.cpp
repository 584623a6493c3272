/*
 * Checks how state from before environment profiles is moved into a profile, and how a profile's
 * manifest is prepared for a URL. The tests write legacy files into a sandbox, run the migration
 * and compare the resulting files, the active pointer and the printed text. The pointer decides
 * whether there is work to do: a valid one ends the migration quietly and an invalid one stops it
 * with an error. Sessions follow the manifest's URL, and one that belongs to another URL is left
 * behind or removed.
 */
#include "core/auth/legacy_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Collects what the calls print in out and err. Tests that make several calls clear them in
// between, so that a check sees the text of the latest call alone.
class LegacyMigration : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // An inherited dry-run setting would keep the migration from writing, and inherited URLs could
    // change the profile it picks.
    for (const char* name : {"QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL", "QM_QUIET", "QM_DRY_RUN"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  // True for directories as well as files, since only the success of stat counts.
  bool exists(std::string_view relative) const {
    struct stat st {};
    return ::stat(sandbox.path(relative).c_str(), &st) == 0;
  }
  std::string out;
  std::string err;
};

TEST_F(LegacyMigration, EmptyStateInitialisesProduction) {
  ASSERT_TRUE(migrate_legacy_state(out, err, true));
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_TRUE(exists("state/envs"));
  // There was no manifest to copy, so the pointer names production although that profile has no
  // directory yet.
  EXPECT_FALSE(exists("state/envs/production"));
  EXPECT_EQ(sandbox.read("state/active"), "production\n");
  EXPECT_EQ(out, "  migrated legacy bridge state into environment profile 'production'.\n");
  EXPECT_EQ(err, "");

  // The pointer now exists: a second run changes and prints nothing.
  out.clear();
  ASSERT_TRUE(migrate_legacy_state(out, err, true));
  EXPECT_EQ(out, "");
}

TEST_F(LegacyMigration, TargetChoice) {
  // Gives staging a URL to match. Production has no override here and matches its built-in URL;
  // anything that matches neither falls to "legacy".
  sandbox.set_env("QM_ENV_STAGING_URL", "http://127.0.0.1:7/mcp");
  EXPECT_EQ(legacy_migration_target("https://app.quillmesh.com/mcp"), "production");
  EXPECT_EQ(legacy_migration_target("http://127.0.0.1:7/mcp"), "staging");
  EXPECT_EQ(legacy_migration_target("http://127.0.0.1:7/mcp/"), "legacy");  // exact bytes only
  EXPECT_EQ(legacy_migration_target("https://example.test/mcp"), "legacy");
}

TEST_F(LegacyMigration, CopiesManifestAndMatchingSessionIntoTheTargetProfile) {
  sandbox.set_env("QM_ENV_STAGING_URL", "http://127.0.0.1:7/mcp");
  // The line breaks and spacing matter: comparing the whole text later shows that the file is
  // copied byte for byte and not written anew from parsed JSON.
  const std::string manifest = "{\n  \"url\": \"http://127.0.0.1:7/mcp\"\n}\n";
  const std::string session = "{\"url\": \"http://127.0.0.1:7/mcp\", \"access_token\": \"t\"}\n";
  sandbox.write("state/manifest.json", manifest);
  ::chmod(sandbox.write("state/oauth.json", session).c_str(), 0600);
  ASSERT_TRUE(migrate_legacy_state(out, err, false));
  EXPECT_EQ(sandbox.read("state/envs/staging/manifest.json"), manifest);
  EXPECT_EQ(sandbox.read("state/envs/staging/oauth.json"), session);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("state/envs/staging/oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(sandbox.read("state/active"), "staging\n");
  EXPECT_EQ(sandbox.read("state/manifest.json"), manifest);  // the legacy files stay
  EXPECT_EQ(sandbox.read("state/oauth.json"), session);
  // With false as the last argument the success line that the first test expects is not printed.
  EXPECT_EQ(out + err, "");
}

TEST_F(LegacyMigration, SessionOfAnotherUrlIsNotCopied) {
  // This URL belongs to no known environment, hence the profile "legacy". The session mismatch
  // costs only the session: the manifest is still copied, the pointer is set and the call
  // succeeds. The warning appears even though the last argument is false.
  sandbox.write("state/manifest.json", R"({"url": "https://custom.example/mcp"})");
  sandbox.write("state/oauth.json", R"({"url": "https://other.example/mcp"})");
  ASSERT_TRUE(migrate_legacy_state(out, err, false));
  EXPECT_TRUE(exists("state/envs/legacy/manifest.json"));
  EXPECT_FALSE(exists("state/envs/legacy/oauth.json"));
  EXPECT_EQ(err,
            "  warn legacy OAuth session origin does not match its manifest; session was not migrated into profile "
            "'legacy'.\n");
  EXPECT_EQ(sandbox.read("state/active"), "legacy\n");
}

TEST_F(LegacyMigration, InvalidPointerStopsAndDryRunChangesNothing) {
  sandbox.write("state/active", "bad name\n");
  EXPECT_FALSE(migrate_legacy_state(out, err, true));
  EXPECT_EQ(err, "error: invalid persisted environment pointer in " + sandbox.path("state/active") +
                     "; remove it and run 'quillmesh env list' to recover.\n");
  ::unlink(sandbox.path("state/active").c_str());

  // The bad pointer has to be gone by now, or the call would stop at it again before the dry run
  // had anything to show.
  sandbox.set_env("QM_DRY_RUN", "1");
  out.clear();
  err.clear();
  sandbox.write("state/manifest.json", R"({"url": "https://custom.example/mcp"})");
  ASSERT_TRUE(migrate_legacy_state(out, err, true));
  // Holds for both calls: the one stopped by the invalid pointer must not have created the
  // directory either.
  EXPECT_FALSE(exists("state/envs"));
  EXPECT_FALSE(exists("state/active"));
  EXPECT_EQ(out + err, "");
}

TEST_F(LegacyMigration, PrepareProfileManifest) {
  const std::string url = "https://custom.example/mcp";
  // No manifest but a session: the session goes, a pending manifest appears.
  sandbox.write("state/envs/custom/oauth.json", R"({"url": "https://custom.example/mcp"})");
  // The session is removed although its URL matches, because without a manifest nothing confirms
  // which origin the profile had.
  ASSERT_TRUE(prepare_profile_manifest("custom", url, {"codex", "claude", "nope"}, out, err).has_value());
  EXPECT_FALSE(exists("state/envs/custom/oauth.json"));
  EXPECT_EQ(err, "  warn profile 'custom' origin changed; removed the old-origin OAuth session.\n");
  // Parsed as ordered_json to keep the order of the keys in the file; the plain json type sorts
  // them, and the check below would say nothing about the order written.
  const auto manifest = nlohmann::ordered_json::parse(sandbox.read("state/envs/custom/manifest.json"));
  std::vector<std::string> keys;
  for (const auto& item : manifest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "url", "workspace", "clients", "auth", "environment",
                                            "skill_version", "updated_at"}));
  EXPECT_EQ(manifest["schema"], 1);
  EXPECT_EQ(manifest["url"], url);
  EXPECT_EQ(manifest["workspace"], "");
  // The unknown "nope" is dropped, and the order differs from the one passed in, which was codex
  // before claude.
  EXPECT_EQ(manifest["clients"], "claude,codex");
  EXPECT_EQ(manifest["auth"], "pending-oauth");
  EXPECT_EQ(manifest["environment"], "custom");
  EXPECT_EQ(manifest["updated_at"].get<std::string>().size(), 20U);

  // Matching manifest and a session for the same URL: nothing changes.
  const std::string before = sandbox.read("state/envs/custom/manifest.json");
  // The first call deleted the session, so it is put back to be tested against a manifest that now
  // matches.
  sandbox.write("state/envs/custom/oauth.json", R"({"url": "https://custom.example/mcp"})");
  err.clear();
  ASSERT_TRUE(prepare_profile_manifest("custom", url, {}, out, err).has_value());
  EXPECT_TRUE(exists("state/envs/custom/oauth.json"));
  // Equal bytes also mean that the empty client list did not replace the stored clients and that
  // updated_at was not renewed.
  EXPECT_EQ(sandbox.read("state/envs/custom/manifest.json"), before);
  EXPECT_EQ(out + err, "");

  // Matching manifest and a session for another URL: only the session goes.
  sandbox.write("state/envs/custom/oauth.json", R"({"url": "https://other.example/mcp"})");
  ASSERT_TRUE(prepare_profile_manifest("custom", url, {}, out, err).has_value());
  EXPECT_FALSE(exists("state/envs/custom/oauth.json"));
  EXPECT_EQ(err, "  warn removed OAuth state whose origin did not match profile 'custom'.\n");
  EXPECT_EQ(sandbox.read("state/envs/custom/manifest.json"), before);

  // As a directory name, ".." would lead out of envs and into the state directory itself, so the
  // name is refused.
  EXPECT_EQ(prepare_profile_manifest("..", url, {}, out, err).error(), "invalid profile");
}

}  // namespace
}  // namespace qm
