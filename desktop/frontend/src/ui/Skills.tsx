// The Skills page: installed skills by section (updates, up to date, tool
// missing), the Knackhouse browser and each skill's install or remove control.
import { useEffect, useRef, useState } from "react";
import { DropdownMenu } from "radix-ui";
import { formatMessage, skillUpdateCountText } from "../lib/messages";
import {
  deviceStatus,
  installedSummary,
  kSkillClientKeys,
  kSkillClientLabels,
  notFoundText,
  readSkills,
  skillPlan,
  sourceLabel,
  skillUpdateTargets,
  toolsInWords,
  undetectedTools,
  versionText,
  type SkillClient,
  type SkillEntry,
} from "../lib/skills";
import { pollTrayState } from "../state/poll";
import {
  requestSkillInstall,
  requestSkillUninstall,
  requestSkillUpdate,
  skillsBlocked,
  timerOn,
  type SkillAction,
} from "../state/skills";
import type { TrayViewState } from "../state/store";
import { Alert, Badge, Button, Tab, type BadgeTone } from "./primitives";

const labels = (keys: SkillClient[]) => keys.map((key) => kSkillClientLabels[key]);

export function skillsBadge(state: TrayViewState): { count: number; label: string } | null {
  const count = skillUpdateTargets(readSkills(state.snapshot)).length;
  return count > 0 ? { count, label: skillUpdateCountText(count) } : null;
}

const kPendingText: Record<SkillAction["kind"], string> = {
  install: "Installing…",
  uninstall: "Removing…",
  update: "Updating…",
  "update-all": "Updating…",
};

// How long a skill's button stays inert after its action ended: the button
// may now do the opposite, and a second click meant for the first action
// must not reach it.
export const kSettleMs = 1500;

// True for `kSettleMs` after `busy` turns false.
function useSettling(busy: boolean): boolean {
  const [settling, setSettling] = useState(false);
  const wasBusy = useRef(busy);
  useEffect(() => {
    const ended = wasBusy.current && !busy;
    wasBusy.current = busy;
    if (!ended) return;
    setSettling(true);
    const timer = setTimeout(() => setSettling(false), kSettleMs);
    return () => clearTimeout(timer);
  }, [busy]);
  return settling;
}

function PlanControl({ skill, held, disabled }: { skill: SkillEntry; held: SkillAction | undefined; disabled: boolean }) {
  const [confirm, setConfirm] = useState<SkillClient[] | null>(null);
  const settling = useSettling(held !== undefined);
  const plan = skillPlan(skill, timerOn());
  if (!plan) return null;
  const name = skill.name;
  if (confirm) {
    const what = confirm.length === 1 ? kSkillClientLabels[confirm[0]!] : formatMessage("tool-count", { count: confirm.length }, `${confirm.length} tools`);
    return (
      <div className="flex items-center gap-2 text-[13px]">
        <span>Remove from {what}?</span>
        {/* The safe choice sits first, where the click that asked landed. */}
        <Button variant="outline" size="sm" aria-label={`Keep ${name} installed`} onClick={() => setConfirm(null)}>
          Keep
        </Button>
        <Button
          variant="danger"
          size="sm"
          aria-label={`Remove ${name} from ${toolsInWords(labels(confirm))}`}
          onClick={() => {
            setConfirm(null);
            void requestSkillUninstall(skill.slug, confirm);
          }}
        >
          Remove
        </Button>
      </div>
    );
  }
  const installed = kSkillClientKeys.some((key) => skill.clients[key]?.installed === true);
  const choose = (kind: "install" | "uninstall", clients: SkillClient[]) =>
    kind === "install" ? void requestSkillInstall(skill.slug, clients) : setConfirm(clients);
  const pending = held ? (held.status === "queued" ? "Queued…" : kPendingText[held.kind]) : null;
  const main = plan.main;
  const aria = pending
    ? `${pending} ${name}`
    : main.clients.length > 1
      ? `${main.label}: ${toolsInWords(labels(main.clients))}`
      : undefined;
  const button = (
    <Button
      size="sm"
      variant={main.kind === "uninstall" ? "danger" : installed ? "outline" : "default"}
      disabled={disabled || held !== undefined || settling}
      aria-label={aria}
      onClick={() => choose(main.kind, main.clients)}
    >
      {held?.status === "running" && <span aria-hidden className="h-3 w-3 animate-spin rounded-full border-2 border-current border-t-transparent" />}
      {pending ?? main.label}
    </Button>
  );
  if (plan.menu.length === 0) return button;
  const installs = plan.menu.filter((entry) => entry.kind === "install");
  const uninstalls = plan.menu.filter((entry) => entry.kind === "uninstall");
  const item = "cursor-pointer rounded px-2 py-1 outline-none data-[highlighted]:bg-surface-2";
  return (
    <div role="group" className="flex items-center gap-0.5">
      {button}
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <Button variant="outline" size="icon-sm" aria-label={`Choose tools for ${name}`} disabled={disabled || held !== undefined}>
            <span aria-hidden>▾</span>
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content align="end" className="z-50 min-w-[200px] rounded-lg border border-line bg-surface p-1 text-sm text-ink shadow-lg">
            {installs.map((entry) => (
              <DropdownMenu.Item key={`i-${entry.client}`} className={item} onSelect={() => choose("install", [entry.client])}>
                {entry.label}
              </DropdownMenu.Item>
            ))}
            {installs.length > 0 && uninstalls.length > 0 && <DropdownMenu.Separator className="my-1 h-px bg-line" />}
            {uninstalls.map((entry) => (
              <DropdownMenu.Item key={`u-${entry.client}`} className={`${item} text-bad`} onSelect={() => choose("uninstall", [entry.client])}>
                {entry.label}
              </DropdownMenu.Item>
            ))}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );
}

function SkillRow({
  title,
  text,
  failures,
  note,
  badge,
  tone,
  control,
  busy,
}: {
  title: string;
  text: string;
  failures?: string;
  note?: string;
  badge: string;
  tone: BadgeTone;
  control: React.ReactNode;
  busy: boolean;
}) {
  return (
    <li aria-busy={busy || undefined} className="flex items-center gap-3 px-3 py-2.5">
      <div className="flex min-w-0 flex-1 flex-col">
        <span className="flex items-center gap-2 text-sm font-medium">
          {title} <Badge tone={tone}>{badge}</Badge>
        </span>
        <span className="truncate text-xs text-muted">{text}</span>
        {failures && <span className="text-xs text-bad">{failures}</span>}
        {note && <span className="text-xs text-warn">{note}</span>}
      </div>
      {control}
    </li>
  );
}

const kDeviceBadges: Record<string, [string, BadgeTone]> = {
  "this-device": ["Installed", "ok"],
  "missing-tool": ["Tool missing", "neutral"],
  "other-devices": ["On other devices", "active"],
  none: ["Not installed", "neutral"],
};

export function SkillsPage({ state }: { state: TrayViewState }) {
  const [tab, setTab] = useState<"installed" | "browse">("installed");
  const [search, setSearch] = useState("");
  const skills = readSkills(state.snapshot);
  const held = state.skillActions as SkillAction[];
  const blocked = skillsBlocked();
  const updateAll = held.some((action) => action.slug === null);
  const actionOf = (slug: string) => held.find((action) => action.slug === slug);
  const timer = timerOn();
  const targets = skillUpdateTargets(skills);
  const targetSlugs = new Set(targets.map((target) => target.slug));
  const installed = skills.filter((skill) => kSkillClientKeys.some((key) => skill.clients[key]?.installed === true));
  const upToDate = installed.filter((skill) => !targetSlugs.has(skill.slug) && deviceStatus(skill) !== "missing-tool");
  const missing = installed.filter((skill) => deviceStatus(skill) === "missing-tool");
  const onDevice = skills.filter((skill) => deviceStatus(skill) === "this-device").length;
  const detectionReported = skills.some((skill) =>
    Object.values(skill.clients).some((client) => typeof client?.tool_detected === "boolean"),
  );
  // A skill with no button because the tray found none of its tools says so
  // and offers to look again.
  const notFound = (skill: SkillEntry) => {
    const tools = actionOf(skill.slug) === undefined && skillPlan(skill, timer) === null ? undetectedTools(skill) : [];
    return tools.length > 0 ? notFoundText(tools) : undefined;
  };
  const control = (skill: SkillEntry) =>
    notFound(skill) ? (
      <Button
        variant="outline"
        size="sm"
        aria-label={`Check again for the coding tools of ${skill.name}`}
        disabled={blocked || state.pollInFlight}
        onClick={() => void pollTrayState(true, true)}
      >
        Check again
      </Button>
    ) : (
      <PlanControl skill={skill} held={actionOf(skill.slug)} disabled={blocked || updateAll} />
    );
  const summaryRow = (skill: SkillEntry, section: "ok" | "missing") => {
    const failures = Object.values(skill.clients)
      .map((client) => client?.failure_reason)
      .filter((reason): reason is string => typeof reason === "string" && reason !== "")
      .join(" · ");
    return (
      <SkillRow
        key={skill.slug}
        title={skill.name}
        text={`${sourceLabel(skill)} · ${installedSummary(skill)}`}
        failures={section === "ok" ? failures : undefined}
        badge={section === "ok" ? "Up to date" : "Tool missing"}
        tone={section === "ok" ? "ok" : "neutral"}
        control={control(skill)}
        busy={actionOf(skill.slug) !== undefined}
      />
    );
  };
  let body;
  if (state.snapshot === null) {
    body = <p className="py-8 text-center text-sm text-muted">No skill data yet.</p>;
  } else if (tab === "installed") {
    body =
      installed.length === 0 ? (
        <p className="py-8 text-center text-sm text-muted">No skills are installed on this device yet. Open Browse Knackhouse to add one.</p>
      ) : (
        <>
          {targets.length > 0 && (
            <section aria-label="Updates" className="flex flex-col gap-1">
              <div className="flex items-center justify-between">
                <h2 className="text-xs font-semibold uppercase tracking-wide text-muted">
                  {formatMessage("skills-update-section-count", { count: targets.length }, `${targets.length} updates`)}
                </h2>
                {targets.length > 1 && !timer && (
                  <Button size="sm" disabled={blocked || held.length > 0} onClick={() => void requestSkillUpdate(null)}>
                    Update all
                  </Button>
                )}
              </div>
              <ul className="divide-y divide-line rounded-xl border border-line bg-surface">
                {targets.map((target) => {
                  const version = versionText(target.installedVersion, target.latestVersion);
                  return (
                    <SkillRow
                      key={target.slug}
                      title={target.name}
                      text={labels(target.clients).join(" · ") + (version ? ` · ${version}` : "")}
                      badge="Update"
                      tone="active"
                      busy={actionOf(target.slug) !== undefined}
                      control={
                        timer ? null : (
                          <Button
                            size="sm"
                            disabled={blocked || updateAll || actionOf(target.slug) !== undefined}
                            onClick={() => void requestSkillUpdate(target.slug)}
                          >
                            Update
                          </Button>
                        )
                      }
                    />
                  );
                })}
              </ul>
            </section>
          )}
          {upToDate.length > 0 && (
            <section aria-label="Up to date" className="flex flex-col gap-1">
              <h2 className="text-xs font-semibold uppercase tracking-wide text-muted">
                {formatMessage("skills-up-to-date-section-count", { count: upToDate.length }, `Up to date · ${upToDate.length}`)}
              </h2>
              <ul className="divide-y divide-line rounded-xl border border-line bg-surface">{upToDate.map((skill) => summaryRow(skill, "ok"))}</ul>
            </section>
          )}
          {missing.length > 0 && (
            <section aria-label="Tool missing" className="flex flex-col gap-1">
              <h2 className="text-xs font-semibold uppercase tracking-wide text-muted">
                {formatMessage("skills-missing-tool-section-count", { count: missing.length }, `Tool missing · ${missing.length}`)}
              </h2>
              <ul className="divide-y divide-line rounded-xl border border-line bg-surface">{missing.map((skill) => summaryRow(skill, "missing"))}</ul>
            </section>
          )}
        </>
      );
  } else {
    const needle = search.trim().toLowerCase();
    const shown = skills.filter((skill) => `${skill.name} ${skill.slug}`.toLowerCase().includes(needle));
    body =
      shown.length === 0 ? (
        <p className="py-8 text-center text-sm text-muted">
          {needle ? `No skill matches “${search.trim()}”.` : "No skills are available in this workspace."}
        </p>
      ) : (
        <ul className="divide-y divide-line rounded-xl border border-line bg-surface">
          {shown.map((skill) => {
            const onAny = kSkillClientKeys.filter((key) => skill.clients[key]?.installed === true);
            const [badge, tone] = kDeviceBadges[deviceStatus(skill)]!;
            return (
              <SkillRow
                key={skill.slug}
                title={skill.name}
                text={`${sourceLabel(skill)} · ${onAny.length > 0 ? `on ${labels(onAny).join(", ")}` : `for ${labels([...kSkillClientKeys]).join(", ")}`}`}
                note={notFound(skill)}
                badge={badge}
                tone={tone}
                control={control(skill)}
                busy={actionOf(skill.slug) !== undefined}
              />
            );
          })}
        </ul>
      );
  }
  return (
    <div className="flex flex-col gap-4">
      <div>
        <h1 className="text-lg font-semibold">Skills</h1>
        <p className="text-sm text-muted">Instruction packs your coding tools can use. Installing writes them into each tool.</p>
      </div>
      <div className="flex items-center gap-2">
        <div role="tablist" aria-label="Skills" className="flex gap-1">
          {(
            [
              ["installed", formatMessage("skills-installed-tab-count", { count: onDevice }, `Installed · ${onDevice}`)],
              ["browse", "Browse Knackhouse"],
            ] as const
          ).map(([id, label]) => (
            <Tab key={id} selected={tab === id} onSelect={() => setTab(id)}>
              {label}
            </Tab>
          ))}
        </div>
        {tab === "browse" && (
          <input
            id="skill-search"
            aria-label="Search the Knackhouse"
            placeholder="Search the Knackhouse…"
            value={search}
            onChange={(event) => setSearch(event.currentTarget.value)}
            className="ml-auto h-8 w-56 rounded-md border border-line bg-transparent px-2 text-sm"
          />
        )}
      </div>
      {skills.length > 0 && !detectionReported && (
        <Alert tone="warn">
          <div className="flex items-center gap-3">
            <span className="flex-1">
              Installs are paused: the Quillmesh CLI did not report which coding tools are on this device. Update the CLI, then check again.
            </span>
            <Button variant="outline" size="sm" disabled={blocked || state.pollInFlight} onClick={() => void pollTrayState(true, true)}>
              Check now
            </Button>
          </div>
        </Alert>
      )}
      {body}
    </div>
  );
}
