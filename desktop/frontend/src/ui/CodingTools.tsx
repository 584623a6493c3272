// The "Coding tools" group of Settings' General section: one row per tool
// with its state, credential and switch, the check-again line, the exposure
// fix and the conflicts of the last change.
import { useEffect, useState } from "react";
import { kToolNames, kTools, toolName, toolState, type SetupStatus, type ToolKey } from "../lib/setup";
import {
  applyCodingTools,
  changePending,
  cliMissing,
  codingTools,
  loadCodingToolStatus,
  selectCodingTools,
} from "../state/codingTools";
import type { TrayViewState } from "../state/store";
import { Alert, Button } from "./primitives";
import { Group, Toggle } from "./settingsParts";
import { MissingCliHint } from "./Wizard";

const kStateTexts: Record<string, string> = {
  not_detected: "Not installed on this computer",
  available: "Detected",
  configured: "Configured",
  repairable: "Needs repair",
  conflict: "Conflict",
};

const kCredentialTexts: Record<string, string> = {
  signed_out: "Signed out",
  family_revocation_pending: "Revocation pending",
  misconfigured: "Needs attention",
  unsupported_server: "Server does not support shared sign-in yet",
};

function credentialLine(status: SetupStatus, tool: ToolKey): string {
  const credential = status.tools.find((entry) => entry.tool === tool)?.credential;
  if (!credential) return "";
  if (credential.state !== "signed_in") return kCredentialTexts[credential.state] ?? "";
  if (!credential.expiresAt) return "Signed in";
  const date = new Date(credential.expiresAt);
  const shown = Number.isNaN(date.getTime()) ? credential.expiresAt : date.toLocaleDateString(undefined, { dateStyle: "medium" });
  return `Signed in · expires ${shown}`;
}

function stateLine(status: SetupStatus, tool: ToolKey, label: string): string {
  const stateText = kStateTexts[toolState(status, tool)];
  if (toolState(status, tool) === "not_detected") return `${stateText} — Install ${label} first, then choose Check again.`;
  const reason = status.tools.find((entry) => entry.tool === tool)?.reason ?? "";
  return reason ? `${stateText} — ${reason}` : stateText;
}

export function CodingTools({ state }: { state: TrayViewState }) {
  const [asking, setAsking] = useState<ToolKey | null>(null);
  useEffect(() => {
    void loadCodingToolStatus();
  }, []);
  const group = codingTools();
  const status = group.status;
  const operating = state.operation !== null;
  const idleDisabled = group.busy || group.loading || operating;
  const tryAgain = () => void (group.retryMode ? applyCodingTools(group.retryMode) : loadCodingToolStatus());
  return (
    <>
      {group.loading && !status && (
        <Alert role="status" tone="neutral">
          Reading the coding-tool state…
        </Alert>
      )}
      {group.error && (
        <Alert role="alert" tone="bad">
          <span className="flex-1">{group.error}</span>
          <Button size="sm" variant="outline" disabled={idleDisabled} onClick={tryAgain}>
            Try again
          </Button>
        </Alert>
      )}
      {status && (
        <Group title="Coding tools">
          {kTools.map((tool) => {
            const missing = cliMissing(status, tool);
            const label = toolName(tool, missing);
            const pending = changePending(tool);
            const detected = toolState(status, tool) !== "not_detected";
            const credential = credentialLine(status, tool);
            const on = group.selected.includes(tool);
            return (
              <div key={tool} className="flex items-center gap-4 px-3 py-2.5">
                <div className="flex min-w-0 flex-1 flex-col">
                  <label htmlFor={`coding-tool-${tool}`} className="flex items-center text-sm font-medium">
                    {label}
                    {missing && <MissingCliHint tool={tool} />}
                  </label>
                  <span className="text-xs text-muted">
                    {asking === tool
                      ? "This removes what Quillmesh set up inside the tool. The tool's own settings stay."
                      : pending
                        ? "Applying change…"
                        : stateLine(status, tool, label)}
                  </span>
                  {credential && <span className="text-xs text-muted">{credential}</span>}
                </div>
                {pending ? (
                  <span role="status" aria-label="Applying change" className="h-4 w-4 animate-spin rounded-full border-2 border-line border-t-brand" />
                ) : asking === tool ? (
                  <div role="group" aria-label={`Turn off ${label}?`} className="flex gap-2">
                    <Button size="sm" variant="outline" onClick={() => setAsking(null)}>
                      Cancel
                    </Button>
                    <Button
                      size="sm"
                      variant="danger"
                      onClick={() => {
                        setAsking(null);
                        void selectCodingTools(group.selected.filter((key) => key !== tool));
                      }}
                    >
                      Turn off
                    </Button>
                  </div>
                ) : (
                  <Toggle
                    id={`coding-tool-${tool}`}
                    checked={on}
                    disabled={operating || (group.loading && !group.busy) || !detected}
                    onChange={(value) => {
                      if (value) void selectCodingTools([...group.selected, tool]);
                      else setAsking(tool);
                    }}
                  />
                )}
              </div>
            );
          })}
        </Group>
      )}
      <div className="flex items-center gap-3 text-xs text-muted">
        <span className="flex-1">Quillmesh sets up only the coding tools it finds on this computer. Installed one just now?</span>
        <Button size="sm" variant="outline" disabled={idleDisabled} onClick={() => void loadCodingToolStatus()}>
          Check again
        </Button>
      </div>
      {status?.exposure.broken && (
        <Alert role="alert" tone="bad">
          <span className="flex-1">
            The terminal command is not available: {status.exposure.detail || "exposure is broken"}. Fix re-creates only the
            Quillmesh-owned link.
          </span>
          <Button size="sm" variant="outline" disabled={idleDisabled} onClick={() => void applyCodingTools("repair")}>
            {group.busy && group.applyingMode === "repair" ? "Fixing…" : "Fix"}
          </Button>
        </Alert>
      )}
      {group.lastApply && group.lastApply.conflicts.length > 0 && (
        <Alert role="alert" tone="bad">
          <ul>
            {group.lastApply.conflicts.map((conflict, index) => (
              <li key={index}>
                {conflict.tool ? kToolNames[conflict.tool] : "Setup"}: {conflict.reason}
              </li>
            ))}
          </ul>
        </Alert>
      )}
    </>
  );
}
