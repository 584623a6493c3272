// The Troubleshooting group's actions: the diagnosis, the content-free
// support report and its e-mail, and the repair session with a coding agent.
import { diagnosisFindings, findingsText, type Finding } from "./health";
import { invokeTrayCommand } from "../lib/commands";
import { issueCountText } from "../lib/messages";
import { supportReport } from "../lib/uninstall";
import { errorMessage } from "../lib/text";
import { codingTools, loadCodingToolStatus } from "./codingTools";
import { pollTrayState, whenPollIdle } from "./poll";
import { publishState, state } from "./store";

export const currentFindings = (): Finding[] => diagnosisFindings(state, codingTools().status);

// The agents a repair session can open: the configured Claude Code and Codex.
export function repairAgents(): { label: string; runtimeLabel: string }[] {
  const status = codingTools().status;
  if (!status) return [];
  const configured = (tool: string) => status.tools.some((entry) => entry.tool === tool && entry.state === "configured");
  return [
    ...(configured("claude") ? [{ label: "Claude Code", runtimeLabel: "claude-code" }] : []),
    ...(configured("codex") ? [{ label: "Codex", runtimeLabel: "codex" }] : []),
  ];
}

export async function runDiagnosis(): Promise<void> {
  if (state.troubleshoot.phase === "running") return;
  state.troubleshoot = { ...state.troubleshoot, phase: "running", error: "", supportCopied: false };
  publishState();
  try {
    await whenPollIdle();
    await pollTrayState(true, true);
    await loadCodingToolStatus();
  } finally {
    state.troubleshoot = { ...state.troubleshoot, phase: "done", ranAt: Date.now() };
    publishState();
  }
}

function prepareReport(): void {
  if (state.supportBundle.status === "generating" || state.supportBundle.status === "ready") return;
  state.supportBundle = { ...state.supportBundle, status: "generating" };
  publishState();
  try {
    const text = supportReport(state.trayIdentity, state.phase.kind, state.bridgeVersion.known);
    state.supportBundle = { status: "ready", text, error: "", copied: false };
  } catch {
    state.supportBundle = { status: "error", text: "", error: "Support report could not be prepared. Retry from Settings.", copied: false };
  }
  publishState();
}

async function copyReport(): Promise<boolean> {
  prepareReport();
  if (!state.supportBundle.text) return false;
  try {
    await invokeTrayCommand("tray_copy_text", { text: state.supportBundle.text });
    state.supportBundle = { ...state.supportBundle, copied: true, error: "" };
    return true;
  } catch {
    state.supportBundle = { ...state.supportBundle, copied: false, error: "Report is ready, but copying failed. Retry from Settings." };
    return false;
  } finally {
    publishState();
  }
}

export async function emailSupport(): Promise<void> {
  if (!(await copyReport())) return;
  try {
    await invokeTrayCommand("tray_open_support_email", { subject: `Quillmesh support — ${issueCountText(currentFindings().length)}` });
    state.troubleshoot = { ...state.troubleshoot, supportCopied: true };
  } catch (error) {
    state.troubleshoot = { ...state.troubleshoot, error: errorMessage(error) };
  }
  publishState();
}

export async function openRepairSession(runtimeLabel: string, findings: string): Promise<void> {
  if (state.troubleshoot.launching) return;
  state.troubleshoot = { ...state.troubleshoot, launching: true, error: "" };
  publishState();
  try {
    prepareReport();
    const report = state.supportBundle.text;
    const diagnosis = report ? `${findings}\n\n## Diagnostic report\n\n${report}` : findings;
    await invokeTrayCommand("tray_open_repair_session", { runtimeLabel, diagnosis });
  } catch (error) {
    state.troubleshoot = { ...state.troubleshoot, error: errorMessage(error) };
  } finally {
    state.troubleshoot = { ...state.troubleshoot, launching: false };
    publishState();
  }
}

export { findingsText };
