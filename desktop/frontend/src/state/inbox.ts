// The Inbox's two actions: the feed retry and the approval of a wake.
import { invokeTrayCommand } from "../lib/commands";
import { errorMessage, isObject } from "../lib/text";
import { publishState, state, type AttentionRecord, appendActivity } from "./store";
import { refreshTray } from "./tray";

export async function retryAttentionFeed(): Promise<void> {
  if (state.attentionRetryInFlight) return;
  state.attentionRetryInFlight = true;
  publishState();
  try {
    const answer = await invokeTrayCommand("tray_check_attention", { attended: true });
    if (isObject(answer)) state.attention = answer as unknown as AttentionRecord;
  } catch (error) {
    appendActivity(`native attention check unavailable: ${errorMessage(error)}`);
  }
  state.attentionRetryInFlight = false;
  publishState();
  await refreshTray();
}

export async function approveWake(workspaceId: string, roomId: string, targetRuntime: string): Promise<void> {
  try {
    await invokeTrayCommand("tray_approve_wake", { workspaceId, roomId, targetRuntime });
  } catch {
    // the diagnostic is recorded; the refresh below keeps or drops the row
  }
  await refreshTray();
}

export const openQuietly = (command: string, args: Record<string, string>): void =>
  void invokeTrayCommand(command, args).catch(() => undefined);
