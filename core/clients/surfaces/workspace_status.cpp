/*
 * Builds a report on whether the CLI manifest and the MCP entries of the coding tools select the
 * same workspace. The manifest is judged first, and its verdict supplies the match, the active
 * workspace and the repair text that the entries are then measured against. Each client in the
 * file map is next read from disk and ends in one of four ways: unreadable, kept by the user,
 * without a matching entry, or with entries whose headers are compared one by one. Problems clear
 * the health flag and add issues, except that a faulty manifest silences the entry mismatches it
 * would cause. The distinct repairs are joined at the end, manifest first.
 */
#include "core/clients/surfaces/workspace_status.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/clients/connected_entries.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kWorkspaceHeader = "X-Quillmesh-Workspace";
constexpr std::string_view kNoWorkspace = "No accessible workspace was returned for the signed-in account.";
constexpr std::string_view kCheckAccess =
    "Check workspace access for the signed-in account. After access is restored, run: quillmesh workspace list.";
constexpr std::string_view kPickWorkspace = "quillmesh workspace list, then quillmesh workspace use <slug-or-id>";

std::string run_repair(std::string_view command) {
  return "Run: " + std::string(command) + ". Restart the affected client sessions after repair.";
}

bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Gives an explicit null when there is no repair, so the key is present in each row.
json::Value repair_value(const std::optional<std::string>& repair) {
  return repair ? json::Value(*repair) : json::Value(nullptr);
}

// Keeps the order of first appearance, which is the order the user reads the repairs in.
void add_distinct(std::vector<std::string>& texts, const std::string& text) {
  if (std::ranges::find(texts, text) == texts.end()) texts.push_back(text);
}

std::string join_spaces(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

// What the manifest's selector decides for the whole report.
struct ManifestVerdict {
  // Points into the caller's workspace list, so a verdict must not outlive that list. It is null
  // for an empty selector too, even when a single workspace makes the manifest "configured".
  const WorkspaceEntry* match = nullptr;
  std::string status;
  std::string active_workspace;
  std::string reason;
  std::string repair;  // MR, which client entries reuse
};

// With a selector, the outcome depends on finding it by id or slug. Without one it depends on the
// count: one workspace is the default, none is an access problem, and several need a choice.
ManifestVerdict judge_manifest(std::string_view selector, const std::vector<WorkspaceEntry>& workspaces) {
  const std::size_t n = workspaces.size();
  const std::string s(selector);
  if (!selector.empty()) {
    auto found = std::ranges::find_if(workspaces, [&](const WorkspaceEntry& w) { return w.id == s || w.slug == s; });
    if (found != workspaces.end()) {
      return {&*found, "configured", found->slug, "The CLI manifest selects workspace '" + s + "'.",
              run_repair("quillmesh workspace use " + s)};
    }
    // Checked before the general stale case because a user with no workspaces has none to pick
    // from.
    if (n == 0) return {nullptr, "stale", s, std::string(kNoWorkspace), std::string(kCheckAccess)};
    return {nullptr, "stale", s,
            "workspace selector is stale in the active environment: '" + s + "' is not accessible.",
            run_repair(kPickWorkspace)};
  }
  if (n == 1) {
    // The repair is meant for entries: under the server default, an entry that pins a workspace is
    // the one out of line, and the advice is to clear the selection.
    return {nullptr, "configured", workspaces.front().slug, "The CLI uses the credential-bound server default.",
            run_repair("quillmesh workspace clear")};
  }
  if (n == 0) return {nullptr, "missing", "<none>", std::string(kNoWorkspace), std::string(kCheckAccess)};
  return {nullptr, "missing", "<none>",
          "workspace selector is missing for " + std::to_string(n) +
              " accessible workspaces. Select one in the CLI manifest.",
          run_repair(kPickWorkspace)};
}

// Compares one entry's header with the manifest's decision. Each result here has a matching
// sentence in describe_workspace_selector_state, so a change to one set of conditions needs the
// other checked as well.
std::string entry_status(std::string_view header, std::string_view selector, const WorkspaceEntry* match,
                         std::size_t n) {
  // Must come before the match test: with an empty selector match is null, and a correct entry
  // without a header would otherwise be called stale.
  if (selector.empty()) {
    if (!header.empty()) return "stale";
    return n == 1 ? "configured" : "missing";
  }
  if (!match) return "stale";
  if (header.empty()) return "missing";
  // Id and slug are interchangeable: for the workspace ws-1 / team-a either header is accepted,
  // whichever of the two the manifest uses.
  return header == match->id || header == match->slug ? "configured" : "stale";
}

json::Object client_object(std::string selector, std::string status, json::Array entries, std::string state,
                           const std::string& path, std::string reason, const std::optional<std::string>& repair) {
  return json::Object{{"selector", std::move(selector)},
                      {"status", std::move(status)},
                      {"entries", std::move(entries)},
                      {"selector_state", std::move(state)},
                      {"path", path},
                      {"reason", std::move(reason)},
                      {"repair", repair_value(repair)}};
}

}  // namespace

// The first sentence tells what the header holds, the second what it is measured against. The
// order of the checks sets the precedence: no workspaces, no selector, unknown selector, absent
// header, and last the plain expectation.
std::string describe_workspace_selector_state(std::string_view header, std::string_view selector, bool match_exists,
                                              std::size_t workspace_count) {
  std::string text = header.empty() ? std::string("MCP entry exists; workspace selector is absent.")
                                    : "MCP entry exists; workspace selector is '" + std::string(header) + "'.";
  text += ' ';
  if (workspace_count == 0) return text + std::string(kNoWorkspace);
  if (selector.empty()) {
    // Without a selector and with several workspaces the choice is open, so the header's value
    // makes no difference to this sentence.
    if (workspace_count >= 2) {
      return text + "The CLI manifest must select one of " + std::to_string(workspace_count) +
             " accessible workspaces.";
    }
    return text + (header.empty() ? "The CLI and this entry use the credential-bound server default."
                                  : "Expected workspace: <none> (server default).");
  }
  if (!match_exists) {
    return text + "The saved workspace '" + std::string(selector) + "' is not accessible in the active environment.";
  }
  if (header.empty()) {
    return text + "This entry uses the credential-bound server default, not the CLI manifest. Expected workspace: " +
           std::string(selector) + ".";
  }
  // Reached for a matching header as well: header "team-a" under selector "ws-1" still reads
  // "Expected workspace: ws-1."
  return text + "Expected workspace: " + std::string(selector) + ".";
}

WorkspaceSelectorReport client_workspace_selector_states(std::string_view selector,
                                                         const std::vector<WorkspaceEntry>& workspaces,
                                                         const std::vector<std::string>& manifest_clients) {
  WorkspaceSelectorReport report;
  const std::size_t n = workspaces.size();
  const ManifestVerdict manifest = judge_manifest(selector, workspaces);
  const bool manifest_ok = manifest.status == "configured";
  report.active_workspace = manifest.active_workspace;
  // From here on the flag is only ever cleared. It goes false together with an added issue, or
  // while the manifest issue is already set, so a healthy report carries no repair.
  report.healthy = manifest_ok;
  if (!manifest_ok) report.manifest_issue = std::make_pair(manifest.reason, manifest.repair);
  report.surfaces.push_back(
      "cli_manifest", json::Object{{"selector", selector.empty() ? std::string("<none>") : std::string(selector)},
                                   {"status", manifest.status},
                                   {"selector_state", selector.empty() ? "absent" : "explicit"},
                                   {"path", connection_manifest_path()},
                                   {"reason", manifest.reason},
                                   {"repair", manifest_ok ? json::Value(nullptr) : json::Value(manifest.repair)}});

  // Can hold tools that manifest_clients does not name, which is why the loop tests both lists:
  // this one decides whether a client without usable entries gets a row, the other whether a gap
  // is an issue.
  const std::vector<std::string> configured = detect_configured_clients(canonical_client_list(manifest_clients));
  const std::string url = read_json_string(connection_manifest_path(), "url");
  std::string env_repair = run_repair("quillmesh env list, then quillmesh env use <profile>");
  // A pointer that cannot be read and one that is not set both keep the general repair with the
  // <profile> placeholder.
  if (auto pointer = load_active_environment_pointer(); pointer && *pointer) {
    env_repair = run_repair("quillmesh env use " + **pointer);
  }

  for (const ClientFiles& client : client_file_map()) {
    const std::string& key = client.name;
    const std::string& path = client.config_path;
    const bool in_configured = contains_key(configured, key);
    const bool in_manifest = contains_key(manifest_clients, key);
    const std::string client_repair = "Repair the client configuration manually in " + path +
                                      ". Check file access and the MCP entry and header layout. Then run: "
                                      "quillmesh status --workspace.";
    auto targets = mcp_entry_targets(client, url);

    if (!targets) {
      if (!in_configured) continue;
      // A file that was read but not understood is stale whether or not the manifest names the
      // client, and so always raises an issue. An I/O failure counts as missing, and only for a
      // client the manifest names.
      const bool parse_error = targets.error().kind != ClientConfigError::Kind::Io;
      const std::string status = parse_error ? "stale" : (in_manifest ? "missing" : "unselected");
      const std::string reason = "Cannot parse or read the client configuration in " + path + ".";
      const bool unselected = status == "unselected";
      if (!unselected) {
        report.issues.push_back({key + ": " + reason, client_repair, true});
        report.healthy = false;
      }
      report.surfaces.push_back(key, client_object(parse_error ? "<invalid>" : "<missing>", status, {}, "invalid", path,
                                                   reason, unselected ? std::nullopt : std::optional(client_repair)));
      continue;
    }

    if (targets->empty()) {
      if (!in_configured) continue;
      // The user's own entry at another server is theirs to keep: no issue,
      // and the row says what setup says of it.
      if (auto own = users_own_product_entry(ConfigPlan{}, client.kind, path, url)) {
        report.surfaces.push_back(
            key, client_object("<none>", "kept_by_user", {}, "kept_by_user", path,
                               kept_by_user_text(key, *own, path, false, canonical_client_list(manifest_clients)),
                               std::nullopt));
        continue;
      }
      const std::string status = in_manifest ? "missing" : "unselected";
      auto entry_url = read_mcp_entry_url(client.kind, path, "quill-mesh");
      // Needs all three: the file could be read, the entry has a URL, and the URL is not empty.
      // Otherwise the entry is treated as missing, not as pointing elsewhere.
      const bool elsewhere = entry_url && *entry_url && !(*entry_url)->empty();
      std::string state = elsewhere ? "origin_mismatch" : "entry_missing";
      std::string reason = elsewhere ? "The quill-mesh MCP entry in " + path +
                                           " points at another origin. Repair the environment before the workspace "
                                           "selector."
                                     : "MCP entry for the connected Quillmesh origin is missing in " + path + ".";
      std::string repair = elsewhere ? env_repair +
                                           " If the command refuses to replace a custom origin, review that origin "
                                           "before rerunning with --force."
                                     : env_repair;
      const bool missing = status == "missing";
      if (missing) {
        // The last field tells a client whose file exists but lacks the entry from one with no
        // file at all. This copy of the reason must be taken before the row below moves the string
        // away.
        report.issues.push_back({key + ": " + reason, repair, is_regular_file(path)});
        report.healthy = false;
      }
      report.surfaces.push_back(key, client_object("<missing>", status, {}, std::move(state), path, std::move(reason),
                                                   missing ? std::optional(repair) : std::nullopt));
      continue;
    }

    json::Array entries;
    std::vector<std::string> repairs;
    std::vector<std::string> selectors;
    bool all_configured = true;
    bool any_stale = false;
    for (const McpEntryTarget& target : *targets) {
      const ConnectedMcpEntry& entry = target.entry;
      auto header = inspect_mcp_entry_headers(entry.kind, path, entry, kWorkspaceHeader);
      std::string shown;
      std::string status;
      std::string state;
      std::string reason;
      std::string repair;
      if (!header) {
        shown = "<invalid>";
        status = "stale";
        state = "invalid";
        reason = "MCP entry exists; workspace selector cannot be read.";
        repair = client_repair;
      } else {
        const std::string h = header->value_or(std::string());
        shown = h.empty() ? "<none>" : h;
        state = h.empty() ? "absent" : "explicit";
        status = entry_status(h, selector, manifest.match, n);
        reason = describe_workspace_selector_state(h, selector, manifest.match != nullptr, n);
        // Reuses the manifest's repair even when the manifest is fine: with selector "ws-1" and
        // header "team-b" the advice is "quillmesh workspace use ws-1".
        repair = manifest.repair;
      }
      const bool ok = status == "configured";
      if (!ok) {
        all_configured = false;
        any_stale = any_stale || status == "stale";
        // Collected even when the issue below is held back, so the client's row still shows how to
        // repair it.
        add_distinct(repairs, repair);
        report.healthy = false;
        // Mismatches follow from a faulty manifest and are not listed again. An unreadable header
        // is a separate problem with its own manual repair, so it is reported in either case.
        if (!report.manifest_issue || state == "invalid") {
          report.issues.push_back(
              {key + ":" + entry.name + " [" + entry.location + "] in " + path + ": " + reason, repair, true});
        }
      }
      selectors.push_back(shown);
      entries.emplace_back(json::Object{{"name", entry.name},
                                        {"scope", entry.location},
                                        {"selector", shown},
                                        {"status", status},
                                        {"selector_state", state},
                                        {"path", path},
                                        {"reason", reason},
                                        {"repair", ok ? json::Value(nullptr) : json::Value(repair)}});
    }

    // front() relies on targets being non-empty, which the earlier branch guarantees, and on each
    // target having added one selector.
    const bool same = std::ranges::all_of(selectors, [&](const std::string& s) { return s == selectors.front(); });
    // Compares the shown text, not the workspace behind it: headers "ws-1" and "team-a" are
    // "<mixed>" although both can be configured, and the row then pairs the state "mixed" with the
    // aligned reason.
    const std::string shown = same ? selectors.front() : "<mixed>";
    std::string status;
    if (all_configured) {
      // Aligned entries of a client the manifest does not name are "unselected". Misaligned ones
      // are reported as stale or missing regardless of that list.
      status = in_manifest ? "configured" : "unselected";
    } else {
      // Stale outranks missing: one wrong header next to one absent header makes the client stale.
      status = any_stale ? "stale" : "missing";
    }
    const bool mismatched = status == "stale" || status == "missing";
    const std::string aligned_reason = mismatched
                                           ? "MCP entries exist; one or more workspace selectors do not match the "
                                             "CLI manifest."
                                           : "MCP entries exist; workspace selectors are aligned.";
    std::string state;
    std::string reason;
    // Reached when every entry is unreadable; one unreadable entry among readable ones gives
    // "<mixed>" instead.
    if (shown == "<invalid>") {
      state = "invalid";
      reason = "MCP entries exist; one or more workspace selectors cannot be read.";
    } else if (shown == "<mixed>") {
      state = "mixed";
      reason = aligned_reason;
    } else if (shown == "<none>") {
      state = "absent";
      reason = describe_workspace_selector_state("", selector, manifest.match != nullptr, n);
    } else {
      state = "explicit";
      reason = aligned_reason;
    }
    // Replaces the reason alone. Status, state and the single entries keep their own findings, so
    // the row still shows what each header holds.
    if (report.manifest_issue) reason = report.manifest_issue->first;
    report.surfaces.push_back(
        key, client_object(shown, status, std::move(entries), std::move(state), path, std::move(reason),
                           repairs.empty() ? std::nullopt : std::optional(join_spaces(repairs))));
  }

  // The manifest's repair comes first because the entries are judged by it. Two clients with stale
  // headers under one selector share the same sentence, which is then listed once.
  std::vector<std::string> repairs;
  if (report.manifest_issue) add_distinct(repairs, report.manifest_issue->second);
  for (const auto& issue : report.issues) add_distinct(repairs, issue.repair);
  if (!repairs.empty()) report.repair = join_spaces(repairs);
  return report;
}

}  // namespace qm
