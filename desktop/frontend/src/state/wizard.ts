// The first-run wizard: the step machine, its transitions and the actions
// behind each page (verify the command-line program, sign in through the
// browser, choose tools, plan and apply, the owner migration, preferences).
import { invokeTrayCommand, rendererWrite, runCliWrite, runNamedCommand, type RunResult } from "../lib/commands";
import { reportRendererDiagnostic } from "../lib/diagnostics";
import { toolsInWords } from "../lib/skills";
import {
  isToolKey,
  isValidToolList,
  kTools,
  parseSetupApply,
  parseSetupError,
  parseSetupPlan,
  readSetupStatus,
  selectionArgument,
  toolName,
  type SetupStatus,
  type ToolKey,
} from "../lib/setup";
import { asSentence, errorMessage, isObject, isProgramMissing, outputLines, parseJson } from "../lib/text";
import { shell, type JsonObject } from "../shell/shell";
import { collectSetupWarnings, failureReason, installLine, reportSetupFailure, signInFailureText } from "./connect";
import { requestPoll, whenPollIdle } from "./pollRequest";
import { readFirstRunRecord, storeOnboardingRecord, writeFirstRunRecord } from "./storage";
import { publishState, state, type AttentionRecord, appendActivity } from "./store";
import { refreshTray } from "./tray";
import {
  nextStep,
  type BlockedCause,
  type CliResolution,
  type FirstRunMachine,
  type WizardEvent,
  type WizardStep,
} from "./wizardMachine";

const machine = (): FirstRunMachine => state.firstRun.machine;
function patch(change: Partial<FirstRunMachine>): void {
  state.firstRun = { ...state.firstRun, machine: { ...machine(), ...change } };
}

export function advanceFirstRun(event: WizardEvent): void {
  const step = nextStep(machine().step, event);
  patch({
    step,
    blocked: event.kind === "verify-blocked" ? { reason: event.reason, cause: event.cause, retry: "verifying" } : step === "blocked" ? machine().blocked : null,
  });
  publishState();
}

const ordered = (tools: Iterable<ToolKey>): ToolKey[] => {
  const set = new Set(tools);
  return kTools.filter((tool) => set.has(tool));
};
const detected = (status: SetupStatus): ToolKey[] =>
  status.tools.filter((entry) => entry.state !== "not_detected").map((entry) => entry.tool);
export const isDetected = (status: SetupStatus | null, tool: ToolKey): boolean =>
  status !== null && detected(status).includes(tool);

function recomputedSelection(status: SetupStatus | null): ToolKey[] {
  if (!status) return [];
  const found = detected(status);
  const saved = (readFirstRunRecord()?.selectedTools ?? null) as ToolKey[] | null;
  return ordered((saved ?? found).filter((tool) => found.includes(tool)));
}

function parseResolution(value: unknown): CliResolution | null {
  if (!isObject(value)) return null;
  return {
    bundled: value.bundled === true,
    cliAvailable: typeof value.cli_available === "boolean" ? value.cli_available : null,
    convergeError: typeof value.converge_error === "string" ? value.converge_error : "",
    installKeyPinned: value.install_key_pinned === true,
  };
}

export const kCliMissing = "The Quillmesh CLI is not installed.";

export async function resolveFirstRunStep(): Promise<void> {
  let resolution: CliResolution | null = null;
  try {
    resolution = parseResolution(await invokeTrayCommand("tray_cli_resolution"));
  } catch {
    resolution = null;
  }
  patch({ resolution });
  if (resolution) state.cliInstallKeyPinned = resolution.installKeyPinned;
  const block = (reason: string, cause: BlockedCause) =>
    patch({ step: "blocked", blocked: { reason, cause, retry: "verifying" } });
  if (resolution?.bundled && resolution.convergeError !== "") {
    block(resolution.convergeError, "identity-mismatch");
    return publishState();
  }
  if (resolution && resolution.cliAvailable !== true) {
    block(kCliMissing, "cli-missing");
    return publishState();
  }
  const reading = await readSetupStatus();
  patch({ status: reading.status });
  const status = reading.status;
  if (!status) {
    block(reading.message, reading.programMissing ? "cli-missing" : "status-unreadable");
    return publishState();
  }
  let step: WizardStep = "sign-in";
  if (status.authentication.state === "valid") step = status.completion.complete ? "finish" : "tool-choice";
  patch({ step, blocked: null });
  if (step !== "sign-in") patch({ selected: recomputedSelection(status) });
  publishState();
}

// Runs `body` as a wizard action: ignored while another runs; `busy` and the
// error are reset at the start and `busy` ends whatever happens.
async function wizardAction(body: () => Promise<void>, guard: () => boolean = () => true): Promise<void> {
  if (machine().busy || !guard()) return;
  patch({ busy: true, error: "" });
  publishState();
  try {
    await body();
  } finally {
    patch({ busy: false });
    publishState();
  }
}

const exitText = (code: number | null) => (code === null ? "?" : String(code));

// A notification holds about 120 characters of whole sentences: a reason too
// long to follow the first sentence there is told by its last part, the cause
// ("Could not fetch the signed manifest: https://…: SSL connection timeout."
// is told "SSL connection timeout."). The window shows the reason whole.
export function noticeReason(reason: string): string {
  if (reason.length <= 79) return reason;
  const parts = reason.replace(/[.!?]$/, "").split(": ");
  return asSentence(parts[parts.length - 1]!.trim());
}
const fail = (error: unknown, fallback: string) => patch({ error: errorMessage(error) || fallback });

function logOutput(run: RunResult): void {
  for (const line of outputLines(run.stdout)) appendActivity(line);
  for (const line of outputLines(run.stderr)) appendActivity(line);
}

export function retryFirstRunCheck(): Promise<void> {
  return wizardAction(async () => {
    patch({ step: "verifying", blocked: null, signInHandoff: { phase: "idle" } });
    publishState();
    if (machine().resolution?.bundled) {
      try {
        const answer = parseResolution(await invokeTrayCommand("tray_converge_package_cli"));
        if (answer) patch({ resolution: answer });
      } catch {
        // the resolution below tells what is left
      }
    }
    await resolveFirstRunStep();
  });
}

export function installCliFromWizard(): Promise<void> {
  return wizardAction(async () => {
    appendActivity(installLine());
    try {
      const run = await runCliWrite(() => rendererWrite("cli-install", { name: "production" }));
      logOutput(run);
      if (run.code === 0) appendActivity("CLI installed — verifying setup state");
      await resolveFirstRunStep();
      if (run.code !== 0) {
        const reason = failureReason(run.stderr);
        patch({ error: ["The command-line tool was not installed.", reason].filter(Boolean).join(" ") });
        appendActivity(`CLI install failed (exit ${exitText(run.code)})`);
        await reportSetupFailure(
          "Quillmesh setup didn't finish",
          ["The command-line tool was not installed.", noticeReason(reason)].filter(Boolean).join(" "),
        );
      }
    } catch (error) {
      fail(error, "The CLI install could not be completed.");
      await reportSetupFailure("Quillmesh setup didn't finish", machine().error);
    }
  });
}

export function updateCliFromWizard(): Promise<void> {
  return wizardAction(async () => {
    appendActivity("$ quillmesh update");
    try {
      const run = await runCliWrite(() => runNamedCommand("qm-devkit-update", ["update"], appendActivity));
      if (run.code === 0) appendActivity("CLI update complete — re-verifying setup state");
      await resolveFirstRunStep();
      if (run.code !== 0) {
        patch({
          error: `The CLI update did not finish (exit ${exitText(run.code)}); the previous CLI remains in place.`,
        });
      }
    } catch (error) {
      fail(error, "The CLI update could not be completed.");
    }
  });
}

async function completeSignIn(): Promise<void> {
  if (machine().step !== "sign-in") {
    // a second completion only stores the selection
    writeFirstRunRecord({ selectedTools: recomputedSelection(machine().status) });
    return;
  }
  try {
    const answer = await invokeTrayCommand("tray_restore_setup_window");
    appendActivity(
      isObject(answer) && answer.focused === true
        ? "setup window restored after sign-in"
        : "setup window restore: focus was not granted; the shell requested attention",
    );
  } catch (error) {
    appendActivity(`setup window restore unavailable: ${errorMessage(error)}`);
  }
  const selected = recomputedSelection(machine().status);
  patch({ selected, error: "" });
  writeFirstRunRecord({ selectedTools: selected });
  advanceFirstRun({ kind: "signed-in" });
  void requestPoll(true);
}

// Reads the setup status, keeps a readable one and tells whether the session is valid.
async function sessionNowValid(): Promise<boolean> {
  const reading = await readSetupStatus();
  if (reading.status) patch({ status: reading.status });
  return reading.status?.authentication.state === "valid";
}

export async function checkSignInHandoff(): Promise<boolean> {
  if (machine().signInHandoff.phase !== "awaiting-session") return false;
  if (machine().step !== "sign-in") {
    patch({ signInHandoff: { phase: "idle" } });
    return false;
  }
  if (!(await sessionNowValid())) return false;
  if (machine().signInHandoff.phase !== "awaiting-session") return false;
  patch({ signInHandoff: { phase: "idle" } });
  await completeSignIn();
  publishState();
  return true;
}

export function continueInBrowser(): Promise<void> {
  return wizardAction(
    async () => {
      if (machine().signInHandoff.phase === "awaiting-session" && (await checkSignInHandoff())) return;
      patch({ signInHandoff: { phase: "browser" } });
      publishState();
      appendActivity("$ quillmesh login");
      try {
        const args: JsonObject = state.environment?.active ? {} : { name: "production" };
        const run = await runCliWrite(() => rendererWrite("browser-login", args));
        logOutput(run);
        if (run.code !== 0) {
          const reason = signInFailureText(run.stderr);
          appendActivity(`sign-in failed (exit ${exitText(run.code)})`);
          patch({ signInHandoff: { phase: "idle" }, error: `Sign-in did not finish. ${reason}` });
          await reportSetupFailure("Quillmesh sign-in didn't finish", reason);
          return;
        }
        collectSetupWarnings(run.stderr);
        if (await sessionNowValid()) {
          patch({ signInHandoff: { phase: "idle" } });
          await completeSignIn();
        } else {
          patch({
            signInHandoff: { phase: "awaiting-session" },
            error: "The sign-in did not produce a usable session. Try again.",
          });
        }
      } catch (error) {
        patch({ signInHandoff: { phase: "idle" } });
        if (isProgramMissing(error)) advanceFirstRun({ kind: "verify-blocked", reason: kCliMissing, cause: "cli-missing" });
        else fail(error, "Sign-in could not be completed.");
        await reportSetupFailure("Quillmesh sign-in didn't finish", machine().error || kCliMissing);
      }
    },
    () => machine().step === "sign-in",
  );
}

export function selectFirstRunTools(tools: unknown): void {
  if (!isValidToolList(tools)) return;
  const status = machine().status;
  const kept = ordered(status ? tools.filter((tool) => isDetected(status, tool)) : tools);
  patch({ selected: kept, plan: null });
  writeFirstRunRecord({ selectedTools: kept });
  publishState();
}

export function toggleFirstRunTool(tool: ToolKey, on: boolean): void {
  const current = machine().selected.filter((entry) => entry !== tool);
  selectFirstRunTools(ordered(on ? [...current, tool] : current));
}

export async function recheckFirstRunTools(): Promise<void> {
  if (machine().busy || machine().step !== "tool-choice") return;
  const before = machine().status;
  const selectedBefore = machine().selected;
  patch({ busy: true });
  publishState();
  try {
    await resolveFirstRunStep();
    const now = machine().status;
    if (machine().step === "tool-choice" && now) {
      const selected = ordered(
        detected(now).filter((tool) => selectedBefore.includes(tool) || !isDetected(before, tool)),
      );
      patch({ selected, plan: null });
      writeFirstRunRecord({ selectedTools: selected });
    }
  } finally {
    patch({ busy: false });
    publishState();
  }
}

// Why a setup apply that wrote the tools' files did not finish, and what to
// do next, from its document and its standard error: a tool left without its
// sign-in because the service did not answer says so and what to check; else
// the command's own error line; the exit code only when it said nothing.
export function applyShortfallText(run: RunResult): string {
  const doc = parseJson(run.stdout);
  const completion = isObject(doc) && isObject(doc.completion) ? doc.completion : null;
  const missing =
    completion && Array.isArray(completion.credential_missing) ? completion.credential_missing.filter(isToolKey) : [];
  const warnings = isObject(doc) && Array.isArray(doc.warnings) ? doc.warnings.filter((w) => typeof w === "string") : [];
  const unreachable = [...warnings, run.stderr].some((text) =>
    /\(transport\)|\(timeout\)|could not reach|timed out|network is unavailable/i.test(text),
  );
  if (missing.length > 0) {
    const names = toolsInWords(missing.map((tool) => toolName(tool)));
    const one = missing.length === 1;
    return (
      `${names} ${one ? "is" : "are"} set up but ${one ? "has" : "have"} no sign-in yet` +
      (unreachable
        ? ": Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again."
        : ". Try again; if it keeps failing, run the diagnosis in Settings › Advanced.")
    );
  }
  const line = failureReason(run.stderr);
  if (line) return `Setup did not finish. ${line}`;
  if (unreachable) {
    return "Setup did not finish: Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again.";
  }
  return `Setup apply did not finish (exit ${exitText(run.code)}).`;
}

async function applyFirstRunSetup(): Promise<void> {
  const list = selectionArgument(machine().selected);
  const migration = machine().migrationAccepted;
  appendActivity(`$ quillmesh setup apply --clients ${list}${migration ? " --accept-owner-migration" : ""}`);
  try {
    const args: JsonObject = { clients: list };
    if (migration) args.migration = true;
    const run = await runCliWrite(() => rendererWrite("setup-apply", args));
    logOutput(run);
    const result = parseSetupApply(run.stdout);
    patch({ applyResult: result });
    if (run.code === 0 && result.ok) {
      const reading = await readSetupStatus();
      if (reading.status) patch({ status: reading.status });
      advanceFirstRun({ kind: "applied", ok: true });
      return;
    }
    const documented = result.error && result.error.code !== "unreadable_response" ? result.error.message : null;
    patch({ error: documented ?? applyShortfallText(run) });
  } catch (error) {
    fail(error, "Setup apply could not be completed.");
  }
  advanceFirstRun({ kind: "applied", ok: false });
}

export function continueWithTools(withoutTools: boolean): Promise<void> {
  return wizardAction(
    async () => {
      if (withoutTools) writeFirstRunRecord({ noToolsConfirmed: true });
      advanceFirstRun({ kind: "tools-continued" });
      try {
        const run = await rendererWrite("setup-plan", { clients: selectionArgument(machine().selected) });
        const plan = run.code === 0 ? (parseSetupPlan(run.stdout) ?? null) : null;
        patch({ plan });
        if (!plan) {
          patch({ error: parseSetupError(parseJson(run.stdout))?.message ?? "The setup plan could not be read." });
          return advanceFirstRun({ kind: "planned", conflicts: true });
        }
        if (!plan.canApply || plan.conflicts.length > 0) {
          if (plan.conflicts.length === 0) patch({ error: plan.warnings[0] ?? "Setup cannot continue with this selection." });
          return advanceFirstRun({ kind: "planned", conflicts: true });
        }
        const migration = machine().status?.migration;
        const pending = migration !== undefined && migration.standaloneOwnerDetected && !migration.confirmed;
        advanceFirstRun({ kind: "planned", conflicts: false, migrationPending: pending });
        if (!pending) await applyFirstRunSetup();
      } catch (error) {
        fail(error, "The setup plan could not be read.");
        advanceFirstRun({ kind: "planned", conflicts: true });
      }
    },
    () => machine().step === "tool-choice" && (withoutTools || machine().selected.length > 0),
  );
}

export function confirmOwnerMigration(): Promise<void> {
  return wizardAction(
    async () => {
      patch({ migrationAccepted: true });
      writeFirstRunRecord({ migrationConfirmed: true });
      advanceFirstRun({ kind: "migration-confirmed" });
      await applyFirstRunSetup();
    },
    () => machine().step === "migration-confirm",
  );
}

export function declineOwnerMigration(): void {
  if (machine().step !== "migration-confirm") return;
  patch({ migrationAccepted: false });
  advanceFirstRun({ kind: "migration-declined" });
}

// The first run is done: the tray records it first, and only then does the
// window take it as done and show its main layout, so that a tray quit the
// moment that layout shows never asks for the first run again. A record the
// tray could not write is not retried; the window's own record stands.
export async function completeFirstRun(): Promise<void> {
  try {
    await invokeTrayCommand("tray_first_run_complete");
  } catch {
    // ignored
  }
  state.firstRun = { ...state.firstRun, classification: "complete" };
  publishState();
}

export async function finishFirstRun(): Promise<void> {
  if (machine().step !== "finish") return;
  advanceFirstRun({ kind: "finished" });
  writeFirstRunRecord({ completed: true, completedAt: new Date().toISOString() });
  await completeFirstRun();
  try {
    await invokeTrayCommand("tray_onboarding_setup_complete");
  } catch {
    // ignored
  }
  // The attended check after the first run. A poll still running now began
  // before the sign-in or the apply had finished and would otherwise drop
  // this one, leaving its older answer (often "signed out") in place until
  // the next scheduled poll; so the check waits for it and then runs anew.
  void whenPollIdle().then(() => requestPoll(true, true));
}

// Preferences, shared with the settings view.
export async function toggleAttentionNotifications(): Promise<void> {
  try {
    const answer = await invokeTrayCommand("tray_set_attention_notifications", {
      enabled: !state.attention.notifications_enabled,
    });
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
  } catch {
    try {
      const answer = await invokeTrayCommand("tray_attention_snapshot");
      if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
    } catch {
      // ignored
    }
  }
  publishState();
  await refreshTray();
}

export async function setLaunchAtLogin(wanted: boolean): Promise<void> {
  if (state.onboardingAction !== "idle") return;
  state.onboardingAction = "setting-launch";
  state.onboardingError = "";
  publishState();
  try {
    await shell().setLaunchAtLogin(wanted);
    const answer = await shell().launchAtLoginEnabled();
    state.launchAtLogin = answer;
    if (answer !== wanted) throw new Error("The platform did not confirm the requested launch preference.");
    state.onboarding = {
      ...state.onboarding,
      started: true,
      paused: false,
      dismissed: false,
      launchAtLoginChosen: true,
      launchAtLogin: answer,
    };
    storeOnboardingRecord(state.onboarding);
  } catch (error) {
    reportRendererDiagnostic("ipc_failed", "write", error);
    const message = errorMessage(error);
    state.onboardingError = message || "Launch preference could not be saved.";
    appendActivity(`onboarding launch preference failed: ${message}`);
  } finally {
    state.onboardingAction = "idle";
  }
  await refreshTray();
  publishState();
}

// The two letters of a tool's avatar.
export function toolInitials(name: string): string {
  const words = name.split(/\s+/).filter(Boolean);
  const letters = words.length >= 2 ? words[0]![0]! + words[1]![0]! : (words[0] ?? "").slice(0, 2);
  return letters.toUpperCase();
}

// Where the wizard is in its five labelled steps.
export function wizardIndex(step: WizardStep, page: "preferences" | "ready"): number {
  switch (step) {
    case "verifying":
    case "blocked":
      return 0;
    case "sign-in":
      return 1;
    case "tool-choice":
    case "planning":
    case "migration-confirm":
    case "applying":
      return 2;
    case "finish":
    case "complete":
      return page === "preferences" ? 3 : 4;
  }
}
