// Settings parts beside the main groups: the blocked-permission row, the
// test notification, the "Missed a notification?" card, the agent automation
// callouts and switch, and the update switches and callouts.
import { invokeTrayCommand } from "../lib/commands";
import { failedComponentsText } from "../lib/messages";
import { updateRelationship } from "../lib/parsers";
import { kNotificationCategories, updateFailureText } from "../lib/settings";
import { asSentence, isObject } from "../lib/text";
import { codingTools, configuredTools } from "../state/codingTools";
import {
  clearNotificationHistory,
  openNotificationSettings,
  sendTestNotification,
  setWakeAutoForward,
  toggleApplicationUpdates,
  toggleSkillsAutoupdate,
} from "../state/settings";
import type { TrayViewState } from "../state/store";
import { Alert, Button, cn } from "./primitives";
import { Row, Toggle } from "./settingsParts";

const kBlockedStates = ["os_denied", "daemon_unavailable", "submission_rejected"];

// No notification service answers, as the tray's first probe or its last
// delivery found.
const serviceMissing = (state: TrayViewState): boolean =>
  state.attention.notification_service_missing === true ||
  state.attention.notification_delivery_state === "daemon_unavailable";

export const notificationsBlocked = (state: TrayViewState): boolean =>
  state.attention.notifications_authorized === false ||
  serviceMissing(state) ||
  kBlockedStates.includes(String(state.attention.notification_delivery_state ?? ""));

const categoryLabel = (key: unknown): string =>
  kNotificationCategories.find(([category]) => category === key)?.[1] ?? String(key ?? "");

export function BlockedPermissionRow({ state }: { state: TrayViewState }) {
  if (!notificationsBlocked(state)) return null;
  const label = state.attention.notifications_blocked_label;
  // No notification service on the session bus is not a permission: no system
  // setting would change it, so the row says what is missing and offers none.
  if (serviceMissing(state)) {
    return (
      <Row
        title="No notification service is running"
        sub="This desktop has no notification service, so alerts stay in the Inbox and the tray menu until one runs."
      />
    );
  }
  return (
    <Row title={typeof label === "string" && label !== "" ? label : "Notifications are blocked"} sub="The app can't notify you until you allow it in System Settings.">
      <Button size="sm" variant="outline" onClick={() => void openNotificationSettings()}>
        Open System Settings
      </Button>
    </Row>
  );
}

export function SendTestRow({ state }: { state: TrayViewState }) {
  return (
    <Row title="Send a test notification" sub="Confirms delivery end to end.">
      <Button size="sm" variant="outline" disabled={state.notificationTest === "sending"} onClick={() => void sendTestNotification()}>
        Send test
      </Button>
    </Row>
  );
}

// Seconds since the epoch as the locale's medium date and short time in `zone`.
export function formatDeliveryTime(seconds: number, zone: string): string {
  const date = new Date(seconds * 1000);
  try {
    return date.toLocaleString(undefined, {
      dateStyle: "medium",
      timeStyle: "short",
      ...(zone && zone !== "system" ? { timeZone: zone } : {}),
    });
  } catch {
    return date.toLocaleString();
  }
}

// How long ago `seconds` was, from `nowMs`.
export function relativeAge(seconds: number, nowMs: number, zone: string): string {
  const age = nowMs / 1000 - seconds;
  if (age < 60) return "just now";
  if (age < 3600) return `${Math.floor(age / 60)}m ago`;
  if (age < 86400) return `${Math.floor(age / 3600)}h ago`;
  if (age < 172800) return "yesterday";
  return formatDeliveryTime(seconds, zone);
}

export function historyTone(entry: Record<string, unknown>): "ok" | "bad" | "muted" | "warn" {
  if (entry.status === "delivered") return "ok";
  if (entry.status === "failed") return "bad";
  if (entry.status === "pending") return "muted";
  if (entry.reason === "os_permission_denied") return "bad";
  if (entry.reason === "preference_off") return "muted";
  return "warn";
}

const kDotTones = { ok: "bg-ok", bad: "bg-bad", muted: "bg-muted", warn: "bg-warn" };

export function MissedNotifications({ state }: { state: TrayViewState }) {
  const attention = state.attention;
  const prefs = isObject(attention.notification_preferences) ? attention.notification_preferences : {};
  const quiet = isObject(prefs.quiet_hours) ? prefs.quiet_hours : {};
  const zone = typeof quiet.timezone === "string" ? quiet.timezone : "system";
  const on = attention.notifications_enabled === true;
  const tone = notificationsBlocked(state) ? "bad" : !on ? "muted" : attention.quiet_hours_active === true ? "warn" : "ok";
  const next = typeof attention.quiet_hours_next_delivery_at === "number" ? attention.quiet_hours_next_delivery_at : null;
  const diagnostics = (Array.isArray(attention.notification_diagnostics) ? attention.notification_diagnostics : []).slice(0, 3);
  const history = (Array.isArray(attention.notification_history) ? attention.notification_history : []).slice(0, 8);
  const now = Date.now();
  return (
    <details className="rounded-xl border border-line bg-surface px-3 py-2 text-sm">
      <summary className="cursor-pointer font-medium">Missed a notification?</summary>
      <div className="mt-2 flex flex-col gap-2">
        <p className="flex items-center gap-2">
          <span aria-hidden className={cn("h-2 w-2 shrink-0 rounded-full", kDotTones[tone])} />
          <span>
            {String(attention.notification_delivery_label ?? "")}
            {next !== null && ` Next delivery after ${formatDeliveryTime(next, zone)}.`}
          </span>
        </p>
        {diagnostics.map((raw, index) => {
          const entry = isObject(raw) ? raw : {};
          return (
            <p key={index} className="text-xs text-muted">
              <span className="font-medium text-ink">{categoryLabel(entry.category)}</span>
              {entry.reason_label ? `: ${String(entry.reason_label)}` : ""}
              {typeof entry.next_delivery_at === "number" && ` — resumes after ${formatDeliveryTime(entry.next_delivery_at, zone)}`}
            </p>
          );
        })}
        <div className="flex items-center justify-between">
          <h4 className="text-xs font-semibold uppercase tracking-wide text-muted">Recent</h4>
          <Button size="sm" variant="ghost" disabled={state.notificationSettingsBusy || history.length === 0} onClick={() => void clearNotificationHistory()}>
            Clear history
          </Button>
        </div>
        {history.length === 0 ? (
          <p className="text-xs text-muted">Nothing has needed a notification yet.</p>
        ) : (
          <ul className="flex flex-col gap-1">
            {history.map((raw, index) => {
              const entry = isObject(raw) ? raw : {};
              const at = typeof entry.at === "number" ? entry.at : 0;
              const detail =
                entry.status === "delivered"
                  ? String(entry.destination_label ?? "")
                  : String(entry.reason_label || entry.destination_label || "");
              return (
                <li key={index} className="flex items-center gap-2 text-xs">
                  <span className="inline-flex items-center gap-1 rounded-full border border-line px-2 py-0.5">
                    <span aria-hidden className={cn("h-1.5 w-1.5 rounded-full", kDotTones[historyTone(entry)])} />
                    {String(entry.status_label ?? "")}
                  </span>
                  <span className="font-medium">{categoryLabel(entry.category)}</span>
                  <span className="flex-1 text-muted">{detail}</span>
                  <time title={formatDeliveryTime(at, zone)} className="text-muted">
                    {relativeAge(at, now, zone)}
                  </time>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </details>
  );
}

// Automation needs a command-line tool: some tool is configured and none of
// the configured ones has its command-line program.
export function automationNeedsCli(): boolean {
  const status = codingTools().status;
  if (!status) return false;
  const configured = configuredTools(status);
  return (
    configured.length > 0 &&
    configured.every((tool) => status.tools.find((entry) => entry.tool === tool)?.cliAvailable === false)
  );
}

const cleanText = (value: unknown): string =>
  String(value ?? "")
    // eslint-disable-next-line no-control-regex
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 256);

const kRunsCommand = "quillmesh agent wake runs";

export function AutomationCallouts({ state }: { state: TrayViewState }) {
  const needsCli = automationNeedsCli();
  const snapshot = state.wakeRuntimes as unknown;
  const runtimes = isObject(snapshot) && Array.isArray(snapshot.runtimes) ? snapshot.runtimes : [];
  const audit = isObject(snapshot) ? snapshot.audit_status : undefined;
  const open = (tool: string) => void invokeTrayCommand("tray_open_install_guide", { tool }).catch(() => undefined);
  let auditError = "";
  if (!isObject(snapshot)) auditError = "Wake history is unavailable.";
  else if (audit === "invalid") auditError = "The wake audit file is damaged or uses an unsupported format.";
  else if (audit === "unreadable") auditError = "The wake audit file cannot be read.";
  else if (audit !== "available" && audit !== "missing" && audit !== undefined) auditError = "Wake history is unavailable.";
  return (
    <>
      {needsCli && (
        <Alert tone="warn" role="status">
          <span className="flex-1">Agent automation needs a command-line tool. Install one, then come back here.</span>
          <Button size="sm" variant="link" onClick={() => open("claude")}>
            Install Claude Code
          </Button>
          <Button size="sm" variant="link" onClick={() => open("codex")}>
            Install Codex
          </Button>
        </Alert>
      )}
      {runtimes.map((raw, index) => {
        const runtime = isObject(raw) ? raw : {};
        const label = cleanText(runtime.runtime_label);
        const program = cleanText(runtime.missing_program);
        if (runtime.enabled !== true || runtime.launchable !== false || !label || !program) return null;
        return (
          <Alert key={index} tone="bad" role="alert">
            Runtime {label} cannot start because program {program} is unavailable. Make the program available or update the
            runtime command.
          </Alert>
        );
      })}
      {auditError !== "" && (
        <Alert tone="bad" role="alert">
          {auditError} Run <code className="font-mono">{kRunsCommand}</code> for the exact file and error.
        </Alert>
      )}
      {audit === "missing" && (
        <p className="text-xs text-muted">No agent has been woken on this computer yet. Wake decisions show here once one is.</p>
      )}
    </>
  );
}

export function WakeAutoRow({ state }: { state: TrayViewState }) {
  return (
    <Row
      title="Wake agents automatically"
      htmlFor="wake-auto"
      sub="When a conversation needs an agent, start it without asking you first. The limits below still apply."
    >
      <Toggle id="wake-auto" checked={state.wakeAutoForward} disabled={automationNeedsCli()} onChange={(on) => void setWakeAutoForward(on)} />
    </Row>
  );
}

export function UpdateFailureCallout({ state }: { state: TrayViewState }) {
  const app = state.trayApp;
  const failure = app.checking || app.applying ? null : updateFailureText(app.health);
  if (!failure) return null;
  return (
    <Alert tone="bad" role="alert">
      {[failure, app.diagnostic, "Try again. If the problem continues, run troubleshooting below."]
        .filter(Boolean)
        .map(asSentence)
        .join(" ")}
    </Alert>
  );
}

export function UpdateSwitches({ state }: { state: TrayViewState }) {
  const app = state.trayApp;
  const run = state.autoupdate;
  const last = run.last_outcome ? `Last scheduled run: ${run.last_outcome}.` : "No scheduled run recorded yet.";
  return (
    <>
      {app.automaticApplySettingVisible && (
        <Row title="Install application updates automatically" htmlFor="auto-update" sub="Quillmesh installs a verified update when no agent work is active.">
          <Toggle id="auto-update" checked={app.applicationUpdatesEnabled} disabled={state.operation !== null} onChange={() => void toggleApplicationUpdates()} />
        </Row>
      )}
      <Row title="Keep skills up to date" htmlFor="auto-apply" sub={`On a schedule (${run.interval || "30m"}). ${last}`}>
        <Toggle id="auto-apply" checked={run.enabled} disabled={state.operation !== null} onChange={() => void toggleSkillsAutoupdate()} />
      </Row>
    </>
  );
}

export function FailedComponentsCallout({ state }: { state: TrayViewState }) {
  if (!(state.autoupdate.last_failed > 0)) return null;
  return (
    <Alert tone="warn" role="status">
      The last update run had {failedComponentsText(state.autoupdate.last_failed)}.
    </Alert>
  );
}

// The "Quillmesh Desktop" row's second line after the version and owner: the
// update status and the last check.
export function desktopUpdateParts(state: TrayViewState): [string, string] {
  const app = state.trayApp;
  const relationship = updateRelationship(app);
  const failure = app.checking || app.applying ? null : updateFailureText(app.health);
  const status = app.applying
    ? "Applying update"
    : app.checking
      ? "Checking for updates"
      : failure
        ? failure
        : relationship === "restart-required"
          ? `Installed ${app.installedVersion || "new version"} · Restart required`
          : relationship === "up-to-date"
            ? "Up to date"
            : relationship === "update-available"
              ? `Latest ${app.latestVersion || "version available"}`
              : "Update status unavailable";
  const parsed = Date.parse(app.checkedAt);
  const at = Number.isFinite(parsed) && parsed > 0 ? parsed : 0;
  const stale = app.freshness === "stale";
  const time = at > 0 ? new Date(at).toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" }) : "";
  const last = at <= 0 ? (stale ? "last check failed" : "not checked yet") : stale ? `last check failed · showing ${time}` : `checked ${time}`;
  return [status, last];
}
