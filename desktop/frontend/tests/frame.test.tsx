import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { parseEnvironmentStatus, parseTrayApp } from "../src/lib/parsers";
import { chooseScreen, problemCard, settingsNeedAttention } from "../src/state/frame";
import { state, type TrayViewState } from "../src/state/store";
import { switchWorkspace } from "../src/state/workspace";
import { App } from "../src/ui/App";
import { envText } from "./fixtures";
import { type MockShell } from "./mockShell";
import { healthyWorld, setWindowShown } from "./world";

let mock: MockShell;
beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
});
afterEach(() => cleanup());

type Setup = (s: TrayViewState) => void;
const broken: Setup = (s) => (s.environmentHealth = { home: "", source: "unresolved", repaired: false, broken: true });
const recovery: Setup = (s) => (s.uninstallRecoveryFlow = true);
const classified = (c: string): Setup => (s) => (s.firstRun = { ...s.firstRun, classification: c });
const disconnected: Setup = (s) => (s.phase = { kind: "disconnected", reason: "Signed out.", cause: "signed-out" });
const offline: Setup = (s) =>
  (s.phase = { kind: "disconnected", reason: "Offline — refresh will retry when online", cause: "offline" });
const paused: Setup = (s) => (s.onboarding = { ...s.onboarding, paused: true });

describe("screen choice", () => {
  it.each<[string, Setup[], string]>([
    ["a broken home beats recovery and the wizard", [broken, recovery, classified("fresh")], "environment-error"],
    ["recovery beats the wizard", [recovery, classified("fresh")], "uninstall-recovery"],
    ["a fresh install shows the wizard", [classified("fresh")], "first-run"],
    ["an unknown classification shows the checking screen", [], "checking"],
    // The tray read the feed before: the window shows what it saw while it checks.
    ["an unknown classification over a known inbox shows the main layout", [(s) => (s.attention = { ...s.attention, has_inbox: true })], "main"],
    ["an unknown classification over known items shows the main layout", [(s) => (s.attention = { ...s.attention, entries: [{ key: "k" }] })], "main"],
    ["a fresh install over a known inbox shows the wizard", [classified("fresh"), (s) => (s.attention = { ...s.attention, has_inbox: true })], "first-run"],
    ["disconnected shows the connect screen", [classified("complete"), disconnected], "connect"],
    // The service is out of reach but the sign-in holds: the last good screen stays.
    ["a failed check keeps the main layout", [classified("complete"), (s) => (s.phase = { kind: "error", message: "m" })], "main"],
    ["an outage keeps the main layout", [classified("complete"), offline], "main"],
    ["a refreshable session keeps the main layout", [classified("complete"), (s) => (s.phase = { kind: "disconnected", reason: "r", cause: "expired-refreshable" })], "main"],
    ["a revoked session shows the connect screen", [classified("complete"), (s) => (s.phase = { kind: "disconnected", reason: "r", cause: "revoked" })], "connect"],
    ["a missing program shows the connect screen", [classified("complete"), (s) => (s.phase = { kind: "disconnected", reason: "r", cause: "cli-missing" })], "connect"],
    ["paused shows the main layout", [classified("complete"), disconnected, paused], "main"],
    ["applying shows the main layout", [classified("complete"), (s) => (s.phase = { kind: "applying" })], "main"],
  ])("%s", (_name, setups, expected) => {
    for (const setup of setups) setup(state);
    expect(chooseScreen(state)).toBe(expected);
  });
});

describe("problem card and settings attention", () => {
  it.each<[string, Setup[], string | null]>([
    ["disconnected and paused with the program missing", [paused, (s) => (s.phase = { kind: "disconnected", reason: "r", cause: "cli-missing" })], "CLI not installed"],
    ["disconnected and paused", [paused, disconnected], "Sign in required"],
    ["disconnected without a pause gives none, even with drift", [disconnected, (s) => (s.environment = parseEnvironmentStatus(envText((d) => (d.drift = true))) ?? null)], null],
    ["drift", [(s) => (s.environment = parseEnvironmentStatus(envText((d) => (d.drift = true))) ?? null)], "Settings out of sync"],
    [
      "an expired session that cannot refresh",
      [(s) => (s.environment = parseEnvironmentStatus(envText((d) => ((d.oauth_session.state = "expired"), (d.oauth_session.refreshable = false)))) ?? null)],
      "Session expired",
    ],
    [
      "an expired session that can refresh gives none",
      [(s) => (s.environment = parseEnvironmentStatus(envText((d) => (d.oauth_session.state = "expired"))) ?? null)],
      null,
    ],
    ["a stale feed", [(s) => (s.attention = { ...s.attention, feed_health: { state: "stale", reason: "timeout" } })], "Feed stale"],
    ["blocked notifications", [(s) => (s.attention = { ...s.attention, notifications_blocked_label: "Blocked by the system" })], "1 thing needs attention"],
    ["an outage, paused or not", [offline], "Offline"],
    ["nothing", [], null],
  ])("%s", (_name, setups, title) => {
    for (const setup of setups) setup(state);
    expect(problemCard(state)?.title ?? null).toBe(title);
  });

  it.each([
    [true, "Install", "connect"],
    [false, "Check again", "check-again"],
    [null, "Check again", "check-again"],
  ])("with the program missing and a pinned key %s the card offers %s", (pinned, button, kind) => {
    paused(state);
    state.phase = { kind: "disconnected", reason: "r", cause: "cli-missing" };
    state.cliInstallKeyPinned = pinned;
    const card = problemCard(state);
    expect(card?.button).toBe(button);
    expect(card?.action.kind).toBe(kind);
  });

  it("offers a new check, not a sign-in, during an outage", () => {
    offline(state);
    expect(problemCard(state)).toEqual({
      title: "Offline",
      detail: "Quillmesh cannot reach its service. It shows what it saw last and tries again on its own.",
      button: "Check again",
      action: { kind: "check-again" },
    });
    // Other outages keep their reason, said once.
    state.phase = { kind: "error", message: "The skills check timed out" };
    expect(problemCard(state)?.detail).toBe("The skills check timed out. Showing what Quillmesh saw last.");
  });

  it("words the stale feed detail with its reason", () => {
    state.attention = { ...state.attention, feed_health: { state: "stale", reason: "timeout" } };
    expect(problemCard(state)?.detail).toBe("Showing the last good snapshot. Last read: timeout.");
  });

  it.each<[string, Setup, boolean]>([
    ["nothing", () => undefined, false],
    ["a restart-required update", (s) => (s.trayApp = parseTrayApp({ version_relationship: "restart-required" })), true],
    ["a failed auto-apply", (s) => (s.autoupdate = { ...s.autoupdate, last_failed: 1 }), true],
    ["a pending revocation", (s) => (s.familyRevocation = "pending"), true],
    ["an environment error", (s) => (s.environmentError = "x"), true],
    ["a disconnected phase", disconnected, true],
  ])("settings need attention with %s: %s", (_name, setup, expected) => {
    setup(state);
    expect(settingsNeedAttention(state)).toBe(expected);
  });
});

describe("workspace control and switch", () => {
  const two = [
    { id: "1", slug: "acme", name: "Acme", active: true },
    { id: "2", slug: "beta", name: "Beta", active: false },
  ];

  it("is a static identity with one workspace and a picker with two", () => {
    state.firstRun.classification = "complete";
    state.phase = { kind: "ready", snapshot: { workspace: "Acme" } };
    state.snapshot = { workspace: "Acme" };
    state.workspaces = [two[0]];
    const view = render(<App />);
    expect(screen.getByTestId("workspace-identity")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Switch workspace/ })).toBeNull();
    state.workspaces = two;
    view.rerender(<App key="again" />);
    expect(screen.getByRole("button", { name: "Switch workspace — active: Acme" })).toBeTruthy();
  });

  // One service and one workspace read the same whichever way the user
  // signed in: the workspace by its name, the service by its host.
  it.each([
    ["legacy", "Acme"],
    ["production", "Acme"],
  ])("names the workspace and the service after a sign-in that made the profile %s", (profile) => {
    state.firstRun.classification = "complete";
    state.phase = { kind: "ready", snapshot: { workspace: "acme" } };
    state.snapshot = { workspace: "acme" };
    state.workspaces = [two[0]];
    state.environment = parseEnvironmentStatus(envText((doc) => (doc.active = profile)))!;
    render(<App />);
    const identity = screen.getByTestId("workspace-identity").textContent ?? "";
    expect(identity).toContain("Acme");
    expect(identity).not.toContain("acme");
    expect(identity).toContain(new URL(state.environment.expectedUrl).host);
    expect(identity).not.toContain(profile);
  });

  it("opens each section and each part of Settings at its top", () => {
    state.firstRun.classification = "complete";
    state.phase = { kind: "ready", snapshot: { workspace: "Acme" } };
    const tops: number[] = [];
    const original = HTMLElement.prototype.scrollTo;
    HTMLElement.prototype.scrollTo = function (options?: ScrollToOptions | number) {
      if (typeof options === "object") tops.push(options.top ?? -1);
    } as typeof HTMLElement.prototype.scrollTo;
    try {
      render(<App />);
      const before = tops.length;
      fireEvent.click(screen.getByRole("button", { name: /^Settings/ }));
      fireEvent.click(screen.getByRole("button", { name: "Notifications" }));
      expect(tops.slice(before)).toEqual([0, 0]);
    } finally {
      HTMLElement.prototype.scrollTo = original;
    }
  });

  it("runs nothing for the active, an unknown or a malformed slug", async () => {
    state.workspaces = two;
    await switchWorkspace("acme");
    await switchWorkspace("gamma");
    await switchWorkspace("Beta");
    expect(mock.named).toEqual([]);
  });

  it("switches and leaves a notice", async () => {
    state.workspaces = two;
    mock.namedRun = (_n, _a, events) => {
      events.onStdout("Active workspace: beta");
      events.onClose(0);
    };
    await switchWorkspace("beta");
    expect(mock.named.map((run) => run.args)).toEqual([["workspace", "use", "beta"]]);
    expect(state.workspaceSwitch.notice).toBe(
      "Switched to Beta. Open agent sessions must reconnect to use the new workspace.",
    );
    expect(state.operation).toBeNull();
    expect(state.log).toEqual(["CLI operation output omitted for privacy."]);
  });

  it("shows the last non-blank output line of a failed switch", async () => {
    state.workspaces = two;
    mock.namedRun = (_n, _a, events) => {
      events.onStdout("rolling back");
      events.onStdout("restored acme");
      events.onStdout("   ");
      events.onStdout("");
      events.onClose(3);
    };
    // The window shows the failure; a window closed meanwhile gets a toast.
    setWindowShown(false);
    await switchWorkspace("beta");
    expect(state.workspaceSwitch.error).toBe("restored acme");
    expect(state.log.at(-1)).toBe("workspace switch failed — the previous workspace stays active");
    expect(mock.commands("tray_notify")).toContainEqual({
      title: "Workspace switch did not finish",
      body: "The previous workspace stays active.",
      category: "auth_system_blocking",
    });
  });
});

describe("notification permission row", () => {
  it.each<[string, Record<string, unknown>, string | null, boolean]>([
    ["a denial sends the user to the system settings", { notification_delivery_state: "os_denied" }, "Notifications are blocked", true],
    ["a missing service is not called a permission", { notification_delivery_state: "daemon_unavailable" }, "No notification service is running", false],
    ["delivery shows no row", { notification_delivery_state: "delivered" }, null, false],
    // Known from the tray's first probe, before anything was sent.
    ["a service missing at start is said at once", { notification_delivery_state: "baseline", notification_service_missing: true }, "No notification service is running", false],
  ])("%s", async (_name, change, title, settingsButton) => {
    const { BlockedPermissionRow } = await import("../src/ui/SettingsExtras");
    state.attention = { ...state.attention, ...change };
    render(<BlockedPermissionRow state={state} />);
    if (title) expect(screen.getByText(title)).toBeTruthy();
    else expect(document.body.textContent).toBe("");
    expect(screen.queryByRole("button", { name: "Open System Settings" }) !== null).toBe(settingsButton);
  });
});
