/*
 * Exercises the small helpers behind the client commands: directory walks, name and id filters,
 * case folding, error-line extraction and the JSON rows of a setup run. Many of them are iterators
 * without a class: the caller owns a cursor or a DirectoryListing, passes it to each call and
 * stops at an empty optional or a null pointer. The tests therefore start a cursor at 0 and reset
 * it before searching the same input again. Tests that touch files use a sandbox fixture.
 */
#include "core/clients/command_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/agents/room_sessions.hpp"
#include "core/base/casefold.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

json::Value J(std::string_view text) { return json::parse(text).value(); }

// Object keys decide, at whatever depth the cases nest them, and the value under the key may be
// null. The match is exact: "linear" as a value, "linear-mcp" and "GitHub" do not count.
TEST(CommandHelpers, LinearOrGithubKeys) {
  EXPECT_TRUE(config_mentions_linear_or_github(J(R"({"mcpServers":{"github":{"url":"x"}}})")));
  EXPECT_FALSE(config_mentions_linear_or_github(J(R"([{"name":"linear"}])")));
  EXPECT_TRUE(config_mentions_linear_or_github(J(R"([1,{"linear":null}])")));
  EXPECT_FALSE(config_mentions_linear_or_github(J(R"({"linear-mcp":{},"GitHub":1})")));
}

class CommandHelpersFiles : public qm::testing::SandboxTest {};

TEST_F(CommandHelpersFiles, DirectoriesBottomUp) {
  std::filesystem::create_directories(sandbox.path("a/b/c"));
  std::filesystem::create_directories(sandbox.path("elsewhere/d"));
  // The link sits inside the walked tree but leads to a directory outside it. Neither the link nor
  // "elsewhere/d" may appear in the result, so the walk must not follow links.
  std::filesystem::create_directory_symlink(sandbox.path("elsewhere"), sandbox.path("a/l"));
  sandbox.write("a/b/file", "x");
  std::vector<std::string> out;
  collect_directories_bottom_up(sandbox.path("a"), out);
  // A directory comes after the ones inside it, the order needed to remove them one by one, and
  // the plain file in a/b is not listed.
  EXPECT_EQ(out, (std::vector<std::string>{sandbox.path("a/b/c"), sandbox.path("a/b"), sandbox.path("a")}));
  out.clear();
  // A root that is not a directory is still reported, as the single element.
  collect_directories_bottom_up(sandbox.path("a/b/file"), out);
  EXPECT_EQ(out, std::vector<std::string>{sandbox.path("a/b/file")});
}

TEST_F(CommandHelpersFiles, ProvenanceStems) {
  for (const char* name : {"x.codex.provenance", ".codex.provenance", "x.codex.provenance.bak", "y.txt"}) {
    sandbox.write(std::string("p/") + name, "");
  }
  DirectoryListing listing(sandbox.path("p"));
  // A set, because directory order is unspecified. The name ".codex.provenance" gives an empty
  // stem, which is a real result; the loop ends on an empty optional, not on an empty string.
  std::set<std::string> stems;
  while (auto stem = next_codex_provenance_stem(listing)) stems.insert(*stem);
  EXPECT_EQ(stems, (std::set<std::string>{"x", ""}));
}

TEST_F(CommandHelpersFiles, PendingRevocationFiles) {
  // Of the six names in this directory one passes: an empty id, an id with a dot, a name without
  // the prefix, a symbolic link and a directory are each skipped, even where the name alone would
  // fit.
  sandbox.write("r/pending-revoke-fam_1.json", "{}");
  sandbox.write("r/pending-revoke-.json", "{}");
  sandbox.write("r/pending-revoke-a.b.json", "{}");
  sandbox.write("r/target.json", "{}");
  std::filesystem::create_symlink(sandbox.path("r/target.json"), sandbox.path("r/pending-revoke-link.json"));
  std::filesystem::create_directories(sandbox.path("r/pending-revoke-dir.json"));
  DirectoryListing listing(sandbox.path("r"));
  std::vector<PendingRevocationEntry> found;
  while (auto e = next_pending_revocation_file(listing)) found.push_back(*e);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].family_id, "fam_1");
  EXPECT_EQ(found[0].path, sandbox.path("r/pending-revoke-fam_1.json"));
}

TEST(CommandHelpers, WorkspaceEntries) {
  // The first two entries fail on their id (129 characters, then a slash) and "w2" fails for lack
  // of a name. The raw string hands the escapes to the JSON parser, so the names hold real control
  // characters: the tab comes out as a space, those at either end are dropped.
  const auto values = J(R"([
    {"id":")" + std::string(129, 'a') +
                        R"(","slug":"s","name":"n"},
    {"id":"a/b","slug":"s","name":"n"},
    {"id":"w1","slug":"team.one","name":"Team\tOne \u0085"},
    {"id":"w2","slug":"s2"},
    {"id":"w3","slug":"s3","name":"\u009fX\u007f"}
  ])")
                          .as_array();
  std::size_t cursor = 0;
  std::vector<WorkspaceEntry> found;
  while (auto e = collect_workspace_entries(values, cursor)) found.push_back(*e);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (WorkspaceEntry{"w1", "team.one", "Team One"}));
  EXPECT_EQ(found[1].name, "X");
}

TEST(CommandHelpers, BoundRoomIds) {
  auto binding = [](const char* room, const char* label, std::optional<std::string> created,
                    std::optional<std::string> joined, std::optional<std::string> last) {
    RoomSessionBinding b;
    b.room_id = room;
    b.runtime_label = label;
    b.created_session_id = std::move(created);
    b.joined_session_id = std::move(joined);
    b.last_interaction_session_id = std::move(last);
    return b;
  };
  // The runtime label and the session must both match. r1 has the session under another label and
  // r3 the label with other sessions; r2 matches through its last interaction and r4 through its
  // creation.
  const std::vector<RoomSessionBinding> bindings = {
      binding("r1", "codex", "s", std::nullopt, std::nullopt),
      binding("r2", "claude-code", std::nullopt, std::nullopt, "s"),
      binding("r3", "claude-code", "other", "x", std::nullopt),
      binding("r4", "claude-code", "s", std::nullopt, std::nullopt),
  };
  std::size_t cursor = 0;
  std::vector<std::string> rooms;
  while (auto r = next_bound_room_id(std::span<const RoomSessionBinding>(bindings), "claude-code", "s", cursor))
    rooms.push_back(*r);
  EXPECT_EQ(rooms, (std::vector<std::string>{"r2", "r4"}));
}

TEST(CommandHelpers, TrayPidsOnLinuxCompareTheExecutable) {
  // This process's own command line before the first NUL is its executable path.
  const std::string self = std::to_string(::getpid());
  std::string cmdline;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::getline(in, cmdline, '\0');
  }
  // Tokens that are not whole numbers, "abc" and "12x", are passed over. 999999999 is numeric but
  // above the largest process id Linux hands out, so the search goes on to this process.
  const std::string output = "  abc 12x\n999999999 " + self + "\n";
  std::size_t cursor = 0;
  EXPECT_EQ(next_tray_pid(output, cursor, "linux", cmdline), self);
  // The call before moved the cursor past the pid. Without the reset the next search would find
  // nothing whatever path it compared, and the test would prove nothing.
  cursor = 0;
  EXPECT_EQ(next_tray_pid(output, cursor, "linux", cmdline + "-old"), std::nullopt);
  cursor = 0;
  EXPECT_EQ(next_tray_pid(output, cursor, "linux", ""), std::nullopt);
}

TEST(CommandHelpers, FoldersByName) {
  // The list mixes in a bare number and an object without a folder_id. A null name is searched for
  // as "None" and the number 12 as "12", so names that are not strings are compared by a text
  // form.
  const auto folders =
      J(R"([1,{"name":"Notes","folder_id":"a"},{"name":null,"folder_id":"b"},{"name":"notes","folder_id":"c"},{"name":12}])")
          .as_array();
  std::size_t cursor = 0;
  // The caller folds the wanted name once and the helper folds the stored ones: "NOTES" finds both
  // "Notes" and "notes", in list order.
  const auto key = casefold_name("NOTES");
  const json::Value* first = find_folder_by_name(folders, key, cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->find("folder_id")->as_string(), "a");
  const json::Value* second = find_folder_by_name(folders, key, cursor);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->find("folder_id")->as_string(), "c");
  EXPECT_EQ(find_folder_by_name(folders, key, cursor), nullptr);
  cursor = 0;
  EXPECT_EQ(find_folder_by_name(folders, casefold_name("None"), cursor)->find("folder_id")->as_string(), "b");
  cursor = 0;
  EXPECT_NE(find_folder_by_name(folders, "12", cursor), nullptr);
}

TEST(CommandHelpers, Casefold) {
  // The literal is split because a hex escape takes every hex digit after it: a following "e"
  // would become part of the escape. Both sharp s letters fold to "ss", so the result can be
  // longer than the name.
  EXPECT_EQ(casefold_name("Stra\xC3\x9F"
                          "e"),
            "strasse");
  EXPECT_EQ(casefold_name("STRA\xE1\xBA\x9E"
                          "E"),
            "strasse");
  EXPECT_EQ(casefold_name("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(casefold_name("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(casefold_name("\xC2\xB5"), "\xC2\xB5");  // below U+00C0 stays
}

TEST(CommandHelpers, FirstErrorLine) {
  // The result starts at "error:" and loses surrounding blanks and the carriage return, and the
  // first matching line wins. The colon must follow directly, so "errors:" is no match.
  EXPECT_EQ(first_error_line("warning: x\n  error: failed to fetch  \r\nerror: later\n"), "error: failed to fetch");
  EXPECT_EQ(first_error_line("errors: none"), std::nullopt);
  EXPECT_EQ(first_error_line("fatal error: boom"), "error: boom");
}

TEST(CommandHelpers, SetupJsonRows) {
  const std::vector<std::string> clients = {"claude", "codex"};
  auto inspect = [](const std::string& client) {
    ClientSurfaceReport r;
    r.client = client;
    if (client == "claude") {
      r.mcp_entry_url = "https://q.example/mcp";
      r.guidance_block = r.builtin_skill = true;
      r.detection_evidence = {"path"};
    }
    return r;
  };
  const std::vector<std::string> changed = {"codex"};
  // "changed" comes from the list, not from the state: codex is not detected yet reported as
  // changed. It has no credential status, so that key is left out rather than written as null.
  const auto rows =
      setup_tool_results_json(clients, inspect, "https://q.example/mcp", changed, {{"claude", "provisioned"}});
  EXPECT_EQ(json::write_compact(json::Value(rows)),
            R"([{"tool":"claude","state":"configured","changed":false,"credential":"provisioned"},)"
            R"({"tool":"codex","state":"not_detected","changed":true}])");
  // A path may hold bytes that are not UTF-8, which JSON cannot carry; the byte is written as the
  // replacement character. A missing tool, unlike a missing credential, is written as null.
  const std::vector<SetupPlanAction> actions = {{"/p/\xFF", "d", "write", "client", std::nullopt},
                                                {"/m", "m", "move", "migration", "codex"}};
  EXPECT_EQ(
      json::write_compact(json::Value(setup_actions_json(actions))),
      "[{\"action\":\"write\",\"scope\":\"client\",\"tool\":null,\"path\":\"/p/\xEF\xBF\xBD\",\"description\":\"d\"},"
      "{\"action\":\"move\",\"scope\":\"migration\",\"tool\":\"codex\",\"path\":\"/m\",\"description\":\"m\"}]");
  std::size_t cursor = 0;
  EXPECT_EQ(next_migration_action(actions, cursor)->path, "/m");
  EXPECT_EQ(next_migration_action(actions, cursor), std::nullopt);
  EXPECT_EQ(skills_to_json_values(J(R"([{"a": 1}, "x"])").as_array()),
            (std::vector<std::string>{R"({"a":1})", R"("x")"}));
}

TEST(ClientSetupState, StateTable) {
  struct Case {
    const char* name;
    ClientSurfaceReport report;
    const char* expected_url;
    const char* state;
    std::optional<std::string> detail;
  };
  auto report = [](std::optional<std::string> url, bool guidance, bool skill, bool manual, bool detected) {
    ClientSurfaceReport r;
    r.client = "codex";
    r.mcp_entry_url = std::move(url);
    r.guidance_block = guidance;
    r.builtin_skill = skill;
    r.manual_mcp_table = manual;
    if (detected) r.detection_evidence = {"path"};
    return r;
  };
  const std::string gone = unsupported_client_message("codex");
  ClientSurfaceReport broken = report(std::nullopt, false, false, false, false);
  broken.parse_error = std::make_pair(std::string("/h/.codex/config.toml"), std::string("bad key"));
  // In manual_table_only a table the user wrote is enough to leave not_detected: the three missing
  // parts are joined with semicolons and the message about the absent program comes last.
  const Case cases[] = {
      {"conflict_even_undetected", broken, "", "conflict",
       std::string("the client configuration /h/.codex/config.toml cannot be parsed: bad key")},
      {"not_detected", report(std::nullopt, false, false, false, false), "", "not_detected", std::nullopt},
      {"available", report(std::string(""), false, false, false, true), "", "available", std::nullopt},
      {"manual_table_only", report(std::nullopt, false, false, true, false), "", "repairable",
       "the MCP entry is missing; the managed guidance block is missing; the built-in skill is missing; " + gone},
      {"other_origin", report("https://a/mcp", true, true, false, true), "https://b/mcp", "repairable",
       std::string("the MCP entry points at another origin")},
      {"no_session_any_url", report("https://a/mcp", true, true, false, true), "", "configured", std::nullopt},
      {"program_gone", report("https://a/mcp", true, true, false, false), "https://a/mcp", "configured", gone},
  };
  for (const auto& c : cases) {
    const auto s = client_setup_state(c.report, c.expected_url);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.detail, c.detail) << c.name;
  }
  EXPECT_EQ(gone,
            "the Codex executable was not found on this machine; the Quillmesh configuration is kept until you "
            "deselect the tool");
}

}  // namespace
}  // namespace qm
