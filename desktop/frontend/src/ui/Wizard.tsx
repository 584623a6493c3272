// The first-run wizard: the frame with its five labelled steps, one page per
// step and the tool list, preference switches and ready summary.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Tooltip } from "radix-ui";
import { connectToolsText } from "../lib/messages";
import { serviceLabel } from "../lib/parsers";
import { updateFailureText } from "../lib/settings";
import { asSentence } from "../lib/text";
import { kToolNames, kToolStateLabels, kTools, toolName, type ToolKey } from "../lib/setup";
import type { TrayViewState } from "../state/store";
import {
  continueInBrowser,
  continueWithTools,
  confirmOwnerMigration,
  declineOwnerMigration,
  finishFirstRun,
  installCliFromWizard,
  isDetected,
  recheckFirstRunTools,
  retryFirstRunCheck,
  setLaunchAtLogin,
  toggleAttentionNotifications,
  toggleFirstRunTool,
  toolInitials,
  updateCliFromWizard,
  wizardIndex,
} from "../state/wizard";
import { invokeTrayCommand } from "../lib/commands";
import { InstallNeedsKey } from "./screens";
import { Alert, Badge, Button, cn } from "./primitives";
import type { FirstRunMachine } from "../state/wizardMachine";

const kStepLabels = ["Installed", "Sign in", "Tools", "Preferences", "Ready"];

interface PageButton {
  label: string;
  busyLabel?: string;
  run: () => void;
}
interface Page {
  title: string;
  lead?: ReactNode;
  live?: boolean;
  body?: ReactNode;
  secondary?: PageButton;
  primary?: PageButton;
  showError?: boolean;
}

const kBlockedLeads: Record<string, string> = {
  "identity-mismatch":
    "The bundled command-line tool does not match this app. Retry, or reinstall Quillmesh if the problem stays.",
  "cli-missing": "Quillmesh needs its command-line tool. Install it here — no terminal required.",
  "status-unreadable":
    "The installed command-line tool did not answer the setup check — it may predate this app. Update it here; a failed update keeps the current tool in place.",
};

function appName(tool: ToolKey): string {
  if (tool === "claude") return "The Claude Code app";
  if (tool === "codex") return "The ChatGPT app";
  return `The ${kToolNames[tool]} app`;
}

export function MissingCliHint({ tool }: { tool: ToolKey }) {
  const open = () => void invokeTrayCommand("tray_open_install_guide", { tool }).catch(() => undefined);
  const cli = tool === "codex" ? "the Codex command-line tool" : "its command-line tool";
  return (
    <Tooltip.Root delayDuration={200}>
      <Tooltip.Trigger asChild>
        <button
          type="button"
          aria-label="Command-line tool not installed"
          onClick={open}
          className="ml-1 inline-flex h-5 w-5 items-center justify-center rounded text-warn hover:bg-warn/10"
        >
          <span aria-hidden>⚠</span>
        </button>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side="top" className="max-w-[280px] rounded-md bg-ink px-3 py-2 text-xs text-canvas shadow">
          {appName(tool)} is installed, but {cli} is not. To wake agents or send work to them, install the command-line
          tool.{" "}
          <button type="button" className="underline" onClick={open}>
            Install guide
          </button>
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}

function ToolList({ machine }: { machine: FirstRunMachine }) {
  const status = machine.status;
  return (
    <div role="group" aria-label="Coding tools" className="flex flex-col divide-y divide-line rounded-xl border border-line bg-surface">
      {kTools.map((tool) => {
        const entry = status?.tools.find((item) => item.tool === tool);
        const found = isDetected(status, tool);
        const desktopOnly = found && entry?.cliAvailable === false;
        const name = toolName(tool, desktopOnly);
        // The badge already says "Detected"; the line under the name says
        // what that means here rather than the same word again.
        const toolState = entry?.state ?? "not_detected";
        const label = toolState === "available" ? "Ready to connect" : kToolStateLabels[toolState];
        const detail = found
          ? entry?.reason
            ? ` — ${entry.reason}`
            : ""
          : ` — Install ${kToolNames[tool]} first, then choose Check again.`;
        const id = `tool-${tool}`;
        return (
          <label key={tool} htmlFor={id} className={cn("flex items-center gap-3 px-3 py-2.5", !found && "opacity-70")}>
            <input
              id={id}
              type="checkbox"
              aria-describedby={`${id}-desc`}
              checked={machine.selected.includes(tool)}
              disabled={machine.busy || !found}
              onChange={(event) => toggleFirstRunTool(tool, event.currentTarget.checked)}
              className="h-4 w-4 accent-[var(--color-brand)]"
            />
            <span aria-hidden className="inline-flex h-8 w-8 items-center justify-center rounded-md bg-surface-2 font-mono text-xs font-semibold">
              {toolInitials(kToolNames[tool])}
            </span>
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="flex items-center text-sm font-medium">
                {name}
                {desktopOnly && <MissingCliHint tool={tool} />}
              </span>
              <span id={`${id}-desc`} className="text-xs text-muted">
                {label}
                {detail}
              </span>
            </span>
            <Badge tone={found ? "ok" : "neutral"}>{found ? "Detected" : "Not found"}</Badge>
          </label>
        );
      })}
    </div>
  );
}

function Conflicts({ machine }: { machine: FirstRunMachine }) {
  const conflicts = machine.plan?.conflicts ?? [];
  if (conflicts.length === 0) return null;
  return (
    <Alert tone="bad" role="alert">
      <p>Setup cannot continue until you resolve these conflicts:</p>
      <ul className="mt-1 list-disc pl-5">
        {conflicts.map((conflict, index) => (
          <li key={index}>
            <strong>{conflict.tool ? kToolNames[conflict.tool] : "Setup"}</strong>: {conflict.reason}
            {conflict.path !== "" && (
              <>
                {" "}
                (<span className="font-mono">{conflict.path}</span>)
              </>
            )}
          </li>
        ))}
      </ul>
    </Alert>
  );
}

function Switch({
  label,
  description,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  description: string;
  checked: boolean;
  disabled: boolean;
  onChange: () => void;
}) {
  const id = `switch-${label.replace(/\W+/g, "-").toLowerCase()}`;
  return (
    <div className="flex items-start justify-between gap-4 px-3 py-3">
      <div className="flex flex-col">
        <label htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        <span id={`${id}-desc`} className="text-xs text-muted">
          {description}
        </span>
      </div>
      <button
        id={id}
        type="button"
        role="switch"
        aria-checked={checked}
        aria-describedby={`${id}-desc`}
        disabled={disabled}
        onClick={onChange}
        className={cn(
          "relative h-5 w-9 shrink-0 rounded-full transition-colors disabled:opacity-50",
          checked ? "bg-brand" : "bg-surface-2 border border-line",
        )}
      >
        <span className={cn("absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all", checked ? "left-[18px]" : "left-0.5")} />
      </button>
    </div>
  );
}

export function preferenceSummary(notifications: boolean, launch: boolean): string {
  if (notifications && launch) return "Both on";
  if (notifications) return "Notifications on";
  if (launch) return "Launch at login on";
  return "Both off";
}

function readySummary(state: TrayViewState, machine: FirstRunMachine): [string, string, boolean][] {
  const version = state.bridgeVersion.known ? state.bridgeVersion.version : "";
  const environment = serviceLabel(state.environment);
  const workspace = state.workspaces.find((entry) => entry.active)?.name || state.snapshot?.workspace || "";
  const place = [workspace, environment].filter((part) => part !== "").join(" · ");
  const tools = machine.selected.map((tool) => kToolNames[tool]).join(", ");
  return [
    ["Command line tool", version ? `${version} verified` : "verified", true],
    ["Signed in", place || "this computer", false],
    ["Coding tools connected", tools || "none", false],
    ["Notifications and launch at login", preferenceSummary(state.attention.notifications_enabled, state.launchAtLogin), false],
  ];
}

function pageFor(state: TrayViewState, machine: FirstRunMachine, local: "preferences" | "ready", setLocal: (page: "preferences" | "ready") => void): Page {
  switch (machine.step) {
    case "verifying":
      return { title: "Checking this computer", lead: "Verifying the Quillmesh command-line tool and your session…", live: true };
    case "blocked": {
      const cause = machine.blocked?.cause ?? "";
      const reason = machine.blocked?.reason ?? "";
      const retry: PageButton = { label: "Try again", busyLabel: "Checking…", run: () => void retryFirstRunCheck() };
      let primary = retry;
      // The install verifies its download with a pinned key; without one it
      // could only fail, so the page says why instead of offering it.
      const installable = cause === "cli-missing" && machine.resolution?.installKeyPinned === true;
      if (installable) {
        primary = { label: "Install the Quillmesh CLI", busyLabel: "Installing…", run: () => void installCliFromWizard() };
      } else if (cause === "status-unreadable") {
        primary = { label: "Update the Quillmesh CLI", busyLabel: "Updating…", run: () => void updateCliFromWizard() };
      }
      return {
        title: "Setup cannot continue yet",
        lead: cause === "cli-missing" && !installable ? "Quillmesh needs its command-line tool." : (kBlockedLeads[cause] ?? reason),
        body: (
          <>
            <Alert tone="bad" role="alert">
              {reason}
            </Alert>
            {cause === "cli-missing" && !installable && <InstallNeedsKey button="Try again" />}
          </>
        ),
        secondary: installable || cause === "status-unreadable" ? retry : undefined,
        primary,
        showError: true,
      };
    }
    case "sign-in":
      return {
        title: "Sign in to your workspace",
        body: (
          <div className="flex flex-col items-center gap-3 text-center">
            <span aria-hidden className="inline-flex h-12 w-12 items-center justify-center rounded-xl bg-brand font-mono text-lg font-semibold text-on-brand">
              //
            </span>
            <p className="text-sm">
              The next step opens your browser to sign you in — or create your account, it&apos;s the same flow. The
              session stays on this computer.
            </p>
            <p className="text-xs text-muted">
              When you finish in the browser, this window comes back on its own and setup continues here. If it stays
              hidden, open Quillmesh from the tray icon.
            </p>
          </div>
        ),
        primary: { label: "Continue in browser", busyLabel: "Opening browser…", run: () => void continueInBrowser() },
        showError: true,
      };
    case "tool-choice": {
      const count = machine.selected.length;
      return {
        title: "Connect your coding tools",
        lead:
          "Quillmesh configures the coding tools you pick. Detected tools are already selected. A tool that is not installed on this computer cannot be selected until you install it.",
        body: (
          <>
            <ToolList machine={machine} />
            <div className="flex items-start gap-3 text-xs text-muted">
              <p className="flex-1">
                Quillmesh adds itself to each tool&apos;s settings file, with your sign-in, so the tool can reach your
                workspace. Turning a tool off later removes only what Quillmesh added. Installed a coding tool just now?
                Check again to update the list.
              </p>
              <Button variant="outline" size="sm" disabled={machine.busy} onClick={() => void recheckFirstRunTools()}>
                Check again
              </Button>
            </div>
            <Conflicts machine={machine} />
          </>
        ),
        primary:
          count === 0
            ? { label: "Continue without coding tools", run: () => void continueWithTools(true) }
            : { label: connectToolsText(count), busyLabel: "Working…", run: () => void continueWithTools(false) },
        showError: true,
      };
    }
    case "planning":
      return { title: "Planning the changes", lead: "Checking what needs to change for your selection…", live: true };
    case "migration-confirm":
      return {
        title: "Replace the standalone CLI?",
        lead:
          "A standalone Quillmesh command-line installation already exists on this computer. Continuing makes this app's packaged CLI the active one; the standalone installation is kept, recorded as inactive, and its removal command is reported after setup. Your sign-in and workspace state are preserved.",
        secondary: { label: "Back", run: declineOwnerMigration },
        primary: { label: "Replace the standalone CLI", run: () => void confirmOwnerMigration() },
      };
    case "applying":
      return {
        title: "Setting up your tools",
        lead: "Applying the configuration — MCP entries, guidance, the built-in skill, and workspace commands…",
        live: true,
      };
    case "finish":
    case "complete":
      if (local === "preferences") {
        const blocked = state.attention.notifications_blocked_label;
        return {
          title: "Two preferences",
          lead: "Both are optional. Turn either on now or later — nothing here blocks setup.",
          body: (
            <div className="flex flex-col divide-y divide-line rounded-xl border border-line bg-surface">
              <Switch
                label="Notify me when an agent needs a decision"
                description={
                  blocked
                    ? blocked
                    : "Alerts show as desktop notifications. Without them, requests still pile up in the Inbox."
                }
                checked={state.attention.notifications_enabled === true}
                disabled={machine.busy}
                onChange={() => void toggleAttentionNotifications()}
              />
              <Switch
                label="Launch at login"
                description="Recommended — agents can ask you something while the app is closed."
                checked={state.launchAtLogin}
                disabled={machine.busy}
                onChange={() => void setLaunchAtLogin(!state.launchAtLogin)}
              />
            </div>
          ),
          primary: { label: "Finish setup", run: () => setLocal("ready") },
        };
      }
      return {
        title: "You're set up",
        body: (
          <div className="flex flex-col items-center gap-4 text-center">
            <span aria-hidden className="inline-flex h-12 w-12 items-center justify-center rounded-full bg-ok/15 text-xl font-semibold text-ok">
              ✓
            </span>
            <p className="text-sm">Each coding tool asks for Quillmesh authorization the first time it uses the connection.</p>
            <dl className="w-full divide-y divide-line rounded-xl border border-line bg-surface text-left text-sm">
              {readySummary(state, machine).map(([label, value, ok]) => (
                <div key={label} className="flex justify-between gap-4 px-3 py-2">
                  <dt className="text-muted">{label}</dt>
                  <dd className={cn("text-right", ok && "text-ok")}>{value}</dd>
                </div>
              ))}
            </dl>
          </div>
        ),
        secondary: { label: "Back", run: () => setLocal("preferences") },
        primary: { label: "Open Quillmesh", run: () => void finishFirstRun() },
      };
  }
}

// The application update's trouble, for a user who came from the tray's
// update line while setup shows instead of the settings.
function UpdateNotice({ state }: { state: TrayViewState }) {
  const failure = updateFailureText(state.trayApp.updateHealth);
  if (!failure) return null;
  return (
    <Alert tone="warn" role="status">
      {[failure, state.trayApp.diagnostic, "Quillmesh tries again on its own. Once setup is done, Settings › Advanced shows the update status."]
        .filter(Boolean)
        .map(asSentence)
        .join(" ")}
    </Alert>
  );
}

export function Wizard({ state, updatesAsked = false }: { state: TrayViewState; updatesAsked?: boolean }) {
  const machine = state.firstRun.machine;
  const [local, setLocal] = useState<"preferences" | "ready">("preferences");
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [machine.step, local]);
  const page = pageFor(state, machine, local, setLocal);
  const index = wizardIndex(machine.step, local);
  const note = machine.step === "sign-in" ? "opens your default browser" : "setup finishes inside this app, no terminal needed";
  const label = (button: PageButton) => (machine.busy && button.busyLabel ? button.busyLabel : button.label);
  return (
    <main data-surface="first-run" aria-busy={machine.busy || undefined} className="flex h-screen flex-col bg-canvas text-ink">
      <header className="flex items-center gap-3 border-b border-line px-6 py-3">
        <span aria-hidden className="font-mono text-sm font-semibold text-brand">
          //
        </span>
        <span className="text-sm font-semibold">Setup</span>
        <ol aria-label="Setup steps" className="ml-auto flex items-center gap-3 text-xs">
          {kStepLabels.map((text, position) => (
            <li
              key={text}
              aria-current={position === index ? "step" : undefined}
              data-done={position < index || undefined}
              className={cn(
                "flex items-center gap-1.5",
                position < index ? "text-ok" : position === index ? "font-semibold text-ink" : "text-muted",
              )}
            >
              <span aria-hidden className={cn("h-1.5 w-1.5 rounded-full", position <= index ? "bg-current" : "bg-line")} />
              {position < index ? <span className="sr-only">done: </span> : null}
              {text}
            </li>
          ))}
        </ol>
      </header>
      <section className="mx-auto flex w-full max-w-[560px] flex-1 flex-col gap-4 overflow-auto px-6 py-6">
        <h1 ref={heading} tabIndex={-1} className="text-xl font-semibold outline-none">
          {page.title}
        </h1>
        {page.lead && (
          <p role={page.live ? "status" : undefined} aria-live={page.live ? "polite" : undefined} className="text-sm text-muted">
            {page.lead}
          </p>
        )}
        {updatesAsked && <UpdateNotice state={state} />}
        {page.showError && machine.error !== "" && (
          <Alert tone="bad" role="alert">
            {machine.error}
          </Alert>
        )}
        {page.body}
      </section>
      <footer className="flex items-center gap-2 border-t border-line px-6 py-3">
        <span className="flex-1 text-xs text-muted">
          Step {index + 1} of {kStepLabels.length} · {note}
        </span>
        {page.secondary && (
          <Button variant="ghost" disabled={machine.busy} onClick={page.secondary.run}>
            {label(page.secondary)}
          </Button>
        )}
        {page.primary && (
          <Button disabled={machine.busy} onClick={page.primary.run}>
            {label(page.primary)}
          </Button>
        )}
      </footer>
    </main>
  );
}
