// The Settings screen's actions: notification preferences and the wake limits.
import { invokeTrayCommand } from "../lib/commands";
import { mergedPreferences, type QuietHours } from "../lib/settings";
import { errorMessage, isObject } from "../lib/text";
import { publishState, state, type AttentionRecord } from "./store";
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
