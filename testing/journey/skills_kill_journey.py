#!/usr/bin/env python3
"""The skills commands and the workspace selection killed at every point of
their work, then a command of another kind, with the real program against
the service double on 127.0.0.1 (its registry offers a copy of the product
skill, so that `skills sync` swaps each tool's folder).

1. `skills sync` killed (SIGKILL, from inside, right after the N-th file or
   folder it put into place, for every N up to the run's end), then
   `status`, `version`, `setup plan` or `logout` in turn: every chosen tool
   has its product skill folder, and the record of each tool's copy names
   exactly what its folder holds; after a reading command the tools' files
   and the record are all as before the sync or all as an uninterrupted sync
   leaves them; no staged or retired folder, journal or temporary is left.
2. `skills install` killed the same way, then another command: Codex's list
   of installed skills names exactly the skills whose records say Codex has
   them, and nothing is left beside the files.
3. `workspace use` killed the same way, then another command: the tools'
   files, the manifest's selection and the workspace identity records are
   all as before or all as after, and nothing is left beside them.
4. The recovery of a killed `skills sync`, killed in its turn after its first
   rename: the command after it finishes the recovery, all before or after.
5. A signal just after `skills sync` wrote its last file: it ends 128+n with
   a line that says the changes were complete, never that nothing was
   changed; every file is written.

Usage: skills_kill_journey.py --build DIR
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import tomllib

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import names_matching, run_journey  # noqa: E402
from tool_choice_journey import ChoiceJourney  # noqa: E402

TOOLS = ["claude", "codex", "grok", "opencode", "hermes", "openclaw"]
CHOSEN = "claude,codex,hermes"
SKILL_FOLDERS = {"claude": ".claude/skills/quillmesh", "codex": ".agents/skills/quillmesh",
                 "hermes": ".hermes/skills/quillmesh"}
# Credentials, session ids and times differ from run to run.
VARYING = re.compile(r"qm[a-z]_[A-Za-z0-9_\-]+|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z")
LEFTOVER = re.compile(r"\.qm\.(tmp|keep)\.\d+|\.qm-(new|old)\.\d+|^\.(tx|commit)\.\d+|^\.(skills|workspace)-change\.")
NEXT_COMMANDS = [["status"], ["version"], ["setup", "plan", "--clients", CHOSEN], ["logout"]]
LISTED = re.compile(r"^- `([^`]+)` \(version ", re.M)


class SkillsKillJourney(ChoiceJourney):
    # The double of the choice journeys offers quillmesh=9.9: the sync swaps
    # each chosen tool's product skill folder for that copy.

    # -- the homes -------------------------------------------------------
    def template(self, name, prepare):
        """A home made by `prepare`, kept aside so that every kill point
        starts from the same files (the paths in them stay the same)."""
        home = os.path.join(self.root, name)
        for path in (home, home + "-bin", home + "-template"):
            shutil.rmtree(path, ignore_errors=True)
        self.new_home(name, TOOLS)
        self.write_user_files()
        prepare()
        kept = self.home + "-template"
        shutil.copytree(self.home, kept, symlinks=True)
        return kept

    def restore(self, kept):
        shutil.rmtree(self.home)
        shutil.copytree(kept, self.home, symlinks=True)

    # -- what is read back -----------------------------------------------
    def view(self):
        """The tools' files and the records a writer of skills or of the
        workspace selection changes, with what varies masked."""
        seen = {}
        for dirpath, _, names in os.walk(self.home):
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                if LEFTOVER.search(name) or os.path.islink(path):
                    continue
                if rel.startswith(".quillmesh/") and not (
                        rel in (".quillmesh/product-skill.json", ".quillmesh/manifest.json",
                                ".quillmesh/client-choice.json") or rel.startswith(".quillmesh/workspaces/")):
                    continue
                with open(path, "rb") as f:
                    text = f.read().decode(errors="replace").replace(self.home, "HOME")
                seen[rel] = VARYING.sub("~", text)
        return seen

    def leftovers(self):
        return names_matching(self.home, LEFTOVER)

    def unparsable(self):
        bad = []
        for dirpath, _, names in os.walk(self.home):
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                try:
                    with open(path, "rb") as f:
                        data = f.read()
                    if name.endswith(".json"):
                        json.loads(data)
                    elif name.endswith(".toml"):
                        tomllib.loads(data.decode())
                    elif name.endswith(".yaml"):
                        yaml.safe_load(data)
                except Exception as error:  # noqa: BLE001 - any parse failure is the finding
                    bad.append("%s (%s)" % (rel, error))
        return bad

    def folder_files(self, rel):
        out = {}
        root = os.path.join(self.home, rel)
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
        return out

    def skill_folders_whole(self, label):
        """Every chosen tool has its product skill, and each record of a
        registry copy names exactly what the folder holds."""
        record_path = os.path.join(self.state, "product-skill.json")
        copies = {}
        if os.path.exists(record_path):
            with open(record_path) as f:
                copies = json.load(f).get("copies", {})
        for tool, rel in SKILL_FOLDERS.items():
            self.check(os.path.isfile(os.path.join(self.home, rel, "SKILL.md")),
                       "%s: %s has its product skill" % (label, tool))
            if tool in copies:
                self.check(copies[tool]["root"] == os.path.join(self.home, rel) and
                           copies[tool]["files"] == self.folder_files(rel),
                           "%s: the record of %s's copy names what its folder holds" % (label, tool))

    def codex_list_agrees(self, label):
        skills_dir = os.path.join(self.state, "skills")
        recorded = sorted(name[:-len(".codex.provenance")] for name in os.listdir(skills_dir)
                          if name.endswith(".codex.provenance")) if os.path.isdir(skills_dir) else []
        agents = self.read(".codex/AGENTS.md").decode()
        listed = sorted(LISTED.findall(agents))
        self.check(listed == recorded, "%s: Codex lists %s, the records say %s" % (label, listed, recorded))

    def nothing_left(self, label):
        left = self.leftovers()
        self.check(not left, "%s: nothing left beside the files%s" % (label, (": " + ", ".join(left)) if left else ""))
        bad = self.unparsable()
        self.check(not bad, "%s: every file parses%s" % (label, (": " + ", ".join(bad)) if bad else ""))

    # -- the kill sweep ----------------------------------------------------
    def run_with(self, args, extra):
        env = dict(self.env, **extra)
        return subprocess.run([self.qm] + args, env=env, capture_output=True, text=True, timeout=300)

    def killed_then_another(self, title, make_home, args, check_after, whole_change=True):
        """Kills the command after its 1st, 2nd, ... rename until a run ends
        by itself, each time followed by another kind of command. The home
        is made again after a sign-out, which ends the session at the service.
        With `whole_change`, the change is one: after a reading command
        everything is as before or as after."""
        kept = make_home()
        self.step("%s: the uninterrupted run" % title)
        self.restore(kept)
        before = self.view()
        whole = self.run(args)
        self.check(whole.returncode == 0, "%s ends 0 uninterrupted" % title)
        after = self.view()
        self.check(before != after, "%s changes the files it is tested on" % title)
        point = 0
        while point < 256:
            point += 1
            following = NEXT_COMMANDS[point % len(NEXT_COMMANDS)]
            label = "%s killed after its %d-th rename, then %s" % (title, point, " ".join(following))
            self.step(label)
            if NEXT_COMMANDS[(point - 1) % len(NEXT_COMMANDS)][0] == "logout":
                kept = make_home()
            self.restore(kept)
            killed = self.run_with(args, {"QM_FS_TEST_KILL_AFTER_RENAMES": str(point)})
            if killed.returncode == 0:
                self.check(self.view() == after, "%s: a run that ends first leaves the whole change" % label)
                break
            self.check(killed.returncode == -signal.SIGKILL, "%s: killed (%d)" % (label, killed.returncode))
            nxt = self.run(following, check=False)
            self.check("could not be" not in nxt.stderr and "error: an earlier quillmesh command" not in nxt.stderr,
                       "%s: the next command finished the recovery: %s" % (label, nxt.stderr.strip()[-300:]))
            if whole_change and following[0] != "logout":
                now = self.view()
                state = "before" if now == before else "after" if now == after else "neither"
                diff = sorted(rel for rel in set(now) | set(after) | set(before)
                              if now.get(rel) != before.get(rel) and now.get(rel) != after.get(rel))
                self.check(state != "neither", "%s: all %s%s" % (label, state, (": differs in " + ", ".join(diff))
                                                                  if state == "neither" else ""))
            check_after(label)
            self.nothing_left(label)
            # A second command finds nothing more to do.
            again = self.view()
            self.run(["version"], check=False)
            self.check(self.view() == again, "%s: the command after it changes nothing" % label)
        self.check(point >= 3, "%s was killed at %d points" % (title, point - 1))

    # -- 1. skills sync ----------------------------------------------------
    def sync_killed(self):
        self.killed_then_another("skills sync", lambda: self.template("home-sync", lambda: self.login(CHOSEN)),
                                 ["skills", "sync"], self.skill_folders_whole)

    def recovery_killed(self):
        """The recovery of a killed sync killed in its turn after its first
        rename: the command after it finishes the recovery."""
        kept = self.template("home-recovery", lambda: self.login(CHOSEN))
        self.restore(kept)
        before = self.view()
        self.run(["skills", "sync"])
        after = self.view()
        killed_recoveries = 0
        for point in range(1, 64):
            label = "skills sync killed after its %d-th rename, its recovery killed, then status" % point
            self.restore(kept)
            killed = self.run_with(["skills", "sync"], {"QM_FS_TEST_KILL_AFTER_RENAMES": str(point)})
            if killed.returncode == 0:
                break
            recovery = self.run_with(["version"], {"QM_FS_TEST_KILL_AFTER_RENAMES": "1"})
            if recovery.returncode != -signal.SIGKILL:
                continue
            killed_recoveries += 1
            self.step(label)
            self.run(["status"], check=False)
            now = self.view()
            self.check(now in (before, after), "%s: all before or all after" % label)
            self.skill_folders_whole(label)
            self.nothing_left(label)
        self.check(killed_recoveries > 0, "a recovery was killed at %d points" % killed_recoveries)

    # -- 2. skills install -------------------------------------------------
    def install_killed(self):
        def prepare():
            self.login(CHOSEN)
            self.run(["skills", "install", "lint-rules"])
        def check_after(label):
            self.codex_list_agrees(label)
            self.skill_folders_whole(label)
        self.killed_then_another("skills install", lambda: self.template("home-install", prepare),
                                 ["skills", "install", "team-notes"], check_after, whole_change=False)
        self.step("skills uninstall killed after Codex's record went, then status")
        self.restore(self.template("home-install", prepare))
        self.codex_list_agrees("before the uninstall")
        killed = self.run_with(["skills", "uninstall", "lint-rules"], {"QM_SKILLS_TEST_KILL_AT": "codex:removed"})
        self.check(killed.returncode == -signal.SIGKILL, "uninstall killed (%d)" % killed.returncode)
        self.run(["status"], check=False)
        self.codex_list_agrees("uninstall killed, then status")
        self.nothing_left("uninstall killed, then status")

    # -- 3. workspace use --------------------------------------------------
    def workspace_killed(self):

        def check_after(label):
            if not os.path.exists(os.path.join(self.state, "manifest.json")):
                return
            manifest = json.loads(self.read(".quillmesh/manifest.json"))
            records = {}
            for dirpath, _, names in os.walk(os.path.join(self.state, "workspaces")):
                if "workspace-identity.json" in names:
                    with open(os.path.join(dirpath, "workspace-identity.json")) as f:
                        records[os.path.basename(dirpath)] = json.load(f)["id"]
            beta = {key: value for key, value in records.items() if key.endswith("--beta")}
            if manifest.get("workspace") == "beta":
                self.check(manifest.get("workspace_id") == "ws_2", "%s: the selection has its id" % label)
                self.check(list(beta.values()) == ["ws_2"], "%s: the selection has its identity record" % label)
            else:
                self.check(not beta, "%s: no identity record of the selection undone: %s" % (label, beta))
        self.killed_then_another("workspace use", lambda: self.template("home-workspace", lambda: self.login(CHOSEN)),
                                 ["workspace", "use", "beta"], check_after)

    # -- 4. a signal just after the sync's last write ---------------------
    def signal_after_sync(self):
        kept = self.template("home-late", lambda: self.login(CHOSEN))
        for step in ("sync:complete", "sync:done"):
            for name, signum, code in (("SIGTERM", signal.SIGTERM, 143), ("SIGINT", signal.SIGINT, 130),
                                       ("SIGHUP", signal.SIGHUP, 129)):
                label = "%s just after skills sync wrote everything (%s)" % (name, step)
                self.step(label)
                self.restore(kept)
                ready = os.path.join(self.root, "late-ready")
                if os.path.exists(ready):
                    os.remove(ready)
                child = subprocess.Popen([self.qm, "skills", "sync"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True, env=dict(self.env, QM_SKILLS_TEST_PAUSE_AT=step,
                                                             QM_SKILLS_TEST_PAUSE_FILE=ready))
                deadline = time.time() + 300
                while not os.path.exists(ready) and child.poll() is None and time.time() < deadline:
                    time.sleep(0.01)
                self.check(os.path.exists(ready), label + ": the point was reached")
                child.send_signal(signum)
                out, err = child.communicate(timeout=300)
                self.check(child.returncode == code, "%s: exit %s (wanted %d)" % (label, child.returncode, code))
                self.check("before anything was changed" not in err and
                           "after its changes were complete; they stay in place" in err,
                           "%s: standard error says the changes are complete: %s" % (label, err.strip()))
                if step == "sync:complete":
                    self.check("Skill/context sync complete." in out, label + ": the sync says it is complete")
                self.skill_folders_whole(label)
                self.nothing_left(label)

    def main(self):
        self.start_double()
        self.signal_after_sync()
        self.sync_killed()
        self.recovery_killed()
        self.install_killed()
        self.workspace_killed()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(SkillsKillJourney))
