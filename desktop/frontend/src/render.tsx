// The application module: sets the theme, renders the root view with the
// error hooks and starts the window's tray bridge.
import { createRoot } from "react-dom/client";
import { reportRendererDiagnostic } from "./lib/diagnostics";
import { startRendererTray } from "./state/poll";
import { kKeys, readKey } from "./state/storage";
import { App } from "./ui/App";

export async function renderApplication(): Promise<void> {
  document.documentElement.dataset.theme = readKey(kKeys.theme) === "light" ? "light" : "dark";
  const element = document.getElementById("root");
  if (!element) throw new Error("the page has no root element");
  const root = createRoot(element, {
    onCaughtError: (error) => reportRendererDiagnostic("react_error", "renderer", error),
    onUncaughtError: (error) => reportRendererDiagnostic("react_error", "renderer", error),
    onRecoverableError: (error) => reportRendererDiagnostic("react_recoverable", "renderer", error),
  });
  root.render(<App />);
  await startRendererTray();
}
