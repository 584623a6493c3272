import { beforeEach, describe, expect, it } from "vitest";
import { createWebkitShell } from "../src/shell/webkit";
import { settle } from "./mockShell";

const posted: { cmd: string; args: Record<string, unknown> }[] = [];
let answer: (message: { cmd: string; args: Record<string, unknown> }) => Promise<unknown>;

const push = (event: string, payload: unknown) =>
  window.dispatchEvent(new CustomEvent("quillmesh-event", { detail: { event, payload } }));

beforeEach(() => {
  posted.length = 0;
  answer = () => Promise.resolve(null);
  window.webkit = {
    messageHandlers: {
      quillmesh: {
        postMessage: (message: unknown) => {
          const typed = message as { cmd: string; args: Record<string, unknown> };
          posted.push(typed);
          return answer(typed);
        },
      },
    },
  };
});

describe("the WebKit shell", () => {
  it("posts each command with its arguments and rethrows a rejection as an Error", async () => {
    const shell = createWebkitShell();
    answer = () => Promise.resolve({ code: 0 });
    await expect(shell.invoke("tray_renderer_read", { kind: "bridge-version", attended: false })).resolves.toEqual({ code: 0 });
    answer = () => Promise.reject("the renderer does not own the tray");
    await expect(shell.invoke("tray_renderer_write", { op: "logout" })).rejects.toThrow("the renderer does not own the tray");
    expect(posted).toEqual([
      { cmd: "tray_renderer_read", args: { kind: "bridge-version", attended: false } },
      { cmd: "tray_renderer_write", args: { op: "logout" } },
    ]);
  });

  it("delivers only the named event to a listener until it unlistens", async () => {
    const shell = createWebkitShell();
    const seen: unknown[] = [];
    const stop = await shell.listen("skills-projection", (payload) => seen.push(payload));
    push("skills-projection", { phase: { kind: "polling" } });
    push("attention-projection", { total_count: 1 });
    stop();
    push("skills-projection", { phase: { kind: "ready" } });
    expect(seen).toEqual([{ phase: { kind: "polling" } }]);
  });

  it("runs a menu item's action when the shell reports its activation", async () => {
    const shell = createWebkitShell();
    answer = () => Promise.resolve(41);
    let quit = 0;
    const menu = await shell.createMenu([
      { kind: "item", text: "Quit Quillmesh", enabled: true, action: () => quit++ },
      { kind: "separator" },
    ]);
    expect(menu.rid).toBe(41);
    const items = (posted[0].args.options as { items: { handler?: number }[] }).items;
    expect(items[1]).toEqual({ item: "Separator" });
    push("menu-item", items[0].handler);
    expect(quit).toBe(1);

    // A closed menu's resource goes back to the application and its items act no more.
    await shell.closeMenu(menu);
    expect(posted.at(-1)).toEqual({ cmd: "plugin:resources|close", args: { rid: 41 } });
    push("menu-item", items[0].handler);
    expect(quit).toBe(1);
  });

  it("streams a named command's lines and ends on its close", async () => {
    const shell = createWebkitShell();
    const lines: string[] = [];
    let closed: number | null | undefined;
    await shell.spawnNamed("qm-workspace-use", ["workspace", "use", "acme"], { PATH: "/usr/bin" }, {
      onStdout: (line) => lines.push(`out:${line}`),
      onStderr: (line) => lines.push(`err:${line}`),
      onClose: (code) => (closed = code),
      onError: () => undefined,
    });
    const handle = posted[0].args.onEvent;
    const channel = (id: unknown, event: string, payload: unknown) =>
      window.dispatchEvent(new CustomEvent("quillmesh-channel", { detail: { id, message: { event, payload } } }));
    channel(999, "Stdout", "someone else's");
    channel(handle, "Stdout", "switching");
    channel(handle, "Stderr", "warning: x");
    channel(handle, "Terminated", { code: null, signal: 15 });
    channel(handle, "Stdout", "after close");
    await settle();
    expect(lines).toEqual(["out:switching", "err:warning: x"]);
    expect(closed).toBeNull();
    expect(posted[0]).toEqual({
      cmd: "plugin:shell|spawn",
      args: { program: "qm-workspace-use", args: ["workspace", "use", "acme"], options: { env: { PATH: "/usr/bin" } }, onEvent: handle },
    });
  });

  it("fails every call when the page has no tray bridge", async () => {
    window.webkit = undefined;
    await expect(createWebkitShell().invoke("tray_app_identity")).rejects.toThrow("the tray bridge is not available");
  });
});
