// The first-run classification decides whether the window shows the first-run
// wizard: an installation that is already set up (by its record, a settled
// connect record, a finished setup or a valid session) never sees it.
import { readSetupStatus, type SetupStatus } from "../lib/setup";
import { readFirstRunRecord, writeFirstRunRecord, type FirstRunRecord } from "./storage";
import { completeFirstRun, resolveFirstRunStep } from "./wizard";
import { publishState, state, subscribeState } from "./store";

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

export async function classifyFirstRun(): Promise<void> {
  const record = readFirstRunRecord();
  const now = () => new Date().toISOString();
  if (record?.completed) return completeFirstRun();
  if (!record && settled()) {
    writeFirstRunRecord({ completed: true, completedAt: now() });
    return completeFirstRun();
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
    return completeFirstRun();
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
