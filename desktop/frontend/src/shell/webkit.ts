// The shell over the tray's WebKit message handler "quillmesh": a call posts
// {cmd, args} and the reply is the command's answer; the application pushes
// events as "quillmesh-event" window events carrying {event, payload}.
import type {
  Json,
  JsonObject,
  MenuEntryDef,
  Shell,
  ShellImage,
  ShellMenu,
  ShellTray,
  SpawnEvents,
  TrayIconOptions,
  Unlisten,
} from "./shell";

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const kPageEvent = "quillmesh-event";
const kChannelEvent = "quillmesh-channel";

function handler(): MessageHandler {
  const found = window.webkit?.messageHandlers?.quillmesh;
  if (!found) throw new Error("the tray bridge is not available in this page");
  return found;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

async function call(cmd: string, args?: JsonObject): Promise<Json> {
  try {
    return ((await handler().postMessage({ cmd, args: args ?? {} })) ?? null) as Json;
  } catch (error) {
    throw new Error(errorText(error));
  }
}

let nextCallback = 1;
const callbacks = new Map<number, () => void>();
// The item actions of each open menu, by its resource handle.
const menuCallbacks = new Map<number, number[]>();

function listenPage(event: string, callback: (payload: Json) => void): Unlisten {
  const listener = (raw: Event) => {
    const detail = (raw as CustomEvent<{ event?: string; payload?: Json }>).detail;
    if (detail && detail.event === event) callback(detail.payload ?? null);
  };
  window.addEventListener(kPageEvent, listener);
  return () => window.removeEventListener(kPageEvent, listener);
}

// A streamed command's messages come on the window event "quillmesh-channel"
// as {id, message: {event, payload}}, where id is the call's onEvent number.
function listenChannel(id: number, callback: (event: string, payload: Json) => void): Unlisten {
  const listener = (raw: Event) => {
    const detail = (raw as CustomEvent<{ id?: number; message?: { event?: string; payload?: Json } }>).detail;
    if (!detail || detail.id !== id || !detail.message || typeof detail.message.event !== "string") return;
    callback(detail.message.event, detail.message.payload ?? null);
  };
  window.addEventListener(kChannelEvent, listener);
  return () => window.removeEventListener(kChannelEvent, listener);
}

// Menu actions come back as the page event "menu-item" with the item's handle.
listenPage("menu-item", (payload) => {
  if (typeof payload === "number") callbacks.get(payload)?.();
});

class WebkitTray implements ShellTray {
  constructor(private readonly rid: number) {}
  async setIcon(icon: ShellImage) {
    await call("plugin:tray|set_icon", { rid: this.rid, icon: icon.rid });
  }
  async setIconAsTemplate(icon: ShellImage) {
    await call("plugin:tray|set_icon_with_as_template", { rid: this.rid, icon: icon.rid, asTemplate: true });
  }
  async setTooltip(text: string) {
    await call("plugin:tray|set_tooltip", { rid: this.rid, tooltip: text });
  }
  async setMenu(menu: ShellMenu) {
    await call("plugin:tray|set_menu", { rid: this.rid, menu: menu.rid });
  }
}

function asNumber(value: Json): number {
  if (typeof value !== "number") throw new Error("the shell answered without a resource handle");
  return value;
}

export function createWebkitShell(): Shell {
  return {
    invoke: call,
    // The shell pushes every event to the page, so listening is the page's own.
    async listen(event, callback) {
      return listenPage(event, callback);
    },
    async onCloseRequested(callback) {
      return listenPage("window-close-requested", () => callback());
    },
    async onFocus(callback) {
      const listener = () => callback();
      window.addEventListener("focus", listener);
      return () => window.removeEventListener("focus", listener);
    },
    async onDestroyed(callback) {
      const stop = listenPage("window-destroyed", () => callback());
      const listener = () => callback();
      window.addEventListener("pagehide", listener);
      return () => {
        stop();
        window.removeEventListener("pagehide", listener);
      };
    },
    async hideWindow() {
      await call("plugin:window|hide", { label: "main" });
    },
    async showWindow() {
      await call("plugin:window|show", { label: "main" });
    },
    async focusWindow() {
      await call("plugin:window|set_focus", { label: "main" });
    },
    async trayById(id) {
      const rid = await call("plugin:tray|get_by_id", { id });
      return typeof rid === "number" ? new WebkitTray(rid) : null;
    },
    async createTray(options: TrayIconOptions) {
      const rid = await call("plugin:tray|new", {
        options: {
          id: options.id,
          icon: options.icon.rid,
          iconAsTemplate: options.iconAsTemplate,
          tooltip: options.tooltip,
          menu: options.menu.rid,
          showMenuOnLeftClick: options.showMenuOnLeftClick,
        },
      });
      return new WebkitTray(asNumber(rid));
    },
    async createMenu(entries: MenuEntryDef[]) {
      const handles: number[] = [];
      const items: Json[] = entries.map((entry) => {
        if (entry.kind === "separator") return { item: "Separator" } as Json;
        const handle = nextCallback++;
        callbacks.set(handle, entry.action);
        handles.push(handle);
        return { text: entry.text, enabled: entry.enabled, handler: handle } as Json;
      });
      let rid: number;
      try {
        rid = asNumber(await call("plugin:menu|new", { kind: "Menu", options: { items } }));
      } catch (error) {
        for (const handle of handles) callbacks.delete(handle);
        throw error;
      }
      menuCallbacks.set(rid, handles);
      return {
        rid,
        labels: entries.map((entry) => (entry.kind === "item" ? entry.text : "")),
      };
    },
    async closeMenu(menu) {
      for (const handle of menuCallbacks.get(menu.rid) ?? []) callbacks.delete(handle);
      menuCallbacks.delete(menu.rid);
      await call("plugin:resources|close", { rid: menu.rid });
    },
    async imageFromBytes(bytes) {
      const rid = await call("plugin:image|from_bytes", { bytes: Array.from(bytes) });
      return { rid: asNumber(rid) };
    },
    async exit(code) {
      await call("plugin:process|exit", { code });
    },
    async launchAtLoginEnabled() {
      return (await call("plugin:autostart|is_enabled")) === true;
    },
    async setLaunchAtLogin(enabled: boolean) {
      await call(enabled ? "plugin:autostart|enable" : "plugin:autostart|disable");
    },
    async homeDir() {
      const home = await call("plugin:path|resolve_directory", { directory: "Home" });
      return typeof home === "string" ? home : "";
    },
    async spawnNamed(name, args, env, events: SpawnEvents) {
      const handle = nextCallback++;
      const stop = listenChannel(handle, (event, payload) => {
        if (event === "Stdout") events.onStdout(typeof payload === "string" ? payload : "");
        else if (event === "Stderr") events.onStderr(typeof payload === "string" ? payload : "");
        else if (event === "Terminated") {
          stop();
          const code = payload && typeof payload === "object" && !Array.isArray(payload) ? payload.code : null;
          events.onClose(typeof code === "number" ? code : null);
        } else if (event === "Error") {
          stop();
          events.onError(typeof payload === "string" ? payload : "");
        }
      });
      try {
        await call("plugin:shell|spawn", { program: name, args, options: { env }, onEvent: handle });
      } catch (error) {
        stop();
        throw error;
      }
    },
    async executeNamed(name, args, env) {
      const result = await call("plugin:shell|execute", { program: name, args, options: { env } });
      const object = result && typeof result === "object" && !Array.isArray(result) ? result : {};
      return {
        code: typeof object.code === "number" ? object.code : null,
        stdout: typeof object.stdout === "string" ? object.stdout : "",
        stderr: typeof object.stderr === "string" ? object.stderr : "",
      };
    },
    platform: () => navigator.platform ?? "",
    userAgent: () => navigator.userAgent ?? "",
  };
}
