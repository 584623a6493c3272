import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { runNamedCommand } from "../src/lib/commands";
import {
  collectSetupWarnings,
  dismissSetupWarning,
  pauseSetup,
  redactCliMessage,
  remindUnfinishedSetup,
  resumeSetup,
  retrySetupWarning,
  startConnect,
} from "../src/state/connect";
import { chooseScreen } from "../src/state/frame";
import { publishState, state } from "../src/state/store";
import { App } from "../src/ui/App";
import { parseEnvironmentStatus } from "../src/lib/parsers";
import { envText, kDisconnectedProjection } from "./fixtures";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld, newWindow } from "./world";

let mock: MockShell;
beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
  state.firstRun.classification = "complete";
});
afterEach(() => cleanup());

const disconnect = (cause: string, reason = "Sign in to Quillmesh to continue.") => {
  state.phase = kDisconnectedProjection(cause, reason).phase as typeof state.phase;
};

describe("connect screen", () => {
  it("offers only Install CLI when the program is missing", () => {
    disconnect("cli-missing", "The Quillmesh CLI is not installed.");
    render(<App />);
    expect(screen.getByRole("button", { name: "Install CLI" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    expect(screen.getByText("The Quillmesh CLI is not installed.")).toBeTruthy();
  });

  it("names the sign-in Connect workspace when the tray is not linked", () => {
    disconnect("not-linked");
    render(<App />);
    expect(screen.getByRole("button", { name: "Connect workspace" })).toBeTruthy();
  });

  it("after Set up later shows the main layout with the problem card, also after a restart", () => {
    disconnect("signed-out", "You are signed out.");
    render(<App />);
    act(() => fireEvent.click(screen.getByRole("button", { name: "Set up later" })));
    expect(chooseScreen(state)).toBe("main");
    expect(screen.getByText("Sign in required")).toBeTruthy();
    cleanup();

    newWindow();
    state.firstRun.classification = "complete";
    disconnect("signed-out", "You are signed out.");
    expect(state.onboarding.paused).toBe(true);
    expect(chooseScreen(state)).toBe("main");
    resumeSetup();
    expect(chooseScreen(state)).toBe("connect");
  });

  it("signs in, logs only fixed lines and collects the setup warnings", async () => {
    disconnect("signed-out");
    state.environment = parseEnvironmentStatus(envText())!;
    mock.write("tray-login", (args) => ({
      code: 0,
      stdout: "Opened https://app.quillmesh.com/authorize?code=secret\n",
      stderr: `warning: ~/.codex/config.toml could not be updated: Bearer abc.def sent\n${JSON.stringify(args)}\n`,
    }));
    await startConnect("tray-login");
    expect(mock.commands("tray_renderer_write").find((args) => args.op === "tray-login")).toEqual({ op: "tray-login" });
    expect(state.log).toEqual([
      "$ quillmesh login",
      "CLI operation output omitted for privacy.",
      "CLI session signed in",
    ]);
    expect(state.setupWarning).toBe("~/.codex/config.toml could not be updated: Bearer [redacted] sent");
    expect(localStorage.getItem("qm-tray.setupWarning")).toBe(state.setupWarning);
    expect(state.onboardingAction).toBe("idle");
    expect(JSON.parse(localStorage.getItem("qm-tray.onboarding.v1")!)).toMatchObject({ started: true, paused: false });
  });

  it("passes the production name when no environment is active, and reports a failed run", async () => {
    state.environment = null;
    mock.write("cli-install", { code: null, stdout: "", stderr: "" });
    await startConnect("install");
    expect(mock.commands("tray_renderer_write").find((args) => args.op === "cli-install")).toEqual({
      op: "cli-install",
      name: "production",
    });
    expect(state.onboardingError).toBe("Setup did not finish (exit ?).");
    // "?" is no exit code, so the filter keeps the bare prefix.
    expect(state.log).toContain("setup failed");
    expect(mock.commands("tray_notify")).toContainEqual({
      title: "Quillmesh setup didn't finish",
      body: "Open the tray's Details & Log window for what happened.",
      category: "auth_system_blocking",
    });
  });

  it("ignores a second connect while one runs", async () => {
    let release: () => void = () => undefined;
    let runs = 0;
    mock.write("tray-login", () => {
      runs++;
      return { code: 0 };
    });
    mock.on("tray_wake_approvals", () => new Promise((resolve) => (release = () => resolve([]))));
    const first = startConnect("tray-login");
    await settle();
    await startConnect("tray-login");
    mock.on("tray_wake_approvals", []);
    release();
    await first;
    expect(runs).toBe(1);
  });
});

describe("setup warning", () => {
  it("retry before the workspace list has loaded only logs and keeps the warning", async () => {
    state.setupWarning = "config.toml";
    state.workspaces = [];
    await retrySetupWarning();
    expect(state.setupWarning).toBe("config.toml");
    expect(state.log).toEqual(["setup retry needs the workspace list; try again after the next refresh"]);
    expect(mock.named).toEqual([]);
  });

  it("retry runs the named workspace command with its own environment and keeps the error lines", async () => {
    state.setupWarning = "config.toml";
    state.workspaces = [{ id: "1", slug: "acme", name: "Acme", active: true }];
    mock.namedRun = (_name, _args, events) => {
      events.onStderr("error: ~/.claude.json is not valid JSON");
      events.onStderr("hint: fix it");
      events.onClose(1);
    };
    await retrySetupWarning();
    expect(mock.named).toEqual([
      {
        name: "qm-workspace-use",
        args: ["workspace", "use", "acme"],
        env: { HOME: "/home/user", PATH: "/usr/local/bin:/opt/homebrew/bin:/home/user/.local/bin:/home/user/bin:/usr/bin:/bin:/usr/sbin:/sbin" },
      },
    ]);
    expect(state.setupWarning).toBe("~/.claude.json is not valid JSON");
    mock.namedRun = (_n, _a, events) => events.onClose(0);
    await retrySetupWarning();
    expect(state.setupWarning).toBe("");
    expect(localStorage.getItem("qm-tray.setupWarning")).toBeNull();
  });

  it("collects nothing without warning lines, and dismissing removes the stored key", () => {
    collectSetupWarnings("error: something\n");
    expect(state.setupWarning).toBe("");
    collectSetupWarnings("warning: a\n  warning: b\n");
    expect(state.setupWarning).toBe("a\nb");
    dismissSetupWarning();
    expect(localStorage.getItem("qm-tray.setupWarning")).toBeNull();
  });

  it("named commands without a home leave HOME out", async () => {
    mock.home = () => Promise.reject(new Error("no home"));
    await runNamedCommand("qm-skills-update-all", ["skills", "update"]);
    expect(mock.named[0].env).toEqual({ PATH: "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/usr/sbin:/sbin" });
  });
});

describe("reminder", () => {
  it("is sent at most once per window and never for cli-unavailable", async () => {
    const reminders = () => mock.commands("tray_notify").filter((args) => args.title === "Finish setting up Quillmesh");
    disconnect("cli-unavailable");
    await remindUnfinishedSetup();
    expect(reminders()).toEqual([]);
    disconnect("revoked");
    await remindUnfinishedSetup();
    disconnect("cli-missing");
    await remindUnfinishedSetup();
    expect(reminders()).toEqual([
      { title: "Finish setting up Quillmesh", body: "Open the Quillmesh menu and choose Sign in again…", category: "auth_system_blocking" },
    ]);
  });
});

describe("redactCliMessage", () => {
  it.each([
    ["token qma_abc.DEF-123 used", "token qma_[redacted] used"],
    ["refresh qmr_x_y and qmh_z", "refresh qmr_[redacted] and qmh_[redacted]"],
    ["Authorization: Bearer eyJhbGci.x.y", "Authorization: [redacted] [redacted]"],
    ["sent bearer   abc123", "sent Bearer [redacted]"],
    ['{"access_token": "abc", "Refresh_Token":"d\\"e", "other": "keep"}', '{"access_token": "[redacted]", "Refresh_Token":"[redacted]", "other": "keep"}'],
    ["authorization=xyz rest", "authorization=[redacted] rest"],
    ["nothing secret", "nothing secret"],
  ])("%s", (input, output) => {
    expect(redactCliMessage(input)).toBe(output);
  });
});

describe("pause and publish", () => {
  it("pauseSetup stores the record whole", () => {
    pauseSetup();
    publishState();
    expect(JSON.parse(localStorage.getItem("qm-tray.onboarding.v1")!)).toEqual({
      schema: 1,
      started: true,
      paused: true,
      dismissed: false,
      confirmedEnvironment: null,
      notificationStatus: "pending",
      launchAtLoginChosen: false,
      launchAtLogin: null,
    });
  });
});
