// The first-run classification decides whether the window shows the first-run
// wizard: an installation that is already set up (by its record, a settled
// connect record, a finished setup or a valid session) never sees it.
import { invokeTrayCommand } from "../lib/commands";
import { isValidToolList, readSetupStatus, type SetupStatus } from "../lib/setup";
import { isObject } from "../lib/text";
import { kKeys, readKey, writeKey } from "./storage";
import { resolveFirstRunStep } from "./wizard";
import { publishState, state, subscribeState } from "./store";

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

const hasProgress = (record: FirstRunRecord) =>
  record.selectedTools !== null || record.noToolsConfirmed || record.migrationConfirmed;

const settled = () => state.onboarding.dismissed || state.onboarding.paused;

function waitForSettledPhase(limitMs: number): Promise<void> {
  return new Promise((resolve) => {
    let unsubscribe: () => void = () => undefined;
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      queueMicrotask(() => unsubscribe());
      resolve();
    };
    const timer = setTimeout(finish, limitMs);
    unsubscribe = subscribeState((copy) => {
      const kind = copy.phase.kind;
      if (kind === "ready" || kind === "disconnected" || kind === "error") finish();
    });
  });
}

let reclassifyArmed = false;

async function markComplete(): Promise<void> {
  state.firstRun = { ...state.firstRun, classification: "complete" };
  try {
    await invokeTrayCommand("tray_first_run_complete");
  } catch {
    // ignored
  }
  publishState();
}

export async function classifyFirstRun(): Promise<void> {
  const record = readFirstRunRecord();
  const now = () => new Date().toISOString();
  if (record?.completed) return markComplete();
  if (!record && settled()) {
    writeFirstRunRecord({ completed: true, completedAt: now() });
    return markComplete();
  }
  let reading = await readSetupStatus();
  let unreadable = reading.status === null;
  if (unreadable) {
    await waitForSettledPhase(20_000);
    reading = await readSetupStatus();
    unreadable = reading.status === null;
  }
  const status: SetupStatus | null = reading.status;
  const sessionValid = status?.authentication.state === "valid" || state.phase.kind === "ready";
  const complete = status?.completion.complete === true;
  let classification: "complete" | "in-progress" | "fresh";
  if (record && hasProgress(record)) classification = complete ? "complete" : "in-progress";
  else if (complete || settled() || sessionValid) classification = "complete";
  else classification = record ? "in-progress" : "fresh";
  if (classification === "complete") {
    writeFirstRunRecord({ completed: true, completedAt: now() });
    return markComplete();
  }
  if (unreadable && !reclassifyArmed) {
    reclassifyArmed = true;
    let stop: () => void = () => undefined;
    let active = true;
    stop = subscribeState((copy) => {
      if (!active) return;
      if (copy.firstRun.classification === "complete") {
        active = false;
        queueMicrotask(() => stop());
      } else if (copy.phase.kind === "ready") {
        active = false;
        queueMicrotask(() => stop());
        void classifyFirstRun();
      }
    });
  }
  state.firstRun = { ...state.firstRun, classification, machine: { ...state.firstRun.machine, status } };
  publishState();
  await resolveFirstRunStep();
  publishState();
}

export function resetFirstRunForTests(): void {
  reclassifyArmed = false;
}
