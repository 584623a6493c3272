// The rules of the window's frame: which screen shows, the settings-attention
// flag and the sidebar's problem card (whose actions are the Inbox's feed
// retry and the notification settings of the settings).
import { updateRelationship } from "../lib/parsers";
import { asSentence } from "../lib/text";
import type { TrayViewState } from "./store";

export type Screen = "environment-error" | "uninstall-recovery" | "first-run" | "checking" | "connect" | "main";

// Causes of a disconnected phase under which the session itself still holds:
// the service is out of reach, or a refresh will renew the session.
const kOutageCauses = new Set(["offline", "expired-refreshable"]);

// The service cannot be read but the sign-in is not gone: the window keeps the
// last good screen with an offline card instead of asking for a sign-in.
export function isServiceOutage(s: TrayViewState): boolean {
  return s.phase.kind === "error" || (s.phase.kind === "disconnected" && kOutageCauses.has(s.phase.cause));
}

// The tray has read the workspace's feed before (its last snapshot has an
// inbox or items): while the window checks this installation it shows what
// the tray saw last instead of an empty checking screen.
export function knowsWhatItSaw(s: TrayViewState): boolean {
  return s.attention.has_inbox === true || (Array.isArray(s.attention.entries) && s.attention.entries.length > 0);
}

export function chooseScreen(s: TrayViewState): Screen {
  if (s.environmentHealth?.broken) return "environment-error";
  if (s.uninstallRecoveryFlow) return "uninstall-recovery";
  const classification = s.firstRun.classification;
  if (classification === "fresh" || classification === "in-progress") return "first-run";
  if (classification === "unknown") return knowsWhatItSaw(s) ? "main" : "checking";
  if ((s.phase.kind === "disconnected" || s.phase.kind === "error") && !s.onboarding.paused && !isServiceOutage(s)) {
    return "connect";
  }
  return "main";
}

const notificationsBlocked = (s: TrayViewState) =>
  s.attention.notifications_authorized === false || !!s.attention.notifications_blocked_label;

export function settingsNeedAttention(s: TrayViewState): boolean {
  const health = s.environmentHealth;
  const feed = s.attention.feed_health?.state;
  return (
    health?.broken === true ||
    health?.repaired === true ||
    feed === "stale" ||
    feed === "not_connected" ||
    s.environment?.drift === true ||
    s.environmentError !== "" ||
    s.environment?.oauthSession.state === "expired" ||
    s.familyRevocation === "pending" ||
    notificationsBlocked(s) ||
    s.trayApp.repairAvailable ||
    s.autoupdate.last_failed > 0 ||
    updateRelationship(s.trayApp) === "restart-required" ||
    s.phase.kind === "disconnected"
  );
}

export type ProblemAction =
  | { kind: "connect"; mode: "install" | "tray-login" }
  | { kind: "open-settings" }
  | { kind: "retry-feed" }
  | { kind: "check-again" }
  | { kind: "notification-settings" };

export interface ProblemCard {
  title: string;
  detail: string;
  button: string;
  action: ProblemAction;
}

export function problemCard(s: TrayViewState): ProblemCard | null {
  if (isServiceOutage(s)) {
    return {
      title: "Offline",
      // The title already says offline: the detail says what that means here.
      detail:
        s.phase.kind === "disconnected" && s.phase.cause === "offline"
          ? "Quillmesh cannot reach its service. It shows what it saw last and tries again on its own."
          : `${asSentence(s.phase.kind === "disconnected" ? s.phase.reason : s.phase.kind === "error" ? s.phase.message : "")} Showing what Quillmesh saw last.`.trim(),
      button: "Check again",
      action: { kind: "check-again" },
    };
  }
  if (s.phase.kind === "disconnected") {
    if (!s.onboarding.paused) return null;
    if (s.phase.cause === "cli-missing") {
      // The install verifies its download with a pinned key; without one the
      // card asks for the CLI and a new check instead.
      if (s.cliInstallKeyPinned !== true) {
        return {
          title: "CLI not installed",
          detail: "The tray cannot read your workspace. Install the Quillmesh CLI, then check again.",
          button: "Check again",
          action: { kind: "check-again" },
        };
      }
      return {
        title: "CLI not installed",
        detail: "The tray cannot read your workspace.",
        button: "Install",
        action: { kind: "connect", mode: "install" },
      };
    }
    return {
      title: "Sign in required",
      detail: s.phase.reason,
      button: "Sign in",
      action: { kind: "connect", mode: "tray-login" },
    };
  }
  if (s.environment?.drift) {
    return {
      title: "Settings out of sync",
      detail: "Some of your coding tools are connected to the wrong address.",
      button: "Open Settings",
      action: { kind: "open-settings" },
    };
  }
  if (s.environment?.oauthSession.state === "expired" && !s.environment.oauthSession.refreshable) {
    return {
      title: "Session expired",
      detail: "Sign in again to reconnect.",
      button: "Sign in",
      action: { kind: "connect", mode: "tray-login" },
    };
  }
  if (s.attention.feed_health?.state === "stale") {
    const reason = s.attention.feed_health.reason;
    return {
      title: "Feed stale",
      detail: `Showing the last good snapshot.${reason ? ` Last read: ${reason}.` : ""}`,
      button: s.attentionRetryInFlight ? "Retrying…" : "Retry",
      action: { kind: "retry-feed" },
    };
  }
  if (notificationsBlocked(s)) {
    return {
      title: "1 thing needs attention",
      detail: "Notifications blocked",
      button: "Open settings",
      action: { kind: "notification-settings" },
    };
  }
  return null;
}
