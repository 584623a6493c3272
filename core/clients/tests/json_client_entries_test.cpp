#include "core/clients/json_client_entries.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/base/process/process.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/mcp_entry.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

constexpr std::string_view kUrl = "https://quillmesh.example/mcp";
const std::string kName = "quill-mesh";

class JsonEntriesTest : public qm::testing::SandboxTest {
 protected:
  std::optional<std::string> upsert(ClientKind kind, std::optional<std::string> text) {
    plan = {};
    const std::string path = sandbox.path("cfg.json");
    std::filesystem::remove(path);
    if (text) sandbox.write("cfg.json", *text);
    auto planned = plan_json_mcp_entry(plan, kind, path, kName, kUrl);
    EXPECT_TRUE(planned.has_value()) << planned.error().to_string();
    if (plan.empty()) return std::nullopt;
    EXPECT_EQ(plan.changes[0].label, "upsert Quillmesh MCP entry");
    return plan.changes[0].after;
  }
  ConfigPlan plan;
};

TEST_F(JsonEntriesTest, UpsertIntoMissingFileCreatesThePrettyDocument) {
  EXPECT_EQ(upsert(ClientKind::ClaudeCode, std::nullopt),
            "{\n  \"mcpServers\": {\n    \"quill-mesh\": {\n      \"type\": \"http\",\n"
            "      \"url\": \"https://quillmesh.example/mcp\"\n    }\n  }\n}\n");
  EXPECT_EQ(upsert(ClientKind::OpenCode, std::nullopt),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"mcp\": {\n    \"quill-mesh\": {\n"
            "      \"type\": \"remote\",\n      \"url\": \"https://quillmesh.example/mcp\"\n    }\n  }\n}\n");
  EXPECT_EQ(
      upsert(ClientKind::OpenClaw, std::nullopt),
      "{\n  \"mcp\": {\n    \"servers\": {\n      \"quill-mesh\": {\n        \"transport\": \"streamable-http\",\n"
      "        \"auth\": \"oauth\",\n        \"url\": \"https://quillmesh.example/mcp\"\n      }\n    }\n  }\n}\n");
}

TEST_F(JsonEntriesTest, UpsertIntoExistingFiles) {
  struct Case {
    const char* name;
    ClientKind kind;
    std::string text;
    std::string expected;
  };
  const std::string entry = R"({"type":"http","url":"https://quillmesh.example/mcp"})";
  const std::vector<Case> cases = {
      {"appended after the last server", ClientKind::ClaudeCode,
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  },\n  \"n\": 1.50\n}\n",
       "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\"quill-mesh\":" + entry +
           "\n  },\n  \"n\": 1.50\n}\n"},
      {"container added to the root", ClientKind::ClaudeCode, "{\r\n  \"a\": 1\r\n}\r\n",
       "{\r\n  \"a\": 1,\"mcpServers\":{\"quill-mesh\":" + entry + "}\r\n}\r\n"},
      {"null container", ClientKind::ClaudeCode, R"({"mcpServers": null})",
       R"({"mcpServers": {"quill-mesh":)" + entry + "}}"},
      {"existing entry updated in place", ClientKind::ClaudeCode,
       R"({"mcpServers":{"quill-mesh":{"type": "sse", "url": "old", "headers": {"A": "b"}}}})",
       R"({"mcpServers":{"quill-mesh":{"type": "http", "url": "https://quillmesh.example/mcp", "headers": {"A": "b"}}}})"},
      {"entry that is a string", ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":"old"}})",
       R"({"mcpServers":{"quill-mesh":)" + entry + "}}"},
      {"missing members appended", ClientKind::OpenCode, R"({"mcp":{"quill-mesh":{"enabled":true}}})",
       R"({"mcp":{"quill-mesh":{"enabled":true,"type":"remote","url":"https://quillmesh.example/mcp"}}})"},
      {"nested container created", ClientKind::OpenClaw, R"({"mcp":{}})",
       R"({"mcp":{"servers":{"quill-mesh":{"transport":"streamable-http","auth":"oauth","url":"https://quillmesh.example/mcp"}}}})"},
      {"whole path created, white space kept", ClientKind::OpenClaw, " \n{\"a\":1}\n\n",
       " \n{\"a\":1,\"mcp\":{\"servers\":{\"quill-mesh\":{\"transport\":\"streamable-http\",\"auth\":\"oauth\","
       "\"url\":\"https://quillmesh.example/mcp\"}}}}\n\n"},
      {"last of repeated containers, after and before look-alike text", ClientKind::ClaudeCode,
       R"({"mcpServers":{"x":1},"big":[{"s":"}]\"{\\"}],"mcpServers":{"quill-mesh":{"url":"old"}},"tail":"{\"mcpServers\":{}}"})",
       R"({"mcpServers":{"x":1},"big":[{"s":"}]\"{\\"}],"mcpServers":{"quill-mesh":{"url":"https://quillmesh.example/mcp","type":"http"}},"tail":"{\"mcpServers\":{}}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(upsert(c.kind, c.text), c.expected) << c.name;
  // Upserting what is there plans nothing.
  EXPECT_EQ(upsert(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":)" + entry + "}}"), std::nullopt);
}

TEST_F(JsonEntriesTest, RefusedShapes) {
  const std::string path = sandbox.path("cfg.json");
  struct Case {
    ClientKind kind;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ClientKind::ClaudeCode, R"({"mcpServers":[]})", "mcpServers is not an object"},
      {ClientKind::ClaudeCode, R"({"mcpServers":"x"})", "mcpServers is not an object"},
      {ClientKind::OpenClaw, R"({"mcp":{"servers":5}})", "servers is not an object"},
      {ClientKind::ClaudeCode, "[]", "root is not an object"},
  };
  for (const auto& c : cases) {
    sandbox.write("cfg.json", c.text);
    auto planned = plan_json_mcp_entry(plan, c.kind, path, kName, kUrl);
    ASSERT_FALSE(planned.has_value()) << c.text;
    EXPECT_EQ(planned.error().to_string(), "invalid client config " + path + ": " + c.reason);
    EXPECT_TRUE(plan.empty());
  }
  // An empty file is not JSON: the reader's message is named.
  sandbox.write("cfg.json", "");
  for (const std::optional<std::string_view> url : {std::optional(kUrl), std::optional<std::string_view>()}) {
    auto planned = plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, url);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().reason, json::parse("").error().to_string());
  }
}

TEST_F(JsonEntriesTest, Removal) {
  const std::string path = sandbox.path("cfg.json");
  const auto remove = [&](ClientKind kind, const std::string& text) -> std::optional<std::string> {
    plan = {};
    sandbox.write("cfg.json", text);
    auto planned = plan_json_mcp_entry(plan, kind, path, kName, std::nullopt);
    EXPECT_TRUE(planned.has_value()) << planned.error().to_string();
    if (plan.empty()) return std::nullopt;
    EXPECT_EQ(plan.changes[0].label, "remove Quillmesh MCP entry");
    return plan.changes[0].after;
  };
  EXPECT_EQ(remove(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":1,"x":2,"quill-mesh":{}}})"),
            R"({"mcpServers":{"x":2}})");
  EXPECT_EQ(remove(ClientKind::ClaudeCode, "{\n  \"mcpServers\": {\n    \"quill-mesh\": {}\n  }\n}\n"),
            "{\n  \"mcpServers\": {\n    \n  }\n}\n");
  EXPECT_EQ(remove(ClientKind::OpenClaw, R"({"mcp":{"servers":{"a":1,"quill-mesh":{}}}})"),
            R"({"mcp":{"servers":{"a":1}}})");
  EXPECT_EQ(
      remove(ClientKind::OpenClaw,
             R"({"mcp":{"servers":{"quill-mesh":{}}},"big":"]}","mcp":{"servers":{"quill-mesh":1,"quill-mesh":2}}})"),
      R"({"mcp":{"servers":{"quill-mesh":{}}},"big":"]}","mcp":{"servers":{}}})");
  EXPECT_EQ(remove(ClientKind::ClaudeCode, R"({"other":1})"), std::nullopt);
  EXPECT_EQ(remove(ClientKind::OpenClaw, R"({"mcp":{"servers":[]}})"), std::nullopt);
  plan = {};
  EXPECT_TRUE(
      plan_json_mcp_entry(plan, ClientKind::ClaudeCode, sandbox.path("none.json"), kName, std::nullopt).has_value());
  EXPECT_TRUE(plan.empty());
}

TEST_F(JsonEntriesTest, HeaderEdits) {
  const std::string path = sandbox.path("cfg.json");
  const std::vector<std::string> opencode_entry = {"mcp", kName};
  struct Result {
    std::optional<std::string> after;
    std::string label;
    bool is_private = false;
  };
  const auto edit = [&](ClientKind kind, const std::string& text, const std::vector<std::string>& key_path,
                        std::string_view header, std::optional<std::string_view> value, bool secret = false) {
    plan = {};
    sandbox.write("cfg.json", text);
    auto planned = plan_json_entry_header(plan, kind, path, key_path, header, value, secret);
    EXPECT_TRUE(planned.has_value()) << planned.error().to_string();
    if (plan.empty()) return Result{};
    return Result{plan.changes[0].after, plan.changes[0].label, plan.changes[0].is_private};
  };

  // Setting Authorization on OpenCode adds the headers object and `oauth: false`,
  // and is secret-bearing without being flagged.
  Result r = edit(ClientKind::OpenCode, R"({"mcp":{"quill-mesh":{"type":"remote"}}})", opencode_entry, "Authorization",
                  "Bearer abc");
  EXPECT_EQ(r.after,
            R"({"mcp":{"quill-mesh":{"type":"remote","headers":{"Authorization":"Bearer abc"},"oauth":false}}})");
  EXPECT_EQ(r.label, "write secret-bearing configuration");
  EXPECT_TRUE(r.is_private);

  // Clearing it removes the emptied headers and the `oauth: false` that went with it.
  r = edit(ClientKind::OpenCode,
           R"({"mcp":{"quill-mesh":{"type":"remote","headers":{"Authorization":"x"},"oauth":false}}})", opencode_entry,
           "Authorization", std::nullopt);
  EXPECT_EQ(r.after, R"({"mcp":{"quill-mesh":{"type":"remote"}}})");
  EXPECT_EQ(r.label, "clear authorization header");
  EXPECT_FALSE(r.is_private);
  r = edit(ClientKind::OpenCode, R"({"mcp":{"quill-mesh":{"headers":{"Authorization":"x","B":"y"},"oauth":true}}})",
           opencode_entry, "Authorization", std::nullopt);
  EXPECT_EQ(r.after, R"({"mcp":{"quill-mesh":{"headers":{"B":"y"},"oauth":true}}})");

  // Header names compare without regard to case: `authorization` carries a
  // credential too, as does an API key header, whatever the value looks like.
  for (const char* name : {"authorization", "AUTHORIZATION", "x-api-key", "X-Api-Key"}) {
    r = edit(ClientKind::OpenCode, R"({"mcp":{"quill-mesh":{"headers":{}}}})", opencode_entry, name, "plain");
    EXPECT_EQ(r.after, std::string(R"({"mcp":{"quill-mesh":{"headers":{")") + name + R"(":"plain"}}}})");
    EXPECT_EQ(r.label, "write secret-bearing configuration") << name;
    EXPECT_TRUE(r.is_private) << name;
  }
  r = edit(ClientKind::OpenCode, R"({"mcp":{"quill-mesh":{"headers":{}}}})", opencode_entry, "X-Trace", "plain");
  EXPECT_EQ(r.label, "set header");
  EXPECT_FALSE(r.is_private);

  // Workspace header on Claude Code; values are written as JSON string literals.
  const std::vector<std::string> claude_entry = {"mcpServers", kName};
  r = edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{"headers":{"A":"1"}}}})", claude_entry,
           "X-Quillmesh-Workspace", "team \"a\"\n");
  EXPECT_EQ(r.after, R"({"mcpServers":{"quill-mesh":{"headers":{"A":"1","X-Quillmesh-Workspace":"team \"a\"\n"}}}})");
  EXPECT_EQ(r.label, "set workspace header");
  r = edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{"headers":{"X-Quillmesh-Workspace":"w"}}}})",
           claude_entry, "X-Quillmesh-Workspace", std::nullopt);
  EXPECT_EQ(r.after, R"({"mcpServers":{"quill-mesh":{}}})");
  EXPECT_EQ(r.label, "clear workspace header");
  // The caller's flag makes any edit secret-bearing.
  r = edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{}}})", claude_entry, "X-Other", "v", true);
  EXPECT_EQ(r.label, "write secret-bearing configuration");
  EXPECT_TRUE(r.is_private);

  // A value that the redaction rules would change is secret-bearing too.
  r = edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{}}})", claude_entry, "X-Api", "Bearer abc.def");
  EXPECT_EQ(r.label, "write secret-bearing configuration");
  EXPECT_TRUE(r.is_private);
  r = edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{}}})", claude_entry, "X-Api", "plain value");
  EXPECT_EQ(r.label, "set header");
  EXPECT_FALSE(r.is_private);

  // Nothing to clear plans nothing.
  EXPECT_EQ(edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{}}})", claude_entry, "A", std::nullopt).after,
            std::nullopt);
  EXPECT_EQ(edit(ClientKind::ClaudeCode, R"({"mcpServers":{"quill-mesh":{"headers":{"B":"1"}}}})", claude_entry, "A",
                 std::nullopt)
                .after,
            std::nullopt);

  // Refusals.
  const auto refused = [&](const std::string& text, const std::vector<std::string>& key_path) {
    plan = {};
    sandbox.write("cfg.json", text);
    auto planned = plan_json_entry_header(plan, ClientKind::ClaudeCode, path, key_path, "A", "v", false);
    EXPECT_TRUE(plan.empty());
    return planned.has_value() ? std::string("ok") : planned.error().reason;
  };
  EXPECT_EQ(refused(R"({"mcpServers":{"quill-mesh":{"headers":[]}}})", claude_entry), "headers is not an object");
  EXPECT_EQ(refused(R"({"mcpServers":{}})", claude_entry), "MCP entry path component 'quill-mesh' does not exist");
  plan = {};
  EXPECT_EQ(
      plan_json_entry_header(plan, ClientKind::ClaudeCode, sandbox.path("missing.json"), claude_entry, "A", "v", false)
          .error()
          .reason,
      "file does not exist");
}

// Edits of every JSON client, committed and read back by Python's json module.
TEST_F(JsonEntriesTest, EditedFilesReadBackWithPython) {
  const std::string script =
      "import json, sys\n"
      "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "node = doc\n"
      "for key in sys.argv[2:]:\n"
      "    node = node.get(key) if isinstance(node, dict) else None\n"
      "print(json.dumps(node, sort_keys=True, separators=(',', ':')))\n"
      "print(','.join(sorted(doc.keys())))\n";
  const auto python_view = [&](const std::string& path, const std::vector<std::string>& key_path) {
    ProcessSpec spec;
    spec.program = "python3";
    spec.args = {"-c", script, path};
    spec.args.insert(spec.args.end(), key_path.begin(), key_path.end());
    auto result = run_process(spec);
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "python3 did not start");
    return result ? result->out : std::string();
  };

  struct Case {
    const char* name;
    ClientKind kind;
    std::optional<std::string> text;
    std::string root_keys;  // after the upsert
  };
  const std::vector<Case> cases = {
      {"claude new", ClientKind::ClaudeCode, std::nullopt, "mcpServers"},
      {"claude pretty CRLF", ClientKind::ClaudeCode,
       "{\r\n  \"projects\": {\r\n    \"/p\": {\"allowedTools\": []}\r\n  },\r\n  \"mcpServers\": {\r\n    \"x\": "
       "{}\r\n  }\r\n}\r\n",
       "mcpServers,projects"},
      {"opencode new", ClientKind::OpenCode, std::nullopt, "$schema,mcp"},
      {"opencode compact", ClientKind::OpenCode, R"({"theme":"dark","mcp":null})", "mcp,theme"},
      {"openclaw tabs", ClientKind::OpenClaw, "{\n\t\"mcp\": {\n\t\t\"servers\": {\n\t\t}\n\t},\n\t\"z\": [1, 2.50]\n}",
       "mcp,z"},
  };
  for (const auto& c : cases) {
    const std::string path = sandbox.path(std::string(c.name) + ".json");
    if (c.text) sandbox.write(std::string(c.name) + ".json", *c.text);
    std::vector<std::string> entry_path = json_mcp_container_path(c.kind);
    entry_path.push_back(kName);

    plan = {};
    ASSERT_TRUE(plan_json_mcp_entry(plan, c.kind, path, kName, kUrl).has_value()) << c.name;
    ASSERT_TRUE(
        plan_json_entry_header(plan, c.kind, path, entry_path, "Authorization", "Bearer t0k", false).has_value());
    ASSERT_TRUE(
        plan_json_entry_header(plan, c.kind, path, entry_path, "X-Quillmesh-Workspace", "w", false).has_value());
    ASSERT_EQ(plan.changes.size(), 1u) << c.name;
    EXPECT_TRUE(plan.changes[0].is_private) << c.name;
    ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value()) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;

    const std::string headers = R"("headers":{"Authorization":"Bearer t0k","X-Quillmesh-Workspace":"w"})";
    const std::string url = "\"url\":\"" + std::string(kUrl) + "\"";
    const std::string entry = c.kind == ClientKind::OpenClaw
                                  ? R"({"auth":"oauth",)" + headers + R"(,"transport":"streamable-http",)" + url + "}"
                              : c.kind == ClientKind::OpenCode
                                  ? "{" + headers + R"(,"oauth":false,"type":"remote",)" + url + "}"
                                  : "{" + headers + R"(,"type":"http",)" + url + "}";
    EXPECT_EQ(python_view(path, entry_path), entry + "\n" + c.root_keys + "\n") << c.name;

    plan = {};
    ASSERT_TRUE(
        plan_json_entry_header(plan, c.kind, path, entry_path, "Authorization", std::nullopt, false).has_value());
    ASSERT_TRUE(plan_json_mcp_entry(plan, c.kind, path, kName, std::nullopt).has_value());
    ASSERT_TRUE(commit_planned_file_changes(plan.changes).has_value()) << c.name;
    EXPECT_EQ(python_view(path, entry_path), "null\n" + c.root_keys + "\n") << c.name;
  }
}

// The edits read, scan and strictly check a file once when the edit is
// sound. A file that does not parse is refused with the strict reader's
// error of the file as it is, and nothing is planned, also when the faulty
// bytes are the very ones that the edit would replace or remove, so that
// the edited text alone would parse.
TEST_F(JsonEntriesTest, FilesThatDoNotParseAreRefusedWithTheReadersErrorWhateverTheEditReplaces) {
  const std::string path = sandbox.path("cfg.json");
  const std::vector<std::string> claude_entry = {"mcpServers", kName};
  // An array nested `levels` deep, inside an entry of the Claude Code servers:
  // the document is then `levels + 2` deep.
  const auto deep_entry = [](int levels) {
    return R"({"mcpServers":{"quill-mesh":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}}";
  };
  enum class Edit { Upsert, Remove, SetHeader, ClearHeader };
  struct Case {
    const char* name;
    ClientKind kind;
    Edit edit;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad literal in the member the upsert replaces", ClientKind::ClaudeCode, Edit::Upsert,
       R"({"mcpServers":{"quill-mesh":{"type":htp,"url":"old"}}})"},
      {"bad literal as the entry the upsert replaces", ClientKind::ClaudeCode, Edit::Upsert,
       "{\r\n  \"mcpServers\": {\r\n    \"quill-mesh\": nul\r\n  }\r\n}\r\n"},
      {"invalid UTF-8 in the URL the upsert replaces", ClientKind::ClaudeCode, Edit::Upsert,
       "{\"mcpServers\":{\"quill-mesh\":{\"url\":\"\xff\xfe\"}}}"},
      {"bad number in the nested container", ClientKind::OpenClaw, Edit::Upsert,
       R"({"mcp":{"servers":{"quill-mesh":{"url":01}}},"n":1})"},
      {"control character in a removed entry", ClientKind::ClaudeCode, Edit::Remove,
       "{\"mcpServers\":{\"quill-mesh\":{\"a\":\"x\ty\"},\"other\":{}}}"},
      {"missing comma in a removed duplicate", ClientKind::OpenClaw, Edit::Remove,
       R"({"mcp":{"servers":{"quill-mesh":{"a":1 "b":2},"quill-mesh":{}}}})"},
      {"bad escape in the header value that is set", ClientKind::ClaudeCode, Edit::SetHeader,
       R"({"mcpServers":{"quill-mesh":{"headers":{"A":"\q"}}}})"},
      {"bad header cleared", ClientKind::ClaudeCode, Edit::ClearHeader,
       R"({"mcpServers":{"quill-mesh":{"headers":{"A":tru,"B":"1"}}}})"},
      {"too deep only inside the replaced entry", ClientKind::ClaudeCode, Edit::Upsert, deep_entry(127)},
      {"too deep only inside the removed entry", ClientKind::ClaudeCode, Edit::Remove, deep_entry(127)},
      {"byte order mark", ClientKind::ClaudeCode, Edit::Upsert, "\xef\xbb\xbf{\"mcpServers\":{}}"},
      {"trailing comma in the root", ClientKind::ClaudeCode, Edit::Upsert, "{\"a\":1,}"},
      {"text after the root", ClientKind::ClaudeCode, Edit::Upsert, "{\"mcpServers\":{}} x"},
      {"fault outside the edit, file unchanged by a clear", ClientKind::ClaudeCode, Edit::ClearHeader,
       R"({"mcpServers":{"quill-mesh":{}},"n":-})"},
  };
  for (const auto& c : cases) {
    auto strict = json::parse(c.text, kClientJsonParseOptions);
    ASSERT_FALSE(strict.has_value()) << c.name;
    sandbox.write("cfg.json", c.text);
    plan = {};
    std::vector<std::string> entry_path = json_mcp_container_path(c.kind);
    entry_path.push_back(kName);
    ClientConfigResult<void> planned;
    switch (c.edit) {
      case Edit::Upsert:
        planned = plan_json_mcp_entry(plan, c.kind, path, kName, kUrl);
        break;
      case Edit::Remove:
        planned = plan_json_mcp_entry(plan, c.kind, path, kName, std::nullopt);
        break;
      case Edit::SetHeader:
        planned = plan_json_entry_header(plan, c.kind, path, entry_path, "A", "v", false);
        break;
      case Edit::ClearHeader:
        planned = plan_json_entry_header(plan, c.kind, path, entry_path, "A", std::nullopt, false);
        break;
    }
    ASSERT_FALSE(planned.has_value()) << c.name;
    EXPECT_EQ(planned.error().to_string(), json_config_error(path, c.text, strict.error()).to_string()) << c.name;
    EXPECT_TRUE(plan.empty()) << c.name;
  }

  // One level less is within the limit, and the deep entry is replaced or removed.
  EXPECT_EQ(upsert(ClientKind::ClaudeCode, deep_entry(126)),
            R"({"mcpServers":{"quill-mesh":{"type":"http","url":"https://quillmesh.example/mcp"}}})");
  sandbox.write("cfg.json", deep_entry(126));
  plan = {};
  ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, std::nullopt).has_value());
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].after, R"({"mcpServers":{}})");
}

// A large file keeps every byte outside the edit, whether the file comes
// from the disk or from an earlier edit of the same plan, with project
// scopes, duplicate keys, escaped lone surrogates and CRLF line ends.
TEST_F(JsonEntriesTest, EditsOfALargeFileKeepEveryOtherByte) {
  std::string projects;
  for (int p = 0; p < 300; ++p) {
    if (p > 0) projects += ",\r\n";
    projects += "    \"/home/u/p" + std::to_string(p) +
                "\": {\r\n      \"mcpServers\": {\"quill-mesh\": {\"url\": \"https://quillmesh.example/mcp\"}},\r\n"
                "      \"history\": [{\"display\": \"fix \\\"}]{[\\\\\", \"n\": 1.50e3, \"s\": \"\\ud800\"}],\r\n"
                "      \"history\": []\r\n    }";
  }
  const std::string head = "{\r\n  \"numStartups\": 3,\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"npx\"}";
  const std::string tail = "\r\n  },\r\n  \"projects\": {\r\n" + projects + "\r\n  }\r\n}\r\n";
  const std::string text = head + tail;
  const std::string entry = R"(,"quill-mesh":{"type":"http","url":"https://quillmesh.example/mcp"})";
  const std::string path = sandbox.path("cfg.json");
  const std::vector<std::string> claude_entry = {"mcpServers", kName};

  EXPECT_EQ(upsert(ClientKind::ClaudeCode, text), head + entry + tail);
  // The header edit and the removal start from the planned text.
  ASSERT_TRUE(
      plan_json_entry_header(plan, ClientKind::ClaudeCode, path, claude_entry, "X-Quillmesh-Workspace", "w", false)
          .has_value());
  const std::string with_header = R"(,"quill-mesh":{"type":"http","url":"https://quillmesh.example/mcp",)"
                                  R"("headers":{"X-Quillmesh-Workspace":"w"}})";
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].after, head + with_header + tail);
  EXPECT_EQ(plan.changes[0].before, text);
  EXPECT_EQ(plan.changes[0].label, "set workspace header");
  ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, std::nullopt).has_value());
  // Back to the file as it is: nothing left to change.
  EXPECT_TRUE(plan.empty());
  // A project's entry is edited at its own key path.
  const std::vector<std::string> project_entry = {"projects", "/home/u/p7", "mcpServers", kName};
  plan = {};
  ASSERT_TRUE(
      plan_json_entry_header(plan, ClientKind::ClaudeCode, path, project_entry, "X-Quillmesh-Workspace", "w", false)
          .has_value());
  ASSERT_EQ(plan.changes.size(), 1u);
  const std::string old_project_entry =
      R"("/home/u/p7": {)"
      "\r\n"
      R"(      "mcpServers": {"quill-mesh": {"url": "https://quillmesh.example/mcp"})";
  std::string expected = text;
  const std::size_t at = expected.find(old_project_entry);
  ASSERT_NE(at, std::string::npos);
  expected.insert(at + old_project_entry.size() - 1, R"(,"headers":{"X-Quillmesh-Workspace":"w"})");
  EXPECT_EQ(plan.changes[0].after, expected);
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A Claude Code file of a long-used home: many projects with their prompt
// history, text outside ASCII among it, the product's entry removed by hand.
std::string large_claude_text() {
  std::string text =
      "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"mcpServers\": {\n    \"docs\": {\n"
      "      \"type\": \"http\",\n      \"url\": \"https://docs.example/mcp\"\n    }\n  },\n"
      "  \"projects\": {";
  for (int i = 0; i < 400; ++i) {
    text += i == 0 ? "\n" : ",\n";
    text += "    \"/home/dev/src/project-" + std::to_string(i) + "\": {\n      \"history\": [";
    for (int j = 0; j < 20; ++j) {
      text += j == 0 ? "\n" : ",\n";
      text += "        {\"display\": \"refactor module " + std::to_string(i) + "." + std::to_string(j) +
              " \\u00fc — ünïcode ok\", \"pastedContents\": {}}";
    }
    text += "\n      ],\n      \"lastCost\": 0.4213\n    }";
  }
  text += "\n  }\n}\n";
  return text;
}

class LargeJsonEditTest : public qm::testing::SandboxTest {};

// The header edited inside the planned text gives the bytes that the edit of
// the same text read from disk gives, and Python's json reads them.
TEST_F(LargeJsonEditTest, AHeaderEditInsideThePlannedTextMatchesTheEditFromDisk) {
  const std::string path = sandbox.write("home/.claude.json", large_claude_text());
  const std::vector<std::string> entry = {"mcpServers", kName};
  struct Header {
    const char* name;
    std::optional<std::string_view> value;
  };
  const Header headers[] = {{"X-Quillmesh-Workspace", "ws-1"}, {"Authorization", "Bearer qmh_abcdefghijklmnop"}};

  // In place: the upsert plans the text, the header edits change it there.
  ConfigPlan in_place;
  ASSERT_TRUE(plan_json_mcp_entry(in_place, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  ASSERT_EQ(in_place.changes.size(), 1U);
  ASSERT_TRUE(in_place.changes[0].after_checked);
  const char* const planned_data = in_place.changes[0].after->data();
  for (const Header& h : headers) {
    ASSERT_TRUE(plan_json_entry_header(in_place, ClientKind::ClaudeCode, path, entry, h.name, h.value, false));
  }
  ASSERT_EQ(in_place.changes.size(), 1U);
  // The planned text was edited where it lay, not built again.
  EXPECT_EQ(in_place.changes[0].after->data(), planned_data);
  EXPECT_TRUE(in_place.changes[0].after_checked);

  // From disk: each step's text is written and read back before the next.
  const std::string staged = sandbox.path("home/staged.json");
  ConfigPlan first;
  ASSERT_TRUE(plan_json_mcp_entry(first, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  std::string text = *first.changes[0].after;
  std::string label;
  bool is_private = false;
  for (const Header& h : headers) {
    sandbox.write("home/staged.json", text);
    ConfigPlan step;
    ASSERT_TRUE(plan_json_entry_header(step, ClientKind::ClaudeCode, staged, entry, h.name, h.value, false));
    ASSERT_EQ(step.changes.size(), 1U);
    text = *step.changes[0].after;
    label = step.changes[0].label;
    is_private = is_private || step.changes[0].is_private;
  }
  EXPECT_EQ(*in_place.changes[0].after, text);
  EXPECT_EQ(in_place.changes[0].label, label);
  EXPECT_EQ(in_place.changes[0].is_private, is_private);
  EXPECT_EQ(in_place.changes[0].before, std::optional<std::string>(large_claude_text()));

  // Committed, the file reads back with Python's json as edited.
  ASSERT_TRUE(commit_planned_file_changes(in_place.changes).has_value());
  ProcessSpec spec;
  spec.program = "python3";
  spec.args = {"-c",
               "import json, sys\n"
               "doc = json.load(open(sys.argv[1], encoding='utf-8'))\n"
               "e = doc['mcpServers']['quill-mesh']\n"
               "print(len(doc['projects']), sorted(doc['mcpServers']), e['url'], sorted(e['headers'].items()))\n",
               path};
  auto result = run_process(spec);
  ASSERT_TRUE(result && result->success()) << (result ? result->err : "python3 did not start");
  EXPECT_EQ(result->out,
            "400 ['docs', 'quill-mesh'] https://quillmesh.example/mcp [('Authorization', 'Bearer "
            "qmh_abcdefghijklmnop'), ('X-Quillmesh-Workspace', 'ws-1')]\n");

  // A header set to the value it has plans nothing more.
  ConfigPlan again;
  ASSERT_TRUE(plan_json_mcp_entry(again, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  EXPECT_TRUE(again.empty());
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

class ReusedTextTest : public qm::testing::SandboxTest {};

// The inspection's text serves the edit, yet a file that changes after it is
// never planned from the old text, and a plan whose file changed before its
// commit is still refused.
TEST_F(ReusedTextTest, AChangedFileIsReadAgainAndAStalePlanIsRefused) {
  const FileTextReuse reuse;
  const std::string path = sandbox.write("home/.claude.json", large_claude_text());

  // Changed between the inspection and the edit: the edit reads it again.
  ASSERT_TRUE(read_mcp_entry(ClientKind::ClaudeCode, path, "docs").has_value());
  const std::string changed = "{\n  \"mcpServers\": {}\n}\n";
  ASSERT_TRUE(write_file_atomic(path, changed).has_value());
  ConfigPlan plan;
  ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  ASSERT_EQ(plan.changes.size(), 1U);
  EXPECT_EQ(plan.changes[0].before, std::optional<std::string>(changed));

  // Unchanged between them: the plan starts from the inspected text; a
  // change before the commit makes the commit refuse it.
  sandbox.write("home/.claude.json", large_claude_text());
  ASSERT_TRUE(read_mcp_entry(ClientKind::ClaudeCode, path, "docs").has_value());
  plan = {};
  ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  ASSERT_EQ(plan.changes.size(), 1U);
  EXPECT_EQ(plan.changes[0].before, std::optional<std::string>(large_claude_text()));
  ASSERT_TRUE(write_file_atomic(path, changed).has_value());
  auto committed = commit_planned_file_changes(plan.changes);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().kind, ClientConfigError::Kind::StalePlan);
  EXPECT_EQ(sandbox.read("home/.claude.json"), changed);
}

// The inspection keeps where the entries' object lies beside the text it
// offers, and the edit or the next inspection of that very text starts from
// there, with the bytes and the answers of a walk. A text that comes any
// other way, even of the same size with the object elsewhere, is walked.
TEST_F(ReusedTextTest, TheEntriesPlaceIsTakenOnlyWithTheTextItWasFoundIn) {
  const std::string base = large_claude_text();
  // The same size, with the entries' object where the first text has its
  // first project: a place taken from the first text would point into it.
  const std::string moved = [&] {
    std::string text = base;
    const std::size_t at = text.find("\"mcpServers\"");
    const std::size_t end = text.find("\n  },\n", at) + 4;
    const std::string member = text.substr(at, end - at);
    text.erase(at, end - at + 4);
    text.insert(text.rfind("\n}\n"), ",\n  " + member);
    return text;
  }();
  ASSERT_EQ(moved.size(), base.size());
  ASSERT_NE(moved.find("\"mcpServers\""), base.find("\"mcpServers\""));
  ASSERT_TRUE(json::parse(moved).has_value());

  // What a plan gives without any text kept.
  const auto walked_plan = [&](const std::string& text) {
    const std::string path = sandbox.write("home/walked.json", text);
    ConfigPlan plan;
    EXPECT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
    return plan.changes.empty() ? std::string() : *plan.changes[0].after;
  };
  const std::string path = sandbox.write("home/.claude.json", base);
  {
    const FileTextReuse reuse;
    const auto docs = read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs");
    ASSERT_TRUE(docs.has_value());
    EXPECT_EQ(*docs, std::optional<std::string>("https://docs.example/mcp"));
    // The next inspection of the kept text finds the same entry.
    EXPECT_EQ(read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs").value_or(std::nullopt), *docs);
    ConfigPlan plan;
    ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
    ASSERT_EQ(plan.changes.size(), 1U);
    EXPECT_EQ(*plan.changes[0].after, walked_plan(base));
  }
  {
    // Offered again without the place, at the same size: not taken.
    const FileTextReuse reuse;
    ASSERT_TRUE(read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs").has_value());
    sandbox.write("home/.claude.json", moved);
    const auto identity = file_identity_at(path);
    ASSERT_TRUE(identity);
    offer_file_text(path, *identity, moved, kStrictClientJsonMark);
    ConfigPlan plan;
    ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
    ASSERT_EQ(plan.changes.size(), 1U);
    EXPECT_EQ(*plan.changes[0].after, walked_plan(moved));
    offer_file_text(path, *identity, moved, kStrictClientJsonMark);
    EXPECT_EQ(read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs").value_or(std::nullopt),
              std::optional<std::string>("https://docs.example/mcp"));
    // A place kept for a text of another size is not taken for this one.
    JsonObjectFinding stale;
    stale.key_path = {"mcpServers"};
    stale.span = JsonSpan{base.find('{', base.find("\"mcpServers\"")), 0};
    stale.span.end = base.find("\n  },\n", stale.span.open) + 4;
    keep_offered_json_place(path, stale, moved.size() + 1);
    offer_file_text(path, *identity, moved, kStrictClientJsonMark | kJsonPlaceMark);
    EXPECT_EQ(read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs").value_or(std::nullopt),
              std::optional<std::string>("https://docs.example/mcp"));
  }
  {
    // Changed on disk after the inspection: the edit reads it and walks it.
    const FileTextReuse reuse;
    sandbox.write("home/.claude.json", base);
    ASSERT_TRUE(read_mcp_entry_url(ClientKind::ClaudeCode, path, "docs").has_value());
    ASSERT_TRUE(write_file_atomic(path, moved).has_value());
    ConfigPlan plan;
    ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
    ASSERT_EQ(plan.changes.size(), 1U);
    EXPECT_EQ(*plan.changes[0].after, walked_plan(moved));
  }
}

// The commit tells the identity of each file it put in place, which is the
// file's identity afterwards.
TEST_F(ReusedTextTest, TheCommitTellsTheIdentityOfEachWrittenFile) {
  const std::string path = sandbox.write("home/.claude.json", large_claude_text());
  ConfigPlan plan;
  ASSERT_TRUE(plan_json_mcp_entry(plan, ClientKind::ClaudeCode, path, kName, kUrl).has_value());
  ASSERT_TRUE(plan_file_edit(plan, sandbox.path("home/gone.txt"), std::nullopt, "remove", false).has_value());
  sandbox.write("home/old.txt", "x");
  ASSERT_TRUE(plan_file_edit(plan, sandbox.path("home/old.txt"), std::nullopt, "remove", false).has_value());
  std::vector<std::optional<FileIdentity>> written;
  ASSERT_TRUE(commit_planned_file_changes(plan.changes, written).has_value());
  ASSERT_EQ(written.size(), plan.changes.size());
  EXPECT_EQ(written[0], file_identity_at(path));
  EXPECT_EQ(written.back(), std::nullopt);
}

}  // namespace
}  // namespace qm
