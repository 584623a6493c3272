#!/usr/bin/env python3
"""The user's own entries and files through sign-ins, attachments, removals
and signals, with the real program against the service double on 127.0.0.1;
every file is read back with tomllib, PyYAML and json.

1. The user's own [mcp_servers.quill-mesh] table outside the managed block
   (for another server, with the user's own bearer_token_env_var, and a
   comment and blank lines before the next table): setup plan and a sign-in
   that leaves the tool out keep every byte of it and do not claim to have
   disconnected the tool. The same table at the service's own URL keeps every
   byte too while it carries the user's own token variable; without a
   credential, chosen and then left out, only the headers Quillmesh wrote
   into it go.
2. Hermes dropped by a sign-in: a plain sign-in leaves the env attach entry
   as it is, and the sign-in that drops Hermes takes the bearer out of
   ~/.hermes/.env, as setup apply does.
3. Two env attach under one name: the record keeps the tools of both (an
   attach to another URL that would strand the first one's tools is
   refused, having changed nothing), and the removal takes every entry,
   leaving the user's TOML files as they were, with no blank line added.
4. A SIGTERM or SIGHUP while a command's snapshot is being made: the guard
   says nothing was changed, and no .tx.* folder is left.
5. Read-only (0444) configuration files: private (0600) while they hold a
   bearer, read-only again once the removal took it out.

Usage: own_entries_journey.py --build DIR
"""
import glob
import json
import os
import stat
import subprocess
import sys
import tempfile
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import SandboxJourney, run_journey  # noqa: E402

TOOLS = ["claude", "codex", "grok", "opencode", "hermes", "openclaw"]
ENTRY = "quill-mesh"


def own_codex(url):
    """A Codex configuration with the user's own quill-mesh table at `url`."""
    return (
        "# my Codex settings\n"
        "model = \"gpt-5-mini\"\n"
        "\n"
        "[mcp_servers.quill-mesh]\n"
        "url = \"%s\"\n"
        "bearer_token_env_var = \"MY_QM_TOKEN\"\n"
        "startup_timeout_sec = 20\n"
        "\n"
        "# my work profile; keep it last\n"
        "\n"
        "[profiles.work]\n"
        "model = \"gpt-5\"\n" % url
    )


class OwnEntriesJourney(SandboxJourney):
    def __init__(self, build):
        self.qm = os.path.join(build, "cli/quillmesh")
        self.double_program = os.path.join(build, "testing/service_double/quillmesh-service-double")
        self.root = tempfile.mkdtemp(prefix="qm-own-entries-journey-")
        self.failures = []
        self.double = None

    # -- helpers ---------------------------------------------------------
    def new_home(self, name):
        """A fresh HOME (state in ~/.quillmesh) with all six tools installed."""
        self.home = os.path.join(self.root, name)
        bin_dir = os.path.join(self.root, name + "-bin")
        os.makedirs(self.home)
        os.makedirs(bin_dir)
        for tool in TOOLS:
            path = os.path.join(bin_dir, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        browser = os.path.join(bin_dir, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
        os.chmod(browser, 0o755)
        self.env = {"HOME": self.home, "PATH": bin_dir + ":/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
                    "TMPDIR": self.root, "BROWSER": browser}
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                self.env[var] = os.environ[var]
        self.state = os.path.join(self.home, ".quillmesh")

    def put(self, rel, text, mode=None):
        path = os.path.join(self.home, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)

    def read(self, rel):
        with open(os.path.join(self.home, rel)) as f:
            return f.read()

    def mode(self, rel):
        return stat.S_IMODE(os.stat(os.path.join(self.home, rel)).st_mode)

    def run(self, args, check=True, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        result = subprocess.run([self.qm] + args, env=env, capture_output=True, text=True, timeout=300)
        if check and result.returncode != 0:
            print(result.stdout + result.stderr, flush=True)
            self.failures.append("quillmesh %s exited %d" % (" ".join(args), result.returncode))
        return result

    def start_double(self):
        args = [self.double_program, "--tool",
                'quillmesh_get_workspace_info={"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"}]}']
        self.double = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=open(os.path.join(self.root, "double.log"), "w"), text=True)
        self.base = self.double.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            raise SystemExit("journey: the service double did not start: " + self.base)
        self.url = self.base + "/mcp"

    def login(self, clients=None):
        args = ["login", "--server", self.url]
        if clients is not None:
            args += ["--install-clients", clients]
        return self.run(args)

    def setup_apply(self, clients):
        plan = self.run(["setup", "plan", "--clients", clients, "--json"])
        return self.run(["setup", "apply", "--clients", clients, "--plan", json.loads(plan.stdout)["plan_id"]])

    def snapshot_folders(self):
        return sorted(glob.glob(os.path.join(self.state, ".tx.*")))

    # -- 1. the user's own table -------------------------------------------
    def users_own_table(self):
        self.step("the user's own quill-mesh table for another server, a sign-in that leaves Codex out")
        self.new_home("home-own-table")
        own = own_codex("https://my-own-quillmesh.example/mcp")
        self.put(".codex/config.toml", own)
        plan = self.run(["setup", "plan", "--clients", "grok", "--json"])
        rows = [c for c in json.loads(plan.stdout).get("changes", []) if c.get("path", "").endswith("config.toml")
                and "/.codex/" in c.get("path", "")]
        self.check(not rows, "setup plan names no change of the user's Codex table%s" % (
            (": " + json.dumps(rows)) if rows else ""))
        self.login("grok")
        self.check(self.read(".codex/config.toml") == own, "~/.codex/config.toml keeps every byte of the user's")
        doc = tomllib.loads(self.read(".codex/config.toml"))
        self.check(doc["mcp_servers"][ENTRY]["bearer_token_env_var"] == "MY_QM_TOKEN", "tomllib reads the user's table")
        hooks = os.path.join(self.home, ".codex/hooks.json")
        self.check(not os.path.exists(hooks) or "hook-event" not in self.read(".codex/hooks.json"),
                   "no hook of ours is left for Codex")
        # With the choice recorded, a tool holding only the user's own table
        # has nothing to lose, and no sign-in says it was disconnected.
        signed = self.login("grok,claude")
        self.check("removed Quillmesh from Codex" not in signed.stdout,
                   "a later sign-in does not claim to have disconnected Codex")
        self.check(self.read(".codex/config.toml") == own, "the later sign-in kept every byte too")
        self.run(["logout"])

        self.step("the same table at the service's URL with the user's own token variable: kept when chosen")
        self.new_home("home-own-table-token-here")
        own = own_codex(self.url)
        self.put(".codex/config.toml", own)
        chosen = self.login("codex")
        self.check("codex keeps its manually configured Quillmesh MCP entry (at %s)" % self.url in chosen.stderr,
                   "the sign-in says Codex keeps the user's entry: %s" % chosen.stderr.strip()[-300:])
        self.check(self.read(".codex/config.toml") == own, "the user's table, with its own credential, keeps every byte")
        self.login("grok")
        self.check(self.read(".codex/config.toml") == own, "left out, it keeps every byte too")

        self.step("the table at the service's URL without a credential: chosen, then left out by a sign-in")
        self.new_home("home-own-table-here")
        own = own_codex(self.url).replace('bearer_token_env_var = "MY_QM_TOKEN"\n', "")
        self.put(".codex/config.toml", own)
        self.login("codex")
        connected = tomllib.loads(self.read(".codex/config.toml"))
        headers = connected["mcp_servers"][ENTRY].get("http_headers", {})
        self.check(headers.get("Authorization", "").startswith("Bearer "), "the sign-in put its bearer into the table")
        self.login("grok")
        text = self.read(".codex/config.toml")
        left = tomllib.loads(text)
        entry = left.get("mcp_servers", {}).get(ENTRY, {})
        self.check(entry.get("url") == self.url and entry.get("startup_timeout_sec") == 20,
                   "the user's table stays with its own keys")
        ours = entry.get("http_headers", {})
        self.check("Authorization" not in ours and "X-Quillmesh-Workspace" not in ours,
                   "only the headers Quillmesh wrote went: %s" % json.dumps(ours))
        self.check("qmh_" not in text and "Bearer" not in text, "no bearer is left in the file")
        kept_lines = [line for line in own.splitlines(keepends=True)]
        self.check(all(line in text for line in kept_lines) and "# my work profile; keep it last\n\n[profiles.work]"
                   in text, "every line of the user's is there, the comment before the next table too")
        self.check(left["profiles"]["work"]["model"] == "gpt-5", "the next table reads as before")

    # -- 2. Hermes dropped by a sign-in ----------------------------------
    def hermes_dropped(self):
        self.step("Hermes with an attached entry, a plain sign-in, then a sign-in without Hermes")
        self.new_home("home-hermes")
        self.put(".hermes/config.yaml", "# Hermes\nmodel:\n  default: claude-sonnet\nmcp_servers:\n  files:\n"
                                        "    command: npx\n")
        self.put(".hermes/.env", "OPENAI_API_KEY=sk-user-own\n")
        self.login("hermes")
        env_after_login = self.read(".hermes/.env")
        self.check("MCP_QUILL_MESH_API_KEY=" in env_after_login, "the sign-in put Hermes's bearer into .env")
        # A second environment to attach: the active one's tools are connected to it already.
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": "https://team.example/mcp"}}}, f)
        self.run(["env", "attach", "team", "--as", "second", "--clients", "hermes"])
        attached = yaml.safe_load(self.read(".hermes/config.yaml"))["mcp_servers"]["second"]
        self.login()
        again = yaml.safe_load(self.read(".hermes/config.yaml"))["mcp_servers"]["second"]
        self.check(again == attached, "the plain sign-in left the attached entry as it was: %s" % json.dumps(again))
        signed = self.login("codex")
        self.check("removed Quillmesh from Hermes" in signed.stdout, "the sign-in names Hermes as removed")
        env_text = self.read(".hermes/.env")
        self.check("MCP_QUILL_MESH_API_KEY" not in env_text, "~/.hermes/.env holds no bearer of ours")
        self.check(env_text == "OPENAI_API_KEY=sk-user-own\n", "~/.hermes/.env keeps the user's own key")
        config = yaml.safe_load(self.read(".hermes/config.yaml"))
        self.check(ENTRY not in config["mcp_servers"] and config["model"]["default"] == "claude-sonnet",
                   "config.yaml reads as the user's, without our entry")

    # -- 3. two attaches under one name -----------------------------------
    def two_attaches(self):
        self.step("two env attach under one name, then a removal")
        self.new_home("home-attach")
        codex = "# mine\nmodel = \"gpt-5-mini\"\n"
        grok = "model = \"grok-4\"\n\n[mcp_servers.files]\ncommand = \"npx\"\n"
        self.put(".codex/config.toml", codex)
        self.put(".grok/config.toml", grok)
        self.login("codex,grok,opencode")
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": "https://team.example/mcp"}}}, f)
        self.run(["env", "attach", "team", "--as", "other"])
        self.run(["env", "attach", "team", "--as", "other", "--clients", "claude"])
        record_path = os.path.join(self.state, "attachments/other.json")
        with open(record_path) as f:
            record = json.load(f)
        self.check(record["clients"] == "claude,codex,grok,opencode",
                   "the record keeps the tools of both attaches: %s" % record["clients"])
        before = {rel: self.read(rel) for rel in (".codex/config.toml", ".grok/config.toml", ".claude.json")}
        refused = self.run(["env", "attach", "production", "--as", "other", "--clients", "claude", "--force"],
                           check=False)
        self.check(refused.returncode == 2 and "codex,grok,opencode" in refused.stderr,
                   "an attach to another URL that strands the first tools is refused: %d %s" % (
                       refused.returncode, refused.stderr.strip()))
        self.check(all(self.read(rel) == text for rel, text in before.items()), "the refused attach changed nothing")
        with open(record_path) as f:
            self.check(json.load(f) == record, "the refused attach left the record as it was")

        self.setup_apply("none")
        self.check(self.read(".codex/config.toml") == codex, "Codex's file is the user's again, no blank line added")
        self.check(self.read(".grok/config.toml") == grok, "Grok's file is the user's again, no blank line added")
        opencode = os.path.join(self.home, ".config/opencode/opencode.json")
        if os.path.exists(opencode):
            with open(opencode) as f:
                self.check("other" not in json.load(f).get("mcp", {}), "OpenCode's attached entry went")
        with open(record_path) as f:
            self.check(json.load(f)["clients"] == "claude", "the record names only the tool that keeps its entry")

    # -- 4. a signal while the snapshot is being made ----------------------
    def early_signals(self):
        self.step("SIGTERM and SIGHUP while a command's snapshot is being made")
        self.new_home("home-signals")
        self.login("grok,claude")
        before = self.read(".grok/config.toml")
        for args in (["workspace", "use", "acme"], ["setup", "apply", "--clients", "claude"]):
            for signal_name, code, word in (("", 143, "SIGTERM"), (":HUP", 129, "SIGHUP")):
                ran = self.run(args, check=False, extra_env={"QM_ENV_TEST_INTERRUPT_AFTER": "snapshot" + signal_name})
                what = "%s with %s" % (" ".join(args), word)
                self.check(ran.returncode == code, "%s ends %d (%d)" % (what, code, ran.returncode))
                self.check("error: interrupted by %s before anything was changed." % word in ran.stderr,
                           "%s says nothing was changed: %s" % (what, ran.stderr.strip()))
                self.check(not self.snapshot_folders(), "%s leaves no snapshot folder: %s" % (
                    what, self.snapshot_folders()))
        self.check(self.read(".grok/config.toml") == before, "Grok's file is as it was")
        self.run(["status"])
        self.check(not self.snapshot_folders(), "the next command finds no .tx.* folder")

    # -- 5. read-only configuration files ---------------------------------
    def read_only_files(self):
        self.step("read-only configuration files through a sign-in and a removal")
        self.new_home("home-read-only")
        grok = "model = \"grok-4\"\n"
        claude = json.dumps({"theme": "dark"}, indent=2) + "\n"
        self.put(".grok/config.toml", grok, 0o444)
        self.put(".claude.json", claude, 0o444)
        self.login("grok,claude")
        for rel in (".grok/config.toml", ".claude.json"):
            self.check(self.mode(rel) == 0o600, "%s is private while it holds a bearer (%o)" % (rel, self.mode(rel)))
        self.login("codex")
        for rel in (".grok/config.toml", ".claude.json"):
            self.check(self.mode(rel) == 0o444, "%s is read-only again after the removal (%o)" % (rel, self.mode(rel)))
        self.check(self.read(".grok/config.toml") == grok, "Grok's file is the user's again")
        self.check(json.loads(self.read(".claude.json")).get("theme") == "dark", "Claude's file reads as the user's")
        record = os.path.join(self.state, "client-file-modes.json")
        kept = {}
        if os.path.exists(record):
            with open(record) as f:
                kept = json.load(f)["modes"]
        gone = [path for path in kept if path.endswith((".grok/config.toml", ".claude.json"))]
        self.check(not gone, "the record of kept modes forgot the removed tools' files: %s" % gone)

    def main(self):
        self.start_double()
        self.users_own_table()
        self.hermes_dropped()
        self.two_attaches()
        self.early_signals()
        self.read_only_files()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(OwnEntriesJourney))
