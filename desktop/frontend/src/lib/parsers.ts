// Pure readers of the documents the front end keeps: each either yields a
// whole record or, for a document that fails validation, nothing of it.
import { cleanDisplayText, cleanTextOr, isObject, parseJson, textOr } from "./text";

// ---- command-line version ----
export interface VersionRecord {
  known: boolean;
  version: string;
  source: string;
  build: string;
  error: string;
}

export const kDefaultVersionSource = "Local Quillmesh CLI / devkit";
export const unknownVersion = (error: string): VersionRecord => ({
  known: false,
  version: "",
  source: "",
  build: "",
  error,
});

const kVersionPattern = /^[0-9]+(?:\.[0-9]+)+(?:[-+][A-Za-z0-9.-]+)?$/;

export function parseBridgeVersion(stdout: string): VersionRecord {
  const doc = parseJson(stdout);
  if (isObject(doc) && typeof doc.version === "string" && kVersionPattern.test(doc.version)) {
    return {
      known: true,
      version: doc.version,
      source: textOr(doc.source, kDefaultVersionSource),
      build: textOr(doc.build),
      error: "",
    };
  }
  const match = /quillmesh \(quillmesh bridge\) ([0-9]+(?:\.[0-9]+)+(?:[-+][A-Za-z0-9.-]+)?)/i.exec(stdout);
  if (match) return { known: true, version: match[1], source: kDefaultVersionSource, build: "", error: "" };
  return unknownVersion("The local Quillmesh CLI version could not be read.");
}

// ---- environment status ----
export const kSurfaces = [
  "manifest",
  "oauth",
  "claude",
  "claude_guidance",
  "codex",
  "codex_guidance",
  "grok",
  "grok_guidance",
  "tray",
] as const;
export type SurfaceName = (typeof kSurfaces)[number];

export interface EnvironmentStatus {
  active: string | null;
  expectedUrl: string;
  surfaces: Record<SurfaceName, string>;
  oauthSession: { state: "valid" | "expired" | "malformed" | "absent"; expiresAt: number | null; refreshable: boolean };
  attachments: Record<string, { profile: string; clients: Record<string, { url: string }> }>;
  drift: boolean;
}

const kPlaceholderOrigins = new Set(["", "<missing>", "<unknown>", "<not-running>", "<malformed>"]);

// The normalised origin, or null when the value is no acceptable origin.
export function parseOriginValue(value: unknown): string | null {
  if (typeof value !== "string") return null;
  if (kPlaceholderOrigins.has(value)) return value;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return null;
  if (!url.hostname) return null;
  if (url.username || url.password || url.search || url.hash) return null;
  // A bare "?" or "#" leaves search and hash empty but still marks a query or fragment.
  if (value.includes("?") || value.includes("#")) return null;
  return url.href;
}

// How the window names the service an environment points at: its host (with a
// port when it has one), so that one service reads the same whichever profile
// name a sign-in gave it; the profile name when the address is not readable.
export function serviceLabel(environment: EnvironmentStatus | null): string {
  if (!environment) return "";
  try {
    const url = new URL(environment.expectedUrl);
    if (url.host !== "") return url.host;
  } catch {
    // the profile name below
  }
  return environment.active ?? "";
}

export function parseEnvironmentStatus(stdout: string): EnvironmentStatus | undefined {
  const doc = parseJson(stdout);
  if (!isObject(doc)) return undefined;
  if (typeof doc.active !== "string" || typeof doc.expected_url !== "string") return undefined;
  if (!isObject(doc.surfaces)) return undefined;
  const surfaces = {} as Record<SurfaceName, string>;
  for (const name of kSurfaces) {
    const origin = parseOriginValue(doc.surfaces[name]);
    if (origin === null) return undefined;
    surfaces[name] = origin;
  }
  const session = doc.oauth_session;
  if (!isObject(session)) return undefined;
  const state = session.state;
  if (state !== "valid" && state !== "expired" && state !== "malformed" && state !== "absent") return undefined;
  const expiresAt = session.expires_at;
  if (expiresAt !== null && !(Number.isSafeInteger(expiresAt) && (expiresAt as number) >= 0)) return undefined;
  if (typeof session.refreshable !== "boolean") return undefined;
  if (!isObject(doc.attachments)) return undefined;
  const attachments: EnvironmentStatus["attachments"] = {};
  for (const [key, entry] of Object.entries(doc.attachments)) {
    if (!isObject(entry) || typeof entry.profile !== "string" || !isObject(entry.clients)) continue;
    const clients: Record<string, { url: string }> = {};
    for (const [client, value] of Object.entries(entry.clients)) {
      if (isObject(value) && typeof value.url === "string") clients[client] = { url: value.url };
    }
    attachments[key] = { profile: entry.profile, clients };
  }
  if (typeof doc.drift !== "boolean") return undefined;
  return {
    active: doc.active === "unconfigured" ? null : doc.active,
    expectedUrl: doc.expected_url,
    surfaces,
    oauthSession: { state, expiresAt: expiresAt as number | null, refreshable: session.refreshable },
    attachments,
    drift: doc.drift,
  };
}

// ---- home-directory health ----
export interface EnvironmentHealth {
  home: string;
  source: "environment" | "account" | "unresolved";
  repaired: boolean;
  broken: boolean;
}

export function parseEnvironmentHealth(value: unknown): EnvironmentHealth | null {
  if (!isObject(value) || typeof value.broken !== "boolean") return null;
  const source = value.source === "environment" || value.source === "account" ? value.source : "unresolved";
  return { home: textOr(value.home), source, repaired: value.repaired === true, broken: value.broken };
}

// ---- skill auto-apply timer ----
export interface AutoupdateRecord {
  enabled: boolean;
  interval: string;
  last_run_at: string;
  last_outcome: string;
  last_updated: number;
  last_failed: number;
}

export const defaultAutoupdate = (): AutoupdateRecord => ({
  enabled: false,
  interval: "",
  last_run_at: "",
  last_outcome: "",
  last_updated: 0,
  last_failed: 0,
});

const numberOr0 = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function parseAutoupdate(stdout: string): AutoupdateRecord {
  const doc = parseJson(stdout);
  const record = defaultAutoupdate();
  if (!isObject(doc)) return record;
  record.enabled = "skills" in doc ? doc.skills === true : doc.enabled === true;
  record.interval = textOr(doc.interval);
  record.last_run_at = textOr(doc.last_run_at);
  record.last_outcome = textOr(doc.last_outcome);
  record.last_updated = numberOr0(doc.last_updated);
  record.last_failed = numberOr0(doc.last_failed);
  return record;
}

// ---- local agent activity ----
export interface RoomsActivity {
  active: boolean;
  updated_at: string;
  final_at: string;
  last_update_kind: "" | "started" | "progress" | "final" | "failure";
}

export const defaultRooms = (): RoomsActivity => ({ active: false, updated_at: "", final_at: "", last_update_kind: "" });

export function parseRoomsStatus(stdout: string): RoomsActivity {
  const doc = parseJson(stdout);
  if (!isObject(doc)) return defaultRooms();
  if ("schema" in doc && doc.schema !== 1) return defaultRooms();
  const kind = doc.last_update_kind;
  return {
    active: doc.active === true,
    updated_at: textOr(doc.updated_at),
    final_at: textOr(doc.final_at),
    last_update_kind:
      kind === "started" || kind === "progress" || kind === "final" || kind === "failure" ? kind : "",
  };
}

export function localAgentActive(rooms: RoomsActivity): boolean {
  if (!rooms.active || rooms.final_at !== "") return false;
  const kind = rooms.last_update_kind || (rooms.updated_at ? "progress" : "");
  return kind !== "final" && kind !== "failure";
}

// ---- workspaces ----
export interface WorkspaceEntry {
  id: string;
  slug: string;
  name: string;
  active: boolean;
}

export const kSlugPattern = /^[a-z0-9][a-z0-9-]{0,63}$/;

export function parseWorkspaceList(stdout: string): WorkspaceEntry[] {
  const doc = parseJson(stdout);
  if (!isObject(doc) || !Array.isArray(doc.workspaces)) return [];
  const seen = new Set<string>();
  const list: WorkspaceEntry[] = [];
  for (const entry of doc.workspaces) {
    if (!isObject(entry) || typeof entry.slug !== "string" || !kSlugPattern.test(entry.slug)) continue;
    if (seen.has(entry.slug)) continue;
    seen.add(entry.slug);
    const name = cleanTextOr(entry.name);
    list.push({ id: cleanTextOr(entry.id), slug: entry.slug, name: name || entry.slug, active: entry.active === true });
  }
  return list;
}

// ---- application-update record ----
const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  typeof value === "string" && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;

const kRelationships = [
  "up-to-date",
  "update-available",
  "restart-required",
  "installation-inconsistent",
  "unavailable",
  "stale",
  "unknown",
] as const;
const kOwners = [
  "macos-app",
  "macos-homebrew",
  "linux-deb",
  "linux-rpm",
  "linux-appimage",
  "windows-nsis",
  "standalone",
  "unknown",
] as const;
const kActionKinds = [
  "apply-automatically",
  "homebrew-upgrade",
  "apt-upgrade",
  "dnf-upgrade",
  "restart",
  "repair",
  "none",
] as const;

export interface TrayAppRecord {
  known: boolean;
  installed: boolean;
  provenance: "recorded" | "missing" | "unreadable" | "unknown";
  version: string;
  installedVersion: string;
  latestVersion: string;
  runningVersion: string;
  versionRelationship: (typeof kRelationships)[number];
  updateAvailable: boolean;
  restartRequired: boolean;
  health: string;
  updateHealth: string;
  path: string;
  channel: string;
  checkedAt: string;
  packagingFormat: string;
  assetKind: string;
  executable: string;
  diagnostic: string;
  unmanagedLaunchers: string[];
  nativeMigrationAvailable: boolean;
  repairAvailable: boolean;
  automaticApplySettingVisible: boolean;
  applicationUpdatesEnabled: boolean;
  checking: boolean;
  applying: boolean;
  installationOwner: (typeof kOwners)[number];
  updateActionKind: (typeof kActionKinds)[number];
  freshness: "fresh" | "stale" | "unknown";
}

const firstText = (...values: unknown[]) => {
  for (const value of values) if (typeof value === "string") return value;
  return "";
};

export function parseTrayApp(value: unknown): TrayAppRecord {
  const p = isObject(value) ? value : {};
  const relationship = oneOf(p.version_relationship, kRelationships, "unknown");
  return {
    known:
      p.schema === 1 ||
      typeof p.installed === "boolean" ||
      typeof p.update_available === "boolean" ||
      typeof p.version === "string" ||
      typeof p.latest === "string",
    installed: p.installed === true,
    provenance: oneOf(p.provenance, ["recorded", "missing", "unreadable", "unknown"] as const, "unknown"),
    version: firstText(p.installed_version, p.version),
    installedVersion: firstText(p.installed_version, p.version),
    latestVersion: firstText(p.latest_version, p.latest),
    runningVersion: textOr(p.running_version),
    versionRelationship: relationship,
    updateAvailable: relationship === "update-available" || p.update_available === true,
    restartRequired: relationship === "restart-required" || p.restart_required === true,
    health: firstText(p.package_health, p.health),
    updateHealth: textOr(p.health),
    path: textOr(p.path),
    channel: textOr(p.channel),
    checkedAt: textOr(p.checked_at),
    packagingFormat: firstText(p.packaging_format, p.format),
    assetKind: cleanTextOr(p.asset_kind),
    executable: cleanTextOr(p.executable),
    diagnostic: cleanTextOr(p.diagnostic),
    unmanagedLaunchers: Array.isArray(p.unmanaged_launchers)
      ? p.unmanaged_launchers.filter((item): item is string => typeof item === "string").map(cleanDisplayText)
      : [],
    nativeMigrationAvailable: p.native_migration_available === true,
    repairAvailable: p.repair_available === true,
    automaticApplySettingVisible: p.automatic_apply_setting_visible === true,
    applicationUpdatesEnabled: p.application_updates_enabled === true,
    checking: p.checking === true,
    applying: p.applying === true,
    installationOwner: oneOf(p.installation_owner, kOwners, "unknown"),
    // A projection that is not an object leaves nothing to act on but a repair.
    updateActionKind: isObject(value) ? oneOf(p.update_action_kind, kActionKinds, "none") : "repair",
    freshness: oneOf(p.freshness, ["fresh", "stale", "unknown"] as const, "unknown"),
  };
}

export type UpdateRelationship = "restart-required" | "update-available" | "up-to-date" | "unavailable";

export function updateRelationship(app: TrayAppRecord): UpdateRelationship {
  if (app.versionRelationship === "restart-required") return "restart-required";
  if (app.updateAvailable) return "update-available";
  if (app.versionRelationship === "up-to-date") return "up-to-date";
  return "unavailable";
}

// ---- update targets ----
export const kSkillClients = ["claude", "codex", "grok"] as const;

export interface UpdateTarget {
  slug: string;
  name: string;
  availableVersion: string;
  clients: { client: (typeof kSkillClients)[number]; pinnedVersion: string; pendingIntent: unknown }[];
}

export function updateTargets(snapshot: unknown): UpdateTarget[] {
  if (!isObject(snapshot) || !Array.isArray(snapshot.skills)) return [];
  const targets: UpdateTarget[] = [];
  for (const skill of snapshot.skills) {
    if (!isObject(skill) || !isObject(skill.clients)) continue;
    const clients: UpdateTarget["clients"] = [];
    for (const client of kSkillClients) {
      const entry = skill.clients[client];
      if (!isObject(entry)) continue;
      if (entry.installed !== true || entry.update_available !== true || entry.tool_detected === false) continue;
      const pinned = isObject(entry.pinned) && typeof entry.pinned.version === "string" ? entry.pinned.version : "?";
      clients.push({ client, pinnedVersion: pinned, pendingIntent: entry.pending_intent ?? null });
    }
    if (clients.length === 0) continue;
    targets.push({
      slug: textOr(skill.slug),
      name: cleanTextOr(skill.name),
      availableVersion: typeof skill.version === "string" && skill.version ? skill.version : "?",
      clients,
    });
  }
  return targets;
}
