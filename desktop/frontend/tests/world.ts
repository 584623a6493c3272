// A whole healthy tray behind the mock shell, and the reset of every module's
// window-lifetime state between tests.
import { resetHomeLookupForTests } from "../src/lib/commands";
import { resetDiagnosticsForTests } from "../src/lib/diagnostics";
import { resetConnectForTests } from "../src/state/connect";
import { resetFirstRunForTests } from "../src/state/firstRun";
import { resetPollForTests } from "../src/state/poll";
import { resetSkillsForTests } from "../src/state/skills";
import { resetStateForTests } from "../src/state/store";
import { resetNavigationForTests } from "../src/state/navigation";
import { resetTrayForTests } from "../src/state/tray";
import { parseEnvironmentStatus, parseTrayApp } from "../src/lib/parsers";
import { state } from "../src/state/store";
import { envText, kReadyProjection, kSetupStatus } from "./fixtures";
import { installMockShell, type MockShell } from "./mockShell";

// Puts the window on screen or hides it, as the page reads it.
export function setWindowShown(shown: boolean): void {
  Object.defineProperty(document, "visibilityState", { value: shown ? "visible" : "hidden", configurable: true });
}

// A new window: module state is reset, storage is kept (as across a restart).
export function newWindow(): void {
  setWindowShown(true);
  resetPollForTests();
  resetSkillsForTests();
  resetTrayForTests();
  resetNavigationForTests();
  resetConnectForTests();
  resetFirstRunForTests();
  resetDiagnosticsForTests();
  resetHomeLookupForTests();
  resetStateForTests();
}

export function healthyWorld(): MockShell {
  newWindow();
  const mock = installMockShell();
  mock
    .read("autoupdate-status", { stdout: JSON.stringify({ skills: false }) })
    .read("bridge-version", { stdout: JSON.stringify({ version: "0.5.92", source: "Quillmesh CLI", build: "abc" }) })
    .read("environment-status", { stdout: envText() })
    .read("rooms-status", { stdout: JSON.stringify({ schema: 1, active: false }) })
    .read("workspace-list", {
      stdout: JSON.stringify({ workspaces: [{ id: "w1", slug: "acme", name: "Acme", active: true }] }),
    })
    .write("setup-status", { stdout: JSON.stringify(kSetupStatus) })
    .write("auth-reconcile", { stdout: "{}" })
    .on("tray_environment_health", { broken: false, home: "/home/user", source: "environment" })
    .on("tray_app_identity", { version: "0.5.92", build_sha: "f".repeat(40), channel: "production" })
    .on("tray_uninstall_recovery", null)
    .on("tray_application_update_snapshot", { schema: 1, installed: true, version_relationship: "up-to-date" })
    .on("tray_attention_snapshot", { feed_health: { state: "fresh", reason: null }, total_count: 0, item_count: 0 })
    .on("tray_joined_rooms_snapshot", { status_label: "", total_count: 0, entries: [], stale: false })
    .on("tray_skills_snapshot", kReadyProjection())
    .on("tray_check_skills", kReadyProjection())
    .on("tray_wake_approvals", [])
    .on("tray_wake_runtime_snapshot", { schema: 2, runtimes: [], audit_status: "available", latest_runs: [] })
    .on("tray_wake_auto_forward", true)
    .on("tray_wake_limits", { max_auto_wakes: 15, max_consecutive_auto: 10 })
    .on("tray_onboarding_wake_snapshot", { status: "idle", failure_code: "" })
    .on("tray_notify", null)
    .on("tray_workspace_name", null)
    .on("tray_cli_resolution", { bundled: false, cli_available: true, converge_error: null, install_key_pinned: true })
    .on("tray_report_diagnostic", null)
    .on("tray_diagnostics_enabled", false)
    .on("tray_renderer_ready", 7)
    .on("tray_renderer_closed", null)
    .on("tray_first_run_complete", null);
  return mock;
}

// A polled healthy window: every part of the installation reads healthy.
export const healthyState = (): MockShell => {
  const mock = healthyWorld();
  state.environmentHealth = { home: "/home/user", source: "environment", repaired: false, broken: false };
  state.bridgeVersion = { known: true, version: "0.5.92", build: "abc", source: "Quillmesh CLI", error: "" };
  state.environment = parseEnvironmentStatus(envText((d) => ((d.surfaces.claude_guidance = "<missing>"), (d.surfaces.grok = "<missing>"))))!;
  state.joinedRooms = { status_label: "No rooms joined", total_count: 0, entries: [], stale: false };
  state.attention = { ...state.attention, status_label: "Nothing needs you", notification_delivery_label: "Delivered" };
  state.wakeRuntimes = { ...state.wakeRuntimes, audit_status: "available" };
  state.trayApp = parseTrayApp({
    schema: 1,
    installed: true,
    provenance: "recorded",
    installed_version: "0.5.92",
    version_relationship: "up-to-date",
    channel: "stable",
    packaging_format: "deb",
    executable: "/usr/bin/quillmesh-tray",
  });
  return mock;
};
