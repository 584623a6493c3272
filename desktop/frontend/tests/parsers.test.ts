import { describe, expect, it } from "vitest";
import {
  localAgentActive,
  parseAutoupdate,
  parseBridgeVersion,
  parseEnvironmentHealth,
  parseEnvironmentStatus,
  parseRoomsStatus,
  parseTrayApp,
  parseWorkspaceList,
  updateRelationship,
  updateTargets,
} from "../src/lib/parsers";
import { envText } from "./fixtures";

describe("environment status", () => {
  it("reads a whole document, normalising origins and keeping placeholders", () => {
    const status = parseEnvironmentStatus(envText());
    expect(status?.active).toBe("production");
    expect(status?.surfaces.manifest).toBe("https://app.quillmesh.com/");
    expect(status?.surfaces.claude_guidance).toBe("<missing>");
    expect(status?.surfaces.codex_guidance).toBe("");
    expect(Object.keys(status?.attachments ?? {})).toEqual(["/home/user/src/app"]);
  });

  it.each([
    ["a user name", "https://alice@app.quillmesh.com"],
    ["a password", "https://alice:pw@app.quillmesh.com"],
    ["a query", "https://app.quillmesh.com/?token=x"],
    ["an empty query", "https://app.quillmesh.com/?"],
    ["a fragment", "https://app.quillmesh.com/#frag"],
    ["another scheme", "ftp://app.quillmesh.com"],
    ["no URL at all", "app.quillmesh.com"],
    ["an unknown placeholder", "<gone>"],
  ])("a surface URL with %s makes the whole document unreadable", (_name, url) => {
    expect(parseEnvironmentStatus(envText((doc) => (doc.surfaces.codex = url)))).toBeUndefined();
  });

  it.each([
    ["a missing surface", (doc: Record<string, any>) => delete doc.surfaces.tray],
    ["an unknown session state", (doc: Record<string, any>) => (doc.oauth_session.state = "stale")],
    ["a negative expiry", (doc: Record<string, any>) => (doc.oauth_session.expires_at = -1)],
    ["a fractional expiry", (doc: Record<string, any>) => (doc.oauth_session.expires_at = 1.5)],
    ["attachments as a list", (doc: Record<string, any>) => (doc.attachments = [])],
    ["drift as text", (doc: Record<string, any>) => (doc.drift = "no")],
  ])("%s makes the document unreadable", (_name, change) => {
    expect(parseEnvironmentStatus(envText(change as never))).toBeUndefined();
  });

  it("reads an unconfigured environment as none", () => {
    expect(parseEnvironmentStatus(envText((doc) => (doc.active = "unconfigured")))?.active).toBeNull();
  });
});

describe("workspaces", () => {
  it("keeps the first of each slug and drops slugs outside the rule", () => {
    const list = parseWorkspaceList(
      JSON.stringify({
        workspaces: [
          { id: "1", slug: "acme", name: "Acme", active: true },
          { id: "2", slug: "acme", name: "Second Acme" },
          { id: "3", slug: "Acme-Upper", name: "Upper" },
          { id: "4", slug: "under_score", name: "Under" },
          { id: "5", slug: "-lead", name: "Lead" },
          { id: "6", slug: "beta", name: "  \u0007 " },
          "not an object",
        ],
      }),
    );
    expect(list).toEqual([
      { id: "1", slug: "acme", name: "Acme", active: true },
      { id: "6", slug: "beta", name: "beta", active: false },
    ]);
  });

  it("reads anything but a list as no workspaces", () => {
    expect(parseWorkspaceList('{"workspaces": {}}')).toEqual([]);
    expect(parseWorkspaceList("not json")).toEqual([]);
  });
});

describe("application-update record", () => {
  it("from null has every default, with repair as the action", () => {
    const app = parseTrayApp(null);
    expect(app.known).toBe(false);
    expect(app.updateActionKind).toBe("repair");
    expect(app.versionRelationship).toBe("unknown");
    expect(app.freshness).toBe("unknown");
    expect(app.installationOwner).toBe("unknown");
    expect(updateRelationship(app)).toBe("unavailable");
  });

  it("from an empty object acts on nothing", () => {
    expect(parseTrayApp({}).updateActionKind).toBe("none");
  });

  it("prefers the specific keys and derives the relationship", () => {
    const app = parseTrayApp({
      schema: 1,
      installed_version: "0.5.92",
      version: "0.5.0",
      latest: "0.6.0",
      update_available: true,
      package_health: "ok",
      health: "check-failed",
      installation_owner: "linux-deb",
      update_action_kind: "apt-upgrade",
      unmanaged_launchers: ["/usr/bin/x\u0000y", 3],
    });
    expect(app.installedVersion).toBe("0.5.92");
    expect(app.latestVersion).toBe("0.6.0");
    expect(app.health).toBe("ok");
    expect(app.updateHealth).toBe("check-failed");
    expect(app.unmanagedLaunchers).toEqual(["/usr/bin/x y"]);
    expect(updateRelationship(app)).toBe("update-available");
    expect(updateRelationship(parseTrayApp({ version_relationship: "restart-required" }))).toBe("restart-required");
  });
});

describe("small documents", () => {
  it("rooms-status of schema 2 or not JSON yields the defaults", () => {
    const defaults = { active: false, updated_at: "", final_at: "", last_update_kind: "" };
    expect(parseRoomsStatus('{"schema": 2, "active": true}')).toEqual(defaults);
    expect(parseRoomsStatus("garbage")).toEqual(defaults);
  });

  it.each([
    [{ active: true, updated_at: "t" }, true],
    [{ active: true }, true],
    [{ active: true, last_update_kind: "final" }, false],
    [{ active: true, last_update_kind: "failure" }, false],
    [{ active: true, final_at: "t" }, false],
    [{ active: false, updated_at: "t" }, false],
  ])("local agent activity %j is active: %s", (doc, active) => {
    expect(localAgentActive(parseRoomsStatus(JSON.stringify(doc)))).toBe(active);
  });

  it("auto-apply timer reads skills before enabled, and numbers only", () => {
    expect(parseAutoupdate('{"skills": false, "enabled": true}').enabled).toBe(false);
    expect(parseAutoupdate('{"enabled": true, "last_updated": "3"}')).toMatchObject({ enabled: true, last_updated: 0 });
    expect(parseAutoupdate("nope").enabled).toBe(false);
  });

  it("home-directory health needs a boolean broken", () => {
    expect(parseEnvironmentHealth({ home: "/h" })).toBeNull();
    expect(parseEnvironmentHealth({ broken: true, source: "weird" })).toEqual({
      home: "",
      source: "unresolved",
      repaired: false,
      broken: true,
    });
  });

  it.each([
    ['{"version": "0.5.92", "build": "abc"}', true, "0.5.92"],
    ['{"version": "v0.5"}', false, ""],
    ["quillmesh (Quillmesh bridge) 1.2.3-rc.1\n", true, "1.2.3-rc.1"],
    ["QUILLMESH (quillmesh BRIDGE) 2.0", true, "2.0"],
    ["something else", false, ""],
  ])("bridge version %j", (stdout, known, version) => {
    const record = parseBridgeVersion(stdout);
    expect(record.known).toBe(known);
    expect(record.version).toBe(version);
    if (!known) expect(record.error).toBe("The local Quillmesh CLI version could not be read.");
  });
});

describe("update targets", () => {
  const skill = (clients: Record<string, unknown>) => ({ slug: "review", name: "Review", version: "2.0.0", clients });

  it("skips a client whose tool is missing", () => {
    const targets = updateTargets({
      skills: [
        skill({
          claude: { installed: true, update_available: true, tool_detected: false },
          codex: { installed: true, update_available: true, pinned: { version: "1.0.0" }, pending_intent: null },
          grok: { installed: false, update_available: true },
        }),
      ],
    });
    expect(targets).toEqual([
      {
        slug: "review",
        name: "Review",
        availableVersion: "2.0.0",
        clients: [{ client: "codex", pinnedVersion: "1.0.0", pendingIntent: null }],
      },
    ]);
  });

  it("gives no entry for a skill without an updatable client", () => {
    expect(updateTargets({ skills: [skill({ claude: { installed: true, update_available: true, tool_detected: false } })] })).toEqual([]);
  });
});
