// The Settings screen's actions: notification preferences, history and test,
// the wake switch and limits, application updates and the skills timer.
import { invokeTrayCommand, isWindows, rendererWrite, runCliWrite, runNamedCommand } from "../lib/commands";
import { mergedPreferences, type QuietHours } from "../lib/settings";
import { errorMessage, isObject, outputLines } from "../lib/text";
import { applyApplicationUpdateProjection, pollTrayState } from "./poll";
import { storeOnboardingRecord } from "./storage";
import { publishState, state, type AttentionRecord, appendActivity } from "./store";
import { refreshTray } from "./tray";

export async function changeNotificationPreference(key: string, value: boolean | Partial<QuietHours>): Promise<void> {
  if (state.notificationSettingsBusy) return;
  state.notificationSettingsBusy = true;
  state.notificationSettingsError = "";
  publishState();
  try {
    const preferences = mergedPreferences(state.attention.notification_preferences, key, value);
    const answer = await invokeTrayCommand("tray_set_notification_preferences", { preferences: preferences as never });
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
  } catch (error) {
    state.notificationSettingsError = errorMessage(error) || "Notification preferences could not be saved.";
    try {
      const answer = await invokeTrayCommand("tray_attention_snapshot");
      if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
    } catch {
      // the previous projection stays
    }
  } finally {
    state.notificationSettingsBusy = false;
  }
  await refreshTray();
  publishState();
}

// Sends both limits; the unchanged one as stored. A failure keeps the values.
export async function setWakeLimits(change: { maxAutoWakes?: number; maxConsecutiveAuto?: number }): Promise<void> {
  const args = {
    maxAutoWakes: change.maxAutoWakes ?? state.wakeLimits.max_auto_wakes,
    maxConsecutiveAuto: change.maxConsecutiveAuto ?? state.wakeLimits.max_consecutive_auto,
  };
  try {
    const answer = await invokeTrayCommand("tray_set_wake_limits", args);
    if (isObject(answer) && typeof answer.max_auto_wakes === "number" && typeof answer.max_consecutive_auto === "number") {
      state.wakeLimits = { max_auto_wakes: answer.max_auto_wakes, max_consecutive_auto: answer.max_consecutive_auto };
    }
  } catch {
    // the stored values stay
  }
  publishState();
}

async function rereadAttention(): Promise<void> {
  try {
    const answer = await invokeTrayCommand("tray_attention_snapshot");
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
  } catch {
    // the previous projection stays
  }
}

export async function clearNotificationHistory(): Promise<void> {
  if (state.notificationSettingsBusy) return;
  state.notificationSettingsBusy = true;
  state.notificationSettingsError = "";
  publishState();
  try {
    const answer = await invokeTrayCommand("tray_clear_notification_history");
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
  } catch (error) {
    state.notificationSettingsError = errorMessage(error) || "Notification history could not be cleared.";
  } finally {
    state.notificationSettingsBusy = false;
  }
  await refreshTray();
  publishState();
}

export async function openNotificationSettings(): Promise<void> {
  try {
    await invokeTrayCommand("tray_open_notification_settings");
    appendActivity("opened platform notification settings");
  } catch (error) {
    appendActivity(`could not open platform notification settings: ${errorMessage(error)}`);
  }
}

const kBlockedWords = ["blocked", "denied", "unavailable", "action", "failed", "preference", "quiet"];

// The onboarding record's notificationStatus for a test's answer.
export function testNotificationOutcome(attention: AttentionRecord): "delivered" | "blocked" | "failed" {
  const delivery = String(attention.notification_delivery_state ?? "");
  if (delivery === "delivered") return "delivered";
  const lower = delivery.toLowerCase();
  if (
    attention.notifications_authorized === false ||
    Boolean(attention.notifications_blocked_label) ||
    kBlockedWords.some((word) => lower.includes(word))
  ) {
    return "blocked";
  }
  return "failed";
}

export async function sendTestNotification(): Promise<void> {
  if (state.notificationTest === "sending") return;
  state.notificationTest = "sending";
  state.onboardingAction = "testing-notifications";
  state.onboardingError = "";
  publishState();
  try {
    const answer = await invokeTrayCommand("tray_send_test_notification");
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
    const outcome = testNotificationOutcome(state.attention);
    if (outcome === "failed") {
      const label = state.attention.notification_delivery_label;
      state.onboardingError = typeof label === "string" && label !== "" ? label : "The notification test did not complete.";
    }
    state.onboarding = { ...state.onboarding, notificationStatus: outcome };
  } catch (error) {
    state.onboarding = { ...state.onboarding, notificationStatus: "failed" };
    state.onboardingError = errorMessage(error) || "The notification test could not be completed.";
    appendActivity(`test notification failed: ${errorMessage(error)}`);
    await rereadAttention();
  } finally {
    storeOnboardingRecord(state.onboarding);
    state.notificationTest = "idle";
    state.onboardingAction = "idle";
  }
  await refreshTray();
  publishState();
}

export async function setWakeAutoForward(enabled: boolean): Promise<void> {
  try {
    const answer = await invokeTrayCommand("tray_set_wake_auto_forward", { enabled });
    if (typeof answer === "boolean") state.wakeAutoForward = answer;
  } catch {
    // the stored value stays
  }
  publishState();
}

export async function checkApplicationUpdates(): Promise<void> {
  if (state.trayApp.checking || state.operation !== null) return;
  state.trayApp = { ...state.trayApp, checking: true };
  publishState();
  try {
    applyApplicationUpdateProjection(await invokeTrayCommand("tray_check_application_updates"));
  } catch (error) {
    state.trayApp = { ...state.trayApp, checking: false };
    appendActivity(`application update check failed: ${errorMessage(error)}`);
  }
  await refreshTray();
  publishState();
}

export async function toggleApplicationUpdates(): Promise<void> {
  if (!state.trayApp.automaticApplySettingVisible || state.operation !== null) return;
  try {
    applyApplicationUpdateProjection(
      await invokeTrayCommand("tray_set_application_updates", { enabled: !state.trayApp.applicationUpdatesEnabled }),
    );
  } catch (error) {
    appendActivity(`application update preference failed: ${errorMessage(error)}`);
  }
  await refreshTray();
  publishState();
}

export async function runApplicationUpdateAction(): Promise<void> {
  if (state.operation !== null) return;
  const kind = state.trayApp.updateActionKind;
  if (kind === "restart") {
    try {
      await invokeTrayCommand("tray_restart_application");
    } catch (error) {
      appendActivity(`application restart failed: ${errorMessage(error)}`);
      if (state.phase.kind === "applying") {
        state.phase = { kind: "error", message: "Quillmesh could not restart. Retry from Settings." };
      }
    }
  } else if (kind === "homebrew-upgrade" || kind === "apt-upgrade" || kind === "dnf-upgrade") {
    state.operation = { kind: "tray-updating", label: "Opening the package update in Terminal" };
    publishState();
    try {
      await invokeTrayCommand("tray_open_package_update_terminal");
    } catch (error) {
      appendActivity(`package update terminal failed: ${errorMessage(error)}`);
    }
    state.operation = null;
  } else if (kind === "apply-automatically" && state.trayApp.updateAvailable) {
    state.operation = { kind: "tray-updating", label: "Updating Quillmesh" };
    state.phase = { kind: "applying" };
    await refreshTray();
    try {
      applyApplicationUpdateProjection(await invokeTrayCommand("tray_apply_application_update"));
    } catch (error) {
      appendActivity(`application update failed: ${errorMessage(error)}`);
    }
    state.operation = null;
    await refreshTray();
  }
  publishState();
}

export async function toggleSkillsAutoupdate(): Promise<void> {
  const on = state.autoupdate.enabled;
  appendActivity(`$ quillmesh skills sync --auto ${on ? "off" : "on"}`);
  try {
    const run = isWindows()
      ? await rendererWrite(on ? "autoupdate-disable" : "autoupdate-enable")
      : await runCliWrite(() =>
          runNamedCommand(on ? "qm-autoupdate-disable" : "qm-autoupdate-enable", ["skills", "sync", "--auto", on ? "off" : "on"]),
        );
    for (const line of outputLines(`${run.stdout}\n${run.stderr}`)) appendActivity(line);
  } catch (error) {
    appendActivity(`autoupdate toggle failed: ${errorMessage(error)}`);
  }
  await pollTrayState(true, true);
}
