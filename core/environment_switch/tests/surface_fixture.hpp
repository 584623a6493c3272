// A fixture home with the files of all six coding tools and a state
// directory with two environment profiles, and a listing of a directory tree
// (type, permission bits, content or link target) to compare before and after.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/sandbox.hpp"

namespace qm::testing {

// Clears the variables that move the tools' directories, so that every tool
// lives in its default place under the sandbox's home.
inline void use_default_tool_homes(Sandbox& sandbox) {
  for (const char* name :
       {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
        "OPENCLAW_CONFIG_PATH", "QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL", "QM_ENV_TEST_INTERRUPT_AFTER"}) {
    sandbox.set_env(name, std::nullopt);
  }
}

// Writes the six tools' files (Grok left out, so that its directory is
// absent), a `~/.claude.json` that links to a dotfiles copy, and a state
// directory on the production environment with its profile.
inline void write_six_tool_home(const Sandbox& sandbox) {
  sandbox.write("dotfiles/claude.json", "{\n  \"mcpServers\": {\"quillmesh\": {\"url\": \"https://a/mcp\"}}\n}\n");
  ::chmod(sandbox.path("dotfiles/claude.json").c_str(), 0640);
  ::symlink("../dotfiles/claude.json", (sandbox.home() + "/.claude.json").c_str());
  sandbox.write("home/.claude/CLAUDE.md", "# Claude\n");
  sandbox.write("home/.codex/config.toml", "[mcp_servers.quillmesh]\r\nurl = \"https://a/mcp\"\r\n");
  ::chmod(sandbox.path("home/.codex/config.toml").c_str(), 0600);
  sandbox.write("home/.codex/AGENTS.md", "codex guidance\n");
  sandbox.write("home/.config/opencode/opencode.json", "{\"mcp\": {}}\n");
  sandbox.write("home/.hermes/config.yaml", "mcp_servers:\n  quillmesh:\n    url: |\n      https://a/mcp\n");
  sandbox.write("home/.hermes/SOUL.md", "soul\n");
  sandbox.write("home/.hermes/.env", "QM_TOKEN=secret\n");
  ::chmod(sandbox.path("home/.hermes/.env").c_str(), 0600);
  sandbox.write("home/.openclaw/openclaw.json", "{}\n");
  sandbox.write("home/.openclaw/workspace/AGENTS.md", "claw\n");
  sandbox.write("state/manifest.json", "{\n  \"url\": \"https://app.quillmesh.com/mcp\"\n}\n");
  sandbox.write("state/active", "production\n");
  sandbox.write("state/envs/production/manifest.json", "{\"url\": \"https://app.quillmesh.com/mcp\"}\n");
  sandbox.write("state/envs/production/oauth.json", "{\"refresh_token\": \"r\"}\n");
  ::chmod(sandbox.path("state/envs/production/oauth.json").c_str(), 0600);
  ::chmod(sandbox.path("state/envs/production").c_str(), 0700);
}

// What an environment change does to the fixture: rewrites the Claude
// configuration through its link, changes the Codex file and its mode,
// creates Grok's file and directory, deletes Hermes' `.env`, moves the
// manifest and pointer to staging, edits the production profile and creates
// the staging one.
inline void apply_sample_change(const Sandbox& sandbox) {
  sandbox.write("dotfiles/claude.json", "{\"changed\": true}\n");
  sandbox.write("home/.codex/config.toml", "[mcp_servers.quillmesh]\nurl = \"https://b/mcp\"\n");
  ::chmod(sandbox.path("home/.codex/config.toml").c_str(), 0644);
  sandbox.write("home/.grok/config.toml", "[mcp]\n");
  ::unlink(sandbox.path("home/.hermes/.env").c_str());
  sandbox.write("state/manifest.json", "{\"url\": \"https://staging.quillmesh.com/mcp\"}\n");
  sandbox.write("state/active", "staging\n");
  ::unlink(sandbox.path("state/envs/production/oauth.json").c_str());
  sandbox.write("state/envs/production/extra.json", "{}\n");
  sandbox.write("state/envs/staging/manifest.json", "{}\n");
}

// Every entry below `root` (links not followed) with its type, permission
// bits and content or link target; `.tx.` snapshot directories left out.
inline std::map<std::string, std::string> list_tree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->path().filename().string().starts_with(".tx.")) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string value = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      value += "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      value += "dir";
    } else if (!S_ISREG(st.st_mode)) {
      value += "special";  // a FIFO is never opened
    } else {
      std::string content;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
        std::fclose(f);
      }
      value += "file " + content;
    }
    out[relative] = value;
  }
  return out;
}

}  // namespace qm::testing
