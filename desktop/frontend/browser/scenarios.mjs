// The start-up screens as the tray's answers produce them.
const env = (active = "production") =>
  JSON.stringify({
    active,
    expected_url: "https://app.quillmesh.com/mcp",
    surfaces: Object.fromEntries(
      ["manifest", "oauth", "claude", "claude_guidance", "codex", "codex_guidance", "grok", "grok_guidance", "tray"].map(
        (name) => [name, "https://app.quillmesh.com"],
      ),
    ),
    oauth_session: { state: "valid", expires_at: null, refreshable: true },
    attachments: {},
    drift: false,
  });

const setupStatus = {
  stdout: JSON.stringify({
    schema: 1,
    authentication: { state: "valid" },
    completion: { complete: true },
    tools: [],
  }),
};

const runs = {
  "autoupdate-status": { stdout: '{"skills": false}' },
  "bridge-version": { stdout: '{"version": "0.5.92"}' },
  "environment-status": { stdout: env() },
  "rooms-status": { stdout: '{"schema": 1, "active": false}' },
  "workspace-list": {
    stdout: JSON.stringify({
      workspaces: [
        { id: "w1", slug: "acme", name: "Acme Robotics", active: true },
        { id: "w2", slug: "labs", name: "Acme Labs", active: false },
      ],
    }),
  },
  "setup-status": setupStatus,
  "auth-reconcile": { stdout: "{}" },
};

const ready = {
  phase: { kind: "ready", snapshot: { workspace: "Acme Robotics", skills: [] } },
  checking: false,
  in_flight_update_count: 0,
};
const disconnected = (cause, reason) => ({ phase: { kind: "disconnected", reason, cause }, checking: false });
const completedFirstRun = {
  "qm-tray.onboarding.v2": JSON.stringify({ schema: 2, completed: true, completedAt: "2026-12-01T10:00:00Z" }),
};

// A first run under way: the record has a selection, the setup is not finished.
const inProgress = {
  "qm-tray.onboarding.v2": JSON.stringify({ schema: 2, completed: false, selectedTools: ["claude", "codex"] }),
};
const wizardStatus = (change = () => undefined) => {
  const doc = {
    schema: 1,
    authentication: { state: "valid" },
    migration: { standalone_owner_detected: false, confirmed: false },
    completion: { complete: false },
    tools: [
      { tool: "claude", state: "configured", cli_available: true },
      { tool: "codex", state: "available", cli_available: false },
      { tool: "hermes", state: "available", reason: "found in ~/.local/bin" },
    ],
  };
  change(doc);
  return { stdout: JSON.stringify(doc) };
};

const present = { tool_detected: true };
const update = (version) => ({ state: "update_available", installed: true, update_available: true, pinned: { version }, ...present });
const skillsReady = {
  phase: {
    kind: "ready",
    snapshot: {
      workspace: "Acme Robotics",
      skills: [
        { slug: "release-notes", name: "Release notes", version: "1.4.0", source: "managed_document", clients: { claude: update("1.2.0"), codex: { state: "available", ...present } } },
        { slug: "acme-ui-kit", name: "acme-ui-kit-0123abcd", version: "2.0.0", source: "managed_document", clients: { codex: update("1.9.1") } },
        { slug: "quillmesh", name: "Quillmesh", version: "", source: "", clients: { claude: { state: "installed", installed: true, local_origin: "builtin", ...present } } },
        { slug: "sql-review", name: "SQL review", version: "0.3.0", source: "managed_document", clients: { grok: { state: "installed", installed: true, tool_detected: false } } },
        { slug: "design-tokens", name: "Design tokens", version: "1.0.0", source: "managed_document", clients: { claude: { state: "installed", installed: false, ...present } } },
        { slug: "triage", name: "Triage", version: "1.0.0", source: "managed_document", clients: { claude: { state: "available", ...present }, codex: { state: "available", ...present } } },
        // Its tools are where the terminal finds them, not where the tray looks.
        { slug: "changelog", name: "Changelog", version: "1.0.0", source: "managed_document", clients: { claude: { state: "available", tool_detected: false }, grok: { state: "available", tool_detected: false } } },
      ],
    },
  },
  checking: false,
  in_flight_update_count: 0,
};

export const scenarios = [
  {
    name: "connect",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_skills_snapshot: disconnected("signed-out", "Your Quillmesh session ended."),
      tray_check_skills: disconnected("signed-out", "Your Quillmesh session ended."),
    },
    expect: ["Connect Quillmesh", "Sign in", "Set up later", "Check again", "Your Quillmesh session ended."],
    absent: ["Install CLI"],
  },
  {
    name: "connect-cli-missing",
    storage: completedFirstRun,
    runs: {
      ...runs,
      "cli-install": {
        code: 1,
        stderr: "error: could not download https://app.quillmesh.com/cli/releases/manifest.json: Could not resolve host\n",
      },
    },
    commands: {
      tray_cli_resolution: { bundled: false, cli_available: false, converge_error: null, install_key_pinned: true },
      tray_check_skills: disconnected("cli-missing", "The Quillmesh CLI is not installed."),
    },
    expect: ["Connect Quillmesh", "Install CLI", "The Quillmesh CLI is not installed.", "right from the tray"],
    absent: ["Sign in"],
    steps: [
      {
        click: "Install CLI",
        expect: ["Setup did not finish (exit 1). Could not download https://app.quillmesh.com/cli/releases/manifest.json: Could not resolve host."],
        shot: "connect-install-failed",
      },
    ],
  },
  {
    name: "connect-cli-missing-no-key",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_cli_resolution: { bundled: false, cli_available: false, converge_error: null, install_key_pinned: false },
      tray_check_skills: disconnected("cli-missing", "The Quillmesh CLI is not installed."),
    },
    expect: ["Connect Quillmesh", "no way to check that a downloaded command-line tool is genuine", "Details for support", "Check again"],
    absent: ["Install CLI", "Sign in"],
  },
  {
    name: "environment-error",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_environment_health: { broken: true, home: "/nonexistent", source: "unresolved" },
      tray_check_skills: ready,
    },
    expect: ["Quillmesh cannot read your home directory", "Last resolved home directory:", "Quit Quillmesh", "Check again"],
  },
  {
    name: "uninstall-recovery",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_uninstall_recovery: { reason: "The finalizer could not remove /opt/quillmesh.", retry: "", kind: "linux-deb" },
      tray_check_skills: ready,
    },
    expect: ["Quillmesh was not removed", "The application is still installed."],
  },
  {
    name: "checking",
    runs: { ...runs, "setup-status": "hang" },
    commands: { tray_check_skills: ready },
    expect: ["Checking this installation…"],
  },
  {
    name: "main-paused",
    storage: {
      ...completedFirstRun,
      "qm-tray.onboarding.v1": JSON.stringify({ schema: 1, started: true, paused: true }),
      "qm-tray.setupWarning": "~/.codex/config.toml is not valid TOML.",
    },
    runs,
    commands: { tray_check_skills: ready },
    expect: [
      "Setup paused",
      "Resume",
      "Signed in, but something was left unfinished",
      "Repair ~/.codex/config.toml, then choose Retry",
      "Inbox",
      "Acme Robotics",
      "app.quillmesh.com",
    ],
  },
  {
    name: "main-revocation-warning-and-skipped-item",
    storage: {
      ...completedFirstRun,
      "qm-tray.setupWarning":
        "could not revoke the previous grant family grant_eINVLs-zUlw8wMu0; a retry marker was saved",
    },
    runs,
    commands: {
      tray_check_skills: ready,
      tray_attention_snapshot: {
        feed_health: { state: "connected", reason: null },
        item_count: 2,
        total_count: 2,
        has_inbox: true,
        skipped_count: 1,
        entries: [
          {
            key: "item:proposal:i1",
            label: "Requested your decision — Ship the onboarding copy?",
            room_activity: false,
            category: "human_decision_required",
            cluster_size: 1,
            kind_label: "Requested your decision",
            subject: "Ship the onboarding copy?",
            room_id: null,
            raised_at: null,
            preview: null,
            headline: null,
          },
        ],
      },
    },
    expect: [
      "Could not revoke the previous grant family; a retry marker was saved.",
      "Choose Retry to finish it; a new sign-in is not needed.",
      "1 item cannot be shown in this window.",
      "Ship the onboarding copy?",
    ],
    absent: ["grant_eINVLs-zUlw8wMu0"],
  },
  {
    name: "main-light",
    storage: { ...completedFirstRun, "qm-tray-theme": "light" },
    runs,
    commands: {
      tray_check_skills: disconnected("signed-out", "Your Quillmesh session ended."),
    },
    expect: ["Connect Quillmesh"],
  },
  {
    name: "main-problem-card",
    storage: {
      ...completedFirstRun,
      "qm-tray.onboarding.v1": JSON.stringify({ schema: 1, started: true, paused: true }),
    },
    runs,
    commands: {
      tray_check_skills: disconnected("signed-out", "Your Quillmesh session ended."),
    },
    expect: ["Sign in required", "Your Quillmesh session ended.", "Inbox", "Settings"],
    absent: ["Setup paused", "Connect Quillmesh"],
  },
  {
    name: "main-first-task-waiting",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_check_skills: ready,
      tray_onboarding_wake_snapshot: { status: "claim_failed", failure_code: "no_wake_for_pending_journey" },
    },
    expect: ["Your first task starts once you begin it in the web guide in your browser.", "Agents wait here for you. Open a row to answer it in Quillmesh on the web."],
    steps: [
      { click: "Settings", exact: false, expect: ["Coding tools"], shot: "main-first-task-settings" },
      // A notification about several items asks for the Inbox.
      { emit: { event: "show-section", payload: { section: "inbox", settings: "", topic: "" } }, expect: ["Agents wait here for you."], shot: "main-inbox-from-notification" },
    ],
  },
  {
    name: "main-offline",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_check_skills: disconnected("offline", "Offline — refresh will retry when online"),
    },
    expect: ["Quillmesh cannot reach its service. It shows what it saw last and tries again on its own.", "Offline", "Check again", "Inbox"],
    absent: ["Offline — Offline — refresh will retry when online. Showing the last good state."],
  },
  {
    name: "start-failed",
    block: "^/assets/render-",
    runs,
    commands: {},
    claims: false,
    expect: ["Quillmesh could not start its window."],
  },
  {
    name: "wizard-blocked",
    storage: inProgress,
    runs: { ...runs, "setup-status": wizardStatus() },
    commands: { tray_cli_resolution: { bundled: false, cli_available: false, install_key_pinned: true }, tray_check_skills: ready },
    expect: ["Setup cannot continue yet", "Install the Quillmesh CLI", "Try again", "Step 1 of 5"],
  },
  {
    // The tray's update line clicked while setup shows: setup tells the update's trouble.
    name: "wizard-update-notice",
    storage: inProgress,
    runs: { ...runs, "setup-status": wizardStatus() },
    commands: {
      tray_cli_resolution: { bundled: false, cli_available: false, install_key_pinned: true },
      tray_check_skills: ready,
      tray_application_update_snapshot: {
        schema: 1,
        installed: true,
        version_relationship: "unavailable",
        health: "check-failed",
        diagnostic: "Could not resolve host: app.quillmesh.com.",
      },
    },
    expect: ["Setup cannot continue yet"],
    absent: ["Could not check for application updates."],
    steps: [
      {
        emit: { event: "show-section", payload: { section: "settings", settings: "advanced", topic: "updates" } },
        expect: ["Could not check for application updates. Could not resolve host: app.quillmesh.com. Quillmesh tries again on its own."],
        shot: "wizard-update-notice",
      },
    ],
  },
  {
    name: "wizard-blocked-no-key",
    storage: inProgress,
    runs: { ...runs, "setup-status": wizardStatus() },
    commands: { tray_cli_resolution: { bundled: false, cli_available: false, install_key_pinned: false }, tray_check_skills: ready },
    expect: ["Setup cannot continue yet", "no way to check that a downloaded command-line tool is genuine", "then choose Try again.", "Try again"],
    absent: ["Install the Quillmesh CLI"],
  },
  {
    name: "wizard-sign-in",
    storage: inProgress,
    runs: { ...runs, "setup-status": wizardStatus((doc) => (doc.authentication.state = "none")) },
    commands: {
      tray_cli_resolution: { bundled: false, cli_available: true },
      tray_check_skills: disconnected("signed-out", "Sign in to Quillmesh to continue."),
    },
    expect: ["Sign in to your workspace", "Continue in browser", "opens your default browser"],
  },
  {
    name: "wizard-sign-in-failed",
    storage: inProgress,
    runs: {
      ...runs,
      "setup-status": wizardStatus((doc) => (doc.authentication.state = "none")),
      "browser-login": { code: 1, stderr: "error: could not reach the Quillmesh OAuth registration endpoint\n" },
    },
    commands: {
      tray_cli_resolution: { bundled: false, cli_available: true },
      tray_check_skills: disconnected("signed-out", "Sign in to Quillmesh to continue."),
    },
    expect: ["Sign in to your workspace", "Continue in browser"],
    steps: [
      {
        click: "Continue in browser",
        expect: ["Sign-in did not finish. Quillmesh could not reach its service. Check your internet connection"],
        shot: "wizard-sign-in-failed",
      },
    ],
  },
  {
    name: "wizard-tools",
    storage: inProgress,
    runs: {
      ...runs,
      "setup-status": wizardStatus(),
      "setup-plan": { stdout: JSON.stringify({ schema: 1, can_apply: true, clients: ["claude", "codex"], conflicts: [] }) },
      "setup-apply": { stdout: JSON.stringify({ schema: 1, ok: true, results: [] }) },
    },
    commands: { tray_cli_resolution: { bundled: false, cli_available: true }, tray_check_skills: ready },
    expect: ["Connect your coding tools", "Connect 2 tools", "Not found", "Check again", "Ready to connect"],
    steps: [
      { click: "Connect 2 tools", expect: ["Two preferences", "Launch at login"], shot: "wizard-preferences" },
      { click: "Finish setup", expect: ["You're set up", "Claude Code, Codex", "Open Quillmesh", "Acme Robotics · app.quillmesh.com"], shot: "wizard-ready" },
    ],
  },
  {
    name: "wizard-conflicts",
    storage: inProgress,
    runs: {
      ...runs,
      "setup-status": wizardStatus(),
      "setup-plan": {
        stdout: JSON.stringify({
          schema: 1,
          can_apply: false,
          clients: ["claude", "codex"],
          conflicts: [{ tool: "codex", path: "~/.codex/config.toml", reason: "an MCP server named quillmesh points elsewhere" }],
        }),
      },
    },
    commands: { tray_cli_resolution: { bundled: false, cli_available: true }, tray_check_skills: ready },
    expect: ["Connect your coding tools"],
    steps: [
      {
        click: "Connect 2 tools",
        expect: ["Setup cannot continue until you resolve these conflicts:", "points elsewhere"],
        shot: "wizard-conflicts",
      },
    ],
  },
  {
    name: "inbox",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_check_skills: ready,
      tray_attention_snapshot: {
        feed_health: { state: "stale", reason: "the feed did not answer" },
        item_count: 6,
        total_count: 6,
        has_inbox: true,
        entries: [
          {
            key: "d1",
            label: "Decision",
            category: "human_decision_required",
            subject: "Ship the onboarding copy?",
            kind_label: "Decision",
            cluster_size: 2,
            room_id: "r1",
            raised_at: new Date(Date.now() - 7 * 60_000).toISOString(),
            preview: "Two agents disagree on the wording of the first-run page.",
          },
          { key: "a1", label: "Authorization", category: "auth_system_blocking", subject: "Codex needs a new grant" },
          { key: "o1", label: "Agent failed", category: "agent_failed", subject: "Nightly test run failed" },
        ],
      },
      tray_joined_rooms_snapshot: {
        status_label: "",
        total_count: 1,
        entries: [{ key: "joined-room:r1", title: "Launch room" }],
        stale: false,
      },
      tray_wake_approvals: [
        {
          workspace_id: "w1",
          room_id: "r1",
          room_title: "",
          event_type: "human_review_requested",
          target_runtime: "codex",
          observed_at_ms: Date.now() - 120_000,
          ambient: false,
          queued_events: 2,
        },
      ],
    },
    expect: ["Needs you · 7", "Approve to send", "Waiting on you", "3 more in the Inbox", "Showing the last good Inbox snapshot."],
  },
  {
    name: "skills-start",
    storage: completedFirstRun,
    runs,
    commands: {
      tray_check_skills: skillsReady,
      tray_skills_snapshot: skillsReady,
    },
    expect: ["Inbox"],
    steps: [
      { click: "Skills", exact: false, expect: ["Installed · 3", "2 updates", "Update all", "Tool missing · 1"], shot: "skills" },
      { click: "Browse Knackhouse", role: "tab", expect: ["On other devices", "Not installed", "Claude Code and Grok were not found by Quillmesh, which looks in", "Check again"], shot: "skills-browse" },
    ],
  },
  {
    name: "settings-start",
    storage: completedFirstRun,
    runs: {
      ...runs,
      "setup-status": {
        stdout: JSON.stringify({
          schema: 1,
          authentication: { state: "valid" },
          exposure: { state: "ok" },
          completion: { complete: true, no_tools: false, clients: "claude" },
          tools: [
            { tool: "claude", state: "configured", cli_available: true, credential: { state: "signed_in" } },
            { tool: "codex", state: "available", cli_available: false },
            { tool: "opencode", state: "repairable", reason: "the MCP entry points at another server" },
          ],
        }),
      },
      "app-uninstall-plan": {
        stdout: JSON.stringify({
          schema: 2,
          ok: true,
          plan_digest: "c0ffee".repeat(10) + "abcd",
          owner: "linux-deb",
          inventory: [
            { classification: "os_owner_removable", target: "app", label: "The Quillmesh package", path: "/opt/quillmesh" },
            { classification: "cli_removable", target: "cli", label: "The quillmesh command", path: "~/.local/bin/quillmesh" },
            { classification: "cli_removable", target: "mcp", label: "MCP entries in Claude Code and Codex", path: "" },
            { classification: "unrelated", target: "zsh", label: "Your other shell configuration" },
          ],
        }),
      },
    },
    commands: {
      tray_check_skills: ready,
      tray_application_update_snapshot: {
        schema: 1,
        installed: true,
        version_relationship: "up-to-date",
        installation_owner: "linux-deb",
        unmanaged_launchers: ["~/.local/share/applications/quillmesh-old.desktop"],
      },
    },
    expect: ["Inbox"],
    steps: [
      { click: "Settings", exact: false, expect: ["Everything is working.", "Coding tools", "Claude Code", "ChatGPT App", "Needs repair — the MCP entry points at another server", "Signed in", "Startup & appearance", "Launch at login", "Sign out"], shot: "settings-general" },
      { click: "Notifications", expect: ["Notify me about", "A decision that needs me", "Quiet hours", "Send test", "Missed a notification?"], shot: "settings-notifications", reveal: "Quiet hours follow this time zone." },
      { click: "Advanced", expect: ["Wake agents automatically", "Hourly limit", "Loop guard", "Quillmesh Desktop", "Keep skills up to date", "Run a diagnosis", "Uninstall…", "The running application is up to date.", "Launchers Quillmesh does not manage were found and left alone: ~/.local/share/applications/quillmesh-old.desktop"], shot: "settings-advanced", reveal: "Launchers Quillmesh does not manage" },
      { click: "Uninstall…", expect: ["Remove Quillmesh from this computer?", "The Quillmesh package", "Show 1 more item and what is kept", "Uninstall everything"], shot: "uninstall-plan", inView: ["Remove Quillmesh from this computer?", "Uninstall everything"] },
    ],
  },
];

// The uninstall card of a layout this version cannot remove, whose advice
// quotes terminal commands: each shows as code on one line.
{
  const base = scenarios.find((scenario) => scenario.name === "settings-start");
  scenarios.push({
    ...base,
    name: "uninstall-command-advice",
    runs: {
      ...base.runs,
      "app-uninstall-plan": {
        stdout: JSON.stringify({
          schema: 2,
          ok: false,
          plan_digest: "",
          owner: "",
          inventory: [],
          error: {
            code: "owner_unproven",
            message:
              "This copy of Quillmesh was placed by hand. To undo the setup, run 'quillmesh setup apply --clients none' while signed in, then 'quillmesh logout'.",
            retryable: false,
          },
        }),
      },
    },
    steps: [
      { click: "Settings", exact: false, expect: ["Coding tools"], shot: "uninstall-advice-settings" },
      { click: "Advanced", expect: ["Uninstall…"], shot: "uninstall-advice-advanced" },
      {
        click: "Uninstall…",
        expect: ["quillmesh setup apply --clients none", "quillmesh logout"],
        shot: "uninstall-command-advice",
        reveal: "quillmesh logout",
      },
    ],
  });
}

// Settings of an install whose setup never reached its tools step: it does
// not say everything works.
{
  const base = scenarios.find((scenario) => scenario.name === "settings-start");
  scenarios.push({
    ...base,
    name: "settings-setup-unfinished",
    runs: {
      ...base.runs,
      "setup-status": {
        stdout: JSON.stringify({
          schema: 1,
          authentication: { state: "valid" },
          exposure: { state: "ok" },
          completion: { complete: false, no_tools: false, clients: "" },
          tools: ["claude", "codex", "grok", "opencode", "hermes"].map((tool) => ({
            tool,
            state: "available",
            cli_available: true,
            credential: { state: "signed_out" },
          })),
        }),
      },
    },
    steps: [
      {
        click: "Settings",
        exact: false,
        expect: ["Setup is not finished.", "No coding tool is connected to Quillmesh yet. Turn on the tools you use below.", "Coding tools"],
        shot: "settings-setup-unfinished",
      },
    ],
  });
}
