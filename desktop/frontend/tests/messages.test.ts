import resource from "../src/messages/en-US.ftl?raw";
import { afterEach, describe, expect, it } from "vitest";
import {
  formatMessage,
  needsYouText,
  skillUpdatesAvailableText,
  useMessageResourceForTests,
  workspaceNeedsYouText,
} from "../src/lib/messages";


describe("message resource", () => {
  afterEach(() => useMessageResourceForTests(null));

  it("holds the 34 messages, LF-ended, without tabs or comments", () => {
    const ids = resource.split("\n").filter((line) => /^[a-z]/.test(line));
    expect(ids).toHaveLength(34);
    expect(resource.endsWith("}\n")).toBe(true);
    expect(resource).not.toMatch(/\t|\r|^#/m);
  });

  it.each([
    [1, "1 item needs you"],
    [2, "2 items need you"],
    [0, "0 items need you"],
    [1234, "1234 items need you"],
  ])("needs-you for %i from the resource", (n, text) => {
    expect(needsYouText(n)).toBe(text);
  });

  it("falls back to the same English without the resource", () => {
    useMessageResourceForTests("");
    expect(needsYouText(1)).toBe("1 item needs you");
    expect(needsYouText(3)).toBe("3 items need you");
    expect(workspaceNeedsYouText(2, "Acme & Co")).toBe("Acme & Co · 2 items need you");
    expect(skillUpdatesAvailableText(1, "Acme")).toBe("1 skill update available in Acme");
    expect(skillUpdatesAvailableText(4)).toBe("4 skill updates available");
  });

  it("falls back when formatting reports an error", () => {
    useMessageResourceForTests("needs-you = { $count } items and { $missing }\n");
    expect(needsYouText(2)).toBe("2 items need you");
  });

  it("inserts no isolation marks around values", () => {
    expect(workspaceNeedsYouText(1, "Acme")).toBe("Acme · 1 item needs you");
    expect(formatMessage("mixed-attention-review", { items: 1, threads: 2 }, "x")).toBe(
      "1 needs-you item and 2 room updates — open Quillmesh to review.",
    );
  });
});
