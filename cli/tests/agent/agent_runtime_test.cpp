/*
 * Runs the `agent runtime` commands against a sandboxed state directory and checks both the reply
 * and the registry file behind it. Most tests seed `runtimes.json`, or leave it absent, then go
 * through the fixture's `run` and read the file back, so the steps within a test depend on what
 * earlier ones saved. Launch checks and discovery are called directly with a list of program
 * folders, which makes the result independent of the tools installed on the machine. The last
 * tests cover the text helpers, which need no sandbox.
 */
#include "cli/commands/agent/agent_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/agents/runtime_commands.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

class AgentRuntimeCommands : public qm::testing::SandboxTest {
 protected:
  std::string registry() const { return sandbox.state_dir() + "/runtimes.json"; }
  // Sandbox reads and writes take a path relative to the sandbox root, so the root and the slash
  // after it are cut from the absolute registry path. This relies on the state directory lying
  // under the root.
  std::string registry_text() const { return sandbox.read(registry().substr(sandbox.root().size() + 1)); }
  void write_registry(std::string_view text) const {
    sandbox.write(registry().substr(sandbox.root().size() + 1), text);
  }
  // An executable `name` in a bin folder of the sandbox; returns the folder.
  std::string install_program(std::string_view name) const {
    // The written file gets its execute bits in a separate step, since a program without them
    // could not be launched.
    const std::string path = sandbox.write("bin/" + std::string(name), "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    return sandbox.root() + "/bin";
  }
  CommandOutput run(const Words& words) const { return cmd_agent_runtime(words, sandbox.state_dir()); }
};

TEST_F(AgentRuntimeCommands, UsageErrorsKeepTheRegistryUntouched) {
  write_registry(R"({"schema":1,"runtimes":[]})");
  const std::string before = registry_text();
  // `json_envelope` says where the usage error is expected: true for a JSON document on standard
  // output with standard error empty, false for the plain usage text on standard error.
  struct Case {
    Words words;
    bool json_envelope;
  };
  // The envelope appears for `list` and `discover` when `--json` is among the words. `enable` and
  // `disable` answer a usage error in plain text even with `--json`, as the `enable codex --json`
  // row shows.
  const std::vector<Case> cases = {
      {{}, false},
      {{"list"}, false},
      {{"list", "--json", "--json"}, true},
      {{"discover", "extra", "--json"}, true},
      {{"discover", "extra"}, false},
      {{"enable", "codex"}, false},
      {{"enable", "codex", "--json"}, false},
      {{"enable", "codex", "--working-directory"}, false},
      {{"enable", "codex", "--working-directory", "/w", "--command", ""}, false},
      {{"enable", "codex", "--working-directory", "/w", "--bogus"}, false},
      {{"enable", "", "--working-directory", "/w"}, false},
      {{"disable"}, false},
      {{"disable", "-x"}, false},
      {{"disable", "codex", "--json", "more"}, false},
      {{"disable", "codex", "extra"}, false},
      {{"remove", "codex"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<std::string>(c.words.begin(), c.words.end())));
    const CommandOutput out = run(c.words);
    EXPECT_EQ(out.exit_code, 2);
    if (c.json_envelope) {
      EXPECT_TRUE(out.stderr_text.empty());
      const auto doc = nlohmann::json::parse(out.stdout_text);
      EXPECT_EQ(doc["exit_code"], 2);
      // The usage text ends with a line feed, which the JSON `error` field leaves out; hence the
      // length less one.
      EXPECT_EQ(doc["error"], std::string(agent_runtime_usage().substr(0, agent_runtime_usage().size() - 1)));
    } else {
      EXPECT_TRUE(out.stdout_text.empty());
      EXPECT_EQ(out.stderr_text, agent_runtime_usage());
    }
  }
  // Compared byte for byte after the whole table, so even a rewrite with equal content but other
  // formatting would be noticed.
  EXPECT_EQ(registry_text(), before);
}

// The refusals come first on purpose: after each one the registry must still not exist. The final
// `enable` is the step that creates it.
TEST_F(AgentRuntimeCommands, WithoutRegistry) {
  const CommandOutput list = run({"list", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.stderr_text;
  EXPECT_TRUE(list.stderr_text.empty());
  const auto doc = nlohmann::json::parse(list.stdout_text);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_TRUE(doc["runtimes"].empty());
  EXPECT_EQ(doc["state_dir"], sandbox.state_dir());
  EXPECT_TRUE(doc["divergent_registries"].is_array());
  EXPECT_TRUE(list.stdout_text.ends_with("}\n"));

  const CommandOutput disable = run({"disable", "codex"});
  EXPECT_EQ(disable.exit_code, 1);
  EXPECT_EQ(disable.stderr_text, "error: runtime 'codex' is not registered.\n");
  struct stat st {};
  EXPECT_NE(::stat(registry().c_str(), &st), 0);

  // `my-agent` has no built-in launch command, so this is a usage error with exit code 2, whereas
  // disabling an unregistered runtime above is a failure with exit code 1.
  const CommandOutput unknown = run({"enable", "my-agent", "--working-directory", "/w"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.stderr_text, "error: runtime 'my-agent' has no default command; use --command <template>.\n");
  EXPECT_NE(::stat(registry().c_str(), &st), 0);

  const CommandOutput enable = run({"enable", "codex", "--working-directory", "/w"});
  ASSERT_EQ(enable.exit_code, 0) << enable.stderr_text;
  EXPECT_EQ(enable.stdout_text, "Enabled runtime 'codex' in /w.\n");
  const auto saved = nlohmann::json::parse(registry_text());
  ASSERT_EQ(saved["runtimes"].size(), 1u);
  // No `--command` was given and no entry was stored, so the template comes from the built-in
  // default for codex.
  EXPECT_EQ(saved["runtimes"][0]["launch_command_template"], "codex exec --sandbox workspace-write");
  EXPECT_EQ(saved["runtimes"][0]["working_directory"], "/w");
  EXPECT_EQ(saved["runtimes"][0]["enabled"], true);
}

TEST_F(AgentRuntimeCommands, EnableKeepsStoredTemplateAndOrdersNewEntries) {
  // The codex entry differs from the default in its template, its missing directory and its
  // disabled state, so the next call shows which of the three `enable` replaces.
  write_registry(R"({"schema":1,"runtimes":[
    {"runtime_label":"codex","launch_command_template":"codex --custom","working_directory":null,"enabled":false},
    {"runtime_label":"zeta","launch_command_template":"zeta","working_directory":"/z","enabled":true}]})");
  const CommandOutput kept = run({"enable", "codex", "--working-directory", "/new", "--json"});
  ASSERT_EQ(kept.exit_code, 0) << kept.stderr_text;
  const auto doc = nlohmann::json::parse(kept.stdout_text);
  EXPECT_EQ(doc["schema"], 1);
  // The directory and the enabled flag change, but the custom template stays, because no
  // `--command` was given to replace it.
  EXPECT_EQ(doc["runtime"],
            nlohmann::json::parse(R"({"runtime_label":"codex","launch_command_template":"codex --custom",
                                      "working_directory":"/new","enabled":true})"));
  // The parsed comparison above does not see key order, so the order of the printed keys is
  // checked on the raw text.
  EXPECT_TRUE(kept.stdout_text.starts_with("{\n  \"schema\": 1,\n  \"runtime\": {\n    \"runtime_label\""))
      << kept.stdout_text;

  // `--command` is given twice and the later value wins: the saved template is `my-agent go`, not
  // `my-agent run`.
  const CommandOutput added =
      run({"enable", "my-agent", "--command", "my-agent run", "--working-directory", "/m", "--command", "my-agent go"});
  ASSERT_EQ(added.exit_code, 0) << added.stderr_text;
  const auto saved = nlohmann::json::parse(registry_text());
  std::vector<std::string> labels;
  for (const auto& entry : saved["runtimes"]) labels.push_back(entry["runtime_label"]);
  // The labels are read in file order. The new entry sits between codex and zeta, so entries are
  // placed by label and not appended.
  EXPECT_EQ(labels, (std::vector<std::string>{"codex", "my-agent", "zeta"}));
  EXPECT_EQ(saved["runtimes"][1]["launch_command_template"], "my-agent go");

  const CommandOutput disabled = run({"disable", "zeta", "--json"});
  ASSERT_EQ(disabled.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(disabled.stdout_text)["runtime"]["enabled"], false);
  // Disabling a runtime that is already disabled succeeds with the same message, so callers may
  // repeat it.
  const CommandOutput again = run({"disable", "zeta"});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.stdout_text, "Disabled runtime 'zeta'.\n");
}

TEST_F(AgentRuntimeCommands, UnreadableRegistryIsRefusedAndKept) {
  // One text is not JSON at all; the other is well formed but carries a schema number this code
  // does not accept. Both must be treated alike.
  for (const std::string_view bad :
       {std::string_view("{not json"), std::string_view(R"({"schema":2,"runtimes":[]})")}) {
    write_registry(bad);
    for (const Words& words :
         {Words{"list", "--json"}, Words{"enable", "codex", "--working-directory", "/w"}, Words{"disable", "codex"}}) {
      const CommandOutput out = run(words);
      EXPECT_EQ(out.exit_code, 1);
      // This failure is plain text on standard error even for `list --json`, unlike the usage
      // errors, which that command wraps in JSON.
      EXPECT_EQ(out.stderr_text, "error: could not read runtime registry.\n");
      EXPECT_TRUE(out.stdout_text.empty());
    }
    // `enable` must not replace a registry it could not read with a fresh one, since that would
    // lose the user's entries.
    EXPECT_EQ(registry_text(), bad);
  }
}

TEST_F(AgentRuntimeCommands, ListChecksLaunchAndReportsDivergentRegistries) {
  const std::string bin = install_program("codex");
  write_registry(R"({"schema":1,"runtimes":[
    {"runtime_label":"codex","launch_command_template":"codex exec","working_directory":null,"enabled":true},
    {"runtime_label":"grok","launch_command_template":"grok -p","working_directory":null,"enabled":false}]})");
  // The platform default directory (HOME/.quillmesh) is a candidate when the
  // override points elsewhere; its registry enables grok, which this one does not.
  sandbox.write("home/.quillmesh/runtimes.json", R"({"schema":1,"runtimes":[
    {"runtime_label":"codex","launch_command_template":"codex exec","working_directory":null,"enabled":true},
    {"runtime_label":"grok","launch_command_template":"grok -p","working_directory":null,"enabled":true}]})");
  // The file above was written relative to the sandbox root; this ensures that it really lies in
  // the home directory searched for other registries.
  ASSERT_EQ(sandbox.home(), sandbox.root() + "/home");

  const auto doc = nlohmann::json::parse(runtime_registry_status(sandbox.state_dir(), {bin}).stdout_text);
  ASSERT_EQ(doc["runtimes"].size(), 2u);
  EXPECT_EQ(doc["runtimes"][0]["launchable"], true);
  // `missing_program` is present just when the launch check fails, so readers must test for the
  // key before using it.
  EXPECT_FALSE(doc["runtimes"][0].contains("missing_program"));
  EXPECT_EQ(doc["runtimes"][1]["launchable"], false);
  EXPECT_EQ(doc["runtimes"][1]["missing_program"], "grok");
  // Codex is enabled in both registries and therefore not listed; the difference consists of grok
  // alone.
  EXPECT_EQ(doc["divergent_registries"],
            nlohmann::json::parse(R"([{"path":")" + sandbox.home() +
                                  R"(/.quillmesh","origin":"platform_default","enabled_runtimes":["grok"]}])"));

  // Once grok is enabled here too, the other registry holds nothing extra and its whole entry
  // disappears instead of staying with an empty list.
  ASSERT_EQ(run({"enable", "grok", "--working-directory", "/g"}).exit_code, 0);
  const auto after = nlohmann::json::parse(runtime_registry_status(sandbox.state_dir(), {bin}).stdout_text);
  EXPECT_TRUE(after["divergent_registries"].empty());
}

TEST_F(AgentRuntimeCommands, DiscoverAndUnregisteredScan) {
  // Both programs go into the same folder, so the path returned by the second call serves for
  // both.
  install_program("codex");
  const std::string bin = install_program("hermes");
  write_registry(R"({"schema":1,"runtimes":[
    {"runtime_label":"hermes","launch_command_template":"hermes -z","working_directory":null,"enabled":false}]})");
  const std::string before = registry_text();
  const CommandOutput out = discover_runtime_candidates(sandbox.state_dir(), {bin});
  ASSERT_EQ(out.exit_code, 0);
  const auto doc = nlohmann::json::parse(out.stdout_text);
  // `registered` depends on an entry being present, not on its state: hermes is disabled in the
  // registry and still counts as registered.
  EXPECT_EQ(doc["candidates"], nlohmann::json::parse(R"([
    {"runtime_label":"codex","launch_command_template":"codex exec --sandbox workspace-write",
     "executable_path":")" + bin + R"(/codex","registered":false},
    {"runtime_label":"hermes","launch_command_template":"hermes -z",
     "executable_path":")" + bin + R"(/hermes","registered":true}])"));
  EXPECT_EQ(registry_text(), before);

  const auto unregistered = unregistered_runtimes(sandbox.state_dir(), {bin});
  // For the same reason the disabled hermes is not offered again, which leaves codex alone.
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_EQ(unregistered[0].runtime_label, "codex");
}

TEST(RuntimeCommandTexts, EnableHintQuotesForShell) {
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds the quote
  // within double quotes and opens again: `it's` becomes `'it'"'"'s'`.
  EXPECT_EQ(runtime_enable_command_hint("codex", "/home/a/it's"),
            "quillmesh agent runtime enable codex --working-directory '/home/a/it'\"'\"'s'");
  EXPECT_EQ(runtime_enable_command_hint("grok", "/w x"),
            "quillmesh agent runtime enable grok --working-directory '/w x'");
}

TEST(RuntimeCommandTexts, RegistryLocationsJson) {
  const auto ok = registry_locations_to_json(
      {{"/a", StateDirSource::unix_home_layout, {"codex"}}, {"/b", StateDirSource::appdata_variable, {}}});
  ASSERT_TRUE(ok.has_value());
  // The origin texts are a fixed vocabulary separate from the enumerator names: `unix_home_layout`
  // is written as `legacy_home`, for example. An empty runtime list stays an empty array.
  EXPECT_EQ(json::write_compact(json::Value(*ok)),
            R"([{"path":"/a","origin":"legacy_home","enabled_runtimes":["codex"]},)"
            R"({"path":"/b","origin":"app_data_environment","enabled_runtimes":[]}])");
  // The byte 0xFF cannot occur in UTF-8, so this path has no JSON form; the result is empty
  // instead of a document with an altered path.
  EXPECT_FALSE(registry_locations_to_json({{"/bad\xff", StateDirSource::account_home, {}}}).has_value());
}

}  // namespace
}  // namespace qm::cli
