// A sandbox for the skills commands: connected to the service double with
// its skill registry, coding tools installed as stub programs on PATH, a
// fixed machine id and host name, and the tools' directory variables unset.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/tests/command_line.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "testing/service_double/skill_registry.hpp"

namespace qm::cli {

class SkillsSandbox : public testing::ConnectedSandbox {
 protected:
  void SetUp() override {
    ConnectedSandbox::SetUp();
    registry = std::make_unique<testing::SkillRegistryDouble>(*service);
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
          "OPENCLAW_CONFIG_PATH", "QM_CLAUDE_CLI", "QM_GROK_CLI", "QM_DRY_RUN", "QM_SKILLS_SKIP_GUIDANCE_REFRESH",
          "QM_SKILLS_TEST_FAIL_WRITE", "QM_SKILLS_TEST_FAIL_PROVENANCE_RENAME", "QM_SKILLS_TEST_FAIL_COMMIT"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_MACHINE_ID", machine_id);
    sandbox.set_env("HOSTNAME", "test-host");
    sandbox.set_env("PATH", sandbox.path("bin"));
    std::filesystem::create_directories(sandbox.path("bin"));
  }

  // The double stops (its request threads end) before the registry whose
  // answers they read goes away.
  void TearDown() override {
    service.reset();
    registry.reset();
    ConnectedSandbox::TearDown();
  }

  // Makes the coding tools `clients` look installed.
  void install_tools(std::initializer_list<std::string_view> clients) {
    for (const std::string_view client : clients) {
      const std::string path = sandbox.write("bin/" + std::string(client), "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
  }

  void put_skill(std::string slug, std::string version, std::string hash,
                 const std::vector<std::pair<std::string, std::string>>& files,
                 std::map<std::string, std::string> states = {}) {
    testing::RegistrySkill skill;
    skill.slug = std::move(slug);
    skill.version = version;
    skill.content_hash = hash;
    skill.display_name = "Demo";
    skill.content = testing::skill_content_text(version, hash, files);
    skill.states = std::move(states);
    registry->put(std::move(skill));
  }

  CommandOutput run(std::vector<std::string_view> args) { return run_command_line(args); }

  // The connection manifest with a `clients` value.
  void write_manifest_clients(std::string_view clients) {
    json::Object manifest{{"url", service->mcp_url()}, {"auth", "token-env:QM_TEST_BEARER"}, {"clients", clients}};
    sandbox.write("state/manifest.json", json::write_compact(manifest));
  }

  [[nodiscard]] std::string home(std::string_view relative) const {
    return sandbox.home() + "/" + std::string(relative);
  }
  [[nodiscard]] bool exists(std::string_view relative) const { return std::filesystem::exists(home(relative)); }

  std::unique_ptr<testing::SkillRegistryDouble> registry;
  const std::string machine_id = "0123456789abcdef0123456789abcdef";
};

}  // namespace qm::cli
