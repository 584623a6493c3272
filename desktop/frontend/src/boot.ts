// The boot script: sets up the renderer diagnostics, loads the application
// module and, when either fails, reports it and leaves one focused alert.
import "./styles.css";
import { reportRendererDiagnostic, setupDiagnosticsCapture } from "./lib/diagnostics";
import { setShell } from "./shell/shell";
import { createWebkitShell } from "./shell/webkit";

const kStartFailed =
  "Quillmesh could not start its window. Quit Quillmesh from the tray menu, then open it again. The tray remains available.";

export async function boot(): Promise<void> {
  try {
    await setupDiagnosticsCapture();
    const application = await import("./render");
    await application.renderApplication();
  } catch (error) {
    try {
      reportRendererDiagnostic("startup_failed", "startup", error);
    } catch {
      // a failed report is ignored
    }
    const root = document.getElementById("root");
    if (root) {
      const alert = document.createElement("p");
      alert.setAttribute("role", "alert");
      alert.tabIndex = -1;
      alert.textContent = kStartFailed;
      alert.style.margin = "2rem";
      root.replaceChildren(alert);
      alert.focus();
    }
  }
}

setShell(createWebkitShell());
void boot();
