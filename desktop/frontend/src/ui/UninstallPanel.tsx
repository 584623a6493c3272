// The uninstall panel of Settings' Advanced section and of the recovery
// screen, by the phase of the uninstall dialogue: the recorded failure, the
// plan to confirm with what is removed and kept, the run, and a failed run.
import { useEffect, useRef, useState } from "react";
import { blockingItemCountText, moreItemsAndKeptText } from "../lib/messages";
import { isUsablePlan, planView, type UninstallPlan } from "../lib/uninstall";
import type { TrayViewState } from "../state/store";
import { closeUninstall, confirmUninstall, keepAfterFailedUninstall, startUninstallPlan } from "../state/uninstall";
import { Alert, Button, Card, WithCommands } from "./primitives";
import { Group, Row } from "./settingsParts";


const withStop = (text: string) => (/[.!?]$/.test(text) ? text : `${text}.`);

function Item({ item, paths }: { item: { label: string; detail: string }; paths: boolean }) {
  return (
    <li>
      {item.label}
      {paths && item.detail && <span className="ml-1 font-mono text-xs text-muted">{item.detail}</span>}
    </li>
  );
}

function Confirming({ state }: { state: TrayViewState }) {
  const [open, setOpen] = useState(false);
  const flow = state.appUninstall;
  const plan = flow.plan as UninstallPlan | null;
  const view = planView(plan);
  const extra = view.more.length > 0 || view.kept.length > 0;
  const trigger = open
    ? "Show fewer items"
    : view.more.length > 0
      ? moreItemsAndKeptText(view.more.length)
      : "Show what is kept";
  return (
    <Card className="flex flex-col gap-2 p-4 text-sm">
      <h3 className="font-semibold">Remove Quillmesh from this computer?</h3>
      <p className="text-muted">
        This removes the application, the quillmesh terminal command, and every Quillmesh-owned setting on this computer. Your
        documents and account stay on the server.
      </p>
      <h4 className="text-xs font-semibold uppercase tracking-wide text-muted">Removed</h4>
      <ul className="list-disc pl-5">
        {view.headline.map((item) => (
          <Item key={item.label + item.detail} item={item} paths={open} />
        ))}
      </ul>
      {extra && (
        <>
          <button type="button" aria-expanded={open} className="self-start text-xs underline" onClick={() => setOpen(!open)}>
            {trigger}
          </button>
          {open && (
            <>
              {view.more.length > 0 && (
                <>
                  <h4 className="text-xs font-semibold uppercase tracking-wide text-muted">Also removed</h4>
                  <ul className="list-disc pl-5">
                    {view.more.map((item) => (
                      <Item key={item.label + item.detail} item={item} paths />
                    ))}
                  </ul>
                </>
              )}
              {view.kept.length > 0 && (
                <>
                  <h4 className="text-xs font-semibold uppercase tracking-wide text-muted">Kept:</h4>
                  <ul className="list-disc pl-5">
                    {view.kept.map((label) => (
                      <li key={label}>{label}</li>
                    ))}
                  </ul>
                </>
              )}
            </>
          )}
        </>
      )}
      {view.blocked.length > 0 && (
        <Alert tone="bad" role="alert">
          <div>
            Uninstall cannot start: {blockingItemCountText(view.blocked.length)} must be fixed first.
            <ul className="mt-1 list-disc pl-5">
              {view.blocked.map((item) => (
                <li key={item.label}>
                  {item.label}
                  {item.nextAction && (
                    <>
                      . <WithCommands text={item.nextAction} />
                    </>
                  )}
                </li>
              ))}
            </ul>
          </div>
        </Alert>
      )}
      {flow.error !== "" && (
        <Alert tone="bad" role="alert">
          <WithCommands text={flow.error} />
        </Alert>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" size="sm" onClick={closeUninstall}>
          Cancel
        </Button>
        <Button
          variant="danger"
          size="sm"
          disabled={!isUsablePlan(plan) || view.blocked.length > 0}
          onClick={() => void confirmUninstall()}
        >
          Uninstall everything
        </Button>
      </div>
    </Card>
  );
}

function Failed({ state }: { state: TrayViewState }) {
  const [open, setOpen] = useState(false);
  const flow = state.appUninstall;
  return (
    <Card className="flex flex-col gap-2 p-4 text-sm">
      <h3 className="font-semibold">Quillmesh was not removed</h3>
      {flow.error !== "" && (
        <Alert tone="bad" role="alert">
          <WithCommands text={flow.error} />
        </Alert>
      )}
      <p className="text-muted">The application is still installed. Retry is safe: cleanup only removes content Quillmesh owns.</p>
      {flow.details.length > 0 && (
        <>
          <button type="button" aria-expanded={open} className="self-start text-xs underline" onClick={() => setOpen(!open)}>
            {open ? "Hide details" : `Show details (${flow.details.length})`}
          </button>
          {open && (
            <>
              <h4 className="text-xs font-semibold uppercase tracking-wide text-muted">Details</h4>
              <ul className="list-disc pl-5">
                {flow.details.map((detail) => (
                  <li key={detail}>{detail}</li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="ghost" size="sm" onClick={closeUninstall}>
          Close
        </Button>
        <Button variant="danger" size="sm" onClick={() => void startUninstallPlan()}>
          Try again
        </Button>
      </div>
    </Card>
  );
}

export function UninstallPanel({ state }: { state: TrayViewState }) {
  const flow = state.appUninstall;
  const recovery = state.uninstallRecovery;
  // The panel sits at the end of a long page: each step of the dialogue is
  // brought into view as it opens, not left below the window's edge.
  const panel = useRef<HTMLDivElement>(null);
  const phase = flow.phase;
  useEffect(() => {
    if (phase === "planning" || phase === "confirming" || phase === "running" || phase === "failed") {
      panel.current?.scrollIntoView?.({ block: "nearest" });
    }
  }, [phase]);
  let body;
  if (flow.phase === "planning") {
    body = (
      <Alert tone="neutral" role="status">
        Checking every Quillmesh-owned item before confirmation…
      </Alert>
    );
  } else if (flow.phase === "confirming") {
    body = <Confirming state={state} />;
  } else if (flow.phase === "running") {
    body = (
      <Alert tone="neutral" role="status">
        Removing Quillmesh. This window closes when local cleanup is complete.
      </Alert>
    );
  } else if (flow.phase === "failed") {
    body = <Failed state={state} />;
  } else if (recovery) {
    body = (
      <div className="flex flex-col gap-2 text-sm">
        <Alert tone="bad" role="alert">
          Quillmesh was not removed. {withStop(recovery.reason)} The application is still installed.
        </Alert>
        {recovery.terminalCommand && recovery.kind !== "canceled" && (
          <>
            <p className="text-muted">
              Try again opens a terminal for your password when no system prompt can appear. You can also run this yourself:
            </p>
            <pre className="select-all overflow-auto rounded-lg bg-surface-2 p-2 font-mono text-xs">{recovery.terminalCommand}</pre>
          </>
        )}
        <div className="flex gap-2">
          <Button variant="danger" size="sm" onClick={() => void startUninstallPlan()}>
            Try again
          </Button>
          <Button variant="outline" size="sm" onClick={() => void keepAfterFailedUninstall()}>
            Keep Quillmesh
          </Button>
        </div>
      </div>
    );
  } else {
    body = (
      <Group title="Uninstall">
        <Row title="Uninstall Quillmesh" sub="Removes the app, the terminal command, and every Quillmesh-owned configuration.">
          <Button variant="danger" size="sm" onClick={() => void startUninstallPlan()}>
            Uninstall…
          </Button>
        </Row>
      </Group>
    );
  }
  return (
    <div ref={panel} aria-busy={flow.phase === "running" || undefined} className="flex scroll-m-4 flex-col gap-2">
      {body}
    </div>
  );
}
