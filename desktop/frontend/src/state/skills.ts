// The Skills screen's changes: one queue of skill actions run one at a time,
// and the update, install and uninstall runs behind them.
import {
  invokeTrayCommand,
  isWindows,
  notifyUser,
  rendererWriteStreaming,
  runCliWrite,
  runNamedCommand,
  type RunResult,
} from "../lib/commands";
import { readSkills, rejectedTools, skillToolNames, skillUpdateTargets } from "../lib/skills";
import { errorMessage } from "../lib/text";
import type { JsonObject } from "../shell/shell";
import { pollTrayState } from "./poll";
import { publishState, state, appendActivity } from "./store";
import { refreshTray } from "./tray";

export interface SkillAction {
  id: number;
  kind: "update" | "update-all" | "install" | "uninstall";
  slug: string | null;
  clients: string[];
  status: "queued" | "running";
}

const actions = (): SkillAction[] => state.skillActions as SkillAction[];
let nextId = 1;
let running = false;
const fifo: { action: SkillAction; run: () => Promise<void>; done: () => void }[] = [];

export const timerOn = (): boolean => state.autoupdate.enabled === true;
export const skillsBlocked = (): boolean =>
  state.operation !== null && !actions().some((action) => action.status === "running");

async function runQueue(): Promise<void> {
  if (running) return;
  running = true;
  try {
    while (fifo.length > 0) {
      const next = fifo.shift()!;
      next.action.status = "running";
      publishState();
      try {
        await next.run();
      } catch (error) {
        appendActivity(`skill action failed: ${errorMessage(error)} — run: quillmesh doctor`);
      }
      state.skillActions = actions().filter((action) => action !== next.action);
      publishState();
      next.done();
    }
  } finally {
    running = false;
  }
}

export function enqueueSkillAction(
  action: Omit<SkillAction, "id" | "status">,
  run: () => Promise<void>,
): Promise<void> {
  const held = actions();
  // Refused: another operation runs, the skill already has an action, or an
  // update of all skills would run beside anything else.
  const clash = held.some((entry) => entry.slug === null || action.slug === null || entry.slug === action.slug);
  if (skillsBlocked() || clash) return Promise.resolve();
  const entry: SkillAction = { ...action, id: nextId++, status: "queued" };
  state.skillActions = [...held, entry];
  return new Promise((resolve) => {
    fifo.push({ action: entry, run, done: resolve });
    publishState();
    void runQueue();
  });
}

type Write = { windows: [string, JsonObject]; named: [string, string[]] };

async function runSkillWrite(write: Write, onLine: (line: string) => void): Promise<RunResult> {
  if (isWindows()) return rendererWriteStreaming(write.windows[0], write.windows[1], onLine);
  return runCliWrite(() => runNamedCommand(write.named[0], write.named[1], onLine));
}

const exitText = (code: number | null) => (code === null ? "?" : String(code));
const kDoctor = "See the Quillmesh tray log, or run: quillmesh doctor";

async function report(count: number): Promise<void> {
  try {
    await invokeTrayCommand("tray_report_skills_update", { count });
  } catch {
    // ignored
  }
}

async function finish(): Promise<void> {
  await pollTrayState(true, true);
  state.operation = null;
  publishState();
}

export function requestSkillUpdate(slug: string | null): Promise<void> {
  if (timerOn()) return Promise.resolve();
  return enqueueSkillAction({ kind: slug === null ? "update-all" : "update", slug, clients: [] }, async () => {
    if (timerOn()) return;
    const count = slug === null ? skillUpdateTargets(readSkills(state.snapshot)).length : 1;
    state.operation = {
      kind: "updating",
      label: slug === null ? "Updating all installed skills" : `Updating ${slug}`,
      skillCount: count,
    };
    state.phase = { kind: "applying" };
    try {
      await report(count);
      await refreshTray();
      appendActivity(slug === null ? "$ quillmesh skills update" : `$ quillmesh skills update ${slug}`);
      const write: Write =
        slug === null
          ? { windows: ["skills-update-all", {}], named: ["qm-skills-update-all", ["skills", "update"]] }
          : { windows: ["skills-update-one", { slug }], named: ["qm-skills-update-one", ["skills", "update", slug]] };
      try {
        const run = await runSkillWrite(write, appendActivity);
        if (run.code === 0) {
          appendActivity("update complete");
        } else {
          appendActivity(`update failed (exit ${exitText(run.code)}) — run: quillmesh doctor`);
          await notifyUser("Skill update failed", kDoctor, "skills_updates");
        }
      } catch (error) {
        appendActivity(`update failed: ${errorMessage(error)} — run: quillmesh doctor`);
      }
    } finally {
      await report(0);
      await finish();
    }
  });
}

export function requestSkillInstall(slug: string, clients: string[]): Promise<void> {
  return enqueueSkillAction({ kind: "install", slug, clients }, async () => {
    const keys = clients.join(",");
    state.operation = { kind: "installing", label: `Installing ${slug} for ${skillToolNames(clients)}` };
    state.phase = { kind: "applying" };
    try {
      await refreshTray();
      appendActivity(`$ quillmesh skills install ${slug} --clients ${keys}`);
      const kept: string[] = [];
      try {
        const run = await runSkillWrite(
          {
            windows: ["skills-install", { slug, clients: keys }],
            named: ["qm-skills-install-clients", ["skills", "install", slug, "--clients", keys]],
          },
          (line) => {
            kept.push(line);
            appendActivity(line);
          },
        );
        if (run.code === 0) {
          appendActivity("install complete");
          await notifyUser("Skill installed", `${slug} installed for ${keys}.`, "skills_updates");
        } else {
          const rejected = rejectedTools(kept);
          if (rejected.length > 0) {
            const names = skillToolNames(rejected);
            appendActivity(`install rejected: ${names} not installed on this device — nothing was written`);
            await notifyUser("Skill install rejected", `${names} is not installed on this device. Nothing was written.`, "skills_updates");
          } else {
            appendActivity(`install failed (exit ${exitText(run.code)}) — run: quillmesh doctor`);
            await notifyUser("Skill install failed", kDoctor, "skills_updates");
          }
        }
      } catch (error) {
        appendActivity(`install failed: ${errorMessage(error)} — run: quillmesh doctor`);
      }
    } finally {
      await finish();
    }
  });
}

export function requestSkillUninstall(slug: string, clients: string[]): Promise<void> {
  if (timerOn()) return Promise.resolve();
  return enqueueSkillAction({ kind: "uninstall", slug, clients }, async () => {
    if (timerOn()) return;
    const keys = clients.join(",");
    state.operation = { kind: "uninstalling", label: `Removing ${slug} for ${skillToolNames(clients)}` };
    state.phase = { kind: "applying" };
    try {
      await refreshTray();
      appendActivity(`$ quillmesh skills uninstall ${slug} --clients ${keys}`);
      try {
        const run = await runSkillWrite(
          {
            windows: ["skills-uninstall", { slug, clients: keys }],
            named: ["qm-skills-uninstall-clients", ["skills", "uninstall", slug, "--clients", keys]],
          },
          appendActivity,
        );
        if (run.code === 0) {
          appendActivity("uninstall complete");
          await notifyUser("Skill removed", `${slug} removed for ${keys}.`, "skills_updates");
        } else {
          appendActivity(`uninstall failed (exit ${exitText(run.code)}) — run: quillmesh doctor`);
          await notifyUser("Skill uninstall failed", kDoctor, "skills_updates");
        }
      } catch (error) {
        appendActivity(`uninstall failed: ${errorMessage(error)} — run: quillmesh doctor`);
      }
    } finally {
      await finish();
    }
  });
}

export function resetSkillsForTests(): void {
  nextId = 1;
  running = false;
  fifo.length = 0;
}
