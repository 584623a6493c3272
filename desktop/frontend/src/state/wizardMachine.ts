// The first-run wizard's step machine: its steps, the record the window keeps
// of it and the pure transition from one step to the next.
import type { SetupApplyResult, SetupPlan, SetupStatus, ToolKey } from "../lib/setup";

export type WizardStep =
  | "verifying"
  | "blocked"
  | "sign-in"
  | "tool-choice"
  | "planning"
  | "migration-confirm"
  | "applying"
  | "finish"
  | "complete";

export type BlockedCause = "identity-mismatch" | "cli-missing" | "status-unreadable";

export interface CliResolution {
  bundled: boolean;
  cliAvailable: boolean | null;
  convergeError: string;
  // A signing key is pinned for the command-line releases, so that the
  // window's install can verify what it downloads.
  installKeyPinned: boolean;
}

export interface FirstRunMachine {
  step: WizardStep;
  blocked: { reason: string; cause: BlockedCause; retry: "verifying" } | null;
  status: SetupStatus | null;
  resolution: CliResolution | null;
  selected: ToolKey[];
  plan: SetupPlan | null;
  applyResult: SetupApplyResult | null;
  migrationAccepted: boolean;
  signInHandoff: { phase: "idle" | "browser" | "awaiting-session" };
  busy: boolean;
  error: string;
}

export function initialMachine(): FirstRunMachine {
  return {
    step: "verifying",
    blocked: null,
    status: null,
    resolution: null,
    selected: [],
    plan: null,
    applyResult: null,
    migrationAccepted: false,
    signInHandoff: { phase: "idle" },
    busy: false,
    error: "",
  };
}

export type WizardEvent =
  | { kind: "verify-blocked"; reason: string; cause: BlockedCause }
  | { kind: "signed-in" }
  | { kind: "tools-continued" }
  | { kind: "planned"; conflicts: boolean; migrationPending?: boolean }
  | { kind: "migration-confirmed" }
  | { kind: "migration-declined" }
  | { kind: "applied"; ok: boolean }
  | { kind: "finished" };

// The step after `event` in `step`; a pair the wizard does not know leaves the step.
export function nextStep(step: WizardStep, event: WizardEvent): WizardStep {
  switch (event.kind) {
    case "verify-blocked":
      return "blocked";
    case "signed-in":
      return step === "sign-in" ? "tool-choice" : step;
    case "tools-continued":
      return step === "tool-choice" ? "planning" : step;
    case "planned":
      if (step !== "planning") return step;
      if (event.conflicts) return "tool-choice";
      return event.migrationPending ? "migration-confirm" : "applying";
    case "migration-confirmed":
      return step === "migration-confirm" ? "applying" : step;
    case "migration-declined":
      return step === "migration-confirm" ? "tool-choice" : step;
    case "applied":
      if (step !== "applying") return step;
      return event.ok ? "finish" : "tool-choice";
    case "finished":
      return step === "finish" ? "complete" : step;
  }
}
