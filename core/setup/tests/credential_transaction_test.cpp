#include "core/setup/credential_transaction.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/auth/issued_bearers.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "core/service/harness_grants.hpp"
#include "core/setup/pending_grant_revocation.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A link installer as the setup uses it: a symbolic link to the target,
// replacing whatever is at the link path.
std::expected<void, std::string> make_link(const ExposureLink& link, const std::optional<InstallationRecord>&) {
  std::error_code ec;
  fs::create_directories(fs::path(link.link).parent_path(), ec);
  const std::string temp = link.link + ".new";
  ::unlink(temp.c_str());
  if (::symlink(link.target.c_str(), temp.c_str()) != 0 || !rename_file(temp, link.link)) {
    return std::unexpected("could not create " + link.link);
  }
  return {};
}

// The six-tool home on the production environment, a double for the grant
// calls and a plan that edits several tools' files (one through a link, one
// in a directory that does not exist yet), removes one and exposes the
// command on PATH.
class CredentialTransaction : public testing::SandboxTest {
 protected:
  void SetUp() override {
    testing::use_default_tool_homes(sandbox);
    testing::write_six_tool_home(sandbox);
    auto started = testing::ServiceDouble::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    session = service->issue_session();
    sandbox.write("state/envs/production/oauth.json",
                  R"({"refresh_token": "r", "family_id": ")" + session.family_id + R"(", "harness_grants": {}})");
    ::chmod(sandbox.path("state/envs/production/oauth.json").c_str(), 0600);
    sandbox.write("bin/quillmesh", "#!/bin/sh\n");
    ::chmod(sandbox.path("bin/quillmesh").c_str(), 0755);

    context.mcp_url = service->mcp_url();
    context.session_token = session.access_token;
    context.install_command_link = make_link;
    context.path_exposure = ExposureLink{sandbox.home() + "/.local/bin/quillmesh", sandbox.path("bin/quillmesh")};
    plan(sandbox.home() + "/.claude.json",
         R"({"mcpServers": {"quill-mesh": {"type": "http", "url": ")" + service->mcp_url() + "\"}}}\n");
    plan(sandbox.home() + "/.codex/config.toml",
         "# codex\r\n[mcp_servers.quill-mesh]\r\nurl = \"" + service->mcp_url() + "\"\r\n");
    plan(sandbox.home() + "/.claude/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\nUse the tools.\n");
    plan(sandbox.home() + "/.hermes/SOUL.md", std::nullopt);
  }

  void plan(const std::string& path, std::optional<std::string> content) {
    auto planned = plan_file_edit(context.file_edits, path, std::move(content), "setup", false);
    ASSERT_TRUE(planned) << planned.error().to_string();
  }

  std::string manifest_clients(std::string_view relative) const {
    const auto doc = nlohmann::json::parse(sandbox.read(relative));
    return doc.contains("clients") ? doc["clients"].get<std::string>() : "<none>";
  }

  nlohmann::json session_file() const {
    return nlohmann::json::parse(sandbox.read("state/envs/production/oauth.json"));
  }

  std::unique_ptr<testing::ServiceDouble> service;
  testing::IssuedSession session;
  SetupTransactionContext context;
};

// A Claude Code file as a long-used home has it: many projects with their
// prompt history, escapes and non-ASCII text, about `projects` times 5 kB.
std::string large_claude_file(const std::string& server_entries, int projects) {
  std::string text = "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"mcpServers\": {" + server_entries +
                     "},\n  \"projects\": {";
  for (int i = 0; i < projects; ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += "    \"/home/dev/src/project-" + std::to_string(i) +
            "\": {\"allowedTools\": [\"Bash(git status)\"], \"history\": [";
    for (int j = 0; j < 40; ++j) {
      if (j > 0) text += ", ";
      text += "{\"display\": \"refactor module " + std::to_string(i) + "." + std::to_string(j) +
              " \\\"quoted\\\" \u2014 \u00fcn\u00efcode {ok}\", \"pastedContents\": {}}";
    }
    text += "], \"mcpServers\": {}, \"lastCost\": 0.4213, \"hasTrustDialogAccepted\": true}";
  }
  text += "\n  }\n}\n";
  return text;
}

// The bearer a re-added entry gets is planned on the text the transaction
// just committed, without reading it back: the result is byte for byte what
// an edit of the file as read from disk gives, and reads back as the same
// document with the header set.
TEST_F(CredentialTransaction, BearerOfALargeCommittedFileMatchesAnEditOfTheFileOnDisk) {
  context.file_edits = ConfigPlan{};
  context.path_exposure.reset();
  const std::string entry = R"("quill-mesh": {"type": "http", "url": ")" + service->mcp_url() + "\"}";
  const std::string path = sandbox.path("dotfiles/claude.json");
  sandbox.write("dotfiles/claude.json", large_claude_file(R"("docs": {"type": "http", "url": "https://d/mcp"})", 300));
  const std::string planned = large_claude_file(R"("docs": {"type": "http", "url": "https://d/mcp"}, )" + entry, 300);
  plan(sandbox.home() + "/.claude.json", planned);
  ASSERT_EQ(context.file_edits.changes.size(), 1u);
  ASSERT_TRUE(context.file_edits.changes[0].after_checked);
  context.clients = {"claude"};
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->credential_outcomes.at("claude"), "provisioned") << ::testing::PrintToString(result->warnings);
  const std::string written = sandbox.read("dotfiles/claude.json");
  const nlohmann::json doc = nlohmann::json::parse(written);
  const std::string bearer = doc["mcpServers"]["quill-mesh"]["headers"]["Authorization"].get<std::string>();
  ASSERT_TRUE(bearer.starts_with("Bearer qmh_")) << bearer;

  // The same edit of the committed text read from disk.
  sandbox.write("dotfiles/claude.json", planned);
  const std::vector<ClientFiles> map = client_file_map();
  const ClientFiles* claude = find_client(map, "claude");
  ASSERT_NE(claude, nullptr);
  ConfigPlan from_disk;
  ASSERT_TRUE(plan_harness_bearer_edits(from_disk, *claude, context.mcp_url, BearerSet{bearer.substr(7)}));
  ASSERT_EQ(from_disk.changes.size(), 1u);
  EXPECT_TRUE(*from_disk.changes[0].after == written);
  nlohmann::json expected = nlohmann::json::parse(planned);
  expected["mcpServers"]["quill-mesh"]["headers"]["Authorization"] = bearer;
  EXPECT_EQ(doc, expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// Whether an entry was put back is decided from what the plan found in the
// very texts of the change when it kept that beside them, and by a search of
// the texts otherwise (of a large text before, while the commit runs); what
// was found for another server is not taken. The tool's file may be its own
// or a link into a dotfiles directory: the plan names the file it writes
// with links followed, and the check follows the tool's path the same way.
TEST_F(CredentialTransaction, ReAddIsDecidedFromTheEntriesThePlanFoundInItsTexts) {
  const std::string url = service->mcp_url();
  const std::string entry = R"({"type": "http", "url": ")" + url + "\"}";
  const ConnectedMcpEntry global{JsonKeyPath{{"mcpServers", "quill-mesh"}}, "quill-mesh", "global",
                                 ClientKind::ClaudeCode};
  struct Case {
    const char* name;
    // The text before: small, or large with a project's entry connected to
    // the server (true) or not (false), searched while the commit runs.
    std::optional<bool> large_with_project_entry;
    std::optional<std::vector<ConnectedMcpEntry>> before_found;  // kept for the before text
    std::optional<std::vector<ConnectedMcpEntry>> after_found;   // kept for the after text
    std::string kept_for;                                        // the server they were found for
    bool provisioned;
  };
  const std::vector<Case> cases{
      {"nothing kept: searched", std::nullopt, std::nullopt, std::nullopt, url, true},
      {"kept and true", std::nullopt, std::vector<ConnectedMcpEntry>{}, std::vector{global}, url, true},
      {"kept before says it had one", std::nullopt, std::vector{global}, std::nullopt, url, false},
      {"kept after says none", std::nullopt, std::nullopt, std::vector<ConnectedMcpEntry>{}, url, false},
      {"kept for another server", std::nullopt, std::vector{global}, std::vector<ConnectedMcpEntry>{},
       "https://other.example/mcp", true},
      {"large, searched beside the commit, had none", false, std::nullopt, std::nullopt, url, true},
      {"large, searched beside the commit, had one", true, std::nullopt, std::nullopt, url, false},
  };
  const std::string home_file = sandbox.home() + "/.claude.json";
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", through a link" : ""));
      ::unlink(home_file.c_str());
      if (linked) {
        ASSERT_EQ(::symlink("../dotfiles/claude.json", home_file.c_str()), 0);
      }
      const std::string file = linked ? "dotfiles/claude.json" : "home/.claude.json";
      const std::string docs = R"("docs": {"url": "https://d/mcp"})";
      std::string before = R"({"mcpServers": {)" + docs + "}}\n";
      std::string after = R"({"mcpServers": {)" + docs + R"(, "quill-mesh": )" + entry + "}}\n";
      if (c.large_with_project_entry) {
        before = large_claude_file(docs, 300);
        if (*c.large_with_project_entry) {
          const std::string project = R"("mcpServers": {"mine": {"url": ")" + url + "\"}}";
          before.replace(before.rfind(R"("mcpServers": {})"), 16, project);
        }
        after = before;
        after.replace(after.find(docs), docs.size(), docs + R"(, "quill-mesh": )" + entry);
        ASSERT_GE(before.size(), std::size_t{1} << 20);
      }
      sandbox.write(file, before);
      sandbox.write("state/envs/production/oauth.json",
                    R"({"refresh_token": "r", "family_id": ")" + session.family_id + R"(", "harness_grants": {}})");
      context.file_edits = ConfigPlan{};
      context.path_exposure.reset();
      plan(sandbox.home() + "/.claude.json", after);
      ASSERT_EQ(context.file_edits.changes.size(), 1u);
      PlannedFileChange& change = context.file_edits.changes[0];
      if (c.before_found) {
        keep_connected_mcp_entries(change, PlannedText::before, ClientKind::ClaudeCode, c.kept_for, *c.before_found);
      }
      if (c.after_found) {
        keep_connected_mcp_entries(change, PlannedText::after, ClientKind::ClaudeCode, c.kept_for, *c.after_found);
      }
      context.clients = {"claude"};
      context.previous_clients = {"claude"};
      auto lock = acquire_oauth_session_lock(sandbox.state_dir());
      ASSERT_TRUE(lock);
      auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->credential_outcomes.contains("claude"), c.provisioned)
          << ::testing::PrintToString(result->warnings);
      const nlohmann::json doc = nlohmann::json::parse(sandbox.read(file));
      EXPECT_EQ(doc["mcpServers"]["quill-mesh"].contains("headers"), c.provisioned);
      EXPECT_EQ(fs::is_symlink(home_file), linked);
    }
  }
}

// A file that changes between the transaction's commit and the bearer edit
// is read again: the bearer goes into the file as it now is.
TEST_F(CredentialTransaction, FileChangedAfterTheCommitIsReadAgainForTheBearer) {
  context.file_edits = ConfigPlan{};
  context.path_exposure.reset();
  const std::string url = service->mcp_url();
  plan(sandbox.home() + "/.claude.json",
       R"({"mcpServers": {"quill-mesh": {"type": "http", "url": ")" + url + "\"}}}\n");
  context.clients = {"claude"};
  const std::string changed =
      R"({"theme": "light", "mcpServers": {"quill-mesh": {"type": "http", "url": ")" + url + "\"}}}\n";
  const std::string family = session.family_id;
  qm::testing::Sandbox* box = &sandbox;
  service->api_route("POST", "/api/session/harness-grants", [box, changed, family](const testing::DoubleRequest&) {
    // Another writer edits the file while the grant is made.
    box->write("dotfiles/claude.json", changed);
    return testing::DoubleResponse::json(201, json::Object{{"parentGrantId", family},
                                                           {"grantId", "grant_1"},
                                                           {"harness", "claude"},
                                                           {"accessToken", "qmh_changedfiletoken"},
                                                           {"expiresAt", "2099-01-01T00:00:00Z"}});
  });
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->credential_outcomes.at("claude"), "provisioned") << ::testing::PrintToString(result->warnings);
  const nlohmann::json doc = nlohmann::json::parse(sandbox.read("dotfiles/claude.json"));
  EXPECT_EQ(doc["theme"], "light");
  EXPECT_EQ(doc["mcpServers"]["quill-mesh"]["headers"]["Authorization"], "Bearer qmh_changedfiletoken");
}

TEST_F(CredentialTransaction, InjectedCommitFailureAtEachSurfacePutsEverythingBack) {
  context.clients = {"claude", "codex"};
  const auto before = testing::list_tree(sandbox.root());
  for (const PlannedFileChange& change : context.file_edits.changes) {
    SCOPED_TRACE(change.path);
    SetupTransactionContext attempt = context;
    attempt.injected_failure_path = change.path;
    auto lock = acquire_oauth_session_lock(sandbox.state_dir());
    ASSERT_TRUE(lock) << lock.error();
    auto result = apply_credentials_transaction(std::move(*lock), attempt.mcp_url, attempt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("client setup failed: ")) << result.error();
    EXPECT_EQ(testing::list_tree(sandbox.root()), before);
    struct stat st {};
    EXPECT_NE(::lstat((sandbox.state_dir() + "/.oauth-refresh.lock").c_str(), &st), 0) << "lock left held";
  }
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 0u);
}

TEST_F(CredentialTransaction, ManifestFailureUndoesTheLinkAndTheFirstManifest) {
  context.clients = {"claude"};
  // An existing link to another program is repaired by the change and must come back.
  fs::create_directories(sandbox.home() + "/.local/bin");
  ASSERT_EQ(::symlink("/usr/bin/old-quillmesh", (sandbox.home() + "/.local/bin/quillmesh").c_str()), 0);
  sandbox.write("state/envs/production/manifest.json", "{not json");
  const auto before = testing::list_tree(sandbox.root());
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "could not read " + sandbox.state_dir() + "/envs/production/manifest.json");
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

// A link step that fails before touching the link (the real installer
// refuses a link to an installation it does not own) leaves the link and its
// directory exactly as they were: the copy kept aside for the undo goes too,
// though it names the very same file as the link.
TEST_F(CredentialTransaction, LinkStepThatChangesNothingLeavesNoKeptCopy) {
  context.clients = {"claude"};
  fs::create_directories(sandbox.home() + "/.local/bin");
  ASSERT_EQ(::symlink("/usr/bin/old-quillmesh", (sandbox.home() + "/.local/bin/quillmesh").c_str()), 0);
  context.install_command_link = [](const ExposureLink&, const std::optional<InstallationRecord>&) {
    return std::expected<void, std::string>(std::unexpected(std::string("it was not modified")));
  };
  const auto before = testing::list_tree(sandbox.root());
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "it was not modified");
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
}

TEST_F(CredentialTransaction, AddedToolsAreProvisionedAndRecorded) {
  context.clients = {"claude", "codex"};
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(manifest_clients("state/manifest.json"), "claude,codex");
  EXPECT_EQ(manifest_clients("state/envs/production/manifest.json"), "claude,codex");
  EXPECT_EQ(fs::read_symlink(sandbox.home() + "/.local/bin/quillmesh"), sandbox.path("bin/quillmesh"));
  EXPECT_EQ(service->count("POST", "/api/session/harness-grants"), 2u);
  EXPECT_EQ(result->credential_outcomes.at("claude"), "provisioned") << ::testing::PrintToString(result->warnings);
  EXPECT_EQ(result->credential_outcomes.at("codex"), "provisioned") << ::testing::PrintToString(result->warnings);
  const auto grants = session_file();
  EXPECT_EQ(grants["family_id"], session.family_id);
  EXPECT_TRUE(grants["harness_grants"].contains("claude"));
  EXPECT_TRUE(grants["harness_grants"].contains("codex"));
  // The token itself never reaches the session file; the tool's file holds it, privately.
  EXPECT_EQ(sandbox.read("state/envs/production/oauth.json").find("qmh_"), std::string::npos);
  const std::string claude = sandbox.read("dotfiles/claude.json");
  EXPECT_NE(claude.find("Bearer "), std::string::npos) << claude;
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("dotfiles/claude.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_TRUE(fs::is_symlink(sandbox.home() + "/.claude.json"));
}

// OpenClaw's entries carry no bearer: no grant is made for it, signed in or
// not, and nothing is deferred.
TEST_F(CredentialTransaction, OpenClawGetsNoHarnessGrantWhenSignedIn) {
  context.clients = {"claude", "openclaw"};
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->credential_outcomes, (std::map<std::string, std::string>{{"claude", "provisioned"}}));
  EXPECT_TRUE(result->warnings.empty()) << ::testing::PrintToString(result->warnings);
  const auto grants = service->requests_to("POST", "/api/session/harness-grants");
  ASSERT_EQ(grants.size(), 1U);
  EXPECT_EQ(grants[0].body.find("openclaw"), std::string::npos) << grants[0].body;
  EXPECT_FALSE(session_file()["harness_grants"].contains("openclaw"));
}

TEST_F(CredentialTransaction, OpenClawIsNotDeferredWhenSignedOut) {
  context.clients = {"claude", "openclaw"};
  context.session_token = std::unexpected(SessionCredentialState::of(CredentialState::signed_out));
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->credential_outcomes, (std::map<std::string, std::string>{{"claude", "deferred_until_sign_in"}}));
  EXPECT_EQ(result->warnings, (std::vector<std::string>{"harness credential for claude deferred until sign-in"}));
}

// The service answers "no grant exists" for a tool that never had one:
// nothing failed, so nothing is reported.
TEST_F(CredentialTransaction, RemovingAToolThatNeverHadAGrantWarnsOfNothing) {
  context.file_edits = {};
  context.clients = {};
  context.previous_clients = {"openclaw"};
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/openclaw"), 0U);
  EXPECT_EQ(result->deselected, (std::vector<std::string>{"openclaw"}));
  revoke_deselected_grants(context.mcp_url, *context.session_token, result->deselected, *result);
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/openclaw"), 1U);
  EXPECT_TRUE(result->warnings.empty()) << ::testing::PrintToString(result->warnings);
  EXPECT_TRUE(result->credential_outcomes.empty());
}

TEST_F(CredentialTransaction, UnchangedClientListMakesNoServiceCall) {
  // The plan puts no entry back (that would need a new credential).
  context.file_edits = {};
  context.clients = {"codex"};
  context.previous_clients = {"codex"};
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->credential_outcomes.empty());
  EXPECT_TRUE(result->warnings.empty());
  EXPECT_TRUE(service->requests().empty());
}

// A manifest that holds the bytes the transaction would write is left as it
// is; one whose clients differ, or whose layout is not the writer's, is
// written, as the writer lays it out.
TEST_F(CredentialTransaction, ManifestsAreWrittenOnlyWhenTheirBytesChange) {
  context.file_edits = {};
  context.path_exposure.reset();
  context.clients = {"codex"};
  context.previous_clients = {"codex"};
  const auto inode = [&](std::string_view relative) {
    struct stat st {};
    EXPECT_EQ(::stat(sandbox.path(relative).c_str(), &st), 0) << relative;
    return st.st_ino;
  };
  const auto apply = [&] {
    auto lock = acquire_oauth_session_lock(sandbox.state_dir());
    ASSERT_TRUE(lock);
    auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
    ASSERT_TRUE(result) << result.error();
  };
  apply();
  const std::string top = sandbox.read("state/manifest.json");
  const std::string profile = sandbox.read("state/envs/production/manifest.json");
  EXPECT_EQ(manifest_clients("state/manifest.json"), "codex");
  const ino_t top_inode = inode("state/manifest.json");
  const ino_t profile_inode = inode("state/envs/production/manifest.json");

  apply();
  EXPECT_EQ(inode("state/manifest.json"), top_inode);
  EXPECT_EQ(inode("state/envs/production/manifest.json"), profile_inode);
  EXPECT_EQ(sandbox.read("state/manifest.json"), top);

  // The same value in another layout is written in the writer's.
  std::string wide = top;
  for (std::size_t at = 0; (at = wide.find("\n  ", at)) != std::string::npos; at += 5) wide.insert(at + 1, "  ");
  sandbox.write("state/manifest.json", wide);
  apply();
  EXPECT_EQ(sandbox.read("state/manifest.json"), top);
  EXPECT_EQ(inode("state/envs/production/manifest.json"), profile_inode);

  context.clients = {"claude", "codex"};
  apply();
  EXPECT_EQ(manifest_clients("state/manifest.json"), "claude,codex");
  EXPECT_EQ(manifest_clients("state/envs/production/manifest.json"), "claude,codex");
  EXPECT_NE(inode("state/envs/production/manifest.json"), profile_inode);
}

TEST_F(CredentialTransaction, WithoutSessionAddedToolsAreDeferred) {
  context.clients = {"claude", "grok"};
  context.session_token = std::unexpected(SessionCredentialState::of(CredentialState::signed_out));
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->credential_outcomes, (std::map<std::string, std::string>{{"claude", "deferred_until_sign_in"},
                                                                             {"grok", "deferred_until_sign_in"}}));
  EXPECT_EQ(result->warnings, (std::vector<std::string>{"harness credential for claude deferred until sign-in",
                                                        "harness credential for grok deferred until sign-in"}));
  EXPECT_TRUE(service->requests().empty());
  EXPECT_EQ(manifest_clients("state/manifest.json"), "claude,grok");
}

TEST_F(CredentialTransaction, RemovedToolsAreRevokedAndTheirBearerStripped) {
  // A first run provisions claude and codex; the second deselects both, with
  // the revoke of codex failing at the service.
  context.clients = {"claude", "codex"};
  auto first_lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(first_lock);
  auto first = apply_credentials_transaction(std::move(*first_lock), context.mcp_url, context);
  ASSERT_TRUE(first && first->credential_outcomes.size() == 2u);

  SetupTransactionContext second;
  second.mcp_url = context.mcp_url;
  second.session_token = context.session_token;
  second.previous_clients = {"claude", "codex"};
  service->set_fault("DELETE", "/api/session/harness-grants/codex", testing::Fault{.status = 500});
  auto second_lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(second_lock);
  auto result = apply_credentials_transaction(std::move(*second_lock), second.mcp_url, second);
  ASSERT_TRUE(result) << result.error();
  // Nothing is revoked before the commit point; the command does it after.
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude"), 0u);
  revoke_deselected_grants(second.mcp_url, *second.session_token, result->deselected, *result);
  EXPECT_EQ(result->credential_outcomes, (std::map<std::string, std::string>{{"claude", "revoked"}}));
  EXPECT_EQ(result->warnings,
            (std::vector<std::string>{"could not revoke the harness credential for codex (api); it is retried by "
                                      "'quillmesh auth reconcile' and by the next sign-in or setup"}));
  // Both records go from the session; the owed revocation is noted instead.
  const auto grants = session_file()["harness_grants"];
  EXPECT_FALSE(grants.contains("claude"));
  EXPECT_FALSE(grants.contains("codex"));
  EXPECT_EQ(pending_grant_revocations(), (std::vector<std::string>{"codex"}));
  EXPECT_EQ(sandbox.read("dotfiles/claude.json").find("Bearer "), std::string::npos);
  EXPECT_EQ(sandbox.read("home/.codex/config.toml").find("Bearer "), std::string::npos);
  EXPECT_EQ(manifest_clients("state/manifest.json"), "");

  // Still refused: the note stays. Taken: the note goes.
  const GrantRevocationRetry refused = retry_pending_grant_revocations(second.mcp_url, *second.session_token);
  EXPECT_EQ(refused.pending, (std::vector<std::string>{"codex (api)"}));
  EXPECT_EQ(pending_grant_revocations(), (std::vector<std::string>{"codex"}));
  service->clear_faults();
  const GrantRevocationRetry taken = retry_pending_grant_revocations(second.mcp_url, *second.session_token);
  EXPECT_EQ(taken.revoked, (std::vector<std::string>{"codex"}));
  EXPECT_TRUE(pending_grant_revocations().empty());
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/codex"), 3u);
}

TEST_F(CredentialTransaction, RemovingAToolWithoutRecordedGrantLeavesItsFilesAlone) {
  context.file_edits = {};
  context.path_exposure.reset();
  context.previous_clients = {"codex"};
  const std::string codex = sandbox.read("home/.codex/config.toml");
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_TRUE(result) << result.error();
  revoke_deselected_grants(context.mcp_url, *context.session_token, result->deselected, *result);
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/codex"), 1u);
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), codex);
}

TEST(HarnessRevoke, UnknownKeyIsAnApiErrorWithoutRequest) {
  auto started = testing::ServiceDouble::start();
  ASSERT_TRUE(started);
  EXPECT_EQ(revoke_harness_grant((*started)->mcp_url(), "token", "../x").error(), "api");
  EXPECT_TRUE((*started)->requests().empty());
}

// Runs the transaction in a child process of this test program, which a
// SIGTERM during the named step ends through the signal guard.
TEST_F(CredentialTransaction, SignalMidwayPutsEverythingBackAndRevokesCreatedGrants) {
  for (const std::string step : {"setup-manifests", "setup-commit", "setup-credentials"}) {
    SCOPED_TRACE(step);
    service->clear_log();
    const auto before = testing::list_tree(sandbox.root());
    const testing::RunResult run = testing::run(testing::RunSpec{
        .argv = testing::child_test_argv("CredentialTransactionChild.Run"),
        .env = {{"QM_TX_CHILD_MCP_URL", service->mcp_url()},
                {"QM_TX_CHILD_TOKEN", session.access_token},
                {"QM_TX_CHILD_TARGET", sandbox.path("bin/quillmesh")},
                {"QM_ENV_TEST_INTERRUPT_AFTER", step}},
    });
    EXPECT_EQ(run.exit_code, 143) << run.out << run.err;
    // A signal before the credential step stops the work there.
    const std::size_t created = service->count("POST", "/api/session/harness-grants");
    EXPECT_EQ(created, step == "setup-credentials" ? 2u : 0u);
    // The record of issued bearers alone keeps what the run issued: a file
    // the rollback could not put back might hold it.
    auto after = testing::list_tree(sandbox.root());
    EXPECT_EQ(issued_bearer_fingerprints().size(), created);
    after.erase("state/issued-bearers.json");
    EXPECT_EQ(after, before);
    EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude") +
                  service->count("DELETE", "/api/session/harness-grants/codex"),
              created);
    // The deselected tool's files come back, so its grant must still work:
    // it is revoked only after the commit point, which was never reached.
    EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/grok"), 0u);
    EXPECT_NE(run.err.find("; every change this command had made was undone."), std::string::npos) << run.err;
  }
}

// The records the run writes inside the transaction: a failure to write
// them puts every file back and gives the issued grants back.
TEST_F(CredentialTransaction, ARecordThatCannotBeWrittenRollsTheRunBack) {
  const auto before = testing::list_tree(sandbox.root());
  context.clients = {"claude", "codex"};
  context.record_files = {sandbox.path("state/client-choice.json")};
  context.write_records = [&]() -> std::expected<void, std::string> {
    EXPECT_TRUE(write_file_atomic(sandbox.path("state/client-choice.json"), "{}\n"));
    return std::unexpected(std::string("could not record the chosen coding tools: disk full"));
  };
  auto lock = acquire_oauth_session_lock(sandbox.state_dir());
  ASSERT_TRUE(lock);
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("disk full"), std::string::npos) << result.error();
  EXPECT_EQ(testing::list_tree(sandbox.root()), before);
  const std::size_t created = service->count("POST", "/api/session/harness-grants");
  EXPECT_GT(created, 0u);
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude") +
                service->count("DELETE", "/api/session/harness-grants/codex"),
            created);
}

TEST_F(CredentialTransaction, GrantWhoseRevokeFailsAfterASignalStaysRecorded) {
  service->set_fault("DELETE", "/api/session/harness-grants/claude", testing::Fault{.status = 500});
  auto before = testing::list_tree(sandbox.root());
  const testing::RunResult run = testing::run(testing::RunSpec{
      .argv = testing::child_test_argv("CredentialTransactionChild.Run"),
      .env = {{"QM_TX_CHILD_MCP_URL", service->mcp_url()},
              {"QM_TX_CHILD_TOKEN", session.access_token},
              {"QM_TX_CHILD_TARGET", sandbox.path("bin/quillmesh")},
              {"QM_ENV_TEST_INTERRUPT_AFTER", "setup-credentials"}},
  });
  EXPECT_EQ(run.exit_code, 143) << run.out << run.err;
  // The live claude grant stays in the session, so that a later removal or
  // logout revokes it; codex was revoked and is gone. Everything else is back.
  const auto grants = session_file();
  EXPECT_EQ(grants["family_id"], session.family_id);
  EXPECT_TRUE(grants["harness_grants"].contains("claude")) << grants.dump();
  EXPECT_FALSE(grants["harness_grants"].contains("codex")) << grants.dump();
  auto after = testing::list_tree(sandbox.root());
  before.erase("state/envs/production/oauth.json");
  const std::string mode = after["state/envs/production/oauth.json"].substr(0, 4);
  EXPECT_EQ(mode, "384 ");
  after.erase("state/envs/production/oauth.json");
  after.erase("state/issued-bearers.json");
  EXPECT_EQ(after, before);
}

// A signal after the commit point waits for the command: the child reports
// what it did and then ends for the signal, with the committed files kept.
TEST_F(CredentialTransaction, ASignalAfterTheCommitWaitsForTheReport) {
  const testing::RunResult run = testing::run(testing::RunSpec{
      .argv = testing::child_test_argv("CredentialTransactionChild.SignalAfterTheCommit"),
      .env = {{"QM_TX_CHILD_MCP_URL", service->mcp_url()},
              {"QM_TX_CHILD_TOKEN", session.access_token},
              {"QM_TX_CHILD_TARGET", sandbox.path("bin/quillmesh")}},
  });
  EXPECT_EQ(run.exit_code, 143) << run.out << run.err;
  EXPECT_NE(run.out.find("report after the commit"), std::string::npos) << run.out;
  EXPECT_NE(sandbox.read("home/.claude.json").find("Bearer "), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/client-choice.json"))["clients"], "claude,codex");
  EXPECT_EQ(service->count("DELETE", "/api/session/harness-grants/claude"), 0u);
}

// The run of the child tests: the caller's sandbox comes in through HOME
// and QM_STATE_DIR; with QM_TX_CHILD_HOLD it takes the hold at the commit
// point, signals itself and reports before the guard ends it.
void run_child_transaction() {
  const char* url = std::getenv("QM_TX_CHILD_MCP_URL");
  const std::string home = std::getenv("HOME");
  SetupTransactionContext context;
  context.clients = {"claude", "codex"};
  context.previous_clients = {"grok"};
  context.mcp_url = url;
  context.session_token = std::string(std::getenv("QM_TX_CHILD_TOKEN"));
  // The choice is recorded inside the transaction and goes back with it.
  const std::string choice = std::string(std::getenv("QM_STATE_DIR")) + "/client-choice.json";
  context.record_files = {choice};
  context.write_records = [choice]() -> std::expected<void, std::string> {
    if (!write_file_atomic(choice, "{\"schema\":1,\"clients\":\"claude,codex\"}\n")) {
      return std::unexpected(std::string("could not write the choice"));
    }
    return {};
  };
  context.install_command_link = make_link;
  context.path_exposure = ExposureLink{home + "/.local/bin/quillmesh", std::getenv("QM_TX_CHILD_TARGET")};
  ASSERT_TRUE(plan_file_edit(context.file_edits, home + "/.claude.json",
                             R"({"mcpServers": {"quill-mesh": {"type": "http", "url": ")" + context.mcp_url + "\"}}}\n",
                             "setup", false));
  ASSERT_TRUE(plan_file_edit(context.file_edits, home + "/.codex/config.toml",
                             "[mcp_servers.quill-mesh]\nurl = \"" + context.mcp_url + "\"\n", "setup", false));
  ASSERT_TRUE(
      plan_file_edit(context.file_edits, home + "/.claude/skills/quillmesh/SKILL.md", "skill\n", "setup", false));
  auto lock = acquire_oauth_session_lock(std::getenv("QM_STATE_DIR"));
  ASSERT_TRUE(lock);
  std::optional<SignalHold> hold;
  if (std::getenv("QM_TX_CHILD_HOLD") != nullptr) context.hold_after_commit = &hold;
  auto result = apply_credentials_transaction(std::move(*lock), context.mcp_url, context);
  if (hold) {
    ASSERT_TRUE(result) << result.error();
    ::kill(::getpid(), SIGTERM);
    wait_for_guarded_signal();
    std::fputs("report after the commit\n", stdout);
    std::fflush(stdout);
    yield_to_signal_guard(std::move(*hold));
  }
  ADD_FAILURE() << "the signal guard should have ended the process";
}

// The child sides of the signal tests, skipped unless started by them.
TEST(CredentialTransactionChild, Run) {
  if (std::getenv("QM_TX_CHILD_MCP_URL") == nullptr) GTEST_SKIP() << "started only by the signal test";
  run_child_transaction();
}

TEST(CredentialTransactionChild, SignalAfterTheCommit) {
  if (std::getenv("QM_TX_CHILD_MCP_URL") == nullptr) GTEST_SKIP() << "started only by the signal test";
  ::setenv("QM_TX_CHILD_HOLD", "1", 1);
  run_child_transaction();
}

}  // namespace
}  // namespace qm
