#!/usr/bin/env python3
"""The skills commands beside the user's choice of coding tools, as a user
lives them against the service double on 127.0.0.1 with the real program.

1. Skills never choose: signed in without tools, `skills sync
   --install-clients claude` writes Claude Code's skill files only; the hook
   repair (`version`), `env use <active>` and `agent hooks install` then write
   no hook and no MCP entry into Claude Code. The same without any sign-in
   (`skills sync --install-clients codex`, then a failing `workspace use`).
   A failed `skills sync --install-clients grok` leaves the choice as it was.
2. One form of the entry: a Codex/Grok entry without the managed markers is
   the user's own table: `setup apply --clients none` keeps it and takes only
   the bearer and workspace headers Quillmesh wrote into it; the switch adds
   a missing entry inside the markers.
3. A signal at each step of `skills sync` (SIGTERM, SIGINT, SIGHUP): the
   command ends between tools, leaves no staged or retired copy, and every
   registry copy it put in place has its record. SIGKILL at each step: the
   next `skills sync` clears the leftovers.
4. A damaged `client-choice.json` (cut, empty, an unknown tool, schema 9):
   commands name it once on standard error with the repair and write nothing
   into the tools; `doctor` fails with the repair.
5. `skills uninstall` takes every recorded copy and names them; an unknown
   slug is an error; `skills update` checks every recorded copy.
6. Codex's experimental_use_rmcp_client: the user's false outside the block
   comes back after the removal, and the user's own entry stays; a value over several
   lines never blocks `setup apply --clients none`; a `[features]` table setup
   added goes with the removal.

Usage: skills_choice_journey.py --build DIR
"""
import glob
import json
import os
import signal
import subprocess
import sys
import time
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import run_journey  # noqa: E402
from tool_choice_journey import BLOCK_END, BLOCK_START, ENTRY, TOOL_KEYS, USER_FILES, ChoiceJourney  # noqa: E402

SKILL_PARENTS = {
    "claude": ".claude/skills", "codex": ".agents/skills", "grok": ".grok/skills",
    "opencode": ".config/opencode/skills", "hermes": ".hermes/skills", "openclaw": ".openclaw/skills",
}
SYNC_STEPS = ["staged", "recorded", "retired", "swapped", "picker", "guidance"]
REPAIR = "run 'quillmesh setup apply --clients <list>' to record your tools again"


class SkillsChoiceJourney(ChoiceJourney):
    def choice(self):
        path = os.path.join(self.state, "client-choice.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)["clients"]

    def has_hooks(self, rel):
        path = os.path.join(self.home, rel)
        return os.path.exists(path) and b"hook-event" in self.read(rel)

    def claude_entry(self):
        with open(os.path.join(self.home, ".claude.json")) as f:
            return json.load(f).get("mcpServers", {}).get(ENTRY)

    def leftovers(self):
        found = []
        for parent in SKILL_PARENTS.values():
            found += glob.glob(os.path.join(self.home, parent, ".quillmesh.qm-*"))
        for dirpath, _, names in os.walk(self.home):
            found += [os.path.join(dirpath, n) for n in names if ".qm.tmp." in n]
        return found

    def registry_copies_recorded(self, when):
        """Every product-skill folder holding the registry's copy has a record
        naming it with the files' digests as they are."""
        path = os.path.join(self.state, "product-skill.json")
        copies = {}
        if os.path.exists(path):
            with open(path) as f:
                copies = json.load(f)["copies"]
        for tool, parent in SKILL_PARENTS.items():
            skill = os.path.join(self.home, parent, "quillmesh", "SKILL.md")
            if not os.path.exists(skill) or "9.9" not in open(skill).read():
                continue
            record = copies.get(tool)
            self.check(record is not None and record["root"] == os.path.dirname(skill),
                       "%s: %s's registry copy has its record" % (when, tool))

    def tool_files_parse(self, when):
        """The chosen tools' configuration and guidance still read whole."""
        hermes = yaml.safe_load(self.read(".hermes/config.yaml").decode())
        self.check(ENTRY in hermes["mcp_servers"], "%s: Hermes's config.yaml parses and keeps its entry" % when)
        grok = tomllib.loads(self.read(".grok/config.toml").decode())
        self.check(ENTRY in grok["mcp_servers"], "%s: Grok's config.toml parses and keeps its entry" % when)
        with open(os.path.join(self.home, ".openclaw/openclaw.json")) as f:
            json.load(f)
        for rel in (".grok/AGENTS.md", ".hermes/SOUL.md"):
            text = self.read(rel).decode()
            self.check(text.count(BLOCK_START) == 1 and text.count(BLOCK_END) == 1,
                       "%s: %s holds one whole guidance block" % (when, rel))

    # -- 1. skills never choose ---------------------------------------------
    def skills_never_choose(self):
        self.new_home("home-skills", TOOL_KEYS)
        self.write_user_files()
        self.step("signed in without tools: skills sync --install-clients claude")
        self.login(None)
        before = self.choice()
        synced = self.run(["skills", "sync", "--install-clients", "claude"])
        self.check(os.path.exists(os.path.join(self.home, ".claude/skills/quillmesh/SKILL.md")),
                   "Claude Code got the product skill")
        self.check(self.choice() in (before, "", None), "the choice is as it was: %r" % self.choice())
        self.check("MCP config is left untouched" in synced.stdout, "skills sync says it leaves MCP config alone")
        for args in (["version"], ["env", "use", self.active_environment()], ["setup", "plan", "--clients", "claude"],
                     ["agent", "hooks", "install"]):
            self.step("quillmesh " + " ".join(args))
            out = self.run(args, check=False)
            self.check(not self.has_hooks(".claude/settings.json"), "%s wrote no Claude hook" % args[0])
            self.check(self.claude_entry() is None, "%s wrote no Claude MCP entry" % args[0])
        self.check("Skipped: claude-code hook" in out.stdout, "agent hooks install names the skipped tool")
        with open(os.path.join(self.home, ".claude/settings.json")) as f:
            self.check(json.load(f) == json.loads(USER_FILES[".claude/settings.json"]),
                       "Claude Code's settings are the user's own")

        self.step("a failed skills sync --install-clients grok leaves the choice as it was")
        # A file where Grok's skills folder would be: nothing can be written there.
        grok_skills = os.path.join(self.home, ".grok/skills")
        with open(grok_skills, "w") as f:
            f.write("not a folder\n")
        before = self.choice()
        failed = self.run(["skills", "sync", "--install-clients", "grok"], check=False)
        os.remove(grok_skills)
        self.check(failed.returncode == 1 and "could not install skill" in failed.stderr,
                   "the sync failed: %d %s" % (failed.returncode, failed.stderr.strip()))
        self.check(self.choice() == before, "the choice is unchanged: %r" % self.choice())

        self.step("no sign-in at all: skills sync --install-clients codex, then a failing workspace use")
        self.new_home("home-skills-bare", TOOL_KEYS)
        self.run(["skills", "sync", "--install-clients", "codex"])
        self.run(["workspace", "use", "beta"], check=False)
        self.check(not self.has_hooks(".codex/hooks.json"), "no Codex hook came from the hook repair")

    # -- 2. one form of the entry ---------------------------------------------
    def entry_in_one_form(self):
        self.new_home("home-form", TOOL_KEYS)
        self.write_user_files()
        self.step("an entry without the markers stays the user's through setup apply --clients none")
        self.login("codex,grok")
        for rel in (".codex/config.toml", ".grok/config.toml"):
            text = self.read(rel).decode()
            self.check(BLOCK_START in text, "%s: the sign-in wrote the entry inside the managed block" % rel)
            if BLOCK_START not in text:
                return
            start, end = text.index(BLOCK_START), text.index(BLOCK_END) + len(BLOCK_END) + 1
            block = text[start:end]
            entry = block[block.index("[mcp_servers.quill-mesh]"):block.index(BLOCK_END)]
            with open(os.path.join(self.home, rel), "w") as f:
                f.write(USER_FILES[rel] + "\n" + entry)
            self.check(ENTRY in tomllib.loads(self.read(rel).decode())["mcp_servers"], "%s holds a bare entry" % rel)
        self.setup_apply("none")
        for rel in (".codex/config.toml", ".grok/config.toml"):
            text = self.read(rel).decode()
            doc = tomllib.loads(text)
            kept = doc.get("mcp_servers", {}).pop(ENTRY, None)
            self.check(kept is not None and kept.get("url") == self.base + "/mcp", "%s: the user's table stays" % rel)
            headers = (kept or {}).get("http_headers", (kept or {}).get("headers", {}))
            self.check("Authorization" not in headers and "X-Quillmesh-Workspace" not in headers,
                       "%s: only the headers Quillmesh wrote went: %s" % (rel, json.dumps(headers)))
            self.check("Bearer" not in text, "%s: no bearer is left" % rel)
            if not doc.get("mcp_servers"):
                doc.pop("mcp_servers", None)
            self.check(doc == tomllib.loads(USER_FILES[rel]), "%s reads as the user's own besides it" % rel)
            # The next step starts from the user's file without a table of ours.
            with open(os.path.join(self.home, rel), "w") as f:
                f.write(USER_FILES[rel])

        self.step("the switch adds a missing entry inside the markers")
        self.login("grok")
        text = self.read(".grok/config.toml").decode()
        self.check(BLOCK_START in text, "the sign-in wrote Grok's entry inside the managed block")
        if BLOCK_START not in text:
            return
        start = text.index(BLOCK_START)
        with open(os.path.join(self.home, ".grok/config.toml"), "w") as f:
            f.write(text[:start])
        self.run(["env", "use", self.active_environment()])
        text = self.read(".grok/config.toml").decode()
        self.check(BLOCK_START in text and text.index(BLOCK_START) < text.index("[mcp_servers.quill-mesh]"),
                   "the entry the switch wrote is inside the managed block")
        self.setup_apply("none")
        self.check(ENTRY not in tomllib.loads(self.read(".grok/config.toml").decode()).get("mcp_servers", {}),
                   "and the removal takes it")

    # -- 3. signals in skills sync ---------------------------------------------
    def sync_env(self, extra):
        env = dict(self.env)
        env.update(extra)
        return env

    def signalled_sync(self, step, signum):
        ready = os.path.join(self.root, "pause-ready")
        if os.path.exists(ready):
            os.remove(ready)
        env = self.sync_env({"QM_SKILLS_TEST_PAUSE_AT": step, "QM_SKILLS_TEST_PAUSE_FILE": ready})
        child = subprocess.Popen([self.qm, "skills", "sync"], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 120
        while not os.path.exists(ready) and child.poll() is None and time.time() < deadline:
            time.sleep(0.01)
        reached = os.path.exists(ready)
        if reached:
            child.send_signal(signum)
        out, err = child.communicate(timeout=120)
        return reached, child.returncode, out, err

    def signals_in_sync(self):
        self.new_home("home-signals", TOOL_KEYS)
        self.write_user_files()
        self.login("grok,openclaw,hermes,opencode")
        self.run(["skills", "sync"])
        codes = {signal.SIGTERM: 143, signal.SIGINT: 130, signal.SIGHUP: 129}
        for step in SYNC_STEPS:
            for signum, code in codes.items():
                tool = "grok" if step != "picker" else "opencode"
                name = "%s at %s:%s" % (signal.Signals(signum).name, tool, step)
                if step == "picker":
                    # The picker is written only where it is missing.
                    for command in glob.glob(os.path.join(self.home, ".config/opencode/commands/*")):
                        os.remove(command)
                self.step("skills sync, " + name)
                reached, rc, out, err = self.signalled_sync(tool + ":" + step, signum)
                self.check(reached, name + ": the step was reached")
                self.check(rc == code, "%s: exit %s (wanted %d)" % (name, rc, code))
                self.check("stopped by a signal after the files of %s" % tool in err,
                           "%s: standard error says where it stopped: %s" % (name, err.strip()))
                # The first signal ends the sync after that tool: said once,
                # no later tool written, never "complete".
                later = TOOL_KEYS[TOOL_KEYS.index(tool) + 1:]
                self.check(err.count("stopped by a signal") == 1 and "complete" not in out
                           and not any("\n  %s:\n" % t in out for t in later),
                           "%s: ends there: %s" % (name, out.strip().splitlines()[-1:]))
                left = self.leftovers()
                self.check(not left, "%s: no staged or retired copy%s" % (name, (": " + ", ".join(left)) if left else ""))
                self.registry_copies_recorded(name)
                self.tool_files_parse(name)
        for step in SYNC_STEPS[:4]:
            name = "SIGKILL at grok:" + step
            self.step("skills sync, " + name + ", then skills sync")
            killed = subprocess.run([self.qm, "skills", "sync"], env=self.sync_env({"QM_SKILLS_TEST_KILL_AT":
                                                                                     "grok:" + step}),
                                    capture_output=True, text=True, timeout=120)
            self.check(killed.returncode == -signal.SIGKILL, "%s: killed (%d)" % (name, killed.returncode))
            self.run(["skills", "sync"])
            left = self.leftovers()
            self.check(not left, "%s: the next sync cleared the leftovers%s" % (name, (": " + ", ".join(left))
                                                                                 if left else ""))
            self.registry_copies_recorded(name)
        self.setup_apply("none")
        for tool, parent in SKILL_PARENTS.items():
            files = [p for p in glob.glob(os.path.join(self.home, parent, "**"), recursive=True) if os.path.isfile(p)]
            self.check(not files, "after --clients none no skill file is left under ~/%s%s" % (
                parent, (": " + ", ".join(files)) if files else ""))

    # -- 4. a damaged record ---------------------------------------------------
    def damaged_record(self):
        self.new_home("home-damaged", TOOL_KEYS)
        self.write_user_files()
        self.login("codex")
        path = os.path.join(self.state, "client-choice.json")
        for text in ('{"schema":1,"clients":', "", '{"schema":1,"clients":"codex,frob"}',
                     '{"schema":9,"clients":"codex"}'):
            self.step("client-choice.json holds %r" % text)
            with open(path, "w") as f:
                f.write(text)
            before = self.files()
            for args in (["skills", "sync"], ["env", "use", self.active_environment()], ["status"], ["version"]):
                out = self.run(args, check=False)
                named = out.stderr.count(path + " cannot be read; " + REPAIR)
                self.check(named == 1, "%s names the record once on standard error (%d)" % (" ".join(args), named))
                self.check(self.files() == before, "%s changed no tool's file" % " ".join(args))
            doctor = self.run(["doctor"], check=False)
            self.check(doctor.returncode != 0 and "FAIL " + path + " cannot be read" in doctor.stdout
                       and REPAIR in doctor.stdout, "doctor fails with the repair")
            with open(path) as f:
                self.check(f.read() == text, "nothing was written over the damaged record")
        applied = self.setup_apply("codex")
        self.check(self.choice() == "codex", "setup apply records the choice again")
        self.check("cannot be read" not in applied.stderr, "and names no damaged record after it wrote a new one")

    # -- 5. uninstall and update follow the records -----------------------------
    def uninstall_follows_records(self):
        self.new_home("home-registry", TOOL_KEYS)
        self.write_user_files()
        self.login("codex")
        self.run(["skills", "install", "team-notes"])
        self.run(["skills", "install", "team-notes", "--clients", "claude"])
        updated = self.run(["skills", "update"])
        self.check("team-notes (claude)" in updated.stdout and "team-notes (codex)" in updated.stdout,
                   "skills update checks the Claude copy too: " + updated.stdout.strip().replace("\n", " | "))
        removed = self.run(["skills", "uninstall", "team-notes"])
        self.check("removed team-notes for claude, codex" in removed.stdout, "uninstall names both copies")
        self.check(not os.path.exists(os.path.join(self.home, ".claude/skills/team-notes")) or
                   not os.listdir(os.path.join(self.home, ".claude/skills/team-notes")),
                   "the Claude copy is gone")
        listed = json.loads(self.run(["skills", "list", "--json"]).stdout)
        left = [(skill["slug"], tool) for skill in listed["skills"] for tool, state in skill["clients"].items()
                if state["installed"]]
        self.check(not left, "skills list shows no copy installed: %r" % left)
        unknown = self.run(["skills", "uninstall", "nope-never"], check=False)
        self.check(unknown.returncode == 1 and "not installed for any coding tool" in unknown.stderr,
                   "an unknown slug is an error")

    # -- 6. Codex's remote-MCP flag ---------------------------------------------
    def codex_flag(self):
        cases = [
            ("own entry, user's false", "model = \"o3\"\n\n[features]\nexperimental_use_rmcp_client = false\n\n"
             "[mcp_servers.quill-mesh]\nurl = \"%s/mcp\"\n"),
            ("own entry, no [features]", "model = \"o3\"\n\n[mcp_servers.quill-mesh]\nurl = \"%s/mcp\"\n"),
            ("value over several lines", "model = \"o3\"\n\n[features]\nexperimental_use_rmcp_client = [\n"
             " false ]\n"),
        ]
        for name, template in cases:
            self.new_home("home-flag-" + str(cases.index((name, template))), ["codex"])
            original = template.replace("%s", self.base)
            os.makedirs(os.path.join(self.home, ".codex"))
            with open(os.path.join(self.home, ".codex/config.toml"), "w") as f:
                f.write(original)
            self.step("Codex flag: " + name)
            self.login(None)
            plan = self.run(["setup", "plan", "--clients", "codex"]).stdout
            self.setup_apply("codex")
            connected = tomllib.loads(self.read(".codex/config.toml").decode())
            self.check(connected["features"]["experimental_use_rmcp_client"] is True, name + ": the flag is on")
            removed = self.setup_apply("none")
            self.check(removed.returncode == 0, name + ": setup apply --clients none succeeded")
            text = self.read(".codex/config.toml").decode()
            doc = tomllib.loads(text)
            want = tomllib.loads(original)
            if "own entry" in name:
                self.check(ENTRY in doc.get("mcp_servers", {}), name + ": the user's own entry stays")
            self.check(doc == want, "%s: config.toml reads as the user's own: %s" % (name, json.dumps(doc)))
            self.check("Bearer" not in text, name + ": no bearer is left")
            if "false" in original:
                self.check("experimental_use_rmcp_client under [features]" in plan,
                           name + ": setup plan names the flag")

    def main(self):
        self.start_double()
        self.skills_never_choose()
        self.entry_in_one_form()
        self.signals_in_sync()
        self.damaged_record()
        self.uninstall_follows_records()
        self.codex_flag()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(SkillsChoiceJourney))
