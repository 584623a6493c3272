// Start-up of the window's tray bridge, the poll with its timers, and the
// handlers of the application's pushed projections.
import { shell, type Json } from "../shell/shell";
import { invokeTrayCommand, notifyUser, rendererRead, rendererWrite, type RunResult } from "../lib/commands";
import { refreshDiagnosticsEnablement, reportRendererDiagnostic } from "../lib/diagnostics";
import { failedComponentsText, skillUpdatesAppliedText } from "../lib/messages";
import {
  parseAutoupdate,
  parseBridgeVersion,
  parseEnvironmentHealth,
  parseEnvironmentStatus,
  parseRoomsStatus,
  parseTrayApp,
  parseWorkspaceList,
  unknownVersion,
  updateTargets,
} from "../lib/parsers";
import { readSetupStatus } from "../lib/setup";
import { errorMessage, isObject, isProgramMissing, textOr } from "../lib/text";
import { clearStaleSetupError, learnInstallKey, remindUnfinishedSetup } from "./connect";
import { classifyFirstRun } from "./firstRun";
import { readPlace, requestPlace } from "./navigation";
import { checkSignInHandoff } from "./wizard";
import { registerPoller } from "./pollRequest";
import { kKeys, readKey, writeKey } from "./storage";
import { publishState, state, type AttentionRecord, type Phase, type SkillsSnapshot, appendActivity } from "./store";
import { applyToTray, buildMenu, lookUpTray, markTrayClaimed, refreshTray } from "./tray";

// The clock of the poll; tests replace it.
let now: () => number = () => Date.now();
export function setClockForTests(clock: () => number): void {
  now = clock;
}

// ---- projections ----
function parsePhase(value: unknown): Phase | null {
  if (!isObject(value) || typeof value.kind !== "string") return null;
  switch (value.kind) {
    case "polling":
      return { kind: "polling" };
    case "ready":
      return { kind: "ready", snapshot: (isObject(value.snapshot) ? value.snapshot : {}) as SkillsSnapshot };
    case "disconnected":
      return { kind: "disconnected", reason: textOr(value.reason), cause: textOr(value.cause) };
    case "error":
      return { kind: "error", message: textOr(value.message) };
    default:
      return null;
  }
}

export function applySkillsProjection(projection: Json): void {
  if (!isObject(projection)) return;
  const phase = parsePhase(projection.phase);
  if (!phase) return;
  state.phase = phase;
  clearStaleSetupError();
  state.checking = projection.checking === true;
  if (phase.kind === "ready") {
    state.snapshot = phase.snapshot;
    state.targets = updateTargets(phase.snapshot);
    state.lastSuccessfulPollAt = now();
  } else if (phase.kind === "disconnected" || phase.kind === "error") {
    state.targets = [];
  }
}

export function applyApplicationUpdateProjection(projection: Json): void {
  state.trayApp = parseTrayApp(projection);
}

// ---- the poll ----
let pollRunning = false;
let idleWaiters: (() => void)[] = [];

export function whenPollIdle(): Promise<void> {
  if (!pollRunning) return Promise.resolve();
  return new Promise((resolve) => idleWaiters.push(resolve));
}

async function readEnvironmentHealth(): Promise<void> {
  try {
    state.environmentHealth = parseEnvironmentHealth(await invokeTrayCommand("tray_environment_health"));
  } catch {
    state.environmentHealth = null;
  }
}

async function readAutoupdate(): Promise<void> {
  try {
    const run = await rendererRead("autoupdate-status");
    state.autoupdate = parseAutoupdate(run.stdout);
  } catch {
    state.autoupdate = { ...state.autoupdate, enabled: false };
  }
}

async function readBridgeVersion(): Promise<void> {
  let run: RunResult;
  try {
    run = await rendererRead("bridge-version");
  } catch (error) {
    state.bridgeVersion = unknownVersion(
      isProgramMissing(error) ? "Quillmesh CLI is not installed." : "The local Quillmesh CLI version is unavailable.",
    );
    return;
  }
  state.bridgeVersion =
    run.code === 0 ? parseBridgeVersion(run.stdout) : unknownVersion("The local Quillmesh CLI did not return a version.");
}

async function readEnvironmentStatus(): Promise<void> {
  try {
    const run = await rendererRead("environment-status");
    if (run.stdout.trim() !== "") {
      const parsed = parseEnvironmentStatus(run.stdout);
      if (!parsed) {
        state.environmentError = "Environment status could not be read.";
      } else {
        state.environment = parsed;
        state.environmentError =
          run.code === 0
            ? ""
            : "Your tools do not all point at the same Quillmesh server. Use Repair on the highlighted surface.";
      }
    } else {
      const first = run.stderr.trim().split(/\r?\n/)[0] ?? "";
      state.environmentError = first || "Environment status was unavailable.";
    }
  } catch (error) {
    state.environmentError = isProgramMissing(error)
      ? "The Quillmesh CLI is not installed."
      : "Environment status could not be read.";
  }
  await refreshDiagnosticsEnablement();
}

async function readRevocation(): Promise<void> {
  const reading = await readSetupStatus();
  if (!reading.status) return;
  state.familyRevocation = reading.status.authentication.revocationPending ? "pending" : "none";
  if (state.familyRevocation === "pending") {
    try {
      await rendererWrite("auth-reconcile");
    } catch {
      // its outcome is ignored
    }
  }
}

async function readRooms(): Promise<void> {
  try {
    const run = await rendererRead("rooms-status");
    if (run.code === 0) state.rooms = parseRoomsStatus(run.stdout);
  } catch {
    // keeps the previous value
  }
}

async function readWorkspaces(): Promise<void> {
  if (!state.environment || state.environment.active === null) {
    state.workspaces = [];
    return;
  }
  try {
    const run = await rendererRead("workspace-list");
    if (run.code === 0) state.workspaces = parseWorkspaceList(run.stdout);
  } catch {
    // keeps the previous value
  }
  await shareWorkspaceName();
}

// The name last handed to the tray, so each name is sent once per window.
let sharedName = "";

// Hands the active workspace's name to the tray, whose own menu and tooltip
// then call it what the window does, also in a session whose window never opens.
async function shareWorkspaceName(): Promise<void> {
  const active = state.workspaces.find((workspace) => workspace.active);
  if (!active || active.name === "" || active.slug === "") return;
  if (state.knownWorkspaceName !== active.name) {
    state.knownWorkspaceName = active.name;
    writeKey(kKeys.workspaceName, active.name);
  }
  const key = `${active.slug}\n${active.name}`;
  if (key === sharedName) return;
  try {
    await invokeTrayCommand("tray_workspace_name", { slug: active.slug, name: active.name });
    sharedName = key;
  } catch {
    // tried again after the next list
  }
}

async function readAttention(): Promise<void> {
  try {
    const attention = await invokeTrayCommand("tray_attention_snapshot");
    if (isObject(attention)) state.attention = attention as unknown as AttentionRecord;
  } catch {
    // keeps the previous value
  }
  await readJoinedRooms();
}

async function readJoinedRooms(): Promise<void> {
  try {
    const rooms = await invokeTrayCommand("tray_joined_rooms_snapshot");
    if (isObject(rooms)) state.joinedRooms = rooms as unknown as typeof state.joinedRooms;
  } catch {
    // keeps the previous value
  }
}

async function announceAutoApplyRun(): Promise<void> {
  const run = state.autoupdate;
  if (!run.enabled || run.last_run_at === "" || run.last_updated <= 0) return;
  const seen = `${run.last_run_at}:${run.last_updated}`;
  if (readKey(kKeys.lastTimerRunSeen) === seen) return;
  writeKey(kKeys.lastTimerRunSeen, seen);
  const failed = run.last_failed > 0 ? ` (${failedComponentsText(run.last_failed)})` : "";
  await notifyUser(skillUpdatesAppliedText(run.last_updated), `At ${run.last_run_at}${failed}`, "skills_updates");
}

export async function pollTrayState(force = false, attended: boolean = force): Promise<void> {
  if (pollRunning) return;
  if (!force && now() - state.lastPollAt < state.pollMinutes * 60_000) return;
  pollRunning = true;
  state.lastPollAt = now();
  state.pollInFlight = true;
  publishState();
  try {
    await readEnvironmentHealth();
    await checkSignInHandoff();
    await readAutoupdate();
    await readBridgeVersion();
    await readEnvironmentStatus();
    await readRevocation();
    await readRooms();
    await readWorkspaces();
    await readAttention();
    let projection: Json;
    try {
      projection = force
        ? await invokeTrayCommand("tray_check_skills", { attended })
        : await invokeTrayCommand("tray_skills_snapshot");
    } catch (error) {
      appendActivity(`native Skills projection unavailable: ${errorMessage(error)}`);
      await refreshTray();
      return;
    }
    applySkillsProjection(projection);
    if (state.phase.kind === "disconnected" && state.phase.cause === "cli-missing") await learnInstallKey();
    if (state.phase.kind === "disconnected") await remindUnfinishedSetup();
    await announceAutoApplyRun();
    await refreshTray();
  } finally {
    pollRunning = false;
    state.pollInFlight = false;
    publishState();
    const waiters = idleWaiters;
    idleWaiters = [];
    for (const resolve of waiters) resolve();
  }
}

// ---- start-up ----
let lease: number | null = null;
let destroyed = false;
let pollTimer: ReturnType<typeof setInterval> | null = null;

export const heldLease = () => lease;

function stopTimer(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

async function returnLease(): Promise<void> {
  const held = lease;
  if (held === null) return;
  lease = null;
  try {
    await invokeTrayCommand("tray_renderer_closed", { lease: held });
  } catch (error) {
    appendActivity(`native tray release unavailable: ${errorMessage(error)}`);
  }
}

async function readIdentity(): Promise<void> {
  try {
    const identity = await invokeTrayCommand("tray_app_identity");
    if (isObject(identity) && typeof identity.version === "string" && identity.version !== "") {
      state.trayIdentity = {
        version: identity.version,
        buildSha: textOr(identity.build_sha),
        channel: textOr(identity.channel),
      };
    }
  } catch {
    // stays null
  }
}

async function readUninstallRecovery(): Promise<void> {
  try {
    const recovery = await invokeTrayCommand("tray_uninstall_recovery");
    if (isObject(recovery) && typeof recovery.reason === "string" && recovery.reason !== "") {
      state.uninstallRecovery = {
        reason: recovery.reason,
        retry: textOr(recovery.retry),
        kind: textOr(recovery.kind),
        terminalCommand: textOr(recovery.terminal_command),
      };
      state.uninstallRecoveryFlow = true;
      return;
    }
  } catch {
    // no recovery
  }
  state.uninstallRecovery = null;
}

async function readKnownState(): Promise<void> {
  await readAttention();
  try {
    applySkillsProjection(await invokeTrayCommand("tray_skills_snapshot"));
  } catch {
    // the poll reads it again
  }
  const known = readKey(kKeys.workspaceName);
  if (known !== null && state.knownWorkspaceName === "") state.knownWorkspaceName = known;
  publishState();
  await refreshTray();
}

export async function startRendererTray(): Promise<void> {
  state.setupWarning = readKey(kKeys.setupWarning) ?? "";
  await readEnvironmentHealth();
  await readIdentity();
  await readUninstallRecovery();
  publishState();
  try {
    state.launchAtLogin = await shell().launchAtLoginEnabled();
  } catch {
    state.launchAtLogin = false;
  }
  try {
    await shell().onCloseRequested(() => void shell().hideWindow().catch(() => undefined));
    await shell().onFocus(() => {
      if (!destroyed && now() - state.lastPollAt >= 60_000) void pollTrayState(true, false);
    });
    await shell().onDestroyed(() => {
      if (destroyed) return;
      destroyed = true;
      stopTimer();
      void whenPollIdle().then(returnLease);
    });
    await shell().listen("skills-projection", (payload) => {
      applySkillsProjection(payload);
      publishState();
      void refreshTray();
    });
    await shell().listen("application-update-projection", (payload) => {
      applyApplicationUpdateProjection(payload);
      publishState();
      void refreshTray();
    });
    // The tray asks for a place of the window (the Inbox for a notification
    // about it, the update settings from the menu); it asks again once this
    // page has taken the tray, so the listener is in place before that.
    await shell().listen("show-section", (payload) => {
      const place = readPlace(payload);
      if (place) requestPlace(place);
    });
    try {
      applyApplicationUpdateProjection(await invokeTrayCommand("tray_application_update_snapshot"));
    } catch {
      // ignored
    }
    const menu = await buildMenu(state);
    await lookUpTray();
    if (destroyed) throw new Error("renderer window destroyed before the tray claim");
    const claimed = await invokeTrayCommand("tray_renderer_ready");
    if (typeof claimed !== "number" || !Number.isInteger(claimed) || claimed < 0) {
      throw new Error("the tray lease is not a non-negative integer");
    }
    lease = claimed;
    if (destroyed) throw new Error("renderer window destroyed during the tray claim");
    await applyToTray("idle", "Quillmesh", menu);
    markTrayClaimed();
    // What the tray last knew is in its own memory: the window shows it at
    // once, before the checks below, which wait on the service.
    await readKnownState();
    void classifyFirstRun();
    await shell().listen("attention-projection", (payload) => {
      if (isObject(payload)) state.attention = payload as unknown as AttentionRecord;
      void readJoinedRooms().then(publishState);
      void refreshTray();
    });
    await pollTrayState(true, false);
    if (!destroyed) pollTimer = setInterval(() => void pollTrayState(), 30_000);
  } catch (error) {
    await returnLease();
    stopTimer();
    reportRendererDiagnostic("startup_failed", "startup", error);
    appendActivity(`renderer tray startup failed: ${errorMessage(error)}`);
  }
}

export function resetPollForTests(): void {
  pollRunning = false;
  idleWaiters = [];
  lease = null;
  destroyed = false;
  sharedName = "";
  stopTimer();
  now = () => Date.now();
}

registerPoller({ poll: pollTrayState, idle: whenPollIdle });
