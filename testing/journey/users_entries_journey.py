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
    def parsed_entry(self, what, rel, now, reader, keys):
        """The entry at `keys` of `now`, the text of the file `rel`, as
        `reader` parses it; None, and a failed check, when it does not parse."""
        try:
            return dig(reader(now), keys)
        except Exception as error:  # noqa: BLE001 - any parse failure is a failed check
            self.check(False, "%s: %s parses: %s" % (what, rel, error))
            return None

    def files_are_the_users(self, what, whole=True):
        """Every tool's file still holds the user's entry byte for byte (and,
        with `whole`, is the user's file as written)."""
        for tool, rel, text, reader, keys in CASES:
            now = self.read(rel)
            if whole:
                self.check(now == text, "%s: %s is the user's file byte for byte" % (what, rel))
            else:
                self.check(own_span(text) in now, "%s: %s keeps the user's entry byte for byte" % (what, rel))
            entry = self.parsed_entry(what, rel, now, reader, keys)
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
        self.check(self.read(".claude/settings.json") == SETTINGS,
                   "Claude, chosen but keeping the user's entry, gets no hooks: settings.json is the user's")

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
                    entry = self.parsed_entry(what, rel, now, reader, keys)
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
        self.env_use_over_kept_tools()
        self.all_with_tools_missing()
        self.attach_of_the_active_environment()
        return 1 if self.failures else 0

    # -- 3. env use over tools that keep the user's own entries ------------
    def tool_files(self, folder):
        """Every file under `folder` of the home, relative to the home."""
        found = []
        for top, dirs, files in os.walk(os.path.join(self.home, folder)):
            found += [os.path.relpath(os.path.join(top, name), self.home) for name in files]
        return sorted(found)

    def kept_tools_untouched(self, what, cases, homes, extra=()):
        """The tools of `cases` hold the user's files byte for byte, as each
        parser reads them, with their modes, and nothing of Quillmesh's beside
        them in their folders `homes` (the user's own `extra` files aside)."""
        for tool, rel, text, reader, keys in cases:
            now = self.read(rel)
            self.check(now == text, "%s: %s is the user's file byte for byte" % (what, rel))
            entry = self.parsed_entry(what, rel, now, reader, keys)
            self.check(entry == dig(reader(text), keys), "%s: the parser reads the user's %s entry" % (what, tool))
            self.check(self.mode(rel) == 0o644, "%s: %s keeps its mode 0644 (%o)" % (what, rel, self.mode(rel)))
        wanted = sorted([case[1] for case in cases] + list(extra))
        found = sorted(sum((self.tool_files(folder) for folder in homes), []))
        self.check(found == wanted, "%s: the kept tools' folders hold only the user's files: %s" % (what, found))

    def active_environment_is(self, what, name, url):
        """The active pointer, the connection manifest and the profile's
        manifest all name `name` at `url`."""
        with open(os.path.join(self.state, "active")) as f:
            self.check(f.read().strip() == name, "%s: the active environment is '%s'" % (what, name))
        with open(os.path.join(self.state, "manifest.json")) as f:
            manifest = json.load(f)
        self.check(manifest.get("url") == url, "%s: the connection manifest is at %s: %r" % (what, url, manifest))
        profile = os.path.join(self.state, "envs", name, "manifest.json")
        with open(profile) if os.path.exists(profile) else open(os.devnull) as f:
            self.check(json.loads(f.read() or "{}").get("url") == url,
                       "%s: the profile of '%s' is at %s" % (what, name, url))

    def connected_at(self, what, url):
        """Claude's JSON and Codex's TOML entries, Quillmesh's, point at `url`."""
        claude = json.loads(self.read(".claude.json"))["mcpServers"]["quill-mesh"]
        codex = tomllib.loads(self.read(".codex/config.toml"))["mcp_servers"]["quill-mesh"]
        self.check(claude.get("url") == url and codex.get("url") == url,
                   "%s: Claude and Codex point at %s: %s, %s" % (what, url, claude.get("url"), codex.get("url")))

    def env_use_over_kept_tools(self):
        self.step("env use, --dry-run and --force with four tools that keep the user's own entries")
        self.new_home("home-env-use-kept")
        kept = CASES[2:]
        homes = [".grok", ".config/opencode", ".hermes", ".openclaw"]
        env_file = ".hermes/.env"
        for tool, rel, text, reader, keys in kept:
            self.put(rel, text)
        self.put(env_file, "MY_QM_TOKEN=my-own-hermes-secret\n")
        signed = self.login(",".join(TOOLS))
        for tool in ("grok", "opencode", "hermes", "openclaw"):
            self.check("%s keeps its manually configured Quillmesh MCP entry (at %s)" % (tool, OWN_URL)
                       in signed.stderr, "the sign-in says %s keeps the user's entry" % tool)
        self.kept_tools_untouched("sign-in listing all six", kept, homes, [env_file])
        self.check(self.read(env_file) == "MY_QM_TOKEN=my-own-hermes-secret\n", "Hermes's .env is the user's")
        self.connected_at("sign-in listing all six", self.url)
        self.run(["skills", "sync"])
        self.kept_tools_untouched("skills sync of the chosen tools", kept, homes, [env_file])
        self.run(["setup", "apply", "--clients", ",".join(TOOLS)])
        self.kept_tools_untouched("setup apply of all six", kept, homes, [env_file])
        doctor = self.run(["doctor"], check=False)
        self.check("QM skill missing" not in doctor.stdout and "managed QM block missing" not in doctor.stdout,
                   "doctor misses no skill or guidance of the tools kept by the user")
        active = next(p["name"] for p in json.loads(self.run(["env", "list", "--json"]).stdout)["profiles"]
                      if p.get("selected"))
        team = "https://team.example/mcp"
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": team}}}, f)

        for args, name, url in ((["env", "use", "team", "--dry-run"], active, self.url),
                                (["env", "use", "team"], "team", team),
                                (["env", "use", active, "--force"], active, self.url)):
            what = " ".join(args)
            used = self.run(args, check=False)
            self.check(used.returncode == 0, "%s goes on over the kept tools (exit %d): %s"
                       % (what, used.returncode, used.stderr.strip()[-300:]))
            self.check("refusing to replace" not in used.stderr, "%s refuses nothing" % what)
            for tool in ("grok", "opencode", "hermes", "openclaw"):
                self.check("%s keeps its manually configured Quillmesh MCP entry (at %s)" % (tool, OWN_URL)
                           in used.stdout + used.stderr, "%s says %s keeps the user's entry" % (what, tool))
            self.kept_tools_untouched(what, kept, homes, [env_file])
            self.active_environment_is(what, name, url)
            self.connected_at(what, url)

        self.step("env use over Quillmesh's own Codex block at a URL it did not write")
        moved = "https://moved.example/mcp"
        codex = self.read(".codex/config.toml")
        self.check(codex.count('url = "%s"' % self.url) == 1, "Codex's managed block holds the one entry")
        self.put(".codex/config.toml", codex.replace('url = "%s"' % self.url, 'url = "%s"' % moved))
        claude = self.read(".claude.json")
        for args in (["env", "use", "team", "--dry-run"], ["env", "use", "team"]):
            what = " ".join(args)
            refused = self.run(args, check=False)
            self.check(refused.returncode == 2 and "error: refusing to replace custom MCP URL (%s); re-run with "
                       "--force to confirm.\n" % moved in refused.stderr,
                       "%s refuses to replace Quillmesh's entry at %s (exit %d): %s"
                       % (what, moved, refused.returncode, refused.stderr.strip()[-300:]))
            self.check(tomllib.loads(self.read(".codex/config.toml"))["mcp_servers"]["quill-mesh"]["url"] == moved
                       and self.read(".claude.json") == claude, "%s changes no tool's file" % what)
            self.kept_tools_untouched(what, kept, homes, [env_file])
            self.active_environment_is(what, active, self.url)
        forced = self.run(["env", "use", "team", "--force"], check=False)
        self.check(forced.returncode == 0, "env use team --force replaces it (exit %d): %s"
                   % (forced.returncode, forced.stderr.strip()[-300:]))
        self.connected_at("env use team --force", team)
        self.active_environment_is("env use team --force", "team", team)
        self.kept_tools_untouched("env use team --force", kept, homes, [env_file])

    # -- 4. `all` with tools missing ---------------------------------------
    def all_with_tools_missing(self):
        self.step("all in every tool list, with Grok and OpenClaw not installed and Hermes keeping its entry")
        self.new_home("home-all-missing")
        for tool in ("grok", "openclaw"):
            os.unlink(os.path.join(self.root, "home-all-missing-bin", tool))
        env_file = ".hermes/.env"
        hermes = [case for case in CASES if case[0] == "hermes"]
        self.put(hermes[0][1], HERMES)
        self.put(env_file, "MY_QM_TOKEN=my-own-hermes-secret\n")
        left_out = "all left out Grok and OpenClaw: not installed on this machine"

        def missing_stay_missing(what):
            for folder in (".grok", ".openclaw"):
                self.check(not os.path.exists(os.path.join(self.home, folder)),
                           "%s: no ~/%s was made for a tool that is not installed" % (what, folder))

        self.login()
        synced = self.run(["skills", "sync", "--install-clients", "all"], check=False)
        self.check(synced.returncode == 0 and "--install-clients " + left_out in synced.stdout + synced.stderr,
                   "skills sync --install-clients all names the tools it left out: %s" % synced.stdout[:300])
        missing_stay_missing("skills sync --install-clients all")
        self.kept_tools_untouched("skills sync --install-clients all", hermes, [".hermes"], [env_file])
        self.check(os.path.exists(os.path.join(self.home, ".claude/skills/quillmesh/SKILL.md")),
                   "skills sync gave Claude, installed, the skill")

        team = "https://team.example/mcp"
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": team}}}, f)
        attached = self.run(["env", "attach", "team", "--as", "second", "--clients", "all"], check=False)
        self.check(attached.returncode == 0 and "--clients " + left_out in attached.stdout + attached.stderr,
                   "env attach --clients all names the tools it left out: %s" % (attached.stdout + attached.stderr))
        missing_stay_missing("env attach --clients all")
        self.check(json.loads(self.read(".claude.json"))["mcpServers"]["second"]["url"] == team and
                   tomllib.loads(self.read(".codex/config.toml"))["mcp_servers"]["second"]["url"] == team and
                   yaml.safe_load(self.read(".hermes/config.yaml"))["mcp_servers"]["second"]["url"] == team,
                   "env attach gave the installed tools the second entry")
        hermes_now = self.read(".hermes/config.yaml")
        self.check(own_span(HERMES) in hermes_now and yaml.safe_load(hermes_now)["mcp_servers"]["quill-mesh"] ==
                   yaml.safe_load(HERMES)["mcp_servers"]["quill-mesh"], "env attach keeps Hermes's own entry")
        with open(os.path.join(self.state, "attachments", "second.json")) as f:
            self.check(json.load(f)["clients"] == "claude,codex,opencode,hermes",
                       "the attachment records the installed tools")

        plan = self.run(["setup", "plan", "--clients", "all"])
        self.check("--clients " + left_out in plan.stdout and "  clients: claude,codex,opencode,hermes\n" in
                   plan.stdout, "setup plan --clients all plans the installed tools: %s" % plan.stdout[:300])
        plan_doc = json.loads(self.run(["setup", "plan", "--clients", "all", "--json"]).stdout)
        self.check(plan_doc["clients"] == ["claude", "codex", "opencode", "hermes"],
                   "the --json plan names the installed tools: %s" % plan_doc["clients"])
        self.check(not [c for c in plan_doc["changes"] if c.get("tool") == "hermes"],
                   "setup plan writes nothing into Hermes, kept by the user")
        applied = self.run(["setup", "apply", "--clients", "all"], check=False)
        self.check(applied.returncode == 0 and "--clients " + left_out in applied.stdout,
                   "setup apply --clients all names the left-out tools (exit %d)" % applied.returncode)
        missing_stay_missing("setup apply --clients all")
        with open(os.path.join(self.state, "client-choice.json")) as f:
            self.check(json.load(f)["clients"] == "claude,codex,opencode,hermes",
                       "the choice names the installed tools only")
        self.check(self.read(env_file) == "MY_QM_TOKEN=my-own-hermes-secret\n",
                   "Hermes, kept by the user, gets no key in its .env")
        self.check(not os.path.exists(os.path.join(self.home, ".hermes/SOUL.md")) and
                   not os.path.exists(os.path.join(self.home, ".hermes/skills")),
                   "Hermes, kept by the user, gets no guidance and no skill")
        signed = self.login("all")
        self.check("--install-clients " + left_out in signed.stdout, "login --install-clients all names them too")
        missing_stay_missing("login --install-clients all")
        self.check(self.read(env_file) == "MY_QM_TOKEN=my-own-hermes-secret\n",
                   "after the sign-in Hermes's .env is still the user's")
        installed = self.run(["skills", "install", "no-such-skill", "--clients", "all", "--dry-run"], check=False)
        self.check("grok" in installed.stderr and "openclaw" in installed.stderr and "tool_not_detected" in
                   installed.stderr, "skills install --clients all names the tools it skips: %s" % installed.stderr)
        missing_stay_missing("skills install --clients all")

    # -- 5. env attach of the active environment ---------------------------
    def attach_of_the_active_environment(self):
        self.step("env attach of the active environment is refused; a stray second entry is no credential")
        self.new_home("home-attach-active")
        self.login("claude,codex")
        active = next(p["name"] for p in json.loads(self.run(["env", "list", "--json"]).stdout)["profiles"]
                      if p.get("selected"))
        files = {rel: self.read(rel) for rel in (".claude.json", ".codex/config.toml")}
        for extra in ([], ["--dry-run"]):
            what = " ".join(["env", "attach", active, "--as", "qm2"] + extra)
            refused = self.run(["env", "attach", active, "--as", "qm2"] + extra, check=False)
            self.check(refused.returncode == 2 and "error: '%s' is the active environment; its tools are already "
                       "connected" % active in refused.stderr, "%s is refused (exit %d): %s"
                       % (what, refused.returncode, refused.stderr.strip()))
            self.check(all(self.read(rel) == text for rel, text in files.items()), "%s changes no tool's file" % what)
            self.check(not os.path.exists(os.path.join(self.state, "attachments", "qm2.json")),
                       "%s records no attachment" % what)
        # A second entry on the same server, without a credential, as an
        # earlier version could attach it.
        claude = json.loads(files[".claude.json"])
        claude["mcpServers"]["qm2"] = {"type": "http", "url": self.url}
        self.put(".claude.json", json.dumps(claude, indent=2) + "\n")
        self.put(".codex/config.toml", files[".codex/config.toml"] + '\n[mcp_servers.qm2]\nurl = "%s"\n' % self.url)
        tomllib.loads(self.read(".codex/config.toml"))
        shown = self.run(["status"], check=False)
        self.check("no working Quillmesh credential" not in shown.stdout + shown.stderr,
                   "status judges each tool's credential by its quill-mesh entry: %s" % shown.stderr.strip()[-400:])
        doctor = self.run(["doctor"], check=False)
        self.check("no working Quillmesh credential" not in doctor.stdout + doctor.stderr,
                   "doctor judges each tool's credential by its quill-mesh entry")
        # The second entry lacks the workspace header, and status says what sets it.
        selectors = self.run(["status", "--json", "--workspace"], check=False)
        self.check("Run: quillmesh workspace use acme." in selectors.stdout,
                   "status names the repair of the second entry's workspace header")
        self.run(["workspace", "use", "acme"])
        shown = self.run(["status"], check=False)
        self.check(shown.returncode == 0, "after the advised repair status is clean (exit %d): %s"
                   % (shown.returncode, shown.stderr.strip()[-400:]))
        self.check(json.loads(self.read(".claude.json"))["mcpServers"]["quill-mesh"]["headers"]["Authorization"]
                   .startswith("Bearer qmh_"), "Claude's quill-mesh entry still holds its bearer")


if __name__ == "__main__":
    sys.exit(run_journey(UsersEntriesJourney))
