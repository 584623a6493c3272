import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  clientAction,
  clientStatusLabel,
  deviceStatus,
  installedSummary,
  notFoundText,
  skillDisplayName,
  skillPlan,
  skillUpdateTargets,
  toolsInWords,
  undetectedTools,
  type SkillClientEntry,
  type SkillEntry,
} from "../src/lib/skills";
import { requestSkillInstall, requestSkillUninstall, requestSkillUpdate } from "../src/state/skills";
import { state } from "../src/state/store";
import { kSettleMs, SkillsPage } from "../src/ui/Skills";
import type { MockShell } from "./mockShell";
import { kReadyProjection } from "./fixtures";
import { healthyWorld } from "./world";

const skill = (slug: string, clients: Record<string, SkillClientEntry>, extra: Partial<SkillEntry> = {}): SkillEntry => ({
  slug,
  name: slug,
  version: "",
  source: "managed_document",
  clients,
  ...extra,
});
const detected = { tool_detected: true };

describe("per-tool status and action", () => {
  it.each<[string, SkillClientEntry, string, ReturnType<typeof clientAction>]>([
    ["missing tool", { state: "installed", installed: true, tool_detected: false }, "managed files for a missing tool", null],
    ["failed, detected", { state: "failed", ...detected }, "Failed", "retry"],
    ["failed, unknown detection", { state: "failed" }, "Failed", null],
    ["disabled", { state: "disabled", ...detected }, "Disabled", null],
    ["built-in copy", { state: "installed", installed: true, local_origin: "builtin", ...detected }, "Built-in installed", "reconcile"],
    ["installed elsewhere", { state: "installed", installed: false, ...detected }, "Installed elsewhere", "install"],
    ["available, tool absent", { state: "available", tool_detected: false }, "Available", null],
    ["installing with intent", { state: "installing", pending_intent: {}, installed: true, update_available: true, ...detected }, "Update pending", "update"],
    ["installing", { state: "installing", ...detected }, "Installing…", null],
    ["installed", { state: "installed", installed: true, ...detected }, "Installed", null],
    ["update, local copy differs", { state: "update_available", installed: true, update_available: true }, "Update available (local copy differs)", "update"],
    ["update, tool absent", { state: "update_available", installed: true, update_available: true, tool_detected: false }, "managed files for a missing tool", null],
    ["update, not installed", { state: "update_available", ...detected }, "Update available", "install"],
    ["unknown state", { state: "quarantined", ...detected }, "Unsupported (quarantined)", "unsupported"],
  ])("%s", (_name, client, label, action) => {
    expect(clientStatusLabel(client)).toBe(label);
    expect(clientAction(client)).toBe(action);
  });

  it("device status and summaries", () => {
    const missing = skill("a", { claude: { state: "installed", installed: true, tool_detected: false } });
    expect(deviceStatus(missing)).toBe("missing-tool");
    expect(deviceStatus(skill("b", { codex: { state: "installed", installed: false } }))).toBe("other-devices");
    expect(deviceStatus(skill("c", { codex: { state: "available" } }))).toBe("none");
    const two = skill("d", { claude: { state: "installed", installed: true }, codex: { state: "failed", installed: true } });
    expect(deviceStatus(two)).toBe("this-device");
    expect(installedSummary(two)).toBe("Claude Code · Codex — Failed");
    expect(toolsInWords(["Claude Code", "Codex", "Grok"])).toBe("Claude Code, Codex, and Grok");
    expect(toolsInWords(["Codex", "Grok"])).toBe("Codex and Grok");
  });
});

describe("install and uninstall plan", () => {
  const partly = skill("docs", {
    claude: { state: "installed", installed: true, ...detected },
    codex: { state: "available", ...detected },
    grok: { state: "available", ...detected },
  });
  it("installs come first; the menu lists single tools when there is more than one entry", () => {
    const plan = skillPlan(partly, false)!;
    expect(plan.main).toMatchObject({ kind: "install", clients: ["codex", "grok"], label: "Install on 2 more tools" });
    expect(plan.menu.map((entry) => entry.label)).toEqual(["Install on Codex", "Install on Grok", "Uninstall from Claude Code"]);
  });
  it("with the timer on nothing is uninstalled; a built-in copy is never uninstalled", () => {
    const installed = skill("x", { claude: { state: "installed", installed: true, ...detected }, codex: { state: "installed", installed: true, ...detected } });
    expect(skillPlan(installed, false)!.main).toMatchObject({ kind: "uninstall", label: "Uninstall from 2 tools" });
    expect(skillPlan(installed, true)).toBeNull();
    expect(skillPlan(skill("q", { claude: { state: "installed", installed: true, local_origin: "builtin", ...detected } }), false)).toBeNull();
    expect(skillPlan(skill("n", { claude: { state: "available", ...detected } }), false)).toMatchObject({ main: { label: "Install on Claude Code" }, menu: [] });
  });
});

describe("tools the tray did not find", () => {
  it.each<[string, Record<string, SkillClientEntry>, string[]]>([
    ["none found", { claude: { state: "available", tool_detected: false }, codex: { state: "available", tool_detected: false } }, ["claude", "codex"]],
    ["one found", { claude: { state: "available", tool_detected: true }, grok: { state: "available", tool_detected: false } }, ["grok"]],
    // Not reported is not "not found": the page's paused-installs callout speaks for it.
    ["detection not reported", { claude: { state: "available" } }, []],
    // An installed copy for a missing tool has its own section and words.
    ["installed, tool gone", { claude: { state: "installed", installed: true, tool_detected: false } }, []],
    ["disabled", { codex: { state: "disabled", tool_detected: false } }, []],
  ])("%s", (_name, clients, tools) => {
    expect(undetectedTools(skill("s", clients))).toEqual(tools);
  });
  it("names the tools and where the tray looked", () => {
    expect(notFoundText(["claude"])).toBe(
      "Claude Code was not found by Quillmesh, which looks in /usr/local/bin, ~/.local/bin, ~/bin, /usr/bin and /bin. " +
        "If it is installed somewhere else, link it into ~/.local/bin, then choose Check again.",
    );
    expect(notFoundText(["claude", "codex", "grok"])).toMatch(/^Claude Code, Codex, and Grok were not found by Quillmesh.*link them into/);
  });
});

describe("update targets", () => {
  it.each([
    ["acme-ui-kit-0123abcd", "Acme UI Kit"],
    ["skills/release-notes/SKILL.md", "Release Notes"],
    ["growth_b2b-saas.md", "Growth B2B SaaS"],
    ["  Already Spaced  ", "Already Spaced"],
    ["tool@deadbeef99", "Tool"],
  ])("%s sorts as %s", (name, display) => {
    expect(skillDisplayName(name, "slug")).toBe(display);
  });
  it("only installed, present tools with updates; sorted by display name; versions", () => {
    const update = { state: "update_available", installed: true, update_available: true, pinned: { version: "1.0" } };
    const targets = skillUpdateTargets([
      skill("z", { claude: update }, { name: "zeta-0123abcdef", version: "2.0" }),
      skill("a", { codex: update, grok: { ...update, tool_detected: false } }, { name: "alpha" }),
      skill("m", { claude: { state: "installed", installed: true } }),
    ]);
    expect(targets.map((t) => [t.slug, t.displayName, t.clients, t.installedVersion, t.latestVersion])).toEqual([
      ["a", "Alpha", ["codex"], "1.0", null],
      ["z", "Zeta", ["claude"], "1.0", "2.0"],
    ]);
  });
});

describe("skill action queue", () => {
  let mock: MockShell;
  let release: (code: number) => void;
  beforeEach(() => {
    mock = healthyWorld();
    mock.on("tray_report_skills_update", null);
    mock.namedRun = (_name, _args, events) => {
      release = (code) => events.onClose(code);
    };
  });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it("refuses a second action for the same skill and anything beside an update of all", async () => {
    const first = requestSkillUpdate("docs");
    await settle();
    void requestSkillInstall("docs", ["codex"]);
    void requestSkillUpdate(null);
    expect(state.skillActions).toHaveLength(1);
    const other = requestSkillInstall("other", ["codex"]);
    expect(state.skillActions).toHaveLength(2);
    release(0);
    await first;
    await settle();
    release(0);
    await other;
    expect(mock.named.map((run) => run.args.join(" "))).toEqual(["skills update docs", "skills install other --clients codex"]);
    expect(state.skillActions).toEqual([]);
    expect(state.operation).toBeNull();
  });

  it("another operation refuses actions; the timer refuses updates and uninstalls, not installs", async () => {
    state.operation = { kind: "repairing", label: "Repairing" };
    await requestSkillInstall("docs", ["codex"]);
    expect(mock.named).toHaveLength(0);
    state.operation = null;
    state.autoupdate = { ...state.autoupdate, enabled: true };
    await requestSkillUpdate("docs");
    await requestSkillUninstall("docs", ["codex"]);
    expect(state.skillActions).toHaveLength(0);
    const install = requestSkillInstall("docs", ["codex"]);
    await settle();
    release(0);
    await install;
    expect(mock.named).toHaveLength(1);
  });

  it("a rejected install names the missing tools; other failures give the exit", async () => {
    mock.namedRun = (_n, _a, events) => {
      events.onStderr("error: tool_not_detected: codex");
      events.onClose(1);
    };
    await requestSkillInstall("docs", ["codex", "grok"]);
    expect(mock.commands("tray_notify").at(-1)).toMatchObject({
      title: "Skill install rejected",
      body: "Codex is not installed on this device. Nothing was written.",
    });
    mock.namedRun = (_n, _a, events) => events.onClose(4);
    await requestSkillInstall("docs", ["codex"]);
    expect(state.log).toContain("install failed");
    expect(mock.commands("tray_notify").at(-1)).toMatchObject({ title: "Skill install failed" });
  });
});

describe("skills page", () => {
  const update = (slug: string) =>
    skill(slug, { claude: { state: "update_available", installed: true, update_available: true, tool_detected: true, pinned: { version: "1.0" } } }, { version: "1.1" });
  const show = (skills: SkillEntry[]) => {
    healthyWorld();
    state.snapshot = { workspace: "Acme", skills };
    cleanup();
    render(<SkillsPage state={{ ...state }} />);
  };
  it.each([
    [[update("a")], false, false],
    [[update("a"), update("b")], false, true],
    [[update("a"), update("b")], true, false],
  ])("update all offered: %#", (skills, timer, offered) => {
    healthyWorld();
    state.autoupdate = { ...state.autoupdate, enabled: timer };
    state.snapshot = { workspace: "Acme", skills };
    cleanup();
    render(<SkillsPage state={{ ...state }} />);
    expect(screen.queryByRole("button", { name: "Update all" }) !== null).toBe(offered);
    expect(screen.queryAllByRole("button", { name: "Update" }).length).toBe(timer ? 0 : skills.length);
  });
  it("an empty list shows the empty texts and no paused-installs callout", () => {
    show([]);
    expect(screen.getByText("No skills are installed on this device yet. Open Browse Knackhouse to add one.")).toBeTruthy();
    expect(screen.queryByText(/Installs are paused/)).toBeNull();
    fireEvent.click(screen.getByRole("tab", { name: "Browse Knackhouse" }));
    expect(screen.getByText("No skills are available in this workspace.")).toBeTruthy();
  });
  it("without detection reports installs are paused; an uninstall asks first", () => {
    show([skill("docs", { claude: { state: "installed", installed: true } }, { name: "Docs" })]);
    expect(screen.getByText(/Installs are paused/)).toBeTruthy();
    cleanup();
    show([skill("docs", { claude: { state: "installed", installed: true, tool_detected: true } }, { name: "Docs" })]);
    fireEvent.click(screen.getByRole("button", { name: "Uninstall from Claude Code" }));
    expect(screen.getByText("Remove from Claude Code?")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Keep Docs installed" }));
    expect(screen.getByRole("button", { name: "Uninstall from Claude Code" })).toBeTruthy();
  });
  it("a skill whose tools the tray cannot see says which and checks again", async () => {
    const unseen = skill("release-notes", {
      claude: { state: "available", tool_detected: false },
      codex: { state: "available", tool_detected: false },
    });
    const mock = healthyWorld();
    state.snapshot = { workspace: "Acme", skills: [unseen] };
    cleanup();
    const { rerender } = render(<SkillsPage state={{ ...state }} />);
    fireEvent.click(screen.getByRole("tab", { name: "Browse Knackhouse" }));
    expect(screen.getByText(/^Claude Code and Codex were not found by Quillmesh, which looks in/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Install/ })).toBeNull();
    // The user links the tools where the tray looks: the check finds them.
    const seen = skill("release-notes", {
      claude: { state: "available", tool_detected: true },
      codex: { state: "available", tool_detected: true },
    });
    mock.on("tray_check_skills", kReadyProjection("Acme", [seen]));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Check again for the coding tools of release-notes" }));
    });
    // A wait returns as soon as it holds; the limit is for a slow, loaded machine.
    await vi.waitFor(() => expect(mock.commands("tray_check_skills").length).toBeGreaterThan(0), { timeout: 15000 });
    await vi.waitFor(
      () => expect(state.snapshot).toMatchObject({ skills: [{ clients: { claude: { tool_detected: true } } }] }),
      { timeout: 15000 },
    );
    rerender(<SkillsPage state={{ ...state }} />);
    expect(screen.queryByText(/not found by Quillmesh/)).toBeNull();
    expect(screen.getByRole("button", { name: "Install on 2 tools: Claude Code and Codex" })).toBeTruthy();
  });
  it("a button that turns from install into uninstall stays inert a moment, and the question puts Keep first", () => {
    vi.useFakeTimers();
    try {
      healthyWorld();
      const notYet = skill("docs", { claude: { state: "not_installed", installed: false, tool_detected: true } }, { name: "Docs" });
      const done = skill("docs", { claude: { state: "installed", installed: true, tool_detected: true } }, { name: "Docs" });
      state.snapshot = { workspace: "Acme", skills: [notYet] };
      state.skillActions = [{ id: 1, kind: "install", slug: "docs", clients: ["claude"], status: "running" }];
      cleanup();
      const { rerender } = render(<SkillsPage state={{ ...state }} />);
      fireEvent.click(screen.getByRole("tab", { name: "Browse Knackhouse" }));
      // the install ends: the same place now offers the opposite
      state.snapshot = { workspace: "Acme", skills: [done] };
      state.skillActions = [];
      rerender(<SkillsPage state={{ ...state }} />);
      const button = screen.getByRole("button", { name: "Uninstall from Claude Code" }) as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      fireEvent.click(button);
      expect(screen.queryByText("Remove from Claude Code?")).toBeNull();
      act(() => vi.advanceTimersByTime(kSettleMs));
      expect(button.disabled).toBe(false);
      fireEvent.click(button);
      const choices = screen.getAllByRole("button").map((entry) => entry.getAttribute("aria-label") ?? entry.textContent);
      expect(choices.indexOf("Keep Docs installed")).toBeLessThan(choices.indexOf("Remove Docs from Claude Code"));
    } finally {
      vi.useRealTimers();
    }
  });
});
