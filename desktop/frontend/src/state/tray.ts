// The tray icon, tooltip and menu the window drives while it holds the
// renderer lease, and the one serialised, coalescing refresh that applies them.
import { shell, type MenuEntryDef, type ShellImage, type ShellMenu, type ShellTray } from "../shell/shell";
import { invokeTrayCommand } from "../lib/commands";
import { reportRendererDiagnostic } from "../lib/diagnostics";
import { localAgentActive, type RoomsActivity } from "../lib/parsers";
import { needsYouText, skillUpdatesAvailableText, workspaceNeedsYouText } from "../lib/messages";
import { errorMessage, isObject } from "../lib/text";
import { requestPlace } from "./navigation";
import { publishState, state, type Phase, type TrayViewState, appendActivity } from "./store";
import { kTrayIcons, type TrayIconState } from "./trayIcons";

export const kTrayId = "quillmesh-tray";

// The attention feed's trouble, as the menu's status line tells it.
export type FeedTrouble = "stale" | "not_connected" | null;

export function feedTrouble(s: TrayViewState): FeedTrouble {
  const feed = s.attention.feed_health?.state;
  return feed === "stale" || feed === "not_connected" ? feed : null;
}

export function trayIconState(
  phase: Phase,
  autoApplyEnabled: boolean,
  rooms: RoomsActivity,
  needsYou: number,
  updateTargetCount: number,
  feed: FeedTrouble = null,
): TrayIconState {
  if (localAgentActive(rooms)) return "active";
  // While the feed cannot be read, the items its last good read saw are not
  // told as waiting now: the icon, the tooltip and the menu say the feed's state.
  if (feed === "not_connected" && (phase.kind === "ready" || phase.kind === "polling")) return "disconnected";
  if (feed === "stale" && (phase.kind === "ready" || phase.kind === "polling")) return "error";
  if (needsYou > 0 && (phase.kind === "ready" || phase.kind === "polling")) return "needs-you";
  switch (phase.kind) {
    case "disconnected":
      return "disconnected";
    case "applying":
      return "applying";
    case "error":
      return "error";
    case "polling":
      return "idle";
    case "ready":
      if (autoApplyEnabled) return "idle";
      return updateTargetCount > 0 ? "updates" : "idle";
  }
}

export function stateIconOf(s: TrayViewState): TrayIconState {
  return trayIconState(s.phase, s.autoupdate.enabled, s.rooms, s.attention.total_count, s.targets.length, feedTrouble(s));
}

// The workspace as the window names it: the name the workspace list gives the
// workspace the tray watches, its slug only until that list has loaded.
const workspaceOf = (s: TrayViewState) => {
  const slug = typeof s.snapshot?.workspace === "string" ? s.snapshot.workspace : "";
  const listed = s.workspaces.find((workspace) => workspace.slug === slug || (slug === "" && workspace.active));
  return listed?.name || s.knownWorkspaceName || slug;
};

// The tray says a state in the same words whether this window drew it or the
// application did before the window ever opened: a failed Skills check by the
// message the application gives it, a missing connection by its cause. The
// menu's "Not connected — " line already takes the cause's reason as it is.
const kCheckFailureWords: Record<string, { menu: string; tooltip: string }> = {
  "The Skills check failed.": { menu: "Could not load skills", tooltip: "Skills check failed" },
  "The CLI returned an unreadable Skills response.": {
    menu: "Skills response was unreadable",
    tooltip: "unreadable Skills response",
  },
};
const kNotConnectedTooltips: Record<string, string> = {
  "cli-missing": "CLI not installed",
  "not-linked": "workspace not connected",
  "signed-out": "sign in required",
  "session-expired": "workspace session expired",
  "expired-refreshable": "session expired — refresh available",
  revoked: "session revoked — sign in again",
  "wrong-environment": "wrong environment",
  offline: "offline — refresh will retry",
  "refresh-failed": "session refresh failed",
};

const checkFailureWords = (s: TrayViewState) =>
  s.phase.kind === "error" && Object.hasOwn(kCheckFailureWords, s.phase.message)
    ? kCheckFailureWords[s.phase.message]
    : null;

export function trayTooltip(icon: TrayIconState, s: TrayViewState): string {
  const w = workspaceOf(s);
  const inW = w ? ` in ${w}` : "";
  const feed = feedTrouble(s);
  const ready = s.phase.kind === "ready" || s.phase.kind === "polling";
  if (feed && ready && (icon === "disconnected" || icon === "error")) {
    return feed === "stale" ? `Quillmesh — attention feed reconnecting${inW}` : `Quillmesh — attention feed disconnected${inW}`;
  }
  switch (icon) {
    case "disconnected": {
      const cause = s.phase.kind === "disconnected" ? s.phase.cause : "";
      return `Quillmesh — ${Object.hasOwn(kNotConnectedTooltips, cause) ? kNotConnectedTooltips[cause] : "not connected"}`;
    }
    case "active":
      return `Quillmesh — local agent active${inW}`;
    case "needs-you":
      return `Quillmesh — ${needsYouText(s.attention.total_count)}${inW}`;
    case "updates":
      return `Quillmesh — ${skillUpdatesAvailableText(s.targets.length, w || undefined)}`;
    case "applying":
      return `Quillmesh — ${s.operation?.label || "applying changes"}…`;
    case "error":
      return `Quillmesh — ${checkFailureWords(s)?.tooltip ?? "last check failed"}`;
    case "idle":
      return `Quillmesh${w ? ` — ${w}` : ""}${s.autoupdate.enabled ? " (auto-apply timer on)" : ""}`;
  }
}

export function platformNotice(s: TrayViewState): string {
  const feed = s.attention.feed_health?.state;
  if (feed === "stale") return "⚠︎ Attention feed reconnecting…";
  if (feed === "not_connected") return "⚠︎ Attention feed disconnected";
  if (s.attention.notification_service_missing === true || s.attention.notification_delivery_state === "daemon_unavailable") {
    return "⚠︎ No notification service — see Settings";
  }
  return "";
}

export function applicationUpdateLabel(s: TrayViewState): string {
  const app = s.trayApp;
  if (app.restartRequired) return "Restart Quillmesh to finish updating";
  if (app.updateAvailable) return `Quillmesh update available${app.latestVersion ? ` · ${app.latestVersion}` : ""}`;
  if (app.updateHealth === "apply-failed" || app.updateHealth === "check-failed") {
    return "Application update needs attention";
  }
  return "";
}

export function statusLine(s: TrayViewState): string {
  if (s.phase.kind === "disconnected") {
    return s.phase.reason ? `Not connected — ${s.phase.reason}` : "Not connected";
  }
  // As the icon and the tooltip say it: the items the last good check saw are
  // not told while the check fails.
  if (s.phase.kind === "error") {
    const words = checkFailureWords(s);
    if (words) return `Not connected — ${words.menu}`;
    return s.phase.message ? `Last check failed — ${s.phase.message}` : "Last check failed";
  }
  const notice = platformNotice(s);
  if (notice) return notice;
  if (s.checking || s.phase.kind === "polling") return "Checking…";
  const w = workspaceOf(s) || "Quillmesh";
  const count = s.attention.total_count;
  return count > 0 ? workspaceNeedsYouText(count, w) : `${w} · nothing needs you`;
}

export interface MenuModelEntry {
  id: string | null;
  label: string;
  enabled: boolean;
  action: "open" | "open-updates" | "quit" | null;
}

export function menuModel(s: TrayViewState): MenuModelEntry[] {
  const entries: MenuModelEntry[] = [
    { id: "bootstrap-open", label: "Open Quillmesh", enabled: true, action: "open" },
    { id: "bootstrap-status", label: statusLine(s), enabled: false, action: null },
  ];
  const update = applicationUpdateLabel(s);
  if (update) entries.push({ id: "bootstrap-application-update", label: update, enabled: true, action: "open-updates" });
  entries.push({ id: null, label: "", enabled: false, action: null });
  entries.push({ id: "bootstrap-quit", label: "Quit Quillmesh", enabled: true, action: "quit" });
  return entries;
}

export const escapeMenuLabel = (label: string) => label.replaceAll("&", "&&");

async function openWindow(): Promise<void> {
  await shell().showWindow();
  await shell().focusWindow();
}

export async function buildMenu(s: TrayViewState) {
  const items: MenuEntryDef[] = menuModel(s).map((entry) => {
    if (entry.id === null) return { kind: "separator" };
    const action =
      entry.action === "open"
        ? () => void openWindow().catch(() => undefined)
        : entry.action === "open-updates"
          ? () => {
              // The update line leads to where the update is shown and acted on.
              requestPlace({ section: "settings", settings: "advanced", topic: "updates" });
              void openWindow().catch(() => undefined);
            }
        : entry.action === "quit"
          ? () => void shell().exit(0).catch(() => undefined)
          : () => undefined;
    return { kind: "item", text: escapeMenuLabel(entry.label), enabled: entry.enabled, action };
  });
  return shell().createMenu(items);
}

// ---- the tray handle and images of this page ----
let trayHandle: ShellTray | null = null;
const images = new Map<TrayIconState, Promise<ShellImage>>();

function dataUrlBytes(url: string): Uint8Array {
  const base64 = url.slice(url.indexOf(",") + 1);
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function iconImage(icon: TrayIconState): Promise<ShellImage> {
  let image = images.get(icon);
  if (!image) {
    image = shell().imageFromBytes(dataUrlBytes(kTrayIcons[icon]));
    images.set(icon, image);
    image.catch(() => images.delete(icon));
  }
  return image;
}

export function isMac(): boolean {
  return /mac/i.test(shell().platform()) || /mac os/i.test(shell().userAgent());
}

export async function lookUpTray(): Promise<void> {
  try {
    trayHandle = await shell().trayById(kTrayId);
  } catch {
    trayHandle = null;
  }
}

// The menu the tray shows now; each refresh builds a new one, and the one it
// replaces is given back so that menus do not pile up in the application.
let shownMenu: ShellMenu | null = null;

// Gives back `menu` unless the tray shows it; a failure leaves it to the page's end.
function releaseMenu(menu: ShellMenu | null): void {
  if (menu && menu !== shownMenu) void shell().closeMenu(menu).catch(() => undefined);
}

export async function applyToTray(
  icon: TrayIconState,
  tooltip: string,
  menu: Awaited<ReturnType<typeof buildMenu>>,
): Promise<void> {
  const previous = shownMenu;
  try {
    const image = await iconImage(icon);
    const mac = isMac();
    if (!trayHandle) {
      trayHandle = await shell().createTray({
        id: kTrayId,
        icon: image,
        iconAsTemplate: mac,
        tooltip,
        menu,
        showMenuOnLeftClick: false,
      });
    } else {
      if (mac) await trayHandle.setIconAsTemplate(image);
      else await trayHandle.setIcon(image);
      await trayHandle.setTooltip(tooltip);
      await trayHandle.setMenu(menu);
    }
    shownMenu = menu;
    releaseMenu(previous);
  } finally {
    releaseMenu(menu);
  }
}

// Early refreshes (from events before the claim) leave the tray alone.
let trayClaimed = false;
export function markTrayClaimed(): void {
  trayClaimed = true;
}

async function rereadWakeData(): Promise<void> {
  try {
    const approvals = await invokeTrayCommand("tray_wake_approvals");
    state.wakeApprovals = Array.isArray(approvals) ? approvals : [];
  } catch {
    state.wakeApprovals = [];
  }
  try {
    const runtimes = await invokeTrayCommand("tray_wake_runtime_snapshot");
    if (isObject(runtimes)) state.wakeRuntimes = runtimes as TrayViewState["wakeRuntimes"];
  } catch {
    // keeps the previous value
  }
  try {
    const forward = await invokeTrayCommand("tray_wake_auto_forward");
    if (typeof forward === "boolean") state.wakeAutoForward = forward;
  } catch {
    // keeps the previous value
  }
  try {
    const limits = await invokeTrayCommand("tray_wake_limits");
    if (isObject(limits) && typeof limits.max_auto_wakes === "number" && typeof limits.max_consecutive_auto === "number") {
      state.wakeLimits = { max_auto_wakes: limits.max_auto_wakes, max_consecutive_auto: limits.max_consecutive_auto };
    }
  } catch {
    // keeps the previous value
  }
  try {
    const wake = await invokeTrayCommand("tray_onboarding_wake_snapshot");
    if (isObject(wake) && typeof wake.status === "string") {
      state.onboardingWake = {
        status: wake.status,
        failure_code: typeof wake.failure_code === "string" ? wake.failure_code : "",
      };
    }
  } catch {
    // ignored
  }
}

async function refreshOnce(): Promise<void> {
  try {
    const icon = stateIconOf(state);
    const tooltip = trayTooltip(icon, state);
    await rereadWakeData();
    if (trayClaimed) {
      const menu = await buildMenu(state);
      await applyToTray(icon, tooltip, menu);
    }
    publishState();
  } catch (error) {
    reportRendererDiagnostic("renderer_exception", "renderer", error);
    appendActivity(`tray refresh failed: ${errorMessage(error)}`);
  }
}

let running = false;
let next: { promise: Promise<void>; resolve: () => void } | null = null;

async function refreshLoop(): Promise<void> {
  try {
    await refreshOnce();
    while (next) {
      const serving = next;
      next = null;
      await refreshOnce();
      serving.resolve();
    }
  } finally {
    running = false;
  }
}

// A refresh starts at once when none runs, and its caller resumes when it and
// every refresh asked for meanwhile have finished. Requests made while one
// runs are served together by exactly one further refresh.
export function refreshTray(): Promise<void> {
  if (!running) {
    running = true;
    return refreshLoop();
  }
  if (!next) {
    let resolve = () => undefined as void;
    const promise = new Promise<void>((done) => {
      resolve = done;
    });
    next = { promise, resolve };
  }
  return next.promise;
}

export function resetTrayForTests(): void {
  trayHandle = null;
  images.clear();
  trayClaimed = false;
  running = false;
  next = null;
}
