// A sign-in that connected the coding tools leaves setup nothing to repair:
// the setup plan made right after `login --install-clients all` has no row
// for any tool, and applying it keeps every tool's harness credential.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// QM_CLI_PROGRAM has to be defined by the build as a string; without it this file does not
// compile.
const std::string kProgram = QM_CLI_PROGRAM;
constexpr const char* kAllClients = "claude,codex,grok,opencode,hermes,openclaw";

// Where each tool keeps its product entry, for reading it back with Python.
struct EntrySource {
  // Also the tool's key in the map that `entries()` returns.
  const char* key;
  const char* format;
  const char* path;
  // Ordered from the outermost key inwards. The depth differs by tool: openclaw needs three keys
  // (`mcp`, `servers`, `quill-mesh`), the others two.
  std::vector<const char*> entry;  // the keys down to the entry
  const char* headers;             // the entry's header table
};

// The table is built on the first call and lives until the program ends, so callers may hold
// references into it. Each path starts with a slash because `entries()` appends it directly to the
// sandbox home.
const std::vector<EntrySource>& entry_sources() {
  static const std::vector<EntrySource> sources = {
      {"claude", "json", "/.claude.json", {"mcpServers", "quill-mesh"}, "headers"},
      {"codex", "toml", "/.codex/config.toml", {"mcp_servers", "quill-mesh"}, "http_headers"},
      {"grok", "toml", "/.grok/config.toml", {"mcp_servers", "quill-mesh"}, "headers"},
      {"opencode", "json", "/.config/opencode/opencode.json", {"mcp", "quill-mesh"}, "headers"},
      {"hermes", "yaml", "/.hermes/config.yaml", {"mcp_servers", "quill-mesh"}, "headers"},
      {"openclaw", "json", "/.openclaw/openclaw.json", {"mcp", "servers", "quill-mesh"}, "headers"},
  };
  return sources;
}

class E2eLoginThenPlan : public qm::testing::SandboxTest {
 protected:
  // The base fixture is constructed first, so `sandbox` already exists when this body uses it.
  E2eLoginThenPlan() {
    qm::testing::use_default_tool_homes(sandbox);
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
  }

  qm::testing::RunResult cli(const std::vector<std::string>& args) { return qm::testing::run_program(kProgram, args); }

  // A failed ASSERT returns from this helper but does not stop the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, and the helper has to return void for
  // ASSERT to compile.
  void login_all() {
    const auto r = cli({"login", "--server", service->mcp_url(), "--install-clients", "all"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
    ASSERT_EQ(qm::testing::after_sign_in_notice(r.err), "");
  }

  nlohmann::json plan() {
    const auto r = cli({"setup", "plan", "--clients", kAllClients, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw. `is_object()` is false for it, which is what the callers and `tool_rows` look at.
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  // The rows of `plan` that name a coding tool, as "action tool path: description".
  static std::vector<std::string> tool_rows(const nlohmann::json& plan) {
    std::vector<std::string> rows;
    // The placeholder row makes a comparison with an empty list fail. Returning no rows here would
    // let a broken plan pass as one with nothing to repair.
    if (!plan.is_object() || !plan["changes"].is_array()) return {"<no plan>"};
    for (const auto& row : plan["changes"]) {
      // Rows with no tool, or a null one, concern something other than a coding tool and must not
      // count against the expectation.
      if (!row.contains("tool") || row["tool"].is_null()) continue;
      rows.push_back(row.value("action", "") + " " + row["tool"].get<std::string>() + " " + row.value("path", "") +
                     ": " + row.value("description", ""));
    }
    return rows;
  }

  // Each tool's product entry as Python reads it.
  std::map<std::string, nlohmann::json> entries() const {
    std::map<std::string, nlohmann::json> out;
    for (const EntrySource& source : entry_sources()) {
      nlohmann::json entry = qm::testing::read_with_independent_parser(source.format, sandbox.home() + source.path);
      // Goes down one key per step. A missing key or a value that is not an object turns `entry`
      // into null, and null stays null for the remaining keys, so an absent entry ends up as null
      // in the map. The conditional yields a new value, so `entry` is not assigned from a node
      // inside itself.
      for (const char* key : source.entry) entry = entry.is_object() && entry.contains(key) ? entry[key] : nullptr;
      out[source.key] = entry;
    }
    return out;
  }

  static std::string header(const nlohmann::json& entry, const EntrySource& source, const char* name) {
    // The table's name comes from the source row because codex uses `http_headers`. A missing
    // table and a missing header both read as an empty string.
    if (!entry.is_object() || !entry.contains(source.headers) || !entry[source.headers].is_object()) return {};
    return entry[source.headers].value(name, "");
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

TEST_F(E2eLoginThenPlan, ConnectedToolsShowNothingToRepair) {
  ASSERT_NO_FATAL_FAILURE(login_all());
  const nlohmann::json first = plan();
  ASSERT_TRUE(first.is_object());
  // The default of false makes a plan without `can_apply` fail too.
  EXPECT_TRUE(first.value("can_apply", false)) << first.dump(2);
  EXPECT_EQ(first["conflicts"], nlohmann::json::array()) << first.dump(2);
  EXPECT_EQ(tool_rows(first), std::vector<std::string>{});
  // Nothing changed in between, so the plan is the same one.
  EXPECT_EQ(plan().value("plan_id", ""), first.value("plan_id", ""));
}

TEST_F(E2eLoginThenPlan, ApplyingThePlanKeepsEveryHarnessCredential) {
  ASSERT_NO_FATAL_FAILURE(login_all());
  // Taken between sign-in and apply, so the later comparison shows what apply alone did.
  const auto before = entries();
  const std::string env_before = sandbox.read("home/.hermes/.env");
  const std::string plan_id = plan().value("plan_id", "");
  // A missing id reads as an empty string, so this stops the test before an apply without a usable
  // plan.
  ASSERT_EQ(plan_id.size(), 64U);

  const auto applied = cli({"setup", "apply", "--clients", kAllClients, "--plan", plan_id});
  ASSERT_EQ(applied.exit_code, 0) << applied.err << applied.out;

  const auto after = entries();
  for (const EntrySource& source : entry_sources()) {
    SCOPED_TRACE(source.key);
    const nlohmann::json& entry = after.at(source.key);
    ASSERT_TRUE(entry.is_object());
    // Compares the whole entry, so a change outside the headers is noticed as well.
    EXPECT_EQ(entry, before.at(source.key));
    EXPECT_EQ(header(entry, source, "X-Quillmesh-Workspace"), "acme");
    const std::string authorization = header(entry, source, "Authorization");
    // The string_view makes this compare characters; two `const char*` would compare addresses.
    // The openclaw entry carries the workspace header but no Authorization header.
    if (std::string_view(source.key) == "openclaw") {
      EXPECT_EQ(authorization, "");
    } else if (std::string_view(source.key) == "hermes") {
      // Bearer mode: the header names the `.env` key and no `auth` key is set.
      EXPECT_EQ(authorization, "Bearer ${MCP_QUILL_MESH_API_KEY}");
      EXPECT_FALSE(entry.contains("auth")) << entry.dump();
    } else {
      ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
      // Seven is the length of "Bearer " with its space. The ASSERT above guarantees the prefix,
      // so the rest is the bare token that the service double is asked about.
      EXPECT_TRUE(service->is_valid_bearer(authorization.substr(7)));
    }
  }
  EXPECT_EQ(sandbox.read("home/.hermes/.env"), env_before);
  EXPECT_EQ(tool_rows(plan()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm
