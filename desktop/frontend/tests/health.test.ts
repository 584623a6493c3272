import { beforeEach, describe, expect, it } from "vitest";
import { connectionIssues, healthIssues, healthRows } from "../src/lib/health";
import { parseEnvironmentStatus } from "../src/lib/parsers";
import { state } from "../src/state/store";
import { envText } from "./fixtures";
import { healthyWorld } from "./world";

const healthy = () => {
  healthyWorld();
  state.environmentHealth = { home: "/home/user", source: "environment", repaired: false, broken: false };
  state.bridgeVersion = { known: true, version: "0.5.92", build: "abc", source: "Quillmesh CLI", error: "" };
  state.environment = parseEnvironmentStatus(envText((d) => ((d.surfaces.claude_guidance = "<missing>"), (d.surfaces.grok = "<missing>"))))!;
  state.joinedRooms = { status_label: "No rooms joined", total_count: 0, entries: [], stale: false };
  state.attention = { ...state.attention, status_label: "Nothing needs you", notification_delivery_label: "Delivered" };
  state.wakeRuntimes = { ...state.wakeRuntimes, audit_status: "available" };
};

describe("installation health", () => {
  beforeEach(healthy);

  it("a healthy state has no issue", () => {
    expect(healthIssues(state)).toEqual([]);
    expect(healthRows(state).map((row) => row.state)).toEqual([
      "Healthy",
      "Installed",
      "Available",
      "Healthy",
      "Quiet and healthy",
      "Quiet and healthy",
      "Healthy",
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
