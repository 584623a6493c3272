// The start-up screens: home-directory error, uninstall recovery, checking
// and connect.
import type { ReactNode } from "react";
import { UninstallPanel } from "./UninstallPanel";
import { shell } from "../shell/shell";
import { pollTrayState } from "../state/poll";
import { installNeedsKey, kInstallNeedsKeyDetail, pauseSetup, startConnect } from "../state/connect";
import type { TrayViewState } from "../state/store";
import { Alert, Button, Mark, TechnicalDetails } from "./primitives";

// Why the command-line tool is not offered for install here, for the user,
// with the developer's reason folded away.
export function InstallNeedsKey({ button }: { button: string }) {
  return (
    <>
      <p className="text-sm text-muted">{installNeedsKey(button)}</p>
      <TechnicalDetails>{kInstallNeedsKeyDetail}</TechnicalDetails>
    </>
  );
}

function Centered({
  surface,
  busy,
  center,
  children,
}: {
  surface: string;
  busy?: boolean;
  center?: boolean;
  children: ReactNode;
}) {
  return (
    <main
      data-surface={surface}
      aria-busy={busy || undefined}
      className="flex min-h-full items-center justify-center bg-canvas p-8 text-ink"
    >
      <div className={`flex w-full max-w-[460px] flex-col gap-4${center ? " items-center text-center" : ""}`}>{children}</div>
    </main>
  );
}

export function EnvironmentErrorScreen({ state }: { state: TrayViewState }) {
  const home = state.environmentHealth?.home ?? "";
  return (
    <Centered surface="environment-error">
      <Mark error />
      <h1 className="text-xl font-semibold">Quillmesh cannot read your home directory</h1>
      <p className="text-sm text-muted">
        This tray started without a home directory, so it cannot see your skills, your coding tools, or your MCP
        configuration. Nothing on this machine is missing — this window simply cannot read it.
      </p>
      <Alert tone="bad" role="alert">
        Quit Quillmesh and start it again from Applications (macOS) or your desktop launcher (Linux). A tray started
        from a terminal or from another program inherits that program&apos;s environment.
      </Alert>
      {home !== "" && (
        <p className="text-[13px] text-muted">
          Last resolved home directory: <span className="font-mono">{home}</span>
        </p>
      )}
      <div className="flex gap-2">
        <Button onClick={() => void shell().exit(0).catch(() => undefined)}>Quit Quillmesh</Button>
        <Button variant="outline" onClick={() => void pollTrayState(true)}>
          Check again
        </Button>
      </div>
    </Centered>
  );
}

export function UninstallRecoveryScreen({ state }: { state: TrayViewState }) {
  return (
    <Centered surface="uninstall-recovery">
      <Mark />
      <h1 className="text-xl font-semibold">Quillmesh was not removed</h1>
      <p className="text-sm text-muted">
        The application is still installed. Its local sign-in and setup were already cleared, so keeping it means
        setting it up again.
      </p>
      <div className="w-full max-w-lg text-left">
        <UninstallPanel state={state} />
      </div>
    </Centered>
  );
}

export function CheckingScreen() {
  return (
    <Centered surface="checking" busy center>
      <Mark />
      <p role="status" className="text-sm text-muted">
        Checking this installation…
      </p>
    </Centered>
  );
}

export function ConnectScreen({ state }: { state: TrayViewState }) {
  const phase = state.phase;
  const action = state.onboardingAction;
  const busy = action !== "idle";
  const cause = phase.kind === "disconnected" ? phase.cause : "";
  let progress: ReactNode = null;
  if (action === "installing-cli") progress = <Alert>Installing the Quillmesh CLI…</Alert>;
  else if (action === "connecting-tray") progress = <Alert>Opening the authorization in your browser…</Alert>;
  else if (phase.kind === "error") {
    progress = (
      <Alert tone="bad" role="alert">
        {phase.message}
      </Alert>
    );
  }
  const signInLabel =
    action === "connecting-tray" ? "Opening browser…" : cause === "not-linked" ? "Connect workspace" : "Sign in";
  return (
    <Centered surface="connect" busy={busy}>
      <Mark />
      <div className="flex flex-col gap-1">
        <h1 className="text-xl font-semibold">Connect Quillmesh</h1>
        <p className="text-sm text-muted">
          Sign in to your company to see what needs you, your rooms, and skills — right from the tray.
        </p>
      </div>
      {progress}
      {state.onboardingError !== "" && (
        <Alert tone="bad" role="alert">
          {state.onboardingError}
        </Alert>
      )}
      {cause === "cli-missing" && state.cliInstallKeyPinned !== true && <InstallNeedsKey button="Check again" />}
      <div className="flex gap-2">
        {cause === "cli-missing" ? (
          // Offered only when the tray can verify the download.
          state.cliInstallKeyPinned === true && (
            <Button disabled={busy} onClick={() => void startConnect("install")}>
              {action === "installing-cli" ? "Installing…" : "Install CLI"}
            </Button>
          )
        ) : (
          <Button disabled={busy} onClick={() => void startConnect("tray-login")}>
            {signInLabel}
          </Button>
        )}
        <Button variant="outline" disabled={busy} onClick={pauseSetup}>
          Set up later
        </Button>
      </div>
      <footer className="mt-2 flex items-center justify-between border-t border-line pt-3 text-[13px] text-muted">
        <span>{phase.kind === "disconnected" ? phase.reason : "No workspace connected"}</span>
        <Button variant="ghost" size="sm" disabled={busy} onClick={() => void pollTrayState(true)}>
          Check again
        </Button>
      </footer>
    </Centered>
  );
}
