import { describe, expect, it } from "vitest";
import { appendFiltered, filterActivityLine, kOmitted } from "../src/lib/activity";

describe("activity log privacy filter", () => {
  it.each([
    ["a known line is kept", "CLI session signed in", "CLI session signed in"],
    ["a prefix with only an exit note is kept whole", "setup failed (exit 2)", "setup failed (exit 2)"],
    ["a negative exit code is kept", "install failed (exit -1)", "install failed (exit -1)"],
    ["the exit note is written in plain decimal", "install failed (exit 007)", "install failed (exit 7)"],
    ["the 32-bit range holds", "install failed (exit 2147483647)", "install failed (exit 2147483647)"],
    ["beyond the 32-bit range the prefix stays alone", "install failed (exit 2147483648)", "install failed"],
    ["eleven digits are no exit note", "install failed (exit 12345678901)", "install failed"],
    ["text after the exit note drops to the prefix", "setup failed (exit 2) token=abc", "setup failed"],
    ["a colon and a message drop to the prefix", "setup failed: HTTP 500 at https://x", "setup failed"],
    ["the bare prefix is kept", "repair failed", "repair failed"],
    [
      "the workspace prefix with a message names the rollback",
      "workspace switch failed: secret detail",
      "workspace switch failed — the previous workspace stays active",
    ],
    [
      "the workspace prefix with an exit note and more text names the rollback",
      "workspace switch failed (exit 1) — the previous workspace stays active",
      "workspace switch failed — the previous workspace stays active",
    ],
    ["the workspace prefix with only an exit note is kept", "workspace switch failed (exit 1)", "workspace switch failed (exit 1)"],
    ["a prefix glued to other text is unknown", "setup failedX", kOmitted],
    ["any other line is omitted", "Signed in as alice@example.com", kOmitted],
    ["an install one-liner is omitted", "$ curl -fsSL https://app.quillmesh.com/install | sh", kOmitted],
  ])("%s", (_name, line, stored) => {
    expect(filterActivityLine(line, undefined)).toBe(stored);
  });

  it("collapses a run of unknown lines into one placeholder", () => {
    const log: string[] = [];
    for (const line of ["secret 1", "secret 2", "secret 3"]) appendFiltered(log, line);
    expect(log).toEqual([kOmitted]);
    appendFiltered(log, "update complete");
    appendFiltered(log, "secret 4");
    expect(log).toEqual([kOmitted, "update complete", kOmitted]);
  });

  it("keeps the newest 500 lines", () => {
    const log: string[] = [];
    for (let i = 0; i < 501; i++) appendFiltered(log, `setup failed (exit ${i})`);
    expect(log).toHaveLength(500);
    expect(log[0]).toBe("setup failed (exit 1)");
    expect(log[499]).toBe("setup failed (exit 500)");
  });
});
