#!/usr/bin/env python3
"""The user's choice of coding tools, kept by every command that writes the
tools' files, as a user lives it against the service double on 127.0.0.1.

1. A home with the six tools installed, each holding the user's own content.
   Sign in with all six, then keep only Codex with setup apply. Then run
   version, workspace use, env use <the active environment>, skills sync and
   auth reconcile: none of them puts anything back into the five removed
   tools, and every file of theirs reads (json, tomllib, PyYAML) as the
   user's own document again, with the user's bytes outside our regions.
2. Codex gets a registry skill: skills install writes the "Installed
   Quillmesh Skills" section, setup apply keeps it and setup plan is then
   empty. skills sync puts the registry's copy of the product skill in
   place; setup keeps it, and removing Codex removes it too. Codex's
   experimental_use_rmcp_client, false in the user's file, is named in the
   plan that turns it on and is false again after the removal.
3. A machine with no tools, signed in with none chosen: env use of the active
   environment creates no file outside the state directory.
4. The choice as a sequence of commands, with the invariants checked after
   every one: a tool outside the choice holds the user's own documents and no
   piece of Quillmesh (a registry skill the user installed by naming the
   tool excepted); a chosen tool's entry, guidance, skill, hooks and bearer
   agree; no bearer in a tool outside the choice; every record parses; no
   temporary or snapshot file is left; the record is what the user last
   asked for. A shorter sign-in list disconnects the tools it leaves out; a
   removal takes the registry skills the choice installed and the session
   hooks; setup apply interrupted at each of its steps leaves all or
   nothing; a setup whose credential request fails says so and the next
   run provisions the tool.

Usage: tool_choice_journey.py --build DIR
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import SandboxJourney, run_journey  # noqa: E402

BLOCK_START = "# >>> quill-mesh devkit (managed) >>>"
BLOCK_END = "# <<< quill-mesh devkit (managed) <<<"
ENTRY = "quill-mesh"
TOOL_KEYS = ["claude", "codex", "grok", "opencode", "hermes", "openclaw"]

# The user's own files of the six tools: configuration with entries of their
# own, instruction files, settings with a hook of their own.
USER_FILES = {
    ".claude.json": json.dumps({
        "numStartups": 41,
        "theme": "dark",
        "projects": {"/home/me/src/app": {"allowedTools": ["Bash(npm test)"], "history": []}},
        "mcpServers": {"files": {"type": "stdio", "command": "npx", "args": ["-y", "files-mcp"]}},
    }, indent=2) + "\n",
    ".claude/settings.json": json.dumps({
        "model": "opus",
        "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "my-audit"}]}]},
    }, indent=2) + "\n",
    ".claude/CLAUDE.md": "# My rules\n\n- Run the tests before a commit.\n",
    ".codex/config.toml": (
        "# my Codex settings\n"
        "model = \"o3\"\n"
        "approval_policy = \"on-request\"\n"
        "\n"
        "[features]\n"
        "experimental_use_rmcp_client = false # not yet\n"
        "web_search_request = true\n"
        "\n"
        "[mcp_servers.files]\n"
        "command = \"npx\"\n"
        "args = [\"-y\", \"files-mcp\"]\n"
        "\n"
        "[profiles.work]\n"
        "model = \"gpt-5\"\n"
    ),
    ".codex/AGENTS.md": "# my codex notes\n\nPrefer small commits.\n",
    ".grok/config.toml": "model = \"grok-4\"\n\n[mcp_servers.files]\ncommand = \"npx\"\n",
    ".grok/AGENTS.md": "Answer in English.\n",
    ".config/opencode/opencode.json": json.dumps({
        "$schema": "https://opencode.ai/config.json",
        "theme": "tokyonight",
        "mcp": {"files": {"type": "local", "command": ["npx", "-y", "files-mcp"]}},
    }, indent=2) + "\n",
    ".config/opencode/AGENTS.md": "Use tabs.\n",
    ".hermes/config.yaml": (
        "# Hermes\n"
        "model:\n"
        "  default: claude-sonnet\n"
        "mcp_servers:\n"
        "  files:\n"
        "    command: npx\n"
        "    args: [\"-y\", \"files-mcp\"]\n"
    ),
    ".hermes/.env": "OPENAI_API_KEY=sk-user-own\n",
    ".hermes/SOUL.md": "Be kind.\n",
    ".openclaw/openclaw.json": json.dumps({
        "agents": {"defaults": {"workspace": "~/.openclaw/workspace", "model": "gpt-5"}},
        "gateway": {"port": 18789},
    }, indent=2) + "\n",
    ".openclaw/workspace/AGENTS.md": "OpenClaw house rules.\n",
}

# Each removed tool's files, and how each is read back.
TOOL_FILES = {
    "claude": [".claude.json", ".claude/settings.json", ".claude/CLAUDE.md"],
    "grok": [".grok/config.toml", ".grok/AGENTS.md"],
    "opencode": [".config/opencode/opencode.json", ".config/opencode/AGENTS.md"],
    "hermes": [".hermes/config.yaml", ".hermes/.env", ".hermes/SOUL.md"],
    "openclaw": [".openclaw/openclaw.json", ".openclaw/workspace/AGENTS.md"],
}
TOOL_DIRS = {
    "claude": [".claude"],
    "grok": [".grok"],
    "opencode": [".config/opencode"],
    "hermes": [".hermes"],
    "openclaw": [".openclaw"],
}


def parse(rel, data):
    """The document of a tool file, read with an independent parser."""
    text = data.decode()
    if rel.endswith(".json"):
        return json.loads(text)
    if rel.endswith(".toml"):
        return tomllib.loads(text)
    if rel.endswith(".yaml"):
        return yaml.safe_load(text)
    return text


def without_added_empties(doc, original):
    """`doc` without the empty tables a removal leaves where the user had
    none (OpenClaw's "mcp": {"servers": {}}): they configure nothing."""
    if not isinstance(doc, dict):
        return doc
    base = original if isinstance(original, dict) else {}
    out = {}
    for key, value in doc.items():
        value = without_added_empties(value, base.get(key))
        if value in ({}, []) and key not in base:
            continue
        out[key] = value
    return out


def outside_block(text):
    """The text without the managed block and the one blank line before it."""
    return re.sub(r"\n?" + re.escape(BLOCK_START) + r".*?" + re.escape(BLOCK_END) + r"\n?", "", text, flags=re.S)


class ChoiceJourney(SandboxJourney):
    def __init__(self, build):
        self.qm = os.path.join(build, "cli/quillmesh")
        self.double_program = os.path.join(build, "testing/service_double/quillmesh-service-double")
        self.root = tempfile.mkdtemp(prefix="qm-choice-journey-")
        self.failures = []
        self.double = None

    # -- helpers ---------------------------------------------------------
    def new_home(self, name, tools):
        """A fresh HOME (state in ~/.quillmesh) with fake programs for `tools`."""
        self.home = os.path.join(self.root, name)
        self.bin = os.path.join(self.root, name + "-bin")
        os.makedirs(self.home)
        os.makedirs(self.bin)
        for tool in tools:
            path = os.path.join(self.bin, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        browser = os.path.join(self.bin, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
        os.chmod(browser, 0o755)
        self.env = {
            "HOME": self.home,
            "PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TMPDIR": self.root,
            "BROWSER": browser,
        }
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                self.env[var] = os.environ[var]
        self.state = os.path.join(self.home, ".quillmesh")

    def write_user_files(self):
        for rel, text in USER_FILES.items():
            path = os.path.join(self.home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)

    def run(self, args, check=True):
        result = subprocess.run([self.qm] + args, env=self.env, capture_output=True, text=True, timeout=300)
        if check and result.returncode != 0:
            print(result.stdout + result.stderr, flush=True)
            self.failures.append("quillmesh %s exited %d" % (" ".join(args), result.returncode))
        return result

    def files(self):
        """Every file under HOME but the state directory, with its bytes."""
        out = {}
        for dirpath, _, names in os.walk(self.home):
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                if rel.startswith(".quillmesh/") or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    out[rel] = f.read()
        return out

    def read(self, rel):
        with open(os.path.join(self.home, rel), "rb") as f:
            return f.read()

    def start_double(self):
        args = [self.double_program, "--skill", "team-notes=1.2", "--skill", "lint-rules=2.0", "--skill", "quillmesh=9.9",
                "--tool", 'quillmesh_get_workspace_info={"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"},'
                          '{"id":"ws_2","slug":"beta","name":"Beta"}]}']
        self.double = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(self.root, "double.log"), "w"), text=True)
        self.base = self.double.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            raise SystemExit("journey: the service double did not start: " + self.base)

    def login(self, clients):
        args = ["login", "--server", self.base + "/mcp"]
        if clients is not None:
            args += ["--install-clients", clients]
        self.run(args)

    def setup_apply(self, clients):
        plan = self.run(["setup", "plan", "--clients", clients, "--json"])
        plan_id = json.loads(plan.stdout)["plan_id"]
        return self.run(["setup", "apply", "--clients", clients, "--plan", plan_id])

    def active_environment(self):
        listed = json.loads(self.run(["env", "list", "--json"]).stdout)
        return next(entry["name"] for entry in listed["profiles"] if entry.get("selected"))

    # -- 1. a removed tool stays removed -----------------------------------
    def removed_tools_stay_removed(self):
        self.new_home("home-six", TOOL_KEYS)
        self.write_user_files()
        self.step("sign in with all six tools, then keep only Codex")
        self.login("all")
        with open(os.path.join(self.home, ".claude.json")) as f:
            self.check(ENTRY in json.load(f)["mcpServers"], "sign-in connected Claude Code")
        applied = self.setup_apply("codex")
        self.check(applied.returncode == 0, "setup apply --clients codex")
        with open(os.path.join(self.state, "client-choice.json")) as f:
            self.check(json.load(f)["clients"] == "codex", "the choice records Codex alone")
        self.check_removed_tools("after the removal")
        after_removal = self.files()

        active = self.active_environment()
        for args in (["version"], ["workspace", "use", "beta"], ["env", "use", active], ["skills", "sync"],
                     ["auth", "reconcile"], ["status"], ["logout"], ["login", "--server", self.base + "/mcp"]):
            self.step("quillmesh " + " ".join(args))
            self.run(args)
            now = self.files()
            for tool, dirs in TOOL_DIRS.items():
                changed = sorted(rel for rel in set(now) | set(after_removal)
                                 if any(rel.startswith(d + "/") or rel == d for d in dirs + TOOL_FILES[tool])
                                 and now.get(rel) != after_removal.get(rel))
                self.check(not changed, "%s: nothing of %s changed%s" % (" ".join(args), tool,
                                                                        (": " + ", ".join(changed)) if changed else ""))
            self.check_removed_tools("after " + " ".join(args))
        codex = tomllib.loads(self.read(".codex/config.toml").decode())
        self.check(ENTRY in codex.get("mcp_servers", {}), "Codex, the chosen tool, keeps its entry")

    def check_removed_tools(self, when):
        """Each removed tool's files read as the user's own documents."""
        for tool, rels in TOOL_FILES.items():
            for rel in rels:
                data = self.read(rel)
                original = USER_FILES[rel].encode()
                if rel.endswith((".json", ".toml", ".yaml")):
                    same = without_added_empties(parse(rel, data), parse(rel, original)) == parse(rel, original)
                else:
                    same = outside_block(data.decode()) == USER_FILES[rel] and BLOCK_START not in data.decode()
                self.check(same, "%s: %s reads as the user's own file" % (when, rel))
                self.check(ENTRY.encode() not in data and b"hook-event" not in data,
                           "%s: %s names nothing of Quillmesh" % (when, rel))
        for skills in (".claude/skills", ".grok/skills", ".config/opencode/skills", ".hermes/skills",
                       ".openclaw/skills"):
            left = []
            for dirpath, _, names in os.walk(os.path.join(self.home, skills)):
                left += [os.path.join(dirpath, n) for n in names]
            self.check(not left, "%s: no skill file is left in ~/%s%s" % (when, skills,
                                                                         (": " + ", ".join(left)) if left else ""))

    # -- 2. Codex's section, the registry copy, the remote-MCP flag ---------
    def codex_keeps_what_skills_wrote(self):
        self.step("Codex gets the registry skill team-notes")
        self.run(["skills", "install", "team-notes", "--clients", "codex"])
        agents = self.read(".codex/AGENTS.md").decode()
        self.check("### Installed Quillmesh Skills" in agents and "`team-notes` (version 1.2)" in agents,
                   "skills install lists team-notes in Codex's guidance block")
        self.step("setup apply --clients codex keeps the section, and setup plan is then empty")
        self.setup_apply("codex")
        self.check(self.read(".codex/AGENTS.md").decode() == agents, "setup apply kept Codex's AGENTS.md as it was")
        plan = json.loads(self.run(["setup", "plan", "--clients", "codex", "--json"]).stdout)
        self.check("changes" in plan, "setup plan --json lists its changes")
        file_rows = [c for c in plan.get("changes", []) if c.get("scope") != "migration"]
        self.check(not file_rows, "setup plan --clients codex has nothing to do%s" % (
            (": " + json.dumps(file_rows)) if file_rows else ""))

        self.step("skills sync puts the registry's copy of the product skill in place; setup keeps it")
        synced = self.run(["skills", "sync"])
        self.check("Knackhouse version 9.9" in synced.stdout, "skills sync took the registry's copy")
        skill = os.path.join(self.home, ".agents/skills/quillmesh")
        self.check(sorted(os.listdir(skill)) == ["SKILL.md"], "the product skill folder holds the registry copy")
        plan = json.loads(self.run(["setup", "plan", "--clients", "codex", "--json"]).stdout)
        file_rows = [c for c in plan.get("changes", []) if c.get("scope") != "migration"]
        self.check(not file_rows, "setup plan keeps the registry copy%s" % (
            (": " + json.dumps(file_rows)) if file_rows else ""))

        self.step("the remote-MCP flag: named where it is turned on, the user's value back after removal")
        config = tomllib.loads(self.read(".codex/config.toml").decode())
        self.check(config["features"]["experimental_use_rmcp_client"] is True, "the flag is on while Codex is set up")
        self.setup_apply("none")
        config_text = self.read(".codex/config.toml").decode()
        self.check(tomllib.loads(config_text) == tomllib.loads(USER_FILES[".codex/config.toml"]),
                   "Codex's config.toml reads as the user's own after the removal")
        self.check("experimental_use_rmcp_client = false # not yet" in config_text,
                   "the user's flag line is false again, with its comment")
        self.check(not os.path.exists(os.path.join(skill, "SKILL.md")),
                   "removing Codex removed the registry copy of the product skill")

    # -- 3. no tool, no file -----------------------------------------------
    def no_tools_no_files(self):
        self.new_home("home-bare", [])
        self.step("a machine with no tools: sign in without tools, then env use <active>")
        self.login(None)
        before = self.files()
        self.check(not before, "sign-in without tools wrote nothing outside the state directory")
        used = self.run(["env", "use", self.active_environment()])
        after = self.files()
        self.check(not after, "env use created no file%s" % ((": " + ", ".join(sorted(after))) if after else ""))
        self.check("openclaw mcp login" not in used.stdout, "env use advises no tool's sign-in")
        self.check("No coding tool is set up for Quillmesh; no tool's files were changed" in used.stdout,
                   "env use says that it changed no tool")

    def plan_names_the_flag(self):
        self.new_home("home-flag", ["codex"])
        self.write_user_files()
        self.step("a plan that turns the user's false flag on names it, bearer or not")
        self.login(None)
        plan = self.run(["setup", "plan", "--clients", "codex"]).stdout
        line = [l for l in plan.splitlines() if ".codex/config.toml" in l]
        self.check(any("turns the existing experimental_use_rmcp_client under [features] to true" in l for l in line),
                   "setup plan names the flag: " + " | ".join(line))


    # -- 4. the choice under a sequence of commands --------------------------
    ALL_FILES = dict(TOOL_FILES, codex=[".codex/config.toml", ".codex/AGENTS.md"])
    ALL_DIRS = dict(TOOL_DIRS, codex=[".codex", ".agents"])
    SKILL_DIRS = {"claude": ".claude/skills", "codex": ".agents/skills", "grok": ".grok/skills",
                  "opencode": ".config/opencode/skills", "hermes": ".hermes/skills", "openclaw": ".openclaw/skills"}
    HOOK_FILES = {"claude": ".claude/settings.json", "codex": ".codex/hooks.json"}
    CONFIG = {"claude": ".claude.json", "codex": ".codex/config.toml", "grok": ".grok/config.toml",
              "opencode": ".config/opencode/opencode.json", "hermes": ".hermes/config.yaml",
              "openclaw": ".openclaw/openclaw.json"}
    GUIDANCE = {"claude": ".claude/CLAUDE.md", "codex": ".codex/AGENTS.md", "grok": ".grok/AGENTS.md",
                "opencode": ".config/opencode/AGENTS.md", "hermes": ".hermes/SOUL.md",
                "openclaw": ".openclaw/workspace/AGENTS.md"}

    def entry_of(self, tool):
        """The quill-mesh entry of `tool`'s configuration, read back with its own parser."""
        path = os.path.join(self.home, self.CONFIG[tool])
        if not os.path.exists(path):
            return None
        doc = parse(self.CONFIG[tool], self.read(self.CONFIG[tool]))
        if tool == "claude":
            return doc.get("mcpServers", {}).get(ENTRY)
        if tool in ("codex", "grok", "hermes"):
            return (doc or {}).get("mcp_servers", {}).get(ENTRY)
        if tool == "opencode":
            return doc.get("mcp", {}).get(ENTRY)
        return doc.get("mcp", {}).get("servers", {}).get(ENTRY)

    def bearer_of(self, tool):
        entry = self.entry_of(tool) or {}
        headers = entry.get("headers") or entry.get("http_headers") or {}
        value = headers.get("Authorization", "")
        if tool == "hermes" and "${MCP_QUILL_MESH_API_KEY}" in value:
            env = self.read(".hermes/.env").decode()
            found = re.search(r"^MCP_QUILL_MESH_API_KEY=(.+)$", env, flags=re.M)
            return found.group(1) if found else ""
        return value

    def tool_files(self, tool):
        now = self.files()
        return {rel: data for rel, data in now.items()
                if any(rel == d or rel.startswith(d + "/") for d in self.ALL_DIRS[tool] + self.ALL_FILES[tool])
                and not (tool != "codex" and rel.startswith(".codex/"))}

    def invariants(self, when, choice, signed_in=True, kept_skills=()):
        """The invariants after one command; `choice` is what the user last asked for."""
        self.counts["commands"] += 1
        record_path = os.path.join(self.state, "client-choice.json")
        with open(record_path) as f:
            record = json.load(f)
        recorded = [k for k in record.get("clients", "").split(",") if k]
        self.check(recorded == [k for k in TOOL_KEYS if k in choice],
                   "%s: the record says %s (%s)" % (when, ",".join(choice) or "none", ",".join(recorded) or "none"))
        manifest = json.load(open(os.path.join(self.state, "manifest.json")))
        self.check([k for k in manifest.get("clients", "").split(",") if k] == recorded,
                   "%s: the connection manifest's clients agree with the record" % when)
        for tool in TOOL_KEYS:
            files = self.tool_files(tool)
            if tool not in choice:
                for rel, data in files.items():
                    if any(rel.startswith(self.SKILL_DIRS[t] + "/" + slug + "/") for t, slug in kept_skills
                           if t == tool):
                        continue
                    self.check(ENTRY.encode() not in data and b"hook-event" not in data and b"qmh_" not in data
                               and b"MCP_QUILL_MESH_API_KEY" not in data and b"## Quillmesh" not in data,
                               "%s: %s (not chosen) holds nothing of Quillmesh: %s" % (when, tool, rel))
                    if rel.startswith(self.SKILL_DIRS[tool] + "/"):
                        self.check(False, "%s: no skill file of ours stays in %s: %s" % (when, tool, rel))
                    if rel in USER_FILES and rel.endswith((".json", ".toml", ".yaml")):
                        original = parse(rel, USER_FILES[rel].encode())
                        self.check(without_added_empties(parse(rel, data), original) == original,
                                   "%s: %s reads as the user's own document" % (when, rel))
                    elif rel in USER_FILES:
                        self.check(data.decode() == USER_FILES[rel], "%s: %s holds the user's bytes" % (when, rel))
                self.counts["unchosen checks"] += 1
            else:
                entry = self.entry_of(tool)
                self.check(entry is not None and entry.get("url") == self.base + "/mcp",
                           "%s: %s (chosen) has its entry at the service" % (when, tool))
                guidance = self.read(self.GUIDANCE[tool]).decode()
                self.check(guidance.count(BLOCK_START) <= 1 and (self.base + "/mcp") in guidance,
                           "%s: %s's guidance names the service once" % (when, tool))
                skill = os.path.join(self.home, self.SKILL_DIRS[tool], "quillmesh", "SKILL.md")
                self.check(os.path.exists(skill), "%s: %s has the product skill" % (when, tool))
                if tool in self.HOOK_FILES:
                    hooks = self.read(self.HOOK_FILES[tool]).decode()
                    self.check(hooks.count("hook-event") == 5, "%s: %s has its five session hooks" % (when, tool))
                if signed_in and tool != "openclaw":
                    self.check(self.bearer_of(tool).startswith(("Bearer ", "qmh_")) or bool(self.bearer_of(tool)),
                               "%s: %s (chosen) has its credential" % (when, tool))
                self.counts["chosen checks"] += 1
        for dirpath, dirnames, names in os.walk(self.home):
            for name in names + dirnames:
                if ".qm.tmp." in name or ".qm.keep." in name or name.startswith(".tx."):
                    self.check(False, "%s: no leftover %s" % (when, os.path.join(dirpath, name)))
            for name in names:
                path = os.path.join(dirpath, name)
                if path.startswith(self.state) and name.endswith((".json", ".provenance")):
                    try:
                        json.load(open(path))
                    except ValueError:
                        self.check(False, "%s: the record %s parses" % (when, path))

    def mcp_status(self, authorization):
        """The HTTP status of an MCP initialize sent with `authorization`."""
        probe = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                "-H", "Authorization: " + authorization, "-H", "Content-Type: application/json",
                                "-H", "Accept: application/json, text/event-stream",
                                "-d", '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":'
                                      '"2025-06-18","capabilities":{},"clientInfo":{"name":"journey","version":"1"}}}',
                                self.base + "/mcp"], capture_output=True, text=True, timeout=60)
        return probe.stdout.strip()

    def do(self, args, choice, check=True, **kwargs):
        result = self.run(args, check=check)
        self.invariants("quillmesh " + " ".join(args), choice, **kwargs)
        return result

    def choice_under_commands(self):
        self.counts = {"commands": 0, "unchosen checks": 0, "chosen checks": 0}
        self.new_home("home-sequence", TOOL_KEYS)
        self.write_user_files()
        server = self.base + "/mcp"

        self.step("a shorter sign-in list disconnects the tools it leaves out")
        self.do(["login", "--server", server, "--install-clients", "claude,codex"], ["claude", "codex"])
        self.do(["skills", "install", "team-notes"], ["claude", "codex"])
        claude_bearer = self.bearer_of("claude")
        second = self.do(["login", "--server", server, "--install-clients", "codex"], ["codex"])
        self.check("removed Quillmesh from Claude Code: not in --install-clients" in second.stdout,
                   "the sign-in names the tool it disconnected: " + second.stdout.replace("\n", " | ")[-300:])
        self.check(not os.path.exists(os.path.join(self.state, "skills", "team-notes.claude.provenance")),
                   "Claude Code's registry skill record went with it")
        answer = self.mcp_status(claude_bearer)
        self.check(answer in ("401", "403"), "Claude Code's bearer is revoked at the service (%s)" % answer)
        status = self.do(["setup", "status"], ["codex"], check=False)
        self.check("claude: configured" not in status.stdout, "setup status no longer calls Claude Code configured")

        self.step("the plan says that the entry and its credential are written")
        plan = self.do(["setup", "plan", "--clients", "claude,codex"], ["codex"]).stdout
        line = [l for l in plan.splitlines() if l.strip().endswith(("claude.json", "claude.json:")) or
                "/.claude.json:" in l]
        self.check(any("write the quill-mesh MCP entry with its harness credential" in l for l in line),
                   "the .claude.json row names the entry and its credential: " + " | ".join(line))

        self.step("a removal takes the registry skills of the choice and the session hooks")
        self.do(["setup", "apply", "--clients", "claude,codex"], ["claude", "codex"])
        self.do(["skills", "install", "team-notes"], ["claude", "codex"])
        self.do(["skills", "install", "lint-rules", "--clients", "claude"], ["claude", "codex"])
        self.do(["agent", "hooks", "install"], ["claude", "codex"], check=False)
        plan = self.do(["setup", "plan", "--clients", "codex"], ["claude", "codex"]).stdout
        self.check("keeps the registry skill 'lint-rules' in Claude Code" in plan,
                   "setup plan lists the skill the user installed by name as kept")
        self.check(".claude/skills/team-notes/SKILL.md" in plan and "team-notes.claude.provenance" in plan,
                   "setup plan lists the registry skill of the choice and its record as removed")
        self.do(["setup", "apply", "--clients", "codex"], ["codex"], kept_skills=[("claude", "lint-rules")])
        self.check(os.path.exists(os.path.join(self.home, ".claude/skills/lint-rules/SKILL.md")),
                   "the skill the user installed by naming Claude Code stays")
        self.do(["__autoupdate-run"], ["codex"], check=False, kept_skills=[("claude", "lint-rules")])
        self.do(["version"], ["codex"], kept_skills=[("claude", "lint-rules")])

        self.step("setup apply interrupted at each step is all or nothing")
        for step, signal, code in (("setup-manifests", "", 143), ("setup-commit", ":INT", 130),
                                   ("setup-credentials", ":HUP", 129), ("setup-credentials", "", 143),
                                   ("setup-commit", ":HUP", 129), ("setup-manifests", ":INT", 130)):
            before = self.files()
            record = self.read(".quillmesh/client-choice.json")
            env = dict(self.env, QM_ENV_TEST_INTERRUPT_AFTER=step + signal)
            cut = subprocess.run([self.qm, "setup", "apply", "--clients", "claude,openclaw"], env=env,
                                 capture_output=True, text=True, timeout=300)
            step = step + signal
            self.check(cut.returncode == code, "interrupted after %s: exit %d (%d)" % (step, code, cut.returncode))
            self.check("; every change this command had made was undone." in cut.stderr,
                       "interrupted after %s: standard error says what it left" % step)
            after = self.files()
            changed = sorted(rel for rel in set(before) | set(after) if before.get(rel) != after.get(rel))
            self.check(not changed, "interrupted after %s: every tool file is as it was%s" % (
                step, (": " + ", ".join(changed)) if changed else ""))
            self.check(self.read(".quillmesh/client-choice.json") == record,
                       "interrupted after %s: the choice record is as it was" % step)
            self.invariants("setup apply interrupted after " + step, ["codex"],
                            kept_skills=[("claude", "lint-rules")])
            self.do(["version"], ["codex"], kept_skills=[("claude", "lint-rules")])
        codex_bearer = self.bearer_of("codex")
        answer = self.mcp_status(codex_bearer)
        self.check(answer == "200", "Codex's bearer still works after the interrupted removals (%s)" % answer)

        self.step("a credential the service would not give is named, and the next apply gives it")
        self.double.stdin.write("fault POST /api/session/harness-grants 503\n")
        self.double.stdin.flush()
        failed = self.run(["setup", "apply", "--clients", "claude,codex"], check=False)
        self.check(failed.returncode == 1, "setup apply without a credential does not say it finished (%d)"
                   % failed.returncode)
        self.check("Setup finished, but claude has no credential yet; run 'quillmesh setup apply --clients "
                   "claude,codex' again" in failed.stdout, "the closing line names the tool and the command")
        self.check("ok Setup is complete." not in failed.stdout, "no 'Setup is complete' without the credential")
        self.double.stdin.write("unfault\n")
        self.double.stdin.flush()
        again = self.do(["setup", "apply", "--clients", "claude,codex"], ["claude", "codex"],
                        kept_skills=[("claude", "lint-rules")])
        self.check("ok Setup is complete." in again.stdout, "the next setup apply provisions Claude Code")

        self.step("the attached entries and the session hooks go with the tool")
        # A second environment to attach: the active one's tools are connected to it already.
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": "https://team.example/mcp"}}}, f)
        self.do(["env", "attach", "team", "--as", "second"], ["claude", "codex"],
                kept_skills=[("claude", "lint-rules")])
        self.check("second" in json.loads(self.read(".claude.json"))["mcpServers"], "env attach wrote Claude's entry")
        plan = self.do(["setup", "plan", "--clients", "codex"], ["claude", "codex"],
                       kept_skills=[("claude", "lint-rules")]).stdout
        self.check(any("/.claude.json:" in l and "removes the attached entry 'second'" in l
                       for l in plan.splitlines()), "setup plan names the attached entry it removes")
        self.do(["setup", "apply", "--clients", "codex"], ["codex"], kept_skills=[("claude", "lint-rules")])
        self.check("second" not in json.loads(self.read(".claude.json"))["mcpServers"],
                   "removing Claude Code removed its attached entry")
        record = json.load(open(os.path.join(self.state, "attachments", "second.json")))
        self.check(record["clients"] == "codex", "the attachment record names Codex alone (%s)" % record["clients"])
        # The install side of `agent hooks install` is another command's; here
        # only that the removal takes what it wrote into a tool not chosen.
        self.run(["agent", "hooks", "install"], check=False)

        self.step("none, then logout: no bearer and no piece is left")
        self.do(["setup", "apply", "--clients", "none"], [], kept_skills=[("claude", "lint-rules")])
        codex = tomllib.loads(self.read(".codex/config.toml").decode())
        self.check("second" not in codex.get("mcp_servers", {}), "removing Codex removed its attached entry")
        self.check(not os.path.exists(os.path.join(self.state, "attachments", "second.json")),
                   "the attachment record goes with the last tool")
        self.do(["logout"], [], check=False, signed_in=False, kept_skills=[("claude", "lint-rules")])
        print("journey: invariants checked after %(commands)d commands (%(unchosen checks)d checks of tools outside "
              "the choice, %(chosen checks)d of chosen tools)" % self.counts, flush=True)

    def removal_leaves_no_file_of_ours(self):
        self.new_home("home-sparse", TOOL_KEYS)
        for rel in (".claude.json", ".codex/config.toml"):
            path = os.path.join(self.home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(USER_FILES[rel])
        self.step("a home with two of the user's files: all six, then only Codex")
        self.login("all")
        self.setup_apply("codex")
        left = sorted(rel for rel in self.files() if not rel.startswith((".codex/", ".agents/"))
                      and rel != ".claude.json")
        self.check(not left, "no file Quillmesh created is left in the removed tools%s" % (
            (": " + ", ".join(left)) if left else ""))
        self.check(self.read(".claude.json").decode() == USER_FILES[".claude.json"] or
                   json.loads(self.read(".claude.json")) == json.loads(USER_FILES[".claude.json"]),
                   "Claude Code's own file reads as the user's again")

    def main(self):
        self.start_double()
        self.removed_tools_stay_removed()
        self.codex_keeps_what_skills_wrote()
        self.plan_names_the_flag()
        self.no_tools_no_files()
        self.choice_under_commands()
        self.removal_leaves_no_file_of_ours()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(ChoiceJourney))
