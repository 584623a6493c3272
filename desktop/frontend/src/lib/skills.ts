// The Skills screen's reading of the skills projection: per-tool status and
// action, the install and uninstall plan of a skill, the sorted update
// targets and the display name they sort by.
import { formatMessage } from "./messages";
import { isObject } from "./text";

export const kSkillClientKeys = ["claude", "codex", "grok"] as const;
export type SkillClient = (typeof kSkillClientKeys)[number];
export const kSkillClientLabels: Record<SkillClient, string> = { claude: "Claude Code", codex: "Codex", grok: "Grok" };

export interface SkillClientEntry {
  state?: string;
  installed?: boolean;
  tool_detected?: boolean;
  update_available?: boolean;
  local_origin?: string;
  reconciliation_required?: boolean;
  failure_reason?: string | null;
  pending_intent?: unknown;
  pinned?: { version?: string };
}

export interface SkillEntry {
  slug: string;
  name: string;
  version: string;
  source: string;
  clients: Partial<Record<string, SkillClientEntry>>;
}

export function readSkills(snapshot: unknown): SkillEntry[] {
  if (!isObject(snapshot) || !Array.isArray(snapshot.skills)) return [];
  return snapshot.skills.filter(isObject).map((skill) => ({
    slug: typeof skill.slug === "string" ? skill.slug : "",
    name: typeof skill.name === "string" ? skill.name : "",
    version: typeof skill.version === "string" ? skill.version : "",
    source: typeof skill.source === "string" ? skill.source : "",
    clients: isObject(skill.clients) ? (skill.clients as SkillEntry["clients"]) : {},
  }));
}

export function sourceLabel(skill: SkillEntry): string {
  const kind =
    skill.source === "bundled" || skill.source === "managed_document"
      ? skill.source
      : skill.slug === "quillmesh"
        ? "bundled"
        : "unknown";
  return kind === "bundled" ? "Built in" : kind === "managed_document" ? "Knackhouse" : "Unknown source";
}

export type Detection = "detected" | "absent" | "unknown";
export const detection = (client: SkillClientEntry): Detection =>
  typeof client.tool_detected === "boolean" ? (client.tool_detected ? "detected" : "absent") : "unknown";
export const isMissingTool = (client: SkillClientEntry): boolean =>
  client.installed === true && client.tool_detected === false;

export function clientStatusLabel(client: SkillClientEntry): string {
  const state = client.state ?? "";
  if (isMissingTool(client)) return "managed files for a missing tool";
  if (state === "failed") return "Failed";
  if (state === "disabled") return "Disabled";
  if (client.local_origin === "builtin") return "Built-in installed";
  if (state === "installed" && client.installed !== true) return "Installed elsewhere";
  if (state === "available") return "Available";
  if (state === "installing") return client.pending_intent !== undefined ? "Update pending" : "Installing…";
  if (state === "installed") return "Installed";
  if (state === "update_available") {
    return client.update_available === true ? "Update available (local copy differs)" : "Update available";
  }
  return `Unsupported (${state})`;
}

export type DeviceStatus = "this-device" | "missing-tool" | "other-devices" | "none";

const entries = (skill: SkillEntry): [SkillClient, SkillClientEntry][] =>
  kSkillClientKeys.flatMap((key) => {
    const client = skill.clients[key];
    return isObject(client) ? [[key, client] as [SkillClient, SkillClientEntry]] : [];
  });

export function deviceStatus(skill: SkillEntry): DeviceStatus {
  const all = entries(skill);
  if (all.some(([, c]) => c.installed === true && !isMissingTool(c))) return "this-device";
  if (all.some(([, c]) => c.installed === true)) return "missing-tool";
  if (all.some(([, c]) => c.state === "installed" || c.state === "update_available")) return "other-devices";
  return "none";
}

export function installedSummary(skill: SkillEntry): string {
  const installed = entries(skill).filter(([, c]) => c.installed === true);
  if (installed.length === 0) return "Not on this device";
  return installed
    .map(([key, c]) => {
      const label = clientStatusLabel(c);
      return label === "Installed" ? kSkillClientLabels[key] : `${kSkillClientLabels[key]} — ${label}`;
    })
    .join(" · ");
}

export function toolsInWords(labels: string[]): string {
  if (labels.length <= 1) return labels[0] ?? "";
  if (labels.length === 2) return labels.join(" and ");
  return `${labels.slice(0, -1).join(", ")}, and ${labels[labels.length - 1]}`;
}

export type ClientAction = "retry" | "update" | "reconcile" | "install" | "unsupported" | null;

function rawAction(client: SkillClientEntry | undefined): ClientAction {
  if (!client || typeof client.state !== "string") return null;
  const state = client.state;
  if (state === "disabled") return null;
  if (state === "failed") return "retry";
  if (state === "installing") return client.installed === true && client.update_available === true ? "update" : null;
  if (client.local_origin === "builtin" || client.reconciliation_required === true) return "reconcile";
  if (client.update_available === true || state === "update_available") return client.installed === true ? "update" : "install";
  if (state === "available") return "install";
  if (state === "installed") return client.installed === true ? null : "install";
  return "unsupported";
}

// The action a tool's entry offers once the tool's detection gates it.
export function clientAction(client: SkillClientEntry | undefined): ClientAction {
  const action = rawAction(client);
  if (!client || action === null) return action;
  const detected = detection(client);
  if ((action === "install" || action === "retry" || action === "reconcile") && detected !== "detected") return null;
  if (action === "update" && detected === "absent") return null;
  return action;
}

// The tools a skill could be installed on that the tray's own search for
// coding tools did not find, though the skill offers them.
export function undetectedTools(skill: SkillEntry): SkillClient[] {
  return entries(skill)
    .filter(([, c]) => {
      const action = rawAction(c);
      return c.installed !== true && detection(c) === "absent" && (action === "install" || action === "retry" || action === "reconcile");
    })
    .map(([key]) => key);
}

// The folders the tray's children look for programs in, as a user reads them.
const kSearchedFolders = "/usr/local/bin, ~/.local/bin, ~/bin, /usr/bin and /bin";

// Why a skill has no install button: which tools were not found, where the
// tray looked, and what the user can do.
export function notFoundText(tools: SkillClient[]): string {
  const names = toolsInWords(tools.map((key) => kSkillClientLabels[key]));
  const verb = tools.length === 1 ? "was" : "were";
  return (
    `${names} ${verb} not found by Quillmesh, which looks in ${kSearchedFolders}. ` +
    (tools.length === 1
      ? "If it is installed somewhere else, link it into ~/.local/bin, then choose Check again."
      : "If they are installed somewhere else, link them into ~/.local/bin, then choose Check again.")
  );
}

export interface SkillPlan {
  main: { kind: "install" | "uninstall"; clients: SkillClient[]; label: string };
  menu: { kind: "install" | "uninstall"; client: SkillClient; label: string }[];
}

export function skillPlan(skill: SkillEntry, timerOn: boolean): SkillPlan | null {
  const all = entries(skill);
  const installs = all
    .filter(([, c]) => c.installed !== true)
    .filter(([, c]) => {
      const action = clientAction(c);
      return action !== null && action !== "unsupported";
    })
    .map(([key]) => key);
  const uninstalls = timerOn
    ? []
    : all.filter(([, c]) => c.installed === true && c.local_origin !== "builtin").map(([key]) => key);
  if (installs.length === 0 && uninstalls.length === 0) return null;
  const anyInstalled = all.some(([, c]) => c.installed === true);
  const installLabel = (keys: SkillClient[]) =>
    keys.length === 1
      ? `Install on ${kSkillClientLabels[keys[0]!]}`
      : anyInstalled
        ? formatMessage("install-on-more-tools", { count: keys.length }, `Install on ${keys.length} more tools`)
        : formatMessage("install-on-tools", { count: keys.length }, `Install on ${keys.length} tools`);
  const uninstallLabel = (keys: SkillClient[]) =>
    keys.length === 1
      ? `Uninstall from ${kSkillClientLabels[keys[0]!]}`
      : formatMessage("uninstall-from-tools", { count: keys.length }, `Uninstall from ${keys.length} tools`);
  const main =
    installs.length > 0
      ? { kind: "install" as const, clients: installs, label: installLabel(installs) }
      : { kind: "uninstall" as const, clients: uninstalls, label: uninstallLabel(uninstalls) };
  const menu = [
    ...installs.map((client) => ({ kind: "install" as const, client, label: installLabel([client]) })),
    ...uninstalls.map((client) => ({ kind: "uninstall" as const, client, label: uninstallLabel([client]) })),
  ];
  return { main, menu: menu.length > 1 ? menu : [] };
}

const kAcronyms: Record<string, string> = {
  b2b: "B2B",
  saas: "SaaS",
  cmo: "CMO",
  ai: "AI",
  api: "API",
  ui: "UI",
  ux: "UX",
  seo: "SEO",
  qa: "QA",
  ci: "CI",
  cd: "CD",
};

// The name a skill sorts by, cleaned of paths, file endings and hash suffixes.
export function skillDisplayName(name: string, slug: string): string {
  let text = (name.trim() === "" ? slug : name).trim().replace(/\/+$/, "");
  text = text.replace(/\/*skill\.md$/i, "");
  text = text.slice(text.lastIndexOf("/") + 1);
  text = text.replace(/\.md$/i, "");
  text = text.replace(/-SKILL$/, "");
  text = text.replace(/^[-_\s]+|[-_\s]+$/g, "");
  text = text.replace(/[-@]+[0-9a-fA-F]{8,}$/, "");
  if (text === "" || /\s/.test(text)) return text;
  return text
    .split(/[-_]/)
    .filter((part) => part !== "")
    .map((part) => kAcronyms[part.toLowerCase()] ?? part[0]!.toUpperCase() + part.slice(1))
    .join(" ");
}

export interface SkillUpdateTarget {
  slug: string;
  name: string;
  displayName: string;
  installedVersion: string | null;
  latestVersion: string | null;
  clients: SkillClient[];
}

export function skillUpdateTargets(skills: SkillEntry[]): SkillUpdateTarget[] {
  const targets: SkillUpdateTarget[] = [];
  for (const skill of skills) {
    const clients = entries(skill).filter(
      ([, c]) => c.installed === true && c.update_available === true && !isMissingTool(c),
    );
    if (clients.length === 0) continue;
    const pinned = clients.map(([, c]) => c.pinned?.version ?? "").find((version) => version !== "");
    targets.push({
      slug: skill.slug,
      name: skill.name,
      displayName: skillDisplayName(skill.name, skill.slug),
      installedVersion: pinned ?? null,
      latestVersion: skill.version !== "" ? skill.version : null,
      clients: clients.map(([key]) => key),
    });
  }
  return targets.sort((a, b) => a.displayName.localeCompare(b.displayName) || a.slug.localeCompare(b.slug));
}

export function versionText(installed: string | null, latest: string | null): string {
  if (installed && latest && installed !== latest) return `${installed} → ${latest}`;
  return latest ?? "";
}

// Names of tools in labels and notifications.
export const skillToolNames = (keys: string[]): string =>
  keys.map((key) => ({ codex: "Codex", claude: "Claude", grok: "Grok" })[key] ?? key).join(" and ");

// The client keys that a rejected install names, each once, in order.
export function rejectedTools(lines: string[]): string[] {
  const found: string[] = [];
  for (const line of lines) {
    for (const match of line.matchAll(/tool_not_detected: ([a-z]+)/g)) {
      if (!found.includes(match[1]!)) found.push(match[1]!);
    }
  }
  return found;
}
