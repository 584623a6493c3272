#!/usr/bin/env python3
"""A writer of the coding tools' files killed at a chosen point, and the
next command of another kind, against two service doubles on 127.0.0.1 (the
first server, and `team` in environments.json), with the user's own files in
all six tools (Grok's configuration read-only, so that its mode is kept).

For `setup apply`, `env use`, a sign-in with a tool list and `skills sync`:
the command is killed (SIGKILL, from inside, right after the N-th file it
put into place: the first, and a seeded sample of the points before the
run's end) and `status` runs next. Then
every tool file, the choice record, the manifests, the active pointer, the
record of kept modes and the files' modes are all as they were before the
command or all as an uninterrupted run leaves them (credentials and times
aside; past the commit point of a sign-in, which provisions the tools'
credentials one at a time, the change made with some credentials still to
come, which the next setup apply provides), every tool file parses (json, tomllib, PyYAML), and nothing a writer
leaves beside the files is there: no staged file, kept original, snapshot,
commit journal or lock.

Usage: kill_recovery_journey.py --build DIR
"""
import json
import os
import random
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import run_journey  # noqa: E402
from choice_signals_journey import Double, SignalsJourney  # noqa: E402
from tool_choice_journey import parse  # noqa: E402

# Credentials, session ids and times differ from run to run.
VARYING = re.compile(r"qm[a-z]_[A-Za-z0-9_\-]+|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z|\"pid\": \d+")
LEFTOVER = re.compile(r"\.qm\.(tmp|keep)\.\d+|^\.tx\.\d+|^\.commit\.\d+|^\.tool-choice\.lock$|^\.oauth-refresh\.lock$")
RECORDS = ["client-choice.json", "manifest.json", "active", "client-file-modes.json", "envs/legacy/manifest.json",
           "envs/team/manifest.json"]
READ_ONLY = ".grok/config.toml"
SEED = 116
# Kill points a command: the first, and a seeded sample of the others it reaches.
POINTS = 7
# A line that holds a credential of ours, in any of the tools' formats.
CREDENTIAL_LINE = re.compile(r"(?i)authorization|bearer|mcp_quill_mesh_api_key")
PARSED = (".json", ".toml", ".yaml")


def drop_credentials(doc):
    """A parsed JSON document without our credentials: every `Authorization`
    header, and OpenCode's `"oauth": false`, which goes with one."""
    if isinstance(doc, dict):
        return {key: drop_credentials(value) for key, value in doc.items()
                if key.lower() != "authorization" and not (key == "oauth" and value is False)}
    if isinstance(doc, list):
        return [drop_credentials(value) for value in doc]
    return doc


class KillRecoveryJourney(SignalsJourney):
    def new_home(self, name):
        """A fresh HOME with the six tools' programs and the user's files; the
        two doubles start with the first one and serve every case."""
        if not self.doubles:
            self.first = Double(self.double_program, os.path.join(self.root, "first.log"))
            self.team = Double(self.double_program, os.path.join(self.root, "team.log"))
            self.doubles = [self.first, self.team]
        self.lay_home(name)
        os.chmod(os.path.join(self.home, READ_ONLY), 0o444)

    def masked(self, text):
        return VARYING.sub("~", text.replace(self.home, "HOME"))

    def view(self):
        """What must be all before or all after: the tool files' texts and
        modes and the state records, with what varies between runs masked."""
        seen = {}
        for dirpath, dirs, names in os.walk(self.home):
            if os.path.abspath(dirpath) == os.path.abspath(self.state):
                dirs[:] = []
                continue
            for name in names:
                path = os.path.join(dirpath, name)
                if LEFTOVER.search(name) or os.path.islink(path):
                    continue
                with open(path, "rb") as f:
                    text = self.masked(f.read().decode(errors="replace"))
                seen[os.path.relpath(path, self.home)] = (text, stat.S_IMODE(os.stat(path).st_mode))
        for rel in RECORDS:
            path = os.path.join(self.state, rel)
            if os.path.exists(path):
                with open(path) as f:
                    seen["state:" + rel] = (self.masked(f.read()), None)
        return seen

    def leftovers(self):
        found = []
        for dirpath, dirs, names in os.walk(self.home):
            for name in list(dirs) + names:
                if LEFTOVER.search(name):
                    found.append(os.path.relpath(os.path.join(dirpath, name), self.home))
        return found

    def unparsable(self):
        bad = []
        for dirpath, _, names in os.walk(self.home):
            if "/.tx." in dirpath:
                continue
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                if not name.endswith(PARSED) or LEFTOVER.search(name) or os.path.islink(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        parse(rel, f.read())
                except Exception as error:  # noqa: BLE001 - any parse failure is the finding
                    bad.append("%s (%s)" % (rel, error))
        return bad

    # -- the commands and where each starts ---------------------------------
    def commands(self):
        first = self.first.base + "/mcp"

        def signed_in(tools):
            def start(name):
                self.new_home(name)
                self.run(["login", "--server", first, "--install-clients", tools])
            return start

        def on_team(name):
            signed_in("claude,codex,hermes")(name)
            self.run(["env", "use", "team"])
            self.run(["login"])

        def outdated_skills(name):
            # The product skill of each tool is gone, so that the sync writes it.
            signed_in("claude,codex,opencode")(name)
            for dirpath, _, names in os.walk(self.home):
                if os.path.basename(dirpath) == "quillmesh" and "SKILL.md" in names:
                    os.unlink(os.path.join(dirpath, "SKILL.md"))

        return [
            ("setup apply", signed_in("claude,codex,grok"), ["setup", "apply", "--clients", "claude,hermes"]),
            ("env use", on_team, ["env", "use", "legacy"]),
            ("sign-in", signed_in("claude,codex"), ["login", "--server", first, "--install-clients",
                                                    "claude,grok,opencode"]),
            ("skills sync", outdated_skills, ["skills", "sync"]),
        ]

    def without_credentials(self, seen):
        """`seen` without our credentials and what follows them (the files'
        modes and the record of kept modes). A JSON file is read as one, for
        an entry on one line holds its credential beside the rest of it."""
        out = {}
        for rel, (text, _) in seen.items():
            if rel == "state:client-file-modes.json":
                continue
            if rel.endswith(".json"):
                try:
                    out[rel] = json.dumps(drop_credentials(json.loads(text)), sort_keys=True)
                    continue
                except ValueError:
                    pass
            out[rel] = "\n".join(line for line in text.split("\n") if not CREDENTIAL_LINE.search(line))
        return out

    def kill_points(self, title, start, args, index):
        """The first point and a seeded sample of those before the run's end,
        found by runs killed at 4, 8, 16... files until one completes."""
        bound = 4
        while bound < 512:
            start("%s-probe-%d" % (title.split()[0], bound))
            probe = self.run(args, check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(bound)})
            if probe.returncode != -9:
                break
            bound *= 2
        sample = random.Random(SEED + index).sample(range(2, bound + 1), min(POINTS, bound - 1))
        return sorted({1} | set(sample))

    def differences(self, seen, other):
        return sorted(rel for rel in set(seen) | set(other) if seen.get(rel) != other.get(rel))

    def killed_then_status(self, title, start, args, index, credentials_later=False):
        """`credentials_later`: past its commit point the command provisions
        the tools' credentials one tool at a time, so a kill there leaves the
        change made with some credentials still to come, which the next setup
        apply provides."""
        self.step("%s: the uninterrupted run" % title)
        start(title.split()[0] + "-whole")
        before = self.view()
        whole = self.run(args)
        self.check(whole.returncode == 0, "%s ends 0 uninterrupted" % title)
        after = self.view()
        self.check(before != after, "%s changes the files it is tested on" % title)
        self.run(["status"], check=False)
        diff = self.differences(self.view(), after)
        self.check(not diff, "the next command keeps a finished change" + (": " + ", ".join(diff) if diff else ""))
        done = 0
        points = self.kill_points(title, start, args, index)
        print("   kill points: %s" % points, flush=True)
        for point in points:
            self.step("%s killed after its %d-th file put in place, then status" % (title, point))
            start("%s-%d" % (title.split()[0], point))
            before = self.view()
            killed = self.run(args, check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(point)})
            self.check(killed.returncode in (0, -9), "%s: killed or done (exit %d)" % (title, killed.returncode))
            status = self.run(["status"], check=False)
            self.check("error: an earlier quillmesh command" not in status.stderr,
                       "status finished the recovery: " + status.stderr.strip()[-300:])
            now = self.view()
            if killed.returncode == 0:
                done += 1
                state, diff = "after", self.differences(now, after)
            elif now == before:
                state, diff = "before", []
            else:
                state, diff = "after", self.differences(now, after)
                if diff and credentials_later and self.without_credentials(now) == self.without_credentials(after):
                    state, diff = "after, with credentials still to come", []
                    self.run(["setup", "apply", "--clients", ",".join(sorted(self.choice()))])
                    rest = self.differences(self.view(), after)
                    self.check(not rest, "the next setup apply gives the rest their credentials" +
                               (": differs in " + ", ".join(rest) if rest else ""))
                elif diff:
                    state = "neither"
                    diff = sorted(set(diff) & set(self.differences(now, before))) or diff
            self.check(not diff, "%s: all %s%s" % (title, state, (": differs in " + ", ".join(diff)) if diff else ""))
            left = self.leftovers()
            self.check(not left, "no leftover" + (": " + ", ".join(left) if left else ""))
            bad = self.unparsable()
            self.check(not bad, "every file parses" + (": " + ", ".join(bad) if bad else ""))
        # The list reaches into the work of each command, not only past its end.
        self.check(done < len(points) - 1, "%s was killed at %d of the points" % (title, len(points) - done))

    def main(self):
        self.new_home("doubles")
        for index, (title, start, args) in enumerate(self.commands()):
            self.killed_then_status(title, start, args, index, credentials_later=title == "sign-in")
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(KillRecoveryJourney))
