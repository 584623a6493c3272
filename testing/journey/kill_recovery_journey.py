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

Then, for `setup apply`, `env use` and a sign-in with a tool list (signed in
to another tool already, and the first sign-in), each of which writes Claude
Code's `~/.claude.json`: the command is killed at every
rename point in turn, Claude Code rewrites its file (by a rename at odd
points, in place at even ones, adding a server and a setting of its own),
and `version`, `agent hook-event` and `status` run next, the first of them
changing from point to point. Everything Claude Code wrote survives byte for
byte; every other file and record is all before or all after; the first
command's line names `~/.claude.json` exactly when the killed command had
written it (`version` and `status` say it, the hook says nothing, and the
later commands say nothing more); `version` still prints only its version
on standard output; and `setup apply`, which the line names, keeps what
Claude Code wrote.

Last, the recovery itself is cut short, by a kill and by a signal: the next
command after those finishes it, and nothing of either is left.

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
from journey_lib import names_matching, run_journey  # noqa: E402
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
# The coding tool's file that it rewrites after the kill, and the commands
# that run next, the first of them changing from point to point.
TOOL_FILE = ".claude.json"
READERS = [["version"], ["agent", "hook-event", "--runtime", "claude-code"], ["status"]]
REPAIR = re.compile(r"run '(quillmesh [^']*)' to bring")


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
        return names_matching(self.home, LEFTOVER)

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
    def signed_in(self, server, tools):
        """The start of a command in a fresh home signed in to `server` with
        `tools` installed."""
        def start(name):
            self.new_home(name)
            self.run(["login", "--server", server, "--install-clients", tools])
        return start

    def on_team(self, server):
        """The start of a command in a fresh home signed in to `server`, then
        on the team environment."""
        def start(name):
            self.signed_in(server, "claude,codex,hermes")(name)
            self.run(["env", "use", "team"])
            self.run(["login"])
        return start

    def commands(self):
        first = self.first.base + "/mcp"

        def outdated_skills(name):
            # The product skill of each tool is gone, so that the sync writes it.
            self.signed_in(first, "claude,codex,opencode")(name)
            for dirpath, _, names in os.walk(self.home):
                if os.path.basename(dirpath) == "quillmesh" and "SKILL.md" in names:
                    os.unlink(os.path.join(dirpath, "SKILL.md"))

        return [
            ("setup apply", self.signed_in(first, "claude,codex,grok"),
             ["setup", "apply", "--clients", "claude,hermes"]),
            ("env use", self.on_team(first), ["env", "use", "legacy"]),
            ("sign-in", self.signed_in(first, "claude,codex"),
             ["login", "--server", first, "--install-clients", "claude,grok,opencode"]),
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

    # -- the coding tool writes its file after the kill ----------------------
    def tool_rewrite_commands(self):
        """The commands of the second part, each starting where it writes
        Claude Code's file."""
        first = self.first.base + "/mcp"
        return [
            ("setup apply", self.signed_in(first, "codex,grok"), ["setup", "apply", "--clients", "claude,hermes"]),
            ("env use", self.on_team(first), ["env", "use", "legacy"]),
            ("sign-in", self.signed_in(first, "codex"),
             ["login", "--server", first, "--install-clients", "claude,grok,opencode"]),
            ("first sign-in", self.new_home, ["login", "--server", first, "--install-clients", "claude,codex"]),
        ]

    def run_quietly(self, args):
        """Runs a command with nothing on its standard input (a hook reads it)."""
        return subprocess.run([self.qm] + args, env=self.env, input="", capture_output=True, text=True,
                              timeout=300)

    def tool_rewrites(self, in_place):
        """Claude Code rewrites its own file: a server and a setting of its
        own added, by a rename or in place. Returns the bytes it wrote."""
        path = os.path.join(self.home, TOOL_FILE)
        with open(path, "rb") as f:
            doc = json.loads(f.read())
        doc.setdefault("mcpServers", {})["mine"] = {"type": "stdio", "command": "mine-mcp"}
        doc["userNote"] = "written by Claude Code after the kill"
        data = (json.dumps(doc, indent=2) + "\n").encode()
        if in_place:
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(data)
        else:
            with open(path + ".claude-tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".claude-tmp", path)
        return data

    def others(self, seen):
        """`seen` without Claude Code's file and its entry in the record of
        kept modes: what must be all before or all after."""
        out = dict(seen)
        out.pop(TOOL_FILE, None)
        modes = out.get("state:client-file-modes.json")
        if modes:
            record = json.loads(modes[0])
            record["modes"] = {k: v for k, v in record.get("modes", {}).items() if not k.endswith("/" + TOOL_FILE)}
            if record["modes"]:
                out["state:client-file-modes.json"] = (json.dumps(record, sort_keys=True), None)
            else:
                # A record that keeps no other file's mode is none.
                del out["state:client-file-modes.json"]
        # A recovery that keeps Claude Code's file notes in the choice record
        # that the entry there may be the interrupted command's, so that the
        # command it advises takes that entry as Quillmesh's: a note of that
        # file alone. A note naming any other tool stays a difference.
        choice = out.get("state:client-choice.json")
        if choice:
            record = json.loads(choice[0])
            if record.get("entries_written") == "claude":
                del record["entries_written"]
            out["state:client-choice.json"] = (json.dumps(record, sort_keys=True), choice[1])
        return out

    def keeps_tools_own(self, label):
        with open(os.path.join(self.home, TOOL_FILE), "rb") as f:
            doc = json.loads(f.read())
        self.check("mine" in doc.get("mcpServers", {}) and doc.get("userNote") == "written by Claude Code after the kill",
                   label + " keeps the server and setting Claude Code added")

    def killed_then_tool_writes(self, title, start, args, credentials_later=False):
        self.step("%s: the uninterrupted run, for the file Claude Code rewrites" % title)
        start(title.split()[0] + "-tool-whole")
        before = self.others(self.view())
        with open(os.path.join(self.home, TOOL_FILE), "rb") as f:
            tool_file_before = f.read()
        self.run(args)
        after = self.others(self.view())
        with open(os.path.join(self.home, TOOL_FILE), "rb") as f:
            tool_file_after = f.read()
        self.check(tool_file_after != tool_file_before, "%s writes %s" % (title, TOOL_FILE))
        point = 0
        while True:
            point += 1
            in_place = point % 2 == 0
            readers = READERS[point % 3:] + READERS[:point % 3]
            if (point // 3) % 2:
                # Every other round asks for JSON, which the line must stay out of.
                readers = [["version", "--json"] if reader == ["version"] else reader for reader in readers]
            self.step("%s killed after its %d-th file put in place; Claude Code rewrites its file %s; then %s" %
                      (title, point, "in place" if in_place else "by a rename",
                       ", ".join(reader[0] if reader[0] != "agent" else "hook-event" for reader in readers)))
            start("%s-tool-%d" % (title.split()[0], point))
            before = self.others(self.view())
            tool_file = os.path.join(self.home, TOOL_FILE)
            with open(tool_file, "rb") as f:
                tool_file_before = f.read()
            killed = self.run(args, check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(point)})
            if killed.returncode not in (0, -9):
                self.check(False, "%s: killed or done (exit %d)" % (title, killed.returncode))
                break
            with open(tool_file, "rb") as f:
                wrote_it = f.read() != tool_file_before
            written_by_tool = self.tool_rewrites(in_place)
            outputs = [self.run_quietly(reader) for reader in readers]
            for reader, output in zip(readers, outputs):
                self.check("error:" not in output.stderr, "%s: no error: %s" % (reader[0], output.stderr.strip()[-300:]))
                if reader == ["version"]:
                    self.check(output.stdout.startswith("quillmesh ") and output.stdout.count("\n") == 1,
                               "version prints only its version: " + output.stdout.strip()[-200:])
                elif reader == ["version", "--json"]:
                    try:
                        json.loads(output.stdout)
                        parsed = True
                    except ValueError:
                        parsed = False
                    self.check(parsed, "version --json prints JSON only: " + output.stdout.strip()[-200:])
            first_said = [line for line in outputs[0].stderr.splitlines() if "was undone" in line]
            named = any(tool_file in line for line in first_said)
            if readers[0][0] == "agent":
                self.check(not outputs[0].stderr and not outputs[0].stdout,
                           "the hook recovers without a word: " + (outputs[0].stderr + outputs[0].stdout)[-200:])
            for later in outputs[1:]:
                self.check("was undone" not in later.stderr, "a later command says nothing more: " +
                           later.stderr.strip()[-200:])
            with open(tool_file, "rb") as f:
                self.check(f.read() == written_by_tool, "what Claude Code wrote survives byte for byte")
            now = self.others(self.view())
            if now == before:
                state, diff = "before", []
            else:
                state, diff = "after", self.differences(now, after)
                if diff and credentials_later and self.without_credentials(now) == self.without_credentials(after):
                    state, diff = "after, with credentials still to come", []
                elif diff:
                    state = "neither"
                    diff = sorted(set(diff) & set(self.differences(now, before))) or diff
            shown = ""
            for rel in diff:
                if rel.startswith("state:"):
                    # A record is short: both texts show what differs.
                    shown = "; %s now %s, before %s, after %s" % (rel, (now.get(rel) or ("none",))[0],
                                                                 (before.get(rel) or ("none",))[0],
                                                                 (after.get(rel) or ("none",))[0])
                    break
            self.check(not diff, "the other files: all %s%s%s" % (state, (": differs in " + ", ".join(diff)) if diff else "",
                                                                shown))
            # The line names the file exactly when the change undone had put
            # its bytes there; past a change's end nothing is undone, and a
            # later commit of it (a credential) may be.
            if readers[0][0] != "agent":
                if state == "before":
                    self.check(named == wrote_it, "%s %s %s: %s" % (readers[0][0], "names" if wrote_it else
                                                                   "does not name", TOOL_FILE, " | ".join(first_said)))
                else:
                    self.check(wrote_it or not named, "%s names %s only when the command wrote it: %s" %
                               (readers[0][0], TOOL_FILE, " | ".join(first_said)))
            left = self.leftovers()
            self.check(not left, "no leftover" + (": " + ", ".join(left) if left else ""))
            bad = self.unparsable()
            self.check(not bad, "every file parses" + (": " + ", ".join(bad) if bad else ""))
            if named:
                # The command the line names sets the file right: Claude
                # Code's entry as the records say (as before the killed
                # command), and what Claude Code wrote kept.
                advised = REPAIR.search(first_said[0])
                self.check(advised is not None, "the line names the command that sets it right")
                if advised:
                    repair = advised.group(1).split()[1:]
                    signs_in = repair[0] == "login"
                    if signs_in:
                        # Signed out, the line names a sign-in; here it goes to
                        # the double, not the production server.
                        repair += ["--server", self.first.base + "/mcp"]
                    done = self.run(repair, check=False)
                    self.check(done.returncode == 0, "'%s' works: %s" % (advised.group(1), done.stderr.strip()[-300:]))
                    self.keeps_tools_own("'%s'" % advised.group(1))
                    with open(tool_file, "rb") as f:
                        entry = json.loads(f.read()).get("mcpServers", {}).get("quill-mesh")
                    said = tool_file_before if state == "before" and not signs_in else tool_file_after
                    was = json.loads(said).get("mcpServers", {}).get("quill-mesh")
                    self.check((entry or {}).get("url") == (was or {}).get("url"),
                               "Claude Code's Quillmesh entry is as the records say: %s, as %s the command" %
                               ((entry or {}).get("url") or "none", "before" if state == "before" else "after"))
            elif state.endswith("still to come"):
                # The statuses advise the setup apply that gives the rest their
                # credentials; it keeps what Claude Code wrote.
                self.run(["setup", "apply", "--clients", ",".join(sorted(self.choice()))], check=False)
                self.keeps_tools_own("the setup apply that follows")
                if state.endswith("still to come"):
                    rest = self.differences(self.others(self.view()), after)
                    self.check(not rest, "the next setup apply gives the rest their credentials" +
                               (": differs in " + ", ".join(rest) if rest else ""))
            if killed.returncode == 0:
                break
        self.check(point > 1, "%s was killed at %d points" % (title, point - 1))

    # -- the recovery itself cut short --------------------------------------
    def recovery_cut_short(self, title, start, args, points):
        """The command killed at each of `points`; the next command is killed
        (SIGKILL) right after the first file its recovery puts back; the one
        after it, an `env use`, gets SIGTERM once the files are back and
        before the journal goes; a last command finishes the recovery: all
        as before, and nothing that the first kill or the cut recoveries
        made is left."""
        for point in points:
            self.step("%s killed after its %d-th file, then two recoveries cut short, then status" % (title, point))
            start("%s-cut-%d" % (title.split()[0], point))
            before = self.view()
            killed = self.run(args, check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(point)})
            if killed.returncode != -9:
                continue
            cut = self.run(["status"], check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": "1"})
            self.check(cut.returncode == -9, "the recovery of status is killed at its first rename (exit %d)" %
                       cut.returncode)
            signalled = self.run(["env", "use", "team"], check=False, extra_env={"QM_ENV_TEST_INTERRUPT_AFTER": "recovery"})
            self.check(signalled.returncode in (143, 0),
                       "a SIGTERM during the recovery ends env use with 143 (exit %d)" % signalled.returncode)
            if signalled.returncode == 143:
                self.check("the next quillmesh command finishes it" in signalled.stderr,
                           "env use says the next command finishes the undo: " + signalled.stderr.strip()[-300:])
            last = self.run(["status"], check=False)
            self.check("error: an earlier quillmesh command" not in last.stderr and "was undone" in last.stderr,
                       "status finishes the recovery and says so: " + last.stderr.strip()[-300:])
            diff = self.differences(self.view(), before)
            self.check(not diff, "all before" + (": differs in " + ", ".join(diff) if diff else ""))
            left = self.leftovers()
            self.check(not left, "no leftover" + (": " + ", ".join(left) if left else ""))

    def main(self):
        self.new_home("doubles")
        for index, (title, start, args) in enumerate(self.commands()):
            self.killed_then_status(title, start, args, index, credentials_later=title == "sign-in")
        for title, start, args in self.tool_rewrite_commands():
            self.killed_then_tool_writes(title, start, args, credentials_later=title.endswith("sign-in"))
        title, start, args = self.commands()[0]
        self.recovery_cut_short(title, start, args, [3, 9, 17])
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(KillRecoveryJourney))
