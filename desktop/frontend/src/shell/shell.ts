// The page's side of the tray shell: every native command, shell plugin call
// and pushed event goes through one `Shell`. The real one talks to the
// WebKit message handler of the tray; tests install a mock.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export type Unlisten = () => void;

export interface MenuItemDef {
  kind: "item";
  text: string;
  enabled: boolean;
  action: () => void;
}
export interface MenuSeparatorDef {
  kind: "separator";
}
export type MenuEntryDef = MenuItemDef | MenuSeparatorDef;

// A menu made by the shell from its entries.
export interface ShellMenu {
  readonly rid: number;
  readonly labels: string[];
}

// An image resource the shell made from PNG bytes.
export interface ShellImage {
  readonly rid: number;
}

export interface TrayIconOptions {
  id: string;
  icon: ShellImage;
  iconAsTemplate: boolean;
  tooltip: string;
  menu: ShellMenu;
  showMenuOnLeftClick: boolean;
}

export interface ShellTray {
  setIcon(icon: ShellImage): Promise<void>;
  setIconAsTemplate(icon: ShellImage): Promise<void>;
  setTooltip(text: string): Promise<void>;
  setMenu(menu: ShellMenu): Promise<void>;
}

// The output of one named command-line command started through the shell.
export interface SpawnEvents {
  onStdout(line: string): void;
  onStderr(line: string): void;
  onClose(code: number | null): void;
  onError(message: string): void;
}

export interface Shell {
  // One native command; resolves with its JSON answer, rejects with its error text.
  invoke(command: string, args?: JsonObject): Promise<Json>;
  // A global event pushed by the application.
  listen(event: string, handler: (payload: Json) => void): Promise<Unlisten>;

  // The window "main".
  onCloseRequested(handler: () => void): Promise<Unlisten>;
  onFocus(handler: () => void): Promise<Unlisten>;
  onDestroyed(handler: () => void): Promise<Unlisten>;
  hideWindow(): Promise<void>;
  showWindow(): Promise<void>;
  focusWindow(): Promise<void>;

  // Tray, menu and images.
  trayById(id: string): Promise<ShellTray | null>;
  createTray(options: TrayIconOptions): Promise<ShellTray>;
  createMenu(entries: MenuEntryDef[]): Promise<ShellMenu>;
  // Gives a menu back once no tray shows it: its native resource is closed and
  // its items' actions are dropped.
  closeMenu(menu: ShellMenu): Promise<void>;
  imageFromBytes(bytes: Uint8Array): Promise<ShellImage>;

  // Process, launch at login, paths and named commands.
  exit(code: number): Promise<void>;
  launchAtLoginEnabled(): Promise<boolean>;
  setLaunchAtLogin(enabled: boolean): Promise<void>;
  homeDir(): Promise<string>;
  spawnNamed(
    name: string,
    args: string[],
    env: Record<string, string>,
    events: SpawnEvents,
  ): Promise<void>;
  executeNamed(
    name: string,
    args: string[],
    env: Record<string, string>,
  ): Promise<{ code: number | null; stdout: string; stderr: string }>;

  platform(): string;
  userAgent(): string;
}

let current: Shell | null = null;

export function setShell(shell: Shell): void {
  current = shell;
}

export function shell(): Shell {
  if (!current) throw new Error("the tray shell is not available");
  return current;
}
