// The coding tools the window offers and the readers of the setup status,
// plan, apply and error documents the command-line program prints.
import { isObject, isProgramMissing, parseJson, textOr } from "./text";
import { rendererWrite } from "./commands";

export const kTools = ["claude", "codex", "grok", "opencode", "hermes"] as const;
export type ToolKey = (typeof kTools)[number];

export const kToolNames: Record<ToolKey, string> = {
  claude: "Claude Code",
  codex: "Codex",
  grok: "Grok",
  opencode: "OpenCode",
  hermes: "Hermes",
};
const kAppNames: Partial<Record<ToolKey, string>> = { claude: "Claude Code App", codex: "ChatGPT App" };

// The name shown for a tool; the desktop application's name when only it is installed.
export function toolName(tool: ToolKey, desktopAppOnly = false): string {
  return (desktopAppOnly && kAppNames[tool]) || kToolNames[tool];
}

export const isToolKey = (value: unknown): value is ToolKey =>
  typeof value === "string" && (kTools as readonly string[]).includes(value);

export function isValidToolList(value: unknown): value is ToolKey[] {
  if (!Array.isArray(value)) return false;
  const seen = new Set<string>();
  for (const item of value) {
    if (!isToolKey(item) || seen.has(item)) return false;
    seen.add(item);
  }
  return true;
}

export function selectionArgument(selected: Iterable<ToolKey>): string {
  const set = new Set(selected);
  const keys = kTools.filter((tool) => set.has(tool));
  return keys.length === 0 ? "none" : keys.join(",");
}

export const kToolStates = ["not_detected", "available", "configured", "repairable", "conflict"] as const;
export type ToolState = (typeof kToolStates)[number];
export const kToolStateLabels: Record<ToolState, string> = {
  not_detected: "Not detected",
  available: "Detected",
  configured: "Configured",
  repairable: "Needs repair",
  conflict: "Conflict",
};
const isToolState = (value: unknown): value is ToolState =>
  typeof value === "string" && (kToolStates as readonly string[]).includes(value);

const kCredentialStates = [
  "signed_in",
  "signed_out",
  "family_revocation_pending",
  "misconfigured",
  "unsupported_server",
] as const;

export interface ToolStatus {
  tool: ToolKey;
  state: ToolState;
  reason: string;
  cliAvailable: boolean;
  credential: { state: (typeof kCredentialStates)[number]; expiresAt?: string } | null;
}

export interface SetupStatus {
  authentication: { state: "valid" | "expired" | "none"; revocationPending: boolean };
  exposure: { broken: boolean; detail: string; conflict: boolean };
  migration: { standaloneOwnerDetected: boolean; confirmed: boolean };
  completion: { complete: boolean; noTools: boolean; completedAt: string | null; clients: string };
  tools: ToolStatus[];
}

const objectOrEmpty = (value: unknown): Record<string, unknown> => (isObject(value) ? value : {});

export function parseSetupStatus(stdout: string): SetupStatus | undefined {
  const doc = parseJson(stdout);
  if (!isObject(doc) || doc.schema !== 1 || !isObject(doc.authentication)) return undefined;
  const state = doc.authentication.state;
  if (state !== "valid" && state !== "expired" && state !== "none") return undefined;
  const exposure = objectOrEmpty(doc.exposure);
  const migration = objectOrEmpty(doc.migration);
  const completion = objectOrEmpty(doc.completion);
  const tools: ToolStatus[] = [];
  for (const entry of Array.isArray(doc.tools) ? doc.tools : []) {
    if (!isObject(entry) || !isToolKey(entry.tool) || !isToolState(entry.state)) continue;
    let credential: ToolStatus["credential"] = null;
    const raw = entry.credential;
    if (isObject(raw) && typeof raw.state === "string" && (kCredentialStates as readonly string[]).includes(raw.state)) {
      credential = { state: raw.state as (typeof kCredentialStates)[number] };
      if (typeof raw.expiresAt === "string") credential.expiresAt = raw.expiresAt;
    }
    tools.push({
      tool: entry.tool,
      state: entry.state,
      reason: textOr(entry.reason),
      cliAvailable: entry.cli_available !== false,
      credential,
    });
  }
  return {
    authentication: { state, revocationPending: doc.authentication.revocation === "pending" },
    exposure: {
      broken: exposure.state === "broken",
      detail: textOr(exposure.detail),
      conflict: exposure.conflict === true,
    },
    migration: {
      standaloneOwnerDetected: migration.standalone_owner_detected === true,
      confirmed: migration.confirmed === true,
    },
    completion: {
      complete: completion.complete === true,
      noTools: completion.no_tools === true,
      completedAt: typeof completion.completed_at === "string" ? completion.completed_at : null,
      clients: textOr(completion.clients),
    },
    tools,
  };
}

export function toolState(status: SetupStatus, tool: ToolKey): ToolState {
  return status.tools.find((entry) => entry.tool === tool)?.state ?? "not_detected";
}

export interface SetupError {
  code: string;
  message: string;
  retryable: boolean;
}

export function parseSetupError(doc: unknown): SetupError | undefined {
  if (!isObject(doc) || doc.schema !== 1 || !isObject(doc.error)) return undefined;
  return {
    code: textOr(doc.error.code, "unknown_error"),
    message: textOr(doc.error.message, "The setup command failed."),
    retryable: doc.error.retryable === true,
  };
}

export interface SetupConflict {
  tool: ToolKey | null;
  path: string;
  reason: string;
}
export interface SetupChange {
  action: "add" | "remove" | "repair";
  scope: string;
  tool: ToolKey | null;
  path: string;
  description: string;
}
export interface SetupPlan {
  canApply: boolean;
  clients: ToolKey[];
  warnings: string[];
  conflicts: SetupConflict[];
  changes: SetupChange[];
}

function readWarnings(doc: Record<string, unknown>): string[] {
  return Array.isArray(doc.warnings) ? doc.warnings.filter((w): w is string => typeof w === "string") : [];
}

function readConflicts(doc: Record<string, unknown>): SetupConflict[] {
  if (!Array.isArray(doc.conflicts)) return [];
  return doc.conflicts.filter(isObject).map((entry) => ({
    tool: isToolKey(entry.tool) ? entry.tool : null,
    path: textOr(entry.path),
    reason: textOr(entry.reason),
  }));
}

export function parseSetupPlan(stdout: string): SetupPlan | undefined {
  const doc = parseJson(stdout);
  if (!isObject(doc) || doc.schema !== 1 || "error" in doc) return undefined;
  const changes: SetupChange[] = [];
  for (const entry of Array.isArray(doc.changes) ? doc.changes : []) {
    if (!isObject(entry)) continue;
    if (entry.action !== "add" && entry.action !== "remove" && entry.action !== "repair") continue;
    changes.push({
      action: entry.action,
      scope: textOr(entry.scope),
      tool: isToolKey(entry.tool) ? entry.tool : null,
      path: textOr(entry.path),
      description: textOr(entry.description),
    });
  }
  return {
    canApply: doc.can_apply === true,
    clients: Array.isArray(doc.clients) ? doc.clients.filter(isToolKey) : [],
    warnings: readWarnings(doc),
    conflicts: readConflicts(doc),
    changes,
  };
}

export interface SetupApplyResult {
  ok: boolean;
  results: { tool: ToolKey; state: ToolState; changed: boolean }[];
  migrationPerformed: boolean;
  rolledBack: boolean;
  warnings: string[];
  conflicts: SetupConflict[];
  error: SetupError | null;
}

export function parseSetupApply(stdout: string): SetupApplyResult {
  const doc = parseJson(stdout);
  const readable = isObject(doc) && doc.schema === 1;
  const migrationPerformed = readable && isObject(doc.migration) && doc.migration.performed === true;
  const rolledBack = readable && doc.rolled_back === true;
  const error = readable ? parseSetupError(doc) : undefined;
  if (!readable || error) {
    return {
      ok: false,
      results: [],
      migrationPerformed,
      rolledBack,
      warnings: [],
      conflicts: readable ? readConflicts(doc) : [],
      error: error ?? {
        code: "unreadable_response",
        message: "The setup command returned an unreadable response.",
        retryable: true,
      },
    };
  }
  const results: SetupApplyResult["results"] = [];
  for (const entry of Array.isArray(doc.results) ? doc.results : []) {
    if (!isObject(entry) || !isToolKey(entry.tool) || !isToolState(entry.state)) continue;
    results.push({ tool: entry.tool, state: entry.state, changed: entry.changed === true });
  }
  return {
    ok: doc.ok === true,
    results,
    migrationPerformed,
    rolledBack,
    warnings: readWarnings(doc),
    conflicts: readConflicts(doc),
    error: null,
  };
}

export interface SetupStatusReading {
  status: SetupStatus | null;
  programMissing: boolean;
  message: string;
}

export async function readSetupStatus(): Promise<SetupStatusReading> {
  const unreadable = "The setup state could not be read.";
  try {
    const run = await rendererWrite("setup-status");
    if (run.code === 0) {
      const status = parseSetupStatus(run.stdout);
      if (status) return { status, programMissing: false, message: "" };
    }
    const error = parseSetupError(parseJson(run.stdout));
    return { status: null, programMissing: false, message: error?.message ?? unreadable };
  } catch (failure) {
    if (isProgramMissing(failure)) {
      return { status: null, programMissing: true, message: "The Quillmesh CLI is not installed." };
    }
    return { status: null, programMissing: false, message: unreadable };
  }
}
