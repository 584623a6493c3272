// Guarded access to the webview's local storage: a failure reads as absent
// and a failed write is ignored.
import { isValidToolList } from "../lib/setup";
import { isObject } from "../lib/text";

export const kKeys = {
  onboardingV1: "qm-tray.onboarding.v1",
  onboardingV2: "qm-tray.onboarding.v2",
  pollMinutes: "qm-tray.pollMinutes",
  lastTimerRunSeen: "qm-tray.lastTimerRunSeen",
  setupWarning: "qm-tray.setupWarning",
  theme: "qm-tray-theme",
  workspaceName: "qm-tray.workspaceName",
} as const;

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage that cannot be written keeps the previous value
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // nothing to do
  }
}

// Minutes between timer polls: the whole part of the stored number, 15 when
// absent, not a number or below 5, at most 1440.
export function parsePollMinutes(raw: string | null): number {
  if (raw === null || raw.trim() === "") return 15;
  const value = Number(raw);
  if (!Number.isFinite(value)) return 15;
  const whole = Math.trunc(value);
  if (whole < 5) return 15;
  return Math.min(whole, 1440);
}

export interface OnboardingRecord {
  schema: 1;
  started: boolean;
  paused: boolean;
  dismissed: boolean;
  confirmedEnvironment: "production" | "staging" | null;
  notificationStatus: "pending" | "delivered" | "blocked" | "failed";
  launchAtLoginChosen: boolean;
  launchAtLogin: boolean | null;
}

export function newOnboardingRecord(): OnboardingRecord {
  return {
    schema: 1,
    started: false,
    paused: false,
    dismissed: false,
    confirmedEnvironment: null,
    notificationStatus: "pending",
    launchAtLoginChosen: false,
    launchAtLogin: null,
  };
}

export function parseOnboardingRecord(raw: string | null): OnboardingRecord {
  const record = newOnboardingRecord();
  if (raw === null) return record;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return record;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return record;
  const v = value as Record<string, unknown>;
  record.started = v.started === true;
  record.paused = v.paused === true;
  record.dismissed = v.dismissed === true;
  record.confirmedEnvironment =
    v.confirmedEnvironment === "production" || v.confirmedEnvironment === "staging" ? v.confirmedEnvironment : null;
  record.notificationStatus =
    v.notificationStatus === "delivered" || v.notificationStatus === "blocked" || v.notificationStatus === "failed"
      ? v.notificationStatus
      : "pending";
  record.launchAtLoginChosen = v.launchAtLoginChosen === true;
  record.launchAtLogin = typeof v.launchAtLogin === "boolean" ? v.launchAtLogin : null;
  return record;
}

export function storeOnboardingRecord(record: OnboardingRecord): void {
  writeKey(kKeys.onboardingV1, JSON.stringify(record));
}

export function storeSetupWarning(text: string): void {
  if (text) writeKey(kKeys.setupWarning, text);
  else removeKey(kKeys.setupWarning);
}

// The first-run wizard's own record: whether it finished and what was chosen.
export interface FirstRunRecord {
  schema: 2;
  completed: boolean;
  completedAt: string | null;
  selectedTools: string[] | null;
  noToolsConfirmed: boolean;
  migrationConfirmed: boolean;
}

export function readFirstRunRecord(): FirstRunRecord | null {
  const raw = readKey(kKeys.onboardingV2);
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isObject(value) || value.schema !== 2) return null;
  return {
    schema: 2,
    completed: value.completed === true,
    completedAt: typeof value.completedAt === "string" ? value.completedAt : null,
    selectedTools: isValidToolList(value.selectedTools) ? value.selectedTools : null,
    noToolsConfirmed: value.noToolsConfirmed === true,
    migrationConfirmed: value.migrationConfirmed === true,
  };
}

export function writeFirstRunRecord(change: Partial<FirstRunRecord>): void {
  const stored = readFirstRunRecord() ?? {
    schema: 2 as const,
    completed: false,
    completedAt: null,
    selectedTools: null,
    noToolsConfirmed: false,
    migrationConfirmed: false,
  };
  writeKey(kKeys.onboardingV2, JSON.stringify({ ...stored, ...change, schema: 2 }));
}
