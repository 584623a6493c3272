import { beforeEach, describe, expect, it } from "vitest";
import {
  cleanUninstallMessage,
  failureSummary,
  kOutputLimit,
  parseUninstallPlan,
  parseUninstallResult,
  planView,
  redactCliOutput,
  supportReport,
} from "../src/lib/uninstall";
import { state } from "../src/state/store";
import {
  applyTrayRepair,
  closeUninstall,
  confirmUninstall,
  keepAfterFailedUninstall,
  previewTrayRepair,
  startUninstallPlan,
} from "../src/state/uninstall";
import type { MockShell } from "./mockShell";
import { healthyWorld } from "./world";

const prefixes = ["qma_", "qmr_", "qmh_"];
const digest = "ab".repeat(32);
const planDoc = (change: (doc: Record<string, any>) => void = () => undefined) => {
  const doc: Record<string, any> = {
    schema: 2,
    ok: true,
    plan_digest: digest,
    owner: "standalone",
    inventory: [
      { classification: "cli_removable", target: "cli", label: "The quillmesh command", path: "/home/u/.local/bin/quillmesh" },
      { classification: "os_owner_removable", target: "app", label: "Quillmesh.app", path: "/opt/quillmesh" },
      { classification: "native_removable", target: "login", label: "", path: "" },
      { classification: "native_removable", target: "dup", label: "Quillmesh.app", path: "/opt/quillmesh" },
      { classification: "unrelated", target: "zshrc", label: "Your shell profile" },
      { classification: "blocked", target: "lock", label: "A running agent", next_action: "Stop it first" },
      { classification: "mystery", target: "x" },
      { classification: "cli_removable", label: "no target" },
    ],
  };
  change(doc);
  return JSON.stringify(doc);
};

describe("redactCliOutput", () => {
  it.each([
    ["token qma_abc.DEF-12 end", "token qma_[redacted] end"],
    ["oauth qmh_xyz", "oauth qmh_[redacted]"],
    ["Authorization: bearer abc.def", "Authorization: Bearer [redacted]"],
    ["see https://app.test/cb?code=1&state=2 now", "see https://app.test/cb?[redacted] now"],
    ['{"Access_Token": "s3cret", "expires": 3}', '{"Access_Token": "[redacted]", "expires": 3}'],
    ['{"token": 12345}', '{"token": "[redacted]"}'],
    ['{"title": "Board minutes", "id": 4}', '{"title": "[omitted]", "id": 4}'],
    ["refresh_token=abc123", "refresh_token=[redacted]"],
    ["oauthcode: xyz", "oauthcode=[redacted]"],
    ["env HOME=/home/alice PATH=/usr/bin", "env [redacted environment value] [redacted environment value]"],
    ["  Synced title: My plan", "[omitted: user content or raw environment values]"],
    ['"room_id" = r1', "[omitted: user content or raw environment values]"],
    ["raw environment values: X", "[omitted: user content or raw environment values]"],
    ["Environment variables = a", "[omitted: user content or raw environment values]"],
    ["a\u0007bell\n\n  kept  ", "a bell\n\nkept"],
    ["roomy: fine", "roomy: fine"],
  ])("%j", (input, output) => {
    expect(redactCliOutput(input, prefixes)).toBe(output);
  });
  it("cuts at 64,000 characters and long lines at 1024", () => {
    const lines = Array.from({ length: 70 }, () => "x".repeat(1100)).join("\n");
    const out = redactCliOutput(lines, prefixes);
    expect(out.length).toBe(kOutputLimit + "\n[truncated]".length);
    expect(out.endsWith("\n[truncated]")).toBe(true);
    expect(out.split("\n")[0]!.length).toBe(1024);
    const under = Array.from({ length: 64 }, () => "y".repeat(999)).join("\n");
    expect(under.length).toBe(kOutputLimit - 1);
    expect(redactCliOutput(under, prefixes)).toBe(under);
  });
});

describe("uninstall documents", () => {
  it("a plan is usable only with ok and a 64-digit digest; its view orders and dedupes", () => {
    const plan = parseUninstallPlan(planDoc());
    expect(plan.ok).toBe(true);
    expect(plan.inventory).toHaveLength(6);
    const view = planView(plan);
    expect([...view.headline, ...view.more]).toEqual([
      { label: "Quillmesh.app", detail: "/opt/quillmesh" },
      { label: "The quillmesh command", detail: "/home/u/.local/bin/quillmesh" },
      { label: "login", detail: "" },
    ]);
    expect(view.kept).toEqual(["Your shell profile"]);
    expect(view.blocked).toEqual([{ label: "A running agent", nextAction: "Stop it first" }]);
    expect(planView(null).headline.map((r) => r.label)).toEqual(["The Quillmesh application", "The quillmesh terminal command"]);
    // A plan that cannot be confirmed shows the general lines, and its blockers.
    const refused = [
      parseUninstallPlan(planDoc((d) => (d.plan_digest = "abc"))),
      parseUninstallPlan(
        planDoc((d) => {
          d.ok = false;
          d.inventory = [{ classification: "blocked", target: "owner", label: "No owner record", next_action: "Reinstall" }];
          d.error = { message: "no installation owner record exists" };
        }),
      ),
    ];
    for (const unusable of refused) {
      const general = planView(unusable);
      expect([...general.headline, ...general.more]).toEqual(planView(null).headline.concat(planView(null).more));
      expect(general.kept).toEqual(planView(null).kept);
      expect(general.kept).toHaveLength(3);
    }
    expect(planView(refused[1]!).blocked).toEqual([{ label: "No owner record", nextAction: "Reinstall" }]);
    expect(parseUninstallPlan("{}").error?.code).toBe("unreadable_response");
    expect(parseUninstallPlan(planDoc((d) => (d.schema = 1))).ok).toBe(false);
  });

  it("failure summary: message rules and details", () => {
    const result = (doc: object) => parseUninstallResult(JSON.stringify({ schema: 2, ok: false, ...doc }));
    expect(failureSummary(result({ error: { message: "could not remove /x: No such file or directory (os error 2)" } }))).toEqual({
      message: "Could not remove /x: the file was already gone.",
      details: [],
    });
    expect(failureSummary(result({ os_removal: { state: "failed", detail: "pkexec refused!" } })).message).toBe("Pkexec refused!");
    expect(failureSummary(result({ remaining: ["a", "", "a", "b"], preserved: ["kept c"] })).details).toEqual(["a", "b"]);
    expect(failureSummary(result({ preserved: ["kept c", "other"] }))).toEqual({
      message: "Quillmesh could not finish removing its local content.",
      details: ["kept c"],
    });
    expect(parseUninstallResult("nope").error?.message).toBe("The uninstall command returned an unreadable response.");
    expect(cleanUninstallMessage("  a   b (OS Error 13) ")).toBe("a b");
  });

  it("support report keeps only known values", () => {
    expect(supportReport({ version: "0.5.92", channel: "staging" }, "ready", true).split("\n").slice(1, 5)).toEqual([
      "App version: 0.5.92",
      "Build channel: staging",
      "Tray state: ready",
      "CLI version available: yes",
    ]);
    expect(supportReport({ version: "0.5.92-dirty", channel: "dev" }, "polling", false)).toContain("App version: unknown\nBuild channel: unknown\nTray state: unknown\nCLI version available: no");
  });
});

describe("uninstall and repair flows", () => {
  let mock: MockShell;
  beforeEach(() => {
    mock = healthyWorld();
    mock.write("app-uninstall-plan", { stdout: planDoc() });
  });

  it("plans, refuses an unusable digest, then hands the digest to the native run", async () => {
    mock.write("app-uninstall-plan", { stdout: planDoc((d) => (d.plan_digest = "abc")) });
    await startUninstallPlan();
    await confirmUninstall();
    expect(state.appUninstall).toMatchObject({
      phase: "confirming",
      error: "Resolve every listed blocker, then create a fresh uninstall inventory.",
    });
    closeUninstall();
    mock.write("app-uninstall-plan", { stdout: planDoc() });
    mock.on("tray_begin_app_uninstall", {
      code: 1,
      stdout: JSON.stringify({ schema: 2, ok: false, remaining: ["~/.quillmesh"] }),
      stderr: "",
    });
    await startUninstallPlan();
    await confirmUninstall();
    expect(mock.commands("tray_begin_app_uninstall")).toEqual([{ planDigest: digest, acceptRemnants: false }]);
    expect(state.appUninstall).toMatchObject({ phase: "failed", details: ["~/.quillmesh"] });
  });

  it("a refused plan's error reads as a sentence", async () => {
    mock.write("app-uninstall-plan", {
      code: 1,
      stdout: planDoc((d) => {
        d.ok = false;
        d.error = { message: "no installation owner record exists (os error 2)" };
      }),
    });
    await startUninstallPlan();
    expect(state.appUninstall).toMatchObject({ phase: "confirming", error: "No installation owner record exists." });
  });

  it("a successful run stays running; a missing program says so", async () => {
    mock.on("tray_begin_app_uninstall", { code: 0, stdout: JSON.stringify({ schema: 2, ok: true, os_removal: { state: "pending_finalizer" } }) });
    await startUninstallPlan();
    await confirmUninstall();
    expect(state.appUninstall.phase).toBe("running");
    closeUninstall();
    expect(state.appUninstall.phase).toBe("running");

    healthyWorld().write("app-uninstall-plan", new Error("failed to spawn quillmesh"));
    await startUninstallPlan();
    expect(state.appUninstall).toMatchObject({
      phase: "confirming",
      plan: null,
      error: "The Quillmesh CLI is not installed. Reinstall Quillmesh before retrying removal.",
    });
  });

  it("keeping the app after a failed uninstall ends the recovery screen", async () => {
    mock.on("tray_dismiss_uninstall_recovery", null);
    await keepAfterFailedUninstall();
    expect(mock.commands("tray_dismiss_uninstall_recovery")).toHaveLength(0);
    state.uninstallRecovery = { reason: "r", retry: "", kind: "linux-deb", terminalCommand: "" };
    await keepAfterFailedUninstall();
    expect(state.uninstallRecovery).toBeNull();
    expect(mock.commands("tray_dismiss_uninstall_recovery")).toHaveLength(1);
  });

  it("repair: the preview is redacted; apply needs a ready preview and keeps it on failure", async () => {
    mock.read("tray-repair-preview", { code: 0, stdout: "would rewrite launcher\nHOME=/home/alice", stderr: "" });
    await applyTrayRepair();
    expect(mock.commands("tray_renderer_read").filter((c) => c.kind === "tray-repair-apply")).toHaveLength(0);
    await previewTrayRepair();
    expect(state.repair).toEqual({ status: "ready", preview: "would rewrite launcher\n[redacted environment value]", error: "" });
    mock.read("tray-repair-apply", { code: 2, stdout: "", stderr: "" });
    await applyTrayRepair();
    expect(state.repair).toEqual({
      status: "error",
      preview: "would rewrite launcher\n[redacted environment value]",
      error: "Tray repair failed (exit 2). The previous state was preserved where possible.",
    });
    expect(state.operation).toBeNull();
    expect(mock.commands("tray_notify").at(-1)).toMatchObject({ title: "Quillmesh tray repair failed" });
    mock.read("tray-repair-preview", { code: 0, stdout: "", stderr: "" });
    await previewTrayRepair();
    expect(state.repair.preview).toBe("No managed launcher repair is currently required.");
  });
});
