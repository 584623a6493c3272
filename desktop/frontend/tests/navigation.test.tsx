// The tray's requests for a place of the window: the Inbox from a
// notification about it, the update settings from the menu's update line.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { parseTrayApp } from "../src/lib/parsers";
import { readPlace, requestPlace } from "../src/state/navigation";
import { startRendererTray } from "../src/state/poll";
import { publishState, state } from "../src/state/store";
import { markTrayClaimed, refreshTray } from "../src/state/tray";
import { App } from "../src/ui/App";
import { settle } from "./mockShell";
import { healthyWorld } from "./world";

afterEach(() => cleanup());

describe("places the tray asks for", () => {
  it.each<[string, unknown, ReturnType<typeof readPlace>]>([
    ["the Inbox", { section: "inbox", settings: "" }, { section: "inbox" }],
    [
      "the update settings",
      { section: "settings", settings: "advanced", topic: "updates" },
      { section: "settings", settings: "advanced", topic: "updates" },
    ],
    ["no topic", { section: "settings", settings: "advanced", topic: "" }, { section: "settings", settings: "advanced" }],
    ["an unknown part of Settings", { section: "settings", settings: "secret" }, { section: "settings" }],
    ["an unknown section", { section: "admin" }, null],
    ["no object", "inbox", null],
  ])("%s", (_name, payload, place) => {
    expect(readPlace(payload)).toEqual(place);
  });

  it("a notification about the Inbox brings the page from Settings to its Inbox", async () => {
    const mock = healthyWorld();
    await act(async () => {
      await startRendererTray();
    });
    state.firstRun.classification = "complete";
    render(<App />);
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(screen.getByRole("heading", { level: 1, name: "Settings" })).toBeTruthy();
    act(() => mock.emit("show-section", { section: "inbox", settings: "" }));
    expect(screen.getByRole("heading", { level: 1, name: "Inbox" })).toBeTruthy();
    // Something else on the same event name changes nothing.
    act(() => mock.emit("show-section", { section: "nowhere" }));
    expect(screen.getByRole("heading", { level: 1, name: "Inbox" })).toBeTruthy();
  });

  it("the update line opens the window at the update settings, also for a page that was not drawn yet", async () => {
    const mock = healthyWorld();
    state.firstRun.classification = "complete";
    markTrayClaimed();
    state.trayApp = parseTrayApp({ health: "check-failed" });
    await refreshTray();
    const update = mock.menus.at(-1)!.entries.find((entry) => entry.kind === "item" && entry.text === "Application update needs attention");
    expect(update).toBeTruthy();
    if (update?.kind === "item") update.action();
    await settle();
    render(<App />);
    expect(screen.getByText("Quillmesh Desktop")).toBeTruthy();
    cleanup();
    // A request made while the view is on screen is shown at once.
    render(<App />);
    act(() => requestPlace({ section: "inbox" }));
    expect(screen.getByRole("heading", { level: 1, name: "Inbox" })).toBeTruthy();
  });

  it("while setup shows, the update line's request brings the update's trouble to the setup page", () => {
    healthyWorld();
    state.firstRun.classification = "fresh";
    state.trayApp = parseTrayApp({ health: "check-failed", diagnostic: "Could not resolve host: app.quillmesh.com." });
    render(<App />);
    expect(screen.queryByText(/Could not check for application updates/)).toBeNull();
    act(() => requestPlace({ section: "settings", settings: "advanced", topic: "updates" }));
    expect(
      screen.getByText(
        "Could not check for application updates. Could not resolve host: app.quillmesh.com. Quillmesh tries again on its own. Once setup is done, Settings › Advanced shows the update status.",
      ),
    ).toBeTruthy();
    // Any other place leaves setup as it was.
    act(() => requestPlace({ section: "inbox" }));
    expect(screen.queryByText(/Could not check for application updates/)).toBeNull();
    // The tray's own diagnostic has no full stop: it is still a sentence of its own.
    act(() => {
      state.trayApp = parseTrayApp({ health: "check-failed", diagnostic: "Quillmesh CLI is unavailable" });
      publishState();
      requestPlace({ section: "settings", settings: "advanced", topic: "updates" });
    });
    expect(
      screen.getByText(
        "Could not check for application updates. Quillmesh CLI is unavailable. Quillmesh tries again on its own. Once setup is done, Settings › Advanced shows the update status.",
      ),
    ).toBeTruthy();
  });
});
