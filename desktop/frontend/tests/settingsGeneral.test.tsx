// Settings › General's first line: it says everything works only when the
// coding tools have been read, setup is complete and at least one tool is connected.
import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setupIssue } from "../src/state/health";
import { loadCodingToolStatus } from "../src/state/codingTools";
import { parseSetupStatus } from "../src/lib/setup";
import { state } from "../src/state/store";
import { SettingsPage } from "../src/ui/Settings";
import { kSetupStatus } from "./fixtures";
import { healthyState } from "./world";

type Status = typeof kSetupStatus;
const signedOut = { state: "signed_out" };
// A sign-in the window lost: setup never finished and every tool only detected.
const unfinished: Status = {
  ...kSetupStatus,
  completion: { complete: false, no_tools: false, completed_at: "", clients: "" },
  tools: ["claude", "codex", "grok", "opencode", "hermes"].map((tool) => ({ tool, state: "available", credential: signedOut })) as Status["tools"],
};
const noneChosen: Status = {
  ...kSetupStatus,
  completion: { complete: true, no_tools: true, completed_at: "2026-12-01T10:00:00Z", clients: "" },
  tools: [{ tool: "claude", state: "available" }] as Status["tools"],
};
const partly: Status = { ...kSetupStatus, completion: { ...kSetupStatus.completion, complete: false } };

describe("setup issue", () => {
  it.each<[string, Status, string | null]>([
    ["complete with a connected tool", kSetupStatus, null],
    ["not finished, nothing connected", unfinished, "Setup is not finished"],
    ["not finished, a tool connected", partly, "Setup is not finished"],
    ["finished with no tool chosen", noneChosen, "No coding tool is connected"],
  ])("%s", (_name, doc, title) => {
    expect(setupIssue(parseSetupStatus(JSON.stringify(doc))!)?.title ?? null).toBe(title);
  });
});

describe("Settings › General status line", () => {
  afterEach(() => cleanup());
  it.each<[string, Status | null, RegExp]>([
    ["before the tools are read", null, /^Checking your setup…$/],
    ["setup lost its tools step", unfinished, /^Setup is not finished\. No coding tool is connected to Quillmesh yet\./],
    ["no tool chosen", noneChosen, /^No coding tool is connected\./],
    ["all set", kSetupStatus, /^Everything is working\./],
  ])("%s", async (_name, doc, line) => {
    const mock = healthyState();
    if (doc) {
      mock.write("setup-status", { stdout: JSON.stringify(doc) });
      await loadCodingToolStatus();
    }
    // The group reads the status again as it mounts; the answer is the same.
    render(<SettingsPage state={{ ...state }} section="general" select={vi.fn()} />);
    const first = screen.getAllByRole("status")[0]!;
    expect(first.textContent).toMatch(line);
    expect(screen.queryByText(/Everything is working/) !== null).toBe(doc === kSetupStatus);
  });
});
