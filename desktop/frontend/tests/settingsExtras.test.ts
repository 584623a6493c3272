import { beforeEach, describe, expect, it } from "vitest";
import { loadCodingToolStatus, resetCodingToolsForTests } from "../src/state/codingTools";
import {
  runApplicationUpdateAction,
  sendTestNotification,
  testNotificationOutcome,
  toggleSkillsAutoupdate,
} from "../src/state/settings";
import { readKey } from "../src/state/storage";
import { defaultAttention, state } from "../src/state/store";
import { automationNeedsCli, historyTone, relativeAge } from "../src/ui/SettingsExtras";
import { kSetupStatus } from "./fixtures";
import type { MockShell } from "./mockShell";
import { healthyWorld, setWindowShown } from "./world";

const attention = (change: Record<string, unknown>) => ({ ...defaultAttention(), ...change });

describe("notification test outcome", () => {
  it.each([
    [{ notification_delivery_state: "delivered" }, "delivered"],
    [{ notification_delivery_state: "delivered", notifications_authorized: false }, "delivered"],
    [{ notification_delivery_state: "os_Denied" }, "blocked"],
    [{ notification_delivery_state: "held_by_quiet_hours" }, "blocked"],
    [{ notification_delivery_state: "sent", notifications_blocked_label: "Blocked by the desktop" }, "blocked"],
    [{ notification_delivery_state: "sent" }, "failed"],
  ])("%j gives %s", (change, outcome) => {
    expect(testNotificationOutcome(attention(change))).toBe(outcome);
  });
});

describe("notification history rows", () => {
  it.each([
    [{ status: "delivered", reason: "os_permission_denied" }, "ok"],
    [{ status: "failed" }, "bad"],
    [{ status: "pending" }, "muted"],
    [{ status: "held", reason: "os_permission_denied" }, "bad"],
    [{ status: "held", reason: "preference_off" }, "muted"],
    [{ status: "held", reason: "quiet_hours" }, "warn"],
  ])("%j is shown %s", (entry, tone) => {
    expect(historyTone(entry)).toBe(tone);
  });

  it.each([
    [59, "just now"],
    [60, "1m ago"],
    [3599, "59m ago"],
    [3600, "1h ago"],
    [86399, "23h ago"],
    [86400, "yesterday"],
    [172799, "yesterday"],
  ])("%i seconds ago reads %s", (age, text) => {
    const now = 1_800_000_000_000;
    expect(relativeAge(now / 1000 - age, now, "UTC")).toBe(text);
  });
});

describe("settings actions", () => {
  let mock: MockShell;
  beforeEach(() => {
    resetCodingToolsForTests();
    mock = healthyWorld();
  });

  it("a failed test notification records the failure, logs it and re-reads the projection", async () => {
    mock.on("tray_send_test_notification", () => {
      throw new Error("the notification service is gone");
    });
    mock.on("tray_attention_snapshot", attention({ notification_delivery_label: "Re-read" }));
    await sendTestNotification();
    expect(state.onboarding.notificationStatus).toBe("failed");
    expect(state.onboardingError).toBe("the notification service is gone");
    expect(state.attention.notification_delivery_label).toBe("Re-read");
    expect(state.notificationTest).toBe("idle");
    expect(JSON.parse(readKey("qm-tray.onboarding.v1") ?? "{}").notificationStatus).toBe("failed");
    expect(state.log.some((line) => line.includes("test notification failed"))).toBe(true);
  });

  it("automation needs a command-line tool only when every configured tool lacks one", async () => {
    const status = (cli: boolean[]) => {
      const doc = structuredClone(kSetupStatus) as Record<string, any>;
      doc.completion = { complete: true, no_tools: false, clients: "claude,codex" };
      doc.tools = [
        { tool: "claude", state: "configured", cli_available: cli[0] },
        { tool: "codex", state: "configured", cli_available: cli[1] },
      ];
      return JSON.stringify(doc);
    };
    mock.write("setup-status", { stdout: status([false, false]) });
    await loadCodingToolStatus();
    expect(automationNeedsCli()).toBe(true);
    mock.write("setup-status", { stdout: status([false, true]) });
    await loadCodingToolStatus();
    expect(automationNeedsCli()).toBe(false);
  });

  it("keep skills up to date runs the named command for the opposite of the timer and polls", async () => {
    state.autoupdate = { ...state.autoupdate, enabled: true };
    await toggleSkillsAutoupdate();
    expect(mock.named.at(-1)).toMatchObject({ name: "qm-autoupdate-disable", args: ["skills", "sync", "--auto", "off"] });
    expect(mock.commands("tray_renderer_read").some((args) => args.kind === "autoupdate-status")).toBe(true);
  });

  it.each([
    ["restart", "tray_restart_application"],
    ["apt-upgrade", "tray_open_package_update_terminal"],
    ["apply-automatically", "tray_apply_application_update"],
  ])("the update button with action %s calls %s", async (kind, command) => {
    state.trayApp = { ...state.trayApp, updateActionKind: kind as never, updateAvailable: true };
    mock.on(command, { schema: 1, installed: true });
    await runApplicationUpdateAction();
    expect(mock.commands(command)).toHaveLength(1);
    expect(state.operation).toBeNull();
  });
});

describe("environment repair", () => {
  it("a custom profile is not repaired and names the command to run", async () => {
    const mock = healthyWorld();
    const { repairEnvironment } = await import("../src/state/healthActions");
    const { parseEnvironmentStatus } = await import("../src/lib/parsers");
    const { envText } = await import("./fixtures");
    state.environment = parseEnvironmentStatus(envText((d) => (d.active = "acme-dev")))!;
    await repairEnvironment();
    expect(state.environmentError).toBe(
      'Repair supports the production and staging profiles. For a custom profile, run "quillmesh env use acme-dev" in a terminal.',
    );
    expect(mock.commands("tray_renderer_write").some((args) => args.op === "env-use")).toBe(false);
  });

  it("a failed repair in production notifies and leaves no operation behind", async () => {
    const mock = healthyWorld();
    const { runHealthAction } = await import("../src/state/healthActions");
    const { parseEnvironmentStatus } = await import("../src/lib/parsers");
    const { envText } = await import("./fixtures");
    state.environment = parseEnvironmentStatus(envText())!;
    mock.write("env-use", { code: 1, stderr: "rolled back" });
    // Closed meanwhile: the window cannot show the outcome, so a toast does.
    setWindowShown(false);
    await runHealthAction("fix", () => false);
    expect(mock.commands("tray_renderer_write").some((args) => args.op === "env-use")).toBe(false);
    await runHealthAction("fix", () => true);
    expect(mock.commands("tray_renderer_write").filter((args) => args.op === "env-use")).toEqual([{ op: "env-use", name: "production" }]);
    expect(mock.commands("tray_notify")[0]).toMatchObject({ title: "Tool connection repair did not finish" });
    expect(state.operation).toBeNull();
  });
});

describe("uninstall plan confirmation", () => {
  it.each([
    ["an ok plan with a whole digest", { ok: true, digest: "C0FFEE".repeat(10) + "abcd" }, true],
    ["a digest one digit short", { ok: true, digest: "c0ffee".repeat(10) + "abc" }, false],
    ["a digest with a non-hex digit", { ok: true, digest: "g".repeat(64) }, false],
    ["a plan that is not ok", { ok: false, digest: "a".repeat(64) }, false],
  ])("%s can be confirmed: %s", async (_name, fields, usable) => {
    const { isUsablePlan } = await import("../src/lib/uninstall");
    expect(isUsablePlan({ owner: "linux-deb", inventory: [], error: null, ...fields })).toBe(usable);
    expect(isUsablePlan(null)).toBe(false);
  });
});

describe("troubleshooting", () => {
  it.each([
    [["A.", "B"], "A; B."],
    [["A.", "B.", "C."], "A; B; …"],
    [["Only one."], "Only one."],
  ])("findings %j are summarised as %s", async (details, summary) => {
    const { findingsSummary } = await import("../src/state/health");
    expect(findingsSummary(details.map((detail) => ({ title: "T", detail })))).toBe(summary);
  });

  it("a failed copy of the report stops the support e-mail before it opens", async () => {
    const mock = healthyWorld();
    const { emailSupport } = await import("../src/state/troubleshoot");
    mock.on("tray_copy_text", () => {
      throw new Error("no clipboard");
    });
    mock.on("tray_open_support_email", null);
    await emailSupport();
    expect(mock.commands("tray_open_support_email")).toHaveLength(0);
    expect(state.supportBundle.error).toBe("Report is ready, but copying failed. Retry from Settings.");
    mock.on("tray_copy_text", null);
    await emailSupport();
    expect(mock.commands("tray_open_support_email")[0]?.subject).toMatch(/^Quillmesh support — \d+ issues?$/);
    expect(state.troubleshoot.supportCopied).toBe(true);
  });

  it("the repair session carries the findings and the report", async () => {
    const mock = healthyWorld();
    const { openRepairSession } = await import("../src/state/troubleshoot");
    mock.on("tray_open_repair_session", null);
    await openRepairSession("codex", "## Findings\n\n- Codex: wrong address");
    const [call] = mock.commands("tray_open_repair_session");
    expect(call.runtimeLabel).toBe("codex");
    expect(String(call.diagnosis)).toMatch(/^## Findings\n\n- Codex: wrong address\n\n## Diagnostic report\n\nQuillmesh content-free support report/);
    expect(state.troubleshoot.launching).toBe(false);
  });
});

describe("updates live region", () => {
  const app = { checking: false, applying: false, health: "", relationship: "unavailable" as const, latestVersion: "" };
  it.each([
    [{ checking: true, health: "apply-failed" }, "Checking for application updates."],
    [{ applying: true, health: "apply-failed" }, "Applying the application update."],
    [{ health: "feed-unavailable", relationship: "update-available" }, "Could not check for application updates."],
    [{ relationship: "restart-required", latestVersion: "2.0.0" }, "An application restart is required to finish the update."],
    [{ relationship: "update-available", latestVersion: "2.1.0" }, "Application update 2.1.0."],
    [{ relationship: "update-available" }, "Application update available."],
    [{ relationship: "up-to-date" }, "The running application is up to date."],
    [{}, "Application update status is unavailable."],
  ])("%j announces %s", async (change, text) => {
    const { updatesLiveText } = await import("../src/lib/settings");
    expect(updatesLiveText({ ...app, ...change } as Parameters<typeof updatesLiveText>[0])).toBe(text);
  });

  it("names the unmanaged launchers, and says nothing without any", async () => {
    const { unmanagedLaunchersNote } = await import("../src/lib/settings");
    expect(unmanagedLaunchersNote(["~/.local/share/applications/old.desktop", "/opt/qm/run"])).toBe(
      "Launchers Quillmesh does not manage were found and left alone: ~/.local/share/applications/old.desktop, /opt/qm/run",
    );
    expect(unmanagedLaunchersNote([])).toBeNull();
    expect(unmanagedLaunchersNote(["  "])).toBeNull();
  });
});

describe("confirmed repair", () => {
  it("applies the previewed repair only after the user confirms the exact question", async () => {
    const mock = healthyWorld();
    const { kApplyRepairQuestion, runHealthAction } = await import("../src/state/healthActions");
    const { previewTrayRepair } = await import("../src/state/uninstall");
    mock.read("tray-repair-preview", { code: 0, stdout: "would rewrite launcher", stderr: "" });
    mock.read("tray-repair-apply", { code: 0, stdout: "", stderr: "" });
    await previewTrayRepair();
    const asked: string[] = [];
    await runHealthAction("apply-repair", (question) => (asked.push(question), false));
    expect(mock.commands("tray_renderer_read").filter((c) => c.kind === "tray-repair-apply")).toHaveLength(0);
    expect(state.repair.status).toBe("ready");
    await runHealthAction("apply-repair", (question) => (asked.push(question), true));
    expect(asked).toEqual([kApplyRepairQuestion, kApplyRepairQuestion]);
    expect(kApplyRepairQuestion).toBe("Apply the exact managed tray repair plan shown below? Only ownership-proven paths will be changed.");
    expect(mock.commands("tray_renderer_read").filter((c) => c.kind === "tray-repair-apply")).toHaveLength(1);
    expect(state.repair.status).toBe("complete");
  });
});
