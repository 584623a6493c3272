/*
 * Checks how the entries of a client configuration that point at the connected server are found,
 * read and given headers. A search reduces the server URL to an origin, reads JSON, TOML or YAML
 * according to the client kind, drops entries that belong to the user, and returns each entry with
 * a locator in its own format. Header reads and plans then use these locators. The later tests
 * cover what is cached on the way, namely file texts, found entries and the position of the JSON
 * object holding them, and when each must be dropped.
 */
#include "core/clients/connected_entries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/file_text_reuse.hpp"
#include "core/clients/edit/json_editor.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/json_client_entries.hpp"
#include "testing/issued_bearers.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// The value of a successful result; a failure is reported and gives `T{}`.
template <typename T>
T ok(ClientConfigResult<T> result) {
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so cannot be used in a
  // function that returns one. The test goes on with an empty T, and error() is read only when
  // there is an error.
  EXPECT_TRUE(result.has_value()) << (result ? std::string() : result.error().to_string());
  return result ? std::move(*result) : T{};
}

constexpr std::string_view kServer = "https://quillmesh.example/mcp";

TEST(HttpOrigin, ComparesSchemeHostAndPortOnly) {
  const auto server = http_origin(kServer);
  ASSERT_TRUE(server);
  // The port is filled in from the scheme when the URL has none, 443 for https and 80 for http, so
  // a URL that spells out 443 compares equal to one that leaves it out. Path, query and fragment
  // play no part.
  EXPECT_EQ(*server, (HttpOrigin{"https", "quillmesh.example", 443}));
  EXPECT_EQ(http_origin("HTTPS://QuillMesh.EXAMPLE:443/other?x=1#f"), server);
  EXPECT_EQ(http_origin("http://quillmesh.example/mcp"), (HttpOrigin{"http", "quillmesh.example", 80}));
  EXPECT_EQ(http_origin("http://127.0.0.1:8787"), (HttpOrigin{"http", "127.0.0.1", 8787}));
  // User information makes a URL unusable even when its host is right, and 99999 lies above 65535,
  // the highest port.
  for (const char* bad :
       {"https://user@quillmesh.example/mcp", "https://u:p@quillmesh.example/", "ftp://quillmesh.example/",
        "quillmesh.example/mcp", "https://", "", "not a url", "https://h:99999/"})
    EXPECT_EQ(http_origin(bad), std::nullopt) << bad;
}

// The URLs read without libcurl get libcurl's answer; the rest go to it.
TEST(HttpOrigin, PlainUrlsGetLibcurlsAnswer) {
  // No expected values are written down: both functions must agree, whether on an origin or on a
  // refusal. The list leans on the edges where a quick reader and a full parser could part: ports
  // 65535 and 65536, a leading zero or nothing after the colon, short and hexadecimal IPv4 forms,
  // empty host labels, and a space or backslash in the path.
  for (const char* url : {"https://quillmesh.example/mcp",
                          "HTTP://Docs.Example.COM:8080/a/b?c=d&e=f#g",
                          "http://127.0.0.1:8787/mcp",
                          "http://localhost/",
                          "https://a-b.c-d.example",
                          "http://10.0.0.255:1",
                          "https://h.example:65535/x",
                          "https://h.example:65536/",
                          "http://h.example:080/",
                          "http://h.example:/",
                          "http://127.1/",
                          "http://0x7f.0.0.1/",
                          "http://127.000.0.1/",
                          "http://256.0.0.1/",
                          "http://1.2.3.4.5/",
                          "http://h.example./",
                          "http://.h.example/",
                          "http://h..example/",
                          "http://h_x.example/",
                          "http://[::1]:80/",
                          "http://h.example/a b",
                          "http://h.example/%41",
                          "http://h.example/\\x",
                          "http://@h.example/",
                          "http://u@h.example/",
                          "https://h.example/path?x=[1]",
                          "http:/h.example/",
                          "https:///x",
                          "wss://h.example/",
                          "http://h.example\t/",
                          "http://1.2.3.4a/",
                          "http://h.ex-ample/caf\xc3\xa9",
                          "https://H.EXAMPLE"}) {
    EXPECT_EQ(http_origin(url), curl_http_origin(url)) << url;
  }
}

// Every tool counts as chosen, so that the product's entries without a
// credential below are Quillmesh's (`ConnectedEntries.UsersOwnEntriesAreNotConnected`
// shows the others).
class ConnectedEntries : public qm::testing::SandboxTest {
 protected:
  ClientConfigResult<std::vector<ConnectedMcpEntry>> find(ClientKind kind, std::string_view text,
                                                          std::string_view server = kServer) {
    // The text is passed in directly, so no file is read here; "/cfg" is the name that shows up in
    // error messages.
    return find_connected_mcp_entries(kind, "/cfg", text, server);
  }
  const std::vector<std::string> m_tools{"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  // Members are built in the order they are declared, and this one is built from m_tools, so it
  // has to stay below it.
  const ToolsChosenByCommand m_chosen{m_tools};
};

TEST_F(ConnectedEntries, AServerUrlWithoutAnOriginIsRefused) {
  for (const char* bad : {"https://me@quillmesh.example/mcp", "ftp://quillmesh.example/mcp"}) {
    // The configuration is empty, so the refusal can only come from the server URL. It is an error
    // and not an empty list, which would read as "no entries".
    const auto result = find(ClientKind::Codex, "", bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().to_string(),
              "invalid client config /cfg: connected Quillmesh URL has an invalid HTTP origin");
  }
}

TEST_F(ConnectedEntries, ClaudeGlobalEntriesComeBeforeProjectEntries) {
  // The projects stand first in the text although global entries must come first in the result, so
  // the order cannot come from the file. "plain" drops out because http means port 80, "broken"
  // because its url is a number, and project b because its table is a string.
  const std::string text = R"({
  "projects": {
    "/home/u/a": {"mcpServers": {"work": {"type": "http", "url": "https://QUILLMESH.example:443/other"}}},
    "/home/u/b": {"mcpServers": "none"},
    "/home/u/c": {"mcpServers": {"qm": {"url": "https://quillmesh.example/mcp"}, "gh": {"url": "https://github.com/"}}}
  },
  "mcpServers": {
    "quill-mesh": {"type": "http", "url": "https://quillmesh.example/mcp"},
    "plain": {"url": "http://quillmesh.example/mcp"},
    "broken": {"url": 5}
  }
})";
  const auto entries = find(ClientKind::ClaudeCode, text);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0], (ConnectedMcpEntry{JsonKeyPath{{"mcpServers", "quill-mesh"}}, "quill-mesh", "global",
                                              ClientKind::ClaudeCode}));
  // The project path is one key of the locator, slashes included; it is not split into parts.
  EXPECT_EQ((*entries)[1], (ConnectedMcpEntry{JsonKeyPath{{"projects", "/home/u/a", "mcpServers", "work"}}, "work",
                                              "project:/home/u/a", ClientKind::ClaudeCode}));
  EXPECT_EQ((*entries)[2].location, "project:/home/u/c");
  // Projects count for Claude Code only.
  const auto opencode =
      find(ClientKind::OpenCode, R"({"mcp": {"q": {"url": "https://quillmesh.example"}}, "projects": {}})");
  ASSERT_TRUE(opencode);
  ASSERT_EQ(opencode->size(), 1u);
  EXPECT_EQ(std::get<JsonKeyPath>((*opencode)[0].locator).keys, (std::vector<std::string>{"mcp", "q"}));
  const auto broken = find(ClientKind::OpenClaw, "{\"mcp\": ");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientConfigError::Kind::InvalidConfig);
}

// Project entries as the strict reader sees the file: a repeated project
// keeps its first place with its last value, a repeated server table its
// last value; tables deeper in a project's history do not count. A text the
// plan already checked gives the same entries without a check of its own.
TEST_F(ConnectedEntries, ProjectEntriesFollowTheReadersDuplicateRule) {
  // Traced: "/a" appears twice, keeps its place before "/c" and yields "new" alone; "/c" yields
  // "two" from its second table; the table "deep" sits inside a history list and is ignored. The
  // escapes in the last project reach the JSON parser and decode to "/e" and "mcpServers".
  const std::string text = R"({
  "projects": {
    "/a": {"mcpServers": {"old": {"url": "https://quillmesh.example/mcp"}}},
    "/b": {"history": [{"mcpServers": {"deep": {"url": "https://quillmesh.example/mcp"}}}], "mcpServers": {}},
    "/c": {"mcpServers": {"one": {"url": "https://quillmesh.example/a"}},
           "mcpServers": {"two": {"url": "https://quillmesh.example/b"}}},
    "/a": {"mcpServers": {"new": {"url": "https://quillmesh.example/mcp"}}},
    "/d": "not a project",
    "/\u0065": {"mcp\u0053ervers": {"esc": {"url": "https://quillmesh.example/"}}}
  },
  "mcpServers": {"g": {"url": "https://quillmesh.example/mcp"}},
  "mcpServers": {"h": {"url": "https://quillmesh.example/mcp"}}
}
)";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"h", "global"}, {"new", "project:/a"}, {"two", "project:/c"}, {"esc", "project:/e"}};
  // The flag says that the caller has already run the strict check on this text. It may save work
  // but must not change the result, so both rounds expect the same list.
  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked" : "not checked");
    const auto entries = find_connected_mcp_entries(ClientKind::ClaudeCode, "/cfg", text, kServer, checked);
    ASSERT_TRUE(entries) << entries.error().to_string();
    std::vector<std::pair<std::string, std::string>> got;
    for (const ConnectedMcpEntry& entry : *entries) got.emplace_back(entry.name, entry.location);
    EXPECT_EQ(got, expected);
    ASSERT_EQ(entries->size(), expected.size());
    // Locators hold decoded keys, so the escaped spelling in the file does not matter to whoever
    // follows them.
    EXPECT_EQ(std::get<JsonKeyPath>((*entries)[3].locator).keys,
              (std::vector<std::string>{"projects", "/e", "mcpServers", "esc"}));
  }
  // Without the mark the text is still checked, and a broken one refused.
  const auto broken = find_connected_mcp_entries(ClientKind::ClaudeCode, "/cfg", text + "x", kServer, false);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ClientConfigError::Kind::InvalidConfig);
}

TEST_F(ConnectedEntries, TomlTablesAreDecidedByTheirFirstUrlLine) {
  // "elsewhere" is left out because its first url line names another host, though the second would
  // match. The array of tables and the table without a url are no entries. Quoted names lose their
  // quotes and escapes, so the last name becomes "q1", and one line ending in CRLF must not end up
  // in the name or the URL.
  const std::string text =
      "[mcp_servers.quill-mesh]\r\n"
      "url = \"https://quillmesh.example/mcp\" # the service\r\n"
      "[mcp_servers.elsewhere]\n"
      "url = \"https://other.example/mcp\"\n"
      "url = \"https://quillmesh.example/mcp\"\n"
      "[mcp_servers.'my work']\n"
      "  url='https://quillmesh.example/x'\n"
      "[mcp_servers.\"q\\u0031\"]\n"
      "url = \"https://quillmesh.example\"\n"
      "[[mcp_servers.array]]\n"
      "url = \"https://quillmesh.example\"\n"
      "[mcp_servers.nourl]\n"
      "command = \"x\"\n";
  const auto entries = find(ClientKind::Codex, text);
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"quill-mesh", "my work", "q1"}));
  // The locator keeps the header line as the file spells it, quotes included, while the entry's
  // name is the decoded one.
  EXPECT_EQ(std::get<TomlTableHeader>((*entries)[1].locator).header_line, "[mcp_servers.'my work']");
  const auto bad = find(ClientKind::Grok, "a = \"\xff\"\n");
  ASSERT_FALSE(bad);
  // The index counts bytes from the start of the text: a, space, equals sign, space and quote take
  // 0 to 4, so the bad byte is at 5.
  EXPECT_EQ(bad.error().reason, "invalid utf-8 sequence of 1 bytes from index 5");
}

TEST_F(ConnectedEntries, YamlEntriesAreFoundByTheirUrlKey) {
  // "local" and "alt" have no url and drop out. In "mine" the comment is not part of the value,
  // and the explicit 443 equals the default port of https.
  const std::string text =
      "mcp_servers:\n"
      "  quill-mesh:\n"
      "    url: \"https://quillmesh.example/mcp\"\n"
      "  local:\n"
      "    command: q\n"
      "  alt: {}\n"
      "  mine:\n"
      "    url: https://quillmesh.example:443/mcp # mine\n";
  const auto entries = find(ClientKind::Hermes, text);
  ASSERT_TRUE(entries) << entries.error().to_string();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1], (ConnectedMcpEntry{YamlEntryKey{"mine"}, "mine", "global", ClientKind::Hermes}));
  const auto none = find(ClientKind::Hermes, "mcp_servers: {}\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const auto bad = find(ClientKind::Hermes, "mcp_servers:\n\t- x\n");
  ASSERT_FALSE(bad);
  // YAML does not allow tabs as indentation, so the whole file is refused instead of being read
  // without that line.
  EXPECT_EQ(bad.error().reason, "a tab is used for indentation");
}

TEST_F(ConnectedEntries, HeadersAreInspectedThroughTheEntrysOwnFormat) {
  const std::string codex = sandbox.write("home/.codex/config.toml",
                                          "[mcp_servers.work]\nurl = \"https://quillmesh.example/mcp\"\nhttp_headers = "
                                          "{ \"X-Quillmesh-Workspace\" = \"acme\" }\n");
  const auto entries = read_connected_mcp_entries(ClientKind::Codex, codex, kServer);
  ASSERT_TRUE(entries && entries->size() == 1);
  const ConnectedMcpEntry& entry = entries->front();
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::Codex, codex, entry, "X-Quillmesh-Workspace")),
            std::optional<std::string>("acme"));
  // In this format the header name is compared with its case. A header that is absent is a success
  // holding an empty optional; errors are kept for entries that cannot be read.
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::Codex, codex, entry, "x-quillmesh-workspace")),
            std::optional<std::string>());
  // Two separate guards: here the entry's kind differs from the requested one, further down the
  // kind agrees but the locator is of another format. Both are needed, because the locator is a
  // variant that the kind does not constrain.
  const auto other_kind = inspect_mcp_entry_headers(ClientKind::OpenCode, codex, entry, "A");
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().reason, "MCP entry does not belong to this client");
  ConnectedMcpEntry wrong = entry;
  wrong.locator = YamlEntryKey{"work"};
  const auto wrong_format = inspect_mcp_entry_headers(ClientKind::Codex, codex, wrong, "A");
  ASSERT_FALSE(wrong_format);
  EXPECT_EQ(wrong_format.error().reason, "MCP entry does not belong to this client format");

  const std::string claude = sandbox.write(
      "home/.claude.json", R"({"mcpServers": {"q": {"url": "https://quillmesh.example", "headers": ["x"]}}})");
  const ConnectedMcpEntry json_entry{JsonKeyPath{{"mcpServers", "q"}}, "q", "global", ClientKind::ClaudeCode};
  const auto not_object = inspect_mcp_entry_headers(ClientKind::ClaudeCode, claude, json_entry, "A");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().reason, "headers is not an object");

  // The token must be on record before the search. An entry whose credential was not issued here
  // counts as the user's own, so without this line the list below would be empty.
  qm::testing::record_issued_bearer("hermes", "y");
  const std::string hermes =
      sandbox.write("home/.hermes/config.yaml",
                    "mcp_servers:\n  Quill Mesh:\n    url: https://quillmesh.example\n    headers:\n"
                    "      Authorization: \"Bearer y\"\n");
  const auto yaml_entries = read_connected_mcp_entries(ClientKind::Hermes, hermes, kServer);
  ASSERT_TRUE(yaml_entries && yaml_entries->size() == 1);
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::Hermes, hermes, yaml_entries->front(), "Authorization")),
            std::optional<std::string>("Bearer y"));
}

// An entry on the server's origin that is the user's own is no connected
// entry: no header of Quillmesh's goes into it. One carrying a credential
// Quillmesh did not issue is the user's whatever its name; the product's
// entry without a credential only while a record or the command names its
// tool; the table in Codex's managed block is Quillmesh's.
TEST(ConnectedEntriesOwnership, TheUsersOwnEntriesAreLeftOut) {
  // This test has a sandbox of its own instead of the fixture, whose m_chosen would count each
  // tool as chosen. Here the choice can come only from the record file written further down.
  const qm::testing::Sandbox sandbox;
  qm::testing::record_issued_bearer("claude", "qmh_ours");
  const auto names = [](ClientKind kind, std::string_view text) {
    std::vector<std::string> out;
    auto found = find_connected_mcp_entries(kind, "/cfg", text, kServer);
    EXPECT_TRUE(found) << (found ? std::string() : found.error().to_string());
    if (found) {
      for (const ConnectedMcpEntry& entry : *found) out.push_back(entry.name);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  // Four entries on one origin, told apart by credential and name. "mine" has a foreign token and
  // is never listed; "ours" has the recorded one; "attached" has none and does not bear the
  // product's name, so it is listed even without a record; "quill-mesh" has none either and has to
  // wait for the record.
  const std::string claude =
      R"({"mcpServers":{)"
      R"("quill-mesh":{"url":"https://quillmesh.example/mcp"},)"
      R"("mine":{"url":"https://quillmesh.example/mcp","headers":{"Authorization":"Bearer my-own"}},)"
      R"("ours":{"url":"https://quillmesh.example/mcp","headers":{"Authorization":"Bearer qmh_ours"}},)"
      R"("attached":{"url":"https://quillmesh.example/mcp"}}})";
  EXPECT_EQ(names(ClientKind::ClaudeCode, claude), (Names{"ours", "attached"}));
  // An environment variable named for the token counts as a credential of the user, just like a
  // header. With "mine" out for that reason and no choice recorded yet, nothing is left.
  const std::string codex =
      "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n"
      "[mcp_servers.mine]\nurl = \"https://quillmesh.example/mcp\"\nbearer_token_env_var = \"MY_TOKEN\"\n";
  EXPECT_EQ(names(ClientKind::Codex, codex), Names{});
  const std::string hermes =
      "mcp_servers:\n  quill-mesh:\n    url: https://quillmesh.example/mcp\n    headers:\n"
      "      Authorization: \"Bearer ${MY_TOKEN}\"\n  team:\n    url: https://quillmesh.example/mcp\n";
  EXPECT_EQ(names(ClientKind::Hermes, hermes), Names{"team"});
  // From here on the record names the three tools, and the same texts are searched again: the
  // entries without a credential that bear the product's name appear, and nothing else changes.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude,codex,hermes"})");
  EXPECT_EQ(names(ClientKind::ClaudeCode, claude), (Names{"quill-mesh", "ours", "attached"}));
  EXPECT_EQ(names(ClientKind::Codex, codex), Names{"quill-mesh"});
  EXPECT_EQ(names(ClientKind::Hermes, hermes), Names{"team"}) << "a record never takes the user's credential";
  // Codex's managed block is Quillmesh's, whatever its table holds.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":""})");
  const std::string block =
      "# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n"
      "http_headers = { \"Authorization\" = \"Bearer stale\" }\n# <<< quill-mesh devkit (managed) <<<\n";
  EXPECT_EQ(names(ClientKind::Codex, block), Names{"quill-mesh"});
}

// A missing file is an empty answer to the three readers, which have nothing to report, but an
// error to the planner, which would otherwise seem to have set a header that no file holds.
TEST_F(ConnectedEntries, MissingFilesReadAsNothingButCannotBePlanned) {
  const std::string path = sandbox.path("home/none.toml");
  const auto entries = read_connected_mcp_entries(ClientKind::Grok, path, kServer);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  const ConnectedMcpEntry entry{TomlTableHeader{"[mcp_servers.quill-mesh]"}, "quill-mesh", "global", ClientKind::Grok};
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::Grok, path, entry, "A")), std::optional<std::string>());
  EXPECT_EQ(ok(read_mcp_entry_url(ClientKind::Grok, path, "quill-mesh")), std::optional<std::string>());
  ConfigPlan plan;
  const auto planned = plan_connected_entry_headers(plan, ClientKind::Grok, path, kServer, "A", "b", false);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().reason, "file does not exist");
}

// Within one command a tool file is read from disk once: each reader hands
// the text on to the next, marked as passing the strict check only when it
// did, and a file changed since is read again.
TEST_F(ConnectedEntries, DiskReadersHandTheirTextOnWhileTheFileIsUnchanged) {
  qm::testing::record_issued_bearer("claude", "a");
  // No later line names this object; the reuse under test lasts while it is in scope, so it must
  // be made before the first read.
  const FileTextReuse reuse;
  const std::string with_entry =
      R"({"mcpServers": {"quill-mesh": {"url": "https://quillmesh.example/mcp", "headers": {"Authorization": )"
      R"("Bearer a"}}}})"
      "\n";
  const std::string claude = sandbox.write("home/.claude.json", with_entry);
  const auto entries = read_connected_mcp_entries(ClientKind::ClaudeCode, claude, kServer);
  ASSERT_TRUE(entries && entries->size() == 1);
  const ConnectedMcpEntry entry = entries->front();
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::ClaudeCode, claude, entry, "Authorization")),
            std::optional<std::string>("Bearer a"));
  unsigned marks = 0;
  EXPECT_EQ(take_file_text(claude, &marks), std::optional<std::string>(with_entry));
  // The mark is one bit among possibly several, so it is tested with a mask and not by equality.
  EXPECT_NE(marks & kStrictClientJsonMark, 0U);

  // Replaced after it was read: read again.
  ASSERT_TRUE(read_connected_mcp_entries(ClientKind::ClaudeCode, claude, kServer));
  // The read just above leaves a text of the old content behind for this write to outdate. If the
  // old text were still used, the search below would find the entry that is no longer there.
  ASSERT_TRUE(write_file_atomic(claude, "{\n  \"mcpServers\": {}\n}\n"));
  EXPECT_TRUE(ok(read_connected_mcp_entries(ClientKind::ClaudeCode, claude, kServer)).empty());
  // The locator is from before the change and now leads nowhere, which reads as an absent header
  // and not as an error.
  EXPECT_EQ(ok(inspect_mcp_entry_headers(ClientKind::ClaudeCode, claude, entry, "Authorization")), std::nullopt);

  // A text that fails the check fails it at every read: it is handed on unmarked.
  const std::string broken = R"({"mcpServers": {"quill-mesh": {"url": "https://quillmesh.example/mcp"}},})";
  // The comma before the last brace is what strict JSON forbids; the entry itself is well formed.
  ASSERT_TRUE(write_file_atomic(claude, broken));
  // Two rounds, because the second may get its text from the first. A text handed on must not pass
  // for one that was checked.
  for (int read = 0; read < 2; ++read) {
    EXPECT_FALSE(read_connected_mcp_entries(ClientKind::ClaudeCode, claude, kServer)) << read;
    EXPECT_FALSE(inspect_mcp_entry_headers(ClientKind::ClaudeCode, claude, entry, "Authorization")) << read;
  }
  EXPECT_EQ(take_file_text(claude, &marks), std::optional<std::string>(broken));
  EXPECT_EQ(marks & kStrictClientJsonMark, 0U);

  // A TOML text is handed on too, never marked as JSON that passed.
  const std::string codex =
      sandbox.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n");
  ASSERT_EQ(ok(read_connected_mcp_entries(ClientKind::Codex, codex, kServer)).size(), 1U);
  EXPECT_TRUE(take_file_text(codex, &marks));
  EXPECT_EQ(marks, 0U);
}

TEST_F(ConnectedEntries, AHeaderChangeFollowsIntoEveryConnectedEntry) {
  // Three tables for the three outcomes: the first has no header line and gains one, the second
  // has an old value that is replaced, the third is on another origin and must stay byte for byte.
  const std::string path = sandbox.write("home/.codex/config.toml",
                                         "# mine\n[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n\n"
                                         "[mcp_servers.work]\nurl = \"https://quillmesh.example/mcp\"\nhttp_headers = "
                                         "{ \"X-Quillmesh-Workspace\" = \"old\" }\n\n"
                                         "[mcp_servers.github]\nurl = \"https://api.github.com/mcp\"\n");
  ConfigPlan plan;
  const auto entries =
      plan_connected_entry_headers(plan, ClientKind::Codex, path, kServer, "X-Quillmesh-Workspace", "acme", false);
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_EQ(entries->size(), 2u);
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "set workspace header");
  // The new line goes to the end of its table, right before the next table header, which puts it
  // after the blank line. The comment at the top and the other blank lines survive.
  EXPECT_EQ(*plan.changes[0].after,
            "# mine\n[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n\n"
            "http_headers = { \"X-Quillmesh-Workspace\" = \"acme\" }\n"
            "[mcp_servers.work]\nurl = \"https://quillmesh.example/mcp\"\nhttp_headers = { \"X-Quillmesh-Workspace\" = "
            "\"acme\" }\n\n"
            "[mcp_servers.github]\nurl = \"https://api.github.com/mcp\"\n");
  // Clearing follows too, and the plan drops the change once the file is back.
  ASSERT_TRUE(plan_connected_entry_headers(plan, ClientKind::Codex, path, kServer, "X-Quillmesh-Workspace",
                                           std::nullopt, false));
  ASSERT_EQ(plan.changes.size(), 1u);
  EXPECT_EQ(plan.changes[0].label, "clear workspace header");
  // Planning writes nothing, so this reads the original file.
  EXPECT_EQ(ok(read_mcp_entry_url(ClientKind::Codex, path, "work")),
            std::optional<std::string>("https://quillmesh.example/mcp"));
}

// The entries a header plan found are kept beside the text it leaves, for
// JSON files only, and hold only for that text: they equal a fresh search of
// it, another server or kind gets nothing, and any later edit drops them.
TEST_F(ConnectedEntries, EntriesFoundForAHeaderPlanStayOnlyWithTheirText) {
  const std::string path = sandbox.write(
      "home/.claude.json",
      R"({"mcpServers": {"quill-mesh": {"type": "http", "url": "https://quillmesh.example/mcp"}, "docs": )"
      R"({"url": "https://docs.example/mcp"}}, "projects": {"/p": {"mcpServers": {"w": {"url": )"
      R"("https://quillmesh.example/other"}}}}})"
      "\n");
  ConfigPlan plan;
  ASSERT_TRUE(plan_connected_entry_headers(plan, ClientKind::ClaudeCode, path, kServer, "X-Quillmesh-Workspace", "acme",
                                           false));
  ASSERT_EQ(plan.changes.size(), 1u);
  PlannedFileChange& change = plan.changes[0];
  const std::vector<ConnectedMcpEntry>* kept =
      known_connected_mcp_entries(change, PlannedText::after, ClientKind::ClaudeCode, kServer);
  ASSERT_NE(kept, nullptr);
  // Comparing with a fresh search of the planned text is the real condition: a kept list that
  // differed from it would be worse than none. Of the three entries "docs" is on another origin,
  // which leaves two.
  EXPECT_EQ(*kept, ok(find(ClientKind::ClaudeCode, *change.after)));
  EXPECT_EQ(kept->size(), 2u);
  // Same origin, another path: the same search.
  EXPECT_NE(known_connected_mcp_entries(change, PlannedText::after, ClientKind::ClaudeCode,
                                        "https://QUILLMESH.example:443/x"),
            nullptr);
  EXPECT_EQ(known_connected_mcp_entries(change, PlannedText::after, ClientKind::ClaudeCode, "https://other.example"),
            nullptr);
  EXPECT_EQ(known_connected_mcp_entries(change, PlannedText::after, ClientKind::OpenCode, kServer), nullptr);
  // The list belongs to the text after the change. The text before it was searched too, but asking
  // for that side gives nothing.
  EXPECT_EQ(known_connected_mcp_entries(change, PlannedText::before, ClientKind::ClaudeCode, kServer), nullptr);

  // Each way the plan edits the text drops what was kept.
  const auto kept_after = [&] {
    return !plan.changes.empty() &&
           known_connected_mcp_entries(plan.changes[0], PlannedText::after, ClientKind::ClaudeCode, kServer) != nullptr;
  };
  // The edits below are made on copies, so each starts from a plan that still has its kept
  // entries.
  ConfigPlan spliced = plan;
  ASSERT_TRUE(kept_after());
  // This entry is not a connected one, and a new header on it would not change the list. The edit
  // drops the list all the same, because the text is no longer the one that was searched.
  const std::vector<std::string> docs{"mcpServers", "docs"};
  ASSERT_TRUE(
      plan_json_entry_header(spliced, ClientKind::ClaudeCode, path, docs, "X-Quillmesh-Workspace", "acme", false));
  EXPECT_EQ(known_connected_mcp_entries(spliced.changes[0], PlannedText::after, ClientKind::ClaudeCode, kServer),
            nullptr);
  ConfigPlan rewritten = plan;
  std::string whole = *rewritten.changes[0].after;
  // The replaced part, scheme and host, is 20 characters long. Afterwards "docs" is on the
  // server's origin, so a list kept across this edit would be one entry short.
  whole.replace(whole.find("https://docs.example"), 20, "https://quillmesh.example");
  ASSERT_TRUE(plan_file_edit(rewritten, path, whole, "edit", false));
  EXPECT_EQ(known_connected_mcp_entries(rewritten.changes[0], PlannedText::after, ClientKind::ClaudeCode, kServer),
            nullptr);
  // A plan of a TOML file keeps nothing: its header edits may add tables.
  const std::string codex =
      sandbox.write("home/.codex/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://quillmesh.example/mcp\"\n");
  ConfigPlan toml;
  ASSERT_TRUE(
      plan_connected_entry_headers(toml, ClientKind::Codex, codex, kServer, "X-Quillmesh-Workspace", "acme", false));
  ASSERT_EQ(toml.changes.size(), 1u);
  EXPECT_EQ(known_connected_mcp_entries(toml.changes[0], PlannedText::after, ClientKind::Codex, kServer), nullptr);
}

// Where the object holding the entries lies is kept beside the planned text
// and moved with each header edit: the edits give the bytes of edits that
// walk the text afresh every time, and whatever changes the text otherwise
// drops it, so a later edit never lands where the object used to be.
TEST_F(ConnectedEntries, WhereTheEntriesLieIsKeptOnlyForTheTextItWasFoundIn) {
  struct Case {
    const char* name;
    ClientKind kind;
    const char* file;
    std::string text;
    // The key path of the object that holds the global entries, used at the end of each round to
    // offer false positions under a real path.
    std::vector<std::string> container;
  };
  // Members before the entries, so that a kept place that went stale points
  // into them; a repeated container name, of which the last one counts.
  const std::string lead = R"("history": [{"display": "a {\"quoted\"} [x]"}], )";
  // The braces and brackets inside the quoted history text would mislead a scan that counted them
  // without regard to strings. The first case also repeats "mcpServers" after the projects, so the
  // position kept must be that of the second occurrence, where "old" does not exist.
  const std::vector<Case> cases = {
      {"claude code",
       ClientKind::ClaudeCode,
       "home/.claude.json",
       "{" + lead + R"("mcpServers": {"old": {"url": "https://quillmesh.example/a"}}, "projects": {"/p": )" +
           R"({"mcpServers": {"w": {"url": "https://quillmesh.example/other"}}}}, "mcpServers": {"quill-mesh": )" +
           R"({"type": "http", "url": "https://quillmesh.example/mcp"}, "docs": {"url": "https://docs.example"}, )" +
           R"("second": {"url": "https://quillmesh.example/2", "headers": {"X-Quillmesh-Workspace": "old"}}}})" + "\n",
       {"mcpServers"}},
      {"opencode",
       ClientKind::OpenCode,
       "home/opencode.json",
       "{" + lead + R"("mcp": {"quill-mesh": {"type": "remote", "url": "https://quillmesh.example/mcp"}, )" +
           R"("b": {"type": "remote", "url": "https://quillmesh.example/b"}}})",
       {"mcp"}},
      {"openclaw",
       ClientKind::OpenClaw,
       "home/openclaw.json",
       "{" + lead + R"("mcp": {"servers": {"quill-mesh": {"url": "https://quillmesh.example/mcp"}, )" +
           R"("b": {"url": "https://quillmesh.example/b"}}}})",
       {"mcp", "servers"}},
  };
  // A fresh walk of the planned text finds the object where the kept place
  // says: the object holding the last entry edited.
  const auto kept_matches = [](const PlannedFileChange& change) {
    // The position is checked under the key path stored with it, not a fixed one, because edits to
    // a project entry move on to another object. Returning an assertion result lets a mismatch
    // print both pairs of offsets.
    const JsonObjectFinding* kept = known_json_object(change);
    if (kept == nullptr) return ::testing::AssertionFailure() << "nothing kept";
    const auto fresh = find_json_object(*change.after, kept->key_path);
    if (!fresh || !*fresh) return ::testing::AssertionFailure() << "no object in the planned text";
    if (!(kept->span == **fresh)) {
      return ::testing::AssertionFailure() << "kept " << kept->span.open << ".." << kept->span.end << ", found "
                                           << (*fresh)->open << ".." << (*fresh)->end;
    }
    return ::testing::AssertionSuccess();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = sandbox.write(c.file, c.text);
    ConfigPlan plan;
    const auto entries = ok(plan_connected_entry_headers(plan, c.kind, path, kServer, "X-Quillmesh-Workspace",
                                                         "a longer workspace", false));
    ASSERT_GE(entries.size(), 2u);
    ASSERT_EQ(plan.changes.size(), 1u);
    // The new value is longer than "old" and other entries gain a header, so the end of the object
    // has moved since it was found. A position that had not been adjusted fails here.
    EXPECT_TRUE(kept_matches(plan.changes[0]));
    // The entries kept beside the text keep the place with them.
    EXPECT_NE(known_connected_mcp_entries(plan.changes[0], PlannedText::after, c.kind, kServer), nullptr);

    // The same edits, each walking the text afresh, give the same bytes.
    ConfigPlan walked;
    // Builds the reference result. Clearing after_found before each entry takes away what the last
    // edit kept, so each edit has to search the text again, and passing one entry at a time keeps
    // a call from reusing a position internally.
    const auto walk_each = [&](std::string_view header, std::optional<std::string_view> value, bool secret) {
      for (const ConnectedMcpEntry& entry : entries) {
        for (PlannedFileChange& change : walked.changes) change.after_found.reset();
        if (!plan_connected_entry_headers(walked, c.kind, path, std::vector<ConnectedMcpEntry>{entry}, header, value,
                                          secret)) {
          return false;
        }
      }
      return walked.changes.size() == 1;
    };
    ASSERT_TRUE(walk_each("X-Quillmesh-Workspace", "a longer workspace", false));
    EXPECT_EQ(*walked.changes[0].after, *plan.changes[0].after);

    // Edits that grow and shrink the entries move the kept end with them.
    const std::vector<std::optional<std::string>> bearers = {"Bearer " + std::string(300, 't'), "B", std::nullopt};
    // The values are 307 characters, then one, then a removal, so the text grows and then shrinks
    // twice. The entries found at the start stay usable, since their locators are key paths and
    // not offsets.
    for (const std::optional<std::string>& bearer : bearers) {
      ASSERT_TRUE(plan_connected_entry_headers(plan, c.kind, path, entries, "Authorization", bearer, true));
      ASSERT_EQ(plan.changes.size(), 1u);
      EXPECT_TRUE(kept_matches(plan.changes[0]));
      // The reference plan must go through the same steps in the same order, or the comparison of
      // bytes below would mean nothing.
      ASSERT_TRUE(walk_each("Authorization", bearer, true));
      EXPECT_EQ(*walked.changes[0].after, *plan.changes[0].after);
    }

    // A whole new text (here with more before the entries) drops the kept
    // place, and the next edit lands in the object where it now lies.
    std::string moved = *plan.changes[0].after;
    // The inserted member is 108 bytes long: 8 up to the opening quote of its value, 97 letters,
    // and 3 for the closing quote, comma and space. Each offset after the first brace is off by
    // that much, so a position left over from before would point into other members.
    moved.insert(moved.find('{') + 1, R"("pad": ")" + std::string(97, 'p') + R"(", )");
    ASSERT_TRUE(plan_file_edit(plan, path, moved, "edit", false));
    ASSERT_EQ(plan.changes.size(), 1u);
    EXPECT_EQ(known_json_object(plan.changes[0]), nullptr);
    // With nothing kept, this edit has to find the object by its key path, and doing so stores a
    // position again, which the last check of this step confirms.
    ASSERT_TRUE(plan_connected_entry_headers(plan, c.kind, path, entries, "X-Quillmesh-Workspace", "w", false));
    // The reference plan gets the same new text, so that both start the last header edit from
    // equal bytes.
    ASSERT_TRUE(plan_file_edit(walked, path, moved, "edit", false));
    ASSERT_TRUE(walk_each("X-Quillmesh-Workspace", "w", false));
    EXPECT_EQ(*walked.changes[0].after, *plan.changes[0].after);
    EXPECT_TRUE(kept_matches(plan.changes[0]));

    // A place that does not frame an object in the text is not taken.
    PlannedFileChange stale = plan.changes[0];
    ASSERT_NE(known_json_object(stale), nullptr);
    // Copied by value, because the calls below replace what the pointer refers to.
    const JsonSpan span = known_json_object(stale)->span;
    // Three offers that must be refused: a start one past the opening brace, an end one past the
    // text, and a correct span under an empty key path. A refused offer leaves nothing behind, not
    // even the good position that was there before.
    keep_json_object(stale, c.container, JsonSpan{span.open + 1, span.end});
    EXPECT_EQ(known_json_object(stale), nullptr);
    keep_json_object(stale, c.container, JsonSpan{span.open, stale.after->size() + 1});
    EXPECT_EQ(known_json_object(stale), nullptr);
    keep_json_object(stale, {}, span);
    EXPECT_EQ(known_json_object(stale), nullptr);
  }
}

TEST_F(ConnectedEntries, EntryUrlsReadThroughQuotesAndComments) {
  const std::string codex = sandbox.write("home/.codex/config.toml", "[mcp_servers.q]\nurl = 'https://h/mcp'  # c\n");
  EXPECT_EQ(ok(read_mcp_entry_url(ClientKind::Codex, codex, "q")), std::optional<std::string>("https://h/mcp"));
  // The url line is valid, but the entry is read as a whole: a header value of the wrong type
  // makes the table unusable and the error names that key.
  const std::string bad = sandbox.write("home/.codex/bad.toml", "[mcp_servers.q]\nhttp_headers = 5\nurl = 'u'\n");
  const auto refused = read_mcp_entry_url(ClientKind::Codex, bad, "q");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, "http_headers is not an inline table");
  // In a single-quoted YAML scalar a doubled apostrophe stands for one, and backslashes have no
  // meaning.
  const std::string hermes =
      sandbox.write("home/.hermes/config.yaml", "mcp_servers:\n  q:\n    url: 'https://h/it''s'\n");
  EXPECT_EQ(ok(read_mcp_entry_url(ClientKind::Hermes, hermes, "q")), std::optional<std::string>("https://h/it's"));
  const std::string opencode =
      sandbox.write("home/opencode.json", R"({"mcp": {"q": {"type": "remote", "url": "https://h"}}})");
  EXPECT_EQ(ok(read_mcp_entry_url(ClientKind::OpenCode, opencode, "q")), std::optional<std::string>("https://h"));
}

TEST_F(ConnectedEntries, ScalarsAndTablesAreReadByTheirFormatsRules) {
  // TOML: a header spelled with spaces and a comment is a table; one inside
  // a multi-line string is text.
  const std::string toml =
      "notes = \"\"\"\n[mcp_servers.pasted]\nurl = \"https://quillmesh.example/mcp\"\n\"\"\"\n"
      "[ mcp_servers . \"spaced\" ] # mine\n"
      "url = \"https://quill\\u006desh.example/mcp\"\n";
  // One name proves both points: the header pasted into the string is not taken for a table, and
  // the spaced header is, under its decoded name. The escape in its URL stands for the letter m,
  // so the host matches only after decoding.
  const auto tables = find(ClientKind::Codex, toml);
  ASSERT_TRUE(tables) << tables.error().to_string();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, "spaced");
  // YAML: escapes of double-quoted scalars are decoded, and an apostrophe in
  // a plain scalar does not swallow the comment after it.
  const std::string yaml =
      "mcp_servers:\n"
      "  escaped:\n"
      "    url: \"https:\\/\\/quillmesh.example\\x2fmcp\"\n"
      "  plain:\n"
      "    url: https://quillmesh.example/it's # it's ours\n"
      "  \"quoted\\u0021\":\n"
      "    url: 'https://quillmesh.example/'\n";
  // The three URLs differ in path alone, which the origin ignores, so each entry is found if its
  // scalar is decoded correctly. In "plain" the comment starts at the hash sign after a space, and
  // the escape in the last key gives an exclamation mark.
  const auto entries = find(ClientKind::Hermes, yaml);
  ASSERT_TRUE(entries) << entries.error().to_string();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"escaped", "plain", "quoted!"}));
}

}  // namespace
}  // namespace qm
