/*
 * Pins how client_setup_state turns a report and an expected URL into a state word and an optional
 * detail, and how windows_app_alias_path looks up an application alias under a base directory. The
 * first test runs a table of cases built by one lambda and compares whole detail strings, so the
 * wording and the order of joined reasons are fixed too. The second works on a real link in a
 * temporary directory.
 */
#include "core/clients/client_setup_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {
namespace {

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
  // The report carries no detection evidence, so this case shows that a configuration that cannot
  // be parsed wins over not_detected.
  broken.parse_error = std::make_pair(std::string("/h/.codex/config.toml"), std::string("bad key"));
  // An empty expected URL switches the origin comparison off: an entry on host a is configured
  // against an empty string but repairable against host b.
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

namespace qm {
namespace {

TEST(WindowsAppAlias, FoundWithoutFollowingTheLink) {
  // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
  char pattern[] = "/tmp/qm-alias-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  const std::string dir = base + "/Microsoft/WindowsApps";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(windows_app_alias_path(base, "Codex.exe"), std::nullopt);
  // Application aliases are links to nowhere the process can follow.
  ASSERT_EQ(::symlink("/nonexistent/target", (dir + "/Codex.exe").c_str()), 0);
  // The link's target does not exist, so a lookup that followed the link would miss it; the path
  // of the link itself comes back.
  EXPECT_EQ(windows_app_alias_path(base, "Codex.exe"), dir + "/Codex.exe");
  EXPECT_EQ(windows_app_alias_path(base + "/missing", "Codex.exe"), std::nullopt);
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace qm
