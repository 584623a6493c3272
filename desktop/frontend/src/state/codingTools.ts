// The coding tools group of Settings: reads the setup status, keeps the
// user's selection and re-runs the setup for the whole selection until the
// configured tools match it, so toggles made during a run are not lost.
import { rendererWrite } from "../lib/commands";
import {
  isValidToolList,
  kTools,
  parseSetupApply,
  readSetupStatus,
  selectionArgument,
  type SetupApplyResult,
  type SetupStatus,
  type ToolKey,
} from "../lib/setup";
import { errorMessage } from "../lib/text";
import { publishState, state, appendActivity } from "./store";

export type CodingToolsMode = "apply" | "repair";

export interface CodingToolsState {
  status: SetupStatus | null;
  selected: ToolKey[];
  loading: boolean;
  busy: boolean;
  applyingSelection: ToolKey[] | null;
  applyingMode: CodingToolsMode | null;
  retryMode: CodingToolsMode | null;
  lastApply: SetupApplyResult | null;
  error: string;
}

export const codingTools = (): CodingToolsState => state.codingTools as unknown as CodingToolsState;

function patch(change: Partial<CodingToolsState>): void {
  state.codingTools = { ...state.codingTools, ...change } as typeof state.codingTools;
}

export function detectedTools(status: SetupStatus): ToolKey[] {
  return kTools.filter((tool) => {
    const entry = status.tools.find((item) => item.tool === tool);
    return entry !== undefined && entry.state !== "not_detected";
  });
}

// The keys of `list`, in key order, that the status detects (all of them without a status).
export function narrowToStatus(list: Iterable<string>, status: SetupStatus | null): ToolKey[] {
  const wanted = new Set(list);
  const detected = status ? new Set(detectedTools(status)) : null;
  return kTools.filter((tool) => wanted.has(tool) && (detected === null || detected.has(tool)));
}

export function configuredTools(status: SetupStatus): ToolKey[] {
  const completion = status.completion;
  const recorded = completion.clients === "" ? [] : completion.clients.split(",");
  const known = narrowToStatus(recorded, null);
  if (completion.complete && (known.length > 0 || completion.noTools)) {
    return completion.noTools ? [] : narrowToStatus(known, status);
  }
  return kTools.filter((tool) => {
    const entry = status.tools.find((item) => item.tool === tool);
    return entry?.state === "configured" || entry?.state === "repairable";
  });
}

export const cliMissing = (status: SetupStatus, tool: ToolKey): boolean => {
  const entry = status.tools.find((item) => item.tool === tool);
  return entry !== undefined && entry.state !== "not_detected" && !entry.cliAvailable;
};

const sameSet = (a: readonly string[], b: readonly string[]) =>
  a.length === b.length && a.every((item) => b.includes(item));

export async function loadCodingToolStatus(message = "", keepSelection = false): Promise<SetupStatus | null> {
  if (codingTools().loading) return codingTools().status;
  patch({ loading: true, error: message });
  publishState();
  const reading = await readSetupStatus();
  if (reading.status) {
    const status = reading.status;
    patch({
      status,
      selected: keepSelection ? narrowToStatus(codingTools().selected, status) : configuredTools(status),
      loading: false,
      error: message,
    });
  } else {
    patch({ loading: false, retryMode: null, error: reading.message });
  }
  publishState();
  return reading.status;
}

let running: Promise<void> | null = null;

async function attempt(mode: CodingToolsMode): Promise<boolean> {
  const current = codingTools();
  const selection = mode === "repair" && current.status ? configuredTools(current.status) : [...current.selected];
  patch({ applyingSelection: selection, applyingMode: mode, error: "", lastApply: null });
  publishState();
  const text = selectionArgument(selection);
  appendActivity(`$ quillmesh setup apply --clients ${text}`);
  try {
    const run = await rendererWrite("setup-apply", { clients: text });
    const result = parseSetupApply(run.stdout);
    patch({ lastApply: result });
    if (run.code === 0 && result.ok) return true;
    patch({
      error:
        result.error?.message ||
        `The coding-tool change did not finish (exit ${run.code === null ? "?" : run.code}).`,
      retryMode: mode,
    });
  } catch (failure) {
    patch({ error: errorMessage(failure) || "The coding-tool change could not be completed.", retryMode: mode });
  }
  return false;
}

async function runApply(mode: CodingToolsMode): Promise<void> {
  patch({ busy: true, error: "", retryMode: null, lastApply: null });
  publishState();
  try {
    let next = mode;
    for (;;) {
      const succeeded = await attempt(next);
      const status = await loadCodingToolStatus(codingTools().error, true);
      if (!succeeded || !status) break;
      if (sameSet(configuredTools(status), codingTools().selected)) break;
      next = "apply";
    }
  } finally {
    patch({ busy: false, applyingSelection: null, applyingMode: null });
    publishState();
  }
}

export function applyCodingTools(mode: CodingToolsMode): Promise<void> {
  if (running) return running;
  if (state.operation !== null) return Promise.resolve();
  running = runApply(mode).finally(() => {
    running = null;
  });
  return running;
}

export function selectCodingTools(keys: unknown): Promise<void> {
  if (!isValidToolList(keys)) return Promise.resolve();
  patch({ selected: narrowToStatus(keys, codingTools().status) });
  publishState();
  return applyCodingTools("apply");
}

// Whether a change is pending for `tool`: the selection (or the running one)
// differs from what the status says is configured.
export function changePending(tool: ToolKey): boolean {
  const current = codingTools();
  if (!current.status) return false;
  const configured = configuredTools(current.status).includes(tool);
  if (current.selected.includes(tool) !== configured) return true;
  return current.applyingSelection !== null && current.applyingSelection.includes(tool) !== configured;
}

export function resetCodingToolsForTests(): void {
  running = null;
}
