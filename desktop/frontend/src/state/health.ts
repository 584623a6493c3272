// The installation's health, judged from the window's state: one row per
// part of the installation, and the issues the General settings list.
import type { TrayViewState } from "./store";
import { updateRelationship } from "../lib/parsers";
import { kToolNames, type SetupStatus } from "../lib/setup";

// What an issue's button does; the screen maps each to its action.
export type HealthActionId = "install-cli" | "preview-repair" | "apply-repair" | "sign-in" | "fix" | "open-notification-settings";
export interface HealthAction {
  id: HealthActionId;
  label: string;
  destructive: boolean;
}

export type HealthTone = "healthy" | "warning" | "error" | "checking" | "muted";
export interface HealthRow {
  title: string;
  state: string;
  tone: HealthTone;
  detail: string;
  action?: HealthAction;
}
export interface HealthIssue {
  title: string;
  detail: string;
  tone: "warning" | "error";
  action?: HealthAction;
}

const kFix: HealthAction = { id: "fix", label: "Fix", destructive: true };

const repairableProfile = (s: TrayViewState) => s.environment?.active === "production" || s.environment?.active === "staging";

// The running version: the projection's, the identity's, the installed one.
export function runningVersion(s: TrayViewState): string {
  return s.trayApp.runningVersion || s.trayIdentity?.version || s.trayApp.installedVersion || "version unknown";
}

type PackageStatus = "unknown" | "unreadable" | "not-installed" | "installed";

export function packageStatus(s: TrayViewState): PackageStatus {
  const app = s.trayApp;
  if (!app.known) return "unknown";
  if (app.provenance === "unreadable") return "unreadable";
  if (app.provenance === "missing") return "not-installed";
  if (app.installed) return "installed";
  if (app.provenance === "unknown" && !app.version) return "unknown";
  return "not-installed";
}

function packageRow(s: TrayViewState): HealthRow {
  const app = s.trayApp;
  const row = (state: string, tone: HealthTone, detail: string): HealthRow => ({ title: "Tray package", state, tone, detail });
  let result: HealthRow;
  switch (packageStatus(s)) {
    case "unknown":
      result = row("Status unavailable", "warning", `The local tray package identity could not be read. This app is running ${runningVersion(s)}.`);
      break;
    case "unreadable":
      result = row(
        "Install record not found",
        "warning",
        `This app is running ${runningVersion(s)}, but its install record is missing or unreadable. Launcher repair can rewrite it.`,
      );
      break;
    case "not-installed":
      result = row("Not installed", "error", "Install the managed tray package before using launcher repair.");
      break;
    default: {
      const health = app.health || "ok";
      const healthy = /^(ok|healthy|installed|ready)$/i.test(health);
      const detail = [
        app.installedVersion ? `v${app.installedVersion}` : "Version unknown",
        app.packagingFormat || app.assetKind || "format unknown",
        app.executable || app.path || "executable path unavailable",
        ...(app.nativeMigrationAvailable ? ["native migration available"] : []),
      ].join(" · ");
      result = row(healthy ? "Healthy" : health || "Needs attention", healthy && !app.repairAvailable ? "healthy" : "warning", detail);
    }
  }
  if (s.operation === null && (app.repairAvailable || app.nativeMigrationAvailable)) {
    result.action =
      s.repair.status === "ready"
        ? { id: "apply-repair", label: "Apply confirmed repair", destructive: true }
        : { id: "preview-repair", label: "Preview repair", destructive: false };
  }
  return result;
}

function updateChannelRow(s: TrayViewState): HealthRow {
  const app = s.trayApp;
  const channel = (app.known && app.channel) || s.trayIdentity?.channel || "unknown";
  const relationship = updateRelationship(app);
  const row = (state: string, tone: HealthTone, detail: string): HealthRow => ({ title: "Update channel", state, tone, detail });
  if (relationship === "restart-required") {
    return row("Restart required", "warning", `${channel} · Running ${runningVersion(s)} · Installed ${app.installedVersion || "new version"}`);
  }
  if (app.health === "apply-failed" || app.health === "check-failed") {
    return row("Update check needs attention", "warning", `${channel} · ${app.diagnostic || "The last application update operation failed."}`);
  }
  if (relationship === "unavailable") return row("Update status unavailable", "warning", `${channel} · The app could not check for updates.`);
  return row(
    app.applicationUpdatesEnabled ? "Automatic" : "Notify only",
    "healthy",
    `${channel} · ${
      relationship === "update-available"
        ? `Latest ${app.latestVersion || "version available"}`
        : "Running and installed versions match the current release"
    }`,
  );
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
  const row: HealthRow = { title: "CLI / devkit", state: "Unavailable", tone: "error", detail: v.error };
  // Offered only when the tray can verify the download with a pinned key.
  if (s.operation === null && s.cliInstallKeyPinned === true) {
    row.action = { id: "install-cli", label: "Install CLI", destructive: false };
  }
  return row;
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
  const row = authState(s);
  if (s.operation !== null || !s.environment) return row;
  if (s.environment.drift && repairableProfile(s)) row.action = kFix;
  else if (row.state === "Not connected" || row.state === "Session expired") {
    row.action = { id: "sign-in", label: "Sign in again", destructive: false };
  }
  return row;
}

function authState(s: TrayViewState): HealthRow {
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
    const result: HealthRow = row("Needs platform attention", "warning", a.notifications_blocked_label || String(a.notification_delivery_label ?? ""));
    if (a.notifications_authorized === false || a.notifications_blocked_label) {
      result.action = { id: "open-notification-settings", label: "Open settings", destructive: false };
    }
    return result;
  }
  if (a.notifications_enabled && a.quiet_hours_active === true) return row("Quiet hours active", "healthy", String(a.quiet_hours_explanation ?? ""));
  if (a.notifications_enabled) return row("Healthy", "healthy", String(a.notification_delivery_label ?? ""));
  return row("Quiet by preference", "muted", "Notifications are disabled; attention rows remain available in the tray.");
}

export function healthRows(s: TrayViewState): HealthRow[] {
  return [
    homeRow(s),
    cliRow(s),
    packageRow(s),
    { title: "Renderer", state: "Available", tone: "healthy", detail: "This window is rendering. Native tray recovery remains available if it fails." },
    authRow(s),
    roomsRow(s),
    inboxRow(s),
    notificationsRow(s),
    updateChannelRow(s),
    s.launchAtLogin
      ? { title: "Launch at login", state: "Enabled", tone: "healthy", detail: "The tray is configured to start with the user session." }
      : { title: "Launch at login", state: "Disabled", tone: "muted", detail: "The tray will start when opened manually." },
  ];
}

const kRenamed: Record<string, string> = {
  "CLI / devkit": "Command line tool",
  "Tray package": "App install",
  "Update channel": "Updates",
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
        ...(s.operation === null && repairableProfile(s) ? { action: kFix } : {}),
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

// The coding-tool status Settings last read; null until it has been read.
export const setupStatusOf = (s: TrayViewState): SetupStatus | null =>
  ((s.codingTools as { status?: SetupStatus | null }).status ?? null);

// Setup that is not finished, or finished without any coding tool connected:
// Quillmesh then works for no tool, whatever else is healthy.
export function setupIssue(status: SetupStatus | null): HealthIssue | null {
  if (!status) return null;
  const connected = status.tools.some((tool) => tool.state === "configured" || tool.state === "repairable");
  if (!status.completion.complete) {
    return {
      title: "Setup is not finished",
      detail: connected
        ? "Check the coding tools below, then turn on each one you use."
        : "No coding tool is connected to Quillmesh yet. Turn on the tools you use below.",
      tone: "warning",
    };
  }
  if (!connected) {
    return {
      title: "No coding tool is connected",
      detail: "Your coding tools cannot reach your workspace. Turn on the tools you use below.",
      tone: "warning",
    };
  }
  return null;
}

export function healthIssues(s: TrayViewState): HealthIssue[] {
  const issues: HealthIssue[] = [];
  const setup = setupIssue(setupStatusOf(s));
  if (setup) issues.push(setup);
  for (const row of healthRows(s)) {
    if (row.tone !== "warning" && row.tone !== "error") continue;
    if (row.title === "Auth / environment" && !s.environment && !s.environmentError) continue;
    if (row.title === "Inbox / attention" && row.state === "Needs review") continue;
    if (row.title === "Tray package" && !s.trayApp.repairAvailable && !s.trayApp.nativeMigrationAvailable) continue;
    if (row.title === "Update channel" && !(s.autoupdate.last_failed > 0)) continue;
    const issue: HealthIssue = { title: kRenamed[row.title] ?? row.title, detail: row.detail, tone: row.tone };
    if (row.action) issue.action = row.action;
    issues.push(issue);
  }
  issues.push(...connectionIssues(s));
  const audit = String(s.wakeRuntimes.audit_status ?? "");
  if (Object.hasOwn(kWakeAudit, audit)) issues.push({ title: "Wake history", detail: kWakeAudit[audit]!, tone: "error" });
  return issues;
}

export interface Finding {
  title: string;
  detail: string;
}

// What a diagnosis lists: the issues, then the repairable and conflicting
// coding tools and a broken terminal command from the coding-tool status.
export function diagnosisFindings(s: TrayViewState, status: SetupStatus | null): Finding[] {
  const findings: Finding[] = healthIssues(s).map((issue) => ({ title: issue.title, detail: issue.detail }));
  if (!status) return findings;
  for (const tool of status.tools) {
    if (tool.state === "repairable") {
      findings.push({ title: kToolNames[tool.tool], detail: tool.reason || "The managed configuration entry is out of date." });
    } else if (tool.state === "conflict") {
      findings.push({ title: kToolNames[tool.tool], detail: tool.reason || "A conflicting entry blocks the managed configuration." });
    }
  }
  if (status.exposure.broken) {
    findings.push({ title: "Terminal command", detail: status.exposure.detail || "The quillmesh terminal command is not available." });
  }
  return findings;
}

export const findingsText = (findings: Finding[]): string =>
  ["## Findings", "", ...findings.map((finding) => `- ${finding.title}: ${finding.detail}`)].join("\n");

// The status line's summary: the first two details without a final full stop.
export function findingsSummary(findings: Finding[]): string {
  const parts = findings.slice(0, 2).map((finding) => finding.detail.replace(/\.$/, ""));
  return parts.join("; ") + (findings.length > 2 ? "; …" : ".");
}
