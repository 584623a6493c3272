#!/usr/bin/env python3
"""An install-only sign-in SIGKILLed during its grant requests, against the
service double on 127.0.0.1, with the user's own files in all six tools.

Claude Code and opencode are signed in; `login --install-clients
claude,opencode,codex` then asks the service for new grants, and the double
does what it is asked (it replaces Claude Code's grant) but holds its
answer. While the sign-in waits, `status` does not call Claude Code's bearer
replaced: the request is still in flight. The sign-in is then SIGKILLed, so
Claude Code's file keeps a bearer the service no longer accepts, and nothing
recorded the answer.

Then:
1. the next command of another kind (`version`) names Claude Code with the
   command that repairs it;
2. `status` (exit 1), `doctor` (exit 1, a FAIL line and Claude Code's
   credential line) and `setup status` (text, and "misconfigured" in
   `--json`) name Claude Code with that command, and Codex, which got no
   credential at all; opencode, whose grant was never touched, is not named;
3. the named command, run as printed, gives every chosen tool a bearer the
   service accepts; afterwards nothing names a tool, every tool file parses
   (json, tomllib, PyYAML) and keeps the user's content, and every live
   grant at the service is named by a file or a record.

Usage: grant_kill_journey.py --build DIR
"""
import json
import os
import re
import shlex
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import run_journey  # noqa: E402
from choice_signals_journey import HARNESS_TOKEN, SignalsJourney  # noqa: E402

GRANTS = "/api/session/harness-grants"
TOOL_FILES = {"claude": ".claude.json", "codex": ".codex/config.toml", "opencode": ".config/opencode/opencode.json"}
REPLACED = "the Quillmesh credential of Claude Code may have been replaced at the service"
# The command a line names, in its single quotes.
REPAIR = re.compile(r"run '(quillmesh setup apply --clients [a-z,]+)'")


class GrantKillJourney(SignalsJourney):
    def bearers(self):
        """Each chosen tool's bearers in its configuration file."""
        out = {}
        for tool, rel in TOOL_FILES.items():
            try:
                with open(os.path.join(self.home, rel)) as f:
                    out[tool] = set(HARNESS_TOKEN.findall(f.read()))
            except FileNotFoundError:
                out[tool] = set()
        return out

    def live(self, tool):
        """Whether `tool`'s file holds a bearer, and only bearers, that the service accepts."""
        held = self.bearers()[tool]
        return bool(held) and held <= self.first.live_grants()

    def grant_requests(self):
        """The grant requests the double has logged so far."""
        with open(self.double_log) as f:
            return f.read().count("POST " + GRANTS)

    def wait_for(self, predicate, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return True
            time.sleep(0.05)
        return False

    def main(self):
        self.new_home("grant-kill")
        self.double_log = os.path.join(self.root, "grant-kill-first.log")
        url = self.first.base + "/mcp"

        self.step("signed in with Claude Code and opencode")
        self.run(["login", "--server", url, "--install-clients", "claude,opencode"])
        self.check(self.live("claude") and self.live("opencode"), "both tools hold a live bearer")

        self.step("an install-only sign-in adding Codex, its first grant answer held")
        self.first.send("delay POST %s 60" % GRANTS)
        before = self.grant_requests()
        login = self.start(["login", "--server", url, "--install-clients", "claude,opencode,codex"], {})
        reached = self.wait_for(lambda: self.grant_requests() > before or login.poll() is not None)
        self.check(reached and login.poll() is None, "the sign-in sent Claude Code's grant request and waits")
        self.check(not self.live("claude"), "the service replaced Claude Code's grant: its bearer is refused now")
        during = self.run(["status"], check=False)
        self.check(REPLACED not in during.stderr,
                   "while the request is in flight, status does not call the bearer replaced: " + during.stderr[-300:])

        self.step("the sign-in SIGKILLed during its grant request")
        os.killpg(login.pid, signal.SIGKILL)
        login.wait()
        self.first.send("unfault")
        self.check(not self.live("claude"), "Claude Code is left with the bearer the service refuses")
        self.check(not self.bearers()["codex"], "Codex has no bearer")
        self.check(self.live("opencode"), "opencode's bearer still works")

        self.step("the next command, of another kind, names Claude Code with its repair")
        version = self.run(["version"])
        self.check(REPLACED in version.stderr, "version names Claude Code: " + version.stderr[-400:])
        named = REPAIR.search(version.stderr[version.stderr.find(REPLACED):]) if REPLACED in version.stderr else None
        self.check(named is not None, "the line names the command that repairs it")
        repair = named.group(1) if named else "quillmesh setup apply --clients claude,codex,opencode"
        self.check(set(repair.rsplit(" ", 1)[1].split(",")) == {"claude", "codex", "opencode"},
                   "the repair keeps the whole choice: " + repair)

        self.step("status, doctor and setup status name it")
        status = self.run(["status"], check=False)
        self.check(status.returncode == 1, "status exits 1 (%d)" % status.returncode)
        self.check(REPLACED in status.stderr and "run '%s'" % repair in status.stderr,
                   "status names Claude Code and its repair: " + status.stderr[-600:])
        self.check("Codex has no working Quillmesh credential; run '%s'" % repair in status.stderr,
                   "status names Codex, which has no bearer")
        self.check("opencode" not in status.stderr.replace(repair, ""), "status does not name opencode")

        doctor = self.run(["doctor"], check=False)
        self.check(doctor.returncode == 1, "doctor exits 1 (%d)" % doctor.returncode)
        self.check("FAIL " + REPLACED in doctor.stdout and "-> run '%s'" % repair in doctor.stdout,
                   "doctor fails the check for Claude Code with its repair")
        claude_section = doctor.stdout.split("\nClaude Code:\n", 1)[-1].split("\nCodex:\n", 1)[0]
        self.check("harness credential: may have been replaced at the service — run '%s'" % repair in claude_section
                   and "ok   harness credential: signed in" not in claude_section,
                   "doctor's Claude Code section does not call it signed in: " + claude_section[-500:])
        self.check("all checks passed" not in doctor.stdout, "doctor does not say all checks passed")

        setup = self.run(["setup", "status"])
        self.check("  claude: configured, but its Quillmesh credential may have been replaced at the service" in
                   setup.stdout and "run '%s'" % repair in setup.stdout, "setup status names Claude Code")
        self.check("signed_out" not in setup.stdout, "setup status words no state as signed_out")
        document = json.loads(self.run(["setup", "status", "--json"]).stdout)
        states = {row["tool"]: row["credential"]["state"] for row in document["tools"]}
        self.check(states.get("claude") == "misconfigured" and states.get("opencode") == "signed_in",
                   "setup status --json: Claude Code needs attention, opencode is signed in: %s" % states)

        self.step("the repair, as printed")
        repaired = self.run(shlex.split(repair)[1:])
        self.check("ok Setup is complete." in repaired.stdout, "setup apply is complete: " + repaired.stdout[-400:])
        for tool in TOOL_FILES:
            self.check(self.live(tool), "%s holds a bearer the service accepts" % tool)
        after = self.run(["status"], check=False)
        self.check(after.returncode == 0 and "credential" not in after.stderr,
                   "status names no tool any more: " + after.stderr[-400:])
        self.check(REPLACED not in self.run(["version"]).stderr, "nor does the next command")
        self.check_invariants("after the repair")
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(GrantKillJourney))
