// The connect screen's actions (install the command-line program, sign the
// tray in, set up later / resume), the setup warning a sign-in may leave, the
// redaction of command-line messages and the once-per-window reminder.
import { isWindows, notifyUser, rendererWrite, runCliWrite, runNamedCommand, type RunResult } from "../lib/commands";
import { errorMessage, outputLines } from "../lib/text";
import type { JsonObject } from "../shell/shell";
import { requestPoll } from "./pollRequest";
import { storeOnboardingRecord, storeSetupWarning } from "./storage";
import { publishState, state, appendActivity } from "./store";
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

function linesWithPrefix(stderr: string, prefix: string): string[] {
  return outputLines(stderr)
    .map((line) => line.trim())
    .filter((line) => line.startsWith(prefix))
    .map((line) => redactCliMessage(line.slice(prefix.length)));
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

export async function startConnect(mode: "install" | "tray-login"): Promise<void> {
  if (connecting) return;
  connecting = true;
  try {
    state.onboardingAction = mode === "install" ? "installing-cli" : "connecting-tray";
    state.onboardingError = "";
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
      } else {
        state.onboardingError = `Setup did not finish (exit ${exitText(run.code)}).`;
        appendActivity(`setup failed (exit ${exitText(run.code)})`);
        await notifyUser(
          "Quillmesh setup didn't finish",
          "Open the tray's Details & Log window for what happened.",
          "auth_system_blocking",
        );
      }
    } catch (error) {
      const message = errorMessage(error);
      state.onboardingError = message || "Setup could not be completed.";
      appendActivity(`setup failed: ${message}`);
      await notifyUser(
        "Quillmesh setup didn't finish",
        "Open the tray's Details & Log window for what happened.",
        "auth_system_blocking",
      );
    }
  } finally {
    state.onboardingAction = "idle";
    connecting = false;
  }
  await requestPoll(true);
  publishState();
}

export function pauseSetup(): void {
  storeOnboarding({ started: true, paused: true, dismissed: false });
  publishState();
}

export function resumeSetup(): void {
  state.onboardingError = "";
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

let reminded = false;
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
  reminded = true;
  const body =
    cause === "cli-missing"
      ? "Open the Quillmesh menu and choose Install CLI…"
      : kSignInCauses.has(cause)
        ? "Open the Quillmesh menu and choose Sign in again…"
        : "Open Quillmesh and choose Check Again when the network is available.";
  await notifyUser("Finish setting up Quillmesh", body, "auth_system_blocking");
}

export function resetConnectForTests(): void {
  connecting = false;
  retrying = false;
  reminded = false;
}
