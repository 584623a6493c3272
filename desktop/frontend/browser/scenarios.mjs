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
    runs,
    commands: {
      tray_check_skills: disconnected("cli-missing", "The Quillmesh CLI is not installed."),
    },
    expect: ["Connect Quillmesh", "Install CLI", "The Quillmesh CLI is not installed."],
    absent: ["Sign in"],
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
    expect: ["Setup paused", "Resume", "Signed in, but a client configuration was not updated", "Inbox", "Acme Robotics"],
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
    name: "start-failed",
    block: "^/assets/render-",
    runs,
    commands: {},
    claims: false,
    expect: ["Quillmesh could not start its window."],
  },
];
