// Runs in the page before its scripts: a stand-in for the tray's message
// handler that answers each command from the scenario in
// window.__qmScenario and records every call in window.__qmCalls.
(() => {
  const scenario = window.__qmScenario;
  const calls = [];
  window.__qmCalls = calls;
  let rid = 1;
  const answers = {
    "plugin:tray|get_by_id": null,
    "plugin:tray|new": () => rid++,
    "plugin:menu|new": () => rid++,
    "plugin:image|from_bytes": () => rid++,
    "plugin:autostart|is_enabled": false,
    "plugin:path|resolve_directory": "/home/user",
    tray_renderer_ready: 3,
    tray_renderer_closed: null,
    tray_first_run_complete: null,
    tray_notify: null,
    tray_diagnostics_enabled: false,
    tray_report_diagnostic: null,
    tray_wake_approvals: [],
    tray_wake_runtime_snapshot: { schema: 2, runtimes: [], audit_status: "available", latest_runs: [] },
    tray_wake_auto_forward: true,
    tray_wake_limits: { max_auto_wakes: 15, max_consecutive_auto: 10 },
    tray_onboarding_wake_snapshot: { status: "idle", failure_code: "" },
    tray_app_identity: { version: "0.5.92", build_sha: "0".repeat(40), channel: "production" },
    tray_uninstall_recovery: null,
    tray_application_update_snapshot: { schema: 1, installed: true, version_relationship: "up-to-date" },
    tray_attention_snapshot: { feed_health: { state: "fresh", reason: null }, total_count: 0, item_count: 0 },
    tray_joined_rooms_snapshot: { status_label: "", total_count: 0, entries: [], stale: false },
    tray_environment_health: { broken: false, home: "/home/user", source: "environment" },
    ...scenario.commands,
  };
  const runs = scenario.runs || {};
  window.webkit = {
    messageHandlers: {
      quillmesh: {
        postMessage(message) {
          calls.push(message);
          const { cmd, args } = message;
          let answer;
          if (cmd === "tray_renderer_read" || cmd === "tray_renderer_write") {
            const key = cmd === "tray_renderer_read" ? args.kind : args.op;
            answer = runs[key];
            if (answer === "hang") return new Promise(() => undefined);
            if (answer === undefined) return Promise.reject(new Error(`no such ${key}`));
            return Promise.resolve({ code: 0, stdout: "", stderr: "", ...answer });
          }
          if (!(cmd in answers)) return Promise.reject(new Error(`command ${cmd} not found`));
          answer = answers[cmd];
          if (answer === "hang") return new Promise(() => undefined);
          return Promise.resolve(typeof answer === "function" ? answer(args) : answer);
        },
      },
    },
  };
})();
