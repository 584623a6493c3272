#!/usr/bin/env python3
"""Two commands that write the choice of coding tools, run at once on one
HOME, and the install-only sign-in interrupted at each of its steps, against
two service doubles on 127.0.0.1 (the first server, and `team` in
environments.json), with the user's own files in all six tools.

1. Each pairing (setup apply beside setup apply, beside an install-only
   sign-in and beside skills sync; env use beside an install-only sign-in;
   setup apply --clients none beside a plain sign-in), the second started a
   few to a few hundred milliseconds after the first: both end, each
   exit 0 or a refusal that names the other command; afterwards the choice
   record, the manifest's clients and the tools' files agree, and no live
   credential sits in a tool outside the choice (asked of the doubles).
2. SIGTERM, SIGINT and SIGHUP at each step of the install-only sign-in: a
   signal before the first grant request undoes every change and the tools'
   earlier credentials still work; one after it keeps what the run gave the
   tools, whose credentials work; the exit is 128+signal either way.
3. A damaged `client-choice.json`: `env use`, and a sign-in that would move
   the tools to another environment, refuse, exit 1, with nothing changed; a
   tool left on the other server is drift in `status`.
4. Two tools deselected at once: neither keeps a grant record in the
   session (`setup status --json`), and the service holds none for them.
5. A sign-in listing a tool that is not installed is refused before
   anything changes; one that leaves out chosen tools names them first.
6. A deselected tool's revocation that does not get through is kept and
   named by `status`, and `auth reconcile` retries it.
7. A sign-in to the first server with a tool list while `team` is active.
8. Beside each other, 0 to 100 ms apart: env use team and a sign-in to the
   first server (no environment ever holds another server's URL or
   session); the scheduled skill refresh and setup apply, in both orders (no
   registry skill comes back into a removed tool, the manifest's clients stay
   the record's); logout and setup apply, a sign-in or env use (no revoked
   credential is left in a tool).
9. SIGTERM at moments of setup apply leaves no lock folder and no lock
   temporary behind.
10. An empty tool list is refused; "all" takes the installed tools and names
   the others; a choice record that is a folder is named with its repair,
   which works; with a damaged record no line claims that no tool's files
   were changed.

Usage: two_writers_journey.py --build DIR
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import run_journey  # noqa: E402
from choice_signals_journey import HARNESS_TOKEN, SIGNALS, SignalsJourney  # noqa: E402
from tool_choice_journey import ENTRY, TOOL_KEYS, parse  # noqa: E402

CONFIG = {
    "claude": ".claude.json", "codex": ".codex/config.toml", "grok": ".grok/config.toml",
    "opencode": ".config/opencode/opencode.json", "hermes": ".hermes/config.yaml",
    "openclaw": ".openclaw/openclaw.json",
}
HOOK_FILES = {"claude": ".claude/settings.json", "codex": ".codex/hooks.json"}
OFFSETS_MS = [0, 10, 40, 100, 180, 300, 420]
# The offsets at which the later writers race the earlier one.
NEAR_OFFSETS_MS = [0, 20, 40, 60, 100]
# Where each tool keeps a registry skill.
REGISTRY_SKILL_DIRS = {"claude": ".claude/skills/team-notes", "codex": ".agents/skills/team-notes",
                       "hermes": ".hermes/skills/team-notes"}
DAMAGE_CLAIM = "no tool's files were changed"
# What a refusal of the second writer may say: it waited for the first and
# gave up, or the first changed what it had planned from.
REFUSAL = re.compile(r"changed after planning|another quillmesh command|OAuth session lock")
# A setup after a logout beside it may also find no session to set up with.
SIGNED_OUT = re.compile(REFUSAL.pattern + r"|no valid environment session")


class TwoWritersJourney(SignalsJourney):
    registry_skills = ("team-notes=2.0",)

    def entry_of(self, tool):
        path = os.path.join(self.home, CONFIG[tool])
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            doc = parse(CONFIG[tool], f.read()) or {}
        if tool == "claude":
            return doc.get("mcpServers", {}).get(ENTRY)
        if tool in ("codex", "grok", "hermes"):
            return doc.get("mcp_servers", {}).get(ENTRY)
        if tool == "opencode":
            return doc.get("mcp", {}).get(ENTRY)
        return doc.get("mcp", {}).get("servers", {}).get(ENTRY)

    def manifest_clients(self):
        with open(os.path.join(self.state, "manifest.json")) as f:
            return set(filter(None, json.load(f).get("clients", "").split(",")))

    def active_url(self):
        with open(os.path.join(self.state, "manifest.json")) as f:
            return json.load(f).get("url", "")

    def check_agreement(self, label):
        """The record, the manifest and the files name one set of tools."""
        chosen = self.choice()
        problems = []
        if self.manifest_clients() != chosen:
            problems.append("the manifest says %s, the record %s" % (sorted(self.manifest_clients()), sorted(chosen)))
        url = self.active_url()
        for tool in TOOL_KEYS:
            entry = self.entry_of(tool)
            if tool in chosen and (entry is None or entry.get("url") != url):
                problems.append("%s is chosen but its entry is %s" % (tool, entry and entry.get("url")))
            if tool not in chosen and entry is not None:
                problems.append("%s is not chosen but holds the entry" % tool)
        for tool, rel in HOOK_FILES.items():
            path = os.path.join(self.home, rel)
            hooks = open(path).read() if os.path.exists(path) else ""
            if (tool in chosen) != ("hook-event" in hooks):
                problems.append("%s's session hooks do not follow the choice" % tool)
        self.check(not problems, label + ": the record, the manifest and the files agree" +
                   (": " + "; ".join(problems) if problems else ""))
        self.check_environment_urls(label)
        self.check_invariants(label)

    def check_environment_urls(self, label):
        """Each environment's manifest and session name its own server:
        `team` the team server's, every other one not it."""
        team = self.team.base + "/mcp"
        problems = []
        envs = os.path.join(self.state, "envs")
        for name in sorted(os.listdir(envs)) if os.path.isdir(envs) else []:
            for record in ("manifest.json", "oauth.json"):
                path = os.path.join(envs, name, record)
                if not os.path.exists(path):
                    continue
                with open(path) as f:
                    url = json.load(f).get("url", "")
                if url and (url == team) != (name == "team"):
                    problems.append("envs/%s/%s names %s" % (name, record, url))
        self.check(not problems, label + ": every environment keeps its own server" +
                   (": " + "; ".join(problems) if problems else ""))

    def check_no_dead_bearers(self, label):
        """No tool file holds a credential the service no longer takes."""
        live = self.live_tokens()
        dead = sorted(rel for rel, data in self.tool_files().items()
                      if set(HARNESS_TOKEN.findall(data.decode(errors="replace"))) - live)
        self.check(not dead, label + ": no revoked credential is left in a tool" +
                   (" (%s)" % ", ".join(dead) if dead else ""))

    def check_registry_skills(self, label):
        """The copies of the registry skill the choice installed follow the
        choice (a removal may leave the empty folder)."""
        chosen = self.choice()
        held = lambda rel: any(names for _, _, names in os.walk(os.path.join(self.home, rel)))  # noqa: E731
        wrong = sorted(tool for tool, rel in REGISTRY_SKILL_DIRS.items() if held(rel) != (tool in chosen))
        self.check(not wrong, label + ": the registry skill is in the chosen tools only" +
                   (" (not so for %s)" % ", ".join(wrong) if wrong else ""))

    # -- 1. two writers at once ----------------------------------------------
    def at_once(self, name, prepare, first, second, offsets=OFFSETS_MS, after=None, refusal=REFUSAL):
        for offset in offsets:
            label = "%s, %d ms apart" % (name, offset)
            self.step(label)
            self.cases += 1
            prepare("pair-%d" % self.cases)
            a = self.start(first(), {})
            start = time.monotonic()
            while time.monotonic() - start < offset / 1000.0:
                pass
            b = self.start(second(), {})
            results = []
            for child, args in ((a, first()), (b, second())):
                out, err = child.communicate(timeout=180)
                results.append((child.returncode, out, err, " ".join(args)))
            for code, out, err, args in results:
                # setup's "no valid environment session" is a usage refusal (exit 2).
                refused = code == 1 or (code == 2 and refusal is SIGNED_OUT)
                ok = code == 0 or (refused and refusal.search(err) is not None)
                self.check(ok, "%s: quillmesh %s ends 0 or refuses (exit %d: %s)"
                           % (label, args, code, err.strip().replace("\n", " | ")[-300:]))
                self.check("error: client setup failed: " not in err or code != 0, label + ": no error line on success")
            self.check_agreement(label)
            if after:
                after(label, results)

    def claude_only(self, name):
        """Signed in to the first server with Claude Code alone chosen: a run
        that asks for Claude Code alone plans no file change."""
        self.new_home(name)
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude"])

    def pairs(self):
        first = lambda: self.first.base + "/mcp"  # noqa: E731
        self.at_once("setup apply beside setup apply", self.claude_only,
                     lambda: ["setup", "apply", "--clients", "opencode,hermes"],
                     lambda: ["setup", "apply", "--clients", "claude"])
        self.at_once("setup apply beside an install-only sign-in", self.signed_in_on_first,
                     lambda: ["setup", "apply", "--clients", "codex,grok"],
                     lambda: ["login", "--server", first(), "--install-clients", "claude,opencode"])
        self.at_once("env use beside an install-only sign-in", self.signed_in_on_first,
                     lambda: ["env", "use", "team"],
                     lambda: ["login", "--server", first(), "--install-clients", "hermes,grok,codex"])
        self.at_once("skills sync beside setup apply", self.signed_in_on_first,
                     lambda: ["skills", "sync"],
                     lambda: ["setup", "apply", "--clients", "grok"])
        self.at_once("setup apply of no tool beside a plain sign-in", self.signed_in_on_first,
                     lambda: ["setup", "apply", "--clients", "none"],
                     lambda: ["login", "--server", first()])

    def near_pairs(self):
        first = lambda: self.first.base + "/mcp"  # noqa: E731
        self.at_once("env use beside a sign-in to the first server", self.signed_in_on_first,
                     lambda: ["env", "use", "team"], lambda: ["login", "--server", first()], NEAR_OFFSETS_MS)
        self.at_once("env use beside a listing sign-in to the first server", self.signed_in_on_first,
                     lambda: ["env", "use", "team"],
                     lambda: ["login", "--server", first(), "--install-clients", "claude,grok"], NEAR_OFFSETS_MS)
        refresh = ["__autoupdate-run"]
        apply = ["setup", "apply", "--clients", "claude"]
        self.at_once("setup apply beside the scheduled skill refresh", self.skills_drifted,
                     lambda: apply, lambda: refresh, NEAR_OFFSETS_MS, self.after_refresh)
        self.at_once("the scheduled skill refresh beside setup apply", self.skills_drifted,
                     lambda: refresh, lambda: apply, NEAR_OFFSETS_MS, self.after_refresh)
        for name, other in (("setup apply", lambda: ["setup", "apply", "--clients", "claude,hermes"]),
                            ("a sign-in", lambda: ["login", "--server", first()]),
                            ("env use", lambda: ["env", "use", "team"])):
            self.at_once("logout beside " + name, self.signed_in_on_first, lambda: ["logout"], other,
                         NEAR_OFFSETS_MS, lambda label, results: self.check_no_dead_bearers(label), SIGNED_OUT)

    def sign_in_after_a_switch_it_waited_for(self):
        """The sign-in resolves its environment, then waits for the lock of
        the tool choice (held here on behalf of a live process); meanwhile
        the active environment becomes `team`. Once it has the lock the
        sign-in refuses and gives its new session back."""
        self.step("a sign-in whose environment changed while it waited for the lock refuses")
        self.signed_in_on_first("waited-switch")
        lock = os.path.join(self.state, ".tool-choice.lock")
        os.mkdir(lock, 0o700)
        with open(os.path.join(lock, "owner"), "w") as f:
            f.write("%d\n" % os.getpid())
        with open(os.path.join(lock, "command"), "w") as f:
            f.write("quillmesh env use team\n")
        err_path = os.path.join(self.root, "waited-switch.err")
        live_before = self.live_tokens()
        with open(err_path, "w") as err:
            child = subprocess.Popen([self.qm, "login", "--server", self.first.base + "/mcp"], env=self.env,
                                     stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
        deadline = time.time() + 120
        while child.poll() is None and time.time() < deadline and "waiting for another quillmesh command" not in open(
                err_path).read():
            time.sleep(0.02)
        self.check(child.poll() is None, "the sign-in waits for the lock")
        with open(os.path.join(self.state, "active"), "w") as f:
            f.write("team\n")
        before = self.tool_files()
        for name in ("command", "owner"):
            os.remove(os.path.join(lock, name))
        os.rmdir(lock)
        out, _ = child.communicate(timeout=120)
        err = open(err_path).read()
        self.check(child.returncode == 1 and "another quillmesh command changed the active environment while this "
                   "sign-in waited; nothing was changed; run 'quillmesh login --server %s/mcp' again" % self.first.base
                   in err, "the sign-in refuses, exit %d: %s" % (child.returncode, err.strip()[-300:]))
        self.check(self.tool_files() == before, "no tool file changed")
        self.check(not os.path.exists(os.path.join(self.state, "envs", "team", "oauth.json")),
                   "no session is stored under team")
        self.check(self.live_tokens() == live_before, "the new session's grants are given back")
        self.check_environment_urls("after the refused sign-in")

    def skills_drifted(self, name):
        """Signed in with Claude Code, Codex and Hermes chosen, the registry
        skill installed into them by the choice, the scheduled refresh on,
        and the registry holding a newer copy than each installed one."""
        self.signed_in_on_first(name)
        self.run(["skills", "install", "team-notes"])
        with open(os.path.join(self.state, "autoupdate.json"), "w") as f:
            json.dump({"schema": 2, "skills": "true", "toolkit": "false", "interval": "30m",
                       "clients": "claude,codex,opencode,grok,hermes,openclaw"}, f)
        folder = os.path.join(self.state, "skills")
        for entry in os.listdir(folder):
            if entry.startswith("team-notes.") and entry.endswith(".provenance"):
                path = os.path.join(folder, entry)
                with open(path) as f:
                    record = json.load(f)
                record["content_hash"] = "sha256-team-notes-1.0"
                with open(path, "w") as f:
                    json.dump(record, f)

    def after_refresh(self, label, results):
        self.check_registry_skills(label)
        refresh = [out for code, out, err, args in results if args == "__autoupdate-run"][0]
        self.check("re-pinned team-notes" in refresh or "skipped skill refresh: another quillmesh command" in refresh
                   or "nothing to do" in refresh,
                   label + ": the refresh re-pins or says it left the run to the next: "
                   + refresh.strip().replace("\n", " | ")[-300:])

    # -- 9. a signal leaves no lock behind ------------------------------------
    def signals_leave_no_lock(self):
        self.step("SIGTERM at moments of setup apply leaves no lock behind")
        self.signed_in_on_first("lock-signals")
        for offset in range(0, 101, 10):
            tools = "claude,grok" if offset % 20 else "claude,codex,hermes"
            child = self.start(["setup", "apply", "--clients", tools], {})
            start = time.monotonic()
            while time.monotonic() - start < offset / 1000.0 and child.poll() is None:
                pass
            if child.poll() is None:
                os.kill(child.pid, signal.SIGTERM)
            child.communicate(timeout=120)
            label = "setup apply with SIGTERM after %d ms (exit %d)" % (offset, child.returncode)
            left = [name for name in (".oauth-refresh.lock", ".tool-choice.lock")
                    if os.path.exists(os.path.join(self.state, name))]
            self.check(not left, label + ": no lock folder is left" + (": " + ", ".join(left) if left else ""))
            self.check_invariants(label)
            # Both ends are sound: the run's list, or the one before it.
            self.run(["setup", "apply", "--clients", "claude,codex,hermes"])

    # -- 10. what a tool list and the record say --------------------------------
    def tool_lists(self):
        self.step("an empty tool list is refused before anything changes")
        self.signed_in_on_first("empty-list")
        before = self.tool_files()
        for args, flag in ((["login", "--install-clients", ""], "--install-clients"),
                           (["login", "--server", self.first.base + "/mcp", "--install-clients", ","],
                            "--install-clients"),
                           (["setup", "apply", "--clients", ""], "--clients"),
                           (["setup", "plan", "--clients", ""], "--clients")):
            result = self.run(args, check=False)
            self.check(result.returncode == 2 and flag + " needs a tool list" in result.stderr
                       and "'quillmesh setup apply --clients none' removes every tool" in result.stderr,
                       "quillmesh %s is refused, exit %d: %s" % (" ".join(args), result.returncode,
                                                                  result.stderr.strip()[-300:]))
        self.check(self.tool_files() == before and self.choice() == {"claude", "codex", "hermes"},
                   "nothing changed after the empty lists")

        self.step("'all' takes the installed tools and names the others")
        for tool in ("grok", "openclaw"):
            os.remove(os.path.join(self.root, "empty-list-bin", tool))
        result = self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "all"])
        self.check("--install-clients all left out Grok and OpenClaw: not installed on this machine" in result.stdout,
                   "the sign-in names the tools left out: " + result.stdout.strip()[:300])
        self.check(self.choice() == {"claude", "codex", "opencode", "hermes"}, "the record names the installed tools")
        self.check_agreement("after a sign-in with all")
        plan = self.run(["setup", "plan", "--clients", "all"])
        self.check(plan.stdout.startswith("--clients all left out Grok and OpenClaw: not installed on this machine"),
                   "setup plan names them too: " + plan.stdout[:200])

        self.step("with a damaged record no line claims that no tool changed")
        record = os.path.join(self.state, "client-choice.json")
        with open(record, "w") as f:
            f.write('{"schema":1,"clients":')
        for args in (["login", "--server", self.first.base + "/mcp"], ["workspace", "use", "beta"]):
            before = self.tool_files()
            result = self.run(args, check=False)
            changed = self.tool_files() != before
            self.check(result.returncode == 0 and record + " cannot be read" in result.stderr,
                       "quillmesh %s names the damaged record" % " ".join(args))
            self.check(not changed or DAMAGE_CLAIM not in result.stdout + result.stderr,
                       "quillmesh %s says nothing false of the tools' files" % " ".join(args))

        self.step("a record that is a folder is named with its repair, which works")
        os.remove(record)
        os.mkdir(record)
        status = self.run(["status"], check=False)
        repair = "cannot be read (it is a folder); remove it, then run 'quillmesh setup apply --clients <list>'"
        self.check(repair in status.stderr, "status names the folder and the repair: " + status.stderr.strip()[-300:])
        before = self.tool_files()
        applied = self.run(["setup", "apply", "--clients", "claude"], check=False)
        self.check(applied.returncode == 1 and record + " " + repair in applied.stderr,
                   "setup apply over the folder names it: " + applied.stderr.strip()[-300:])
        self.check(self.tool_files() == before, "and changes nothing")
        os.rmdir(record)
        self.run(["setup", "apply", "--clients", "claude"])
        self.check(self.choice() == {"claude"}, "after its removal the advised setup records the choice")
        self.check_agreement("after the repair")

    # -- 2. the install-only sign-in interrupted -----------------------------
    def live_tokens(self):
        live = set()
        for double in self.doubles:
            live |= double.live_grants()
        return live

    def bearers(self):
        files = self.tool_files()
        out = {}
        for tool, rels in (("claude", [".claude.json"]), ("codex", [".codex/config.toml"]),
                           ("grok", [".grok/config.toml"]), ("opencode", [".config/opencode/opencode.json"]),
                           ("hermes", [".hermes/.env"])):
            found = set()
            for rel in rels:
                found |= set(HARNESS_TOKEN.findall(files.get(rel, b"").decode(errors="replace")))
            out[tool] = found
        return out

    def check_live_bearers(self, tools, label):
        live = self.live_tokens()
        dead = sorted(tool for tool, tokens in self.bearers().items() if tool in tools and not tokens & live)
        self.check(not dead, label + ": every chosen tool's credential works at the service" +
                   (" (not %s)" % ", ".join(dead) if dead else ""))

    def install_only_signals(self):
        args = lambda: ["login", "--server", self.first.base + "/mcp", "--install-clients",  # noqa: E731
                        "claude,codex,grok,opencode,hermes"]
        for step in ("clients", "provisioned"):
            for name, sig, code in SIGNALS:
                label = "install-only sign-in, %s after %s" % (name, step)
                self.step(label)
                self.signed_in_on_first("io-%s-%s" % (step, name))
                self.run(["login", "--server", self.first.base + "/mcp"])
                before = self.tool_files()
                ready = os.path.join(self.root, "ready-io-%s-%s" % (step, name))
                child = self.start(args(), {"QM_LOGIN_TEST_SIGNAL_STEP": step, "QM_LOGIN_TEST_SIGNAL_READY_FILE": ready})
                deadline = time.time() + 120
                while not os.path.exists(ready) and child.poll() is None and time.time() < deadline:
                    time.sleep(0.01)
                if child.poll() is not None:
                    out, err = child.communicate()
                    self.check(False, label + ": never reached the step: " + err.strip()[-300:])
                    continue
                os.kill(child.pid, sig)
                out, err = child.communicate(timeout=120)
                self.check(child.returncode == code, "%s: exit %d (expected %d)" % (label, child.returncode, code))
                if step == "clients":
                    self.check("every change this command had made was undone" in err, label + ": says undone: "
                               + err.strip().replace("\n", " | ")[-300:])
                    self.check(self.tool_files() == before, label + ": every tool file as it was")
                    self.check_live_bearers({"claude", "codex", "hermes"}, label)
                else:
                    self.check("they stay in place" in err and "undone" not in err,
                               label + ": says the changes stay: " + err.strip().replace("\n", " | ")[-300:])
                    self.check_live_bearers({"claude", "codex", "grok", "opencode", "hermes"}, label)
                    self.check(self.choice() == {"claude", "codex", "grok", "opencode", "hermes"},
                               label + ": the record names the whole list")
                self.check("--install-clients claude,codex" not in err.replace("claude,codex,grok,opencode,hermes", ""),
                           label + ": a repair line names the whole choice")
                self.check_agreement(label)

    # -- 3. a damaged choice record ------------------------------------------
    def damaged_record(self):
        self.step("a damaged choice record through env use and status")
        self.signed_in_on_first("damaged")
        record = os.path.join(self.state, "client-choice.json")
        with open(record, "w") as f:
            f.write('{"schema":1,"clients":')
        before = self.tool_files()
        pointer = open(os.path.join(self.state, "manifest.json")).read()
        result = self.run(["env", "use", "team"], check=False)
        self.check(result.returncode == 1, "env use refuses: exit %d" % result.returncode)
        self.check("setup apply --clients" in result.stderr and "nothing was changed" in result.stderr,
                   "the refusal names the repair: " + result.stderr.strip().replace("\n", " | ")[-300:])
        self.check(self.tool_files() == before, "env use changed no tool file")
        self.check(open(os.path.join(self.state, "manifest.json")).read() == pointer, "env use changed no manifest")
        # Left behind on another server by hand: status calls it drift.
        with open(os.path.join(self.state, "manifest.json")) as f:
            manifest = json.load(f)
        manifest["clients"] = ""
        with open(os.path.join(self.state, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        path = os.path.join(self.home, ".claude.json")
        doc = json.load(open(path))
        doc["mcpServers"][ENTRY]["url"] = self.team.base + "/mcp"
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
        status = self.run(["status"], check=False)
        self.check("drift:         detected" in status.stdout and status.returncode != 0,
                   "status counts a tool on another server as drift: " + status.stdout.strip().replace("\n", " | ")[-300:])

    def damaged_record_through_a_sign_in(self):
        """A sign-in that makes the first server active again would move the
        chosen tools: with the record damaged it refuses and gives the session
        back."""
        self.step("a damaged choice record through a sign-in that would move the tools")
        self.signed_in_on_first("damaged-signin")
        self.run(["env", "use", "team"])
        with open(os.path.join(self.state, "client-choice.json"), "w") as f:
            f.write("{")
        before = self.tool_files()
        result = self.run(["login", "--server", self.first.base + "/mcp"], check=False)
        self.check(result.returncode == 1 and "nothing was changed" in result.stderr,
                   "the sign-in refuses: exit %d %s" % (result.returncode, result.stderr.strip()[-300:]))
        self.check(self.tool_files() == before, "the sign-in changed no tool file")
        self.check(self.active_url() == self.team.base + "/mcp", "team stays active")

    # -- 4. two tools deselected at once ---------------------------------------
    def two_removed_at_once(self):
        self.step("two tools deselected at once lose their grant records")
        self.signed_in_on_first("two-removed")
        result = self.run(["setup", "apply", "--clients", "claude"])
        status = json.loads(self.run(["setup", "status", "--json"]).stdout)
        rows = {row["tool"]: row for row in status["tools"]}
        for tool in ("codex", "hermes"):
            credential = rows[tool]["credential"]
            self.check(credential == {"state": "signed_out", "expiresAt": None},
                       "setup status shows no grant of %s: %s" % (tool, credential))
        self.check(rows["claude"]["credential"]["expiresAt"] is not None, "Claude Code keeps its grant")
        live = self.live_tokens()
        self.check(len(live) == 1, "the service holds one live grant, Claude Code's (%d)" % len(live))
        oauth = os.path.join(self.state, "envs", "legacy", "oauth.json")
        if os.path.exists(oauth):
            grants = json.load(open(oauth)).get("harness_grants", {})
            self.check(set(grants) <= {"claude"}, "the session records only Claude's grant: %s" % sorted(grants))
        self.check("revoked" in result.stdout + result.stderr or result.returncode == 0, "the apply ends")
        self.check_agreement("after two tools were deselected")

    # -- 5. what a sign-in's list says -----------------------------------------
    def sign_in_list(self):
        self.step("a sign-in listing a tool that is not installed is refused")
        self.signed_in_on_first("not-installed")
        os.remove(os.path.join(self.root, "not-installed-bin", "grok"))
        before = self.tool_files()
        record = open(os.path.join(self.state, "client-choice.json")).read()
        result = self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "grok"], check=False)
        self.check(result.returncode == 2 and "Grok is not installed on this machine" in result.stderr,
                   "refused with setup's message: exit %d %s" % (result.returncode, result.stderr.strip()))
        self.check(self.tool_files() == before, "no tool file changed")
        self.check(open(os.path.join(self.state, "client-choice.json")).read() == record, "the record is as it was")
        self.step("a sign-in whose list leaves out chosen tools names them first")
        result = self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude"])
        first_line = result.stdout.splitlines()[0] if result.stdout else ""
        self.check("codex,hermes" in first_line and "setup apply --clients claude,codex,hermes" in first_line,
                   "the first line names the tools left out: " + first_line)
        self.check_agreement("after the listing sign-in")

    # -- 6. a revocation that does not get through ----------------------------
    def revocation_kept(self):
        self.step("a deselected tool's revocation the service does not take is kept and retried")
        self.signed_in_on_first("pending")
        self.first.send("fault DELETE /api/session/harness-grants/codex 503")
        result = self.run(["setup", "apply", "--clients", "claude,hermes"], check=False)
        said = result.stdout + result.stderr
        self.check("could not revoke the harness credential for codex" in said and "auth reconcile" in said,
                   "the apply says the revocation did not get through and how it is retried")
        self.check(len(self.live_tokens()) == 3, "Codex's grant is still live at the service")
        status = self.run(["status"], check=False)
        owed = "the harness credential of Codex could not be revoked yet; 'quillmesh auth reconcile' retries it"
        self.check(owed in status.stderr, "status names the owed revocation: " + status.stderr.strip()[-300:])
        # Still refused: the next setup run tries again and keeps the note.
        self.run(["setup", "apply", "--clients", "claude,hermes"])
        self.check(owed in self.run(["status"], check=False).stderr, "the note stays while the service refuses")
        self.first.send("unfault")
        reconciled = self.run(["auth", "reconcile"])
        self.check("revoked: harness credential of codex" in reconciled.stdout,
                   "auth reconcile retries it: " + reconciled.stdout.strip())
        self.check(len(self.live_tokens()) == 2, "the service holds the grants of Claude Code and Hermes only")
        self.check(owed not in self.run(["status"], check=False).stderr, "nothing is owed afterwards")
        self.check_invariants("after the retried revocation")
        # Chosen again before the retry: the new grant replaced the owed one at
        # the service, and the retry leaves it alone.
        self.first.send("fault DELETE /api/session/harness-grants/codex 503")
        self.run(["setup", "apply", "--clients", "claude,hermes"], check=False)
        self.first.send("unfault")
        self.run(["setup", "apply", "--clients", "claude,codex,hermes"])
        self.run(["auth", "reconcile"])
        self.check_live_bearers({"claude", "codex", "hermes"}, "after re-choosing Codex and a retry")
        self.check(owed not in self.run(["status"], check=False).stderr, "nothing is owed once Codex is chosen again")
        self.check_agreement("after re-choosing Codex")

    # -- 7. the first server again, with a list -------------------------------
    def first_server_with_a_list(self):
        self.step("a sign-in to the first server with a tool list while team is active")
        self.new_home("first-with-list")
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "codex"])
        self.run(["env", "use", "team"])
        result = self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude,grok"],
                          check=False)
        self.check("has no MCP entry" not in result.stderr, "no tool is blamed: " + result.stderr.strip()[-300:])
        if result.returncode == 0:
            self.check(self.active_url() == self.first.base + "/mcp", "the first server is active again")
            self.check(self.choice() == {"claude", "grok"}, "the list is the choice")
            self.check_agreement("after the sign-in")
        else:
            self.check("quillmesh env use" in result.stderr, "the refusal says what to run: " + result.stderr.strip())

    def main(self):
        parts = [self.damaged_record, self.damaged_record_through_a_sign_in, self.two_removed_at_once, self.sign_in_list, self.revocation_kept,
                 self.first_server_with_a_list, self.sign_in_after_a_switch_it_waited_for, self.tool_lists, self.signals_leave_no_lock, self.install_only_signals,
                 self.near_pairs, self.pairs]
        only = os.environ.get("QM_JOURNEY_ONLY")
        for part in parts:
            if not only or part.__name__ == only:
                part()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(TwoWritersJourney))
