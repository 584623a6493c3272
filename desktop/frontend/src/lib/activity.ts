// The activity log keeps only fixed texts: known lines, failure prefixes with
// at most an exit note, and one placeholder for anything else, so command
// output never lands in it.

export const kOmitted = "CLI operation output omitted for privacy.";
export const kLogLimit = 500;

const kKnownLines = new Set([
  "CLI installed — verifying setup state",
  "CLI update complete — re-verifying setup state",
  "setup retry needs the workspace list; try again after the next refresh",
  "setup window restored after sign-in",
  "setup window restore: focus was not granted; the shell requested attention",
  "CLI installed — sign in next",
  "CLI session signed in",
  "environment repair is available for the production and staging profiles; use quillmesh env use for a custom profile",
  "managed endpoints repaired; re-checking surface health",
  "tray repair preview ready; only ownership-proven paths can be changed",
  "tray repair complete; rechecking package and launcher health",
  "opened platform notification settings",
  "update complete",
  "install complete",
  "uninstall complete",
  "CLI/devkit update complete",
  "installed skill updates complete",
  "$ quillmesh logout",
  "$ quillmesh login",
  "$ quillmesh update",
  "$ quillmesh uninstall --app",
  "$ quillmesh tray repair --yes",
  "$ quillmesh skills sync --auto off",
  "$ quillmesh skills sync --auto on",
  "$ quillmesh skills update",
]);

const kFailurePrefixes = [
  "tray refresh failed",
  "test notification failed",
  "native attention check unavailable",
  "setup retry failed",
  "setup window restore unavailable",
  "autostart toggle failed",
  "onboarding launch preference failed",
  "autoupdate toggle failed",
  "application update preference failed",
  "application update check failed",
  "setup failed",
  "sign-in failed",
  "CLI install failed",
  "sign out failed",
  "workspace switch failed",
  "repair failed",
  "could not open platform notification settings",
  "skill action failed",
  "update failed",
  "install rejected",
  "install failed",
  "uninstall failed",
  "application restart failed",
  "package update terminal failed",
  "application update failed",
  "CLI/devkit update failed",
  "installed skill updates failed",
  "native Skills projection unavailable",
  "native tray release unavailable",
  "renderer tray startup failed",
];

const kWorkspaceSwitchFailed = "workspace switch failed — the previous workspace stays active";

function exitNote(rest: string): number | null {
  const match = /^ \(exit (-?\d{1,10})\)$/.exec(rest);
  if (!match) return null;
  const value = Number(match[1]);
  if (value < -2147483648 || value > 2147483647) return null;
  return value;
}

// The stored form of one line; null when nothing is stored (a repeated placeholder).
export function filterActivityLine(line: string, lastStored: string | undefined): string | null {
  if (kKnownLines.has(line)) return line;
  for (const prefix of kFailurePrefixes) {
    if (!line.startsWith(prefix)) continue;
    const rest = line.slice(prefix.length);
    const code = exitNote(rest);
    if (code !== null) return `${prefix} (exit ${code})`;
    if (rest === "" || rest.startsWith(":") || rest.startsWith(" (exit ")) {
      return prefix === "workspace switch failed" ? kWorkspaceSwitchFailed : prefix;
    }
  }
  return lastStored === kOmitted ? null : kOmitted;
}

// Appends `line` to `log` in place through the filter; true when the log changed.
export function appendFiltered(log: string[], line: string): boolean {
  const stored = filterActivityLine(line, log[log.length - 1]);
  if (stored === null) return false;
  log.push(stored);
  if (log.length > kLogLimit) log.splice(0, log.length - kLogLimit);
  return true;
}
