// The actions of the installation's health issues: the environment repair
// behind "Fix", and the mapping of each issue's action to what runs it.
import type { HealthActionId } from "./health";
import { notifyUnlessShown, rendererWriteStreaming, runCliWrite } from "../lib/commands";
import { errorMessage } from "../lib/text";
import { startConnect } from "./connect";
import { pollTrayState } from "./poll";
import { openNotificationSettings } from "./settings";
import { publishState, state, appendActivity } from "./store";
import { refreshTray } from "./tray";
import { applyTrayRepair, previewTrayRepair } from "./uninstall";

export async function repairEnvironment(): Promise<void> {
  const profile = state.environment?.active ?? "";
  if (profile !== "production" && profile !== "staging") {
    state.environmentError = `Repair supports the production and staging profiles. For a custom profile, run "quillmesh env use ${profile || "<profile>"}" in a terminal.`;
    appendActivity("environment repair is available for the production and staging profiles; use quillmesh env use for a custom profile");
    publishState();
    return;
  }
  if (state.operation !== null) return;
  state.operation = { kind: "environment-switching", label: "Repairing tool connections" };
  state.phase = { kind: "applying" };
  await refreshTray();
  appendActivity(`$ quillmesh env use ${profile}`);
  try {
    const run = await runCliWrite(() => rendererWriteStreaming("env-use", { name: profile }, appendActivity));
    if (run.code === 0) {
      appendActivity("managed endpoints repaired; re-checking surface health");
    } else {
      appendActivity(`repair failed (exit ${run.code === null ? "?" : run.code}) — no partial change was accepted`);
      await notifyUnlessShown("Tool connection repair did not finish", "The previous configuration remains in place.", "auth_system_blocking");
    }
  } catch (error) {
    appendActivity(`repair failed: ${errorMessage(error)}`);
  } finally {
    state.operation = null;
  }
  await pollTrayState(true, true);
  publishState();
}

export const kApplyRepairQuestion =
  "Apply the exact managed tray repair plan shown below? Only ownership-proven paths will be changed.";

// Runs the action `id` of a health issue; "Fix" and the repair apply ask first.
export async function runHealthAction(id: HealthActionId, confirm: (question: string) => boolean): Promise<void> {
  switch (id) {
    case "install-cli":
      return startConnect("install");
    case "sign-in":
      return startConnect("tray-login");
    case "preview-repair":
      return previewTrayRepair();
    case "apply-repair":
      if (confirm(kApplyRepairQuestion)) return applyTrayRepair();
      return;
    case "open-notification-settings":
      return openNotificationSettings();
    case "fix":
      if (confirm("Fix the tool connections now? Only settings Quillmesh manages will change.")) return repairEnvironment();
  }
}
