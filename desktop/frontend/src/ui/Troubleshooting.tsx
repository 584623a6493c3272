// The Troubleshooting group of Settings' Advanced section: the diagnosis and
// its findings, the repair session with a coding agent, and support e-mail.
import { useState } from "react";
import { findingsSummary } from "../state/health";
import { issueCountText } from "../lib/messages";
import type { TrayViewState } from "../state/store";
import { currentFindings, emailSupport, findingsText, openRepairSession, repairAgents, runDiagnosis } from "../state/troubleshoot";
import { Button } from "./primitives";
import { Group, Row } from "./settingsParts";

export function Troubleshooting({ state }: { state: TrayViewState }) {
  const [chosen, setChosen] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const run = state.troubleshoot;
  const findings = currentFindings();
  const agents = repairAgents();
  const agent = agents[Math.min(chosen, agents.length - 1)];
  const done = run.phase === "done";
  const statusLine =
    run.phase === "running" ? (
      <span className="flex items-center gap-1">
        <span aria-hidden className="h-2 w-2 animate-pulse rounded-full bg-brand" /> Checking install and tool connections…
      </span>
    ) : done && findings.length === 0 ? (
      <span>✓ No issues found. Everything looks healthy.</span>
    ) : done ? (
      <span className="flex items-center gap-1">
        <span aria-hidden className="h-2 w-2 rounded-full bg-warn" />
        {issueCountText(findings.length)} found — {findingsSummary(findings)}
      </span>
    ) : null;
  return (
    <Group title="Troubleshooting">
      <Row
        title="Run a diagnosis"
        sub={
          <>
            Checks this install and your tool connections. Takes a few seconds and changes nothing.
            {statusLine && <span className="mt-1 block">{statusLine}</span>}
          </>
        }
      >
        <Button size="sm" variant="outline" disabled={run.phase === "running"} onClick={() => void runDiagnosis()}>
          {run.phase === "running" ? "Checking…" : done ? "Check again" : "Run diagnosis"}
        </Button>
      </Row>
      {done && findings.length > 0 && agent && (
        <Row title="Repair with your AI agent" sub="Opens the selected agent with the diagnosis and asks it to repair. You approve every change it proposes.">
          <div className="relative flex gap-2">
            <Button size="sm" variant="outline" aria-label="Choose agent" disabled={run.launching} onClick={() => setMenuOpen(!menuOpen)}>
              {agent.label} ▼
            </Button>
            {menuOpen && (
              <div role="menu" aria-label="Detected agents" className="absolute right-0 top-9 z-10 rounded-md border border-line bg-surface p-1 text-sm shadow">
                <p className="px-2 py-1 text-xs text-muted">Detected agents</p>
                {agents.map((entry, index) => (
                  <button
                    key={entry.runtimeLabel}
                    type="button"
                    role="menuitemradio"
                    aria-checked={entry === agent}
                    className="block w-full rounded px-2 py-1 text-left hover:bg-surface-2"
                    onClick={() => {
                      setChosen(index);
                      setMenuOpen(false);
                    }}
                  >
                    {entry === agent ? "✓ " : ""}
                    {entry.label}
                  </button>
                ))}
              </div>
            )}
            <Button size="sm" disabled={run.launching} onClick={() => void openRepairSession(agent.runtimeLabel, findingsText(findings))}>
              {run.launching ? "Opening…" : "Repair"}
            </Button>
          </div>
        </Row>
      )}
      {done && findings.length > 0 && (
        <Row
          title="Contact support"
          sub={
            <>
              Opens an email to support with the diagnostic report ready to paste. The report contains no document content.
              {run.supportCopied && <span className="mt-1 block">Report copied — paste it into the email.</span>}
            </>
          }
        >
          <Button size="sm" variant="outline" disabled={state.supportBundle.status === "generating"} onClick={() => void emailSupport()}>
            Email support
          </Button>
        </Row>
      )}
    </Group>
  );
}
