// The connect screen's actions (install the command-line program, sign the
// tray in, set up later / resume), the setup warning a sign-in may leave, the
// redaction of command-line messages and the once-per-window reminder.
import {
  invokeTrayCommand,
  isWindows,
  notifyUnlessShown,
  windowShown,
  rendererWrite,
  runCliWrite,
  runNamedCommand,
  type RunResult,
} from "../lib/commands";
import {
  cleanDisplayText,
  errorMessage,
  isObject,
  outputLines,
  windowErrorSentence,
  withoutInternalIds,
} from "../lib/text";
import type { JsonObject } from "../shell/shell";
import { requestPoll } from "./pollRequest";
import { storeOnboardingRecord, storeSetupWarning } from "./storage";
import { publishState, state, appendActivity, type Phase } from "./store";
import { refreshTray } from "./tray";

// Build constants of the service: the production web-application origin and
// the prefixes of its service tokens (API, access and refresh tokens).
export const kProductionOrigin: string = import.meta.env.VITE_QM_PRODUCTION_ORIGIN ?? "https://app.quillmesh.com";
export const kTokenPrefixes = ["qma_", "qmr_", "qmh_"];

export const installLine = () => `$ curl -fsSL ${kProductionOrigin}/install | sh`;

const escapeRegex = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

export function redactCliMessage(text: string): string {
  let out = text;
  for (const prefix of kTokenPrefixes) {
    out = out.replace(new RegExp(`\\b${escapeRegex(prefix)}[A-Za-z0-9._-]+`, "g"), `${prefix}[redacted]`);
  }
  out = out.replace(/\bbearer\s+\S+/gi, "Bearer [redacted]");
  out = out.replace(/("(?:access_token|refresh_token|client_secret)"\s*:\s*)"(?:[^"\\]|\\.)*"/gi, '$1"[redacted]"');
  out = out.replace(/([Aa]uthorization\s*[:=]\s*)\S+/g, "$1[redacted]");
  return out;
}

// Why a command-line run failed, as the window shows it: its first error line
// (else its first other line on standard error that is no warning) without the "error: " prefix,
// cleaned for display, with secrets masked and terminal instructions left
// out; empty when the run said nothing.
export function failureReason(stderr: string): string {
  const lines = outputLines(stderr)
    .map((line) => cleanDisplayText(line))
    .filter((line) => line !== "");
  const first =
    lines.find((line) => line.startsWith("error: ")) ?? lines.find((line) => !line.startsWith("warning: ")) ?? "";
  const text = first.startsWith("error: ") ? first.slice("error: ".length) : first;
  return windowErrorSentence(redactCliMessage(text));
}

// The phase as far as a setup failure is concerned: its kind, and for a
// disconnection its cause.
export function phaseKey(phase: Phase): string {
  return phase.kind === "disconnected" ? `disconnected:${phase.cause}` : phase.kind;
}

// Marks a setup error whose situation the next check reports.
const kAwaitingCheck = "?";

function setSetupError(message: string): void {
  state.onboardingError = message;
  state.onboardingErrorPhase = message === "" ? "" : kAwaitingCheck;
}

// A setup failure describes the situation it happened in, which the first
// check after it reports: once a later check reports another situation
// (signed in, another reason to sign in, the CLI back), its line goes.
export function clearStaleSetupError(): void {
  if (state.onboardingError === "" || state.onboardingErrorPhase === "") return;
  if (state.phase.kind === "applying" || state.phase.kind === "polling") return;
  const now = phaseKey(state.phase);
  if (state.onboardingErrorPhase === kAwaitingCheck) {
    state.onboardingErrorPhase = now;
    return;
  }
  if (now === state.onboardingErrorPhase) return;
  state.onboardingError = "";
  state.onboardingErrorPhase = "";
}

// Why the window does not offer to install the command-line tool: without a
// pinned signing key the tray cannot verify a download, so the install could
// only fail. `button` is the screen's button that checks again.
export function installNeedsKey(button: string): string {
  return (
    "This copy of Quillmesh has no way to check that a downloaded command-line tool is genuine, so it does not " +
    "download one. Install Quillmesh from the Install page of your Quillmesh settings on the web, which brings " +
    `the command-line tool with it, then choose ${button}.`
  );
}

// The same situation for whoever reads the activity log and the diagnosis.
export const kInstallNeedsKeyDetail =
  "CLI install not offered: no signing key is pinned (QM_CLI_SIGNING_KEY_ID and QM_CLI_SIGNING_PUBKEY are unset), " +
  "so a downloaded release cannot be verified";

// Asks the tray once per window whether it can verify an install.
export async function learnInstallKey(): Promise<void> {
  if (state.cliInstallKeyPinned !== null) return;
  try {
    const answer = await invokeTrayCommand("tray_cli_resolution");
    state.cliInstallKeyPinned = isObject(answer) && answer.install_key_pinned === true;
  } catch {
    // asked again at the next check
  }
}

function linesWithPrefix(stderr: string, prefix: string): string[] {
  return outputLines(stderr)
    .map((line) => line.trim())
    .filter((line) => line.startsWith(prefix))
    .map((line) => redactCliMessage(line.slice(prefix.length)));
}

// The stored setup warning as the window shows it: one sentence per warning,
// without the service's internal identifiers.
export function setupWarningSentences(warning: string): string[] {
  return outputLines(warning)
    .map((line) => windowErrorSentence(withoutInternalIds(cleanDisplayText(line))))
    .filter((line) => line !== "");
}

export function collectSetupWarnings(stderr: string): void {
  const warnings = linesWithPrefix(stderr, "warning: ");
  if (warnings.length === 0) return;
  state.setupWarning = warnings.join("\n");
  storeSetupWarning(state.setupWarning);
}

function storeOnboarding(change: Partial<typeof state.onboarding>): void {
  state.onboarding = { ...state.onboarding, ...change };
  storeOnboardingRecord(state.onboarding);
}

const exitText = (code: number | null) => (code === null ? "?" : String(code));

let connecting = false;
// The unfinished-setup reminder is sent at most once per window.
let reminded = false;

export async function startConnect(mode: "install" | "tray-login"): Promise<void> {
  if (connecting) return;
  connecting = true;
  try {
    state.onboardingAction = mode === "install" ? "installing-cli" : "connecting-tray";
    setSetupError("");
    storeOnboarding({ started: true, paused: false, dismissed: false });
    state.phase = { kind: "applying" };
    await refreshTray();
    appendActivity(mode === "install" ? installLine() : "$ quillmesh login");
    try {
      const args: JsonObject = mode === "install" || !state.environment?.active ? { name: "production" } : {};
      const run = await rendererWrite(mode === "install" ? "cli-install" : "tray-login", args);
      for (const line of outputLines(run.stdout)) appendActivity(line);
      for (const line of outputLines(run.stderr)) appendActivity(line);
      if (run.code === 0) {
        appendActivity(mode === "install" ? "CLI installed — sign in next" : "CLI session signed in");
        if (mode === "tray-login") collectSetupWarnings(run.stderr);
      } else if (mode === "tray-login") {
        // A sign-in's failure in the user's words; the program's own lines are in the log.
        const reason = signInFailureText(run.stderr);
        setSetupError(`Sign-in did not finish. ${reason}`);
        appendActivity(`sign-in failed (exit ${exitText(run.code)})`);
        await reportSetupFailure("Quillmesh sign-in didn't finish", reason);
      } else {
        const reason = failureReason(run.stderr);
        setSetupError([`Setup did not finish (exit ${exitText(run.code)}).`, reason].filter(Boolean).join(" "));
        appendActivity(`setup failed (exit ${exitText(run.code)})`);
        await notifySetupFailure(reason);
      }
    } catch (error) {
      const message = errorMessage(error);
      setSetupError(message || "Setup could not be completed.");
      appendActivity(`setup failed: ${message}`);
      await notifySetupFailure(cleanDisplayText(message));
    }
  } finally {
    state.onboardingAction = "idle";
    connecting = false;
  }
  await requestPoll(true);
  publishState();
}

// The window shows the failure itself; a user who closed it meanwhile gets
// the reason and where to act.
async function notifySetupFailure(reason: string): Promise<void> {
  await reportSetupFailure("Quillmesh setup didn't finish", reason);
}

// A setup step that failed while the window was hidden: a notification with
// the reason, and the window comes back to show it. While the window is on
// screen it says so itself and nothing else happens.
export async function reportSetupFailure(title: string, reason: string): Promise<void> {
  if (windowShown()) return;
  // This notice already sends the user to the window: no reminder follows it.
  reminded = true;
  await notifyUnlessShown(title, [reason, "Open Quillmesh to try again."].filter(Boolean).join(" "), "auth_system_blocking");
  try {
    await invokeTrayCommand("tray_restore_setup_window");
  } catch (error) {
    appendActivity(`setup window restore unavailable: ${errorMessage(error)}`);
  }
}

// Why a browser sign-in failed, in the user's words with what to check. The
// command-line program's own lines stay in the activity log.
export function signInFailureText(stderr: string): string {
  const errors = outputLines(stderr)
    .map((line) => line.trim())
    .filter((line) => line.startsWith("error: "))
    .join(" ");
  const cases: Array<[RegExp, string]> = [
    [
      /could not reach|network is unavailable|timed out|connection/i,
      "Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try again.",
    ],
    [
      /canceled|cancelled|authorization failed|access_denied|denied/i,
      "The sign-in in your browser was cancelled or refused. Try again and finish signing in in the browser.",
    ],
    [
      /not authorized|workspace/i,
      "Your account could not open this workspace. Check that you signed in with the account that belongs to it, then try again.",
    ],
    [
      /registration|token|invalid response|did not include/i,
      "The Quillmesh service did not complete the sign-in. Try again in a few minutes.",
    ],
  ];
  for (const [pattern, text] of cases) if (pattern.test(errors)) return text;
  return "Try again. If it keeps failing, check your internet connection and that the Quillmesh website opens in your browser.";
}

export function pauseSetup(): void {
  storeOnboarding({ started: true, paused: true, dismissed: false });
  publishState();
}

export function resumeSetup(): void {
  setSetupError("");
  storeOnboarding({ started: true, paused: false, dismissed: false });
  publishState();
}

let retrying = false;

async function runWorkspaceUse(slug: string, onLine: (line: string) => void): Promise<RunResult> {
  if (isWindows()) {
    const run = await rendererWrite("workspace-use", { slug });
    for (const line of outputLines(run.stdout)) onLine(line);
    for (const line of outputLines(run.stderr)) onLine(line);
    return run;
  }
  return runCliWrite(() => runNamedCommand("qm-workspace-use", ["workspace", "use", slug], onLine));
}

export { runWorkspaceUse };

export async function retrySetupWarning(): Promise<void> {
  if (!state.setupWarning || retrying) return;
  retrying = true;
  try {
    const active = state.workspaces.find((workspace) => workspace.active);
    if (!active) {
      appendActivity("setup retry needs the workspace list; try again after the next refresh");
      return;
    }
    appendActivity(`$ quillmesh workspace use ${active.slug}`);
    try {
      const run = await runWorkspaceUse(active.slug, appendActivity);
      if (run.code === 0) {
        state.setupWarning = "";
      } else {
        const errors = linesWithPrefix(run.stderr, "error: ");
        if (errors.length > 0) state.setupWarning = errors.join(" ");
      }
      storeSetupWarning(state.setupWarning);
    } catch (error) {
      appendActivity(`setup retry failed: ${errorMessage(error)}`);
    }
  } finally {
    retrying = false;
    publishState();
  }
}

export function dismissSetupWarning(): void {
  state.setupWarning = "";
  storeSetupWarning("");
  publishState();
}

const kSignInCauses = new Set([
  "not-linked",
  "signed-out",
  "session-expired",
  "revoked",
  "wrong-environment",
  "refresh-failed",
]);

export async function remindUnfinishedSetup(): Promise<void> {
  if (reminded || state.phase.kind !== "disconnected") return;
  const cause = state.phase.cause;
  if (cause === "cli-unavailable") return;
  // The window in front already shows what is missing; the reminder is for a
  // tray whose window is closed.
  if (windowShown()) return;
  reminded = true;
  const body =
    cause === "cli-missing"
      ? "Open Quillmesh to install the command-line tool."
      : kSignInCauses.has(cause)
        ? "Open Quillmesh to sign in."
        : "Open Quillmesh and choose Check again when the network is available.";
  await notifyUnlessShown("Finish setting up Quillmesh", body, "auth_system_blocking");
}

export function resetConnectForTests(): void {
  connecting = false;
  retrying = false;
  reminded = false;
}
