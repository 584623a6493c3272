// The sidebar's workspace switch: one switch at a time, the previous
// workspace staying active when it fails.
import { notifyUnlessShown } from "../lib/commands";
import { kSlugPattern } from "../lib/parsers";
import { cleanDisplayText, errorMessage } from "../lib/text";
import { runWorkspaceUse } from "./connect";
import { pollTrayState } from "./poll";
import { publishState, state, appendActivity } from "./store";
import { refreshTray } from "./tray";

function lastLine(text: string): string {
  const lines = text
    .split(/\r?\n/)
    .map(cleanDisplayText)
    .filter((line) => line !== "");
  return lines[lines.length - 1] ?? "";
}

export async function switchWorkspace(slug: string): Promise<void> {
  if (state.operation || !kSlugPattern.test(slug)) return;
  const target = state.workspaces.find((workspace) => workspace.slug === slug);
  if (!target || target.active) return;
  state.workspaceSwitch = { error: "", notice: "" };
  state.operation = { kind: "workspace-switching", label: `Switching to ${target.name}` };
  state.phase = { kind: "applying" };
  try {
    await refreshTray();
    appendActivity(`$ quillmesh workspace use ${slug}`);
    try {
      const run = await runWorkspaceUse(slug, appendActivity);
      if (run.code === 0) {
        appendActivity(`workspace ${slug} active; reloading Inbox, threads, and Skills`);
        state.workspaceSwitch.notice = `Switched to ${target.name}. Open agent sessions must reconnect to use the new workspace.`;
      } else {
        const code = run.code === null ? "?" : String(run.code);
        state.workspaceSwitch.error =
          lastLine(run.stderr) || lastLine(run.stdout) || `The workspace switch exited with code ${code}.`;
        appendActivity(`workspace switch failed (exit ${code}) — the previous workspace stays active`);
        await notifyUnlessShown("Workspace switch did not finish", "The previous workspace stays active.");
      }
    } catch (error) {
      state.workspaceSwitch.error = errorMessage(error);
      appendActivity(`workspace switch failed: ${errorMessage(error)}`);
    }
  } finally {
    state.operation = null;
  }
  await pollTrayState(true);
  publishState();
}

export function dismissWorkspaceSwitch(): void {
  if (!state.workspaceSwitch.error && !state.workspaceSwitch.notice) return;
  state.workspaceSwitch = { error: "", notice: "" };
  publishState();
}
