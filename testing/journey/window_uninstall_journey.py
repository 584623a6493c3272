#!/usr/bin/env python3
"""Removing Quillmesh from its own window, as a user does it: sign in and
connect the six coding tools, install the tray from a signed feed served by
the service double on 127.0.0.1, start the installed tray, and let the window
ask for the uninstall plan and confirm it. The tray hands the removal to
quillmesh-uninstall-finalizer and exits; the finalizer removes the program,
the tray's data and the state. Afterwards the home directory holds exactly
what the user had before signing in, byte for byte.

A second run keeps the tray's process in the process table after it exits
(its parent does not reap it), so the finalizer sees a tray that never
exits: it must remove nothing and leave a receipt whose advice, relaunch and
uninstall again, then finishes the removal.

Runs under a display and session bus of its own (desktop/tests/with_display.sh).
Usage: window_uninstall_journey.py --build DIR
"""
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import build_dir, report_failures, stop_process  # noqa: E402
from tray_install_journey import TOOLS, Journey  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DRIVER = os.path.join(SOURCE, "desktop/tests/data/uninstall_driver.js")
TRAY_STILL_RUNNING = "the tray did not exit within 60 seconds; no program files were removed"
RECEIPT_RETRY = "Reinstall or relaunch Quillmesh, then run Uninstall again. Remove only the exact owned paths listed here."
PENDING_FINALIZER = ('{"schema":2,"ok":true,"cli_cleanup_complete":true,"app_installed":true,'
                     '"os_removal":{"state":"pending_finalizer"}}\n')

# Files of the user's that the toolkit must never touch, some of them inside
# the folders whose configuration it edits.
USER_FILES = {
    ".codex/AGENTS.md": b"# my codex notes\n",
    ".hermes/.env": b"OPENAI_API_KEY=sk-user\n",
    ".claude/settings.json": b'{"theme": "dark"}\n',
    ".config/autostart/editor.desktop": b"[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n",
    "Documents/plan.txt": b"the user's own plan\n",
}

# What the removal leaves behind, named one by one so that anything else left
# fails the journey. None of it is the install's: the XDG cache folder, made
# by the running tray's web engine, not by the install (its quillmesh-tray
# folder inside is removed). The folders login's client setup made for the
# tools (Codex's skills in .agents, OpenClaw's workspace) are recorded and go
# with the uninstall.
KNOWN_LEFTOVER_FILES = set()
KNOWN_LEFTOVER_DIRS = {
    ".cache",
}


def process_state(pid):
    """The one-letter state of a process ("Z" for one that has exited but was
    not reaped), or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


class WindowJourney(Journey):
    def __init__(self, build, label):
        super().__init__(build)
        self.label = label
        self.env.update({
            # No machine-wide install record of the host decides the owner.
            "QM_SYSTEM_INSTALLATION_STATE_DIR": os.path.join(self.root, "sys"),
            # The tray's own update checks stay on the loopback address.
            "QM_TRAY_TEST_APP_HOST": "127.0.0.1",
        })
        self.attempt = 0

    def step(self, text):
        super().step("[%s] %s" % (self.label, text))

    def live_grants(self):
        """The tokens of the harness grants the service double still takes."""
        self.double.stdin.write("harness-grants\n")
        self.double.stdin.flush()
        return self.double.stdout.readline().split()

    def service_takes(self, token):
        """Whether the service double's API still takes `token` as a bearer."""
        request = urllib.request.Request(self.base + "/api/session/harness-grants/claude", method="DELETE",
                                         headers={"Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(request, timeout=30):
                return True
        except urllib.error.HTTPError as error:
            return error.code != 401

    def home_files(self):
        """Every file and link under HOME with its bytes (a link: its target)."""
        out = {}
        for dirpath, dirs, names in os.walk(self.home):
            for name in names + [d for d in dirs if os.path.islink(os.path.join(dirpath, d))]:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                if os.path.islink(path):
                    out[rel] = ("link:" + os.readlink(path)).encode()
                else:
                    with open(path, "rb") as f:
                        out[rel] = f.read()
        return out

    def uninstall_entries(self):
        """The uninstall's files in TMPDIR, but for the private folder of an
        earlier failed run, which keeps its receipt for the user."""
        return sorted(p for p in glob.glob(os.path.join(self.tmp, "quillmesh-uninstall-*"))
                      if p != getattr(self, "failed_run_dir", None))

    # -- the journey up to a running installed tray ------------------------------
    def sign_in_and_install(self, feed):
        self.step("the user's own files, then login --install-clients all")
        for tool in TOOLS:
            os.makedirs(os.path.join(self.home, tool), exist_ok=True)
        for rel, data in USER_FILES.items():
            path = os.path.join(self.home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        self.before_login = self.home_files()
        self.paths_before_login = self.all_paths()
        self.login_all_tools()
        with open(os.path.join(self.home, ".claude.json")) as f:
            claude = json.load(f)
        self.bearer = claude["mcpServers"]["quill-mesh"]["headers"]["Authorization"][len("Bearer "):]
        self.check(bool(self.bearer), "signed in: the tools carry the quill-mesh entry with a token")
        self.check(any(p.endswith("oauth.json") for p in self.home_files()), "signed in: an oauth.json exists")
        session = [p for p in self.home_files() if p.endswith("oauth.json")]
        with open(os.path.join(self.home, session[0])) as f:
            self.access_token = json.load(f).get("access_token", "")
        self.check(len(self.live_grants()) == 5, "signed in: the service holds a harness grant for each of the five "
                                                 "tools that take one")

        self.step("tray install --format native")
        installed = self.run(["tray", "install", "--format", "native", "--no-relaunch"], {"QM_TRAY_BASE_URL": feed},
                             check=False)
        print(installed.stdout + installed.stderr, flush=True)
        status = self.status()
        self.check(installed.returncode == 0 and status.get("health") == "ok", "the tray is installed and healthy")
        self.program = os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray")
        self.check(os.path.exists(os.path.join(os.path.dirname(self.program), "quillmesh-uninstall-finalizer")),
                   "the finalizer is installed beside the tray")

    # -- the window's uninstall ------------------------------------------------
    def start_window_uninstall(self, extra=None):
        """Starts the installed tray with the page script that asks for the plan
        and confirms it with its digest, as the window's Uninstall does."""
        self.attempt += 1
        self.tray_log = os.path.join(self.root, "tray-%d.log" % self.attempt)
        env = dict(self.env)
        env.update({"QM_TRAY_TEST_TRACE": "1", "QM_TRAY_TEST_DRIVER": DRIVER})
        env.update(extra or {})
        log = open(self.tray_log, "w")
        return subprocess.Popen([self.program], env=env, stdout=log, stderr=log)

    def read_tray_log(self):
        with open(self.tray_log, errors="replace") as f:
            return f.read()

    def wait_for_hand_off(self, tray, reap=True, timeout=240):
        """Waits until the tray has exited (left unreaped when `reap` is
        false) or the window showed an uninstall error; returns the exit code,
        "running" when the tray is still up, or None when it was not reaped."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            state = process_state(tray.pid)
            if state in ("Z", None):
                return tray.wait() if reap else None
            if "surface=uninstall-error:" in self.read_tray_log():
                break
            time.sleep(0.2)
        stop_process(tray)
        return "running"

    def check_window_run(self):
        log = self.read_tray_log()
        planned = log.find("test_trace call=tray_renderer_write app-uninstall-plan\n")
        began = log.find("test_trace call=tray_begin_app_uninstall\n", max(planned, 0))
        self.check(planned >= 0 and began > planned, "the window read the plan, then confirmed it")
        errors = [line for line in log.splitlines() if "surface=uninstall-error:" in line]
        self.check(not errors, "the window's uninstall reported no error" + (": " + "; ".join(errors) if errors else ""))
        answers = [line.split("surface=uninstall-answer:", 1)[1] for line in log.splitlines()
                   if "surface=uninstall-answer:" in line]
        # The tray asks to exit before it answers, so the page may not live to
        # show the answer; when it does, it is the pending-finalizer answer.
        for answer in answers:
            decoded = json.loads(answer)
            self.check(decoded == {"code": 0, "stdout": PENDING_FINALIZER, "stderr": ""},
                       "the window was answered that the finalizer completes the removal: " + answer)

    def wait_for_finalizer(self, timeout=180):
        """Waits until the finalizer has finished: its private folder and the
        transaction lock are gone, or it left a receipt. Returns the receipt's
        path or None."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            receipts = [p for p in glob.glob(os.path.join(self.tmp, "quillmesh-uninstall-*/failure-receipt.json"))
                        if os.path.dirname(p) != getattr(self, "failed_run_dir", None)]
            if receipts:
                return receipts[0]
            if not self.uninstall_entries():
                return None
            time.sleep(0.2)
        self.check(False, "the finalizer finished within %d s: left %s" % (timeout, self.uninstall_entries()))
        return None

    def uninstall_from_window(self):
        self.step("uninstall from the window")
        tray = self.start_window_uninstall()
        code = self.wait_for_hand_off(tray)
        print(self.read_tray_log()[-4000:], flush=True)
        self.check(code == 0, "the tray exited with code 0 after the hand-off (exit %s)" % code)
        self.check_window_run()
        receipt = self.wait_for_finalizer()
        if receipt:
            with open(receipt) as f:
                print(f.read(), flush=True)
        self.check(receipt is None, "the finalizer completed without a failure receipt")
        self.check(not self.uninstall_entries(), "no lock, hand-off or finalizer copy is left in TMPDIR")
        # The window's removal signed out first, as the terminal's does.
        self.check(not self.live_grants(), "the service holds no live harness grant of the sign-in")
        self.check(not self.service_takes(self.access_token), "the service refuses the sign-in's access token")

    def check_nothing_of_ours_left(self):
        self.step("only the user's own files are left")
        after = self.home_files()

        def known(path, names):
            return path in names

        added_all = sorted(set(after) - set(self.before_login))
        added = [p for p in added_all if not known(p, KNOWN_LEFTOVER_FILES)]
        changed = sorted(p for p in self.before_login if after.get(p) != self.before_login[p])
        self.check(not added, "no file of ours is left" + (": " + ", ".join(added) if added else ""))
        self.check(not changed, "the user's files are byte-identical" + (": " + ", ".join(changed) if changed else ""))
        extra_all = sorted(set(self.all_paths()) - set(self.paths_before_login) - set(added_all))
        extra_dirs = [p for p in extra_all if not known(p, KNOWN_LEFTOVER_DIRS)]
        self.check(not extra_dirs, "no folder of ours is left" + (": " + ", ".join(extra_dirs) if extra_dirs else ""))
        known_left = sorted(set(added_all) - set(added)) + sorted(set(extra_all) - set(extra_dirs))
        if known_left:
            print("known leftovers: " + ", ".join(known_left), flush=True)
        # Signed out and disconnected: no credential and no tool entry anywhere.
        holders = sorted(p for p, data in after.items()
                         if (self.bearer.encode() in data or b"quill-mesh" in data) and not known(p, ()))
        self.check(not holders, "no token and no quill-mesh entry remains" + (": " + ", ".join(holders)
                                                                              if holders else ""))
        self.check(not os.path.exists(os.path.join(self.home, ".quillmesh")), "the state directory is gone")
        self.check(shutil.which("quillmesh", path=os.path.join(self.home, ".local/bin")) is None,
                   "no quillmesh command is left on the user's PATH")
        print("paths left in the home directory:", flush=True)
        for path in self.all_paths():
            print("  " + path, flush=True)

    # -- a tray that never exits ---------------------------------------------------
    def uninstall_with_a_tray_that_stays(self):
        self.step("uninstall from the window; the tray's process stays in the process table")
        # The finalizer it starts gives up after 5 s instead of its 60 s
        # (a test build's switch): the tray never exits, however long it waits.
        tray = self.start_window_uninstall({"QM_FINALIZER_TEST_TRAY_WAIT_MS": "5000"})
        # Not reaped, the exited tray stays a zombie whose process id is alive.
        exited = self.wait_for_hand_off(tray, reap=False) is None
        print(self.read_tray_log()[-4000:], flush=True)
        self.check(exited, "the tray exited after the hand-off")
        self.check_window_run()
        if not exited:
            return
        receipt = self.wait_for_finalizer(timeout=120)
        self.check(receipt is not None, "the finalizer gave up waiting and left a failure receipt")
        if receipt:
            self.check(stat.S_IMODE(os.stat(receipt).st_mode) == 0o600, "the receipt is private (0600)")
            with open(receipt) as f:
                text = f.read()
            print(text, flush=True)
            document = json.loads(text)
            self.check(document.get("schema") == 2 and document.get("complete") is False,
                       "the receipt says the removal is not complete")
            remaining = document.get("remaining", [])
            self.check(TRAY_STILL_RUNNING in remaining, "the receipt names the running tray")
            self.check(document.get("retry") == RECEIPT_RETRY, "the receipt advises to relaunch and retry")
            # Every owned path left in place is listed, each one exactly.
            home = self.home
            for path in (os.path.join(home, ".local/opt/quillmesh-tray"),
                         os.path.join(home, ".local/opt/quillmesh-tray/quillmesh"),
                         os.path.join(home, ".local/bin/quillmesh"),
                         os.path.join(home, ".quillmesh"),
                         os.path.join(home, ".local/share/com.quillmesh.tray")):
                self.check(os.path.lexists(path) and "owned path remains: " + path in remaining,
                           "the receipt lists the owned path left in place: " + path)
            listed = [item[len("owned path remains: "):] for item in remaining
                      if item.startswith("owned path remains: ")]
            gone = [path for path in listed if not os.path.lexists(path)]
            self.check(not gone, "the receipt lists only paths that are there: %s" % gone)
        locks = glob.glob(os.path.join(self.tmp, "quillmesh-uninstall-*.lock"))
        self.check(not locks, "the finalizer released the transaction lock when it gave up: %s" % locks)
        self.check(tray.wait(timeout=10) == 0, "the tray's exit code was 0")
        self.check(os.path.exists(self.program) and os.path.exists(
            os.path.join(os.path.dirname(self.program), "quillmesh-uninstall-finalizer")),
                   "the tray and its finalizer are still installed, so the tray can be relaunched")
        self.check(os.path.realpath(os.path.join(self.home, ".local/bin/quillmesh")) ==
                   os.path.join(os.path.dirname(self.program), "quillmesh"),
                   "the quillmesh command still leads to the installed toolkit")

        self.step("relaunch the installed tray and uninstall again, as the receipt advises")
        self.failed_run_dir = os.path.dirname(receipt) if receipt else None
        self.uninstall_from_window()
        if self.failed_run_dir:
            self.check(os.path.exists(os.path.join(self.failed_run_dir, "failure-receipt.json")),
                       "the earlier run's receipt stays for the user")


def main():
    build = build_dir()
    clean = WindowJourney(build, "window")
    stuck = None
    failures = []
    try:
        feed = clean.release("release")
        clean.start_double([("/feed", feed)])
        clean.sign_in_and_install(clean.base + "/feed")
        clean.uninstall_from_window()
        clean.check_nothing_of_ours_left()

        # The same feed, served by a double of its own, for a second user.
        stuck = WindowJourney(build, "stuck tray")
        stuck.start_double([("/feed", feed)])
        stuck.sign_in_and_install(stuck.base + "/feed")
        stuck.uninstall_with_a_tray_that_stays()
        stuck.check_nothing_of_ours_left()
    finally:
        for journey in (stuck, clean):
            if journey:
                journey.close()
                failures += journey.failures
    return report_failures(failures)


if __name__ == "__main__":
    sys.exit(main())
