// Realistic documents as the command-line program and the application print them.
export const kEnvironmentStatus = {
  active: "production",
  expected_url: "https://app.quillmesh.com/mcp",
  surfaces: {
    manifest: "https://app.quillmesh.com",
    oauth: "https://app.quillmesh.com",
    claude: "https://app.quillmesh.com",
    claude_guidance: "<missing>",
    codex: "https://app.quillmesh.com",
    codex_guidance: "",
    grok: "<unknown>",
    grok_guidance: "<missing>",
    tray: "<not-running>",
  },
  oauth_session: { state: "valid", expires_at: 1893456000, refreshable: true },
  attachments: {
    "/home/user/src/app": { profile: "production", clients: { claude: { url: "https://app.quillmesh.com/mcp" } } },
    broken: "not an object",
  },
  drift: false,
};

export const envText = (change: (doc: typeof kEnvironmentStatus) => void = () => undefined) => {
  const doc = structuredClone(kEnvironmentStatus);
  change(doc);
  return JSON.stringify(doc);
};

export const kSetupStatus = {
  schema: 1,
  authentication: { state: "valid", revocation: "none" },
  exposure: { state: "ok", detail: "", conflict: false },
  migration: { standalone_owner_detected: false, confirmed: false },
  completion: { complete: true, no_tools: false, completed_at: "2026-12-01T10:00:00Z", clients: "claude,codex" },
  tools: [
    { tool: "claude", state: "configured", reason: "", cli_available: true, credential: { state: "signed_in" } },
    { tool: "codex", state: "available" },
    { tool: "openclaw", state: "configured" },
  ],
};

export const kReadyProjection = (workspace = "Acme", skills: unknown[] = []) => ({
  phase: { kind: "ready", snapshot: { workspace, skills } },
  last_successful_check_at: "2026-12-16T10:00:00Z",
  checking: false,
  in_flight_update_count: 0,
});

export const kDisconnectedProjection = (cause: string, reason = "Sign in to Quillmesh to continue.") => ({
  phase: { kind: "disconnected", reason, cause },
  last_successful_check_at: null,
  checking: false,
  in_flight_update_count: 0,
});
