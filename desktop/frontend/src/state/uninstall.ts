// The uninstall dialogue (plan, confirmation, hand-off to the native run, the
// recovery choice) and the managed tray repair (preview, then apply).
import { invokeTrayCommand, notifyUser, rendererRead, rendererWrite } from "../lib/commands";
import { asSentence, errorMessage, isObject, isProgramMissing } from "../lib/text";
import {
  cleanUninstallMessage,
  failureSummary,
  isUsablePlan,
  parseUninstallPlan,
  parseUninstallResult,
  redactCliOutput,
  type UninstallPlan,
} from "../lib/uninstall";
import { kTokenPrefixes } from "./connect";
import { pollTrayState } from "./poll";
import { publishState, state, appendActivity } from "./store";
import { refreshTray } from "./tray";

export const redact = (text: string): string => redactCliOutput(text, kTokenPrefixes);
const plan = (): UninstallPlan | null => state.appUninstall.plan as UninstallPlan | null;
const setUninstall = (phase: string, p: UninstallPlan | null, error = "", details: string[] = []) => {
  state.appUninstall = { phase, plan: p, error, details };
};

export async function startUninstallPlan(): Promise<void> {
  const phase = state.appUninstall.phase;
  if (phase === "running" || phase === "planning") return;
  setUninstall("planning", null);
  publishState();
  try {
    const run = await rendererWrite("app-uninstall-plan");
    const parsed = parseUninstallPlan(run.stdout);
    setUninstall("confirming", parsed, parsed.error ? asSentence(cleanUninstallMessage(parsed.error.message)) : "");
  } catch (error) {
    setUninstall(
      "confirming",
      null,
      isProgramMissing(error)
        ? "The Quillmesh CLI is not installed. Reinstall Quillmesh before retrying removal."
        : asSentence(cleanUninstallMessage(errorMessage(error))) || "The uninstall inventory could not be created.",
    );
  }
  publishState();
}

export async function confirmUninstall(): Promise<void> {
  if (state.appUninstall.phase !== "confirming") return;
  const current = plan();
  if (!isUsablePlan(current)) {
    state.appUninstall = { ...state.appUninstall, error: "Resolve every listed blocker, then create a fresh uninstall inventory." };
    return publishState();
  }
  setUninstall("running", current);
  publishState();
  appendActivity("$ quillmesh uninstall --app");
  try {
    const answer = await invokeTrayCommand("tray_begin_app_uninstall", { planDigest: current.digest, acceptRemnants: false });
    const result = parseUninstallResult(isObject(answer) && typeof answer.stdout === "string" ? answer.stdout : "");
    if (!(result.ok && result.osRemoval.state !== "failed")) {
      const summary = failureSummary(result);
      setUninstall("failed", current, summary.message, summary.details);
    }
    // on success the native side stops the application and the window closes
  } catch (error) {
    setUninstall(
      "failed",
      current,
      isProgramMissing(error)
        ? "The Quillmesh CLI is not installed."
        : cleanUninstallMessage(errorMessage(error)) || "The uninstall could not be completed.",
    );
  }
  publishState();
}

export function closeUninstall(): void {
  const phase = state.appUninstall.phase;
  if (phase === "running" || phase === "launching") return;
  setUninstall("idle", null);
  publishState();
}

export async function keepAfterFailedUninstall(): Promise<void> {
  if (!state.uninstallRecovery && !state.uninstallRecoveryFlow) return;
  state.uninstallRecovery = null;
  state.uninstallRecoveryFlow = false;
  publishState();
  try {
    await invokeTrayCommand("tray_dismiss_uninstall_recovery");
  } catch {
    // ignored
  }
}

export async function launchWindowsUninstaller(): Promise<void> {
  if (state.appUninstall.phase === "launching") return;
  setUninstall("launching", null);
  publishState();
  let error = "";
  try {
    await invokeTrayCommand("tray_launch_windows_uninstaller");
  } catch (failure) {
    error = errorMessage(failure) || "The Windows uninstaller could not be started.";
  }
  setUninstall("idle", null, error);
  publishState();
}

const exitText = (code: number | null) => (code === null ? "?" : String(code));

export async function previewTrayRepair(): Promise<void> {
  if (state.operation !== null || state.repair.status === "previewing") return;
  state.repair = { status: "previewing", preview: "", error: "" };
  publishState();
  try {
    const run = await rendererRead("tray-repair-preview", true);
    const text = redact(`${run.stdout}\n${run.stderr}`);
    if (run.code === 0) {
      state.repair = { status: "ready", preview: text || "No managed launcher repair is currently required.", error: "" };
      appendActivity("tray repair preview ready; only ownership-proven paths can be changed");
    } else {
      state.repair = { status: "error", preview: text, error: `Tray repair preview failed (exit ${exitText(run.code)}).` };
    }
  } catch (error) {
    state.repair = { status: "error", preview: "", error: `Tray repair preview failed: ${errorMessage(error)}` };
  }
  publishState();
}

export async function applyTrayRepair(): Promise<void> {
  if (state.operation !== null || state.repair.status !== "ready") return;
  const preview = state.repair.preview;
  state.operation = { kind: "repairing", label: "Repairing managed tray launcher" };
  state.repair = { ...state.repair, status: "applying", error: "" };
  state.phase = { kind: "applying" };
  try {
    await refreshTray();
    appendActivity("$ quillmesh tray repair --yes");
    try {
      const run = await rendererRead("tray-repair-apply", true);
      for (const line of redact(`${run.stdout}\n${run.stderr}`).split("\n")) if (line !== "") appendActivity(line);
      if (run.code === 0) {
        state.repair = { status: "complete", preview: "", error: "" };
        appendActivity("tray repair complete; rechecking package and launcher health");
        await notifyUser(
          "Quillmesh tray repaired",
          "The managed launcher was repaired without touching unrelated launchers.",
          "auth_system_blocking",
        );
      } else {
        state.repair = {
          status: "error",
          preview,
          error: `Tray repair failed (exit ${exitText(run.code)}). The previous state was preserved where possible.`,
        };
        await notifyUser(
          "Quillmesh tray repair failed",
          "Review the redacted repair output and retry the preview before applying again.",
          "auth_system_blocking",
        );
      }
    } catch (error) {
      state.repair = { status: "error", preview, error: `Tray repair failed: ${errorMessage(error)}` };
    }
  } finally {
    state.operation = null;
    await pollTrayState(true, true);
    publishState();
  }
}
