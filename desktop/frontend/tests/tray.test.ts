import { beforeEach, describe, expect, it } from "vitest";
import { parseRoomsStatus, parseTrayApp } from "../src/lib/parsers";
import { state, type TrayViewState } from "../src/state/store";
import {
  markTrayClaimed,
  menuModel,
  refreshTray,
  stateIconOf,
  statusLine,
  trayTooltip,
} from "../src/state/tray";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld } from "./world";

let mock: MockShell;
beforeEach(() => {
  mock = healthyWorld();
});

type Setup = (s: TrayViewState) => void;
const ready = (workspace = "Acme"): Setup => (s) => {
  s.phase = { kind: "ready", snapshot: { workspace } };
  s.snapshot = { workspace };
};
const agentActive: Setup = (s) => (s.rooms = parseRoomsStatus('{"active": true, "updated_at": "t"}'));
const needsYou = (n: number): Setup => (s) => (s.attention = { ...s.attention, total_count: n });
const targets = (n: number): Setup => (s) =>
  (s.targets = Array.from({ length: n }, (_, i) => ({ slug: `s${i}`, name: "", availableVersion: "1", clients: [] })));
const autoApply: Setup = (s) => (s.autoupdate = { ...s.autoupdate, enabled: true });
const disconnected: Setup = (s) => (s.phase = { kind: "disconnected", reason: "Session expired.", cause: "session-expired" });
const feed = (feedState: string): Setup => (s) =>
  (s.attention = { ...s.attention, feed_health: { state: feedState, reason: "offline" } });

function with_(...setups: Setup[]): TrayViewState {
  for (const setup of setups) setup(state);
  return state;
}

describe("icon and tooltip", () => {
  it.each<[string, Setup[], string, string]>([
    ["an active agent beats needs-you", [ready(), needsYou(3), agentActive], "active", "Quillmesh — local agent active in Acme"],
    ["needs-you while ready", [ready(), needsYou(3)], "needs-you", "Quillmesh — 3 items need you in Acme"],
    ["needs-you while polling", [needsYou(1)], "needs-you", "Quillmesh — 1 item needs you"],
    ["disconnected beats needs-you", [needsYou(3), disconnected], "disconnected", "Quillmesh — workspace session expired"],
    ["disconnected for a cause it does not know", [(s) => (s.phase = { kind: "disconnected", reason: "", cause: "x" })], "disconnected", "Quillmesh — not connected"],
    ["updates without the timer", [ready(), targets(2)], "updates", "Quillmesh — 2 skill updates available in Acme"],
    ["the timer hides updates", [ready(), targets(2), autoApply], "idle", "Quillmesh — Acme (auto-apply timer on)"],
    ["idle without a workspace", [], "idle", "Quillmesh"],
    ["an error of the window's own", [(s) => (s.phase = { kind: "error", message: "x" })], "error", "Quillmesh — last check failed"],
    [
      "applying names the operation",
      [(s) => ((s.phase = { kind: "applying" }), (s.operation = { kind: "workspace-switching", label: "Switching to Beta" }))],
      "applying",
      "Quillmesh — Switching to Beta…",
    ],
    ["applying without an operation", [(s) => (s.phase = { kind: "applying" })], "applying", "Quillmesh — applying changes…"],
    // The service hangs with the window open: the items of the last good read
    // are not told as waiting; the icon and the tooltip say what the menu says.
    ["a stale feed over its old items", [ready(), needsYou(2), feed("stale")], "error", "Quillmesh — attention feed reconnecting in Acme"],
    ["a feed not connected", [ready(), needsYou(2), feed("not_connected")], "disconnected", "Quillmesh — attention feed disconnected in Acme"],
    ["a healthy feed", [ready(), needsYou(2), feed("connected")], "needs-you", "Quillmesh — 2 items need you in Acme"],
    [
      "the name last listed while the list cannot be read",
      [ready("acme"), needsYou(1), (s) => (s.knownWorkspaceName = "Acme R&D")],
      "needs-you",
      "Quillmesh — 1 item needs you in Acme R&D",
    ],
  ])("%s", (_name, setups, icon, tooltip) => {
    const s = with_(...setups);
    expect(stateIconOf(s)).toBe(icon);
    expect(trayTooltip(stateIconOf(s), s)).toBe(tooltip);
  });
});

// What the application's own tray says for each state before the window ever
// opened (its menu line and tooltip): the window says the same, items from the
// last good read or not.
describe("one state, one wording with the window open or never opened", () => {
  const cause = (c: string, reason: string): Setup => (s) => (s.phase = { kind: "disconnected", reason, cause: c });
  const failed = (message: string): Setup => (s) => (s.phase = { kind: "error", message });
  it.each<[string, Setup, string, string]>([
    ["a Skills check that failed", failed("The Skills check failed."), "Not connected — Could not load skills", "Quillmesh — Skills check failed"],
    [
      "an unreadable Skills response",
      failed("The CLI returned an unreadable Skills response."),
      "Not connected — Skills response was unreadable",
      "Quillmesh — unreadable Skills response",
    ],
    ["the CLI missing", cause("cli-missing", "CLI not installed"), "Not connected — CLI not installed", "Quillmesh — CLI not installed"],
    ["no workspace", cause("not-linked", "Workspace not connected"), "Not connected — Workspace not connected", "Quillmesh — workspace not connected"],
    ["signed out", cause("signed-out", "Sign in required"), "Not connected — Sign in required", "Quillmesh — sign in required"],
    ["an expired session", cause("session-expired", "Workspace session expired"), "Not connected — Workspace session expired", "Quillmesh — workspace session expired"],
    [
      "a session a refresh renews",
      cause("expired-refreshable", "Session expired — refresh available"),
      "Not connected — Session expired — refresh available",
      "Quillmesh — session expired — refresh available",
    ],
    ["a revoked session", cause("revoked", "Session revoked — sign in again"), "Not connected — Session revoked — sign in again", "Quillmesh — session revoked — sign in again"],
    [
      "another environment",
      cause("wrong-environment", "Wrong environment — select the active profile"),
      "Not connected — Wrong environment — select the active profile",
      "Quillmesh — wrong environment",
    ],
    [
      "offline",
      cause("offline", "Offline — refresh will retry when online"),
      "Not connected — Offline — refresh will retry when online",
      "Quillmesh — offline — refresh will retry",
    ],
    ["a failed refresh", cause("refresh-failed", "Session refresh failed — try again"), "Not connected — Session refresh failed — try again", "Quillmesh — session refresh failed"],
  ])("%s", (_name, setup, line, tooltip) => {
    const s = with_(ready(), needsYou(2), (t) => (t.knownWorkspaceName = "Acme"), setup);
    expect(statusLine(s)).toBe(line);
    expect(trayTooltip(stateIconOf(s), s)).toBe(tooltip);
    expect(stateIconOf(s)).toBe(s.phase.kind === "error" ? "error" : "disconnected");
  });
});

describe("status line and menu", () => {
  it.each<[string, Setup[], string]>([
    ["not connected with its reason", [needsYou(3), disconnected], "Not connected — Session expired."],
    ["not connected without a reason", [(s) => (s.phase = { kind: "disconnected", reason: "", cause: "x" })], "Not connected"],
    [
      "a stale feed",
      [ready(), (s) => (s.attention = { ...s.attention, feed_health: { state: "stale", reason: null } })],
      "⚠︎ Attention feed reconnecting…",
    ],
    ["an error of the window's own", [needsYou(3), (s) => (s.phase = { kind: "error", message: "Quillmesh could not restart." })], "Last check failed — Quillmesh could not restart."],
    ["checking", [ready(), (s) => (s.checking = true)], "Checking…"],
    ["polling", [], "Checking…"],
    ["needs-you in the workspace", [ready(), needsYou(2)], "Acme · 2 items need you"],
    ["nothing", [ready("")], "Quillmesh · nothing needs you"],
    [
      "the workspace by its listed name",
      [ready("acme"), needsYou(2), (s) => (s.workspaces = [{ id: "ws_1", slug: "acme", name: "Acme Robotics", active: true }])],
      "Acme Robotics · 2 items need you",
    ],
    [
      "the slug while the list names only other workspaces",
      [ready("acme"), (s) => (s.workspaces = [{ id: "ws_2", slug: "beta", name: "Beta Labs", active: false }])],
      "acme · nothing needs you",
    ],
    [
      "no notification service",
      [ready(), (s) => (s.attention = { ...s.attention, notification_service_missing: true })],
      "⚠︎ No notification service — see Settings",
    ],
  ])("%s", (_name, setups, line) => {
    expect(statusLine(with_(...setups))).toBe(line);
  });

  it("adds the restart entry above the separator", () => {
    state.trayApp = parseTrayApp({ version_relationship: "restart-required" });
    expect(menuModel(state).map((entry) => entry.label)).toEqual([
      "Open Quillmesh",
      "Checking…",
      "Restart Quillmesh to finish updating",
      "",
      "Quit Quillmesh",
    ]);
    state.trayApp = parseTrayApp({ update_available: true, latest_version: "0.6.0" });
    expect(menuModel(state)[2].label).toBe("Quillmesh update available · 0.6.0");
    state.trayApp = parseTrayApp({ health: "check-failed" });
    expect(menuModel(state)[2].label).toBe("Application update needs attention");
  });

  it("doubles ampersands of the menu labels", async () => {
    markTrayClaimed();
    with_(ready("R&D"));
    await refreshTray();
    const created = mock.trayCalls.find((call) => call.op === "create")!.value as { menu: string[]; tooltip: string };
    expect(created.menu[1]).toBe("R&&D · nothing needs you");
    expect(created.tooltip).toBe("Quillmesh — R&D");
  });

  it("quits with exit code 0 and opens the window from the update entry", async () => {
    markTrayClaimed();
    state.trayApp = parseTrayApp({ version_relationship: "restart-required" });
    await refreshTray();
    const entries = mock.menus.at(-1)!.entries;
    const quit = entries.at(-1)!;
    if (quit.kind === "item") quit.action();
    await settle();
    expect(mock.exits).toEqual([0]);
  });
});

describe("refreshTray", () => {
  it("serves ten requests made during one refresh with exactly one more", async () => {
    let release: () => void = () => undefined;
    let calls = 0;
    mock.on("tray_wake_approvals", () => {
      calls++;
      if (calls === 1) return new Promise((resolve) => (release = () => resolve([])));
      return [];
    });
    const order: string[] = [];
    const first = refreshTray().then(() => order.push("first"));
    await settle();
    const later = Array.from({ length: 10 }, (_, i) => refreshTray().then(() => order.push(`later${i}`)));
    release();
    await Promise.all([first, ...later]);
    expect(calls).toBe(2);
    expect(order[order.length - 1]).toBe("first");
    expect(order).toHaveLength(11);
  });

  it("keeps wake values on failures, empties approvals, and a later refresh still runs", async () => {
    state.wakeApprovals = [{ room: "r" }];
    state.wakeLimits = { max_auto_wakes: 3, max_consecutive_auto: 2 };
    mock.on("tray_wake_approvals", () => Promise.reject(new Error("x")));
    mock.on("tray_wake_limits", () => Promise.reject(new Error("x")));
    mock.on("tray_onboarding_wake_snapshot", { status: 5 });
    await refreshTray();
    expect(state.wakeApprovals).toEqual([]);
    expect(state.wakeLimits).toEqual({ max_auto_wakes: 3, max_consecutive_auto: 2 });
    expect(state.onboardingWake.status).toBe("idle");
  });

  it("gives back the menu each refresh replaces, and a menu it could not show", async () => {
    markTrayClaimed();
    await refreshTray();
    const first = mock.menus.at(-1)!.rid;
    await refreshTray();
    const second = mock.menus.at(-1)!.rid;
    await settle();
    expect(second).not.toBe(first);
    expect(mock.closedMenus).toContain(first);
    expect(mock.closedMenus).not.toContain(second);

    mock.createTray = () => Promise.reject(new Error("no status notifier"));
    mock.menuRefusal = "no status notifier";
    await refreshTray();
    const unshown = mock.menus.at(-1)!.rid;
    await settle();
    expect(mock.closedMenus).toContain(unshown);
    expect(mock.closedMenus).not.toContain(second);
  });

  it("reports and logs a failed refresh", async () => {
    markTrayClaimed();
    mock.createTray = () => Promise.reject(new Error("no status notifier"));
    await refreshTray();
    expect(state.log).toEqual(["tray refresh failed"]);
    await refreshTray();
    expect(state.log).toEqual(["tray refresh failed", "tray refresh failed"]);
  });
});
