#!/usr/bin/env python3
"""The user's own quill-mesh entries in all six tools' files, through every
command, with the real program against the service double on 127.0.0.1;
every file is read back with tomllib, PyYAML and json, and the user's bytes
are compared byte for byte.

1. Each tool's file holds the user's own `quill-mesh` entry at another
   server (their own Authorization, their own token variable, a comment above
   the next table or entry). With no record of the choice, the reads and
   previews (version, status, doctor, setup plan, setup status) write
   nothing, and skills sync chooses no tool. Then: a plain sign-in, a failed
   env attach, a sign-in listing all six tools (each reported as keeping its
   entry, the sign-in goes on), setup apply, setup status ("kept by the
   user"), env use, a sign-in that leaves the tools out, logout and
   uninstall: the user's entry is never rewritten, never deleted, and each
   file ends as the user wrote it.
2. The external table on Quillmesh's own origin with headers of the user's:
   a sign-in puts Quillmesh's bearer and workspace into it, a removal takes
   exactly those and leaves the user's header; a bearer of the user's own on
   that origin is never taken.
3. The same entries at Quillmesh's built-in production and staging
   addresses, with the user's own token and headers: status counts none of
   them, a first sign-in listing Codex removes nothing, a sign-in listing
   Claude and Codex, setup apply, setup apply --clients none and logout
   keep every file byte for byte.
4. The user's own Codex entry in each valid TOML spelling (a bare header
   name, dotted keys, inline tables) at another server and at production,
   Grok's in dotted keys: sign-in, setup apply, a sign-in leaving them out,
   setup apply --clients none and logout set Claude up and take it away,
   and keep the user's files byte for byte.

Usage: users_entries_journey.py --build DIR
"""
import json
import os
import sys
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import run_journey  # noqa: E402
from own_entries_journey import OwnEntriesJourney  # noqa: E402

OWN_URL = "https://qm.self-hosted.example/mcp"
# Quillmesh's built-in production and staging addresses.
PRODUCTION_URL = "https://app.quillmesh.com/mcp"
STAGING_URL = "https://staging.quillmesh.com/mcp"
TOOLS = ["claude", "codex", "grok", "opencode", "hermes", "openclaw"]

# Each tool: its configuration file, the user's text, the reader, and the
# user's entry as that reader gives it.
CLAUDE = """{
    "theme": "dark",
    "mcpServers": {
        "quill-mesh": {
            "type": "http",
            "url": "%s",
            "headers": {
                "Authorization": "Bearer my-own-token",
                "X-Mine": "1"
            }
        },
        "files": {
            "command": "npx"
        }
    }
}
""" % OWN_URL

CODEX = """# my Codex settings
model = "gpt-5-mini"

[mcp_servers.quill-mesh]
url = "%s"
bearer_token_env_var = "MY_QM_TOKEN"
http_headers = { "Authorization" = "Bearer my-own-token" }

# my fast profile, keep this comment
[profiles.fast]
model = "gpt-5"
""" % OWN_URL

GROK = """model = "grok-4"

[mcp_servers.quill-mesh]
url = "%s"
bearer_token_env_var = "MY_QM_TOKEN"

[mcp_servers.quill-mesh.headers]
Authorization = "Bearer my-own-token"

# the last server of mine
[mcp_servers.notes]
command = "npx"
""" % OWN_URL

OPENCODE = """{
  "$schema": "https://opencode.ai/config.json",
  "mcp": {
    "quill-mesh": {
      "type": "remote",
      "url": "%s",
      "headers": { "Authorization": "Bearer {env:MY_QM_TOKEN}" }
    }
  }
}
""" % OWN_URL

HERMES = """# Hermes
model:
  default: claude-sonnet
mcp_servers:
  quill-mesh:
    url: "%s"
    headers:
      Authorization: "Bearer ${MY_QM_TOKEN}"
  # my notes server
  notes:
    command: npx
""" % OWN_URL

OPENCLAW = """{
  "mcp": {
    "servers": {
      "quill-mesh": {
        "transport": "streamable-http",
        "url": "%s",
        "headers": { "Authorization": "Bearer my-own-token" }
      }
    }
  }
}
""" % OWN_URL

CASES = [
    # tool, file, text, reader, key path to the entry
    ("claude", ".claude.json", CLAUDE, json.loads, ["mcpServers", "quill-mesh"]),
    ("codex", ".codex/config.toml", CODEX, tomllib.loads, ["mcp_servers", "quill-mesh"]),
    ("grok", ".grok/config.toml", GROK, tomllib.loads, ["mcp_servers", "quill-mesh"]),
    ("opencode", ".config/opencode/opencode.json", OPENCODE, json.loads, ["mcp", "quill-mesh"]),
    ("hermes", ".hermes/config.yaml", HERMES, yaml.safe_load, ["mcp_servers", "quill-mesh"]),
    ("openclaw", ".openclaw/openclaw.json", OPENCLAW, json.loads, ["mcp", "servers", "quill-mesh"]),
]

# The user's Claude settings, indented by four spaces.
SETTINGS = """{
    "model": "opus",
    "permissions": {
        "allow": [
            "Bash(ls:*)"
        ]
    }
}
"""


def dig(doc, keys):
    for key in keys:
        if not isinstance(doc, dict) or key not in doc:
            return None
        doc = doc[key]
    return doc


def own_span(text):
    """The user's entry with what follows it up to the next table or entry:
    the bytes no command may change."""
    start = text.index("quill-mesh")
    start = text.rindex("\n", 0, start) + 1
    for marker in ("\n[profiles.fast]", "\n[mcp_servers.notes]", "\n  notes:", '\n        "files"', "\n    }\n  }"):
        end = text.find(marker, start)
        if end != -1:
            return text[start:end]
    return text[start:]


class UsersEntriesJourney(OwnEntriesJourney):
    def files_are_the_users(self, what, whole=True):
        """Every tool's file still holds the user's entry byte for byte (and,
        with `whole`, is the user's file as written)."""
        for tool, rel, text, reader, keys in CASES:
            now = self.read(rel)
            if whole:
                self.check(now == text, "%s: %s is the user's file byte for byte" % (what, rel))
            else:
                self.check(own_span(text) in now, "%s: %s keeps the user's entry byte for byte" % (what, rel))
            try:
                entry = dig(reader(now), keys)
            except Exception as error:  # noqa: BLE001 - any parse failure is a failed check
                entry = None
                self.check(False, "%s: %s parses: %s" % (what, rel, error))
            self.check(entry == dig(reader(text), keys), "%s: the parser reads the user's %s entry" % (what, tool))
            self.check("qmh_" not in now and "X-Quillmesh-Workspace" not in now,
                       "%s: no header of Quillmesh's went into %s" % (what, rel))

    def nothing_written(self, what):
        self.files_are_the_users(what)
        self.check(self.read(".claude/settings.json") == SETTINGS,
                   "%s: ~/.claude/settings.json is the user's, four-space indentation kept" % what)
        self.check(not os.path.exists(os.path.join(self.home, ".codex/hooks.json")),
                   "%s: no ~/.codex/hooks.json was created" % what)
        self.check(not os.path.exists(os.path.join(self.state, "client-choice.json")),
                   "%s: no choice was recorded" % what)

    # -- 1. the user's own entries in all six tools -----------------------
    def users_entries(self):
        self.step("the user's own quill-mesh entries in all six tools, nothing recorded: reads and previews")
        self.new_home("home-users-entries")
        for tool, rel, text, reader, keys in CASES:
            self.put(rel, text)
        self.put(".claude/settings.json", SETTINGS)
        for args in (["version"], ["version", "--json"], ["status"], ["doctor"], ["setup", "status"],
                     ["setup", "plan", "--clients", "claude,codex"], ["setup", "plan", "--clients", ",".join(TOOLS)]):
            self.run(args, check=False)
            self.nothing_written(" ".join(args))
        status = self.run(["setup", "status"], check=False)
        for tool in TOOLS:
            self.check("  %s: kept by the user\n" % tool in status.stdout,
                       "setup status says %s is kept by the user" % tool)
        self.check("repairable" not in status.stdout, "setup status calls no tool repairable")
        plan = self.run(["setup", "plan", "--clients", "claude,codex", "--json"], check=False)
        doc = json.loads(plan.stdout)
        self.check(not [c for c in doc["changes"] if c.get("tool") not in ("claude", "codex", None)],
                   "setup plan changes nothing of the tools it was not given: %s" % json.dumps(doc["changes"]))
        self.check(any("codex keeps its manually configured Quillmesh MCP entry (at %s)" % OWN_URL in w
                       for w in doc["warnings"]), "setup plan says Codex keeps the user's entry")
        self.check(not [c for c in doc["changes"] if "write the quill-mesh MCP entry" in c.get("description", "")
                        and c.get("tool") == "codex"], "setup plan does not promise to write Codex's entry")
        self.run(["skills", "sync"], check=False)
        self.files_are_the_users("skills sync")
        choice = os.path.join(self.state, "client-choice.json")
        if os.path.exists(choice):
            with open(choice) as f:
                recorded = json.load(f).get("clients", "")
            self.check(recorded == "", "skills sync chose no tool from the user's entries: %r" % recorded)

        self.step("a plain sign-in, a failed env attach, a plain sign-in again")
        signed = self.login()
        self.check("removed Quillmesh" not in signed.stdout, "the plain sign-in removes nothing")
        self.nothing_written("plain sign-in")
        attach = self.run(["env", "attach", "legacy", "--as", "other"], check=False)
        self.check(attach.returncode != 0, "env attach of an unknown environment fails")
        self.login()
        self.nothing_written("plain sign-in after a failed env attach")

        self.step("a sign-in listing only Claude: the five left out hold only the user's entries")
        only = self.login("claude")
        self.check("removed Quillmesh" not in only.stdout and "replaces the chosen" not in only.stdout,
                   "the sign-in names no tool as disconnected: %s" % only.stdout)
        for tool, rel, text, reader, keys in CASES[1:]:
            self.check(self.read(rel) == text, "%s: left out, %s is the user's file byte for byte" % (tool, rel))
        self.check(not os.path.exists(os.path.join(self.home, ".codex/hooks.json")), "no ~/.codex/hooks.json was made")
        self.check(own_span(CLAUDE) in self.read(".claude.json"), "Claude, chosen, keeps the user's entry byte for byte")
        self.check("kept the manually configured quill-mesh MCP entry (at %s)" % OWN_URL in only.stdout
                   and "Claude MCP URL" not in only.stdout and "Claude MCP config" not in only.stdout,
                   "the installer says Claude's entry was kept, not written")

        self.step("a sign-in listing all six tools")
        listed = self.login(",".join(TOOLS))
        for tool in TOOLS:
            self.check("%s keeps its manually configured Quillmesh MCP entry (at %s)" % (tool, OWN_URL)
                       in listed.stderr, "the sign-in says %s keeps the user's entry" % tool)
        early = listed.stderr.find("keeps its manually configured")
        browser = listed.stderr.find("http://127.0.0.1")
        self.check(early != -1 and (browser == -1 or early < browser), "it says so before its browser step")
        self.check(listed.stderr.count("codex keeps its manually configured") == 1, "and says it once")
        self.files_are_the_users("sign-in listing all six", whole=False)
        settings = self.read(".claude/settings.json")
        self.check(settings.startswith('{\n    "model": "opus",\n    "permissions"') and "hook-event" in settings,
                   "Claude, now chosen, gets its hooks with its own indentation and key order")

        self.step("setup apply, setup status, env use")
        applied = self.setup_apply(",".join(TOOLS))
        self.check(applied.returncode == 0, "setup apply goes on with the user's entries kept")
        self.files_are_the_users("setup apply", whole=False)
        status = self.run(["setup", "status"])
        for tool in TOOLS:
            self.check("  %s: kept by the user\n" % tool in status.stdout,
                       "setup status says %s is kept by the user" % tool)
        shown = self.run(["status"], check=False)
        for tool in TOOLS:
            self.check("  %s: kept by the user\n    %s keeps its manually configured Quillmesh MCP entry (at %s)"
                       % (tool, tool, OWN_URL) in shown.stdout, "status says %s keeps the user's entry" % tool)
        self.check("drift:         none" in shown.stdout, "status counts the user's entries as no drift")
        doctor = self.run(["doctor"], check=False)
        self.check("client configuration state: kept by the user (codex keeps its manually configured Quillmesh MCP "
                   "entry (at %s)" % OWN_URL in doctor.stdout, "doctor says Codex keeps the user's entry")
        self.check("harness bearer is readable" not in doctor.stdout,
                   "doctor takes no bearer of the user's for Quillmesh's")
        self.files_are_the_users("doctor", whole=False)
        self.files_are_the_users("status", whole=False)
        active = next(p["name"] for p in json.loads(self.run(["env", "list", "--json"]).stdout)["profiles"]
                      if p.get("selected"))
        self.run(["env", "use", active], check=False)
        self.files_are_the_users("env use", whole=False)
        self.run(["skills", "sync"], check=False)
        self.files_are_the_users("skills sync of the chosen tools", whole=False)
        self.run(["env", "attach", active, "--as", "second", "--clients", "codex"], check=False)
        self.check(own_span(CODEX) in self.read(".codex/config.toml"), "env attach keeps the user's Codex table")
        self.setup_apply("claude,codex,grok,opencode,hermes,openclaw")

        self.step("a sign-in that leaves the tools out, logout, uninstall")
        left = self.login("claude")
        self.check("removed Quillmesh from Claude" not in left.stdout, "Claude stays chosen")
        claude_now = self.read(".claude.json")
        self.check(own_span(CLAUDE) in claude_now, "Claude's file keeps the user's entry byte for byte")
        for tool, rel, text, reader, keys in CASES[1:]:
            self.check(self.read(rel) == text, "%s: left out, %s is the user's file byte for byte" % (tool, rel))
        self.check(not os.path.exists(os.path.join(self.home, ".codex/hooks.json")) or
                   "hook-event" not in self.read(".codex/hooks.json"), "no hook of ours is left for Codex")
        self.run(["logout"], check=False)
        self.check(own_span(CLAUDE) in self.read(".claude.json"), "logout keeps Claude's entry byte for byte")
        self.run(["uninstall", "--dry-run"], check=False)
        self.run(["uninstall"], check=False)
        self.check(own_span(CLAUDE) in self.read(".claude.json"), "uninstall keeps Claude's entry byte for byte")
        for tool, rel, text, reader, keys in CASES[1:]:
            self.check(self.read(rel) == text, "%s: at the end %s is the user's file byte for byte" % (tool, rel))

        self.step("a first sign-in listing a tool that keeps the user's own entry")
        self.new_home("home-first-sign-in")
        self.put(".codex/config.toml", CODEX)
        first = self.login("claude,codex")
        told = first.stderr.find("codex keeps its manually configured Quillmesh MCP entry (at %s)" % OWN_URL)
        browser = first.stderr.find("Open this URL to sign in")
        self.check(told != -1 and browser != -1 and told < browser,
                   "the sign-in says so before its browser step: %s" % first.stderr.strip()[:400])
        self.check(first.stderr.count("codex keeps its manually configured") == 1, "and says it once")
        self.check(own_span(CODEX) in self.read(".codex/config.toml"), "the user's Codex table stays byte for byte")

    # -- 3. the user's own entries at Quillmesh's own addresses -------------
    def quillmesh_origin_entries(self):
        """The user's own entries at the built-in production and staging
        addresses, with the user's own token, variable and headers, in all six
        tools: Quillmesh cannot show it wrote any of them, so no command takes,
        writes or removes one."""
        for origin in (PRODUCTION_URL, STAGING_URL):
            texts = {rel: text.replace(OWN_URL, origin) for tool, rel, text, reader, keys in CASES}
            env_text = "OTHER=1\nMY_QM_TOKEN=my-own-hermes-token\n"

            def kept(what):
                """Every tool's file is the user's byte for byte and reads back
                as the user wrote it, Hermes's .env too."""
                for tool, rel, text, reader, keys in CASES:
                    now = self.read(rel)
                    self.check(now == texts[rel], "%s: %s is the user's file byte for byte" % (what, rel))
                    try:
                        entry = dig(reader(now), keys)
                    except Exception as error:  # noqa: BLE001 - any parse failure is a failed check
                        entry = None
                        self.check(False, "%s: %s parses: %s" % (what, rel, error))
                    self.check(entry == dig(reader(texts[rel]), keys) and entry.get("url") == origin,
                               "%s: the parser reads the user's %s entry at %s" % (what, tool, origin))
                self.check(self.read(".hermes/.env") == env_text, "%s: ~/.hermes/.env is the user's" % what)

            self.step("the user's own Claude, OpenCode, OpenClaw and Hermes entries at %s: a first sign-in listing "
                      "Codex" % origin)
            self.new_home("home-first-codex-" + origin.split("//")[1].split(".")[0])
            others = [(tool, rel) for tool, rel, text, reader, keys in CASES if tool not in ("codex", "grok")]
            for tool, rel in others:
                self.put(rel, texts[rel])
            first = self.login("codex")
            self.check(first.returncode == 0 and "removed Quillmesh" not in first.stdout
                       and "replaces the chosen" not in first.stdout,
                       "the sign-in takes none of them for chosen and removes nothing: %s" % first.stdout.strip()[-300:])
            for tool, rel in others:
                self.check(self.read(rel) == texts[rel], "%s: %s is the user's file byte for byte" % (tool, rel))
            codex = tomllib.loads(self.read(".codex/config.toml"))
            self.check(dig(codex, ["mcp_servers", "quill-mesh", "url"]) == self.url, "Codex is set up")

            self.step("the user's own entries at %s in all six tools, never signed in" % origin)
            self.new_home("home-own-at-" + origin.split("//")[1].split(".")[0])
            for rel, text in texts.items():
                self.put(rel, text)
            self.put(".hermes/.env", env_text)
            status = self.run(["status"], check=False)
            self.check("MCP:      yes" not in status.stdout,
                       "status counts none of the user's entries as Quillmesh's connection")
            kept("status")

            self.step("a first sign-in listing Codex")
            first = self.login("codex")
            self.check("removed Quillmesh" not in first.stdout and "replaces the chosen" not in first.stdout,
                       "the sign-in takes no tool for chosen and removes nothing: %s" % first.stdout.strip()[-400:])
            self.check("codex keeps its manually configured Quillmesh MCP entry (at %s)" % origin in first.stderr,
                       "it says Codex keeps the user's entry")
            kept("first sign-in listing Codex")

            self.step("a sign-in listing Claude and Codex")
            both = self.login("claude,codex")
            for tool in ("claude", "codex"):
                self.check("%s keeps its manually configured Quillmesh MCP entry (at %s)" % (tool, origin)
                           in both.stderr, "the sign-in says %s keeps the user's entry" % tool)
            self.check("Claude MCP URL" not in both.stdout and "Claude MCP config" not in both.stdout,
                       "the installer writes nothing into Claude's entry")
            kept("sign-in listing Claude and Codex")
            shown = self.run(["status"], check=False)
            self.check("drift:         none" in shown.stdout and "MCP:      yes" not in shown.stdout,
                       "status counts the user's entries neither as drift nor as Quillmesh's connection")
            for tool in ("claude", "codex"):
                self.check("  %s: kept by the user\n" % tool in shown.stdout, "status says %s is kept by the user" % tool)
            kept("status")

            self.step("setup apply, setup apply --clients none, logout")
            applied = self.setup_apply("claude,codex")
            self.check(applied.returncode == 0, "setup apply goes on with the user's entries kept")
            kept("setup apply --clients claude,codex")
            none = self.run(["setup", "apply", "--clients", "none"], check=False)
            self.check(none.returncode == 0, "setup apply --clients none ends well: %s" % none.stderr.strip()[-300:])
            self.check("remove Quillmesh MCP entry" not in none.stdout and "removed Quillmesh" not in none.stdout,
                       "nothing of the user's is named as removed: %s" % none.stdout.strip()[-400:])
            kept("setup apply --clients none")
            self.run(["logout"], check=False)
            kept("logout")

    def tree(self, tool):
        """The files of `tool`'s folders with their contents."""
        roots = {"codex": [".codex", ".agents"], "grok": [".grok"]}[tool]
        files = {}
        for root in roots:
            for folder, _, names in os.walk(os.path.join(self.home, root)):
                for name in names:
                    path = os.path.join(folder, name)
                    with open(path, "rb") as f:
                        files[path] = f.read()
        return files

    # -- 4. the user's own Codex entry in every TOML spelling --------------
    def toml_spellings(self):
        """Valid TOML spellings of the user's own entry are read as the user's:
        the other tool is set up, the user's file keeps every byte."""
        spellings = [
            ("a bare header name", "[mcp_servers.quill-mesh]\nurl = \"%s\"\n"
             "http_headers = { Authorization = \"Bearer mine\", X-Mine = \"1\" }\n"),
            ("dotted keys", "model = \"o4\"\nmcp_servers.quill-mesh.url = \"%s\"\n"),
            ("an inline table of [mcp_servers]", "[mcp_servers]\nquill-mesh = { url = \"%s\" }\n"),
            ("an inline table at the root", "mcp_servers = { quill-mesh = { url = \"%s\" } }\n"),
        ]
        for at, origin in enumerate((OWN_URL, PRODUCTION_URL)):
            for index, (name, spelling) in enumerate(spellings):
                text = "# my Codex settings\n" + spelling % origin
                self.step("Codex's own entry as %s at %s" % (name, origin))
                self.new_home("home-toml-%d-%d" % (at, index))
                self.put(".codex/config.toml", text)
                grok = "model = \"grok-4\"\nmcp_servers.quill-mesh.url = \"%s\"\n" % origin
                self.put(".grok/config.toml", grok)
                ours = tomllib.loads(text)

                def codex_kept(what):
                    now = self.read(".codex/config.toml")
                    self.check(now == text, "%s: Codex's config.toml is the user's byte for byte" % what)
                    self.check(tomllib.loads(now) == ours, "%s: tomllib reads the user's entry" % what)
                    self.check(self.read(".grok/config.toml") == grok
                               and tomllib.loads(self.read(".grok/config.toml")) == tomllib.loads(grok),
                               "%s: Grok's dotted entry is kept and reads as the user's" % what)

                signed = self.login("claude,codex,grok")
                self.check(signed.returncode == 0, "the sign-in goes on: %s" % signed.stderr.strip()[-300:])
                self.check("codex keeps its manually configured Quillmesh MCP entry (at %s)" % origin in signed.stderr,
                           "the sign-in says Codex keeps the user's entry")
                claude = json.loads(self.read(".claude.json"))
                self.check(dig(claude, ["mcpServers", "quill-mesh", "url"]) == self.url, "Claude is set up")
                codex_kept("sign-in")
                applied = self.setup_apply("claude,codex,grok")
                self.check(applied.returncode == 0, "setup apply goes on: %s" % applied.stderr.strip()[-300:])
                codex_kept("setup apply")
                before = {tool: self.tree(tool) for tool in ("codex", "grok")}
                left = self.login("claude")
                for tool, name in (("codex", "Codex"), ("grok", "Grok")):
                    named = ("removed Quillmesh from %s: not in --install-clients" % name) in left.stdout
                    changed = self.tree(tool) != before[tool]
                    self.check(named == changed, "a sign-in leaving %s out says it removed Quillmesh exactly when it "
                               "changed a file of %s (named: %s, changed: %s)" % (name, name, named, changed))
                codex_kept("sign-in leaving Codex out")
                none = self.run(["setup", "apply", "--clients", "none"], check=False)
                self.check(none.returncode == 0, "setup apply --clients none ends well")
                self.check(dig(json.loads(self.read(".claude.json")), ["mcpServers", "quill-mesh"]) is None,
                           "Claude's entry, Quillmesh's, is removed")
                codex_kept("setup apply --clients none")
                self.run(["logout"], check=False)
                codex_kept("logout")

    # -- 2. the external table on Quillmesh's own origin -------------------
    def external_table(self):
        for header, ours_go in (('"X-Mine" = "keep-me"', True), ('"Authorization" = "Bearer my-own-token"', False)):
            self.step("the external Codex table on Quillmesh's origin with %s" % header)
            self.new_home("home-external-%d" % ours_go)
            text = ("model = \"gpt-5-mini\"\n\n[mcp_servers.quill-mesh]\nurl = \"%s\"\nhttp_headers = { %s }\n\n"
                    "# my work profile\n[profiles.work]\nmodel = \"gpt-5\"\n" % (self.url, header))
            self.put(".codex/config.toml", text)
            signed = self.login("codex" if ours_go else "claude")
            self.check("verification failed" not in signed.stderr, "the sign-in reports no failed check: %s"
                       % signed.stderr.strip()[-300:])
            entry = tomllib.loads(self.read(".codex/config.toml"))["mcp_servers"]["quill-mesh"]
            if ours_go:
                headers = entry.get("http_headers", {})
                self.check(headers.get("X-Mine") == "keep-me" and headers.get("Authorization", "").startswith(
                    "Bearer "), "the sign-in put its bearer beside the user's header: %s" % json.dumps(headers))
                self.login("claude")
                after = self.read(".codex/config.toml")
                left = tomllib.loads(after)["mcp_servers"]["quill-mesh"]
                self.check(left.get("http_headers") == {"X-Mine": "keep-me"} and left.get("url") == self.url,
                           "the removal took only Quillmesh's headers: %s" % json.dumps(left))
                self.check("# my work profile\n[profiles.work]" in after and "Bearer" not in after,
                           "the comment above the next table stays, no bearer is left")
            else:
                self.check(entry.get("http_headers", {}).get("Authorization") == "Bearer my-own-token",
                           "a tool left out keeps the user's own bearer on Quillmesh's origin: %s" % json.dumps(entry))
                self.login("grok")
                after = tomllib.loads(self.read(".codex/config.toml"))["mcp_servers"]["quill-mesh"]
                self.check(after.get("http_headers", {}).get("Authorization") == "Bearer my-own-token",
                           "a later sign-in leaves the user's own bearer too")

    def main(self):
        self.start_double()
        self.users_entries()
        self.quillmesh_origin_entries()
        self.toml_spellings()
        self.external_table()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(UsersEntriesJourney))
