import { beforeEach, describe, expect, it } from "vitest";
import { classifyFirstRun } from "../src/state/firstRun";
import { chooseScreen } from "../src/state/frame";
import { publishState, state, subscribeState } from "../src/state/store";
import { finishFirstRun, resolveFirstRunStep } from "../src/state/wizard";
import { kSetupStatus } from "./fixtures";
import { settle, type MockShell } from "./mockShell";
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

// The tray's record of a finished first run comes before the window shows the
// main layout for it: a tray quit the moment that layout shows is never asked
// for the first run again.
describe("the first run's completion is recorded before the main layout shows it", () => {
  // Every screen published, and the screen published while the tray's record
  // was still being written.
  function watchScreens(release: Promise<void>) {
    const screens: { screen: string; recorded: boolean }[] = [];
    let recorded = false;
    mock.on("tray_first_run_complete", async () => {
      await release;
      recorded = true;
      return null;
    });
    subscribeState((copy) => screens.push({ screen: chooseScreen(copy), recorded }));
    return screens;
  }

  it.each<[string, () => Promise<void>]>([
    [
      "a completed record of the window's own",
      async () => {
        localStorage.setItem("qm-tray.onboarding.v2", JSON.stringify({ schema: 2, completed: true }));
        await classifyFirstRun();
      },
    ],
    ["a valid session", () => classifyFirstRun()],
    [
      "the wizard's last step",
      async () => {
        mock.write("setup-status", status((doc) => (doc.completion.complete = true)));
        state.firstRun = { ...state.firstRun, classification: "in-progress" };
        await resolveFirstRunStep();
        expect(state.firstRun.machine.step).toBe("finish");
        await finishFirstRun();
      },
    ],
  ])("%s", async (_name, complete) => {
    let release: () => void = () => undefined;
    const screens = watchScreens(new Promise((resolve) => (release = resolve)));
    const done = complete();
    await expect.poll(() => mock.commands("tray_first_run_complete").length).toBe(1);
    // Anything else the window publishes meanwhile still shows no main layout.
    publishState();
    await settle();
    expect(state.firstRun.classification).not.toBe("complete");
    expect(JSON.parse(localStorage.getItem("qm-tray.onboarding.v2")!)).toMatchObject({ completed: true });
    release();
    await done;
    expect(state.firstRun.classification).toBe("complete");
    expect(screens.at(-1)).toEqual({ screen: "main", recorded: true });
    expect(screens.filter((shown) => shown.screen === "main" && !shown.recorded)).toEqual([]);
  });

  it("a record the tray cannot write still ends the classification", async () => {
    mock.on("tray_first_run_complete", () => Promise.reject(new Error("could not write the first-run marker: EROFS")));
    await classifyFirstRun();
    expect(state.firstRun.classification).toBe("complete");
    expect(chooseScreen(state)).toBe("main");
  });
});
