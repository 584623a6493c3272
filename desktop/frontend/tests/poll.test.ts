import { beforeEach, describe, expect, it } from "vitest";
import { parsePollMinutes } from "../src/state/storage";
import { pollTrayState, setClockForTests, startRendererTray, whenPollIdle } from "../src/state/poll";
import { state } from "../src/state/store";
import { envText, kSetupStatus } from "./fixtures";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld, newWindow } from "./world";

let clock = 1_000_000_000;
let mock: MockShell;

beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
  clock = 1_000_000_000;
  setClockForTests(() => clock);
});

describe("poll minutes", () => {
  it.each([
    [null, 15],
    ["3", 15],
    ["abc", 15],
    ["-20", 15],
    ["7.9", 7],
    ["5", 5],
    ["5000", 1440],
  ])("stored %j gives %i", (raw, minutes) => {
    expect(parsePollMinutes(raw)).toBe(minutes);
  });
});

describe("pollTrayState", () => {
  it("fills the record from one healthy poll", async () => {
    await pollTrayState(true);
    expect(state.bridgeVersion).toMatchObject({ known: true, version: "0.5.92" });
    expect(state.environment?.active).toBe("production");
    expect(state.workspaces.map((w) => w.slug)).toEqual(["acme"]);
    expect(state.phase.kind).toBe("ready");
    expect(state.pollInFlight).toBe(false);
    expect(mock.commands("tray_check_skills")).toEqual([{ attended: true }]);
  });

  // Holds the attention read of the next poll until `release` is called.
  function gateAttention() {
    let release: () => void = () => undefined;
    let reached: () => void = () => undefined;
    const arrived = new Promise<void>((resolve) => (reached = resolve));
    mock.on("tray_attention_snapshot", () => {
      reached();
      return new Promise((resolve) => (release = () => resolve({ total_count: 0 })));
    });
    return { arrived, release: () => release() };
  }

  it("drops a poll asked for while one runs, forced or not", async () => {
    const gate = gateAttention();
    const first = pollTrayState(true);
    await gate.arrived;
    await pollTrayState(true);
    await pollTrayState(false);
    gate.release();
    await first;
    expect(mock.commands("tray_environment_health")).toHaveLength(1);
    expect(mock.commands("tray_check_skills")).toHaveLength(1);
  });

  it("runs a timer poll only when the poll minutes have passed", async () => {
    await pollTrayState(true);
    clock += 14 * 60_000;
    await pollTrayState();
    expect(mock.commands("tray_skills_snapshot")).toHaveLength(0);
    clock += 60_000;
    await pollTrayState();
    expect(mock.commands("tray_skills_snapshot")).toHaveLength(1);
  });

  it("keeps the previous environment when a later status is unreadable", async () => {
    await pollTrayState(true);
    const previous = state.environment;
    mock.read("environment-status", { stdout: envText((doc) => (doc.surfaces.oauth = "https://u:p@evil.example")) });
    await pollTrayState(true);
    expect(state.environment).toBe(previous);
    expect(state.environmentError).toBe("Environment status could not be read.");
  });

  it("hands the active workspace's name to the tray once, and again when it changes", async () => {
    await pollTrayState(true);
    await pollTrayState(true);
    expect(mock.commands("tray_workspace_name")).toEqual([{ slug: "acme", name: "Acme" }]);
    mock.read("workspace-list", {
      stdout: JSON.stringify({ workspaces: [{ id: "w1", slug: "acme", name: "Acme Robotics", active: true }] }),
    });
    await pollTrayState(true);
    expect(mock.commands("tray_workspace_name")).toEqual([
      { slug: "acme", name: "Acme" },
      { slug: "acme", name: "Acme Robotics" },
    ]);
  });

  it("keeps previous values when single reads fail, and names a missing program", async () => {
    await pollTrayState(true);
    mock.read("rooms-status", new Error("boom"));
    mock.read("workspace-list", { code: 1, stdout: "" });
    mock.read("environment-status", new Error("failed to spawn: program not found"));
    mock.read("bridge-version", new Error("failed to spawn: program not found"));
    mock.on("tray_attention_snapshot", () => Promise.reject(new Error("gone")));
    await pollTrayState(true);
    expect(state.workspaces.map((w) => w.slug)).toEqual(["acme"]);
    expect(state.environment?.active).toBe("production");
    expect(state.environmentError).toBe("The Quillmesh CLI is not installed.");
    expect(state.bridgeVersion.error).toBe("Quillmesh CLI is not installed.");
    expect(state.attention.feed_health.state).toBe("fresh");
  });

  it("reads the first stderr line when the status prints nothing", async () => {
    mock.read("environment-status", { code: 1, stdout: "  \n", stderr: "\nerror: no profile\nmore\n" });
    await pollTrayState(true);
    expect(state.environmentError).toBe("error: no profile");
  });

  it("sends auth-reconcile for a pending revocation", async () => {
    const writes: string[] = [];
    mock.write("setup-status", () => {
      writes.push("setup-status");
      return { stdout: JSON.stringify({ ...kSetupStatus, authentication: { state: "valid", revocation: "pending" } }) };
    });
    mock.write("auth-reconcile", () => {
      writes.push("auth-reconcile");
      return { code: 1 };
    });
    await pollTrayState(true);
    expect(state.familyRevocation).toBe("pending");
    expect(writes).toEqual(["setup-status", "auth-reconcile"]);
  });

  it("ends early when the skills projection cannot be read", async () => {
    mock.on("tray_check_skills", () => Promise.reject(new Error("supervisor down")));
    await pollTrayState(true);
    expect(state.log).toEqual(["native Skills projection unavailable"]);
    expect(state.pollInFlight).toBe(false);
    expect(mock.commands("tray_wake_approvals")).toHaveLength(1);
  });

  it("announces an auto-apply run once, also across restarts", async () => {
    const timer = (lastUpdated: number) =>
      JSON.stringify({ skills: true, last_run_at: "2026-12-16T09:00:00Z", last_updated: lastUpdated, last_failed: 1 });
    mock.read("autoupdate-status", { stdout: timer(2) });
    await pollTrayState(true);
    await pollTrayState(true);
    const notes = () => mock.commands("tray_notify").filter((args) => args.category === "skills_updates");
    expect(notes()).toEqual([
      {
        title: "Automatically applied 2 skill updates",
        body: "At 2026-12-16T09:00:00Z (1 failed component)",
        category: "skills_updates",
      },
    ]);

    newWindow();
    mock = healthyWorld();
    mock.read("autoupdate-status", { stdout: timer(2) });
    await pollTrayState(true);
    expect(notes()).toHaveLength(0);

    mock.read("autoupdate-status", { stdout: timer(3) });
    await pollTrayState(true);
    expect(notes()).toHaveLength(1);
  });

  it("whenPollIdle waits for the running poll", async () => {
    const gate = gateAttention();
    const poll = pollTrayState(true);
    await gate.arrived;
    let idle = false;
    const waiting = whenPollIdle().then(() => (idle = true));
    await settle();
    expect(idle).toBe(false);
    gate.release();
    await waiting;
    expect(state.pollInFlight).toBe(false);
    await poll;
  });
});

describe("focus", () => {
  it("polls on focus only when 60 seconds have passed since the last poll started", async () => {
    await startRendererTray();
    const polls = () => mock.commands("tray_environment_health").length;
    const before = polls();
    clock += 59_000;
    mock.windowHandlers.focus.forEach((handler) => handler());
    await whenPollIdle();
    expect(polls()).toBe(before);
    clock += 1_000;
    mock.windowHandlers.focus.forEach((handler) => handler());
    await settle();
    await whenPollIdle();
    expect(polls()).toBe(before + 1);
    expect(mock.commands("tray_check_skills").at(-1)).toEqual({ attended: false });
    mock.destroyWindow();
  });
});
