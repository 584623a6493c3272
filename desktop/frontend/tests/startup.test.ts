import { beforeEach, describe, expect, it, vi } from "vitest";
import * as diagnostics from "../src/lib/diagnostics";
import { heldLease, startRendererTray, whenPollIdle } from "../src/state/poll";
import { state } from "../src/state/store";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld } from "./world";

let mock: MockShell;
beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
});

describe("startRendererTray", () => {
  it("claims the lease, sets the tray idle, polls and releases once on destruction", async () => {
    await startRendererTray();
    expect(heldLease()).toBe(7);
    const created = mock.trayCalls.find((call) => call.op === "create")!.value as Record<string, unknown>;
    expect(created).toMatchObject({ id: "quillmesh-tray", tooltip: "Quillmesh", iconAsTemplate: false, showMenuOnLeftClick: false });
    expect(mock.commands("tray_check_skills")).toEqual([{ attended: false }]);
    expect(state.trayIdentity).toEqual({ version: "0.5.92", buildSha: "f".repeat(40), channel: "production" });
    mock.destroyWindow();
    mock.destroyWindow();
    await whenPollIdle();
    await settle();
    expect(mock.commands("tray_renderer_closed")).toEqual([{ lease: 7 }]);
  });

  it("claims nothing when the window is destroyed before the claim", async () => {
    const report = vi.spyOn(diagnostics, "reportRendererDiagnostic");
    mock.trayById = async () => {
      mock.destroyWindow();
      return null;
    };
    await startRendererTray();
    await settle();
    expect(mock.commands("tray_renderer_ready")).toHaveLength(0);
    expect(mock.commands("tray_renderer_closed")).toHaveLength(0);
    expect(report).toHaveBeenCalledWith("startup_failed", "startup", expect.any(Error));
    expect(state.log).toEqual(["renderer tray startup failed"]);
  });

  it("returns the lease exactly once when the window is destroyed during the claim", async () => {
    mock.on("tray_renderer_ready", async () => {
      mock.destroyWindow();
      await settle();
      return 9;
    });
    await startRendererTray();
    await settle();
    expect(mock.commands("tray_renderer_closed")).toEqual([{ lease: 9 }]);
    expect(mock.trayCalls.filter((call) => call.op === "create")).toHaveLength(0);
    expect(state.log).toEqual(["renderer tray startup failed"]);
  });

  it("logs a failed release", async () => {
    mock.on("tray_renderer_ready", async () => {
      mock.destroyWindow();
      return 9;
    });
    mock.on("tray_renderer_closed", () => Promise.reject(new Error("bridge gone")));
    await startRendererTray();
    expect(state.log).toEqual(["native tray release unavailable", "renderer tray startup failed"]);
  });

  it("keeps an empty identity version as no identity and reads an uninstall recovery", async () => {
    mock.on("tray_app_identity", { version: "" });
    mock.on("tray_uninstall_recovery", { reason: "finalizer failed", retry: "again", terminal_command: 3 });
    await startRendererTray();
    expect(state.trayIdentity).toBeNull();
    expect(state.uninstallRecovery).toEqual({ reason: "finalizer failed", retry: "again", kind: "", terminalCommand: "" });
    expect(state.uninstallRecoveryFlow).toBe(true);
    mock.destroyWindow();
  });

  it("applies the pushed projections and re-reads joined rooms after attention", async () => {
    await startRendererTray();
    mock.emit("skills-projection", { phase: { kind: "disconnected", reason: "r", cause: "signed-out" }, checking: false });
    expect(state.phase).toEqual({ kind: "disconnected", reason: "r", cause: "signed-out" });
    expect(state.snapshot).toEqual({ workspace: "Acme", skills: [] });
    const before = mock.commands("tray_joined_rooms_snapshot").length;
    mock.emit("attention-projection", { total_count: 4, feed_health: { state: "fresh", reason: null } });
    await settle();
    expect(state.attention.total_count).toBe(4);
    expect(mock.commands("tray_joined_rooms_snapshot").length).toBe(before + 1);
    mock.destroyWindow();
  });
});
