#!/usr/bin/env python3
"""Sign-out and uninstall cut off part way, and the command that comes next,
against the service double on 127.0.0.1, with the user's own files in all
six tools (read back with json, tomllib and PyYAML).

1. `logout` killed (SIGKILL, from inside, right after the N-th file it put
   into place: each point up to its end), then `status`, `version` or
   `login`: the next command finishes the sign-out. No tool keeps a
   Quillmesh bearer, the session is gone, nothing of the killed run is left,
   `status` neither says the session is valid nor advises `setup apply`, and
   once the owed revocation is sent the service holds no live grant. After
   `login` the tools are signed in again and only the new grants are live.
2. `logout` while the service holds the answer to its revocation: SIGINT,
   SIGTERM and SIGHUP end it within seconds with 128+n and a line that says
   what is done and to run it again, never "before anything was changed";
   the next `status` finds it finished.
3. `uninstall` of a managed tray install signed in with Claude Code and
   Codex, cut off in its tray step (SIGKILL or SIGHUP, to the command or to
   its whole process group): the tray step ends its removal, and
   `quillmesh uninstall` run again from another copy of the program finishes
   from what is left (the tools' entries, skills and hooks removed, nothing
   signed in again); `status` then advises nothing that fails.
4. `uninstall` while the service holds the answer to its sign-in
   revocation: SIGINT ends it with 130 and what is done; run again, it
   finishes.

Usage: signout_journey.py --build DIR
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import open_pause_writer, run_journey  # noqa: E402
from choice_signals_journey import SignalsJourney, keeps_user_content  # noqa: E402
from tool_choice_journey import USER_FILES, parse  # noqa: E402

HARNESS_TOKEN = re.compile(r"qmh_[A-Za-z0-9_\-]+")
FAMILIES = "/api/session/grant-families/current"
SIGNALS = [("SIGINT", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143), ("SIGHUP", signal.SIGHUP, 129)]
PARSED = (".json", ".toml", ".yaml")
# Far longer than the command needs once the signal has cut the wait: the
# double holds its answer for a minute.
HELD_SECONDS = 60
CUT_WITHIN = 40


def strings_in(doc):
    """Every string of a parsed document, keys included."""
    if isinstance(doc, dict):
        for key, value in doc.items():
            yield key
            yield from strings_in(value)
    elif isinstance(doc, list):
        for value in doc:
            yield from strings_in(value)
    elif isinstance(doc, str):
        yield doc


class SignOutJourney(SignalsJourney):
    # -- what the tools and the state hold -----------------------------------
    def tool_docs(self):
        """Each configuration file under HOME (the state aside) parsed with
        its independent parser; a file that does not parse is a failure."""
        docs = {}
        for rel, data in self.tool_files().items():
            if rel.startswith(".quillmesh/") or not rel.endswith(PARSED):
                continue
            try:
                docs[rel] = parse(rel, data)
            except Exception as error:  # noqa: BLE001 - any parse failure is the finding
                self.check(False, "%s parses (%s)" % (rel, error))
        return docs

    def bearers_left(self):
        """The files under HOME that still hold a Quillmesh bearer: in a
        parsed configuration, or as Hermes's `.env` key."""
        held = []
        for rel, doc in self.tool_docs().items():
            if any(HARNESS_TOKEN.search(text) for text in strings_in(doc)):
                held.append(rel)
        env = os.path.join(self.home, ".hermes/.env")
        if os.path.exists(env) and "MCP_QUILL_MESH_API_KEY" in open(env).read():
            held.append(".hermes/.env")
        return held

    def entries_left(self):
        """The tools whose parsed configuration still has a `quill-mesh` entry
        or a Quillmesh hook."""
        left = []
        for rel, doc in self.tool_docs().items():
            texts = list(strings_in(doc))
            if "quill-mesh" in texts or any("hook-event" in text for text in texts):
                left.append(rel)
        return left

    def user_content_kept(self, label):
        lost = []
        files = self.tool_files()
        for rel, text in USER_FILES.items():
            if rel not in files:
                lost.append(rel + " is gone")
            elif not keeps_user_content(parse(rel, files[rel]), parse(rel, text.encode())):
                lost.append(rel)
        self.check(not lost, label + ": the user's own content is kept" + (" (lost: %s)" % lost if lost else ""))

    def leftovers(self):
        """What a killed sign-out or uninstall may leave in the state directory."""
        found = []
        for dirpath, _, names in os.walk(self.state):
            for name in names:
                if name.startswith((".logout.", ".uninstall-journal")) or ".qm.tmp." in name or ".qm.keep." in name:
                    found.append(os.path.relpath(os.path.join(dirpath, name), self.state))
        return found

    def session_file(self):
        return os.path.join(self.state, "envs/legacy/oauth.json")

    def wait_for_request(self, count_before, deadline=60):
        """Waits until the first double's log names one more revocation than
        `count_before`; False when it does not within `deadline` seconds."""
        log = os.path.join(self.root, self.case + "-first.log")
        end = time.time() + deadline
        while time.time() < end:
            with open(log) as f:
                if f.read().count("DELETE " + FAMILIES) > count_before:
                    return True
            time.sleep(0.02)
        return False

    def revocations_seen(self):
        with open(os.path.join(self.root, self.case + "-first.log")) as f:
            return f.read().count("DELETE " + FAMILIES)

    def new_case(self, name):
        self.case = name
        self.new_home(name)

    def sign_in(self, tools):
        self.run(["login", "--server", self.first.base + "/mcp", "--install-clients", tools])

    def status_advice(self, label, result):
        text = result.stdout + result.stderr
        self.check("OAuth session: valid" not in text, label + ": status does not call the session valid")
        self.check("setup apply" not in text, label + ": status does not advise 'setup apply'")

    # -- 1. logout killed, then another command -----------------------------
    def killed_logout(self):
        points = None
        first_edit = None
        for n in range(1, 40):
            self.step("logout killed after %d files, then status" % n)
            self.new_case("kill-%d" % n)
            self.sign_in("claude,codex,hermes")
            killed = self.run(["logout"], check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(n)})
            if killed.returncode != -signal.SIGKILL:
                points = n - 1
                self.check(killed.returncode == 0, "logout ends by itself past its last file: " + killed.stdout)
                break
            # Right after its first tool edit one tool has lost its bearer
            # and the two others keep theirs: that is the point the other
            # next commands start from.
            if first_edit is None and len(self.bearers_left()) == 2:
                first_edit = n
            self.after_killed_logout("killed after %d files" % n, ["status"])
        self.check(points is not None and first_edit is not None,
                   "the kills covered the sign-out's files (%s), its first tool edit among them (%s)"
                   % (points, first_edit))
        for args in (["version"], ["login"]):
            self.step("logout killed after its first tool edit, then " + " ".join(args))
            self.new_case("kill-then-" + args[0])
            self.sign_in("claude,codex,hermes")
            self.run(["logout"], check=False, extra_env={"QM_FS_TEST_KILL_AFTER_RENAMES": str(first_edit or 1)})
            self.check(len(self.bearers_left()) == 2, "killed after its first tool edit: %s" % self.bearers_left())
            self.after_killed_logout("then " + args[0], args)

    def after_killed_logout(self, label, args):
        nxt = self.run(args, check=False)
        self.check(nxt.returncode == 0, "%s: quillmesh %s ends 0 (%s)" % (label, args[0], nxt.stderr.strip()[-300:]))
        self.check("an earlier 'quillmesh logout' was cut off" in nxt.stderr,
                   "%s: it says it finished the cut-off logout" % label)
        self.check(not self.leftovers(), "%s: nothing of the killed run is left: %s" % (label, self.leftovers()))
        self.user_content_kept(label)
        if args == ["status"]:
            self.status_advice(label, nxt)
        if args == ["login"]:
            live = self.first.live_grants()
            in_files = set()
            for data in self.tool_files().values():
                in_files |= set(HARNESS_TOKEN.findall(data.decode(errors="replace")))
            self.check(len(in_files) == 3 and live == in_files,
                       "%s: the tools are signed in again and only their new grants are live" % label)
            return
        self.check(not self.bearers_left(), "%s: no tool keeps a Quillmesh bearer: %s" % (label, self.bearers_left()))
        self.check(not os.path.exists(os.path.join(self.state, "issued-bearers.json")),
                   label + ": the record of issued bearers went with the last of them")
        self.check(not os.path.exists(self.session_file()), label + ": the session is gone")
        self.status_advice(label, self.run(["status"], check=False))
        # The revocation the killed run owed goes out with the next logout.
        again = self.run(["logout"], check=False)
        self.check(again.stdout == "not signed in\n", "%s: logout again: %r" % (label, again.stdout))
        self.check(not self.first.live_grants(), label + ": the service holds no live grant")

    # -- 2. logout while the service holds its answer ------------------------
    def logout_signals(self):
        for name, sig, code in SIGNALS:
            self.step("%s while logout waits for the revocation's answer" % name)
            self.new_case("logout-" + name)
            self.sign_in("claude,codex,hermes")
            before = self.revocations_seen()
            self.first.send("delay DELETE %s %d" % (FAMILIES, HELD_SECONDS))
            child = self.start(["logout"], {})
            seen = self.wait_for_request(before)
            sent = time.time()
            child.send_signal(sig)
            out, err = child.communicate(timeout=HELD_SECONDS + 30)
            took = time.time() - sent
            self.first.send("unfault")
            label = name + " during logout"
            self.check(seen, label + ": the revocation reached the service")
            self.check(child.returncode == code, "%s: exit %s, wanted %d" % (label, child.returncode, code))
            self.check(took < CUT_WITHIN, "%s: the wait was cut (%.1f s)" % (label, took))
            self.check("interrupted by " + name in err and "run 'quillmesh logout' again" in err,
                       "%s: says what is done and to run it again: %s" % (label, err.strip().replace("\n", " | ")))
            self.check("before anything was changed" not in err, label + ": never says nothing was changed")
            after = self.run(["status"], check=False)
            self.status_advice(label, after)
            self.check(not self.bearers_left() and not os.path.exists(self.session_file()),
                       label + ": the next command finished the sign-out")
            self.check(not self.leftovers(), "%s: nothing left: %s" % (label, self.leftovers()))
            self.run(["auth", "reconcile"], check=False)
            self.check(not self.first.live_grants(), label + ": the service holds no live grant")

    # -- 3. and 4. uninstall of a managed tray install -----------------------
    def lay_home(self, name):
        super().lay_home(name)
        opt = os.path.join(self.root, name + "-opt/quillmesh-tray")
        self.opt = opt
        self.env.update({
            "QM_TRAY_OPT_DIR": opt,
            "QM_TRAY_APPS_DIR": os.path.join(self.root, name + "-apps"),
            "QM_TRAY_ICONS_DIR": os.path.join(self.root, name + "-icons"),
            "QM_LOCAL_BIN": os.path.join(self.home, ".local/bin"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
        })

    def tray_install(self):
        """A managed native tray install as `tray install` leaves it, whose
        toolkit is a copy of this build's program."""
        opt, apps = self.opt, self.env["QM_TRAY_APPS_DIR"]
        os.makedirs(opt)
        os.makedirs(apps)
        for name, text in (("quillmesh-tray", "tray"), ("quillmesh-uninstall-finalizer", "fin")):
            with open(os.path.join(opt, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(opt, name), 0o755)
        shutil.copy2(self.qm, os.path.join(opt, "quillmesh"))
        entry = os.path.join(apps, "quillmesh-tray.desktop")
        with open(entry, "w") as f:
            f.write("[Desktop Entry]\nX-Quillmesh-Managed=true\n")
        icons = []
        for size in ("32x32", "128x128", "256x256"):
            icon = os.path.join(self.env["QM_TRAY_ICONS_DIR"], "hicolor", size, "apps", "quillmesh-tray.png")
            os.makedirs(os.path.dirname(icon))
            with open(icon, "w") as f:
                f.write("png")
            icons.append(icon)
        fields = {"version": "1.0.0", "os": "linux", "arch": "", "format": "native", "asset_kind": "deb",
                  "asset": "", "sha256": "", "tag": "", "root": opt,
                  "files": "quillmesh-tray;quillmesh;quillmesh-uninstall-finalizer", "desktop_entry": entry,
                  "app_bundle": "", "executable": os.path.join(opt, "quillmesh-tray"), "icons": ";".join(icons),
                  "owned_files": "", "created": "", "build_sha": "", "release_date": "", "channel": "",
                  "packaging_formats": "", "installed_at": ""}
        os.makedirs(os.path.join(self.state, "tray"), exist_ok=True)
        with open(os.path.join(self.state, "tray/install.provenance"), "w") as f:
            f.write(json.dumps(dict({"schema": 2}, **fields), indent=2) + "\n")
        with open(os.path.join(self.state, "installation.json"), "w") as f:
            json.dump({"schema": 1, "owner": "linux-appimage", "channel": "stable", "version": "1.0.0",
                       "build_sha": "0123456789abcdef0123456789abcdef01234567",
                       "executable_path": os.path.join(opt, "quillmesh"), "install_root": opt,
                       "last_successful_update": None}, f, indent=2)
        os.chmod(os.path.join(self.state, "installation.json"), 0o600)
        local_bin = self.env["QM_LOCAL_BIN"]
        os.makedirs(local_bin, exist_ok=True)
        os.symlink(os.path.join(opt, "quillmesh"), os.path.join(local_bin, "quillmesh"))

    def installed_and_signed_in(self, name):
        self.new_case(name)
        self.tray_install()
        self.sign_in("claude,codex")
        self.check(len(self.first.live_grants()) == 2 and len(self.entries_left()) >= 2,
                   name + ": signed in with Claude Code and Codex")

    def start_installed(self, args, extra_env):
        return subprocess.Popen([os.path.join(self.opt, "quillmesh")] + args, env=dict(self.env, **extra_env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)

    def uninstall_finished_again(self, label):
        """`quillmesh uninstall` again, then `status`: everything of ours is
        gone and nothing of it is signed in again. The managed toolkit runs it
        while it is there (the uninstall refuses another copy then); once the
        cut-off run took it, another copy of the program does."""
        installed = os.path.join(self.opt, "quillmesh")
        if os.path.exists(installed):
            again = subprocess.run([installed, "uninstall"], env=self.env, capture_output=True, text=True,
                                   timeout=300)
        else:
            again = self.run(["uninstall"], check=False)
        self.check(again.returncode == 0 and "Uninstall complete." in again.stdout,
                   "%s: uninstall again ends 0 (%s)" % (label, (again.stdout + again.stderr).strip()[-400:]))
        self.check("an earlier 'quillmesh uninstall' was cut off" in again.stderr,
                   label + ": it says it finishes the cut-off uninstall")
        self.check(not self.entries_left(), "%s: no tool keeps a Quillmesh entry or hook: %s"
                   % (label, self.entries_left()))
        self.check(not self.bearers_left(), "%s: no tool keeps a Quillmesh bearer: %s" % (label, self.bearers_left()))
        # What Quillmesh issued is recorded while a tool's file may hold it:
        # with the last such bearer gone, the record goes too.
        self.check(not os.path.exists(os.path.join(self.state, "issued-bearers.json")),
                   label + ": the record of issued bearers went with the last of them")
        skills = [d for d in (".claude/skills/quillmesh", ".agents/skills/quillmesh")
                  if os.path.exists(os.path.join(self.home, d))]
        self.check(not skills, "%s: the tools' Quillmesh skills are gone: %s" % (label, skills))
        gone = [p for p in (os.path.join(self.state, "installation.json"), self.opt,
                            os.path.join(self.state, "tray/install.provenance"),
                            os.path.join(self.state, "tray/uninstall.journal")) if os.path.exists(p)]
        self.check(not gone, "%s: the installation is gone: %s" % (label, gone))
        self.check(not self.leftovers(), "%s: nothing left: %s" % (label, self.leftovers()))
        self.check(not self.first.live_grants(), label + ": the service holds no live grant")
        self.user_content_kept(label)
        status = self.run(["status"], check=False)
        self.status_advice(label, status)
        self.check(not self.first.live_grants(), label + ": status signed nothing in again")

    def uninstall_tray_step(self):
        for name, sig, whole_group in (("SIGKILL", signal.SIGKILL, False), ("SIGKILL", signal.SIGKILL, True),
                                       ("SIGHUP", signal.SIGHUP, False), ("SIGHUP", signal.SIGHUP, True)):
            to = "its process group" if whole_group else "the command"
            self.step("%s to %s during uninstall's tray step, then uninstall again and status" % (name, to))
            case = "tray-%s-%s" % (name, "group" if whole_group else "command")
            self.installed_and_signed_in(case)
            fifo = os.path.join(self.root, case + ".pause")
            os.mkfifo(fifo)
            child = self.start_installed(["uninstall"], {"QM_TRAY_TEST_PAUSE_FIFO": fifo,
                                                         "QM_TRAY_TEST_PAUSE_STEP": "uninstall-after-programs"})
            writer = open_pause_writer(child, fifo)
            label = "%s to %s in the tray step" % (name, to)
            self.check(writer is not None, label + ": the tray step reached its pause")
            if whole_group:
                os.killpg(child.pid, sig)
            else:
                os.kill(child.pid, sig)
            # The held tray step goes on once let go, and ends its removal.
            time.sleep(0.2)
            if writer is not None:
                os.close(writer)
            out, err = child.communicate(timeout=120)
            if sig == signal.SIGKILL:
                self.check(child.returncode == -signal.SIGKILL, "%s: killed (%s)" % (label, child.returncode))
            else:
                self.check(child.returncode == 129, "%s: exit %s, wanted 129" % (label, child.returncode))
                self.check("the uninstall is not finished" in err and "run 'quillmesh uninstall' again" in err,
                           "%s: says what is done and to run it again: %s"
                           % (label, err.strip().replace("\n", " | ")[-400:]))
                self.check("before anything was changed" not in err, label + ": never says nothing was changed")
            self.check(not self.first.live_grants(), label + ": the sign-ins were revoked before the tray step")
            self.uninstall_finished_again(label)

    def uninstall_signal_held(self):
        self.step("SIGINT while uninstall waits for the answer to its sign-in revocation, then uninstall again")
        self.installed_and_signed_in("uninstall-int")
        before = self.revocations_seen()
        self.first.send("delay DELETE %s %d" % (FAMILIES, HELD_SECONDS))
        child = self.start_installed(["uninstall"], {})
        seen = self.wait_for_request(before)
        sent = time.time()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HELD_SECONDS + 30)
        took = time.time() - sent
        self.first.send("unfault")
        label = "SIGINT during uninstall's sign-in revocation"
        self.check(seen, label + ": the revocation reached the service")
        self.check(child.returncode == 130, "%s: exit %s, wanted 130" % (label, child.returncode))
        self.check(took < CUT_WITHIN, "%s: the wait was cut (%.1f s)" % (label, took))
        self.check("interrupted by SIGINT" in err and "the uninstall is not finished: automatic updates are off" in err
                   and "run 'quillmesh uninstall' again" in err,
                   "%s: says what is done and to run it again: %s" % (label, err.strip().replace("\n", " | ")[-400:]))
        self.check("before anything was changed" not in err, label + ": never says nothing was changed")
        self.uninstall_finished_again(label)

    def main(self):
        self.killed_logout()
        self.logout_signals()
        self.uninstall_tray_step()
        self.uninstall_signal_held()
        for double in self.doubles:
            double.stop()
        self.doubles = []
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(SignOutJourney))
