import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  approvalRoomName,
  entryMeta,
  entryRoomName,
  formatInboxAge,
  groupAttentionEntries,
  inboxCounts,
  isPlaceholderTitle,
  onboardingWakeText,
  wakeEventText,
  type AttentionEntry,
} from "../src/lib/inbox";
import { retryAttentionFeed } from "../src/state/inbox";
import { state } from "../src/state/store";
import { InboxPage, inboxBadge } from "../src/ui/Inbox";
import type { MockShell } from "./mockShell";
import { healthyWorld } from "./world";

const now = Date.parse("2026-12-16T12:00:00Z");
const ago = (seconds: number) => new Date(now - seconds * 1000).toISOString();
const entry = (key: string, category: string, extra: Partial<AttentionEntry> = {}): AttentionEntry => ({
  key,
  label: key,
  category,
  ...extra,
});

describe("inbox ages", () => {
  const m = 60;
  const h = 60 * m;
  const d = 24 * h;
  it.each([
    [59, "just now"],
    [-30, "just now"],
    [-61, null],
    [59 * m, "59 m"],
    [23 * h + 59 * m, "23 h"],
    [24 * h, "yesterday"],
    [47 * h + 59 * m, "yesterday"],
    [6 * d, "6 d"],
    [7 * d, "1 w"],
    [34 * d, "4 w"],
    [35 * d, "1 mo"],
    [59 * d, "1 mo"],
    [60 * d, "2 mo"],
  ])("%i s ago gives %s", (seconds, text) => {
    expect(formatInboxAge(ago(seconds), now)).toBe(text);
  });
  it("no time or an unreadable time gives no age", () => {
    expect([formatInboxAge(undefined, now), formatInboxAge("", now), formatInboxAge("yesterday", now)]).toEqual([null, null, null]);
  });
});

describe("inbox counts and grouping", () => {
  it.each([
    [5, true, 1, { more: 3, remainderRow: true, needs: 6 }],
    [5, false, 0, { more: 3, remainderRow: false, needs: 5 }],
    [1, true, 0, { more: 0, remainderRow: false, needs: 2 }],
  ])("item_count %i, inbox %s, %i approvals", (itemCount, hasInbox, approvals, expected) => {
    const groups = groupAttentionEntries([
      entry("a", "human_decision_required", { cluster_size: 0 }),
      entry("b", "auth_system_blocking"),
      entry("c", "room_activity"),
      entry("d", "skills_updates"),
      entry("e", "agent_failed"),
      entry("f", "something_new"),
    ]);
    expect(inboxCounts(groups, itemCount, hasInbox, approvals)).toMatchObject({ ...expected, activity: 2, outcomes: 1 });
  });

  it("meta line: cluster sizes, kind labels that already count, room names", () => {
    const joined = [{ key: "joined-room:r1", title: "Design review" }, { key: "joined-room:r2", title: "Untitled room" }];
    expect(entryMeta(entry("a", "human_decision_required", { cluster_size: 3, kind_label: "3 decisions" }), null, now)).toBe("3 decisions");
    const withRoom = entry("a", "human_decision_required", { cluster_size: 3, room_id: "r1", raised_at: ago(120) });
    expect(entryMeta(withRoom, entryRoomName(withRoom, joined), now)).toBe("Decision · Design review · 3 items · 2 m");
    expect(entryRoomName(entry("x", "room_activity", { room_id: "r2" }), joined)).toBeNull();
    expect(approvalRoomName({ workspace_id: "w", room_id: "r1", room_title: "0f8fad5b-d9cb-469f-a165-70867728950e", target_runtime: "codex" }, joined)).toBe("Design review");
  });

  it.each([
    ["ABC-123", "ABC-123", false],
    ["  ", "r", true],
    ["r9", "r9", true],
    ["0F8FAD5B-D9CB-469F-A165-70867728950E", "r", true],
    ["Untitled Thread", "r", true],
    ["Release plan", "r", false],
  ])("title %j in room %s is a placeholder: %s", (title, room, placeholder) => {
    expect(isPlaceholderTitle(title, room)).toBe(placeholder);
  });

  it("event and onboarding texts", () => {
    expect(wakeEventText("plan-review_requested")).toBe("Plan review requested");
    expect(wakeEventText("")).toBe("Room activity");
    expect(wakeEventText("question")).toBe("A question was asked");
    expect(onboardingWakeText({ status: "failed", failure_code: "lease_expired" })).toBe("The start request expired. The web guide can retry.");
    expect(onboardingWakeText({ status: "claim_failed", failure_code: "other" })).toBe("The first-run task did not start. The app will try again.");
    expect(onboardingWakeText({ status: "idle", failure_code: "" })).toBeNull();
  });
});

describe("inbox page", () => {
  let mock: MockShell;
  beforeEach(() => {
    mock = healthyWorld();
  });

  it("an ambient approval expands to its facts and approves with its ids", async () => {
    state.wakeApprovals = [
      { workspace_id: "w1", room_id: "r1", room_title: "", event_type: "question", target_runtime: "claude-code", observed_at_ms: now - 300_000, ambient: true, queued_events: 4 },
    ];
    state.attention = { ...state.attention, feed_health: { state: "fresh", reason: null } };
    mock.on("tray_approve_wake", null);
    expect(inboxBadge(state)).toEqual({ count: 1, label: "1 item needs you" });
    render(<InboxPage state={{ ...state }} now={now} />);
    expect(screen.getByRole("tab", { name: "Needs you · 1" })).toBeTruthy();
    expect(screen.getByText("Approve to wake · Claude Code · 4 events · 5 m")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "A question was asked" }));
    expect(screen.getByText("No — room activity")).toBeTruthy();
    expect(screen.getByText("Claude Code will read the room and reply only if it has something to add. Nothing has been written yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Approve the wake for Claude Code wake" }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(mock.commands("tray_approve_wake")).toEqual([{ workspaceId: "w1", roomId: "r1", targetRuntime: "claude-code" }]);
    // the refresh after the approval re-reads the list, which no longer has it
    expect(state.wakeApprovals).toEqual([]);
  });

  it("only maintenance entries: nothing needs you, the activity tab shows maintenance", () => {
    state.attention = { ...state.attention, feed_health: { state: "stale", reason: "" }, entries: [entry("u", "application_updates", { subject: "Quillmesh 0.6" })] };
    render(<InboxPage state={{ ...state }} now={now} />);
    expect(screen.getByText("Nothing needs you.")).toBeTruthy();
    expect(screen.getByText("Showing the last good Inbox snapshot.")).toBeTruthy();
    fireEvent.click(screen.getByRole("tab", { name: "Activity · 1" }));
    expect(screen.getByRole("region", { name: "Maintenance" })).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Rooms" })).toBeNull();
  });

  it("a failed feed retry logs and keeps the projection; a second retry meanwhile is ignored", async () => {
    const before = state.attention;
    mock.on("tray_check_attention", () => Promise.reject(new Error("socket closed")));
    await Promise.all([retryAttentionFeed(), retryAttentionFeed()]);
    expect(mock.commands("tray_check_attention")).toHaveLength(1);
    expect(state.attention).toBe(before);
    expect(state.attentionRetryInFlight).toBe(false);
    expect(state.log).toContain("native attention check unavailable");
  });
});

describe("entries this version cannot show", () => {
  beforeEach(() => {
    healthyWorld();
  });
  afterEach(() => cleanup());

  it.each([
    [0, null],
    [1, "1 item cannot be shown in this window."],
    [3, "3 items cannot be shown in this window."],
  ])("with %i left out the feed says %j and still lists the rest", (skipped, note) => {
    state.attention = {
      ...state.attention,
      feed_health: { state: "connected", reason: null },
      has_inbox: true,
      item_count: 1 + skipped,
      total_count: 1 + skipped,
      skipped_count: skipped,
      entries: [entry("item:proposal:a", "human_decision_required", { subject: "Ship the copy?", kind_label: "Requested your decision" })],
    };
    render(<InboxPage state={state} now={now} />);
    expect(screen.getByText("Ship the copy?")).toBeTruthy();
    if (note === null) expect(screen.queryByText(/cannot be shown/)).toBeNull();
    else expect(screen.getByText(new RegExp(note.replace(/\./g, "\\.")))).toBeTruthy();
  });
});
