// Whose a tool's `quill-mesh` entry is: the rule on its own, and the rule as
// each file format's entries give it its evidence.
#include "core/clients/entry_ownership.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/state/origin.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(JudgeProductEntry, WhatQuillmeshCanShowItWroteIsItsOwn) {
  using Credential = EntryCredential;
  struct Case {
    const char* name;
    ProductEntryEvidence evidence;
    bool on_origin;
    bool named;
    EntryOwner owner;
  };
  const auto evidence = [](Credential credential, bool in_block = false, bool editable = true) {
    ProductEntryEvidence out;
    out.credential = credential;
    out.in_managed_block = in_block;
    out.editable_table = editable;
    return out;
  };
  const Case cases[] = {
      {"the managed block", evidence(Credential::foreign, true), false, false, EntryOwner::quillmesh},
      {"a spelling the editors cannot change", evidence(Credential::quillmesh, false, false), true, true,
       EntryOwner::user},
      {"a recorded bearer, wherever it points", evidence(Credential::quillmesh), false, false, EntryOwner::quillmesh},
      {"the user's own credential on Quillmesh's origin", evidence(Credential::foreign), true, true, EntryOwner::user},
      {"no credential, on the origin, named", evidence(Credential::none), true, true, EntryOwner::quillmesh},
      {"no credential, on the origin, named by no record", evidence(Credential::none), true, false, EntryOwner::user},
      {"no credential, another server, named", evidence(Credential::none), false, true, EntryOwner::user},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_product_entry(c.evidence, c.on_origin, c.named), c.owner) << c.name;
  }
}

class EntryOwnership : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  static json::Value headers(std::initializer_list<std::pair<const char*, json::Value>> members) {
    json::Object object;
    for (const auto& [name, value] : members) object.push_back(name, value);
    return json::Value(json::Object{{"headers", json::Value(std::move(object))}});
  }
};

// A credential is a header that signs in (any case of its name) or a value
// that reads as a secret; only the bearers Quillmesh recorded, the grants a
// later one replaced among them, and its `.env` reference are Quillmesh's.
TEST_F(EntryOwnership, CredentialsAreTheUsersUnlessQuillmeshRecordedThem) {
  qm::testing::record_issued_bearer("claude", "qmh_issued");
  // A later grant for the tool replaces the record: its earlier bearer stays known.
  qm::testing::record_issued_bearer("codex", "qmh_replaced");
  qm::testing::record_issued_bearer("codex", "qmh_current");
  struct Case {
    const char* name;
    json::Value entry;
    EntryCredential credential;
  };
  const Case cases[] = {
      {"no headers", json::Value(json::Object{{"url", "https://x/mcp"}}), EntryCredential::none},
      {"a header that is no credential", headers({{"X-Mine", "1"}, {"X-Quillmesh-Workspace", "acme"}}),
       EntryCredential::none},
      {"a recorded bearer", headers({{"Authorization", "Bearer qmh_issued"}}), EntryCredential::quillmesh},
      {"a replaced grant's bearer", headers({{"Authorization", "Bearer qmh_replaced"}}), EntryCredential::quillmesh},
      {"the .env reference", headers({{"Authorization", "Bearer ${MCP_QUILL_MESH_API_KEY}"}}),
       EntryCredential::quillmesh},
      {"the user's own token", headers({{"Authorization", "Bearer my-own-personal-token"}}), EntryCredential::foreign},
      {"the user's variable", headers({{"Authorization", "Bearer {env:MY_QM_TOKEN}"}}), EntryCredential::foreign},
      {"another scheme", headers({{"Authorization", "Basic qmh_issued"}}), EntryCredential::foreign},
      {"the name in lower case", headers({{"authorization", "Bearer mine"}}), EntryCredential::foreign},
      {"a recorded bearer beside the user's key", headers({{"Authorization", "Bearer qmh_issued"}, {"X-Api-Key", "k"}}),
       EntryCredential::foreign},
      {"a value that reads as a secret", headers({{"X-Token", "qm_at_0123456789abcdef0123456789"}}),
       EntryCredential::foreign},
      {"an empty Authorization", headers({{"Authorization", ""}}), EntryCredential::none},
      {"a value that is not text", headers({{"Authorization", json::Value(5)}}), EntryCredential::foreign},
      {"headers that are not a table", json::Value(json::Object{{"headers", "Bearer x"}}), EntryCredential::foreign},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_credential(ClientKind::ClaudeCode, c.entry), c.credential) << c.name;

  // Codex reads its own token variables; its headers sit under `http_headers`, Grok's under `headers`.
  const auto codex = [](json::Object members) { return json::Value(std::move(members)); };
  EXPECT_EQ(entry_credential(ClientKind::Codex, codex({{"bearer_token_env_var", "MY_QM_TOKEN"}})),
            EntryCredential::foreign);
  EXPECT_EQ(entry_credential(ClientKind::Codex,
                             codex({{"env_http_headers", json::Value(json::Object{{"Authorization", "MY_VAR"}})}})),
            EntryCredential::foreign);
  EXPECT_EQ(
      entry_credential(ClientKind::Codex,
                       codex({{"http_headers", json::Value(json::Object{{"Authorization", "Bearer qmh_current"}})}})),
      EntryCredential::quillmesh);
  EXPECT_EQ(entry_credential(ClientKind::Grok,
                             codex({{"http_headers", json::Value(json::Object{{"Authorization", "Bearer mine"}})}})),
            EntryCredential::none)
      << "Grok's headers table is `headers`";
}

// The same situations in every tool's format: the user's entry at
// Quillmesh's production address with the user's own token, one Quillmesh
// issued the bearer of, and one without any credential, before and after a
// record names the tool.
TEST_F(EntryOwnership, EveryFormatGivesTheSameAnswer) {
  const std::string prod = production_mcp_url();
  qm::testing::record_issued_bearer("claude", "qmh_ours");
  struct Format {
    ClientKind kind;
    const char* file;
    // The file with the entry at `url`, its `Authorization` when not empty.
    std::string (*text)(const std::string& url, const std::string& authorization);
  };
  const Format formats[] = {
      {ClientKind::ClaudeCode, "home/.claude.json",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty() ? ""
                                   : fmt::format(R"(,"headers":{{"Authorization":"{}","X-Mine":"1"}})", authorization);
         return fmt::format(R"({{"mcpServers":{{"quill-mesh":{{"type":"http","url":"{}"{}}}}}}})", url, headers);
       }},
      {ClientKind::OpenCode, "home/.config/opencode/opencode.json",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty() ? "" : fmt::format(R"(,"headers":{{"Authorization":"{}"}})", authorization);
         return fmt::format(R"({{"mcp":{{"quill-mesh":{{"type":"remote","url":"{}"{}}}}}}})", url, headers);
       }},
      {ClientKind::OpenClaw, "home/.openclaw/openclaw.json",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty() ? "" : fmt::format(R"(,"headers":{{"Authorization":"{}"}})", authorization);
         return fmt::format(R"({{"mcp":{{"servers":{{"quill-mesh":{{"url":"{}"{}}}}}}}}})", url, headers);
       }},
      {ClientKind::Codex, "home/.codex/config.toml",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty() ? "" : fmt::format("http_headers = {{ Authorization = \"{}\" }}\n", authorization);
         return fmt::format("model = \"o4\"\n\n[mcp_servers.quill-mesh]\nurl = \"{}\"\n{}", url, headers);
       }},
      {ClientKind::Grok, "home/.grok/config.toml",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty()
                 ? ""
                 : fmt::format("\n[mcp_servers.quill-mesh.headers]\nAuthorization = \"{}\"\n", authorization);
         return fmt::format("[mcp_servers.quill-mesh]\nurl = \"{}\"\n{}", url, headers);
       }},
      {ClientKind::Hermes, "home/.hermes/config.yaml",
       [](const std::string& url, const std::string& authorization) {
         const std::string headers =
             authorization.empty() ? "" : fmt::format("    headers:\n      Authorization: \"{}\"\n", authorization);
         return fmt::format("mcp_servers:\n  quill-mesh:\n    url: \"{}\"\n{}  notes:\n    command: npx\n", url,
                            headers);
       }},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.file);
    const std::string path = sandbox.path(format.file);
    const auto owner = [&](const std::string& authorization) {
      sandbox.write(format.file, format.text(prod, authorization));
      return product_entry_ownership(format.kind, path, quillmesh_origins()).owner;
    };
    ::unlink(sandbox.path("state/client-choice.json").c_str());
    EXPECT_EQ(owner("Bearer my-own-personal-token"), EntryOwner::user);
    EXPECT_EQ(owner("Bearer qmh_ours"), EntryOwner::quillmesh);
    EXPECT_EQ(owner(""), EntryOwner::user);
    sandbox.write("state/client-choice.json", fmt::format(R"({{"schema":1,"clients":"{}"}})", client_key(format.kind)));
    EXPECT_EQ(owner(""), EntryOwner::quillmesh);
    EXPECT_EQ(owner("Bearer my-own-personal-token"), EntryOwner::user) << "a record never takes the user's credential";
    {
      sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"none-of-them"})");
      EXPECT_EQ(owner(""), EntryOwner::user) << "a damaged record names no tool";
      const std::vector<std::string> tool{std::string(client_key(format.kind))};
      const ToolsChosenByCommand chosen(tool);
      EXPECT_EQ(owner(""), EntryOwner::quillmesh) << "the command that chooses it now names it";
    }
    EXPECT_EQ(owner(""), EntryOwner::user) << "only while that command runs";
    // Another server, even named: the user's.
    sandbox.write("state/client-choice.json", fmt::format(R"({{"schema":1,"clients":"{}"}})", client_key(format.kind)));
    sandbox.write(format.file, format.text("https://mesh.internal.example/mcp", ""));
    EXPECT_EQ(product_entry_ownership(format.kind, path, quillmesh_origins()).owner, EntryOwner::user);
    ::unlink(path.c_str());
  }
}

// Codex's entry in every TOML spelling is found; any but a table the
// editors can change is the user's, whatever it carries, and the table in
// the managed block is Quillmesh's.
TEST_F(EntryOwnership, TomlSpellingsOfTheEntry) {
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"codex"})");
  const std::string prod = production_mcp_url();
  struct Case {
    const char* name;
    std::string text;
    EntryOwner owner;
    bool outside_block;
  };
  const Case cases[] = {
      {"a table without a credential", "[mcp_servers.quill-mesh]\nurl = \"" + prod + "\"\n", EntryOwner::quillmesh,
       true},
      {"a quoted table name", "[mcp_servers.\"quill-mesh\"]\nurl = \"" + prod + "\"\n", EntryOwner::quillmesh, true},
      {"a bare header name in an inline table",
       "[mcp_servers.quill-mesh]\nurl = \"" + prod + "\"\nhttp_headers = { Authorization = \"Bearer mine\" }\n",
       EntryOwner::user, true},
      {"dotted keys", "model = \"o4\"\nmcp_servers.quill-mesh.url = \"" + prod + "\"\n", EntryOwner::user, true},
      {"an inline table of [mcp_servers]", "[mcp_servers]\nquill-mesh = { url = \"" + prod + "\" }\n", EntryOwner::user,
       true},
      {"an inline table at the root", "mcp_servers = { quill-mesh = { url = \"" + prod + "\" } }\n", EntryOwner::user,
       true},
      {"a header sub-table alone", "[mcp_servers.quill-mesh.http_headers]\nX-Mine = \"1\"\n", EntryOwner::user, true},
      {"the managed block",
       "# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"" + prod +
           "\"\nhttp_headers = { \"Authorization\" = \"Bearer whatever\" }\n# <<< quill-mesh devkit (managed) <<<\n",
       EntryOwner::quillmesh, false},
      {"a file that does not parse", "[mcp_servers.quill-mesh]\nurl = \n", EntryOwner::none, false},
      {"the name in a string only", "note = \"[mcp_servers.quill-mesh]\"\n", EntryOwner::none, false},
  };
  for (const Case& c : cases) {
    const ProductEntryOwnership owner = product_entry_ownership(
        ClientKind::Codex, sandbox.path("home/.codex/config.toml"), quillmesh_origins(), c.text);
    EXPECT_EQ(owner.owner, c.owner) << c.name;
    EXPECT_EQ(owner.outside_block, c.outside_block) << c.name;
    if (c.owner != EntryOwner::none && !std::string_view(c.name).starts_with("a header sub-table")) {
      EXPECT_EQ(owner.url, prod) << c.name;
    }
  }
}

TEST(ToolsChosenByCommand, ScopesNestAndEndWithTheirCommand) {
  const qm::testing::Sandbox sandbox;
  const std::vector<std::string> claude{"claude"};
  const std::vector<std::string> codex{"codex"};
  EXPECT_FALSE(records_name_tool(ClientKind::ClaudeCode));
  {
    const ToolsChosenByCommand outer(claude);
    {
      const ToolsChosenByCommand inner(codex);
      EXPECT_TRUE(records_name_tool(ClientKind::ClaudeCode));
      EXPECT_TRUE(records_name_tool(ClientKind::Codex));
    }
    EXPECT_TRUE(records_name_tool(ClientKind::ClaudeCode));
    EXPECT_FALSE(records_name_tool(ClientKind::Codex));
  }
  EXPECT_FALSE(records_name_tool(ClientKind::ClaudeCode));
  // Without a choice record the manifest of an older installation names the tools.
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp","clients":"hermes, codex"})");
  EXPECT_TRUE(records_name_tool(ClientKind::Codex));
  EXPECT_TRUE(records_name_tool(ClientKind::Hermes));
  EXPECT_FALSE(records_name_tool(ClientKind::Grok));
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"grok"})");
  EXPECT_FALSE(records_name_tool(ClientKind::Codex)) << "a record, once there, is the only answer";
  EXPECT_TRUE(records_name_tool(ClientKind::Grok));
}

}  // namespace
}  // namespace qm
