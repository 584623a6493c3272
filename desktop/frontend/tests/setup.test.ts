import { beforeEach, describe, expect, it } from "vitest";
import {
  parseSetupApply,
  parseSetupPlan,
  parseSetupStatus,
  readSetupStatus,
  selectionArgument,
  toolState,
} from "../src/lib/setup";
import { kSetupStatus } from "./fixtures";
import { installMockShell, type MockShell } from "./mockShell";
import { newWindow } from "./world";

const statusText = (change: (doc: Record<string, any>) => void = () => undefined) => {
  const doc = structuredClone(kSetupStatus) as Record<string, any>;
  change(doc);
  return JSON.stringify(doc);
};

describe("setup status document", () => {
  it.each([
    ["schema 2", statusText((doc) => (doc.schema = 2))],
    ["a JSON array", JSON.stringify([kSetupStatus])],
    ["an unknown authentication state", statusText((doc) => (doc.authentication.state = "signed_in"))],
    ["no authentication", statusText((doc) => delete doc.authentication)],
    ["not JSON", "Error: boom"],
  ])("%s is unreadable as a whole", (_name, text) => {
    expect(parseSetupStatus(text)).toBeUndefined();
  });

  it("drops openclaw, counts missing tools as not detected and cli_available only by a literal false", () => {
    const status = parseSetupStatus(
      statusText((doc) => {
        doc.tools.push({ tool: "grok", state: "weird" }, { tool: "hermes", state: "available", cli_available: false });
      }),
    )!;
    expect(status.tools.map((tool) => tool.tool)).toEqual(["claude", "codex", "hermes"]);
    expect(status.tools[1].cliAvailable).toBe(true);
    expect(status.tools[2].cliAvailable).toBe(false);
    expect(toolState(status, "grok")).toBe("not_detected");
    expect(toolState(status, "opencode")).toBe("not_detected");
    expect(status.completion).toEqual({
      complete: true,
      noTools: false,
      completedAt: "2026-12-01T10:00:00Z",
      clients: "claude,codex",
    });
  });

  it("reads a pending revocation", () => {
    expect(parseSetupStatus(statusText((doc) => (doc.authentication.revocation = "pending")))?.authentication.revocationPending).toBe(true);
  });
});

describe("plan and apply documents", () => {
  it("an apply output that is not JSON reads as not ok with the unreadable error", () => {
    expect(parseSetupApply("Segmentation fault")).toEqual({
      ok: false,
      results: [],
      migrationPerformed: false,
      rolledBack: false,
      warnings: [],
      conflicts: [],
      error: {
        code: "unreadable_response",
        message: "The setup command returned an unreadable response.",
        retryable: true,
      },
    });
  });

  it("an apply error document keeps the rollback and conflicts", () => {
    const result = parseSetupApply(
      JSON.stringify({
        schema: 1,
        error: { code: "conflict", message: "A file changed." },
        rolled_back: true,
        migration: { performed: true },
        conflicts: [{ tool: "claude", path: "/x", reason: "edited" }, "junk"],
      }),
    );
    expect(result).toMatchObject({ ok: false, rolledBack: true, migrationPerformed: true });
    expect(result.error).toEqual({ code: "conflict", message: "A file changed.", retryable: false });
    expect(result.conflicts).toEqual([{ tool: "claude", path: "/x", reason: "edited" }]);
  });

  it("a plan keeps only known actions and valid tools", () => {
    const plan = parseSetupPlan(
      JSON.stringify({
        schema: 1,
        can_apply: true,
        clients: ["claude", "openclaw", "codex"],
        warnings: ["w1", 2],
        changes: [
          { action: "add", scope: "user", tool: "claude", path: "/a", description: "MCP entry" },
          { action: "rename", path: "/b" },
        ],
      }),
    )!;
    expect(plan.clients).toEqual(["claude", "codex"]);
    expect(plan.warnings).toEqual(["w1"]);
    expect(plan.changes).toHaveLength(1);
    expect(parseSetupPlan('{"schema": 1, "error": {}}')).toBeUndefined();
  });

  it("writes a selection in canonical order, or none", () => {
    expect(selectionArgument(["hermes", "claude", "grok"])).toBe("claude,grok,hermes");
    expect(selectionArgument([])).toBe("none");
  });
});

describe("readSetupStatus", () => {
  let mock: MockShell;
  beforeEach(() => {
    newWindow();
    mock = installMockShell();
    mock.on("tray_report_diagnostic", null);
  });

  it.each([
    ["a readable status", { stdout: JSON.stringify(kSetupStatus) }, { programMissing: false, message: "" }, true],
    [
      "a non-zero exit with an error document",
      { code: 1, stdout: '{"schema":1,"error":{"message":"The session is gone."}}' },
      { programMissing: false, message: "The session is gone." },
      false,
    ],
    [
      "a non-zero exit without an error document",
      { code: 1, stdout: "" },
      { programMissing: false, message: "The setup state could not be read." },
      false,
    ],
    [
      "a missing program",
      new Error("failed to spawn quillmesh: No such file or directory (os error 2)"),
      { programMissing: true, message: "The Quillmesh CLI is not installed." },
      false,
    ],
    ["another failure", new Error("lease refused"), { programMissing: false, message: "The setup state could not be read." }, false],
  ])("%s", async (_name, result, expected, readable) => {
    mock.write("setup-status", result as never);
    const reading = await readSetupStatus();
    expect(reading).toMatchObject(expected);
    expect(reading.status !== null).toBe(readable);
  });
});
