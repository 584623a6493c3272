// Readers of the uninstall plan and result documents, the plan's view, the
// redaction of repair output and the cleaning of uninstall messages.
import { asSentence, isObject, parseJson, textOr } from "./text";

export const kOutputLimit = 64_000;

const escapeRegex = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Removes secrets, user content and raw environment values from command output.
export function redactCliOutput(text: string, tokenPrefixes: string[]): string {
  let out = text;
  for (const prefix of tokenPrefixes) {
    out = out.replace(new RegExp(`${escapeRegex(prefix)}[A-Za-z0-9._-]+`, "g"), `${prefix}[redacted]`);
  }
  out = out.replace(/bearer\s+\S+/gi, "Bearer [redacted]");
  out = out.replace(/(https?:\/\/[^\s?#"']*)\?[^\s#"']*/gi, "$1?[redacted]");
  out = out.replace(
    /("(?:access_token|refresh_token|client_secret|authorization|oauth_code|authorization_code|token)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|[^,}\s]*)/gi,
    '$1"[redacted]"',
  );
  out = out.replace(
    /("(?:room_id|document_id|title|preview|content|body|synced_title)"\s*:\s*)(?:"(?:[^"\\]|\\.)*"|[^,}\s]*)/gi,
    '$1"[omitted]"',
  );
  out = out.replace(
    /\b(access_token|refresh_token|client_secret|oauth_?code|authorization_?code)\s*[:=]\s*(?!")\S+/gi,
    "$1=[redacted]",
  );
  out = out.replace(/(^|\s)(?:HOME|PATH|SHELL|USER|TMPDIR|XDG_CONFIG_HOME|XDG_DATA_HOME)=\S+/g, "$1[redacted environment value]");
  const content =
    /^\s*"?(?:room|room[_\- ]?id|document|document[_\- ]?id|title|preview|content|body|synced[_\- ]?title)"?\s*[:=]/i;
  const environment =
    /^\s*"?(?:raw[_\- ]?environment(?:[_\- ]?values?)?|environment[_\- ]variables?)"?\s*[:=]/i;
  const lines = out.split(/\r?\n/).map((line) => {
    // eslint-disable-next-line no-control-regex
    const clean = line.replace(/[\u0000-\u001f\u007f]/g, " ").trim().slice(0, 1024);
    return content.test(clean) || environment.test(clean) ? "[omitted: user content or raw environment values]" : clean;
  });
  const joined = lines.join("\n").trim();
  return joined.length > kOutputLimit ? `${joined.slice(0, kOutputLimit)}\n[truncated]` : joined;
}

export function cleanUninstallMessage(text: string): string {
  return text
    .replace(/\s*\(os error \d+\)/gi, "")
    .replace(/:\s*no such file or directory/gi, ": the file was already gone")
    .replace(/\s+/g, " ")
    .trim();
}

export interface UninstallItem {
  classification: "cli_removable" | "native_removable" | "os_owner_removable" | "blocked" | "unrelated";
  target: string;
  label: string;
  path: string;
  next_action: string;
}
export interface UninstallError {
  code: string;
  message: string;
  retryable: boolean;
}
export interface UninstallPlan {
  ok: boolean;
  digest: string;
  owner: string;
  inventory: UninstallItem[];
  error: UninstallError | null;
}

const kClasses = new Set(["cli_removable", "native_removable", "os_owner_removable", "blocked", "unrelated"]);
const kDigest = /^[0-9a-f]{64}$/i;

function readError(value: unknown): UninstallError | null {
  if (!isObject(value)) return null;
  return {
    code: textOr(value.code, "unknown_error"),
    message: textOr(value.message, "The setup command failed."),
    retryable: value.retryable === true,
  };
}

export function parseUninstallPlan(stdout: string): UninstallPlan {
  const doc = parseJson(stdout);
  if (!isObject(doc) || doc.schema !== 2) {
    return {
      ok: false,
      digest: "",
      owner: "",
      inventory: [],
      error: { code: "unreadable_response", message: "The uninstall plan returned an unreadable response.", retryable: false },
    };
  }
  const inventory: UninstallItem[] = [];
  for (const item of Array.isArray(doc.inventory) ? doc.inventory : []) {
    if (!isObject(item) || typeof item.target !== "string" || !kClasses.has(String(item.classification))) continue;
    inventory.push({
      classification: item.classification as UninstallItem["classification"],
      target: item.target,
      label: textOr(item.label),
      path: textOr(item.path),
      next_action: textOr(item.next_action),
    });
  }
  const error = readError(doc.error);
  const digest = textOr(doc.plan_digest);
  return { ok: doc.ok === true && error === null, digest, owner: textOr(doc.owner), inventory, error };
}

export const isUsablePlan = (plan: UninstallPlan | null): plan is UninstallPlan =>
  plan !== null && plan.ok && plan.error === null && kDigest.test(plan.digest);

export interface UninstallResult {
  ok: boolean;
  error: UninstallError | null;
  osRemoval: { state: "pending_finalizer" | "authorization_required" | "completed" | "failed" | "none"; detail: string };
  remaining: string[];
  preserved: string[];
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
const kRemovalStates = new Set(["pending_finalizer", "authorization_required", "completed", "failed"]);

export function parseUninstallResult(stdout: string): UninstallResult {
  const doc = parseJson(stdout);
  if (!isObject(doc) || doc.schema !== 2) {
    return {
      ok: false,
      error: { code: "unreadable_response", message: "The uninstall command returned an unreadable response.", retryable: false },
      osRemoval: { state: "none", detail: "" },
      remaining: [],
      preserved: [],
    };
  }
  const removal = isObject(doc.os_removal) ? doc.os_removal : {};
  return {
    ok: doc.ok === true,
    error: readError(doc.error),
    osRemoval: {
      state: kRemovalStates.has(String(removal.state)) ? (removal.state as UninstallResult["osRemoval"]["state"]) : "none",
      detail: textOr(removal.detail),
    },
    remaining: texts(doc.remaining),
    preserved: texts(doc.preserved),
  };
}

export function failureSummary(result: UninstallResult): { message: string; details: string[] } {
  let message = cleanUninstallMessage(
    result.error?.message ||
      (result.osRemoval.state === "failed" ? result.osRemoval.detail : "") ||
      "Quillmesh could not finish removing its local content",
  );
  if (message === "") message = "Quillmesh could not finish removing its local content";
  message = asSentence(message);
  const source =
    result.remaining.length > 0 ? result.remaining : result.preserved.filter((text) => text.startsWith("kept "));
  const details: string[] = [];
  for (const text of source.map(cleanUninstallMessage)) if (text !== "" && !details.includes(text)) details.push(text);
  return { message, details };
}

const kDefaultRemovals = [
  "The Quillmesh application",
  "The quillmesh terminal command",
  "Coding-tool setup: MCP entries, managed guidance, the built-in skill, workspace commands, and session hooks",
  "Sign-in credentials on this computer",
  "Local environments, history, telemetry data, preferences, and caches",
  "Update schedules",
  "Launch-at-login entries",
];
const kDefaultKept = [
  "Your documents, workspaces, and account on the server",
  "Unrelated entries in shared coding-tool and shell configuration files",
  "The coding tools themselves and their unrelated configuration",
];

export interface PlanView {
  headline: { label: string; detail: string }[];
  more: { label: string; detail: string }[];
  kept: string[];
  blocked: { label: string; nextAction: string }[];
}

export function planView(plan: UninstallPlan | null): PlanView {
  const blocked: PlanView["blocked"] = (plan?.inventory ?? [])
    .filter((item) => item.classification === "blocked")
    .map((item) => ({ label: item.label || item.target, nextAction: item.next_action }));
  // A plan that cannot be confirmed lists nothing it would do, so the panel
  // says what an uninstall removes and keeps in general; its blockers stay.
  if (!isUsablePlan(plan)) {
    const removals = kDefaultRemovals.map((label) => ({ label, detail: "" }));
    return { headline: removals.slice(0, 2), more: removals.slice(2), kept: kDefaultKept, blocked };
  }
  const removals: { label: string; detail: string }[] = [];
  for (const kind of ["os_owner_removable", "cli_removable", "native_removable"]) {
    for (const item of plan.inventory.filter((entry) => entry.classification === kind)) {
      const row = item.label !== "" ? { label: item.label, detail: item.path } : { label: item.target, detail: "" };
      if (!removals.some((seen) => seen.label === row.label && seen.detail === row.detail)) removals.push(row);
    }
  }
  const kept = plan.inventory.filter((item) => item.classification === "unrelated").map((item) => item.label || item.target);
  return { headline: removals.slice(0, 2), more: removals.slice(2), kept, blocked };
}

export function supportReport(identity: { version: string; channel: string } | null, phase: string, cliKnown: boolean): string {
  const version = identity && /^\d{1,5}\.\d{1,5}\.\d{1,5}$/.test(identity.version) ? identity.version : "unknown";
  const channel = identity && (identity.channel === "production" || identity.channel === "staging") ? identity.channel : "unknown";
  const kinds = ["idle", "ready", "checking", "applying", "disconnected", "error"];
  return [
    "Quillmesh content-free support report (schema 1)",
    `App version: ${version}`,
    `Build channel: ${channel}`,
    `Tray state: ${kinds.includes(phase) ? phase : "unknown"}`,
    `CLI version available: ${cliKnown ? "yes" : "no"}`,
    "Raw logs, document content, identities, paths, and credentials are excluded.",
  ].join("\n");
}
