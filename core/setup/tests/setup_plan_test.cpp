/*
 * Checks the plan that setup shows before it changes anything: its rows, conflicts, warnings,
 * planned file texts and identifying digest. The fixture builds a home with fake programs and a
 * connected session, a test adds configuration files, and the built plan is compared with paths
 * under that home. Several tests commit a plan and build another, so the second sees what the
 * first wrote and which tools were recorded as chosen. Others cover the digest by itself, and a
 * second fixture adds an installation record for the PATH link, the shell profile and owner
 * migration.
 */
#include "core/setup/setup_plan.hpp"
#include "core/setup/setup_apply.hpp"
#include "core/setup/tool_removal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include <algorithm>
#include <array>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "core/agents/wake_hooks.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/skills/skill_provenance.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

// Address of the connected environment. An entry at another address, with a bearer nobody
// recorded, stands for the user's own.
constexpr const char* kUrl = "https://mesh.example/mcp";

// A home with fake `claude` and `codex` programs on PATH, nothing else of
// the machine visible, and a connected manifest unless a test removes it.
class SetupPlanTest : public testing::SandboxTest {
 protected:
  // Every variable cleared here could point the code at real files or programs of the machine
  // running the tests. Clearing them makes the default places under the sandbox home the ones in
  // use, which the expected paths in the tests assume.
  void SetUp() override {
    for (const char* name :
         {"QM_CLAUDE_CLI", "QM_GROK_CLI", "CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
          "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH", "QM_LOCAL_BIN", "SHELL", "APPIMAGE", "QM_TRAY_OPT_DIR"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("PATH", sandbox.path("bin"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system"));
    for (const char* tool : {"claude", "codex"}) {
      const std::string path = sandbox.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    connect(kUrl, "ws-one");
  }

  // Writes the manifest and the session as a pair with the same address. Calling it again moves
  // the machine to another server, or brings back a connection whose files a test has deleted.
  void connect(const std::string& url, const std::string& workspace) {
    json::Object manifest;
    manifest.push_back("url", url);
    manifest.push_back("workspace", workspace);
    sandbox.write("state/manifest.json", json::write_compact(json::Value(manifest)));
    // A session that is still valid, as `setup apply` needs.
    json::Object session;
    session.push_back("url", url);
    session.push_back("access_token", "qma_t");
    // One hour ahead of the present, so the session does not run out while a test is running.
    session.push_back("expires_at", json::Value(json::Number{std::to_string(std::time(nullptr) + 3600)}));
    sandbox.write("state/oauth.json", json::write_compact(json::Value(session)));
  }

  // An empty list is the choice "none": a plan for it removes whatever Quillmesh set up in the
  // tools.
  static SetupOptions select(std::vector<std::string> clients) { return SetupOptions{.clients = std::move(clients)}; }

  // Applies the plan's file edits, as `setup apply` would.
  // Commits the plan's files and records its tools as the choice, as `setup apply` does.
  static void apply(const SetupPlan& plan) {
    ASSERT_TRUE(commit_planned_file_changes(plan.file_changes.changes).has_value());
    // Later plans depend on this record as well as on the files: files that Quillmesh wrote count
    // as a tool's setup when the tool was chosen, and not when it was only written into.
    ASSERT_TRUE(record_client_choice(plan.clients).has_value());
  }

  // Returns the first row for the path, or null when the plan has none. The pointer goes into the
  // plan, so the plan must outlive it.
  static const PlanChange* find_change(const SetupPlan& plan, const std::string& path) {
    auto it =
        std::find_if(plan.changes.begin(), plan.changes.end(), [&](const PlanChange& c) { return c.path == path; });
    return it == plan.changes.end() ? nullptr : &*it;
  }
};

// `setup apply` refuses without a valid session, so the plan cannot offer it
// even when it removes every tool; with the session it can.
TEST_F(SetupPlanTest, NoneWithoutSessionCannotApplyAndPlansNothing) {
  ::unlink(sandbox.path("state/manifest.json").c_str());
  ::unlink(sandbox.path("state/oauth.json").c_str());
  const SetupPlan plan = build_setup_plan(select({}));
  EXPECT_TRUE(plan.clients.empty());
  EXPECT_FALSE(plan.can_apply);
  EXPECT_TRUE(plan.conflicts.empty());
  // The tool of a row is optional. Rows about the toolkit itself have none and may appear here;
  // what must not appear is a row that belongs to a tool.
  EXPECT_TRUE(std::none_of(plan.changes.begin(), plan.changes.end(), [](const PlanChange& c) { return c.tool; }));
  // The id is a SHA-256 written in hex: 32 bytes give 64 characters.
  EXPECT_EQ(plan.plan_id.size(), 64U);
  EXPECT_TRUE(setup_plan_text(plan).starts_with("Quillmesh setup plan\n  clients: none\n  can apply: false\n"));
  EXPECT_NE(std::find(plan.warnings.begin(), plan.warnings.end(),
                      "no environment session is connected; run 'quillmesh login' before setup apply"),
            plan.warnings.end());

  connect(kUrl, "ws-one");
  // The selection is the same as before, so the restored connection alone turns the answer to
  // true.
  EXPECT_TRUE(build_setup_plan(select({})).can_apply);
}

// Only the manifest is deleted and the session file stays, which already counts as not connected.
// The tool is installed, but with no address to write into its configuration the plan has no file
// edits.
TEST_F(SetupPlanTest, SelectedToolWithoutSessionWarnsAndCannotApply) {
  ::unlink(sandbox.path("state/manifest.json").c_str());
  const SetupPlan plan = build_setup_plan(select({"claude"}));
  EXPECT_FALSE(plan.can_apply);
  EXPECT_TRUE(plan.file_changes.empty());
  EXPECT_NE(std::find(plan.warnings.begin(), plan.warnings.end(),
                      "no environment session is connected; run 'quillmesh login' before setup apply"),
            plan.warnings.end());
}

// A missing program is a conflict of that tool, placed at the configuration file it would have
// had. It blocks the whole apply, yet the other selected tool keeps its rows so the user sees the
// full plan.
TEST_F(SetupPlanTest, SelectedToolNotInstalledIsAConflict) {
  const SetupPlan plan = build_setup_plan(select({"grok", "claude"}));
  EXPECT_EQ(plan.clients, (std::vector<std::string>{"grok", "claude"}));
  EXPECT_EQ(plan.not_detected, std::vector<std::string>{"grok"});
  ASSERT_EQ(plan.conflicts.size(), 1U);
  EXPECT_EQ(plan.conflicts[0].tool, "grok");
  EXPECT_EQ(plan.conflicts[0].path, sandbox.home() + "/.grok/config.toml");
  EXPECT_EQ(plan.conflicts[0].reason, "Grok is not installed on this machine; install Grok, then run setup plan again");
  EXPECT_FALSE(plan.can_apply);
  // The installed tool is still planned.
  EXPECT_NE(find_change(plan, sandbox.home() + "/.claude.json"), nullptr);
}

// What a skills sync wrote into a tool nobody chose does not make it
// installed: the plan refuses it as it refuses a tool with no files at all.
TEST_F(SetupPlanTest, FilesQuillmeshWroteIntoAToolNobodyChoseDoNotMakeItInstalled) {
  // With only claude on record as chosen, the guidance block and the skill written next for grok
  // are files in a tool that nobody chose.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude"}));
  sandbox.write("home/.grok/AGENTS.md",
                std::string(kGuidanceBlockStart) + "\nx\n" + std::string(kGuidanceBlockEnd) + "\n");
  sandbox.write("home/.grok/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n");
  SetupPlan plan = build_setup_plan(select({"grok", "claude"}));
  EXPECT_EQ(plan.not_detected, std::vector<std::string>{"grok"});
  // The separate query must agree with the plan's not_detected in both halves of this test, or the
  // two would give different answers about the same tool.
  EXPECT_EQ(listed_tools_not_installed(std::vector<std::string>{"grok", "claude"}), std::vector<std::string>{"grok"});
  // Chosen, the same files are its setup, kept while its program is away.
  ASSERT_TRUE(record_client_choice(std::vector<std::string>{"claude", "grok"}));
  plan = build_setup_plan(select({"grok", "claude"}));
  EXPECT_TRUE(plan.not_detected.empty()) << setup_plan_text(plan);
  EXPECT_TRUE(listed_tools_not_installed(std::vector<std::string>{"grok", "claude"}).empty());
}

// A tool that keeps the user's own entry gets nothing of the connection: no
// entry, no `[features]` flag, no guidance, skill, picker, hooks, `.env` key
// or credential; the plan says it keeps its entry and goes on with the others.
TEST_F(SetupPlanTest, AToolKeepingTheUsersOwnEntryGetsNothingAndIsShownAsKept) {
  // The fixture has programs for claude and codex only. Without this one hermes would be refused
  // as not installed, and its own entry would never come into play.
  const std::string hermes = sandbox.write("bin/hermes", "#!/bin/sh\nexit 0\n");
  ::chmod(hermes.c_str(), 0755);
  // The address differs from the connected one and the bearer was never issued here. The full text
  // is kept in a variable because the end of the test compares the file with it byte for byte.
  const std::string codex =
      "model = \"o3\"\n\n[mcp_servers.quill-mesh]\nurl = \"https://mine.example/mcp\"\n"
      "http_headers = { \"Authorization\" = \"Bearer my-own-token\" }\n";
  sandbox.write("home/.codex/config.toml", codex);
  sandbox.write("home/.hermes/config.yaml",
                "mcp_servers:\n  quill-mesh:\n    url: \"https://mine.example/mcp\"\n    headers:\n"
                "      Authorization: \"Bearer ${MY_TOKEN}\"\n");
  sandbox.write("home/.hermes/.env", "MY_TOKEN=mine\n");
  const SetupPlan plan = build_setup_plan(select({"claude", "codex", "hermes"}));
  ASSERT_TRUE(plan.can_apply) << setup_plan_text(plan);
  EXPECT_EQ(plan.kept_by_user, (std::vector<std::string>{"codex", "hermes"}));
  // A kept entry does not leave its tool without a credential: the user brought one, so setup
  // neither asks for one nor reports it missing.
  EXPECT_TRUE(plan.credential_missing.empty());
  for (const PlanChange& change : plan.changes) {
    EXPECT_TRUE(change.tool == "claude" || !change.tool) << change.path << ": " << change.description;
  }
  // The file edits are checked apart from the rows, so an edit without a row would still be found.
  // The .agents folder is included because Codex gets its skill there and not under .codex.
  for (const PlannedFileChange& change : plan.file_changes.changes) {
    EXPECT_FALSE(change.path.starts_with(sandbox.home() + "/.codex") ||
                 change.path.starts_with(sandbox.home() + "/.agents") ||
                 change.path.starts_with(sandbox.home() + "/.hermes"))
        << change.path;
  }
  const std::string text = setup_plan_text(plan);
  EXPECT_NE(text.find("  warn codex keeps its manually configured Quillmesh MCP entry (at https://mine.example/mcp); "
                      "Quillmesh does not change it and does not connect Codex"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  warn hermes keeps its manually configured Quillmesh MCP entry (at https://mine.example/mcp)"),
            std::string::npos);
  // Claude, connected, is planned in full.
  EXPECT_NE(find_change(plan, sandbox.home() + "/.claude.json"), nullptr);
  EXPECT_NE(find_change(plan, sandbox.home() + "/.claude/settings.json"), nullptr);
  apply(plan);
  // Checked after the commit: what the plan left out must also have stayed untouched on disk, down
  // to the unused key line of Hermes.
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), codex);
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "MY_TOKEN=mine\n");
}

TEST_F(SetupPlanTest, NewToolRowsAreAddsAndAReplanOfAConfiguredToolRepairs) {
  // The file exists but holds nothing of Quillmesh, so the write is an update of the file and
  // still a first setup of the tool. The action describes the tool and not the file, hence "add".
  sandbox.write("home/.claude.json", "{\n  \"theme\": \"dark\"\n}\n");
  const SetupPlan first = build_setup_plan(select({"claude"}));
  ASSERT_TRUE(first.can_apply) << setup_plan_text(first);
  const PlanChange* config = find_change(first, sandbox.home() + "/.claude.json");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->action, "add");  // an update, but the tool showed no surface
  EXPECT_EQ(config->scope, "mcp");
  EXPECT_EQ(config->tool, "claude");
  const PlanChange* skill = find_change(first, sandbox.home() + "/.claude/skills/quillmesh/SKILL.md");
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ(skill->scope, "skill");
  const PlanChange* picker =
      find_change(first, sandbox.home() + "/.claude/skills/quillmesh-session-workspace/SKILL.md");
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->scope, "commands");
  apply(first);

  // The environment of the first connection stays one of the user's: its
  // entry is Quillmesh's, and a plan for another server repairs it.
  sandbox.write("state/envs/first/manifest.json", sandbox.read("state/manifest.json"));
  connect("https://other.example/mcp", "ws-one");
  const SetupPlan second = build_setup_plan(select({"claude"}));
  const PlanChange* moved = find_change(second, sandbox.home() + "/.claude.json");
  ASSERT_NE(moved, nullptr) << setup_plan_text(second);
  // The tool was set up by the applied first plan, so the same file and the same kind of edit are
  // now shown as "repair".
  EXPECT_EQ(moved->action, "repair");
}

// The files are read again for each plan, and the id must depend on their content. "{}" and "{ }"
// mean the same JSON, but they are different bytes before the edit, so a plan made for one must
// not pass for the other.
TEST_F(SetupPlanTest, PlanIdIsStableAndFollowsEveryPlannedByte) {
  sandbox.write("home/.claude.json", "{}\n");
  const SetupPlan a = build_setup_plan(select({"claude"}));
  const SetupPlan b = build_setup_plan(select({"claude"}));
  EXPECT_EQ(a.plan_id, b.plan_id);
  sandbox.write("home/.claude.json", "{ }\n");
  const SetupPlan c = build_setup_plan(select({"claude"}));
  EXPECT_NE(a.plan_id, c.plan_id);
  // Computing the id from the finished plan gives the stored one, so the plan itself holds all
  // that the digest needs.
  EXPECT_EQ(c.plan_id, setup_plan_id(c));
}

TEST(SetupPlanId, EachInputChangesTheDigest) {
  ConfigPlan files;
  files.changes.push_back(PlannedFileChange{.path = "/h/.claude.json",
                                            .label = "l",
                                            .before = std::string("{}"),
                                            .after = std::string("{\"a\":1}"),
                                            .action = ChangeAction::update});
  const ExposureLink link{"/h/.local/bin/quillmesh", "/opt/q/quillmesh"};
  // The file changes and the link are held by pointer. The objects they point to, including the
  // altered copies made further down, must live until the last digest is computed.
  const PlanIdInputs base{.manifest_url = "https://a/mcp",
                          .workspace = "ws",
                          .active_environment = "production",
                          .clients = {"claude", "codex"},
                          .file_changes = &files,
                          .command_link = &link,
                          .migration_flag = false};
  const std::string id = setup_plan_id(base);
  EXPECT_EQ(id, setup_plan_id(base));
  EXPECT_EQ(id.size(), 64U);
  // Lower-case hex only. The ids are compared as text, so a change of case would make equal
  // digests look different.
  EXPECT_TRUE(
      std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }));

  ConfigPlan other_after = files;
  other_after.changes[0].after = std::string("{\"a\":2}");
  ConfigPlan other_before = files;
  // A file that did not exist differs from one that held "{}", even when the text to be written is
  // the same.
  other_before.changes[0].before = std::nullopt;
  ConfigPlan other_path = files;
  other_path.changes[0].path = "/h/.claude.jsom";
  const ExposureLink other_target{"/h/.local/bin/quillmesh", "/opt/r/quillmesh"};

  struct Case {
    const char* name;
    PlanIdInputs inputs;
  };
  // Copies the base and lets the given function alter the copy, so a case differs from the base
  // only in what its line names.
  auto with = [&base](auto change) {
    PlanIdInputs copy = base;
    change(copy);
    return copy;
  };
  const Case cases[] = {
      {"url", with([](PlanIdInputs& i) { i.manifest_url = "https://b/mcp"; })},
      {"workspace", with([](PlanIdInputs& i) { i.workspace = "ws2"; })},
      {"environment", with([](PlanIdInputs& i) { i.active_environment = "staging"; })},
      {"selection", with([](PlanIdInputs& i) { i.clients = {"claude"}; })},
      {"selection_order", with([](PlanIdInputs& i) {
         i.clients = {"codex", "claude"};
       })},
      {"planned_after_byte", with([&](PlanIdInputs& i) { i.file_changes = &other_after; })},
      {"file_did_not_exist", with([&](PlanIdInputs& i) { i.file_changes = &other_before; })},
      {"path", with([&](PlanIdInputs& i) { i.file_changes = &other_path; })},
      {"link_target", with([&](PlanIdInputs& i) { i.command_link = &other_target; })},
      {"no_link", with([](PlanIdInputs& i) { i.command_link = nullptr; })},
      {"migration", with([](PlanIdInputs& i) { i.migration_flag = true; })},
      // The zero bytes keep the fields apart: moving a byte across a boundary changes the digest.
      {"boundary", with([](PlanIdInputs& i) {
         i.manifest_url = "https://a/mcpw";
         i.workspace = "s";
       })},
  };
  for (const Case& c : cases) EXPECT_NE(setup_plan_id(c.inputs), id) << c.name;
}

// Texts of megabytes are hashed side by side; the id is still the digest of
// the fields and of each change's before and after digests in that order,
// computed here with libsodium alone.
TEST(SetupPlanIdOnTwoThreads, LargeTextsGiveTheDigestOfTheirDigestsInOrder) {
  // 2 MiB and 3 MiB of one repeated letter, each with a single odd byte. The different sizes and
  // the late odd byte show up a digest that reads the wrong block, stops early or mixes up the two
  // texts.
  std::string before(2 << 20, 'b');
  std::string after(3 << 20, 'a');
  before[12345] = 'B';
  after.back() = 'A';
  ConfigPlan files;
  files.changes.push_back(
      PlannedFileChange{.path = "/h/.claude.json", .label = "edit", .before = before, .after = after});
  files.changes.push_back(
      PlannedFileChange{.path = "/h/small.json", .label = "edit", .before = std::nullopt, .after = std::string("{}")});
  const PlanIdInputs inputs{.manifest_url = "https://a/mcp",
                            .workspace = "ws",
                            .active_environment = "production",
                            .clients = {"claude"},
                            .file_changes = &files,
                            .command_link = nullptr,
                            .migration_flag = false};
  // Returns the 32 raw bytes and not hex, because it is raw digests that go into the outer
  // message.
  const auto digest = [](std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return std::string(reinterpret_cast<const char*>(out.data()), out.size());
  };
  // Built with a count, since a plain "\0" literal would convert to an empty string and the
  // separators would vanish.
  const std::string nul(1, '\0');
  // The fields and the path of a change each end in a zero byte. The two digests after a path need
  // no separator, as both have a fixed length. A text that did not exist enters as the digest of
  // the empty text, and one zero byte closes the message when there is no link and no migration.
  const std::string message = "https://a/mcp" + nul + "ws" + nul + "production" + nul + "claude" + nul +
                              "/h/.claude.json" + nul + digest(before) + digest(after) + "/h/small.json" + nul +
                              digest("") + digest("{}") + std::string(1, '\0');
  std::string hex;
  // The byte is taken as unsigned and padded to two digits, so 10 becomes "0a" and the result
  // keeps its 64 characters.
  for (unsigned char b : digest(message)) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(setup_plan_id(inputs), hex);

  // Swapped texts are another plan.
  ConfigPlan swapped = files;
  // The same two digests now stand in the opposite order. This would go unnoticed if the digests
  // were joined in the order in which the hashing finished.
  std::swap(swapped.changes[0].before, swapped.changes[0].after);
  PlanIdInputs other = inputs;
  other.file_changes = &swapped;
  EXPECT_NE(setup_plan_id(other), hex);
}

TEST_F(SetupPlanTest, DeselectionRemovesOnlyOwnedBytes) {
  // The user's own hook stays beside the product's.
  sandbox.write("home/.claude/settings.json",
                R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"my-own-hook"}]}]}})");
  const SetupPlan setup = build_setup_plan(select({"claude"}));
  ASSERT_TRUE(setup.can_apply) << setup_plan_text(setup);
  apply(setup);
  const std::string skill_dir = sandbox.home() + "/.claude/skills/quillmesh";
  // Edited after the setup, so the file no longer has the content that was installed. Removal must
  // take it for the user's work from now on.
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "my notes\n");

  const SetupPlan removal = build_setup_plan(select({}));
  EXPECT_TRUE(removal.conflicts.empty()) << setup_plan_text(removal);
  EXPECT_NE(std::find(removal.warnings.begin(), removal.warnings.end(),
                      "kept changed managed skill file " + skill_dir + "/SKILL.md"),
            removal.warnings.end())
      << setup_plan_text(removal);
  // The warning is all that is said about the file: it gets no row, since nothing happens to it.
  EXPECT_EQ(find_change(removal, skill_dir + "/SKILL.md"), nullptr);
  std::size_t removed_bundle_files = 0;
  for (const BundleFile& file : builtin_skill_bundle()) {
    // The rest of the bundle is unchanged and goes file by file. The count after the loop makes
    // sure that only the edited file was passed over.
    if (file.name == "SKILL.md") continue;
    const PlanChange* row = find_change(removal, skill_dir + "/" + std::string(file.name));
    ASSERT_NE(row, nullptr) << file.name;
    EXPECT_EQ(row->action, "remove");
    ++removed_bundle_files;
  }
  EXPECT_EQ(removed_bundle_files, builtin_skill_bundle().size() - 1);
  const PlanChange* config = find_change(removal, sandbox.home() + "/.claude.json");
  ASSERT_NE(config, nullptr);
  // The file itself stays and only the entry leaves it, so the row says "repair", where a deleted
  // skill file says "remove".
  EXPECT_EQ(config->action, "repair");

  const auto settings =
      std::find_if(removal.file_changes.changes.begin(), removal.file_changes.changes.end(),
                   [&](const PlannedFileChange& c) { return c.path.ends_with("/.claude/settings.json"); });
  ASSERT_NE(settings, removal.file_changes.changes.end());
  // A text after the edit means the file is rewritten and not deleted, which the user's hook in it
  // requires.
  ASSERT_TRUE(settings->after.has_value());
  auto parsed = json::parse(*settings->after);
  ASSERT_TRUE(parsed.has_value());
  // Written out again in compact form, so the searches do not depend on how the planned text is
  // laid out.
  const std::string after = json::write_compact(*parsed);
  EXPECT_NE(after.find("my-own-hook"), std::string::npos) << after;
  EXPECT_EQ(after.find("hook-event"), std::string::npos) << after;
}

// The registry's copy of the product skill that the sync recorded is what
// setup keeps while the tool is chosen, and what goes when it is removed.
TEST_F(SetupPlanTest, RecordedRegistryCopyIsKeptAndRemovedWithTheTool) {
  apply(build_setup_plan(select({"codex"})));
  const std::string skill_dir = sandbox.home() + "/.agents/skills/quillmesh";
  // Takes away the built-in bundle that the first setup wrote, so that only the files recorded as
  // the registry's copy are in the folder.
  std::filesystem::remove_all(skill_dir);
  sandbox.write("home/.agents/skills/quillmesh/SKILL.md", "---\nname: quillmesh\n---\n# From the registry\n");
  sandbox.write("home/.agents/skills/quillmesh/rooms/agent-rooms.md", "rooms\n");
  ASSERT_TRUE(record_registry_product_skill("codex", skill_dir,
                                            std::vector<std::string>{"SKILL.md", "rooms/agent-rooms.md"}, "9.9"));
  const SetupPlan kept = build_setup_plan(select({"codex"}));
  // The entry this test wrote has no credential, which the plan asks for;
  // nothing else changes, and nothing under the skill folder.
  for (const PlanChange& change : kept.changes) {
    EXPECT_EQ(change.description, "provision the missing harness credential of the quill-mesh entry")
        << setup_plan_text(kept);
  }

  const SetupPlan removal = build_setup_plan(select({}));
  // The second file lies in a subfolder: the recorded list has to be followed by relative path,
  // not by a look at the top folder.
  for (const char* name : {"/SKILL.md", "/rooms/agent-rooms.md"}) {
    const PlanChange* row = find_change(removal, skill_dir + name);
    ASSERT_NE(row, nullptr) << name << "\n" << setup_plan_text(removal);
    EXPECT_EQ(row->action, "remove");
  }
  // The text differs from the built-in bundle, but it is on record as the registry's. It therefore
  // goes without the "kept changed" warning that an edit by the user would bring.
  for (const std::string& warning : removal.warnings) EXPECT_EQ(warning.find(skill_dir), std::string::npos) << warning;
}

// A tool that only other commands wrote into (the session hooks of `agent
// hooks install`, registry skills, a hidden copy an interrupted refresh left)
// is removed whole when it is left out; a skill the user installed by naming
// the tool stays, and the plan says so.
TEST_F(SetupPlanTest, DeselectionTakesEveryPieceOtherCommandsWrote) {
  const std::vector<ClientFiles> map = client_file_map();
  // Refers into the map, which has to stay alive as long as this reference is used.
  const ClientFiles& claude = *find_client(map, "claude");
  ASSERT_TRUE(claude.hooks);
  // No settings file exists yet, which the empty first argument says. The result is two layers
  // deep: success first, then the text to write, absent if nothing had to change. Both are checked
  // before the text is used.
  const auto hooks = plan_wake_hooks_install(std::nullopt, wake_hook_command(claude.hooks->runtime),
                                             wake_hook_events(claude.hooks->runtime));
  ASSERT_TRUE(hooks && *hooks);
  sandbox.write("home/.claude/settings.json", **hooks);
  const std::string skills = sandbox.home() + "/.claude/skills";
  sandbox.write("home/.claude/skills/team-notes/SKILL.md", "team notes\n");
  sandbox.write("home/.claude/skills/lint-rules/SKILL.md", "lint rules\n");
  sandbox.write("home/.claude/skills/.quillmesh.qm-old.4242/SKILL.md", "old bundle\n");
  // The two skills differ in how they came in. "choice" marks one that followed the tool selection
  // and leaves with it, "named" one that the user asked for in this tool and that stays.
  for (const auto& [slug, how] : {std::pair{"team-notes", "choice"}, std::pair{"lint-rules", "named"}}) {
    skills::SkillProvenance record{.slug = slug,
                                   .client = "claude",
                                   .version = "1.0",
                                   .root = skills + "/" + slug,
                                   .files = "SKILL.md",
                                   .installed_by = how};
    ASSERT_TRUE(skills::write_provenance(record));
  }

  // No setup was applied for claude in this test. The plan has to find these pieces from the files
  // and records themselves, not from an earlier choice.
  const SetupPlan plan = build_setup_plan(select({"codex"}));
  for (const std::string& path :
       {sandbox.home() + "/.claude/settings.json", skills + "/team-notes/SKILL.md",
        sandbox.state_dir() + "/skills/team-notes.claude.provenance", skills + "/.quillmesh.qm-old.4242/SKILL.md"}) {
    const PlanChange* row = find_change(plan, path);
    ASSERT_NE(row, nullptr) << path << "\n" << setup_plan_text(plan);
    // The tool is set on the provenance record too, although that file lies in the state directory
    // and not under the tool's own folder.
    EXPECT_EQ(row->tool, std::optional<std::string>("claude")) << path;
  }
  EXPECT_EQ(find_change(plan, skills + "/lint-rules/SKILL.md"), nullptr);
  EXPECT_NE(std::find(plan.warnings.begin(), plan.warnings.end(),
                      "keeps the registry skill 'lint-rules' in Claude Code: it was installed there by name"),
            plan.warnings.end())
      << setup_plan_text(plan);

  apply(plan);
  EXPECT_EQ(sandbox.read("home/.claude/settings.json").find("hook-event"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(skills + "/team-notes/SKILL.md"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/skills/team-notes.claude.provenance"));
  EXPECT_FALSE(std::filesystem::exists(skills + "/.quillmesh.qm-old.4242/SKILL.md"));
  EXPECT_EQ(sandbox.read("home/.claude/skills/lint-rules/SKILL.md"), "lint rules\n");
  // Nothing of Claude Code's is left to remove.
  const SetupPlan again = build_setup_plan(select({"codex"}));
  // A second plan without rows for claude shows that the first took everything in one pass, and
  // that the skill kept by name is not offered for removal again.
  for (const PlanChange& change : again.changes) EXPECT_NE(change.tool, std::optional<std::string>("claude"));
}

// An `env attach` entry of a tool that is left out goes with the tool: the
// TOML file keeps no empty line of the entry's and every comment of the
// user's before a later table, and the record names only the tools that
// still hold the entry, however many tools one removal takes.
TEST_F(SetupPlanTest, AttachedEntriesGoWithTheirToolsAndTheRecordNamesTheRest) {
  const std::string grok_bin = sandbox.write("bin/grok", "#!/bin/sh\nexit 0\n");
  ::chmod(grok_bin.c_str(), 0755);
  const std::string codex_user = "# mine\nmodel = \"o3\"\n";
  const std::string grok_user = "model = \"grok-4\"\n";
  sandbox.write("home/.codex/config.toml", codex_user);
  sandbox.write("home/.grok/config.toml", grok_user);
  // Sets up the three tools first, so the files hold Quillmesh's own entry as well as the attached
  // one when the removal comes.
  apply(build_setup_plan(select({"claude", "codex", "grok"})));
  const std::vector<ClientFiles> map = client_file_map();
  for (const char* key : {"claude", "codex", "grok"}) {
    const ClientFiles& files = *find_client(map, key);
    ConfigPlan attach;
    // Adds an entry named "other" for a second address to each tool's configuration, through the
    // shared planner, so that its layout is the real one for JSON and for TOML.
    ASSERT_TRUE(
        plan_mcp_entry_upsert(attach, files.kind, files.config_path, "other", "https://team.example/mcp", false));
    ASSERT_TRUE(commit_planned_file_changes(attach.changes));
  }
  // The user writes a table of their own after the attached one in Grok's file.
  const std::string grok_later = "\n# my profile, below the servers\n[profiles.x]\nmodel = \"y\"\n";
  // Appended to the file as it now stands, so the user's comment directly follows the attached
  // table. A removal that runs up to the next table header would take that comment along.
  sandbox.write("home/.grok/config.toml", sandbox.read("home/.grok/config.toml") + grok_later);
  sandbox.write(
      "state/attachments/other.json",
      R"({ "name": "other", "profile": "team", "url": "https://team.example/mcp", "clients": "claude,codex,grok" })"
      "\n");

  const SetupPlan removal = build_setup_plan(select({"claude"}));
  ASSERT_TRUE(removal.conflicts.empty()) << setup_plan_text(removal);
  apply(removal);
  // Exactly the text from before the setup: neither entry may leave an empty line behind.
  EXPECT_EQ(sandbox.read("home/.codex/config.toml"), codex_user);
  EXPECT_EQ(sandbox.read("home/.grok/config.toml"), grok_user + grok_later);
  const auto record = json::parse(sandbox.read("state/attachments/other.json"));
  ASSERT_TRUE(record && record->is_object());
  // Two tools leave in one plan, and both edits concern this one record. If each started from the
  // stored "claude,codex,grok", the later would undo the earlier and leave "claude,codex" or
  // "claude,grok"; they must add up to "claude".
  EXPECT_EQ(json::write_compact(*record->find("clients")), "\"claude\"");
  EXPECT_NE(sandbox.read("home/.claude.json").find("\"other\""), std::string::npos) << "Claude Code keeps its entry";
}

// Hermes keeps its bearer in the `.env` beside its configuration: when the
// removal takes the last entry that names it, an attached one included, the
// key goes too and the user's own lines stay.
TEST_F(SetupPlanTest, HermesBearerGoesWithTheLastEntryThatNamesIt) {
  // Both entries name the same key, so the key may go only when neither of them is left.
  const std::string reference = "    headers:\n      Authorization: \"Bearer ${MCP_QUILL_MESH_API_KEY}\"\n";
  // The quill-mesh entry points at the connected address, and the attachment record written next
  // accounts for "second". The "files" server belongs to the user and must survive with its
  // indentation.
  sandbox.write("home/.hermes/config.yaml",
                "model:\n  default: x\nmcp_servers:\n  files:\n    command: npx\n"
                "  quill-mesh:\n    url: \"" +
                    std::string(kUrl) + "\"\n" + reference + "  second:\n    url: \"https://team.example/mcp\"\n" +
                    reference);
  sandbox.write("home/.hermes/.env", "OPENAI_API_KEY=sk-user\nMCP_QUILL_MESH_API_KEY=qmh_secret\n");
  sandbox.write("state/attachments/second.json",
                R"({ "name": "second", "profile": "team", "url": "https://team.example/mcp", "clients": "hermes" })"
                "\n");
  const SetupPlan removal = build_setup_plan(select({}));
  ASSERT_TRUE(removal.conflicts.empty()) << setup_plan_text(removal);
  apply(removal);
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), "OPENAI_API_KEY=sk-user\n");
  EXPECT_EQ(sandbox.read("home/.hermes/config.yaml"),
            "model:\n  default: x\nmcp_servers:\n  files:\n    command: npx\n");
  // With its only tool gone the attachment has no client left, so its record is deleted instead of
  // being kept with an empty list.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/attachments/second.json"));
}

// The picker is a skill of its own beside the product skill, with its own warning. As with the
// product skill, a changed file is reported, gets no row and stays.
TEST_F(SetupPlanTest, ChangedPickerIsKeptWithItsWarning) {
  apply(build_setup_plan(select({"claude"})));
  const std::string picker = sandbox.home() + "/.claude/skills/quillmesh-session-workspace/SKILL.md";
  sandbox.write("home/.claude/skills/quillmesh-session-workspace/SKILL.md", "edited\n");
  const SetupPlan removal = build_setup_plan(select({}));
  EXPECT_NE(std::find(removal.warnings.begin(), removal.warnings.end(), "kept changed workspace picker " + picker),
            removal.warnings.end());
  EXPECT_EQ(find_change(removal, picker), nullptr);
}

TEST_F(SetupPlanTest, UnparsableConfigurationOfAnUntouchedToolIsIgnored) {
  // Grok is neither chosen now nor set up before, so a file that cannot be read there is no reason
  // to stop.
  sandbox.write("home/.grok/config.toml", "[broken\n");
  const SetupPlan plan = build_setup_plan(select({"claude"}));
  EXPECT_TRUE(std::none_of(plan.conflicts.begin(), plan.conflicts.end(),
                           [](const PlanConflict& c) { return c.tool == "grok"; }));

  sandbox.write("home/.claude.json", "{ not json");
  const SetupPlan broken = build_setup_plan(select({"claude"}));
  // Exactly one conflict, although the broken Grok file is still there: the same kind of damage
  // counts only in a tool that is selected.
  ASSERT_EQ(broken.conflicts.size(), 1U) << setup_plan_text(broken);
  EXPECT_EQ(broken.conflicts[0].path, sandbox.home() + "/.claude.json");
  // Only both ends of the message are fixed. The part between them comes from the parser and may
  // change its wording.
  EXPECT_TRUE(broken.conflicts[0].reason.starts_with("the client configuration cannot be parsed: "));
  EXPECT_TRUE(broken.conflicts[0].reason.ends_with("; repair it by hand, then run setup plan again"));
}

TEST_F(SetupPlanTest, JsonFormHasTheKeysInOrder) {
  // Grok is not installed, which gives the plan a conflict, so that list has content to check, and
  // makes can_apply false.
  const SetupPlan plan = build_setup_plan(select({"grok"}));
  const std::string text = json::write_compact(json::Value(setup_plan_json(plan)));
  const std::vector<std::string> keys{"\"schema\":1",
                                      "\"can_apply\":false",
                                      "\"clients\":[\"grok\"]",
                                      "\"plan_id\":\"",
                                      "\"not_detected\":",
                                      "\"warnings\":",
                                      "\"conflicts\":[{\"tool\":\"grok\",\"path\":",
                                      "\"changes\":"};
  std::size_t at = 0;
  for (const auto& key : keys) {
    // The search starts where the previous key was found, so a key that stands earlier in the text
    // is missed and fails the test. That checks the order as well as the presence.
    const std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A standalone owner whose executable exists but is not linked from the user
// bin directory, which is not on PATH either.
class SetupPlanExposureTest : public SetupPlanTest {
 protected:
  // The base fixture must run first, since it sets up the sandbox paths and the connection. The
  // record text comes from the product's own writer, so it has the form that the reader expects.
  void SetUp() override {
    SetupPlanTest::SetUp();
    const std::string exe = sandbox.write("state/cli/bin/quillmesh", "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    InstallationRecord record;
    record.owner = InstallOwner::Standalone;
    record.channel = "stable";
    record.version = "0.5.92";
    record.build_sha = "abc";
    record.executable_path = exe;
    record.install_root = sandbox.path("state/cli");
    auto text = installation_record_file_text(record);
    ASSERT_TRUE(text.has_value());
    sandbox.write("state/installation.json", *text);
    m_exe = exe;
  }
  // Path of the recorded executable, which is the expected target of the PATH link.
  std::string m_exe;
};

TEST_F(SetupPlanExposureTest, PlansTheLinkAndTheProfileBlock) {
  // The base fixture clears the shell, and the shell decides which profile is edited: bash leads
  // to .bashrc here.
  sandbox.set_env("SHELL", std::string("/bin/bash"));
  sandbox.write("home/.bashrc", "# my profile\nalias ll='ls -l'\n");
  const SetupPlan plan = build_setup_plan(select({}));
  ASSERT_TRUE(plan.owner_record.has_value()) << setup_plan_text(plan);
  const std::string link = sandbox.home() + "/.local/bin/quillmesh";
  ASSERT_FALSE(plan.changes.empty()) << setup_plan_text(plan);
  // The link is the first row of the plan. It has no tool, as it concerns the toolkit and is
  // planned even when no tool is selected.
  EXPECT_EQ(plan.changes[0], (PlanChange{.path = link,
                                         .description = "point the toolkit PATH link at " + m_exe,
                                         .action = "add",
                                         .scope = "exposure",
                                         .tool = std::nullopt}));
  EXPECT_EQ(plan.command_link, (ExposureLink{link, m_exe}));
  const PlanChange* profile = find_change(plan, sandbox.home() + "/.bashrc");
  ASSERT_NE(profile, nullptr) << setup_plan_text(plan);
  EXPECT_EQ(profile->scope, "exposure");
  EXPECT_EQ(profile->tool, std::nullopt);

  // The planned link enters the digest.
  SetupPlan without_link = plan;
  // Everything else in the copy is equal, so the different digest comes from the link alone.
  without_link.command_link.reset();
  EXPECT_NE(setup_plan_id(without_link), plan.plan_id);
}

// The standalone record names a program other than the running one, and no
// installed owner is there to take it over: the migration is blocked, and a
// blocked migration is still pending, so that apply can refuse it.
TEST_F(SetupPlanExposureTest, ABlockedOwnerMigrationIsPending) {
  const SetupPlan plan = build_setup_plan(select({}));
  ASSERT_TRUE(std::holds_alternative<BlockedMigration>(plan.migration.action)) << setup_plan_text(plan);
  EXPECT_TRUE(owner_migration_pending(plan.migration));
  // The row points at the installation record in the state directory, because that is what a
  // migration changes.
  const PlanChange* row = find_change(plan, sandbox.state_dir() + "/installation.json");
  ASSERT_NE(row, nullptr) << setup_plan_text(plan);
  EXPECT_EQ(row->scope, "migration");
  EXPECT_EQ(row->action, "repair");
  EXPECT_EQ(row->tool, std::nullopt);

  // Rebuilds the inputs by hand with the migration flag set. Equal ids prove that the blocked
  // migration entered the plan's digest as a pending one. The link pointer refers into the plan
  // and is null if no link was planned.
  const PlanIdInputs inputs{.manifest_url = kUrl,
                            .workspace = "ws-one",
                            .active_environment = "",
                            .clients = {},
                            .file_changes = &plan.file_changes,
                            .command_link = plan.command_link ? &*plan.command_link : nullptr,
                            .migration_flag = true};
  EXPECT_EQ(plan.plan_id, setup_plan_id(inputs));
}

TEST_F(SetupPlanExposureTest, UnsupportedShellAndChangedBlockAreWarnings) {
  // For a shell without a supported profile the plan warns and goes on, because the PATH block is
  // a help and not a condition for setup.
  sandbox.set_env("SHELL", std::string("/usr/bin/fish"));
  SetupPlan plan = build_setup_plan(select({}));
  EXPECT_NE(std::find(plan.warnings.begin(), plan.warnings.end(),
                      "no supported shell profile for the PATH block (zsh and bash are supported)"),
            plan.warnings.end())
      << setup_plan_text(plan);

  sandbox.set_env("SHELL", std::string("/bin/zsh"));
  // The first line is the marker of the product's block, but the export names another directory.
  // The block therefore counts as changed by the user: it is neither rewritten nor given a row,
  // only mentioned.
  sandbox.write("home/.zshrc",
                "# Added by Quillmesh devkit - put quillmesh on PATH\nexport PATH=\"/elsewhere:$PATH\"\n");
  plan = build_setup_plan(select({}));
  EXPECT_NE(std::find(plan.warnings.begin(), plan.warnings.end(),
                      "kept a changed Quillmesh PATH block in " + sandbox.home() + "/.zshrc"),
            plan.warnings.end())
      << setup_plan_text(plan);
  EXPECT_EQ(find_change(plan, sandbox.home() + "/.zshrc"), nullptr);
}

TEST_F(SetupPlanExposureTest, AnUnownedQuillmeshOnPathBlocksSetup) {
  // The bin folder is the whole PATH in these tests, so this program is the quillmesh that a shell
  // would find, and it is not the one named in the installation record.
  const std::string foreign = sandbox.write("bin/quillmesh", "#!/bin/sh\n");
  ::chmod(foreign.c_str(), 0755);
  const SetupPlan plan = build_setup_plan(select({}));
  ASSERT_FALSE(plan.conflicts.empty()) << setup_plan_text(plan);
  EXPECT_EQ(plan.conflicts.back().tool, std::nullopt);
  EXPECT_EQ(plan.conflicts.back().reason, "an unowned quillmesh PATH entry blocks setup");
  // Searched for and not compared, as the path field may hold more than this one entry.
  EXPECT_NE(plan.conflicts.back().path.find(foreign), std::string::npos);
  EXPECT_FALSE(plan.can_apply);
}

}  // namespace
}  // namespace qm
