// The Settings screen's rules: quiet-hour times, the merged notification
// preferences, the remembered wake limits and the application update button.
import { isObject } from "./text";

export const kNotificationCategories: [string, string][] = [
  ["human_decision_required", "A decision that needs me"],
  ["agent_failed", "An agent that failed"],
  ["watched_agent_completed", "A watched agent that finished"],
  ["room_activity", "Room summaries and activity"],
  ["auth_system_blocking", "Authorization and system blocking"],
  ["application_updates", "Application updates"],
  ["skills_updates", "Skill updates"],
];

export const kTimeZones: [string, string][] = [
  ["system", "System time zone"],
  ["UTC", "UTC"],
  ["Europe/Prague", "Europe/Prague"],
  ["America/New_York", "America/New_York"],
  ["America/Los_Angeles", "America/Los_Angeles"],
  ["Asia/Tokyo", "Asia/Tokyo"],
];

// "HH:MM" to minutes of the day, limited to 0..1439; null for text that is not two integers.
export function parseQuietTime(text: string): number | null {
  const parts = text.split(":");
  if (parts.length !== 2 || !parts.every((part) => /^\s*-?\d+\s*$/.test(part))) return null;
  const minutes = Number(parts[0]) * 60 + Number(parts[1]);
  return Math.min(1439, Math.max(0, minutes));
}

export const formatQuietTime = (minutes: number): string =>
  `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;

export interface QuietHours {
  enabled: boolean;
  start_minute: number;
  end_minute: number;
  timezone: string;
}

// The whole preference object with one key replaced.
export function mergedPreferences(current: unknown, key: string, value: boolean | Partial<QuietHours>): Record<string, unknown> {
  const prefs = isObject(current) ? current : {};
  const quiet = isObject(prefs.quiet_hours) ? prefs.quiet_hours : {};
  const out: Record<string, unknown> = {};
  for (const [category] of kNotificationCategories) out[category] = prefs[category] === true;
  out.quiet_hours = {
    enabled: quiet.enabled === true,
    start_minute: typeof quiet.start_minute === "number" ? quiet.start_minute : 1320,
    end_minute: typeof quiet.end_minute === "number" ? quiet.end_minute : 420,
    timezone: typeof quiet.timezone === "string" ? quiet.timezone : "system",
  };
  if (key === "quiet_hours") out.quiet_hours = { ...(out.quiet_hours as object), ...(value as object) };
  else out[key] = value === true;
  return out;
}

// A wake limit as shown: the stored value above 0, else the last one above 0 seen.
export class RememberedLimit {
  constructor(private last: number) {}
  shown(stored: number): number {
    if (stored > 0) this.last = stored;
    return this.last;
  }
}

export const clampLimit = (value: number, min: number, max: number): number => Math.min(max, Math.max(min, value));

export type UpdateButton =
  | { kind: "primary"; label: "Restart now" | "Update in Terminal" | "Update" }
  | { kind: "repair"; label: "Repair installation" }
  | { kind: "check"; label: "Check now" };

export function updateButton(app: {
  relationship: "restart-required" | "update-available" | "up-to-date" | "unavailable";
  actionKind: string;
  repairAvailable: boolean;
}): UpdateButton {
  if (app.relationship === "update-available" || app.relationship === "restart-required") {
    if (app.actionKind === "restart") return { kind: "primary", label: "Restart now" };
    if (["homebrew-upgrade", "apt-upgrade", "dnf-upgrade"].includes(app.actionKind)) {
      return { kind: "primary", label: "Update in Terminal" };
    }
    return { kind: "primary", label: "Update" };
  }
  if (app.actionKind === "repair" && app.repairAvailable) return { kind: "repair", label: "Repair installation" };
  return { kind: "check", label: "Check now" };
}

export function updateOwner(owner: string): string {
  switch (owner) {
    case "macos-homebrew":
      return "Homebrew owns updates";
    case "linux-deb":
      return "APT owns updates";
    case "linux-rpm":
      return "DNF owns updates";
    case "macos-app":
    case "linux-appimage":
    case "windows-nsis":
      return "Quillmesh owns updates";
    case "standalone":
      return "Quillmesh CLI owns updates";
    default:
      return "Update owner is not verified";
  }
}

export function updateFailureText(health: string): string | null {
  if (health === "apply-failed") return "Application update failed.";
  if (health === "recovery-failed") return "Application update recovery failed.";
  if (health === "check-failed" || health === "feed-unavailable") return "Could not check for application updates.";
  return null;
}

// The Updates group's polite live region: what is happening, else the
// failure, else where the running version stands.
export function updatesLiveText(app: {
  checking: boolean;
  applying: boolean;
  health: string;
  relationship: "restart-required" | "update-available" | "up-to-date" | "unavailable";
  latestVersion: string;
}): string {
  if (app.checking) return "Checking for application updates.";
  if (app.applying) return "Applying the application update.";
  const failure = updateFailureText(app.health);
  if (failure) return failure;
  switch (app.relationship) {
    case "restart-required":
      return "An application restart is required to finish the update.";
    case "update-available":
      return `Application update ${app.latestVersion || "available"}.`;
    case "up-to-date":
      return "The running application is up to date.";
    default:
      return "Application update status is unavailable.";
  }
}

// The note under the repair preview naming launchers left alone; none when
// the projection lists none.
export function unmanagedLaunchersNote(launchers: string[]): string | null {
  const named = launchers.filter((launcher) => launcher.trim() !== "");
  if (named.length === 0) return null;
  return `Launchers Quillmesh does not manage were found and left alone: ${named.join(", ")}`;
}
