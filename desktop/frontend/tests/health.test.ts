import { beforeEach, describe, expect, it } from "vitest";
import { connectionIssues, healthIssues, healthRows } from "../src/state/health";
import { parseEnvironmentStatus, parseTrayApp } from "../src/lib/parsers";
import { state } from "../src/state/store";
import { envText } from "./fixtures";
import { healthyState as healthy, healthyWorld } from "./world";

describe("installation health", () => {
  beforeEach(healthy);

  it("a healthy state has no issue", () => {
    expect(healthIssues(state)).toEqual([]);
    expect(healthRows(state).map((row) => row.state)).toEqual([
      "Healthy",
      "Installed",
      "Healthy",
      "Available",
      "Healthy",
      "Quiet and healthy",
      "Quiet and healthy",
      "Healthy",
      "Notify only",
      "Disabled",
    ]);
  });

  it.each([
    ["broken home", () => (state.environmentHealth = { home: "", source: "unresolved", repaired: false, broken: true }), "Home directory"],
    ["no command line", () => (state.bridgeVersion = { ...state.bridgeVersion, known: false, error: "not found" }), "Command line tool"],
    ["stale rooms", () => (state.joinedRooms = { ...state.joinedRooms, stale: true }), "Rooms"],
    ["blocked notifications", () => (state.attention = { ...state.attention, notifications_authorized: false }), "Notifications"],
    ["damaged wake audit", () => (state.wakeRuntimes = { ...state.wakeRuntimes, audit_status: "invalid" }), "Wake history"],
    ["drift", () => (state.environment = { ...state.environment!, drift: true }), "Connection"],
  ])("%s gives the issue %s", (_name, change, title) => {
    change();
    expect(healthIssues(state).map((issue) => issue.title)).toEqual([title]);
  });

  it("waiting inbox items and a loading connection are no issues", () => {
    state.attention = { ...state.attention, item_count: 3 };
    state.environment = null;
    expect(healthIssues(state)).toEqual([]);
  });

  it("a tool pointed at another origin is an issue; an absent one is not", () => {
    expect(connectionIssues(state)).toEqual([]);
    state.environment = parseEnvironmentStatus(envText((d) => ((d.surfaces.codex = "https://other.example"), (d.surfaces.grok = "<missing>"))))!;
    expect(connectionIssues(state).map((issue) => issue.title)).toEqual(["Codex"]);
  });
});

describe("the command-line row", () => {
  beforeEach(() => {
    healthyWorld();
  });

  // The install verifies its download with a pinned key: without one there
  // is nothing to offer.
  it.each([
    [true, "install-cli"],
    [false, undefined],
    [null, undefined],
  ])("with a pinned key %s offers %s for a missing program", (pinned, action) => {
    state.bridgeVersion = { known: false, error: "The local Quillmesh CLI version is unavailable." } as typeof state.bridgeVersion;
    state.cliInstallKeyPinned = pinned;
    const row = healthRows(state).find((entry) => entry.title === "CLI / devkit");
    expect(row?.action?.id).toBe(action);
  });
});

describe("tray package and update channel", () => {
  beforeEach(healthy);

  it.each([
    ["no projection", {}, "Status unavailable", "warning"],
    ["an unreadable record", { schema: 1, provenance: "unreadable" }, "Install record not found", "warning"],
    ["a missing record", { schema: 1, provenance: "missing" }, "Not installed", "error"],
    ["a package that needs repair", { schema: 1, installed: true, provenance: "recorded", repair_available: true }, "Healthy", "warning"],
    ["a degraded package", { schema: 1, installed: true, provenance: "recorded", health: "launcher-missing" }, "launcher-missing", "warning"],
  ])("%s gives %s", (_name, projection, shown, tone) => {
    state.trayApp = parseTrayApp(projection);
    const row = healthRows(state).find((entry) => entry.title === "Tray package")!;
    expect([row.state, row.tone]).toEqual([shown, tone]);
  });

  it("a repairable package is an App install issue offering the preview, then the confirmed repair", () => {
    state.trayApp = parseTrayApp({ schema: 1, installed: true, provenance: "recorded", repair_available: true });
    expect(healthIssues(state).find((issue) => issue.title === "App install")?.action?.id).toBe("preview-repair");
    state.repair = { status: "ready", preview: "rewrite launcher", error: "" };
    expect(healthIssues(state).find((issue) => issue.title === "App install")?.action).toEqual({
      id: "apply-repair",
      label: "Apply confirmed repair",
      destructive: true,
    });
  });

  it("a required restart is an Updates issue only after a scheduled run failed", () => {
    state.trayApp = parseTrayApp({ schema: 1, installed: true, provenance: "recorded", version_relationship: "restart-required", installed_version: "0.6.0", channel: "stable" });
    const row = healthRows(state).find((entry) => entry.title === "Update channel")!;
    expect(row).toMatchObject({ state: "Restart required", detail: "stable · Running 0.6.0 · Installed 0.6.0" });
    expect(healthIssues(state).some((issue) => issue.title === "Updates")).toBe(false);
    state.autoupdate = { ...state.autoupdate, last_failed: 2 };
    expect(healthIssues(state).some((issue) => issue.title === "Updates")).toBe(true);
  });

  it("drift offers Fix in the production profile but not in a custom one", () => {
    state.environment = parseEnvironmentStatus(envText((d) => ((d.drift = true), (d.surfaces.grok = "<missing>"), (d.surfaces.codex = "https://other.example.com"))))!;
    const actions = () => healthIssues(state).map((issue) => [issue.title, issue.action?.id ?? null]);
    expect(actions()).toEqual([
      ["Connection", "fix"],
      ["Codex", "fix"],
    ]);
    state.environment = { ...state.environment, active: "acme-dev" };
    expect(actions()).toEqual([
      ["Connection", null],
      ["Codex", null],
    ]);
  });
});
