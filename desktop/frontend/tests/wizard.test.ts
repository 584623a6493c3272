import { beforeEach, describe, expect, it } from "vitest";
import { readFirstRunRecord } from "../src/state/storage";
import { pollTrayState } from "../src/state/poll";
import { state } from "../src/state/store";
import {
  checkSignInHandoff,
  confirmOwnerMigration,
  continueInBrowser,
  continueWithTools,
  declineOwnerMigration,
  finishFirstRun,
  installCliFromWizard,
  recheckFirstRunTools,
  resolveFirstRunStep,
  retryFirstRunCheck,
  toggleFirstRunTool,
  toolInitials,
  wizardIndex,
} from "../src/state/wizard";
import { kReadyProjection, kSetupStatus } from "./fixtures";
import type { MockShell } from "./mockShell";
import { healthyWorld, setWindowShown } from "./world";
import { nextStep, type WizardEvent, type WizardStep } from "../src/state/wizardMachine";

type Doc = Record<string, any>;
const statusDoc = (change: (doc: Doc) => void = () => undefined) => {
  const doc = structuredClone(kSetupStatus) as Doc;
  doc.completion.complete = false;
  change(doc);
  return { stdout: JSON.stringify(doc) };
};
const plan = (change: (doc: Doc) => void = () => undefined) => {
  const doc: Doc = { schema: 1, can_apply: true, clients: ["claude", "codex"], warnings: [], conflicts: [], changes: [] };
  change(doc);
  return { stdout: JSON.stringify(doc) };
};
const applied = (ok: boolean) => ({ stdout: JSON.stringify({ schema: 1, ok, results: [] }), code: ok ? 0 : 1 });

let mock: MockShell;
const machine = () => state.firstRun.machine;
const writes = (op: string) => mock.commands("tray_renderer_write").filter((call) => call.op === op);

beforeEach(() => {
  localStorage.clear();
  mock = healthyWorld();
  mock
    .on("tray_cli_resolution", { bundled: false, cli_available: true })
    .on("tray_restore_setup_window", { focused: true })
    .on("tray_onboarding_setup_complete", null)
    .write("setup-status", statusDoc())
    .write("setup-plan", plan())
    .write("setup-apply", applied(true));
});

describe("wizard transitions", () => {
  const cases: [WizardStep, WizardEvent, WizardStep][] = [
    ["applying", { kind: "verify-blocked", reason: "r", cause: "cli-missing" }, "blocked"],
    ["sign-in", { kind: "signed-in" }, "tool-choice"],
    ["tool-choice", { kind: "signed-in" }, "tool-choice"],
    ["tool-choice", { kind: "tools-continued" }, "planning"],
    ["planning", { kind: "planned", conflicts: true }, "tool-choice"],
    ["planning", { kind: "planned", conflicts: true, migrationPending: true }, "tool-choice"],
    ["planning", { kind: "planned", conflicts: false, migrationPending: true }, "migration-confirm"],
    ["planning", { kind: "planned", conflicts: false }, "applying"],
    ["tool-choice", { kind: "planned", conflicts: false }, "tool-choice"],
    ["migration-confirm", { kind: "migration-confirmed" }, "applying"],
    ["migration-confirm", { kind: "migration-declined" }, "tool-choice"],
    ["applying", { kind: "applied", ok: true }, "finish"],
    ["applying", { kind: "applied", ok: false }, "tool-choice"],
    ["finish", { kind: "finished" }, "complete"],
    ["applying", { kind: "finished" }, "applying"],
  ];
  it.each(cases)("%s + %o -> %s", (from, event, to) => {
    expect(nextStep(from, event)).toBe(to);
  });

  it("step indices and avatars", () => {
    expect(["verifying", "blocked", "sign-in", "planning", "applying"].map((s) => wizardIndex(s as WizardStep, "preferences"))).toEqual([0, 0, 1, 2, 2]);
    expect([wizardIndex("finish", "preferences"), wizardIndex("complete", "ready")]).toEqual([3, 4]);
    expect(["Claude Code", "Codex", "Grok", "OpenCode", "Hermes"].map(toolInitials)).toEqual(["CC", "CO", "GR", "OP", "HE"]);
  });
});

describe("step resolution", () => {
  it.each([
    ["bundled with a converge error", { bundled: true, cli_available: true, converge_error: "digest differs" }, statusDoc(), "blocked", "identity-mismatch"],
    ["no command-line program", { bundled: false, cli_available: false }, statusDoc(), "blocked", "cli-missing"],
    ["unreadable status", { cli_available: true }, { stdout: "garbage" }, "blocked", "status-unreadable"],
    ["signed out", { cli_available: true }, statusDoc((d) => (d.authentication.state = "none")), "sign-in", ""],
    ["signed in, not set up", { cli_available: true }, statusDoc(), "tool-choice", ""],
    ["signed in and set up", { cli_available: true }, statusDoc((d) => (d.completion.complete = true)), "finish", ""],
  ])("%s", async (_name, resolution, status, step, cause) => {
    mock.on("tray_cli_resolution", resolution).write("setup-status", status);
    await resolveFirstRunStep();
    expect(machine().step).toBe(step);
    expect(machine().blocked?.cause ?? "").toBe(cause);
  });

  it("learns from the resolution whether the install can verify its download", async () => {
    for (const pinned of [true, false]) {
      mock.on("tray_cli_resolution", { bundled: false, cli_available: false, install_key_pinned: pinned });
      await resolveFirstRunStep();
      expect(machine().resolution?.installKeyPinned).toBe(pinned);
      expect(state.cliInstallKeyPinned).toBe(pinned);
    }
  });

  it("a failed install says why on the blocked page", async () => {
    mock.on("tray_cli_resolution", { bundled: false, cli_available: false, install_key_pinned: true });
    mock.write("cli-install", { code: 1, stderr: "error: the release manifest signature does not verify\n" });
    await resolveFirstRunStep();
    await installCliFromWizard();
    expect(machine().step).toBe("blocked");
    expect(machine().error).toBe("The command-line tool was not installed. The release manifest signature does not verify.");
    // The window was on screen: no toast repeats it and the window is not pulled forward.
    expect(mock.commands("tray_notify")).toEqual([]);
    expect(mock.commands("tray_restore_setup_window")).toEqual([]);
  });

  it("an install that fails while the window is hidden notifies with the reason and brings the window back", async () => {
    mock.on("tray_cli_resolution", { bundled: false, cli_available: false, install_key_pinned: true });
    mock.on("tray_restore_setup_window", { focused: true });
    mock.write("cli-install", { code: 1, stderr: "error: the release manifest signature does not verify\n" });
    await resolveFirstRunStep();
    setWindowShown(false);
    await installCliFromWizard();
    expect(mock.commands("tray_notify")).toEqual([
      {
        title: "Quillmesh setup didn't finish",
        body: "The command-line tool was not installed. The release manifest signature does not verify. Open Quillmesh to try again.",
        category: "auth_system_blocking",
      },
    ]);
    expect(mock.commands("tray_restore_setup_window")).toHaveLength(1);
  });

  it("a reason too long for the notification is told there by its cause, and whole in the window", async () => {
    mock.on("tray_cli_resolution", { bundled: false, cli_available: false, install_key_pinned: true });
    mock.write("cli-install", {
      code: 1,
      stderr:
        "error: Could not fetch the signed manifest: https://127.0.0.1:45929/cli-manifest.json: SSL connection timeout.\n",
    });
    await resolveFirstRunStep();
    setWindowShown(false);
    await installCliFromWizard();
    expect(machine().error).toBe(
      "The command-line tool was not installed. Could not fetch the signed manifest: https://127.0.0.1:45929/cli-manifest.json: SSL connection timeout.",
    );
    expect(mock.commands("tray_notify")[0]?.body).toBe(
      "The command-line tool was not installed. SSL connection timeout. Open Quillmesh to try again.",
    );
  });

  it("a program that cannot start blocks with cli-missing; the saved selection is cut to detected tools", async () => {
    mock.on("tray_cli_resolution", () => Promise.reject(new Error("unavailable")));
    mock.write("setup-status", new Error("failed to spawn: No such file or directory"));
    await resolveFirstRunStep();
    expect(machine().blocked).toMatchObject({ cause: "cli-missing", reason: "The Quillmesh CLI is not installed." });

    localStorage.setItem("qm-tray.onboarding.v2", JSON.stringify({ schema: 2, selectedTools: ["codex", "grok"] }));
    mock.write("setup-status", statusDoc());
    await resolveFirstRunStep();
    expect(machine().selected).toEqual(["codex"]);
  });

  it("try again converges the packaged program first when it is bundled", async () => {
    mock.on("tray_cli_resolution", { bundled: true, cli_available: true, converge_error: "digest differs" });
    await resolveFirstRunStep();
    mock.on("tray_converge_package_cli", { bundled: true, cli_available: true });
    mock.on("tray_cli_resolution", { bundled: true, cli_available: true });
    await retryFirstRunCheck();
    const order = mock.calls.map((call) => call.command).filter((c) => c === "tray_converge_package_cli" || c === "tray_cli_resolution");
    expect(order.slice(-2)).toEqual(["tray_converge_package_cli", "tray_cli_resolution"]);
    expect(machine().step).toBe("tool-choice");
  });
});

async function atToolChoice(): Promise<void> {
  await resolveFirstRunStep();
  expect(machine().step).toBe("tool-choice");
  expect(machine().selected).toEqual(["claude", "codex"]);
}

describe("plan and apply", () => {
  it("a plan without conflicts applies at once and logs the apply line", async () => {
    await atToolChoice();
    await continueWithTools(false);
    expect(writes("setup-plan")[0]!.clients).toBe("claude,codex");
    expect(writes("setup-apply")[0]).toMatchObject({ clients: "claude,codex" });
    expect(writes("setup-apply")[0]!.migration).toBeUndefined();
    expect(machine()).toMatchObject({ step: "finish", busy: false, error: "" });
  });

  it("conflicts return to the tool page with the list; a tick clears the plan", async () => {
    mock.write("setup-plan", plan((d) => ((d.can_apply = false), (d.conflicts = [{ tool: "codex", path: "/x", reason: "foreign entry" }]))));
    await atToolChoice();
    await continueWithTools(false);
    expect(machine().step).toBe("tool-choice");
    expect(machine().plan?.conflicts).toHaveLength(1);
    expect(writes("setup-apply")).toHaveLength(0);
    toggleFirstRunTool("codex", false);
    expect(machine().plan).toBeNull();
    expect(readFirstRunRecord()?.selectedTools).toEqual(["claude"]);
  });

  it.each([
    ["cannot apply, nothing listed", plan((d) => (d.can_apply = false)), "Setup cannot continue with this selection."],
    ["cannot apply with a warning", plan((d) => ((d.can_apply = false), (d.warnings = ["Codex is locked"]))), "Codex is locked"],
    ["an error document", { code: 2, stdout: JSON.stringify({ schema: 1, error: { code: "x", message: "bad list" } }) }, "bad list"],
    ["unreadable", { code: 0, stdout: "nope" }, "The setup plan could not be read."],
  ])("a plan that %s keeps the tool page", async (_name, answer, error) => {
    mock.write("setup-plan", answer);
    await atToolChoice();
    await continueWithTools(false);
    expect(machine()).toMatchObject({ step: "tool-choice", error, busy: false });
  });

  it("a pending migration asks first; Back applies nothing, confirming applies with the migration", async () => {
    mock.write("setup-status", statusDoc((d) => (d.migration.standalone_owner_detected = true)));
    await atToolChoice();
    await continueWithTools(false);
    expect(machine().step).toBe("migration-confirm");
    declineOwnerMigration();
    expect(machine().step).toBe("tool-choice");
    expect(writes("setup-apply")).toHaveLength(0);

    mock.write("setup-apply", applied(false));
    await continueWithTools(false);
    await confirmOwnerMigration();
    expect(writes("setup-apply")[0]).toMatchObject({ migration: true });
    expect(machine().step).toBe("tool-choice");
    expect(machine().error).toBe("Setup apply did not finish (exit 1).");
    expect(readFirstRunRecord()?.migrationConfirmed).toBe(true);
    // the stored status still has the migration unconfirmed, so it asks again
    await continueWithTools(false);
    expect(machine().step).toBe("migration-confirm");
  });

  // A service that does not answer while the tools are connected: the page
  // says why the apply did not finish and what to do, not only its exit code.
  const hungApply = {
    code: 1,
    stdout: JSON.stringify({
      schema: 1,
      ok: false,
      results: [{ tool: "claude", state: "configured", changed: true }],
      warnings: ["could not provision a harness credential for claude (transport)"],
      completion: {
        complete: false,
        credential_missing: ["claude", "codex"],
        next_step:
          "Setup finished, but claude has no credential yet; run 'quillmesh setup apply --clients claude' again when the service answers",
      },
    }),
  };
  it.each([
    [
      "the service did not answer",
      hungApply,
      "Claude Code and Codex are set up but have no sign-in yet: Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again.",
    ],
    [
      "a tool without its sign-in for another reason",
      {
        code: 1,
        stdout: JSON.stringify({ schema: 1, ok: false, results: [], completion: { credential_missing: ["grok"] } }),
      },
      "Grok is set up but has no sign-in yet. Try again; if it keeps failing, run the diagnosis in Settings › Advanced.",
    ],
    [
      "an error line",
      { code: 1, stdout: JSON.stringify({ schema: 1, ok: false, results: [] }), stderr: "warning: slow\nerror: the tool choice is locked by another setup\n" },
      "Setup did not finish. The tool choice is locked by another setup.",
    ],
    ["nothing said", applied(false), "Setup apply did not finish (exit 1)."],
  ])("an apply that ends when %s says why", async (_name, answer, error) => {
    mock.write("setup-apply", answer);
    await atToolChoice();
    await continueWithTools(false);
    expect(machine()).toMatchObject({ step: "tool-choice", error, busy: false });
  });

  it("no tools: the list is none and the record remembers the choice", async () => {
    mock.write("setup-status", statusDoc((d) => (d.tools = [])));
    await resolveFirstRunStep();
    await continueWithTools(false); // ignored: empty selection without the flag
    expect(writes("setup-plan")).toHaveLength(0);
    await continueWithTools(true);
    expect(writes("setup-plan")[0]!.clients).toBe("none");
    expect(readFirstRunRecord()?.noToolsConfirmed).toBe(true);
    expect(machine().step).toBe("finish");
  });

  it("Check again adds newly installed tools and keeps unticked ones out", async () => {
    await atToolChoice();
    toggleFirstRunTool("codex", false);
    mock.write("setup-status", statusDoc((d) => d.tools.push({ tool: "grok", state: "available" })));
    await recheckFirstRunTools();
    expect(machine().selected).toEqual(["claude", "grok"]);
  });

  it("finishing stores completion and tells the application", async () => {
    mock.write("setup-status", statusDoc((d) => (d.completion.complete = true)));
    await resolveFirstRunStep();
    await finishFirstRun();
    expect(state.firstRun.classification).toBe("complete");
    expect(readFirstRunRecord()).toMatchObject({ completed: true });
    expect(readFirstRunRecord()?.completedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(mock.commands("tray_onboarding_setup_complete")).toHaveLength(1);
  });
});

describe("sign-in", () => {
  beforeEach(async () => {
    mock.write("setup-status", statusDoc((d) => (d.authentication.state = "none")));
    await resolveFirstRunStep();
    expect(machine().step).toBe("sign-in");
  });

  it("a sign-in that reaches a valid session moves to the tools with the detected selection", async () => {
    mock.write("browser-login", () => {
      mock.write("setup-status", statusDoc());
      return { code: 0, stderr: "warning: workspace commands were not installed\n" };
    });
    await continueInBrowser();
    // no environment is active yet, so the sign-in names the production one
    expect(writes("browser-login")[0]).toMatchObject({ name: "production" });
    expect(machine()).toMatchObject({ step: "tool-choice", selected: ["claude", "codex"], signInHandoff: { phase: "idle" } });
    expect(state.log).toContain("setup window restored after sign-in");
    expect(state.setupWarning).toBe("workspace commands were not installed");
  });

  // The command-line program's words stay in the log; the page says what
  // happened in the user's words and what to check.
  it.each([
    ["could not reach the Quillmesh OAuth registration endpoint", "Quillmesh could not reach its service. Check your internet connection"],
    ["could not refresh the OAuth session because the network is unavailable", "Quillmesh could not reach its service."],
    ["OAuth authorization was canceled before it completed", "The sign-in in your browser was cancelled or refused."],
    ["OAuth authorization failed: access_denied", "The sign-in in your browser was cancelled or refused."],
    ["workspace 'acme' is not authorized for the current CLI OAuth session", "Your account could not open this workspace."],
    ["Quillmesh OAuth token exchange failed", "The Quillmesh service did not complete the sign-in."],
    ["something nobody foresaw", "Try again. If it keeps failing, check your internet connection"],
  ])("a sign-in failing with %j reads as the user's words", async (line, words) => {
    mock.write("browser-login", { code: 1, stderr: `note\nerror: ${line}. Retry 'quillmesh login'.\n` });
    await continueInBrowser();
    expect(machine().step).toBe("sign-in");
    expect(machine().error.startsWith(`Sign-in did not finish. ${words}`)).toBe(true);
    expect(machine().error).not.toMatch(/exit|OAuth|quillmesh login|endpoint/);
    expect(state.log.join("\n")).toContain("sign-in failed (exit 1)");
  });

  it("a sign-in never shows a token it was given", async () => {
    mock.write("browser-login", { code: 3, stderr: "error: token qma_secret123 rejected\n" });
    await continueInBrowser();
    expect(machine().error).not.toContain("qma_secret123");
  });

  it("a sign-in that fails while the window is hidden notifies with the reason and brings the window back", async () => {
    mock.on("tray_restore_setup_window", { focused: true });
    mock.write("browser-login", () => {
      // the user closed the window while the browser was busy
      setWindowShown(false);
      return { code: 1, stderr: "error: could not reach the Quillmesh OAuth registration endpoint\n" };
    });
    await continueInBrowser();
    expect(mock.commands("tray_notify")).toEqual([
      {
        title: "Quillmesh sign-in didn't finish",
        body:
          "Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again. " +
          "Open Quillmesh to try again.",
        category: "auth_system_blocking",
      },
    ]);
    expect(mock.commands("tray_restore_setup_window")).toHaveLength(1);
    expect(machine().error).toContain("Quillmesh could not reach its service.");
  });

  it("a sign-in whose window cannot come back still notifies", async () => {
    mock.on("tray_restore_setup_window", () => Promise.reject(new Error("the main window is not open")));
    mock.write("browser-login", () => {
      setWindowShown(false);
      return { code: 1, stderr: "" };
    });
    await continueInBrowser();
    expect(mock.commands("tray_notify")).toHaveLength(1);
    expect(state.log).toContain("setup window restore unavailable");
  });

  it("a sign-in without a session waits; a later poll completes it without a click", async () => {
    mock.write("browser-login", { code: 0 });
    await continueInBrowser();
    expect(machine()).toMatchObject({
      step: "sign-in",
      signInHandoff: { phase: "awaiting-session" },
      error: "The sign-in did not produce a usable session. Try again.",
    });
    await checkSignInHandoff();
    expect(machine().step).toBe("sign-in");
    mock.write("setup-status", statusDoc());
    const before = mock.calls.length;
    await pollTrayState(true);
    expect(machine()).toMatchObject({ step: "tool-choice", signInHandoff: { phase: "idle" } });
    expect(writes("browser-login")).toHaveLength(1);
    // The hand-off is checked right after the home directory, before the rest of the poll.
    const order = mock.calls.slice(before).map((call) => String(call.args.op ?? call.args.kind ?? call.command));
    expect(order.indexOf("tray_environment_health")).toBeLessThan(order.indexOf("setup-status"));
    expect(order.indexOf("setup-status")).toBeLessThan(order.indexOf("autoupdate-status"));
  });

  it("a missing program blocks the wizard with the install", async () => {
    mock.write("browser-login", new Error("failed to spawn quillmesh: No such file or directory"));
    await continueInBrowser();
    expect(machine().blocked).toMatchObject({ cause: "cli-missing" });
  });

  it("a second request while one runs is ignored", async () => {
    let release: () => void = () => undefined;
    mock.write("browser-login", () => ({ code: 0 }));
    mock.on("tray_cli_resolution", () => new Promise((resolve) => (release = () => resolve({ cli_available: true }))));
    const first = retryFirstRunCheck();
    await continueInBrowser();
    expect(writes("browser-login")).toHaveLength(0);
    release();
    await first;
  });
});

describe("the check after the first run", () => {
  it("runs after a poll that was still running, attended, and shows its answer", async () => {
    mock.write("setup-status", statusDoc((d) => (d.completion.complete = true)));
    await resolveFirstRunStep();
    // A poll that began before the apply: its skills check answers signed out,
    // and only once the wizard has finished.
    let answerOld: (value: unknown) => void = () => undefined;
    mock.on("tray_check_skills", () => new Promise((resolve) => (answerOld = resolve)));
    const running = pollTrayState(true);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(mock.commands("tray_check_skills")).toHaveLength(1);
    mock.on("tray_check_skills", kReadyProjection());
    await finishFirstRun();
    answerOld({ phase: { kind: "disconnected", reason: "Sign in required", cause: "signed-out" } });
    await running;
    await expect.poll(() => mock.commands("tray_check_skills").length).toBe(2);
    expect(mock.commands("tray_check_skills")[1]).toEqual({ attended: true });
    await expect.poll(() => state.phase.kind).toBe("ready");
  });
});
