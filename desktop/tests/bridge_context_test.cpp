// The built-in application context: configuration, package information,
// the permission catalogue, the main window's resolved tables and the named
// command-line commands.
#include <gtest/gtest.h>

#include <set>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "desktop/bridge/app_context.hpp"
#include "desktop/bridge/embedded_assets.hpp"
#include "desktop/bridge/named_commands.hpp"
#include "desktop/bridge/permissions.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::bridge {
namespace {

// Pins the literal values a release changes. The version is spelled twice, as text in the config
// and as parsed numbers in the package, so a version bump has to touch both expectations here.
TEST(BridgeContext, ConfigurationAndPackageHoldTheBuiltInValues) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.config.product_name, "Quillmesh Tray");
  EXPECT_EQ(context.config.identifier, "com.quillmesh.tray");
  EXPECT_EQ(context.config.version, "0.5.92");
  EXPECT_TRUE(context.config.windows.empty());
  EXPECT_FALSE(context.config.content_security_policy.has_value());
  // The scheme list and the deep-link module's JSON must agree, order included. The vector is
  // compared element by element and the JSON as exact text, so reordering the schemes in one place
  // fails the test.
  EXPECT_EQ(context.link_schemes, (std::vector<std::string>{"quillmesh", "quillmesh-v2", "quillmesh-v3"}));
  EXPECT_EQ(json::write_compact(context.config.modules.at("deep-link")),
            R"({"desktop":{"schemes":["quillmesh","quillmesh-v2","quillmesh-v3"]}})");
  EXPECT_EQ(context.config.modules.size(), 1U);
  EXPECT_EQ(context.config.bundle.external_programs,
            (std::vector<std::string>{"binaries/quillmesh", "binaries/quillmesh-uninstall-finalizer"}));
  EXPECT_EQ(context.config.bundle.icons.size(), 5U);
  EXPECT_EQ(context.config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(context.package.version, (SemanticVersion{0, 5, 92, "", ""}));
  EXPECT_EQ(context.package.name, context.config.product_name);
  EXPECT_EQ(context.package.crate_name, "quillmesh-tray");
  EXPECT_EQ(context.window_icon.size(), 4096U);
}

// A full version splits into three numbers plus a pre-release and a build part, so "1.2.3-rc.1+b7"
// gives 1, 2, 3, "rc.1" and "b7".
TEST(BridgeContext, SemanticVersionsParseStrictly) {
  EXPECT_EQ(parse_semantic_version("1.2.3-rc.1+b7"), (SemanticVersion{1, 2, 3, "rc.1", "b7"}));
  // Each sample breaks one rule: too few or too many numbers, a leading zero, a non-digit, empty
  // text, and a "-" or "+" with nothing after it.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "", "1.2.3-", "1.2.3+"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

// Checks the path list against the lookup table, so a listed path that cannot be found, or that
// yields no bytes, fails with its name in the message.
TEST(BridgeContext, EveryEmbeddedFileIsServedAndOtherPathsAreNot) {
  const AppContext context = build_app_context();
  // An empty list would let the loop below pass without checking anything, so it stops the test
  // here.
  ASSERT_FALSE(context.asset_paths.empty());
  for (const auto& path : context.asset_paths) {
    const auto asset = context.assets->find(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_FALSE(asset->bytes.empty()) << path;
  }
  EXPECT_FALSE(context.assets->find("/assets/missing.js"));
  // The root path has no file name, yet it must resolve to the HTML page that holds the element
  // with id "root". The search for plain markup also shows that find() returns decoded bytes, not
  // the compressed stream.
  const auto page = context.assets->find("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->bytes.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  // Digests are kept in the quoted form that a content security policy takes for a script hash. A
  // SHA-256 digest is 32 bytes, which base64 turns into 44 characters ending in a single "=",
  // hence the expected "='" at the end.
  for (const auto& digest : context.script_digests) {
    EXPECT_TRUE(digest.starts_with("'sha256-") && digest.ends_with("='")) << digest;
  }
}

// The Debian brotli tool, an independent decoder, gives back each source file
// byte for byte from the compiled-in stream.
class BridgeAssets : public qm::testing::SandboxTest {};

// Needs the brotli program to be installed and the frontend source tree to be present at the path
// compiled into the test. Both decoders are held to the same source bytes, so a disagreement shows
// which of them is off.
TEST_F(BridgeAssets, TheEmbeddedStreamsDecodeToTheSourceFilesWithTheDebianTool) {
  const auto assets = embedded_frontend();
  ASSERT_FALSE(assets.files.empty());
  for (const auto& file : assets.files) {
    // The same scratch file is rewritten on each pass, which works because run_process has
    // delivered its output before the next stream is written.
    const std::string compressed = sandbox.path("stream.br");
    ASSERT_TRUE(write_file_atomic(compressed, file.brotli));
    ProcessSpec spec;
    spec.program = "brotli";
    // "-c" sends the decoded bytes to standard output, where they are captured in decoded->out, so
    // no second file is needed.
    spec.args = {"-d", "-c", compressed};
    const auto decoded = run_process(spec);
    ASSERT_TRUE(decoded && decoded->success()) << file.path;
    // The directory and the path are joined without a separator, so one of the two has to supply
    // the slash.
    const auto source = read_file(std::string(QM_FRONTEND_SOURCE_DIR) + std::string(file.path));
    ASSERT_TRUE(source) << file.path;
    EXPECT_EQ(decoded->out, *source) << file.path;
    EXPECT_EQ(shell::brotli_decompress(file.brotli), *source) << file.path;
  }
  // Input that is not a brotli stream must give an empty result rather than partial text.
  EXPECT_FALSE(shell::brotli_decompress("not a brotli stream"));
}

// The totals guard against an entry being lost or added unnoticed. A deliberate change to the
// catalogue has to update 16 and 376 along with it.
TEST(BridgePermissions, TheCatalogueHasSixteenModulesAndTheAllowDenyPairs) {
  const auto catalog = build_permission_catalog();
  ASSERT_EQ(catalog.size(), 16U);
  std::size_t permissions = 0;
  for (const auto& [name, module] : catalog) {
    permissions += module.permissions.size();
    EXPECT_EQ(module.default_set.identifier, "default") << name;
  }
  EXPECT_EQ(permissions, 376U);
  // "core" has no permissions of its own, but its default set still expands to 92 commands further
  // down, so its members must lead into other modules.
  EXPECT_TRUE(catalog.at("core").permissions.empty());
  const auto& window = catalog.at("core:window");
  // An allow and deny pair names the same command in opposite lists. Identifiers use hyphens and
  // commands use underscores: "allow-set-title" covers "set_title".
  EXPECT_EQ(window.permissions.at("allow-set-title").allowed, std::vector<std::string>{"set_title"});
  EXPECT_EQ(window.permissions.at("deny-set-title").denied, std::vector<std::string>{"set_title"});
  EXPECT_EQ(window.default_set.members.size(), 28U);
  EXPECT_EQ(window.default_set.members.back(), "allow-internal-toggle-maximize");
  // Three identifiers share the one command "message", so the command cannot be derived from the
  // identifier by dropping "allow-".
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(catalog.at("dialog").permissions.at(id).allowed, std::vector<std::string>{"message"}) << id;
  }
  // A default set may be empty. Expanding it then gives an empty list, which means the module
  // grants nothing until a permission is named explicitly.
  EXPECT_TRUE(expand_reference(catalog, "clipboard-manager", "default").empty());
  EXPECT_EQ(expand_reference(catalog, "core", "default").size(), 92U);
  const auto shell = expand_reference(catalog, "shell", "default");
  ASSERT_EQ(shell.size(), 1U);
  EXPECT_EQ(shell[0].command, "open");
  EXPECT_EQ(expand_reference(catalog, "process", "default").size(), 2U);
  // The same identifier in another module names that module's own command.
  const auto tray_new = expand_reference(catalog, "core:tray", "allow-new");
  ASSERT_EQ(tray_new.size(), 1U);
  // The key drops the "core:" part of the module name: "core:tray" with command "new" becomes
  // "plugin:tray|new", the form in which the page sends its calls.
  EXPECT_EQ(command_key(tray_new[0].module, tray_new[0].command), "plugin:tray|new");
}

// Resolves the catalogue into the table that check_module_call consults. No deny entries and no
// global scopes are expected, so a key missing from the allowed map is the only thing that refuses
// a command by name.
TEST(BridgePermissions, TheMainCapabilityAllowsExactlyTheHundredAndTwoKeys) {
  const auto tables = resolve_main_capability(build_permission_catalog());
  EXPECT_EQ(tables.allowed.size(), 102U);
  EXPECT_TRUE(tables.denied.empty());
  EXPECT_TRUE(tables.global_scopes.empty());
  std::map<std::string, std::size_t> per_prefix;
  for (const auto& [key, grants] : tables.allowed) {
    // Counts keys by the part before the bar, so "plugin:window|show" adds one to "plugin:window".
    per_prefix[key.substr(0, key.find('|'))]++;
    // One key is granted twice, so the table has to keep a list of grants per key. Overwriting an
    // earlier grant would leave 1 here instead of 2.
    EXPECT_EQ(grants.size(), key == "plugin:window|is_visible" ? 2U : 1U) << key;
    for (const auto& grant : grants) {
      EXPECT_EQ(grant.window_patterns, std::vector<std::string>{"main"});
      EXPECT_EQ(grant.origin, GrantOrigin::local);
    }
  }
  // The per-module counts add up to the 102 checked above, so a key that moves from one module to
  // another is caught even when the total stays the same.
  EXPECT_EQ(per_prefix, (std::map<std::string, std::size_t>{{"plugin:app", 8},
                                                            {"plugin:autostart", 3},
                                                            {"plugin:event", 4},
                                                            {"plugin:image", 5},
                                                            {"plugin:menu", 22},
                                                            {"plugin:path", 8},
                                                            {"plugin:process", 1},
                                                            {"plugin:resources", 1},
                                                            {"plugin:shell", 3},
                                                            {"plugin:tray", 12},
                                                            {"plugin:webview", 4},
                                                            {"plugin:window", 31}}));
  // The two commands point at separate scopes by id, because each mode accepts its own set of
  // named commands: 10 for execute and 8 for spawn.
  EXPECT_EQ(tables.allowed.at("plugin:shell|execute").front().scope_id, kExecuteScopeId);
  EXPECT_EQ(tables.allowed.at("plugin:shell|spawn").front().scope_id, kSpawnScopeId);
  EXPECT_EQ(tables.command_scopes.at(kExecuteScopeId).allow.size(), 10U);
  EXPECT_EQ(tables.command_scopes.at(kSpawnScopeId).allow.size(), 8U);
}

TEST(BridgePermissions, CallsAreJudgedByKeyWindowAndOrigin) {
  const auto tables = resolve_main_capability(build_permission_catalog());
  // The last field marks a local page. The grants are for local origins only, so the same labels
  // with false are refused in the table below.
  const CallOrigin main{"main", "main", true};
  struct Case {
    std::string key;
    CallOrigin origin;
    bool allowed;
  };
  // Being in the catalogue is not enough: "set_title" has a permission there, yet the main window
  // is refused it. The last three rows keep an allowed key and vary only the caller, showing that
  // the label must match exactly, including case, and that the origin must be local.
  for (const Case& c : std::vector<Case>{
           {"plugin:window|show", main, true},
           {"plugin:window|hide", main, true},
           {"plugin:window|set_focus", main, true},
           {"plugin:window|internal_toggle_maximize", main, true},
           {"plugin:window|is_visible", main, true},
           {"plugin:process|exit", main, true},
           {"plugin:shell|open", main, true},
           {"plugin:autostart|enable", main, true},
           {"plugin:tray|set_tooltip", main, true},
           {"plugin:window|close", main, false},
           {"plugin:window|set_size", main, false},
           {"plugin:window|set_title", main, false},
           {"plugin:window|center", main, false},
           {"plugin:process|restart", main, false},
           {"plugin:shell|kill", main, false},
           {"plugin:shell|stdin_write", main, false},
           {"plugin:clipboard-manager|write_text", main, false},
           {"plugin:dialog|message", main, false},
           {"plugin:deep-link|get_current", main, false},
           {"plugin:window|show", CallOrigin{"settings", "settings", true}, false},
           {"plugin:window|show", CallOrigin{"main", "main", false}, false},
           {"plugin:window|show", CallOrigin{"Main", "Main", true}, false},
       }) {
    EXPECT_EQ(check_module_call(tables, c.key, c.origin).has_value(), c.allowed)
        << c.key << " from " << c.origin.window_label;
  }
  // A permitted call returns its scope entries, so execute yields the 10 named commands. An
  // allowed command without a scope returns an empty list, which callers must keep apart from the
  // empty result that means refused.
  const auto execute = check_module_call(tables, "plugin:shell|execute", main);
  ASSERT_TRUE(execute);
  EXPECT_EQ(execute->size(), 10U);
  EXPECT_TRUE(check_module_call(tables, "plugin:window|show", main)->empty());
}

TEST(BridgeNamedCommands, EntriesAreStoredAsArgsCmdNameMaps) {
  const auto execute = named_command_scope(NamedCommandMode::execute);
  const auto spawn = named_command_scope(NamedCommandMode::spawn);
  // Fixed words are stored as plain strings and a variable argument as an object with a validator.
  // The slug pattern takes one leading character plus up to 63 more, so at most 64.
  EXPECT_EQ(json::write_compact(execute[1]),
            R"({"args":["skills","update",{"validator":"^[a-z0-9][a-z0-9-]{0,63}$"}],"cmd":"quillmesh",)"
            R"("name":"qm-skills-update-one"})");
  std::vector<std::string> spawn_names;
  for (const auto& entry : spawn) spawn_names.push_back(std::string(entry.find("name")->as_string()));
  // Order is part of the expectation, since the names are collected in the order the scope lists
  // them.
  EXPECT_EQ(spawn_names,
            (std::vector<std::string>{"qm-skills-update-all", "qm-skills-update-one", "qm-skills-update-clients",
                                      "qm-skills-install-clients", "qm-skills-uninstall-clients", "qm-tray-install",
                                      "qm-devkit-update", "qm-workspace-use"}));
  EXPECT_EQ(execute.back().find("name")->as_string(), "qm-selfupdate-disable");
}

// Runs each request through resolve_named_command and compares one string, either the joined
// arguments or the refusal text, so both outcomes fit in one table.
TEST(BridgeNamedCommands, RequestsAreMatchedAgainstTheirModesScope) {
  const auto execute = named_command_scope(NamedCommandMode::execute);
  const auto spawn = named_command_scope(NamedCommandMode::spawn);
  const std::string slug_rule(kSlugPattern);
  const std::string clients_rule(kClientListPattern);
  struct Case {
    // A pointer, so that the rows share the two scopes above instead of copying them. Both vectors
    // outlive the table.
    const std::vector<json::Value>* scope;
    std::string program;
    std::vector<std::string> args;
    std::string result;  // the argument list joined by spaces, or the refusal
  };
  // The longest slug the pattern accepts. The table also tries it with one more character, 65 in
  // all, and expects a refusal.
  const std::string slug64(64, 'a');
  // Fixed words come from the stored entry, so "skills remove web-search" resolves to "skills
  // update web-search", and surplus arguments are dropped. Positions in the messages count from 0,
  // so position 2 is the third argument, and a missing value is worded differently from a bad one.
  // Client lists must keep the expected order: "claude,codex" passes, while "codex,claude", a
  // repeat, a trailing comma or a space after the comma does not.
  for (const Case& c : std::vector<Case>{
           {&execute, "qm-tray-install", {"tray", "install"}, "Scoped command qm-tray-install not found"},
           {&execute, "qm-devkit-update", {"update"}, "Scoped command qm-devkit-update not found"},
           {&spawn, "qm-autoupdate-enable", {}, "Scoped command qm-autoupdate-enable not found"},
           {&spawn, "qm-selfupdate-enable", {}, "Scoped command qm-selfupdate-enable not found"},
           {&spawn, "qm-skills-update-one", {"skills", "remove", "web-search"}, "skills update web-search"},
           {&spawn,
            "qm-skills-update-one",
            {"skills", "update"},
            "Scoped command argument at position 2 must match regex validation " + slug_rule + " but it was not found"},
           {&spawn,
            "qm-skills-update-one",
            {"skills", "update", "-x"},
            "Scoped command argument at position 2 was found, but failed regex validation " + slug_rule},
           {&spawn,
            "qm-skills-update-one",
            {"skills", "update", "Web"},
            "Scoped command argument at position 2 was found, but failed regex validation " + slug_rule},
           {&spawn,
            "qm-skills-update-one",
            {"skills", "update", slug64 + "a"},
            "Scoped command argument at position 2 was found, but failed regex validation " + slug_rule},
           {&spawn, "qm-skills-update-one", {"skills", "update", slug64}, "skills update " + slug64},
           {&spawn, "qm-skills-update-one", {"skills", "update", "a"}, "skills update a"},
           {&spawn, "qm-skills-update-one", {"skills", "update", "a-1", "--extra"}, "skills update a-1"},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "claude,codex"},
            "skills install s --clients claude,codex"},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "codex,hermes"},
            "skills install s --clients codex,hermes"},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "grok"},
            "skills install s --clients grok"},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "codex,claude"},
            "Scoped command argument at position 4 was found, but failed regex validation " + clients_rule},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "claude,claude"},
            "Scoped command argument at position 4 was found, but failed regex validation " + clients_rule},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "opencode"},
            "Scoped command argument at position 4 was found, but failed regex validation " + clients_rule},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "claude,"},
            "Scoped command argument at position 4 was found, but failed regex validation " + clients_rule},
           {&spawn,
            "qm-skills-install-clients",
            {"skills", "install", "s", "--clients", "claude, codex"},
            "Scoped command argument at position 4 was found, but failed regex validation " + clients_rule},
           {&execute, "qm-autoupdate-disable", {}, "skills sync --auto off"},
       }) {
    const auto resolved = resolve_named_command(*c.scope, NamedCommandRequest{c.program, c.args, false});
    std::string got;
    if (resolved) {
      EXPECT_EQ(resolved->program, "quillmesh");
      // The separator is added only once something has been collected, so the result has no
      // leading space.
      for (const auto& arg : resolved->args) got += (got.empty() ? "" : " ") + arg;
    } else {
      got = resolved.error();
    }
    EXPECT_EQ(got, c.result) << c.program;
  }
  // The name is valid for this scope, so the sidecar flag alone causes the refusal.
  const auto sidecar = resolve_named_command(spawn, NamedCommandRequest{"qm-skills-update-all", {}, true});
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error(), "The scoped command was called with the improper sidecar flag set");
}

TEST(BridgeNamedCommands, OnlyPathAndHomeComeFromThePage) {
  const auto options =
      *json::parse(R"({"env":{"PATH":"/page/bin","HOME":"/home/p","LD_PRELOAD":"/tmp/evil.so","QM_X":"1"}})");
  // The inherited PATH and HOME are removed and the page's values appended, which is why LANG
  // comes first in the result. Other names in the page's env, such as LD_PRELOAD and QM_X, are
  // dropped.
  const auto env = named_command_environment(options, {"PATH=/usr/bin", "HOME=/home/t", "LANG=C"}, "/fallback");
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=C", "PATH=/page/bin", "HOME=/home/p"}));
  // With no options object, HOME stays as inherited but PATH is still replaced, this time by the
  // fallback given as the last argument. The inherited "/usr/bin" is not used in either case.
  const auto without = named_command_environment(json::Value(nullptr), {"PATH=/usr/bin", "HOME=/home/t"}, "/fb");
  EXPECT_EQ(without, (std::vector<std::string>{"HOME=/home/t", "PATH=/fb"}));
}

}  // namespace
}  // namespace qm::tray::bridge
