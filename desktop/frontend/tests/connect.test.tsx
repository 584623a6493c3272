import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { runNamedCommand } from "../src/lib/commands";
import {
  clearStaleSetupError,
  collectSetupWarnings,
  dismissSetupWarning,
  failureReason,
  learnInstallKey,
  pauseSetup,
  redactCliMessage,
  remindUnfinishedSetup,
  resumeSetup,
  retrySetupWarning,
  setupWarningSentences,
  startConnect,
} from "../src/state/connect";
import { applySkillsProjection } from "../src/state/poll";
import { chooseScreen } from "../src/state/frame";
import { publishState, state } from "../src/state/store";
import { App } from "../src/ui/App";
import { parseEnvironmentStatus } from "../src/lib/parsers";
import { envText, kDisconnectedProjection } from "./fixtures";
import { settle, type MockShell } from "./mockShell";
import { healthyWorld, newWindow, setWindowShown } from "./world";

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
    state.cliInstallKeyPinned = true;
    render(<App />);
    expect(screen.getByRole("button", { name: "Install CLI" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    expect(screen.getByText("The Quillmesh CLI is not installed.")).toBeTruthy();
    expect(screen.queryByText(/no signing key is pinned/)).toBeNull();
  });

  // The install verifies its download with a pinned key: without one, or
  // before the tray has said, the screen says why instead of offering it.
  it.each([false, null])("without a pinned key (%s) offers no install and keeps the key variables for support", (pinned) => {
    disconnect("cli-missing", "The Quillmesh CLI is not installed.");
    state.cliInstallKeyPinned = pinned;
    render(<App />);
    expect(screen.queryByRole("button", { name: "Install CLI" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
    const words = screen.getByText(/no way to check that a downloaded command-line tool is genuine/);
    expect(words.textContent).toContain("then choose Check again.");
    expect(words.textContent).not.toMatch(/QM_|README|terminal/);
    // the developer's reason sits under the folded support details
    const detail = screen.getByText(/QM_CLI_SIGNING_KEY_ID and QM_CLI_SIGNING_PUBKEY/);
    expect(detail.closest("details")).not.toBeNull();
  });

  it("learns once per window whether the tray can verify an install", async () => {
    mock.on("tray_cli_resolution", { bundled: false, cli_available: false, install_key_pinned: false });
    await learnInstallKey();
    expect(state.cliInstallKeyPinned).toBe(false);
    await learnInstallKey();
    expect(mock.commands("tray_cli_resolution")).toHaveLength(1);
    newWindow();
    mock.on("tray_cli_resolution", () => Promise.reject(new Error("tray state is unavailable")));
    await learnInstallKey();
    expect(state.cliInstallKeyPinned).toBeNull();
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
    setWindowShown(false);
    mock.write("cli-install", { code: null, stdout: "", stderr: "" });
    await startConnect("install");
    expect(mock.commands("tray_renderer_write").find((args) => args.op === "cli-install")).toEqual({
      op: "cli-install",
      name: "production",
    });
    expect(state.onboardingError).toBe("Setup did not finish (exit ?).");
    // "?" is no exit code, so the filter keeps the bare prefix.
    expect(state.log).toContain("setup failed");
    expect(mock.commands("tray_notify")).toEqual([
      { title: "Quillmesh setup didn't finish", body: "Open Quillmesh to try again.", category: "auth_system_blocking" },
    ]);
    // and the hidden window is asked back to show it
    expect(mock.commands("tray_restore_setup_window")).toHaveLength(1);
  });

  it("shows why a run failed on the screen, and notifies only a user whose window is closed", async () => {
    disconnect("cli-missing", "The Quillmesh CLI is not installed.");
    state.cliInstallKeyPinned = true;
    // The check after the failure still finds no CLI.
    mock.on("tray_check_skills", kDisconnectedProjection("cli-missing", "The Quillmesh CLI is not installed."));
    mock.on("tray_skills_snapshot", kDisconnectedProjection("cli-missing", "The Quillmesh CLI is not installed."));
    mock.write("cli-install", {
      code: 1,
      stdout: "checking https://releases.example/cli/manifest.json\n",
      stderr:
        "warning: slow mirror\nerror: could not download https://releases.example/cli/manifest.json: Could not resolve host. Run 'quillmesh doctor' for more.\nerror: second line\n",
    });
    render(<App />);
    await act(() => startConnect("install"));
    const shown = "Setup did not finish (exit 1). Could not download https://releases.example/cli/manifest.json: Could not resolve host.";
    expect(state.onboardingError).toBe(shown);
    expect(screen.getByRole("alert").textContent).toBe(shown);
    // The window that ran it is on screen: no toast repeats it.
    expect(mock.commands("tray_notify")).toEqual([]);

    setWindowShown(false);
    await startConnect("install");
    expect(mock.commands("tray_notify")).toEqual([
      {
        title: "Quillmesh setup didn't finish",
        body: "Could not download https://releases.example/cli/manifest.json: Could not resolve host. Open Quillmesh to try again.",
        category: "auth_system_blocking",
      },
    ]);
    expect(state.log.join("\n")).not.toContain("releases.example");
  });

  it("a sign-in from the connect screen fails in the user's words and, hidden, notifies and comes back", async () => {
    mock.on("tray_restore_setup_window", { focused: true });
    mock.write("tray-login", { code: 1, stderr: "error: could not reach the Quillmesh OAuth registration endpoint\n" });
    await startConnect("tray-login");
    expect(state.onboardingError).toBe(
      "Sign-in did not finish. Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again.",
    );
    expect(mock.commands("tray_notify")).toEqual([]);
    setWindowShown(false);
    await startConnect("tray-login");
    expect(mock.commands("tray_notify")).toMatchObject([{ title: "Quillmesh sign-in didn't finish" }]);
    expect(mock.commands("tray_restore_setup_window")).toHaveLength(1);
  });

  it("clears a setup failure once a check reports another situation", () => {
    const cases: [string, string, boolean][] = [
      // cause at the failure, cause the next check reports, error kept
      ["cli-missing", "cli-missing", true],
      ["cli-missing", "revoked", false],
      ["signed-out", "signed-out", true],
      ["signed-out", "ready", false],
    ];
    for (const [during, next, kept] of cases) {
      newWindow();
      disconnect(during);
      state.onboardingError = "Setup did not finish (exit 1).";
      state.onboardingErrorPhase = `disconnected:${during}`;
      applySkillsProjection({ phase: { kind: "applying" } });
      expect(state.onboardingError).not.toBe("");
      applySkillsProjection(
        next === "ready" ? { phase: { kind: "ready", snapshot: {} } } : kDisconnectedProjection(next, "Session revoked — sign in again"),
      );
      expect(state.onboardingError !== "").toBe(kept);
    }
    // A failure takes the situation of the first check after it.
    newWindow();
    disconnect("cli-missing");
    state.onboardingError = "Setup did not finish (exit 1).";
    state.onboardingErrorPhase = "?";
    applySkillsProjection(kDisconnectedProjection("revoked"));
    expect(state.onboardingError).not.toBe("");
    applySkillsProjection(kDisconnectedProjection("revoked"));
    expect(state.onboardingError).not.toBe("");
    applySkillsProjection({ phase: { kind: "ready", snapshot: {} } });
    expect(state.onboardingError).toBe("");
    // An error that belongs to no phase (a notification test's) stays.
    newWindow();
    state.onboardingError = "The notification test did not complete.";
    disconnect("revoked");
    clearStaleSetupError();
    expect(state.onboardingError).toBe("The notification test did not complete.");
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
  it("is sent at most once per window, never for cli-unavailable and never while the window shows", async () => {
    const reminders = () => mock.commands("tray_notify").filter((args) => args.title === "Finish setting up Quillmesh");
    disconnect("revoked");
    await remindUnfinishedSetup();
    expect(reminders()).toEqual([]);
    setWindowShown(false);
    disconnect("cli-unavailable");
    await remindUnfinishedSetup();
    expect(reminders()).toEqual([]);
    disconnect("revoked");
    await remindUnfinishedSetup();
    disconnect("cli-missing");
    await remindUnfinishedSetup();
    expect(reminders()).toEqual([
      { title: "Finish setting up Quillmesh", body: "Open Quillmesh to sign in.", category: "auth_system_blocking" },
    ]);
  });

  it.each([
    ["cli-missing", "Open Quillmesh to install the command-line tool."],
    ["not-linked", "Open Quillmesh to sign in."],
    ["offline", "Open Quillmesh and choose Check again when the network is available."],
  ])("for %s names what the window offers", async (cause, body) => {
    setWindowShown(false);
    disconnect(cause);
    await remindUnfinishedSetup();
    expect(mock.commands("tray_notify")).toEqual([{ title: "Finish setting up Quillmesh", body, category: "auth_system_blocking" }]);
  });
});

describe("failure and warning texts", () => {
  it.each([
    ["", ""],
    ["error: could not reach https://x.example\n", "Could not reach https://x.example."],
    ["plain first line\nerror: later\n", "Later."],
    ["warning: w\n  first line\u0007 with a bell\n", "First line  with a bell."],
    ["error: Bearer abc.def was refused\n", "Bearer [redacted] was refused."],
    ["error: sign-in failed. Run 'quillmesh login' again.\n", "Sign-in failed."],
  ])("failureReason(%j) is %j", (stderr, reason) => {
    expect(failureReason(stderr)).toBe(reason);
  });

  it("shows the setup warning without internal ids, and names the file to repair only when there is one", () => {
    expect(
      setupWarningSentences(
        "could not revoke the previous grant family grant_eINVLs-zUlw8wMu0; a retry marker was saved\n" +
          "could not provision a harness credential in /home/u/.codex/config.toml (permission denied)",
      ),
    ).toEqual([
      "Could not revoke the previous grant family; a retry marker was saved.",
      "Could not provision a harness credential in /home/u/.codex/config.toml (permission denied).",
    ]);
    state.phase = { kind: "ready", snapshot: {} as never };
    state.setupWarning = "could not revoke the previous grant family grant_eINVLs-zUlw8wMu0; a retry marker was saved";
    render(<App />);
    const banner = screen.getByText(/Signed in, but something was left unfinished/).parentElement!;
    expect(banner.textContent).not.toContain("grant_");
    expect(banner.textContent).toContain("Choose Retry to finish it; a new sign-in is not needed.");
    cleanup();
    state.setupWarning = "could not provision a harness credential in /home/u/.codex/config.toml (permission denied)";
    render(<App />);
    expect(screen.getByText(/^Repair \/home\/u\/\.codex\/config\.toml, then choose Retry/)).toBeTruthy();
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

describe("wizard blocked page", () => {
  // The first-run install verifies its download with a pinned key; without
  // one the page says why and offers only to check again.
  it.each([
    [true, true],
    [false, false],
  ])("with a pinned key %s offers the install: %s", (pinned, offered) => {
    state.firstRun.classification = "fresh";
    state.firstRun.machine = {
      ...state.firstRun.machine,
      step: "blocked",
      blocked: { reason: "The Quillmesh CLI is not installed.", cause: "cli-missing", retry: "verifying" },
      resolution: { bundled: false, cliAvailable: false, convergeError: "", installKeyPinned: pinned },
    };
    render(<App />);
    expect(screen.queryByRole("button", { name: "Install the Quillmesh CLI" }) !== null).toBe(offered);
    expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy();
    expect(screen.queryByText(/no way to check that a downloaded command-line tool is genuine/) !== null).toBe(!offered);
  });
});
