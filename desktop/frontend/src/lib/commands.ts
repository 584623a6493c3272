// The wrappers through which the window calls the application and the
// command-line program, desktop notifications and the activity log.
import { shell, type Json, type JsonObject } from "../shell/shell";
import { reportRendererDiagnostic, type DiagnosticOperation } from "./diagnostics";
import { errorMessage, isObject, outputLines } from "./text";

export interface RunResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

const kOperationClass: Record<string, DiagnosticOperation> = {
  tray_renderer_read: "read",
  tray_renderer_write: "write",
  tray_begin_app_uninstall: "write",
  tray_renderer_ready: "startup",
  tray_renderer_closed: "startup",
  tray_notify: "notification",
  tray_send_test_notification: "notification",
  tray_approve_wake: "harness",
  tray_open_repair_session: "harness",
  tray_restart_application: "update",
  tray_apply_application_update: "update",
  tray_check_application_updates: "update",
  tray_open_package_update_terminal: "update",
};

export function operationClass(command: string): DiagnosticOperation {
  return kOperationClass[command] ?? "renderer";
}

const kUnreported = new Set(["tray_report_diagnostic", "tray_diagnostics_enabled"]);

export async function invokeTrayCommand(command: string, args: JsonObject = {}): Promise<Json> {
  try {
    return await shell().invoke(command, args);
  } catch (error) {
    if (!kUnreported.has(command)) reportRendererDiagnostic("ipc_failed", operationClass(command), error);
    throw error;
  }
}

export async function runCliWrite(run: () => Promise<RunResult>): Promise<RunResult> {
  let result: RunResult;
  try {
    result = await run();
  } catch (error) {
    reportRendererDiagnostic("ipc_failed", "write", error);
    throw error;
  }
  if (result.code !== 0) reportRendererDiagnostic("ipc_failed", "write", result);
  return result;
}

function runResult(value: Json): RunResult {
  const object = isObject(value) ? value : {};
  return {
    code: typeof object.code === "number" && Number.isInteger(object.code) ? object.code : null,
    stdout: typeof object.stdout === "string" ? object.stdout : "",
    stderr: typeof object.stderr === "string" ? object.stderr : "",
  };
}

export async function rendererRead(kind: string, attended = false): Promise<RunResult> {
  return runResult(await invokeTrayCommand("tray_renderer_read", { kind, attended }));
}

export async function rendererWrite(op: string, args: JsonObject = {}): Promise<RunResult> {
  return runResult(await invokeTrayCommand("tray_renderer_write", { ...args, op }));
}

export async function rendererWriteStreaming(
  op: string,
  args: JsonObject,
  onLine: (line: string) => void,
): Promise<RunResult> {
  const result = await rendererWrite(op, args);
  for (const line of outputLines(result.stdout)) onLine(line);
  for (const line of outputLines(result.stderr)) onLine(line);
  return result;
}

export function isWindows(): boolean {
  return /win/i.test(shell().platform()) || /windows/i.test(shell().userAgent());
}

let homeLookup: Promise<string> | null = null;

async function homeDirectory(): Promise<string> {
  if (!homeLookup) {
    homeLookup = shell()
      .homeDir()
      .then((home) => home.replace(/\/+$/, ""))
      .catch(() => "");
  }
  return homeLookup;
}

export function resetHomeLookupForTests(): void {
  homeLookup = null;
}

export async function namedCommandEnvironment(): Promise<Record<string, string>> {
  const home = await homeDirectory();
  const env: Record<string, string> = {};
  if (home) env.HOME = home;
  env.PATH =
    "/usr/local/bin:/opt/homebrew/bin" + (home ? `:${home}/.local/bin:${home}/bin` : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
  return env;
}

const kCollected = new Set(["qm-autoupdate-enable", "qm-autoupdate-disable"]);

export async function runNamedCommand(
  name: string,
  args: string[],
  onLine: (line: string) => void = () => undefined,
): Promise<RunResult> {
  if (name === "qm-devkit-update" && isWindows()) {
    throw new Error("CLI writes on Windows must go through the application's supervisor");
  }
  const env = await namedCommandEnvironment();
  if (kCollected.has(name)) return shell().executeNamed(name, args, env);
  return new Promise<RunResult>((resolve, reject) => {
    let stdout = "";
    let stderr = "";
    shell()
      .spawnNamed(name, args, env, {
        onStdout(line) {
          stdout += `${line}\n`;
          onLine(line);
        },
        onStderr(line) {
          stderr += `${line}\n`;
          onLine(line);
        },
        onClose(code) {
          resolve({ code, stdout, stderr });
        },
        onError(message) {
          reject(new Error(message));
        },
      })
      .catch((error: unknown) => reject(error instanceof Error ? error : new Error(errorMessage(error))));
  });
}

// Whether the window is on screen: a hidden window's page reads "hidden".
export function windowShown(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "visible";
}

// A notification about the outcome of something the window itself shows: it
// is sent only while the window is hidden, so that no toast repeats the screen
// in front of the user.
export async function notifyUnlessShown(title: string, body: string, category = "auth_system_blocking"): Promise<void> {
  if (windowShown()) return;
  await notifyUser(title, body, category);
}

export async function notifyUser(title: string, body: string, category = "auth_system_blocking"): Promise<void> {
  try {
    await invokeTrayCommand("tray_notify", { title, body, category });
  } catch {
    // a notification that cannot be shown is dropped
  }
}
