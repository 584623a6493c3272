// A scriptable stand-in for the tray shell: commands answer from handlers the
// test sets, events are pushed by the test, and tray, menu and process calls
// are recorded.
import type { Json, JsonObject, MenuEntryDef, Shell, ShellImage, ShellMenu, SpawnEvents, TrayIconOptions } from "../src/shell/shell";
import { setShell } from "../src/shell/shell";

export type Handler = (args: JsonObject) => Json | Promise<Json>;

export interface TrayCall {
  op: "create" | "setIcon" | "setTooltip" | "setMenu";
  value: unknown;
}

export class MockShell implements Shell {
  handlers = new Map<string, Handler>();
  calls: { command: string; args: JsonObject }[] = [];
  listeners = new Map<string, ((payload: Json) => void)[]>();
  windowHandlers = { close: [] as (() => void)[], focus: [] as (() => void)[], destroyed: [] as (() => void)[] };
  trayCalls: TrayCall[] = [];
  menus: { rid: number; entries: MenuEntryDef[] }[] = [];
  existingTray = false;
  exits: number[] = [];
  named: { name: string; args: string[]; env: Record<string, string> }[] = [];
  namedRun: (name: string, args: string[], events: SpawnEvents) => void = (_n, _a, events) => events.onClose(0);
  home: () => Promise<string> = async () => "/home/user/";
  platformText = "Linux x86_64";
  ua = "Mozilla/5.0 (X11; Linux x86_64)";
  private rid = 100;

  on(command: string, handler: unknown): this {
    this.handlers.set(command, typeof handler === "function" ? (handler as Handler) : () => handler as Json);
    return this;
  }

  // A renderer read of `kind` answering `result`.
  read(kind: string, result: { code?: number | null; stdout?: string; stderr?: string } | Error): this {
    this.reads.set(kind, result);
    return this;
  }
  reads = new Map<string, { code?: number | null; stdout?: string; stderr?: string } | Error>();
  writes = new Map<string, (args: JsonObject) => { code?: number | null; stdout?: string; stderr?: string } | Error>();

  write(op: string, result: ((args: JsonObject) => { code?: number | null; stdout?: string; stderr?: string } | Error) | { code?: number | null; stdout?: string; stderr?: string } | Error): this {
    this.writes.set(op, typeof result === "function" ? result : () => result);
    return this;
  }

  commands(name: string): JsonObject[] {
    return this.calls.filter((call) => call.command === name).map((call) => call.args);
  }

  async invoke(command: string, args: JsonObject = {}): Promise<Json> {
    this.calls.push({ command, args });
    if (command === "tray_renderer_read") {
      const result = this.reads.get(String(args.kind));
      if (result === undefined) throw new Error(`no read ${String(args.kind)}`);
      if (result instanceof Error) throw result;
      return { code: result.code === undefined ? 0 : result.code, stdout: result.stdout ?? "", stderr: result.stderr ?? "" };
    }
    if (command === "tray_renderer_write") {
      const write = this.writes.get(String(args.op));
      if (!write) throw new Error(`no write ${String(args.op)}`);
      const result = write(args);
      if (result instanceof Error) throw result;
      return { code: result.code === undefined ? 0 : result.code, stdout: result.stdout ?? "", stderr: result.stderr ?? "" };
    }
    const handler = this.handlers.get(command);
    if (!handler) throw new Error(`command ${command} not found`);
    return handler(args);
  }

  emit(event: string, payload: Json): void {
    for (const listener of this.listeners.get(event) ?? []) listener(payload);
  }

  async listen(event: string, handler: (payload: Json) => void) {
    const list = this.listeners.get(event) ?? [];
    list.push(handler);
    this.listeners.set(event, list);
    return () => {
      this.listeners.set(event, (this.listeners.get(event) ?? []).filter((h) => h !== handler));
    };
  }
  async onCloseRequested(handler: () => void) {
    this.windowHandlers.close.push(handler);
    return () => undefined;
  }
  async onFocus(handler: () => void) {
    this.windowHandlers.focus.push(handler);
    return () => undefined;
  }
  async onDestroyed(handler: () => void) {
    this.windowHandlers.destroyed.push(handler);
    return () => undefined;
  }
  destroyWindow(): void {
    for (const handler of this.windowHandlers.destroyed) handler();
  }
  async hideWindow() {}
  async showWindow() {}
  async focusWindow() {}
  async trayById() {
    return this.existingTray ? this.trayObject() : null;
  }
  private trayObject() {
    return {
      setIcon: async (icon: ShellImage) => void this.trayCalls.push({ op: "setIcon", value: icon.rid }),
      setIconAsTemplate: async (icon: ShellImage) => void this.trayCalls.push({ op: "setIcon", value: icon.rid }),
      setTooltip: async (text: string) => void this.trayCalls.push({ op: "setTooltip", value: text }),
      setMenu: async (menu: ShellMenu) => {
        if (this.menuRefusal) throw new Error(this.menuRefusal);
        this.trayCalls.push({ op: "setMenu", value: menu.labels });
      },
    };
  }
  async createTray(options: TrayIconOptions) {
    this.trayCalls.push({ op: "create", value: { ...options, menu: options.menu.labels } });
    return this.trayObject();
  }
  async createMenu(entries: MenuEntryDef[]) {
    const rid = this.rid++;
    this.menus.push({ rid, entries });
    return { rid, labels: entries.map((entry) => (entry.kind === "item" ? entry.text : "---")) };
  }
  closedMenus: number[] = [];
  // When set, an existing tray refuses new menus with this error.
  menuRefusal = "";
  async closeMenu(menu: ShellMenu) {
    this.closedMenus.push(menu.rid);
  }
  async imageFromBytes() {
    return { rid: this.rid++ };
  }
  async exit(code: number) {
    this.exits.push(code);
  }
  launchAtLogin = false;
  async launchAtLoginEnabled() {
    return this.launchAtLogin;
  }
  async setLaunchAtLogin(enabled: boolean) {
    this.launchAtLogin = enabled;
  }
  homeDir() {
    return this.home();
  }
  async spawnNamed(name: string, args: string[], env: Record<string, string>, events: SpawnEvents) {
    this.named.push({ name, args, env });
    queueMicrotask(() => this.namedRun(name, args, events));
  }
  async executeNamed(name: string, args: string[], env: Record<string, string>) {
    this.named.push({ name, args, env });
    return { code: 0, stdout: "", stderr: "" };
  }
  platform() {
    return this.platformText;
  }
  userAgent() {
    return this.ua;
  }
}

export function installMockShell(): MockShell {
  const mock = new MockShell();
  setShell(mock);
  return mock;
}

// Lets every pending promise callback run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
