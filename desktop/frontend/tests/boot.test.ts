import { beforeEach, describe, expect, it, vi } from "vitest";
import { settle } from "./mockShell";

// The boot script runs on import against the tray's message handler; here the
// handler records the calls, and the application module fails to start.
const posted: { cmd: string; args: unknown }[] = [];

vi.mock("../src/render", () => ({
  renderApplication: () => Promise.reject(new Error("the view tree failed")),
}));

beforeEach(() => {
  posted.length = 0;
  document.body.innerHTML = '<div id="root"><span>old</span></div>';
  window.webkit = {
    messageHandlers: {
      quillmesh: {
        postMessage: (message: unknown) => {
          posted.push(message as { cmd: string; args: unknown });
          return Promise.resolve(null);
        },
      },
    },
  };
});

describe("boot", () => {
  it("leaves one focused alert when the application fails to start", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    await import("../src/boot");
    await settle(50);
    const alert = document.querySelector("#root [role=alert]") as HTMLElement;
    expect(alert.textContent).toBe(
      "Quillmesh could not start its window. Quit Quillmesh from the tray menu, then open it again. The tray remains available.",
    );
    expect(document.activeElement).toBe(alert);
    expect(document.querySelectorAll("#root > *")).toHaveLength(1);
    expect(info).toHaveBeenCalledWith("[quillmesh-tray] code=startup_failed operation=startup");
  });
});
