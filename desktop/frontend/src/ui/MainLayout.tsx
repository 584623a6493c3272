// The main layout: the sidebar with the workspace control, the section
// buttons and the problem card, and the column of banners and the section.
import { useLayoutEffect, useRef } from "react";
import { InboxPage, inboxBadge } from "./Inbox";
import { SettingsPage } from "./Settings";
import { SkillsPage, skillsBadge } from "./Skills";
import { DropdownMenu } from "radix-ui";
import { invokeTrayCommand } from "../lib/commands";
import { serviceLabel } from "../lib/parsers";
import { namedPath } from "../lib/text";
import {
  dismissSetupWarning,
  resumeSetup,
  retrySetupWarning,
  setupWarningSentences,
  startConnect,
} from "../state/connect";
import { problemCard, settingsNeedAttention, type ProblemAction } from "../state/frame";
import { retryAttentionFeed } from "../state/inbox";
import type { TrayViewState } from "../state/store";
import { pollTrayState } from "../state/poll";
import { openNotificationSettings } from "../state/settings";
import { dismissWorkspaceSwitch, switchWorkspace } from "../state/workspace";
import { Alert, Button, cn } from "./primitives";

export type { Section } from "../state/navigation";
import type { Section } from "../state/navigation";
export interface Navigation {
  section: Section;
  settingsSection: string;
  select(section: Section, settingsSection?: string): void;
}

function WorkspaceControl({ state }: { state: TrayViewState }) {
  // The workspace by the name the picker lists it under; its slug only until
  // the workspace list has loaded.
  const named = state.workspaces.find((workspace) => workspace.active)?.name ?? "";
  const slug = typeof state.snapshot?.workspace === "string" ? state.snapshot.workspace : "";
  const label = named || state.knownWorkspaceName || slug || "Quillmesh";
  const profile = serviceLabel(state.environment);
  const switching = state.operation?.kind === "workspace-switching";
  const identity = (
    <span className="flex min-w-0 flex-col text-left">
      <span className="truncate text-sm font-semibold">{label}</span>
      {profile && <span className="truncate font-mono text-[10px] tracking-wider text-muted">{profile}</span>}
    </span>
  );
  const mark = (
    <span aria-hidden className="font-mono text-xs font-semibold text-brand">
      //
    </span>
  );
  if (state.workspaces.length < 2) {
    return (
      <div className="flex min-w-0 flex-1 items-center gap-2" data-testid="workspace-identity">
        {mark}
        {identity}
      </div>
    );
  }
  const choose = (slug: string) => {
    if (switching) return;
    const target = state.workspaces.find((workspace) => workspace.slug === slug);
    if (!target || target.active) return;
    void switchWorkspace(slug);
  };
  const active = state.workspaces.find((workspace) => workspace.active)?.slug ?? "";
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button
          type="button"
          disabled={switching}
          aria-label={switching ? "Workspace switch in progress" : `Switch workspace — active: ${label}`}
          className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-1 py-1 hover:bg-surface-2 disabled:opacity-50"
        >
          {mark}
          {identity}
          <span aria-hidden className="ml-auto text-xs text-muted">
            {switching ? "…" : "▾"}
          </span>
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="start"
          className="z-50 min-w-[180px] rounded-lg border border-line bg-surface p-1 text-sm text-ink shadow-lg"
        >
          <DropdownMenu.Label className="px-2 py-1 text-xs text-muted">Workspaces</DropdownMenu.Label>
          <DropdownMenu.RadioGroup value={active} onValueChange={choose}>
            {state.workspaces.map((workspace) => (
              <DropdownMenu.RadioItem
                key={workspace.slug}
                value={workspace.slug}
                className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 outline-none data-[highlighted]:bg-surface-2"
              >
                <span className="w-3 text-brand">
                  <DropdownMenu.ItemIndicator>•</DropdownMenu.ItemIndicator>
                </span>
                {workspace.name}
              </DropdownMenu.RadioItem>
            ))}
          </DropdownMenu.RadioGroup>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function ProblemCardView({ state, navigation }: { state: TrayViewState; navigation: Navigation }) {
  const card = problemCard(state);
  if (!card) return null;
  const run = (action: ProblemAction) => {
    if (action.kind === "connect") void startConnect(action.mode);
    else if (action.kind === "open-settings") navigation.select("settings", "general");
    else if (action.kind === "retry-feed") void retryAttentionFeed();
    else if (action.kind === "check-again") void pollTrayState(true);
    else void openNotificationSettings();
  };
  const disabled = state.operation !== null || (card.action.kind === "retry-feed" && state.attentionRetryInFlight);
  return (
    <div role="status" className="flex flex-col gap-2 rounded-lg border border-line bg-surface p-3 text-[13px]">
      <div className="flex items-center gap-2 font-medium">
        <span aria-hidden className="h-2 w-2 rounded-full bg-warn" />
        {card.title}
      </div>
      <div className="text-warn">{card.detail}</div>
      <Button size="sm" variant="outline" className="w-full" disabled={disabled} onClick={() => run(card.action)}>
        {card.button}
      </Button>
    </div>
  );
}

function Sidebar({ state, navigation }: { state: TrayViewState; navigation: Navigation }) {
  const settingsBadge = settingsNeedAttention(state);
  const badge = inboxBadge(state);
  const skillBadge = skillsBadge(state);
  const sections: { id: Section; label: string }[] = [
    { id: "inbox", label: "Inbox" },
    { id: "skills", label: "Skills" },
    { id: "settings", label: "Settings" },
  ];
  return (
    <aside className="flex w-[212px] shrink-0 flex-col gap-4 border-r border-line bg-surface p-3">
      <div className="flex items-center gap-1">
        <WorkspaceControl state={state} />
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label="Open Quillmesh in the browser"
          title="Open Quillmesh in the browser"
          onClick={() => void invokeTrayCommand("tray_open_web_app").catch(() => undefined)}
        >
          <span aria-hidden>↗</span>
        </Button>
      </div>
      <nav className="flex flex-col gap-1">
        {sections.map((section) => (
          <button
            key={section.id}
            type="button"
            aria-current={navigation.section === section.id ? "page" : undefined}
            onClick={() => navigation.select(section.id)}
            className={cn(
              "flex items-center justify-between rounded-md px-2 py-1.5 text-left text-sm hover:bg-surface-2",
              navigation.section === section.id && "bg-surface-2 font-medium",
            )}
          >
            {section.label}
            {section.id === "skills" && skillBadge && (
              <span title={skillBadge.label} className="rounded-full bg-brand px-1.5 text-xs font-semibold text-on-brand">
                {skillBadge.count}
                <span className="sr-only"> {skillBadge.label}</span>
              </span>
            )}
            {section.id === "inbox" && badge && (
              <span title={badge.label} className="rounded-full bg-bad px-1.5 text-xs font-semibold text-white">
                {badge.count}
                <span className="sr-only"> {badge.label}</span>
              </span>
            )}
            {section.id === "settings" && settingsBadge && (
              <span title="Needs attention" className="h-2 w-2 rounded-full bg-warn">
                <span className="sr-only">Needs attention</span>
              </span>
            )}
          </button>
        ))}
      </nav>
      <div className="flex-1" />
      <ProblemCardView state={state} navigation={navigation} />
    </aside>
  );
}

function Banners({ state, navigation }: { state: TrayViewState; navigation: Navigation }) {
  const banners = [];
  if (state.firstRun.classification === "unknown") {
    banners.push(
      <Alert key="checking" role="status">
        Checking this installation and its sign-in… Until then Quillmesh shows what it saw last.
      </Alert>,
    );
  }
  if (state.onboarding.paused && state.phase.kind !== "disconnected") {
    banners.push(
      <Alert key="paused">
        <div className="flex items-center justify-between gap-2">
          Setup paused
          <Button size="sm" variant="outline" onClick={resumeSetup}>
            Resume
          </Button>
        </div>
      </Alert>,
    );
  }
  if (state.setupWarning !== "") {
    const warnings = setupWarningSentences(state.setupWarning);
    const file = warnings.map(namedPath).find((path) => path !== "") ?? "";
    banners.push(
      <Alert key="warning" tone="warn">
        <p>Signed in, but something was left unfinished — {warnings.join(" ")}</p>
        <p className="mt-1">
          {file !== ""
            ? `Repair ${file}, then choose Retry; a new sign-in is not needed.`
            : "Choose Retry to finish it; a new sign-in is not needed."}
        </p>
        <div className="mt-2 flex gap-2">
          <Button size="sm" variant="outline" onClick={() => void retrySetupWarning()}>
            Retry
          </Button>
          <Button size="sm" variant="ghost" onClick={dismissSetupWarning}>
            Continue without it
          </Button>
        </div>
      </Alert>,
    );
  }
  if (state.workspaceSwitch.error !== "") {
    banners.push(
      <Alert key="switch-error" tone="bad" role="alert">
        <p>Workspace switch failed — {state.workspaceSwitch.error} The previous workspace stays active.</p>
        <div className="mt-2 flex gap-2">
          <Button size="sm" variant="outline" onClick={() => navigation.select("settings", "advanced")}>
            Troubleshoot
          </Button>
          <Button size="sm" variant="ghost" onClick={dismissWorkspaceSwitch}>
            Dismiss
          </Button>
        </div>
      </Alert>,
    );
  }
  if (state.workspaceSwitch.notice !== "") {
    banners.push(
      <Alert key="switch-notice" tone="ok">
        <div className="flex items-center justify-between gap-2">
          {state.workspaceSwitch.notice}
          <Button size="sm" variant="outline" onClick={dismissWorkspaceSwitch}>
            OK
          </Button>
        </div>
      </Alert>,
    );
  }
  return banners.length > 0 ? <div className="flex flex-col gap-2">{banners}</div> : null;
}

const kSectionTitles: Record<Section, string> = { inbox: "Inbox", skills: "Skills", settings: "Settings" };

export function MainLayout({ state, navigation }: { state: TrayViewState; navigation: Navigation }) {
  // Each section, and each part of Settings, opens at its top rather than at
  // the scroll offset the previous one was left at.
  const scroller = useRef<HTMLElement>(null);
  useLayoutEffect(() => {
    scroller.current?.scrollTo?.({ top: 0 });
  }, [navigation.section, navigation.settingsSection]);
  return (
    <div data-surface="main" className="flex h-full bg-canvas text-ink">
      <Sidebar state={state} navigation={navigation} />
      <main ref={scroller} className="flex min-w-0 flex-1 flex-col gap-4 overflow-auto p-5">
        <Banners state={state} navigation={navigation} />
        <section aria-label={kSectionTitles[navigation.section]} data-section={navigation.section}>
          {navigation.section === "inbox" ? (
            <InboxPage state={state} />
          ) : navigation.section === "skills" ? (
            <SkillsPage state={state} />
          ) : (
            <SettingsPage
              state={state}
              section={navigation.settingsSection}
              select={(next) => navigation.select("settings", next)}
            />
          )}
        </section>
      </main>
    </div>
  );
}
