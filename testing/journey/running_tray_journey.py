#!/usr/bin/env python3
"""The installed tray as users start it, and the commands that must find it:
with this build's own programs packaged as two signed releases (a .deb and
an AppImage each, the AppImage with a runtime that runs it from a terminal)
served by the service double on 127.0.0.1, the tray is started from its own
folder by a relative path, through the user's own link, and as an AppImage
from a terminal. Each time `tray status` names its processes, and both
`tray uninstall` and `update` quit every one of them before its files go or
change; none keeps running on deleted files. A native upgrade with the tray
running, interrupted once the new release is whole (Ctrl-C as the new tray
is about to start, SIGTERM right after the toolkit's registration), says
that the release is installed and starts the new tray. An AppImage install
is updated to the next release's AppImage (never to the native package), and
with nothing newer `update` leaves HOME byte for byte and starts no tray.

Runs under a display and session bus of its own (desktop/tests/with_display.sh).
Usage: running_tray_journey.py --build DIR
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import home_changes, open_pause_writer, run_journey  # noqa: E402
from tray_install_journey import ASSET_APPIMAGE, ASSET_DEB  # noqa: E402
from tray_update_journey import UpdateJourney  # noqa: E402

OPT = ".local/opt/quillmesh-tray"


class RunningTrayJourney(UpdateJourney):
    def processes(self):
        """Our processes, by what they run: {pid: program}, a program that was
        replaced or removed keeping its " (deleted)"."""
        found = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                exe = os.readlink("/proc/%s/exe" % entry)
            except OSError:
                continue
            if exe.startswith((self.home + "/", self.tmp + "/")):
                found[int(entry)] = exe
        return found

    def tray_processes(self):
        """The tray programs and AppImage runtimes among them (not the
        toolkit, which a tray may run for a moment)."""
        return {pid: exe for pid, exe in self.processes().items()
                if os.path.basename(exe.replace(" (deleted)", "")) in ("quillmesh-tray", "Quillmesh-Tray.AppImage")}

    def wait_for(self, condition, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if condition():
                return True
            time.sleep(0.2)
        return condition()

    def close(self):
        """Ends the trays this journey started, then closes the sandbox."""
        self.stop_all()
        super().close()

    def stop_all(self):
        """Ends every tray still running (this journey started them)."""
        for pid in self.tray_processes():
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if not self.wait_for(lambda: not self.tray_processes(), 60):
            for pid in self.tray_processes():
                os.kill(pid, signal.SIGKILL)
        self.wait_for(lambda: not self.tray_processes(), 30)

    def install(self, url, form):
        result = self.run(["tray", "install", "--format", form, "--no-relaunch"], {"QM_TRAY_BASE_URL": url},
                          check=False)
        self.check(result.returncode == 0, "tray install --format %s (exit %d)" % (form, result.returncode))
        if result.returncode != 0:
            print(result.stdout + result.stderr, flush=True)

    def start(self, how):
        """Starts the installed tray as a user does; answers the pids that run it."""
        log = open(os.path.join(self.root, "tray-%s.log" % how.replace(" ", "-")), "a")
        opt = os.path.join(self.home, OPT)
        if how == "from its folder":
            argv, cwd = ["./quillmesh-tray"], opt
        elif how == "through a link":
            link = os.path.join(self.home, "bin/qm-tray")
            os.makedirs(os.path.dirname(link), exist_ok=True)
            if not os.path.islink(link):
                os.symlink(os.path.join(opt, "quillmesh-tray"), link)
            argv, cwd = ["bin/qm-tray"], self.home
        else:  # the AppImage from a terminal, by the path relative to HOME
            argv, cwd = [os.path.join(OPT, "Quillmesh-Tray.AppImage")], self.home
        subprocess.Popen(argv, cwd=cwd, env=self.env, stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                         start_new_session=True)
        image = how == "as an AppImage"

        # An AppImage runs as two processes: its runtime and the program in its
        # mount. The runtime's own short-lived children (its unpacker, before
        # it execs) carry the image's name too, so the two are told by name.
        def started():
            names = [os.path.basename(exe.replace(" (deleted)", "")) for exe in self.tray_processes().values()]
            if not image:
                return len(names) >= 1
            return names.count("Quillmesh-Tray.AppImage") == 1 and names.count("quillmesh-tray") == 1

        self.wait_for(started)
        pids = sorted(self.tray_processes())
        self.check(len(pids) == (2 if image else 1), "the tray started %s runs: %s" % (how, self.tray_processes()))
        return pids

    def status_names(self, pids, how):
        status = self.status()
        listed = sorted(status.get("running_pids", []))
        self.check(status.get("running") is True and listed == pids,
                   "tray status --json names the tray started %s: %s, running %s" % (how, listed, pids))
        text = self.run(["tray", "status"], check=False).stdout
        words = ("yes (pid %d)" % pids[0]) if len(pids) == 1 else "yes (pids " + ", ".join(map(str, pids)) + ")"
        self.check("  running:    " + words + "\n" in text, "tray status says running: " + words)

    def uninstall_quits(self, pids, how):
        dry = self.run(["tray", "uninstall", "--dry-run"], check=False)
        self.check("would quit the running tray (pid " + " ".join(map(str, pids)) + ")" in dry.stdout,
                   "the dry run of tray uninstall says it would quit the tray started %s" % how)
        removed = self.run(["tray", "uninstall"], check=False)
        print(removed.stdout + removed.stderr, flush=True)
        self.check(removed.returncode == 0 and "ok   quit the running tray (pid " + " ".join(map(str, pids)) + ")" in
                   removed.stdout, "tray uninstall quit the tray started %s" % how)
        left = self.processes()
        self.check(not left, "nothing of ours runs after tray uninstall: %s" % left)
        self.check(not os.path.exists(os.path.join(self.home, OPT)), "the install folder is gone")

    def update_quits(self, pids, url, how):
        result = self.run_installed(["update"], {"QM_TRAY_BASE_URL": url})
        print(result.stdout + result.stderr, flush=True)
        self.check(result.returncode == 0, "update exits 0 (exit %d)" % result.returncode)
        self.check("quit the running tray instance to replace it" in result.stdout and
                   "relaunched Quillmesh" in result.stdout,
                   "update quit the tray started %s and started the new one" % how)
        self.wait_for(lambda: not set(pids) & set(self.tray_processes()), 30)
        running = self.tray_processes()
        self.check(not set(pids) & set(running), "the old tray is gone: %s" % running)
        self.check(not any(exe.endswith(" (deleted)") for exe in running.values()),
                   "no tray runs on replaced files: %s" % running)

    def release_version(self):
        """The version this build's releases carry (every feed of the journey has it)."""
        return json.loads(self.run(["version", "--json"]).stdout)["version"]

    def signal_after_commit(self, args, url, step, sig, running):
        """Runs the installed `quillmesh` with `args` against `url` while the
        tray runs, holds it at `step` (after the new release is whole and
        recorded, before the tray is started again) and sends it `sig`, as
        a Ctrl-C or a closing session does there. The signal ends the command
        by itself, with one line that says the release is installed and the
        tray it quit was started again; `tray status` then finds the new
        release healthy and running. `running` tells whether a tray of
        the install runs. Answers the command's output."""
        name = signal.Signals(sig).name[3:]
        fifo = os.path.join(self.root, "pause-after-commit")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        self.check(self.wait_for(running), "a tray runs before the upgrade: %s" % self.tray_processes())
        env = dict(self.env, QM_TRAY_BASE_URL=url, QM_TRAY_TEST_PAUSE_FIFO=fifo, QM_TRAY_TEST_PAUSE_STEP=step)
        child = subprocess.Popen([self.installed()] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        writer = open_pause_writer(child, fifo)
        self.check(writer is not None, "%s reached %s" % (" ".join(args), step))
        child.send_signal(sig)
        out, err = child.communicate(timeout=300)
        if writer is not None:
            os.close(writer)
        print(out + err, flush=True)
        said = ("tray install interrupted (%s) after the install was complete: Quillmesh %s is installed; the tray "
                "quit for the upgrade was started again." % (name, self.release_version()))
        self.check(child.returncode == -sig, "%s at %s: ended by the signal (%d)" % (name, step, child.returncode))
        self.check(said in err, "%s at %s: it says: %s" % (name, step, said))
        self.check("nothing was installed" not in err and "restored" not in err,
                   "%s at %s: nothing says the install was not made or undone" % (name, step))
        self.check(self.wait_for(running), "%s at %s: a tray of the install runs again: %s" %
                   (name, step, self.tray_processes()))
        running_now = self.tray_processes()
        self.check(not any(exe.endswith(" (deleted)") for exe in running_now.values()),
                   "%s at %s: no tray runs on replaced files: %s" % (name, step, running_now))
        self.check(not self.staging_folders(), "%s at %s: no staging folder is left: %s" %
                   (name, step, self.staging_folders()))
        for record in ("install.journal", "install.quit-tray"):
            path = os.path.join(self.home, ".quillmesh/tray", record)
            self.check(not os.path.exists(path), "%s at %s: no %s is left" % (name, step, record))
        after = self.run(["tray", "status"], check=False)
        print(after.stdout + after.stderr, flush=True)
        self.check("an earlier tray install was interrupted" not in after.stderr,
                   "%s at %s: the next command has nothing to roll back" % (name, step))
        tray = self.status()
        self.check(tray.get("health") == "ok" and tray.get("running") is True,
                   "%s at %s: tray status: healthy, running" % (name, step))
        return out, err

    def installed_format(self):
        try:
            with open(os.path.join(self.home, ".quillmesh/tray/install.provenance")) as f:
                record = json.load(f)
        except (OSError, ValueError):
            return None, None
        return record.get("format"), record.get("sha256")

    def main(self):
        runtime = os.path.join(self.build, "testing/qm_test_appimage_runtime")
        self.step("two signed releases of this build's programs, served by the service double")
        feed_a = self.release("release-a", runtime)
        feed_b = self.release("release-b", runtime)
        self.start_double([("/feed-a", feed_a), ("/feed-b", feed_b)])
        url_a, url_b = self.base + "/feed-a", self.base + "/feed-b"
        with open(os.path.join(feed_b, ASSET_APPIMAGE), "rb") as f:
            appimage_b = hashlib.sha256(f.read()).hexdigest()

        for how in ("from its folder", "through a link"):
            self.step("native install, the tray started %s, then tray uninstall" % how)
            self.install(url_a, "native")
            pids = self.start(how)
            self.status_names(pids, how)
            self.uninstall_quits(pids, how)
            self.stop_all()

            self.step("native install, the tray started %s, then update to the next release" % how)
            self.install(url_a, "native")
            pids = self.start(how)
            self.status_names(pids, how)
            self.update_quits(pids, url_b, how)
            self.stop_all()
            self.run(["tray", "uninstall"], check=False)

        with open(os.path.join(feed_b, ASSET_DEB), "rb") as f:
            deb_b = hashlib.sha256(f.read()).hexdigest()
        native = os.path.join(self.home, OPT, "quillmesh-tray")
        self.step("native install running, the next release's tray install interrupted (INT) as it starts the tray")
        self.install(url_a, "native")
        self.start("from its folder")
        self.signal_after_commit(["tray", "install", "--format", "native"], url_b, "before-relaunch", signal.SIGINT,
                                 lambda: native in self.tray_processes().values())
        form, sha = self.installed_format()
        self.check(form == "native" and sha == deb_b, "the install is the next release's, whole (sha256 %s)" % sha)
        self.step("the previous release's tray install interrupted (TERM) right after the toolkit's registration")
        self.signal_after_commit(["tray", "install", "--format", "native"], url_a, "after-registration",
                                 signal.SIGTERM, lambda: native in self.tray_processes().values())
        with open(os.path.join(feed_a, ASSET_DEB), "rb") as f:
            deb_a = hashlib.sha256(f.read()).hexdigest()
        form, sha = self.installed_format()
        self.check(form == "native" and sha == deb_a, "the install is that release's, whole (sha256 %s)" % sha)
        self.stop_all()
        self.run(["tray", "uninstall"], check=False)

        how = "as an AppImage"
        self.step("AppImage install started from a terminal, then tray uninstall")
        self.install(url_a, "appimage")
        pids = self.start(how)
        self.status_names(pids, how)
        self.uninstall_quits(pids, how)
        self.stop_all()

        self.step("AppImage install started from a terminal, then update to the next release's AppImage")
        self.install(url_a, "appimage")
        pids = self.start(how)
        self.status_names(pids, how)
        self.update_quits(pids, url_b, how)
        form, sha = self.installed_format()
        self.check(form == "appimage" and sha == appimage_b,
                   "the install is the next release's AppImage (format %s, sha256 %s)" % (form, sha))
        self.check(not os.path.exists(os.path.join(self.home, OPT, "quillmesh-tray")),
                   "no native tray program was installed beside it")
        self.stop_all()

        self.step("update of the AppImage install with nothing newer, no tray running")
        self.wait_for(lambda: not self.processes(), 30)
        before = self.home_state()
        result = self.run_installed(["update"], {"QM_TRAY_BASE_URL": url_b})
        print(result.stdout + result.stderr, flush=True)
        self.check(result.returncode == 0 and "already up to date" in result.stdout,
                   "update says the AppImage install is already up to date")
        after = self.home_state()
        # No tray runs: every difference is the command's.
        changed = home_changes(before, after)
        self.check(not changed, "no file or folder under HOME changed (bytes and times)" +
                   (": " + ", ".join(changed) if changed else ""))
        time.sleep(1)
        self.check(not self.processes(), "no tray was started: %s" % self.processes())
        plan = self.run_installed(["update", "--dry-run"], {"QM_TRAY_BASE_URL": url_b})
        self.check("rollback: restore the previous AppImage install if the replacement fails" in plan.stdout and
                   ASSET_APPIMAGE + " (" in plan.stdout and ".deb" not in plan.stdout,
                   "the plan updates the AppImage from the feed's AppImage, with the rollback it does")
        self.run(["tray", "uninstall"], check=False)
        self.stop_all()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(RunningTrayJourney))
