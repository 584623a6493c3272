// Renderer diagnostics: reports of (code, operation) words to the application,
// sent only while the application wants them, each error value at most once.
// A report never carries the error's text.
import { shell } from "../shell/shell";

export const kDiagnosticCodes = [
  "renderer_exception",
  "renderer_rejection",
  "react_error",
  "react_recoverable",
  "ipc_failed",
  "startup_failed",
] as const;
export const kDiagnosticOperations = [
  "startup",
  "renderer",
  "read",
  "write",
  "serve",
  "events",
  "notification",
  "harness",
  "update",
  "reporter",
  "unknown",
] as const;
export type DiagnosticCode = (typeof kDiagnosticCodes)[number];
export type DiagnosticOperation = (typeof kDiagnosticOperations)[number];

interface Capture {
  enabled: boolean;
  sent: WeakSet<object>;
  generation: number;
  listeners: (() => void) | null;
}

const capture: Capture = { enabled: false, sent: new WeakSet(), generation: 0, listeners: null };

function send(code: string, operation: string): void {
  // Sent directly: a failed report is never reported again.
  shell()
    .invoke("tray_report_diagnostic", { code, operation })
    .catch(() => undefined);
}

function captureReport(code: DiagnosticCode, operation: DiagnosticOperation, error: unknown): void {
  if (!capture.enabled) return;
  if ((typeof error === "object" && error !== null) || typeof error === "function") {
    if (capture.sent.has(error as object)) return;
    capture.sent.add(error as object);
  }
  send(code, operation);
}

export function reportRendererDiagnostic(code: DiagnosticCode, operation: DiagnosticOperation, error: unknown): void {
  if ((kDiagnosticCodes as readonly string[]).includes(code) && (kDiagnosticOperations as readonly string[]).includes(operation)) {
    console.info(`[quillmesh-tray] code=${code} operation=${operation}`);
  }
  captureReport(code, operation, error);
}

function setEnabled(enabled: boolean): void {
  if (enabled === capture.enabled) return;
  capture.enabled = enabled;
  if (enabled) {
    capture.sent = new WeakSet();
    const onError = (event: ErrorEvent) => {
      event.preventDefault();
      captureReport("renderer_exception", "renderer", event.error ?? event);
    };
    const onRejection = (event: PromiseRejectionEvent) => {
      event.preventDefault();
      captureReport("renderer_rejection", "renderer", event.reason);
    };
    window.addEventListener("error", onError, true);
    window.addEventListener("unhandledrejection", onRejection);
    capture.listeners = () => {
      window.removeEventListener("error", onError, true);
      window.removeEventListener("unhandledrejection", onRejection);
    };
  } else {
    capture.listeners?.();
    capture.listeners = null;
    capture.sent = new WeakSet();
  }
}

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("timed out")), ms);
    promise.then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error instanceof Error ? error : new Error(String(error)));
      },
    );
  });
}

// Whether this build captures at all: production builds of the production channel.
let captureBuild = import.meta.env.PROD && import.meta.env.VITE_QM_CHANNEL === "production";

export function setCaptureBuildForTests(value: boolean): void {
  captureBuild = value;
}

export async function refreshDiagnosticsEnablement(): Promise<void> {
  if (!captureBuild) return;
  const generation = ++capture.generation;
  let enabled = false;
  try {
    enabled = (await withTimeout(shell().invoke("tray_diagnostics_enabled"), 1000)) === true;
  } catch {
    enabled = false;
  }
  if (capture.generation === generation) setEnabled(enabled);
}

export async function setupDiagnosticsCapture(): Promise<void> {
  if (!captureBuild) return;
  setEnabled(false);
  try {
    await withTimeout(
      shell().listen("tray-diagnostics-enabled", (payload) => {
        capture.generation++;
        setEnabled(payload === true);
      }),
      1000,
    );
  } catch {
    // capture stays as the refresh below decides
  }
  await refreshDiagnosticsEnablement();
}

export function resetDiagnosticsForTests(): void {
  setEnabled(false);
  capture.generation = 0;
}
