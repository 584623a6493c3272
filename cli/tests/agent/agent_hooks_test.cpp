// `agent hooks install`: output forms, usage errors and per-target failures.
#include "cli/commands/agent/agent_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

// Both tools' settings files live under the sandbox home and are passed to the command explicitly,
// so no real user configuration is touched. The order here is the order of the lines and JSON
// entries expected below: claude-code, then codex.
class AgentHooksInstall : public qm::testing::SandboxTest {
 protected:
  std::vector<HookTarget> targets() {
    return {{sandbox.home() + "/.claude/settings.json", "claude-code"},
            {sandbox.home() + "/.codex/hooks.json", "codex"}};
  }
};

TEST_F(AgentHooksInstall, InstallsThenReportsAlreadyPresent) {
  const auto first = install_agent_hooks({}, targets());
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.stdout_text, "Installed: claude-code hook in " + sandbox.home() +
                                   "/.claude/settings.json.\nInstalled: codex hook in " + sandbox.home() +
                                   "/.codex/hooks.json.\n");
  // The second run meets the hooks written by the first. It still succeeds, and `installed` is
  // false because nothing new was added, so that flag means "added now", not "present".
  const std::vector<std::string> json_flag = {"--json"};
  const auto second = install_agent_hooks(json_flag, targets());
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.stdout_text,
            "{\n  \"hooks\": [\n    {\n      \"harness\": \"claude-code\",\n      \"path\": \"" + sandbox.home() +
                "/.claude/settings.json\",\n      \"installed\": false\n    },\n    {\n      "
                "\"harness\": \"codex\",\n      \"path\": \"" +
                sandbox.home() + "/.codex/hooks.json\",\n      \"installed\": false\n    }\n  ]\n}\n");
}

// A tool the user did not choose gets no hook and is named as skipped.
TEST_F(AgentHooksInstall, NamesTheSkippedTools) {
  const std::vector<HookTarget> all = targets();
  // The split gives claude-code to the chosen list and codex to the skipped one; the command
  // reports chosen targets before skipped ones.
  const std::vector<HookTarget> chosen(all.begin(), all.begin() + 1);
  const std::vector<HookTarget> skipped(all.begin() + 1, all.end());
  const auto out = install_agent_hooks({}, chosen, skipped);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Installed: claude-code hook in " + sandbox.home() +
                                 "/.claude/settings.json.\nSkipped: codex hook (Codex is not a chosen coding tool; "
                                 "choose it with 'quillmesh setup apply --clients <list>').\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.codex/hooks.json"));
  const std::vector<std::string> json_flag = {"--json"};
  // With nothing chosen, both tools move to the JSON `skipped` list, each entry carrying a
  // machine-readable reason beside the harness name.
  const auto none = install_agent_hooks(json_flag, {}, all);
  EXPECT_NE(none.stdout_text.find("\"skipped\": [\n    {\n      \"harness\": \"claude-code\""), std::string::npos)
      << none.stdout_text;
  EXPECT_NE(none.stdout_text.find("\"reason\": \"not_chosen\""), std::string::npos);
  // A chosen tool that keeps the user's own entry is named for that, not as unchosen.
  const auto kept = install_agent_hooks({}, {}, {}, skipped);
  EXPECT_EQ(kept.stdout_text,
            "Skipped: codex hook (Codex keeps its manually configured quill-mesh MCP entry; Quillmesh does not "
            "connect it).\n");
  EXPECT_NE(install_agent_hooks(json_flag, {}, {}, skipped).stdout_text.find("\"reason\": \"kept_by_user\""),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.codex/hooks.json"));
}

TEST_F(AgentHooksInstall, RejectsOtherArguments) {
  // A repeated `--json` is refused, not merged, and the short form does not exist. The missing
  // settings file shows that arguments are checked before the first target is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "--json"}, std::vector<std::string>{"-j"}}) {
    const auto out = install_agent_hooks(args, targets());
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, "usage: quillmesh agent hooks install [--json]\n");
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.claude/settings.json"));
  }
}

TEST_F(AgentHooksInstall, AFailedTargetDoesNotStopTheOthers) {
  // An array is valid JSON but has no place for a hook entry, so the file must be refused.
  sandbox.write("home/.claude/settings.json", "[]");
  const auto out = install_agent_hooks({}, targets());
  EXPECT_EQ(out.exit_code, 1);
  // The codex hook is installed although standard output stays empty: after a partial failure just
  // the error is printed, and the codex file itself is the proof of that success.
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text,
            "error: claude-code: existing file is not a JSON object (" + sandbox.home() + "/.claude/settings.json)\n");
  EXPECT_NE(sandbox.read("home/.codex/hooks.json").find("--runtime codex"), std::string::npos);
}

}  // namespace
}  // namespace qm::cli
