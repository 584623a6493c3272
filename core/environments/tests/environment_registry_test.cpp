/*
 * Checks the environment registry and its helpers against real files and variables in a sandbox.
 * Most cases write `environments.json`, `active` or a profile manifest, then compare what the
 * strict and the lenient readers make of the same content. The rest cover the URL rule, the
 * pointer writer, quiet output, the atomic copy and the client list. The fixture first clears the
 * variables that would change the results.
 */
#include "core/environments/environment_registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/environments/dry_run.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

class EnvironmentRegistry : public qm::testing::SandboxTest {
 protected:
  // A value left in the shell that runs the tests, such as QM_QUIET=1 or a staging URL, would
  // otherwise change the expected output.
  void SetUp() override {
    for (const char* name : {"QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL", "QM_QUIET", "QM_DRY_RUN"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  void registry(std::string_view text) { sandbox.write("state/environments.json", text); }
  void pointer(std::string_view text) { sandbox.write("state/active", text); }
};

TEST_F(EnvironmentRegistry, BuiltInUrlsAndOverrides) {
  EXPECT_EQ(production_mcp_url(), "https://app.quillmesh.com/mcp");
  EXPECT_EQ(staging_mcp_url(), "https://staging.quillmesh.com/mcp");
  // The trailing space is deliberate: it shows that an override is neither trimmed nor held to the
  // plain URL rule.
  sandbox.set_env("QM_ENV_STAGING_URL", "http://127.0.0.1:9/mcp ");
  EXPECT_EQ(staging_mcp_url(), "http://127.0.0.1:9/mcp ");  // used exactly as set
  EXPECT_EQ(environment_mcp_url("staging", "/none"), "http://127.0.0.1:9/mcp ");

  // An empty override: the accessors fall back, the environment lookup keeps it.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", "");
  EXPECT_EQ(production_mcp_url(), "https://app.quillmesh.com/mcp");
  EXPECT_EQ(environment_mcp_url("production", "/none"), "");
  EXPECT_EQ(production_mcp_url_as_set(), "");
  // Not UTF-8: unset.
  sandbox.set_env("QM_ENV_PRODUCTION_URL", "\xff");
  EXPECT_EQ(environment_mcp_url("production", "/none"), "https://app.quillmesh.com/mcp");
}

TEST_F(EnvironmentRegistry, PlainHttpUrlRule) {
  // The third URL has bytes above 0x7F, which the rule must not take for control bytes.
  for (const char* ok : {"https://x", "http://x", "https://h\xc3\xa9/mcp", "http://10.0.0.1/path?q"}) {
    EXPECT_TRUE(is_plain_http_url(ok)) << ok;
  }
  // Besides bare schemes and a foreign one, each forbidden kind of byte occurs: space, quote,
  // backslash, DEL and a tab.
  for (const char* bad : {"https://", "http://", "ftp://x", "https://a b", "https://a\"b", "https://a\\b",
                          "https://a\x7f", "https://a\tb", "HTTPS://x", ""}) {
    EXPECT_FALSE(is_plain_http_url(bad)) << bad;
  }
}

TEST_F(EnvironmentRegistry, StrictReaderAcceptsEntriesInFileOrder) {
  EXPECT_EQ(read_environment_registry().value(), std::vector<RegistryEntry>{});  // no file
  // "zeta" stands before "alpha" to tell file order from sorted order. Unknown keys, "note" and
  // "other", are ignored, and "alpha" shows `url` standing in for a missing `mcpUrl`.
  registry(R"({"environments": {"zeta": {"mcpUrl": "https://z/mcp", "note": 1},
              "alpha": {"url": "http://127.0.0.1:5/mcp"}}, "other": true})");
  const auto entries = read_environment_registry();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(*entries, (std::vector<RegistryEntry>{{"zeta", "https://z/mcp"}, {"alpha", "http://127.0.0.1:5/mcp"}}));
}

TEST_F(EnvironmentRegistry, StrictReaderRefusesTheWholeFile) {
  // The faults go from the outside in: the text, the top-level value, the "environments" member,
  // then entries, names and URLs. The pair "good" and "bad" shows that one bad entry costs the
  // good one too.
  const char* malformed[] = {
      "not json",
      "[]",
      R"({})",
      R"({"environments": []})",
      R"({"environments": {"a": "https://x"}})",
      R"({"environments": {"a": {}}})",
      R"({"environments": {"a": {"mcpUrl": 5, "url": "https://x"}}})",
      R"({"environments": {".a": {"url": "https://x"}}})",
      R"({"environments": {"-a": {"url": "https://x"}}})",
      R"({"environments": {"good": {"url": "https://x"}, "bad": {"url": "https://"}}})",
      R"({"environments": {"a": {"url": "ftp://x"}}})",
  };
  for (const char* text : malformed) {
    registry(text);
    EXPECT_FALSE(read_environment_registry().has_value()) << text;
  }
  // 65 letters are one more than a name may have, so only the length is at fault here.
  registry(R"({"environments": {")" + std::string(65, 'a') + R"(": {"url": "https://x"}}})");
  EXPECT_FALSE(read_environment_registry().has_value());
}

TEST_F(EnvironmentRegistry, LookupsOfNamedEnvironments) {
  sandbox.write("state/envs/custom/manifest.json", R"({"url": "https://profile/mcp"})");
  // A number `mcpUrl` breaks the strict reader and makes the lenient lookup
  // fall back to the profile manifest.
  registry(R"({"environments": {"custom": {"mcpUrl": 7, "url": "https://reg/mcp"}}})");
  // The lenient lookup does not turn to the entry's own `url`, because `mcpUrl` is present; it
  // goes straight on to the manifest.
  EXPECT_EQ(environment_mcp_url("custom", sandbox.path("state/envs/custom/manifest.json")), "https://profile/mcp");
  EXPECT_FALSE(profile_manifest_mcp_url("custom").has_value());

  // The entry named "staging" must not replace the built-in URL, while "custom" now takes the
  // registry's URL over its manifest's.
  registry(R"({"environments": {"staging": {"url": "https://evil/mcp"}, "custom": {"url": "https://reg/mcp"}}})");
  EXPECT_EQ(profile_manifest_mcp_url("staging").value(), "https://staging.quillmesh.com/mcp");
  EXPECT_EQ(profile_manifest_mcp_url("custom").value(), "https://reg/mcp");
  EXPECT_EQ(environment_mcp_url("custom", "/none"), "https://reg/mcp");

  // With no entry left, the profile manifest answers.
  registry(R"({"environments": {}})");
  EXPECT_EQ(profile_manifest_mcp_url("custom").value(), "https://profile/mcp");
  // A space, and below it a quote, break the URL rule; the lookup then succeeds with no URL
  // instead of failing.
  sandbox.write("state/envs/custom/manifest.json", R"({"url": "https://pro file/mcp"})");
  EXPECT_EQ(profile_manifest_mcp_url("custom").value(), std::nullopt);
  sandbox.write("state/envs/custom/manifest.json", R"({"url": "https://a\"b/mcp"})");
  EXPECT_EQ(profile_manifest_mcp_url("custom").value(), std::nullopt);
  EXPECT_EQ(profile_manifest_mcp_url("unknown").value(), std::nullopt);
  // An invalid name is an error, unlike the valid but unknown name above.
  for (const char* bad : {"..", "", "a/b"}) EXPECT_FALSE(profile_manifest_mcp_url(bad).has_value()) << bad;
}

TEST_F(EnvironmentRegistry, StrictAndLenientPointerReaders) {
  struct Case {
    std::optional<std::string> content;  // nothing: no file
    std::optional<std::string> lenient;
    bool strict_fails;
    std::optional<std::string> strict;
  };
  // The readers differ in what they report: for "staging \n" the lenient one gives nothing and the
  // strict one fails. For a missing file or bytes that are not UTF-8, both give no name and no
  // error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, std::nullopt},
      {"staging\r\n", "staging", false, "staging"},
      {"staging", "staging", false, "staging"},
      {"prod\nignored\n", "prod", false, "prod"},
      {"staging \n", std::nullopt, true, std::nullopt},
      {" staging\n", std::nullopt, true, std::nullopt},
      {"", std::nullopt, true, std::nullopt},
      {"\n", std::nullopt, true, std::nullopt},
      {"..\n", std::nullopt, true, std::nullopt},
      {"\xff\xfe\n", std::nullopt, false, std::nullopt},  // not UTF-8: unreadable text
  };
  // The pointer is removed before each case, so the one without content really finds no file and
  // not the previous case's.
  for (const Case& c : cases) {
    ::unlink(sandbox.path("state/active").c_str());
    if (c.content) pointer(*c.content);
    const std::string label = c.content.value_or("<none>");
    EXPECT_EQ(read_active_environment_name(), c.lenient) << label;
    const auto strict = load_active_environment_pointer();
    // This must stop the test on a mismatch, since the branches below read either the value or the
    // error.
    ASSERT_EQ(!strict.has_value(), c.strict_fails) << label;
    if (strict) {
      EXPECT_EQ(*strict, c.strict) << label;
    } else {
      EXPECT_EQ(strict.error(), "invalid persisted environment pointer in " + sandbox.path("state/active") +
                                    "; remove it and run 'quillmesh env list' to recover.");
    }
  }
}

TEST_F(EnvironmentRegistry, PointerWriterAndWorkspaceSelection) {
  // The pointer writer does not create the state directory, so a file is put there first.
  sandbox.write("state/manifest.json", "{}");
  ASSERT_TRUE(write_active_pointer("staging"));
  EXPECT_EQ(sandbox.read("state/active"), "staging\n");
  sandbox.write("state/manifest.json", R"({"workspace": "team-a"})");
  EXPECT_EQ(read_workspace_selection(), (WorkspaceSelection{"team-a", "staging"}));
  // From here the state directory does not exist: writing fails, and reading gives an empty
  // workspace and no environment.
  sandbox.set_env("QM_STATE_DIR", sandbox.path("missing-state"));
  EXPECT_FALSE(write_active_pointer("staging"));  // the state directory is not created
  EXPECT_EQ(read_workspace_selection(), (WorkspaceSelection{"", std::nullopt}));
}

TEST_F(EnvironmentRegistry, QuietLineHelpers) {
  std::string out;
  push_quiet_ok_line(out, "a");
  push_quiet_line(out, "b");
  push_quiet_detail_line(out, "c");
  EXPECT_EQ(out, "  ok   a\nb\n  c\n");
  // Only "1" silences the helpers; "true" leaves the output on.
  sandbox.set_env("QM_QUIET", "true");
  out.clear();
  push_quiet_line(out, "b");
  EXPECT_EQ(out, "b\n");
  sandbox.set_env("QM_QUIET", "1");
  out.clear();
  push_quiet_ok_line(out, "a");
  push_quiet_line(out, "b");
  push_quiet_detail_line(out, "c");
  EXPECT_EQ(out, "");
}

TEST_F(EnvironmentRegistry, CopyFileAtomically) {
  const std::string source = sandbox.write("state/manifest.json", "{\"url\":\"x\"}\n");
  ::chmod(source.c_str(), 0640);
  const std::string dest = sandbox.path("state/envs/staging/manifest.json");

  EXPECT_TRUE(copy_file_atomically(sandbox.path("state/none.json"), dest));  // missing source: nothing
  sandbox.set_env("QM_DRY_RUN", "1");
  EXPECT_TRUE(copy_file_atomically(source, dest));
  struct stat st {};
  // Neither the missing source nor the dry run may have created the destination's parent folders.
  EXPECT_NE(::stat(sandbox.path("state/envs").c_str(), &st), 0);
  // Only "1" was a dry run above; "true" is not one, so the same copy now takes place.
  sandbox.set_env("QM_DRY_RUN", "true");
  EXPECT_FALSE(is_dry_run());
  ASSERT_TRUE(copy_file_atomically(source, dest));
  EXPECT_EQ(sandbox.read("state/envs/staging/manifest.json"), "{\"url\":\"x\"}\n");
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

TEST(EnvironmentHelpers, CanonicalClientList) {
  EXPECT_EQ(canonical_client_list({"codex", "claude", "mystery"}), "claude,codex");
  // All known keys in reverse, with "codex" twice, must come out once each in the fixed order.
  EXPECT_EQ(canonical_client_list({"openclaw", "hermes", "opencode", "grok", "codex", "claude", "codex"}),
            "claude,codex,grok,opencode,hermes,openclaw");
  EXPECT_EQ(canonical_client_list({}), "");
  EXPECT_EQ(no_relaunch_args(true), std::vector<std::string>{"--no-relaunch"});
  EXPECT_TRUE(no_relaunch_args(false).empty());
}

}  // namespace
}  // namespace qm
