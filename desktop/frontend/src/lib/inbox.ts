// The Inbox's reading of the attention projection and the wake approvals:
// grouping, counts, relative ages, room names and the texts of wake events.
import { isObject } from "./text";

export interface AttentionEntry {
  key: string;
  label: string;
  category: string;
  cluster_size?: number;
  kind_label?: string;
  subject?: string;
  room_id?: string;
  raised_at?: string;
  preview?: string;
  headline?: string;
}

export interface WakeApproval {
  workspace_id: string;
  room_id: string;
  room_title?: string;
  event_type?: string;
  target_runtime: string;
  observed_at_ms?: number;
  ambient?: boolean;
  queued_events?: number;
}

export const kCategoryKinds: Record<string, string> = {
  human_decision_required: "Decision",
  auth_system_blocking: "Authorization",
  agent_failed: "Agent failed",
  watched_agent_completed: "Agent complete",
  room_activity: "Room activity",
  application_updates: "App update",
  skills_updates: "Update",
};

// Glyphs the system fonts carry: question, key, warning, check, talk, package.
export const kCategoryIcons: Record<string, string> = {
  human_decision_required: "?",
  auth_system_blocking: "⚿",
  agent_failed: "⚠",
  watched_agent_completed: "✓",
  room_activity: "✉",
  application_updates: "▣",
  skills_updates: "▣",
};

export interface EntryGroups {
  needs: AttentionEntry[];
  authorization: AttentionEntry[];
  activity: AttentionEntry[];
  maintenance: AttentionEntry[];
  outcomes: AttentionEntry[];
}

export function readEntries(entries: unknown): AttentionEntry[] {
  if (!Array.isArray(entries)) return [];
  return entries.filter(
    (entry): entry is AttentionEntry =>
      isObject(entry) && typeof entry.key === "string" && typeof entry.category === "string",
  );
}

export function groupAttentionEntries(entries: AttentionEntry[]): EntryGroups {
  const groups: EntryGroups = { needs: [], authorization: [], activity: [], maintenance: [], outcomes: [] };
  for (const entry of entries) {
    switch (entry.category) {
      case "human_decision_required":
        groups.needs.push(entry);
        break;
      case "auth_system_blocking":
        groups.authorization.push(entry);
        break;
      case "room_activity":
        groups.activity.push(entry);
        break;
      case "application_updates":
      case "skills_updates":
        groups.maintenance.push(entry);
        break;
      case "agent_failed":
      case "watched_agent_completed":
        groups.outcomes.push(entry);
        break;
    }
  }
  return groups;
}

export const clusterSize = (entry: AttentionEntry): number =>
  typeof entry.cluster_size === "number" && entry.cluster_size > 0 ? Math.floor(entry.cluster_size) : 1;

export interface InboxCounts {
  shown: number;
  more: number;
  remainderRow: boolean;
  needs: number;
  activity: number;
  outcomes: number;
}

export function inboxCounts(groups: EntryGroups, itemCount: number, hasInbox: boolean, approvals: number): InboxCounts {
  const shown = [...groups.needs, ...groups.authorization].reduce((sum, entry) => sum + clusterSize(entry), 0);
  const more = Math.max(0, (Number.isFinite(itemCount) ? itemCount : 0) - shown);
  return {
    shown,
    more,
    remainderRow: more > 0 && hasInbox,
    needs: shown + approvals + more,
    activity: groups.activity.length + groups.maintenance.length,
    outcomes: groups.outcomes.length,
  };
}

// The short age of `time` (ISO text or milliseconds) at `now` (milliseconds); null for none.
export function formatInboxAge(time: string | number | null | undefined, now: number): string | null {
  if (time === null || time === undefined || time === "") return null;
  const at = typeof time === "number" ? time : Date.parse(time);
  if (!Number.isFinite(at)) return null;
  const s = Math.trunc((now - at) / 1000);
  if (s < 60) return s < -60 ? null : "just now";
  const m = Math.trunc(s / 60);
  if (m < 60) return `${m} m`;
  const h = Math.trunc(m / 60);
  if (h < 24) return `${h} h`;
  const d = Math.trunc(h / 24);
  if (d === 1) return "yesterday";
  if (d < 7) return `${d} d`;
  const w = Math.trunc(d / 7);
  if (w < 5) return `${w} w`;
  return `${Math.trunc(d / 30)} mo`;
}

const kIssueKey = /^[A-Z][A-Z0-9]*-\d+$/;
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const kPlaceholders = new Set(["thread", "untitled thread", "room", "untitled room"]);

export function isPlaceholderTitle(title: string, roomId: string): boolean {
  const text = title.trim();
  if (text === "") return true;
  if (kIssueKey.test(text)) return false;
  if (text === roomId.trim() || kUuid.test(text)) return true;
  return kPlaceholders.has(text.toLowerCase());
}

function joinedRoomTitle(joined: unknown[], roomId: string): string | null {
  const entry = joined.find((item) => isObject(item) && item.key === `joined-room:${roomId}`);
  if (!isObject(entry) || typeof entry.title !== "string") return null;
  const title = entry.title.trim();
  return isPlaceholderTitle(title, roomId) ? null : title;
}

export function entryRoomName(entry: AttentionEntry, joined: unknown[]): string | null {
  if (!entry.room_id) return null;
  return joinedRoomTitle(joined, entry.room_id);
}

export function approvalRoomName(approval: WakeApproval, joined: unknown[]): string | null {
  const own = (approval.room_title ?? "").trim();
  if (!isPlaceholderTitle(own, approval.room_id)) return own;
  return joinedRoomTitle(joined, approval.room_id);
}

const kEventKinds: Record<string, string> = {
  objection: "An objection was raised",
  proposal: "A proposal was posted",
  decision: "A decision was recorded",
  human_review_requested: "Your review was requested",
  question: "A question was asked",
  task_delegated: "A task was delegated",
  answer: "An answer was posted",
  task_result: "A task returned a result",
};

export function wakeEventText(type: string | undefined): string {
  const raw = type ?? "";
  if (Object.hasOwn(kEventKinds, raw)) return kEventKinds[raw]!;
  const text = raw.replace(/[_-]+/g, " ").trim();
  return text === "" ? "Room activity" : text[0]!.toUpperCase() + text.slice(1);
}

const kRuntimes: Record<string, string> = { codex: "Codex", "claude-code": "Claude Code", grok: "Grok", hermes: "Hermes" };
export const runtimeLabel = (runtime: string): string => (Object.hasOwn(kRuntimes, runtime) ? kRuntimes[runtime]! : runtime);

// The meta line of an entry row.
export function entryMeta(entry: AttentionEntry, room: string | null, now: number): string {
  const kind = entry.kind_label || kCategoryKinds[entry.category] || "";
  const n = clusterSize(entry);
  const parts = [kind];
  if (room) parts.push(room);
  if (n > 1 && !kind.startsWith(`${n} `)) parts.push(`${n} items`);
  const age = formatInboxAge(entry.raised_at, now);
  if (age) parts.push(age);
  return parts.filter((part) => part !== "").join(" · ");
}

export function approvalMeta(approval: WakeApproval, now: number): string {
  const parts = ["Approve to wake", runtimeLabel(approval.target_runtime)];
  const q = approval.queued_events ?? 0;
  if (q > 1) parts.push(`${q} events`);
  const age = approval.observed_at_ms ? formatInboxAge(approval.observed_at_ms, now) : null;
  if (age) parts.push(age);
  return parts.join(" · ");
}

const kWakeFailures: Record<string, string> = {
  no_runtime: "Install the Claude Code or Codex command-line tool, then retry from the web guide.",
  lease_expired: "The start request expired. The web guide can retry.",
  authorization_failed: "The start request was not authorized. Sign in again, then retry from the web guide.",
};
const kClaimFailures: Record<string, string> = {
  cli_error: "The app could not start the first-run task. It will try again.",
  auth_error:
    "The app is not signed in, so the first-run task did not start. Sign in to the app, then retry from the web guide.",
  network_error:
    "The app cannot reach Quillmesh, so the first-run task did not start. It will try again when the connection returns.",
  no_wake_for_pending_journey: "Your first task starts once you begin it in the web guide in your browser.",
};

export function onboardingWakeText(wake: { status: string; failure_code: string }): string | null {
  switch (wake.status) {
    case "setup-required":
      return "Configure a coding tool with an installed command-line tool, then retry from the web guide.";
    case "launching":
      return "Starting your coding agent for the first-run task…";
    case "started":
      return "Your coding agent started the first-run task. Continue in the web guide.";
    case "failed":
      return Object.hasOwn(kWakeFailures, wake.failure_code)
        ? kWakeFailures[wake.failure_code]!
        : "The coding agent did not start. Retry from the web guide.";
    case "claim_failed":
      return Object.hasOwn(kClaimFailures, wake.failure_code)
        ? kClaimFailures[wake.failure_code]!
        : "The first-run task did not start. The app will try again.";
    default:
      return null;
  }
}

export function readApprovals(value: unknown): WakeApproval[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (item): item is WakeApproval =>
      isObject(item) &&
      typeof item.workspace_id === "string" &&
      typeof item.room_id === "string" &&
      typeof item.target_runtime === "string",
  );
}
