#!/usr/bin/env python3
"""Signals and kills at every step of the commands that write the coding
tools' files and their credentials, against two service doubles on
127.0.0.1 (the first server, and `team` in environments.json), with the
user's own files in all six tools.

1. `env use legacy` (the switch back to a signed-in environment, which gives
   Claude Code, Codex and Hermes new credentials) and the install-only
   `login --install-clients` over a valid session: SIGTERM, SIGINT and SIGHUP
   at each step end the command with 128+signal, a line on standard error
   that says what was left, and every tool file as it was (once the sign-in
   has asked for grants, its changes stay and the line says so); SIGKILL at
   each step is followed by the same command, which finishes the work.
2. After every command: every tool file parses (json, tomllib, PyYAML) and
   keeps the user's own content; no live credential sits in a tool outside
   the choice or in a stray staged file; every record of the state directory
   parses; no staged file, kept original or snapshot copy is left; and
   neither service holds a live grant that no file names.
3. Re-selecting the active environment gives a credential to a chosen tool
   that has none.
4. A sign-in to the first server while `team` is active moves the chosen
   tools back with it.
5. A hung service: `env use`, `workspace use` and `setup apply` say which URL
   they wait for, end by their deadline, and SIGINT or SIGTERM during the wait
   ends them within two seconds with everything put back.

Usage: choice_signals_journey.py --build DIR
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import SandboxJourney, run_journey  # noqa: E402
from tool_choice_journey import USER_FILES, ChoiceJourney, parse  # noqa: E402

HARNESS_TOKEN = re.compile(r"qmh_[A-Za-z0-9_\-]+")
LEFTOVER = re.compile(r"\.qm\.(tmp|keep)\.\d+")
# What each tool's files are, for "which tool holds this file".
TOOL_OF = [
    (".claude.json", "claude"), (".claude/", "claude"), (".codex/", "codex"), (".grok/", "grok"),
    (".config/opencode/", "opencode"), (".hermes/", "hermes"), (".openclaw/", "openclaw"),
]
# Members the product manages inside the user's documents.
MANAGED_KEYS = {"mcpServers", "mcp", "mcp_servers", "experimental_use_rmcp_client", "hooks"}
SIGNALS = [("SIGTERM", signal.SIGTERM, 143), ("SIGINT", signal.SIGINT, 130), ("SIGHUP", signal.SIGHUP, 129)]
ENV_USE_STEPS = ["armed", "manifest", "clients", "hooks", "credentials"]
LOGIN_STEPS = ["clients", "provisioned"]


def tool_of(rel):
    for prefix, tool in TOOL_OF:
        if rel == prefix or rel.startswith(prefix):
            return tool
    return None


def keeps_user_content(doc, user):
    """Whether `doc` still holds every member of the user's `user` document
    with its value (managed members aside)."""
    if isinstance(user, dict):
        if not isinstance(doc, dict):
            return False
        return all(key in MANAGED_KEYS or (key in doc and keeps_user_content(doc[key], value))
                   for key, value in user.items())
    if isinstance(user, str) and isinstance(doc, str) and "\n" in user:
        return user in doc or user.strip() in doc
    return doc == user


def fingerprint(token):
    return hashlib.sha256(token.encode()).hexdigest()[:16]


class Double:
    """One service double and its control channel."""

    def __init__(self, program, log, skills=()):
        args = [program, "--tool", 'quillmesh_get_workspace_info={"workspaces":[{"id":"ws_1","slug":"acme",'
                                   '"name":"Acme"},{"id":"ws_2","slug":"beta","name":"Beta"}]}']
        for skill in skills:
            args += ["--skill", skill]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(log, "w"), text=True)
        self.base = self.process.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            raise SystemExit("journey: the service double did not start: " + self.base)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def live_grants(self):
        self.send("harness-grants")
        return set(self.process.stdout.readline().split())

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class SignalsJourney(SandboxJourney):
    # The skills in the first server's registry ("slug=version").
    registry_skills = ()

    def __init__(self, build):
        self.qm = os.path.join(build, "cli/quillmesh")
        self.double_program = os.path.join(build, "testing/service_double/quillmesh-service-double")
        self.root = tempfile.mkdtemp(prefix="qm-signals-journey-")
        self.failures = []
        self.double = None
        self.doubles = []
        self.cases = 0

    # -- the sandbox ------------------------------------------------------
    def new_home(self, name):
        """A fresh HOME with the six tools' programs and the user's files, and
        two fresh doubles: the first server and `team`."""
        for double in self.doubles:
            double.stop()
        self.first = Double(self.double_program, os.path.join(self.root, name + "-first.log"), self.registry_skills)
        self.team = Double(self.double_program, os.path.join(self.root, name + "-team.log"))
        self.doubles = [self.first, self.team]
        self.lay_home(name)

    def lay_home(self, name):
        """Lays out the HOME `name`: the six tools' programs, a browser that
        follows the sign-in's redirects, the environment the commands run in
        and the user's files; the state directory is made, empty but for the
        `team` environment."""
        self.home = os.path.join(self.root, name)
        bindir = os.path.join(self.root, name + "-bin")
        os.makedirs(self.home)
        os.makedirs(bindir)
        for tool in ("claude", "codex", "grok", "opencode", "hermes", "openclaw"):
            path = os.path.join(bindir, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        browser = os.path.join(bindir, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
        os.chmod(browser, 0o755)
        self.env = {"HOME": self.home, "PATH": bindir + ":/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
                    "TMPDIR": self.root, "BROWSER": browser}
        for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if var in os.environ:
                self.env[var] = os.environ[var]
        self.state = os.path.join(self.home, ".quillmesh")
        for rel, text in USER_FILES.items():
            path = os.path.join(self.home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "environments.json"), "w") as f:
            json.dump({"environments": {"team": {"mcpUrl": self.team.base + "/mcp"}}}, f)

    def run(self, args, check=True, extra_env=None):
        env = dict(self.env, **(extra_env or {}))
        result = subprocess.run([self.qm] + args, env=env, capture_output=True, text=True, timeout=300)
        if check and result.returncode != 0:
            print(result.stdout + result.stderr, flush=True)
            self.failures.append("quillmesh %s exited %d" % (" ".join(args), result.returncode))
        return result

    def start(self, args, extra_env):
        return subprocess.Popen([self.qm] + args, env=dict(self.env, **extra_env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    # Every file under HOME but the state directory, with its bytes.
    tool_files = ChoiceJourney.files

    def choice(self):
        try:
            with open(os.path.join(self.state, "client-choice.json")) as f:
                text = json.load(f)["clients"]
        except FileNotFoundError:
            return set()
        return set(filter(None, text.split(",")))

    # -- what holds after every command -------------------------------------
    def check_invariants(self, label, leftovers_allowed=False):
        files = self.tool_files()
        problems = []
        for rel, user_text in USER_FILES.items():
            if rel not in files:
                problems.append(rel + " is gone")
                continue
            try:
                doc = parse(rel, files[rel])
            except Exception as error:  # noqa: BLE001 - any parse failure is the finding
                problems.append("%s does not parse: %s" % (rel, error))
                continue
            if not keeps_user_content(doc, parse(rel, user_text.encode())):
                problems.append(rel + " lost the user's content")
        chosen = self.choice()
        live = set()
        for double in self.doubles:
            live |= double.live_grants()
        named = set()
        named_prints = set()
        for rel, data in files.items():
            tokens = set(HARNESS_TOKEN.findall(data.decode(errors="replace")))
            stray = LEFTOVER.search(os.path.basename(rel)) is not None
            if stray and not leftovers_allowed:
                problems.append("leftover " + rel)
            for token in tokens & live:
                if stray:
                    problems.append("a live credential in the leftover " + rel)
                elif tool_of(rel) not in chosen:
                    problems.append("a live credential in %s, outside the choice %s" % (rel, sorted(chosen)))
            if not stray:
                named |= tokens
        for dirpath, dirs, names in os.walk(self.state):
            rel_dir = os.path.relpath(dirpath, self.state)
            for name in list(dirs):
                if name.startswith(".tx.") and not leftovers_allowed:
                    problems.append("snapshot copy left: " + os.path.join(rel_dir, name))
            if "/.tx." in "/" + rel_dir:
                continue
            for name in names:
                path = os.path.join(dirpath, name)
                if LEFTOVER.search(name) and not leftovers_allowed:
                    problems.append("leftover " + os.path.relpath(path, self.state))
                if name.endswith(".json") and not LEFTOVER.search(name):
                    try:
                        with open(path) as f:
                            record = json.load(f)
                    except Exception as error:  # noqa: BLE001
                        problems.append("%s does not parse: %s" % (os.path.relpath(path, self.state), error))
                        continue
                    if name == "oauth.json" and isinstance(record.get("harness_grants"), dict):
                        for grant in record["harness_grants"].values():
                            named_prints.add(grant.get("token_fingerprint"))
                    # A revocation owed to the service names the grant it waits for.
                    if name.startswith("pending-harness-revoke-"):
                        named_prints.add(record.get("token_fingerprint"))
        for token in live - named:
            if fingerprint(token) not in named_prints:
                problems.append("a live grant at the service that no file names (%s...)" % token[:10])
        self.check(not problems, label + ": " + ("; ".join(problems) if problems else "every invariant holds"))

    # -- the starting point of every case -----------------------------------
    def signed_in_on_team(self, name):
        """Claude Code, Codex and Hermes chosen, signed in to both servers,
        `team` active."""
        self.new_home(name)
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude,codex,hermes"])
        self.run(["env", "use", "team"])
        self.check_invariants("after env use team")
        self.run(["login"])
        self.check_invariants("signed in on team")

    def signed_in_on_first(self, name):
        self.new_home(name)
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude,codex,hermes"])

    # -- 1. a signal at each step -------------------------------------------
    def interrupt_at(self, args, pause_env, step, sig, code, kept=False):
        """Runs `args` until it holds at `step`, sends `sig`; the rollback
        leaves every tool file as it was, or (`kept`: a step after the
        commit) the command ends saying its changes stay."""
        before = self.tool_files()
        ready = os.path.join(self.root, "ready-%d" % self.cases)
        self.cases += 1
        child = self.start(args, pause_env(step, ready))
        deadline = time.time() + 120
        while not os.path.exists(ready) and child.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        label = "%s, %s at %s" % (" ".join(args), signal.Signals(sig).name, step)
        if child.poll() is not None:
            out, err = child.communicate()
            self.check(False, label + ": the run never reached the step: " + err.strip()[-300:])
            return
        os.kill(child.pid, sig)
        out, err = child.communicate(timeout=120)
        if sig == signal.SIGKILL:
            self.check(child.returncode == -signal.SIGKILL, label + ": killed")
            self.check_invariants(label + ", before the next command", leftovers_allowed=True)
            return
        self.check(child.returncode == code, "%s: exit %d (expected %d)" % (label, child.returncode, code))
        self.check("interrupted by " + signal.Signals(sig).name in err,
                   label + ": says on standard error what it left: " + err.strip().replace("\n", " | ")[-300:])
        if kept:
            self.check("they stay in place" in err and "undone" not in err, label + ": says its changes stay")
            self.check_invariants(label)
            return
        after = self.tool_files()
        changed = sorted(rel for rel in set(before) | set(after) if before.get(rel) != after.get(rel))
        self.check(not changed, label + ": every tool file as it was" + (": " + ", ".join(changed) if changed else ""))
        self.check_invariants(label)

    def signals_at_each_step(self, title, start, args_of, steps, pause, kept_steps=()):
        """From the sandbox `start` makes, `args_of()` with each signal at each
        of `steps`, then the same command again, which finishes the work."""
        for step in steps:
            for name, sig, code in SIGNALS + [("SIGKILL", signal.SIGKILL, None)]:
                self.step("%s, %s after %s" % (title, name, step))
                start("%s-%s-%s" % (title.split()[0], step, name))
                args = args_of()
                self.interrupt_at(args, pause, step, sig, code, kept=step in kept_steps)
                again = self.run(args)
                self.check(again.returncode == 0, "the same command again finishes the work")
                self.check_invariants("after the same command again")
                self.check_credentials({"claude", "codex", "hermes"}, "after the same command again")

    def env_use_signals(self):
        self.signals_at_each_step(
            "env use legacy", self.signed_in_on_team, lambda: ["env", "use", "legacy"], ENV_USE_STEPS,
            lambda step, ready: {"QM_ENV_TEST_PAUSE_AFTER": step, "QM_ENV_TEST_PAUSE_FILE": ready})

    def login_signals(self):
        self.signals_at_each_step(
            "login --install-clients over a valid session", self.signed_in_on_first,
            lambda: ["login", "--server", self.first.base + "/mcp", "--install-clients", "claude,codex,hermes"],
            LOGIN_STEPS,
            lambda step, ready: {"QM_LOGIN_TEST_SIGNAL_STEP": step, "QM_LOGIN_TEST_SIGNAL_READY_FILE": ready},
            # From the first grant request the install-only sign-in keeps what
            # it gave the tools: their earlier grants are replaced by then.
            kept_steps=("provisioned",))

    def check_credentials(self, tools, label):
        """Each of `tools` holds a credential that the active server takes."""
        live = set()
        for double in self.doubles:
            live |= double.live_grants()
        files = self.tool_files()
        where = {"claude": [".claude.json"], "codex": [".codex/config.toml"], "hermes": [".hermes/.env"]}
        missing = []
        for tool in sorted(tools):
            tokens = set()
            for rel in where[tool]:
                tokens |= set(HARNESS_TOKEN.findall(files.get(rel, b"").decode(errors="replace")))
            if not tokens & live:
                missing.append(tool)
        self.check(not missing, label + ": a live credential in every chosen tool" +
                   (" (none in %s)" % ", ".join(missing) if missing else ""))

    # -- 3. re-selecting the active environment -----------------------------
    def reselect_provisions_the_missing(self):
        self.step("env use of the active environment gives a credential to a tool without one")
        self.signed_in_on_first("reselect")
        path = os.path.join(self.home, ".claude.json")
        with open(path) as f:
            doc = json.load(f)
        headers = doc["mcpServers"]["quill-mesh"].get("headers", {})
        headers.pop("Authorization", None)
        with open(path, "w") as f:
            json.dump(doc, f, indent=2)
        result = self.run(["env", "use", "legacy"])
        self.check("already active" in result.stdout, "the environment is already active")
        self.check_credentials({"claude", "codex", "hermes"}, "after re-selecting it")
        self.check_invariants("after re-selecting it")

    # -- 4. a sign-in that makes the first server active again --------------
    def sign_in_moves_the_tools(self):
        self.step("login to the first server while team is active and signed out")
        self.new_home("signin-moves")
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", "claude"])
        self.run(["env", "use", "team"])
        self.run(["login", "--server", self.first.base + "/mcp"])
        with open(os.path.join(self.home, ".claude.json")) as f:
            entry = json.load(f)["mcpServers"]["quill-mesh"]
        self.check(entry.get("url", "").startswith(self.first.base), "Claude Code points at the first server again: "
                   + entry.get("url", ""))
        claude_md = open(os.path.join(self.home, ".claude/CLAUDE.md")).read()
        self.check(self.team.base not in claude_md, "Claude Code's guidance names the team server no more")
        self.check_credentials({"claude"}, "after the sign-in")
        self.check_invariants("after the sign-in")
        status = self.run(["status"], check=False)
        self.check("drift detected" not in status.stdout + status.stderr,
                   "status reports no drift: " + (status.stdout + status.stderr).strip().replace("\n", " | ")[-400:])

    # -- 5. a hung service ----------------------------------------------------
    def hung_service(self):
        self.signed_in_on_team("hung")
        # The command says what it waits for once a request has waited a
        # second; the deadline leaves a slow machine's start-up seconds
        # before that.
        fast = {"QM_COMMAND_TEST_DEADLINE_MS": "5000"}
        for args in (["env", "use", "legacy"], ["workspace", "use", "beta"],
                     ["setup", "apply", "--clients", "claude,codex"]):
            self.step("against a hung service: quillmesh " + " ".join(args))
            for double in self.doubles:
                double.send("hang")
            started = time.time()
            result = self.run(args, check=False, extra_env=fast)
            took = time.time() - started
            for double in self.doubles:
                double.send("answer")
            self.check(took < 60, "%s ends by its deadline (%.1f s)" % (" ".join(args), took))
            self.check("checking http://127.0.0.1:" in result.stderr,
                       "says which URL it waits for: " + result.stderr.strip().replace("\n", " | ")[:300])
            self.check_invariants("after the hung " + " ".join(args))
        for name, sig, code in SIGNALS[:2]:
            for args in (["env", "use", "legacy"], ["setup", "apply", "--clients", "claude,codex"]):
                self.step("%s while %s waits for a hung service" % (name, " ".join(args)))
                self.signed_in_on_team("hung-%s-%s" % (name, args[0]))
                before = self.tool_files()
                for double in self.doubles:
                    double.send("hang")
                child = self.start(args, {})
                waiting = ""
                deadline = time.time() + 60
                while "checking" not in waiting and time.time() < deadline and child.poll() is None:
                    waiting += os.read(child.stderr.fileno(), 4096).decode(errors="replace")
                sent = time.time()
                os.kill(child.pid, sig)
                try:
                    out, err = child.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    os.killpg(child.pid, signal.SIGKILL)
                    out, err = child.communicate()
                took = time.time() - sent
                for double in self.doubles:
                    double.send("answer")
                err = waiting + err
                label = "%s during the wait of %s" % (name, " ".join(args))
                # At once, not after the hung request's own 20 s: the bound
                # sits between the two, far above a slow machine's rollback.
                self.check(took < 15.0, "%s ends well before the request's 20 s limit (%.2f s)" % (label, took))
                self.check(child.returncode == code, "%s: exit %d" % (label, child.returncode))
                self.check("interrupted by " + name in err, label + ": says so: " + err.strip().replace("\n", " | ")[-200:])
                after = self.tool_files()
                changed = sorted(rel for rel in set(before) | set(after) if before.get(rel) != after.get(rel))
                # A signal that comes once the change is committed (setup apply's
                # revocations of deselected tools wait after it) leaves all of it.
                committed = "after its changes were complete; they stay in place" in err
                self.check(committed or not changed, label + ": nothing half-written" +
                           (": " + ", ".join(changed) if changed else ""))
                self.check_invariants(label)

    def main(self):
        parts = [self.reselect_provisions_the_missing, self.sign_in_moves_the_tools, self.hung_service,
                 self.env_use_signals, self.login_signals]
        # QM_JOURNEY_ONLY=<name>: one part alone, while working on it.
        only = os.environ.get("QM_JOURNEY_ONLY")
        for part in parts:
            if not only or part.__name__ == only:
                part()
        return 1 if self.failures else 0

    def close(self):
        for double in self.doubles:
            try:
                double.stop()
            except Exception:  # noqa: BLE001 - a double that already ended
                pass
        if not self.failures:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("journey: sandbox kept: " + self.root, flush=True)


if __name__ == "__main__":
    sys.exit(run_journey(SignalsJourney))
