// The one state record of the window. Start-up, the poll, pushed events and
// actions change it in place; subscribers get a shallow copy on each publish.
import { appendFiltered } from "../lib/activity";
import {
  defaultAutoupdate,
  defaultRooms,
  parseTrayApp,
  unknownVersion,
  type AutoupdateRecord,
  type EnvironmentHealth,
  type EnvironmentStatus,
  type RoomsActivity,
  type TrayAppRecord,
  type UpdateTarget,
  type VersionRecord,
  type WorkspaceEntry,
} from "../lib/parsers";
import { initialMachine, type FirstRunMachine } from "./wizardMachine";
import { kKeys, parseOnboardingRecord, parsePollMinutes, readKey, type OnboardingRecord } from "./storage";

export type Phase =
  | { kind: "polling" }
  | { kind: "ready"; snapshot: SkillsSnapshot }
  | { kind: "disconnected"; reason: string; cause: string }
  | { kind: "applying" }
  | { kind: "error"; message: string };

export interface SkillsSnapshot {
  workspace?: string;
  skills?: unknown[];
  [key: string]: unknown;
}

export interface AttentionRecord {
  feed_health: { state: string; reason: string | null };
  status_label: string;
  total_count: number;
  item_count: number;
  entries: unknown[];
  has_inbox: boolean;
  notifications_enabled: boolean;
  notifications_authorized: boolean;
  notifications_blocked_label: string | null;
  [key: string]: unknown;
}

export type OperationKind =
  | "workspace-switching"
  | "environment-switching"
  | "repairing"
  | "updating"
  | "installing"
  | "uninstalling"
  | "tray-updating"
  | "devkit-updating";

export interface TrayViewState {
  phase: Phase;
  snapshot: SkillsSnapshot | null;
  bridgeVersion: VersionRecord;
  environment: EnvironmentStatus | null;
  environmentError: string;
  familyRevocation: "none" | "pending";
  environmentHealth: EnvironmentHealth | null;
  autoupdate: AutoupdateRecord;
  trayApp: TrayAppRecord;
  trayIdentity: { version: string; buildSha: string; channel: string } | null;
  rooms: RoomsActivity;
  attention: AttentionRecord;
  joinedRooms: { status_label: string; total_count: number; entries: unknown[]; stale: boolean; [key: string]: unknown };
  wakeApprovals: unknown[];
  wakeRuntimes: { schema: number; runtimes: unknown[]; audit_status: string; latest_runs: unknown[]; [key: string]: unknown };
  onboardingWake: { status: string; failure_code: string };
  wakeAutoForward: boolean;
  wakeLimits: { max_auto_wakes: number; max_consecutive_auto: number };
  targets: UpdateTarget[];
  workspaces: WorkspaceEntry[];
  // The active workspace's name as the window last listed it, shown while the
  // list cannot be read.
  knownWorkspaceName: string;
  workspaceSwitch: { error: string; notice: string };
  operation: { kind: OperationKind; label: string; skillCount?: number } | null;
  skillActions: unknown[];
  repair: { status: string; preview: string; error: string };
  supportBundle: { status: string; text: string; error: string; copied: boolean };
  troubleshoot: { phase: string; ranAt: number; launching: boolean; supportCopied: boolean; error: string };
  notificationTest: "idle" | "sending";
  notificationSettingsBusy: boolean;
  notificationSettingsError: string;
  onboarding: OnboardingRecord;
  onboardingAction: "idle" | "testing-notifications" | "setting-launch" | "installing-cli" | "connecting-tray";
  onboardingError: string;
  // The phase (as `phaseKey` gives it) in which `onboardingError` arose; empty
  // for an error that does not depend on it.
  onboardingErrorPhase: string;
  // Whether the tray can verify a command-line install (a signing key is
  // pinned); null until the tray has said.
  cliInstallKeyPinned: boolean | null;
  setupWarning: string;
  firstRun: {
    classification: "unknown" | "fresh" | "in-progress" | "complete" | string;
    machine: FirstRunMachine;
  };
  codingTools: Record<string, unknown>;
  appUninstall: { phase: string; plan: unknown; error: string; details: string[] };
  uninstallRecovery: { reason: string; retry: string; kind: string; terminalCommand: string } | null;
  uninstallRecoveryFlow: boolean;
  pollMinutes: number;
  launchAtLogin: boolean;
  lastPollAt: number;
  lastSuccessfulPollAt: number;
  pollInFlight: boolean;
  attentionRetryInFlight: boolean;
  checking: boolean;
  log: string[];
}

export function defaultAttention(): AttentionRecord {
  return {
    feed_health: { state: "checking", reason: null },
    status_label: "",
    total_count: 0,
    item_count: 0,
    entries: [],
    has_inbox: false,
    notifications_enabled: true,
    notification_preferences: {
      human_decision_required: true,
      agent_failed: true,
      watched_agent_completed: false,
      room_activity: false,
      auth_system_blocking: true,
      application_updates: true,
      skills_updates: false,
      quiet_hours: { enabled: false, start_minute: 1320, end_minute: 420, timezone: "system" },
    },
    notification_history: [],
    notification_diagnostics: [],
    quiet_hours_active: false,
    quiet_hours_next_delivery_at: null,
    quiet_hours_explanation: "Quiet hours are off",
    notifications_authorized: true,
    notification_delivery_state: "baseline",
    notification_delivery_label: "Attention baseline established",
    notifications_blocked_label: null,
    state_persisted: true,
  };
}

export function initialState(): TrayViewState {
  return {
    phase: { kind: "polling" },
    snapshot: null,
    bridgeVersion: unknownVersion("The local Quillmesh CLI version is unavailable."),
    environment: null,
    environmentError: "",
    familyRevocation: "none",
    environmentHealth: null,
    autoupdate: defaultAutoupdate(),
    trayApp: parseTrayApp({}),
    trayIdentity: null,
    rooms: defaultRooms(),
    attention: defaultAttention(),
    joinedRooms: { status_label: "", total_count: 0, entries: [], stale: false },
    wakeApprovals: [],
    wakeRuntimes: { schema: 2, runtimes: [], audit_status: "unavailable", latest_runs: [] },
    onboardingWake: { status: "idle", failure_code: "" },
    wakeAutoForward: true,
    wakeLimits: { max_auto_wakes: 15, max_consecutive_auto: 10 },
    targets: [],
    workspaces: [],
    knownWorkspaceName: "",
    workspaceSwitch: { error: "", notice: "" },
    operation: null,
    skillActions: [],
    repair: { status: "idle", preview: "", error: "" },
    supportBundle: { status: "idle", text: "", error: "", copied: false },
    troubleshoot: { phase: "idle", ranAt: 0, launching: false, supportCopied: false, error: "" },
    notificationTest: "idle",
    notificationSettingsBusy: false,
    notificationSettingsError: "",
    onboarding: parseOnboardingRecord(readKey(kKeys.onboardingV1)),
    onboardingAction: "idle",
    onboardingError: "",
    onboardingErrorPhase: "",
    cliInstallKeyPinned: null,
    setupWarning: readKey(kKeys.setupWarning) ?? "",
    firstRun: { classification: "unknown", machine: initialMachine() },
    codingTools: {
      status: null,
      selected: [],
      loading: false,
      busy: false,
      applyingSelection: null,
      applyingMode: null,
      retryMode: null,
      lastApply: null,
      error: "",
    },
    appUninstall: { phase: "idle", plan: null, error: "", details: [] },
    uninstallRecovery: null,
    uninstallRecoveryFlow: false,
    pollMinutes: parsePollMinutes(readKey(kKeys.pollMinutes)),
    launchAtLogin: false,
    lastPollAt: 0,
    lastSuccessfulPollAt: 0,
    pollInFlight: false,
    attentionRetryInFlight: false,
    checking: false,
    log: [],
  };
}

export let state: TrayViewState = initialState();

type Subscriber = (copy: TrayViewState) => void;
const subscribers = new Set<Subscriber>();
let soonTimer: ReturnType<typeof setTimeout> | null = null;

export function publishState(): void {
  for (const subscriber of [...subscribers]) subscriber({ ...state });
}

export function publishStateSoon(): void {
  if (soonTimer !== null) return;
  soonTimer = setTimeout(() => {
    soonTimer = null;
    publishState();
  }, 50);
}

// One line for the window's activity log, published soon.
export function appendActivity(line: string): void {
  try {
    if (appendFiltered(state.log, line)) publishStateSoon();
  } catch {
    // the log never fails its caller
  }
}

export function subscribeState(subscriber: Subscriber): () => void {
  subscribers.add(subscriber);
  subscriber({ ...state });
  return () => subscribers.delete(subscriber);
}

// For tests: a fresh record read from the current storage, with no subscribers.
export function resetStateForTests(): void {
  if (soonTimer !== null) clearTimeout(soonTimer);
  soonTimer = null;
  subscribers.clear();
  state = initialState();
}
