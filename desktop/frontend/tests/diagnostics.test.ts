import { beforeEach, describe, expect, it } from "vitest";
import { invokeTrayCommand, runCliWrite } from "../src/lib/commands";
import {
  refreshDiagnosticsEnablement,
  reportRendererDiagnostic,
  setCaptureBuildForTests,
  setupDiagnosticsCapture,
} from "../src/lib/diagnostics";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld } from "./world";

let mock: MockShell;
const reports = () => mock.commands("tray_report_diagnostic");

beforeEach(() => {
  mock = healthyWorld();
  setCaptureBuildForTests(true);
});

describe("diagnostics capture", () => {
  it("sends nothing outside a production-channel build", async () => {
    setCaptureBuildForTests(false);
    mock.on("tray_diagnostics_enabled", true);
    await setupDiagnosticsCapture();
    reportRendererDiagnostic("react_error", "renderer", new Error("x"));
    await settle();
    expect(reports()).toEqual([]);
    expect(mock.commands("tray_diagnostics_enabled")).toEqual([]);
  });

  it("sends the same error once, and once more after re-enabling", async () => {
    mock.on("tray_diagnostics_enabled", true);
    await setupDiagnosticsCapture();
    const error = new Error("same");
    reportRendererDiagnostic("react_error", "renderer", error);
    reportRendererDiagnostic("react_error", "renderer", error);
    reportRendererDiagnostic("react_error", "renderer", "a text is never deduplicated");
    reportRendererDiagnostic("react_error", "renderer", "a text is never deduplicated");
    expect(reports()).toHaveLength(3);
    mock.emit("tray-diagnostics-enabled", false);
    reportRendererDiagnostic("react_error", "renderer", new Error("while off"));
    expect(reports()).toHaveLength(3);
    mock.emit("tray-diagnostics-enabled", true);
    reportRendererDiagnostic("react_error", "renderer", error);
    expect(reports()).toHaveLength(4);
    expect(reports()[0]).toEqual({ code: "react_error", operation: "renderer" });
  });

  it("lets an event win over a query answer that was pending", async () => {
    await setupDiagnosticsCapture();
    let answer: (value: boolean) => void = () => undefined;
    mock.on("tray_diagnostics_enabled", () => new Promise((resolve) => (answer = resolve)));
    const refresh = refreshDiagnosticsEnablement();
    await settle();
    mock.emit("tray-diagnostics-enabled", true);
    answer(false);
    await refresh;
    reportRendererDiagnostic("ipc_failed", "read", new Error("x"));
    expect(reports()).toHaveLength(1);
  });

  it("reports rejected commands by their operation class, but not its own commands", async () => {
    mock.on("tray_diagnostics_enabled", true);
    await setupDiagnosticsCapture();
    mock.on("tray_report_diagnostic", () => Promise.reject(new Error("sink closed")));
    mock.on("tray_notify", () => Promise.reject(new Error("no daemon")));
    mock.on("tray_renderer_ready", () => Promise.reject(new Error("lease held")));
    mock.on("tray_wake_limits", () => Promise.reject(new Error("no state")));
    await expect(invokeTrayCommand("tray_notify", {})).rejects.toThrow("no daemon");
    await expect(invokeTrayCommand("tray_renderer_ready")).rejects.toThrow();
    await expect(invokeTrayCommand("tray_wake_limits")).rejects.toThrow();
    await expect(invokeTrayCommand("tray_report_diagnostic", { code: "x", operation: "y" })).rejects.toThrow();
    await settle();
    expect(reports()).toEqual([
      { code: "ipc_failed", operation: "notification" },
      { code: "ipc_failed", operation: "startup" },
      { code: "ipc_failed", operation: "renderer" },
      { code: "x", operation: "y" },
    ]);
  });

  it("reports a local write without an exit code as failed and still returns it", async () => {
    mock.on("tray_diagnostics_enabled", true);
    await setupDiagnosticsCapture();
    const result = await runCliWrite(async () => ({ code: null, stdout: "", stderr: "killed" }));
    expect(result.code).toBeNull();
    expect(reports()).toEqual([{ code: "ipc_failed", operation: "write" }]);
  });
});
