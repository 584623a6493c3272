import { beforeEach, describe, expect, it } from "vitest";
import { parseSetupStatus } from "../src/lib/setup";
import {
  applyCodingTools,
  codingTools,
  configuredTools,
  loadCodingToolStatus,
  resetCodingToolsForTests,
  selectCodingTools,
} from "../src/state/codingTools";
import { state } from "../src/state/store";
import { kSetupStatus } from "./fixtures";
import type { MockShell } from "./mockShell";
import { healthyWorld } from "./world";

type Tool = { tool: string; state: string; cli_available?: boolean };

// A setup status whose configured tools are `configured`, with claude, codex
// and grok detected.
const statusWith = (configured: string[], change: (doc: Record<string, any>) => void = () => undefined) => {
  const doc = structuredClone(kSetupStatus) as Record<string, any>;
  doc.completion = { complete: false, no_tools: false, completed_at: null, clients: "" };
  doc.tools = ["claude", "codex", "grok"].map(
    (tool): Tool => ({ tool, state: configured.includes(tool) ? "configured" : "available" }),
  );
  change(doc);
  return JSON.stringify(doc);
};

describe("configured tools", () => {
  it.each([
    ["a completed setup's recorded list, narrowed to detected tools", { complete: true, no_tools: false, clients: "codex,hermes" }, ["codex"]],
    ["a completed setup that recorded no tools, whatever is configured", { complete: true, no_tools: true, clients: "" }, []],
    ["the configured and repairable tools without a completed record", { complete: false, no_tools: false, clients: "" }, ["claude"]],
  ])("%s", (_name, completion, expected) => {
    const status = parseSetupStatus(statusWith(["claude"], (doc) => (doc.completion = { ...completion, completed_at: null })))!;
    expect(configuredTools(status)).toEqual(expected);
  });
});

describe("coding tools apply loop", () => {
  let mock: MockShell;
  let configured: string[];
  let applies: string[];
  beforeEach(() => {
    resetCodingToolsForTests();
    mock = healthyWorld();
    configured = [];
    applies = [];
    mock.write("setup-status", () => ({ stdout: statusWith(configured) }));
    mock.write("setup-apply", (args) => {
      const clients = String(args.clients);
      applies.push(clients);
      configured = clients === "none" ? [] : clients.split(",");
      return { stdout: JSON.stringify({ schema: 1, ok: true, results: [] }) };
    });
  });

  it("turning the last tool off sends the selection text none", async () => {
    configured = ["claude"];
    await loadCodingToolStatus();
    expect(codingTools().selected).toEqual(["claude"]);
    await selectCodingTools([]);
    expect(applies).toEqual(["none"]);
    expect(mock.commands("tray_renderer_write").some((args) => "migration" in args)).toBe(false);
  });

  it("a toggle made during a run causes one more attempt with both tools", async () => {
    await loadCodingToolStatus();
    const first = selectCodingTools(["claude"]);
    const second = selectCodingTools(["claude", "codex"]);
    await Promise.all([first, second]);
    expect(applies).toEqual(["claude", "claude,codex"]);
    expect(codingTools().busy).toBe(false);
    expect(codingTools().selected).toEqual(["claude", "codex"]);
  });

  it("a failed attempt stops the loop, keeps the selection and remembers the mode to retry", async () => {
    await loadCodingToolStatus();
    mock.write("setup-apply", () => ({
      code: 1,
      stdout: JSON.stringify({ schema: 1, error: { code: "write_failed", message: "Could not write ~/.codex/config.toml.", retryable: true } }),
    }));
    await selectCodingTools(["codex"]);
    expect(codingTools().error).toBe("Could not write ~/.codex/config.toml.");
    expect(codingTools().retryMode).toBe("apply");
    expect(codingTools().selected).toEqual(["codex"]);
    expect(mock.commands("tray_renderer_write").filter((args) => args.op === "setup-apply")).toHaveLength(1);
  });

  it("an apply that exits non-zero without a document names its exit code", async () => {
    await loadCodingToolStatus();
    mock.write("setup-apply", () => ({ code: 3, stdout: "" }));
    await selectCodingTools(["claude"]);
    expect(codingTools().error).toBe("The setup command returned an unreadable response.");
    mock.write("setup-apply", () => ({ code: 3, stdout: JSON.stringify({ schema: 1, ok: false, results: [] }) }));
    await applyCodingTools("apply");
    expect(codingTools().error).toBe("The coding-tool change did not finish (exit 3).");
  });

  it("repair applies the configured tools, and nothing starts while another operation holds the window", async () => {
    configured = ["claude", "grok"];
    await loadCodingToolStatus();
    state.operation = { kind: "workspace-switching", label: "Switching to Acme" } as typeof state.operation;
    await applyCodingTools("repair");
    expect(applies).toEqual([]);
    state.operation = null;
    await applyCodingTools("repair");
    expect(applies).toEqual(["claude,grok"]);
  });

  it("selecting an undetected or repeated tool list is refused", async () => {
    await loadCodingToolStatus();
    await selectCodingTools(["claude", "claude"]);
    await selectCodingTools(["openclaw"]);
    expect(applies).toEqual([]);
    await selectCodingTools(["claude", "hermes"]);
    expect(applies).toEqual(["claude"]);
  });
});
