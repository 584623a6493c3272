import { beforeEach, describe, expect, it } from "vitest";
import { classifyFirstRun } from "../src/state/firstRun";
import { state } from "../src/state/store";
import { kSetupStatus } from "./fixtures";
import type { MockShell } from "./mockShell";
import { healthyWorld } from "./world";

let mock: MockShell;
const status = (change: (doc: Record<string, any>) => void) => {
  const doc = structuredClone(kSetupStatus) as Record<string, any>;
  change(doc);
  return { stdout: JSON.stringify(doc) };
};

beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
});

describe("first-run classification", () => {
  it("a completed record is complete without reading the setup status", async () => {
    localStorage.setItem("qm-tray.onboarding.v2", JSON.stringify({ schema: 2, completed: true }));
    await classifyFirstRun();
    expect(state.firstRun.classification).toBe("complete");
    expect(mock.commands("tray_renderer_write")).toEqual([]);
    expect(mock.commands("tray_first_run_complete")).toHaveLength(1);
  });

  it("a settled connect record from an earlier version completes and is stored", async () => {
    localStorage.setItem("qm-tray.onboarding.v1", JSON.stringify({ schema: 1, started: true, paused: true }));
    healthyWorld();
    await classifyFirstRun();
    expect(state.firstRun.classification).toBe("complete");
    expect(JSON.parse(localStorage.getItem("qm-tray.onboarding.v2")!)).toMatchObject({ schema: 2, completed: true });
  });

  it.each<[string, (doc: Record<string, any>) => void, string | null, string]>([
    ["a valid session", (doc) => (doc.completion.complete = false), null, "complete"],
    ["nothing set up yet", (doc) => ((doc.completion.complete = false), (doc.authentication.state = "none")), null, "fresh"],
    [
      "a record without progress",
      (doc) => ((doc.completion.complete = false), (doc.authentication.state = "none")),
      JSON.stringify({ schema: 2, completed: false }),
      "in-progress",
    ],
    [
      "a record with progress and a valid session",
      (doc) => (doc.completion.complete = false),
      JSON.stringify({ schema: 2, completed: false, selectedTools: ["claude"] }),
      "in-progress",
    ],
  ])("%s", async (_name, change, record, classification) => {
    if (record) localStorage.setItem("qm-tray.onboarding.v2", record);
    mock.write("setup-status", status(change));
    await classifyFirstRun();
    expect(state.firstRun.classification).toBe(classification);
  });
});
