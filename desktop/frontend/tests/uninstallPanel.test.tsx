// The uninstall panel at the end of Settings' Advanced page: each step of the
// dialogue is brought into view as it opens.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { state } from "../src/state/store";
import { UninstallPanel } from "../src/ui/UninstallPanel";
import { healthyWorld } from "./world";

const plan = JSON.stringify({
  schema: 2,
  ok: true,
  plan_digest: "ab".repeat(32),
  owner: "linux-deb",
  inventory: [{ classification: "os_owner_removable", target: "app", label: "The Quillmesh package", path: "/opt/quillmesh" }],
});

describe("uninstall panel", () => {
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });
  it("scrolls the card that opens into view, and not before it opens", async () => {
    const mock = healthyWorld();
    mock.write("app-uninstall-plan", { stdout: plan });
    const scrolled: { text: string; options: unknown }[] = [];
    const scroll = vi.fn(function (this: HTMLElement, options?: unknown) {
      scrolled.push({ text: this.textContent ?? "", options });
    });
    Object.defineProperty(HTMLElement.prototype, "scrollIntoView", { value: scroll, configurable: true, writable: true });
    const { rerender } = render(<UninstallPanel state={{ ...state }} />);
    expect(scroll).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Uninstall…" }));
    });
    await vi.waitFor(() => expect(state.appUninstall.phase).toBe("confirming"), { timeout: 15000 });
    rerender(<UninstallPanel state={{ ...state }} />);
    expect(screen.getByText("Remove Quillmesh from this computer?")).toBeTruthy();
    const last = scrolled[scrolled.length - 1]!;
    expect(last.text).toContain("Remove Quillmesh from this computer?");
    expect(last.options).toEqual({ block: "nearest" });
    // Drawn again in the same step, the page is left where the user put it.
    const count = scroll.mock.calls.length;
    rerender(<UninstallPanel state={{ ...state }} />);
    expect(scroll.mock.calls.length).toBe(count);
  });
});
