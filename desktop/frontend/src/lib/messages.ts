// Counted texts come from the application's en-US Fluent resource; any
// message that is missing or fails to format falls back to English built here.
import { FluentBundle, FluentNumber, FluentResource } from "@fluent/bundle";
import resourceText from "../messages/en-US.ftl?raw";

let bundle: FluentBundle | null = null;

function messages(): FluentBundle {
  if (!bundle) {
    bundle = new FluentBundle("en-US", { useIsolating: false });
    bundle.addResource(new FluentResource(resourceText));
  }
  return bundle;
}

export type MessageArgs = Record<string, string | number>;

// For tests: the formatter over another resource text.
export function useMessageResourceForTests(text: string | null): void {
  bundle = null;
  if (text !== null) {
    bundle = new FluentBundle("en-US", { useIsolating: false });
    bundle.addResource(new FluentResource(text));
  }
}

export function formatMessage(id: string, args: MessageArgs, fallback: string): string {
  try {
    const message = messages().getMessage(id);
    if (!message || !message.value) return fallback;
    const errors: Error[] = [];
    const values: Record<string, string | FluentNumber> = {};
    for (const [key, value] of Object.entries(args)) {
      values[key] = typeof value === "number" ? new FluentNumber(value, { useGrouping: false }) : value;
    }
    const text = messages().formatPattern(message.value, values, errors);
    return errors.length > 0 ? fallback : text;
  } catch {
    return fallback;
  }
}

const plural = (n: number, one: string, other: string) => (n === 1 ? one : `${n} ${other}`);

export const needsYouText = (n: number) =>
  formatMessage("needs-you", { count: n }, plural(n, "1 item needs you", "items need you"));
export const workspaceNeedsYouText = (n: number, workspace: string) =>
  formatMessage(
    "workspace-needs-you",
    { count: n, workspace },
    `${workspace} · ${plural(n, "1 item needs you", "items need you")}`,
  );
const skillUpdateCountFallback = (n: number) => plural(n, "1 skill update", "skill updates");
export const skillUpdateCountText = (n: number) =>
  formatMessage("skill-update-count", { count: n }, skillUpdateCountFallback(n));
export const skillUpdatesAvailableText = (n: number, workspace?: string) =>
  workspace
    ? formatMessage(
        "skill-updates-available-in-workspace",
        { count: n, workspace },
        `${skillUpdateCountFallback(n)} available in ${workspace}`,
      )
    : formatMessage("skill-updates-available", { count: n }, `${skillUpdateCountFallback(n)} available`);
export const skillUpdatesAppliedText = (n: number) =>
  formatMessage("skill-updates-applied", { count: n }, `Automatically applied ${skillUpdateCountFallback(n)}`);
export const failedComponentsText = (n: number) =>
  formatMessage("failed-components", { count: n }, plural(n, "1 failed component", "failed components"));

export const connectToolsText = (n: number) =>
  formatMessage("connect-tools", { count: n }, n === 1 ? `Connect ${n} tool` : `Connect ${n} tools`);

export const blockingItemCountText = (n: number) =>
  formatMessage("blocking-item-count", { count: n }, n === 1 ? "one item" : `${n} items`);
export const moreItemsAndKeptText = (n: number) =>
  formatMessage(
    "more-items-and-kept",
    { count: n },
    n === 1 ? `Show ${n} more item and what is kept` : `Show ${n} more items and what is kept`,
  );
export const issueCountText = (n: number) =>
  formatMessage("issue-count", { count: n }, n === 1 ? `${n} issue` : `${n} issues`);
