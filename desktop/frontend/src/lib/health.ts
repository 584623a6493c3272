// The installation's health, judged from the window's state: one row per
// part of the installation, and the issues the General settings list.
import type { TrayViewState } from "../state/store";

export type HealthTone = "healthy" | "warning" | "error" | "checking" | "muted";
export interface HealthRow {
  title: string;
  state: string;
  tone: HealthTone;
  detail: string;
}
export interface HealthIssue {
  title: string;
  detail: string;
  tone: "warning" | "error";
}

function homeRow(s: TrayViewState): HealthRow {
  const h = s.environmentHealth;
  const row = (state: string, tone: HealthTone, detail: string) => ({ title: "Home directory", state, tone, detail });
  if (!h) return row("Checking", "checking", "The tray has not reported which home directory its reads use.");
  if (h.broken) {
    return row(
      "Unresolved",
      "error",
      "This tray process has no usable home directory, so every local read is blind. Quit the tray and start it from Applications or the launcher.",
    );
  }
  if (h.repaired) {
    return row("Repaired", "warning", `The tray started without a usable home directory and resolved ${h.home} from the account record.`);
  }
  return row("Healthy", "healthy", h.home);
}

function cliRow(s: TrayViewState): HealthRow {
  const v = s.bridgeVersion;
  if (v.known) {
    const detail = [v.version, v.build ? `build ${v.build}` : "", v.source].filter((part) => part !== "").join(" · ");
    return { title: "CLI / devkit", state: "Installed", tone: "healthy", detail };
  }
  return { title: "CLI / devkit", state: "Unavailable", tone: "error", detail: v.error };
}

function hostAndPath(url: string): string {
  try {
    const parsed = new URL(url);
    return parsed.host + parsed.pathname;
  } catch {
    return url;
  }
}

function authRow(s: TrayViewState): HealthRow {
  const row = (state: string, tone: HealthTone, detail: string) => ({ title: "Auth / environment", state, tone, detail });
  const env = s.environment;
  if (!env) return row("Unavailable", "error", s.environmentError || "The connection status is still loading.");
  if (env.drift || s.environmentError) {
    return row(
      "Out of sync",
      "error",
      s.environmentError ||
        "Some of your coding tools are connected to the wrong address. Fix reconnects them — nothing else changes.",
    );
  }
  if (env.oauthSession.state === "expired") {
    return row(
      "Session expired",
      "warning",
      env.oauthSession.refreshable
        ? "Your sign-in expired. Checking again can refresh it, or sign in again."
        : "Your sign-in expired. Sign in again to reconnect.",
    );
  }
  if (s.phase.kind === "disconnected") return row("Not connected", "warning", s.phase.reason);
  if (s.familyRevocation === "pending") {
    return row("Revocation pending", "warning", "This computer is revoking its tool credentials. The tray retries until the revocation completes.");
  }
  return row("Healthy", "healthy", `${env.active ?? ""} · ${hostAndPath(env.expectedUrl)}`);
}

function roomsRow(s: TrayViewState): HealthRow {
  const rooms = s.joinedRooms;
  if (rooms.stale) return { title: "Rooms", state: "Stale", tone: "warning", detail: rooms.status_label || "The last joined-room snapshot is being retained." };
  if (rooms.status_label) {
    return { title: "Rooms", state: rooms.total_count > 0 ? "Live" : "Quiet and healthy", tone: "healthy", detail: rooms.status_label };
  }
  return { title: "Rooms", state: "Checking", tone: "checking", detail: "No joined-room read has completed yet." };
}

function inboxRow(s: TrayViewState): HealthRow {
  const label = s.attention.status_label || "Checking needs-you and room activity…";
  const row = (state: string, tone: HealthTone) => ({ title: "Inbox / attention", state, tone, detail: label });
  if (/stale|unavailable|not connected|failed|could not/i.test(label)) return row("Stale or unavailable", "warning");
  if (/checking/i.test(label)) return row("Checking", "checking");
  if ((s.attention.item_count || 0) > 0) return row("Needs review", "warning");
  return row("Quiet and healthy", "healthy");
}

function notificationsRow(s: TrayViewState): HealthRow {
  const a = s.attention;
  const delivery = String(a.notification_delivery_state ?? "");
  const row = (state: string, tone: HealthTone, detail: string) => ({ title: "Notifications", state, tone, detail });
  if (a.notifications_authorized === false || a.notifications_blocked_label || /daemon|unavailable|denied|blocked|failed|action/i.test(delivery)) {
    return row("Needs platform attention", "warning", a.notifications_blocked_label || String(a.notification_delivery_label ?? ""));
  }
  if (a.notifications_enabled && a.quiet_hours_active === true) return row("Quiet hours active", "healthy", String(a.quiet_hours_explanation ?? ""));
  if (a.notifications_enabled) return row("Healthy", "healthy", String(a.notification_delivery_label ?? ""));
  return row("Quiet by preference", "muted", "Notifications are disabled; attention rows remain available in the tray.");
}

export function healthRows(s: TrayViewState): HealthRow[] {
  return [
    homeRow(s),
    cliRow(s),
    { title: "Renderer", state: "Available", tone: "healthy", detail: "This window is rendering. Native tray recovery remains available if it fails." },
    authRow(s),
    roomsRow(s),
    inboxRow(s),
    notificationsRow(s),
    s.launchAtLogin
      ? { title: "Launch at login", state: "Enabled", tone: "healthy", detail: "The tray is configured to start with the user session." }
      : { title: "Launch at login", state: "Disabled", tone: "muted", detail: "The tray will start when opened manually." },
  ];
}

const kRenamed: Record<string, string> = {
  "CLI / devkit": "Command line tool",
  "Auth / environment": "Connection",
  "Inbox / attention": "Inbox",
};

const kConnectionClients: [string, string, string][] = [
  ["codex", "Codex", "Codex"],
  ["claude", "Claude Code", "Claude Code"],
  ["grok", "Grok", "Grok Build"],
];

const originOf = (url: string): string => {
  try {
    return new URL(url).origin;
  } catch {
    return "";
  }
};

// The tools whose managed entries point elsewhere than the active environment.
export function connectionIssues(s: TrayViewState): HealthIssue[] {
  const env = s.environment;
  if (!env) return [];
  const expected = originOf(env.expectedUrl);
  const surfaces = env.surfaces as Record<string, string>;
  const issues: HealthIssue[] = [];
  for (const [key, title, owner] of kConnectionClients) {
    const surface = surfaces[key] ?? "<missing>";
    if (surface === "<missing>" || surface === "") continue;
    const guidance = surfaces[`${key}_guidance`] ?? "<missing>";
    const wrong = (value: string) => expected === "" || (value !== "<missing>" && value !== "" && originOf(value) !== expected);
    if (wrong(surface) || wrong(guidance)) {
      issues.push({
        title,
        tone: "error",
        detail: `${owner} is connected to the wrong address. Fix reconnects it; your sign-in inside ${owner} stays as it is.`,
      });
    }
  }
  return issues;
}

const kWakeAudit: Record<string, string> = {
  invalid: "The wake audit file is damaged or uses an unsupported format.",
  unreadable: "The wake audit file cannot be read.",
  unavailable: "Wake history is unavailable because the tray state directory is not configured.",
};

export function healthIssues(s: TrayViewState): HealthIssue[] {
  const issues: HealthIssue[] = [];
  for (const row of healthRows(s)) {
    if (row.tone !== "warning" && row.tone !== "error") continue;
    if (row.title === "Auth / environment" && !s.environment && !s.environmentError) continue;
    if (row.title === "Inbox / attention" && row.state === "Needs review") continue;
    issues.push({ title: kRenamed[row.title] ?? row.title, detail: row.detail, tone: row.tone });
  }
  issues.push(...connectionIssues(s));
  const audit = String(s.wakeRuntimes.audit_status ?? "");
  if (Object.hasOwn(kWakeAudit, audit)) issues.push({ title: "Wake history", detail: kWakeAudit[audit]!, tone: "error" });
  return issues;
}
