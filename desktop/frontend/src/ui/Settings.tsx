// The Settings page: General (startup, theme, account), Notifications
// (categories, quiet hours) and Advanced (agent automation limits, updates,
// repair and uninstall).
import { useRef, useState } from "react";
import { rendererWrite } from "../lib/commands";
import { healthIssues, setupStatusOf } from "../state/health";
import { updateRelationship } from "../lib/parsers";
import {
  RememberedLimit,
  clampLimit,
  formatQuietTime,
  kNotificationCategories,
  kTimeZones,
  parseQuietTime,
  unmanagedLaunchersNote,
  updateButton,
  updateOwner,
  updatesLiveText,
} from "../lib/settings";
import { errorMessage, isObject, outputLines } from "../lib/text";
import { shell } from "../shell/shell";
import { runHealthAction } from "../state/healthActions";
import { pollTrayState } from "../state/poll";
import { changeNotificationPreference, checkApplicationUpdates, runApplicationUpdateAction, setWakeLimits } from "../state/settings";
import { kKeys, readKey, writeKey } from "../state/storage";
import { publishState, state as liveState, type TrayViewState, appendActivity } from "../state/store";
import { previewTrayRepair, redact } from "../state/uninstall";
import { setLaunchAtLogin, toggleAttentionNotifications } from "../state/wizard";
import { Alert, Button, cn } from "./primitives";
import { CodingTools } from "./CodingTools";
import { Group, Row, Toggle } from "./settingsParts";
import { UninstallPanel } from "./UninstallPanel";
import { Troubleshooting } from "./Troubleshooting";
import {
  AutomationCallouts,
  BlockedPermissionRow,
  FailedComponentsCallout,
  MissedNotifications,
  SendTestRow,
  UpdateFailureCallout,
  UpdateSwitches,
  WakeAutoRow,
  automationNeedsCli,
  desktopUpdateParts,
} from "./SettingsExtras";

let signingOut = false;
async function signOut(): Promise<void> {
  if (signingOut || liveState.operation !== null) return;
  signingOut = true;
  appendActivity("$ quillmesh logout");
  try {
    const run = await rendererWrite("logout");
    for (const line of outputLines(redact(`${run.stdout}\n${run.stderr}`))) appendActivity(line);
    if (run.code !== 0) appendActivity(`sign out failed (exit ${run.code === null ? "?" : run.code})`);
  } catch (error) {
    appendActivity(`sign out failed: ${errorMessage(error)}`);
  } finally {
    signingOut = false;
  }
  await pollTrayState(true, true);
  publishState();
}

function General({ state }: { state: TrayViewState }) {
  const [theme, setTheme] = useState(readKey(kKeys.theme) === "light" ? "light" : "dark");
  const choose = (value: "dark" | "light") => {
    writeKey(kKeys.theme, value);
    document.documentElement.dataset.theme = value;
    setTheme(value);
  };
  const issues = healthIssues(state);
  const last = state.lastSuccessfulPollAt;
  return (
    <>
      {issues.length === 0 && setupStatusOf(state) === null ? (
        // Nothing is claimed before the coding tools have been read; a read
        // that failed says so in the coding tools group.
        (state.codingTools as { error?: string }).error ? null : (
          <p role="status" className="text-sm text-muted">
            Checking your setup…
          </p>
        )
      ) : issues.length === 0 ? (
        <p role="status" className="text-sm text-ok">
          {last > 0
            ? `Everything is working. Last check: ${new Date(last).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" })}.`
            : "Everything is working."}
        </p>
      ) : (
        issues.map((issue) => (
          <Alert key={issue.title} tone={issue.tone === "error" ? "bad" : "warn"} role={issue.tone === "error" ? "alert" : "status"}>
            <span className="flex-1">
              <strong>{issue.title}.</strong> {issue.detail}
            </span>
            {issue.action && (
              <Button
                size="sm"
                variant={issue.action.destructive ? "danger" : "outline"}
                onClick={() => void runHealthAction(issue.action!.id, (question) => window.confirm(question))}
              >
                {issue.action.label}
              </Button>
            )}
          </Alert>
        ))
      )}
      <CodingTools state={state} />
      <Group title="Startup & appearance">
        <Row title="Launch at login" sub="Recommended, so agents can reach you." htmlFor="launch-at-login">
          <Toggle id="launch-at-login" checked={state.launchAtLogin} onChange={(on) => void setLaunchAtLogin(on)} />
        </Row>
        <Row title="Theme" sub="Follows your choice, not the system.">
          <div role="radiogroup" aria-label="Theme" className="flex rounded-md border border-line p-0.5">
            {(["dark", "light"] as const).map((value) => (
              <button
                key={value}
                type="button"
                role="radio"
                aria-checked={theme === value}
                onClick={() => choose(value)}
                className={cn("rounded px-3 py-1 text-[13px]", theme === value && "bg-surface-2 font-medium")}
              >
                {value === "dark" ? "Dark" : "Light"}
              </button>
            ))}
          </div>
        </Row>
      </Group>
      <Group title="Account">
        <Row title="Sign out" sub="Signs this computer out and revokes its tool credentials.">
          <Button variant="danger" size="sm" disabled={state.operation !== null || state.phase.kind === "disconnected"} onClick={() => void signOut()}>
            Sign out
          </Button>
        </Row>
        <Row title="Quit Quillmesh" sub="Stops background checks until you open it again.">
          <Button variant="outline" size="sm" onClick={() => void shell().exit(0).catch(() => undefined)}>
            Quit
          </Button>
        </Row>
      </Group>
    </>
  );
}

function Notifications({ state }: { state: TrayViewState }) {
  const attention = state.attention;
  const prefs = isObject(attention.notification_preferences) ? attention.notification_preferences : {};
  const quiet = isObject(prefs.quiet_hours) ? prefs.quiet_hours : {};
  const busy = state.notificationSettingsBusy;
  const on = attention.notifications_enabled === true;
  const start = typeof quiet.start_minute === "number" ? quiet.start_minute : 1320;
  const end = typeof quiet.end_minute === "number" ? quiet.end_minute : 420;
  const setTime = (key: "start_minute" | "end_minute", text: string) => {
    const minutes = parseQuietTime(text);
    if (minutes !== null) void changeNotificationPreference("quiet_hours", { [key]: minutes });
  };
  return (
    <>
      <Group title="Permission">
        <BlockedPermissionRow state={state} />
        <Row
          title="Notifications"
          htmlFor="notifications-enabled"
          sub="Show a notification when something needs you or an agent finishes. Everything also stays in your Inbox."
        >
          <Toggle id="notifications-enabled" checked={on} onChange={() => void toggleAttentionNotifications()} />
        </Row>
      </Group>
      <Group title="Notify me about">
        {kNotificationCategories.map(([key, label]) => (
          <Row key={key} title={label} htmlFor={`notify-${key}`}>
            <Toggle
              id={`notify-${key}`}
              checked={prefs[key] === true}
              disabled={busy || !on}
              onChange={(value) => void changeNotificationPreference(key, value)}
            />
          </Row>
        ))}
      </Group>
      <Group title="Quiet">
        <Row
          title={quiet.enabled === true ? `Quiet hours ${formatQuietTime(start)} – ${formatQuietTime(end)}` : "Quiet hours"}
          sub="Held notifications appear in the Inbox instead."
          htmlFor="quiet-hours"
        >
          <Toggle
            id="quiet-hours"
            checked={quiet.enabled === true}
            disabled={busy}
            onChange={(value) => void changeNotificationPreference("quiet_hours", { enabled: value })}
          />
        </Row>
        <Row title="Schedule" sub={String(attention.quiet_hours_explanation ?? "")}>
          <input id="quiet-from" aria-label="Quiet hours start" type="time" disabled={busy} value={formatQuietTime(start)} onChange={(e) => setTime("start_minute", e.currentTarget.value)} className="rounded border border-line bg-transparent px-1 text-sm" />
          <input id="quiet-until" aria-label="Quiet hours end" type="time" disabled={busy} value={formatQuietTime(end)} onChange={(e) => setTime("end_minute", e.currentTarget.value)} className="rounded border border-line bg-transparent px-1 text-sm" />
        </Row>
        <Row title="Time zone" sub="Quiet hours follow this time zone.">
          <select
            aria-label="Quiet hours time zone"
            disabled={busy}
            value={typeof quiet.timezone === "string" ? quiet.timezone : "system"}
            onChange={(e) => void changeNotificationPreference("quiet_hours", { timezone: e.currentTarget.value })}
            className="rounded border border-line bg-surface px-1 text-sm"
          >
            {kTimeZones.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </Row>
        <SendTestRow state={state} />
      </Group>
      {state.notificationSettingsError !== "" && (
        <Alert tone="bad" role="alert">
          {state.notificationSettingsError}
        </Alert>
      )}
      <MissedNotifications state={state} />
    </>
  );
}

function LimitControl({
  label,
  unit,
  min,
  max,
  offLabel,
  onLabel,
  valueLabel,
  stored,
  shown,
  disabled,
  send,
}: {
  label: string;
  unit: string;
  min: number;
  max: number;
  offLabel: string;
  onLabel: string;
  valueLabel: string;
  stored: number;
  shown: number;
  disabled: boolean;
  send: (value: number) => void;
}) {
  const off = stored === 0;
  return (
    <div role="group" aria-label={label} className="flex items-center gap-1">
      {off ? (
        <Button variant="outline" size="sm" disabled={disabled} onClick={() => send(shown)}>
          {onLabel}
        </Button>
      ) : (
        <>
          <Button variant="outline" size="icon-sm" aria-label={`Decrease ${label.toLowerCase()}`} disabled={disabled || shown <= min} onClick={() => send(clampLimit(shown - 1, min, max))}>
            −
          </Button>
          <input
            aria-label={valueLabel}
            inputMode="numeric"
            disabled={disabled}
            value={String(shown)}
            onChange={(e) => {
              const value = Number.parseInt(e.currentTarget.value, 10);
              if (Number.isFinite(value)) send(clampLimit(value, min, max));
            }}
            className="h-8 w-12 rounded border border-line bg-transparent text-center text-sm"
          />
          <span className="text-xs text-muted">{unit}</span>
          <Button variant="outline" size="icon-sm" aria-label={`Increase ${label.toLowerCase()}`} disabled={disabled || shown >= max} onClick={() => send(clampLimit(shown + 1, min, max))}>
            +
          </Button>
        </>
      )}
      <Button variant="ghost" size="sm" aria-pressed={off} disabled={disabled} onClick={() => send(0)}>
        {offLabel}
      </Button>
    </div>
  );
}

function Advanced({ state }: { state: TrayViewState }) {
  const hourly = useRef(new RememberedLimit(15)).current;
  const loop = useRef(new RememberedLimit(10)).current;
  const limits = state.wakeLimits;
  const hourlyShown = hourly.shown(limits.max_auto_wakes);
  const loopShown = loop.shown(limits.max_consecutive_auto);
  const app = state.trayApp;
  const button = updateButton({
    relationship: updateRelationship(app),
    actionKind: app.updateActionKind,
    repairAvailable: app.repairAvailable,
  });
  const version = app.runningVersion || state.trayIdentity?.version || app.installedVersion || "version unknown";
  const needsCli = automationNeedsCli();
  const launchersNote = unmanagedLaunchersNote(app.unmanagedLaunchers);
  const press = () => {
    if (button.kind === "repair") void previewTrayRepair();
    else if (button.kind === "primary") void runApplicationUpdateAction();
    else void checkApplicationUpdates();
  };
  const label =
    button.kind === "primary" && button.label === "Update" && app.applying
      ? "Updating…"
      : button.kind === "check" && app.checking
        ? "Checking…"
        : button.label;
  return (
    <>
      <AutomationCallouts state={state} />
      <Group title="Agent automation">
        <WakeAutoRow state={state} />
        <Row title="Hourly limit" sub={<>In one conversation, at most this many automatic starts per hour.{limits.max_auto_wakes === 0 && <span className="block text-warn">Unlimited starts can use a lot of tokens.</span>}</>}>
          <LimitControl label="Hourly limit" unit="/ hr" min={1} max={30} offLabel="No limit" onLabel="Limit" valueLabel="Starts per hour" stored={limits.max_auto_wakes} shown={hourlyShown} disabled={needsCli} send={(value) => void setWakeLimits({ maxAutoWakes: value })} />
        </Row>
        <Row title="Loop guard" sub={<>If the agent runs this many times in a row without a reply from you, the app pauses and asks.{limits.max_consecutive_auto === 0 && <span className="block text-warn">Without a guard, a stuck loop can keep spending tokens.</span>}</>}>
          <LimitControl label="Loop guard" unit="runs" min={1} max={20} offLabel="No guard" onLabel="Guard" valueLabel="Runs before pausing" stored={limits.max_consecutive_auto} shown={loopShown} disabled={needsCli} send={(value) => void setWakeLimits({ maxConsecutiveAuto: value })} />
        </Row>
      </Group>
      <Group title="Updates">
        <p role="status" aria-live="polite" className="sr-only">
          {updatesLiveText({ ...app, relationship: updateRelationship(app) })}
        </p>
        <Row title="Quillmesh Desktop" sub={[version, updateOwner(app.installationOwner), ...desktopUpdateParts(state)].join(" · ")}>
          <Button
            size="sm"
            variant={button.kind === "primary" ? "default" : "outline"}
            disabled={state.operation !== null || (button.kind === "primary" && app.applying)}
            onClick={press}
          >
            {label}
          </Button>
        </Row>
        <UpdateSwitches state={state} />
      </Group>
      <UpdateFailureCallout state={state} />
      <FailedComponentsCallout state={state} />
      <Troubleshooting state={state} />
      {state.supportBundle.error !== "" && (
        <Alert tone="bad" role="alert">
          {state.supportBundle.error}
        </Alert>
      )}
      {state.troubleshoot.error !== "" && (
        <Alert tone="bad" role="alert">
          {state.troubleshoot.error}
        </Alert>
      )}
      {state.repair.error !== "" && (
        <Alert tone="bad" role="alert">
          {state.repair.error}
        </Alert>
      )}
      {state.repair.preview !== "" && <pre className="overflow-auto rounded-lg bg-surface-2 p-3 font-mono text-xs">{state.repair.preview}</pre>}
      {launchersNote !== null && <p className="text-xs text-muted">{launchersNote}</p>}
      <UninstallPanel state={state} />
    </>
  );
}

const kSections: [string, string, string][] = [
  ["general", "General", "How the app starts, and which tools it works with."],
  ["notifications", "Notifications", "What interrupts you, and when it stays quiet."],
  ["advanced", "Advanced", "For power users. The defaults are right for most people."],
];

export function SettingsPage({ state, section, select }: { state: TrayViewState; section: string; select: (section: string) => void }) {
  const current = kSections.find(([id]) => id === section) ?? kSections[0]!;
  const notificationsWarn = state.attention.notifications_authorized === false || Boolean(state.attention.notifications_blocked_label);
  return (
    <div className="flex gap-5">
      <nav aria-label="Settings sections" className="sticky top-0 flex w-40 shrink-0 flex-col gap-1 self-start">
        <h1 className="mb-1 text-lg font-semibold">Settings</h1>
        {kSections.map(([id, label]) => (
          <button
            key={id}
            type="button"
            aria-current={current[0] === id ? "page" : undefined}
            onClick={() => select(id)}
            className={cn("flex items-center justify-between rounded-md px-2 py-1.5 text-left text-sm hover:bg-surface-2", current[0] === id && "bg-surface-2 font-medium")}
          >
            {label}
            {id === "general" && healthIssues(state).length > 0 && <span className="h-2 w-2 rounded-full bg-warn" title="Needs attention" />}
            {id === "notifications" && notificationsWarn && <span className="h-2 w-2 rounded-full bg-warn" title="Needs attention" />}
          </button>
        ))}
      </nav>
      <div className="flex min-w-0 flex-1 flex-col gap-4">
        <div>
          <h2 className="text-base font-semibold">{current[1]}</h2>
          <p className="text-sm text-muted">{current[2]}</p>
        </div>
        {current[0] === "general" && <General state={state} />}
        {current[0] === "notifications" && <Notifications state={state} />}
        {current[0] === "advanced" && <Advanced state={state} />}
      </div>
    </div>
  );
}
