import { beforeEach, describe, expect, it } from "vitest";
import {
  clampLimit,
  mergedPreferences,
  parseQuietTime,
  formatQuietTime,
  RememberedLimit,
  updateButton,
  updateFailureText,
  updateOwner,
} from "../src/lib/settings";
import { changeNotificationPreference, setWakeLimits } from "../src/state/settings";
import { defaultAttention, state } from "../src/state/store";
import type { MockShell } from "./mockShell";
import { healthyWorld } from "./world";

describe("settings rules", () => {
  it.each([
    ["22:00", 1320],
    ["07:05", 425],
    ["24:30", 1439],
    ["-1:00", 0],
    ["7", null],
    ["ab:cd", null],
    ["1:2:3", null],
  ])("quiet time %j is %s", (text, minutes) => {
    expect(parseQuietTime(text)).toBe(minutes);
  });

  it("times print with two digits; merged preferences keep every other key", () => {
    expect(formatQuietTime(425)).toBe("07:05");
    const prefs = defaultAttention().notification_preferences;
    const merged = mergedPreferences(prefs, "room_activity", true);
    expect(merged).toMatchObject({ room_activity: true, human_decision_required: true, skills_updates: false });
    expect(mergedPreferences(prefs, "quiet_hours", { timezone: "UTC" }).quiet_hours).toEqual({
      enabled: false,
      start_minute: 1320,
      end_minute: 420,
      timezone: "UTC",
    });
  });

  it("a limit of 0 shows the last limit above 0; a stored value beyond the range is shown as stored", () => {
    const hourly = new RememberedLimit(15);
    expect([hourly.shown(0), hourly.shown(7), hourly.shown(0), hourly.shown(45)]).toEqual([15, 7, 7, 45]);
    expect([clampLimit(0, 1, 30), clampLimit(31, 1, 30), clampLimit(12, 1, 30)]).toEqual([1, 30, 12]);
  });

  it.each([
    ["update-available", "restart", false, "Restart now"],
    ["restart-required", "apt-upgrade", false, "Update in Terminal"],
    ["update-available", "apply-automatically", false, "Update"],
    ["up-to-date", "repair", true, "Repair installation"],
    ["up-to-date", "repair", false, "Check now"],
    ["unavailable", "restart", false, "Check now"],
  ] as const)("%s with %s (repair %s): %s", (relationship, actionKind, repairAvailable, label) => {
    expect(updateButton({ relationship, actionKind, repairAvailable }).label).toBe(label);
  });

  it("owners and failure texts", () => {
    expect(["linux-deb", "linux-appimage", "standalone", "??"].map(updateOwner)).toEqual([
      "APT owns updates",
      "Quillmesh owns updates",
      "Quillmesh CLI owns updates",
      "Update owner is not verified",
    ]);
    expect([updateFailureText("feed-unavailable"), updateFailureText("fresh")]).toEqual(["Could not check for application updates.", null]);
  });
});

describe("settings actions", () => {
  let mock: MockShell;
  beforeEach(() => {
    mock = healthyWorld();
  });

  it("a preference change sends the whole object; a failure shows its message and re-reads", async () => {
    mock.on("tray_set_notification_preferences", (args: any) => ({ ...defaultAttention(), notification_preferences: args.preferences }));
    await changeNotificationPreference("agent_failed", false);
    const sent = mock.commands("tray_set_notification_preferences")[0]!.preferences as Record<string, unknown>;
    expect(Object.keys(sent)).toHaveLength(8);
    expect(sent.agent_failed).toBe(false);
    expect(state.notificationSettingsBusy).toBe(false);

    mock.on("tray_set_notification_preferences", () => Promise.reject(new Error("store locked")));
    const reads = mock.commands("tray_attention_snapshot").length;
    await changeNotificationPreference("room_activity", true);
    expect(state.notificationSettingsError).toBe("store locked");
    expect(mock.commands("tray_attention_snapshot").length).toBeGreaterThan(reads);
  });

  it("wake limits send both values and keep them on failure", async () => {
    mock.on("tray_set_wake_limits", (args: any) => ({ max_auto_wakes: args.maxAutoWakes, max_consecutive_auto: args.maxConsecutiveAuto }));
    await setWakeLimits({ maxAutoWakes: 0 });
    expect(mock.commands("tray_set_wake_limits")[0]).toEqual({ maxAutoWakes: 0, maxConsecutiveAuto: 10 });
    expect(state.wakeLimits).toEqual({ max_auto_wakes: 0, max_consecutive_auto: 10 });
    mock.on("tray_set_wake_limits", () => Promise.reject(new Error("no")));
    await setWakeLimits({ maxConsecutiveAuto: 3 });
    expect(state.wakeLimits).toEqual({ max_auto_wakes: 0, max_consecutive_auto: 10 });
  });
});
