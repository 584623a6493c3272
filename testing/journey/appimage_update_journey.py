#!/usr/bin/env python3
"""The AppImage a user downloads, and the updates that must keep its tray
running: with this build's own programs packaged as two signed releases
(the AppImage with a runtime that runs it from a terminal) served by the
service double on 127.0.0.1, the user copies release A's AppImage into
~/Applications, makes it executable and starts it; its first start
registers itself. `update` then installs release B as an AppImage (the
image adopted into the managed AppImage install, never the native package)
and says that the user's own file stays at its release: the tray runs the
new release and `tray status` is healthy, and `tray repair` keeps the
AppImage. Then `update` is interrupted after it quit the running tray:
SIGTERM and SIGINT roll it back and start the tray again at once; once the
new release is whole, they end it with a line that says it is installed and
start the new tray; after SIGKILL, the next command rolls it back (or, killed
once the new release was whole, keeps it) and starts the tray. A tray runs
afterwards every time, the old release or the new one. Last, the user starts
their own file again: `tray status` finds that tray, and `tray uninstall`
quits it and leaves the file.

Runs under a display and session bus of its own (desktop/tests/with_display.sh).
Usage: appimage_update_journey.py --build DIR
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import open_pause_writer, run_journey  # noqa: E402
from running_tray_journey import OPT, RunningTrayJourney  # noqa: E402
from tray_install_journey import APPIMAGE_ICONS, ASSET_APPIMAGE  # noqa: E402

# The image's names while it runs: its runtime is the file, the program
# inside is the tray.
TRAY_NAMES = ("quillmesh-tray", "Quillmesh-Tray.AppImage", ASSET_APPIMAGE)
MANAGED_IMAGE = os.path.join(OPT, "Quillmesh-Tray.AppImage")
# Where `update` is interrupted, the tray already quit: inside the install
# transaction (rolled back to the previous release), and once the new
# release is whole and registered (kept): right after the registration, and
# as the new tray is about to start.
INTERRUPTIONS = [
    ("after-executable", "TERM", signal.SIGTERM),
    ("after-executable", "INT", signal.SIGINT),
    ("after-executable", "KILL", signal.SIGKILL),
    ("after-registration", "KILL", signal.SIGKILL),
    ("after-registration", "TERM", signal.SIGTERM),
    ("before-relaunch", "INT", signal.SIGINT),
]
KEPT_STEPS = ("after-registration", "before-relaunch")


class AppImageUpdateJourney(RunningTrayJourney):
    def __init__(self, build):
        super().__init__(build)
        # The user's login shell: the AppImage's first start puts the command
        # on PATH through its profile.
        self.env["SHELL"] = "/bin/bash"

    def tray_processes(self):
        return {pid: exe for pid, exe in self.processes().items()
                if os.path.basename(exe.replace(" (deleted)", "")) in TRAY_NAMES}

    def image_tray_runs(self, image):
        """The AppImage `image`'s runtime and the tray program in its mount run,
        and nothing else of the tray's (the runtime's short-lived children
        carry the image's name until they exec)."""
        names = [exe.replace(" (deleted)", "") for exe in self.tray_processes().values()]
        return names.count(image) == 1 and [os.path.basename(n) for n in names].count("quillmesh-tray") == 1 and \
            len(names) == 2

    def managed_tray_runs(self):
        """The managed AppImage's runtime and the tray program in its mount run."""
        return self.image_tray_runs(os.path.join(self.home, MANAGED_IMAGE))

    def asset_sha(self, feed):
        with open(os.path.join(feed, ASSET_APPIMAGE), "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def owner_record(self):
        try:
            with open(os.path.join(self.home, ".quillmesh/installation.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    # -- the downloaded AppImage's first start ------------------------------
    def first_start(self, feed_a):
        self.step("the user downloads release A's AppImage, makes it executable and starts it")
        downloaded = os.path.join(self.home, "Applications", ASSET_APPIMAGE)
        os.makedirs(os.path.dirname(downloaded))
        shutil.copy(os.path.join(feed_a, ASSET_APPIMAGE), downloaded)
        os.chmod(downloaded, 0o755)
        log = open(os.path.join(self.root, "tray-downloaded.log"), "a")
        subprocess.Popen(["./" + ASSET_APPIMAGE], cwd=os.path.dirname(downloaded), env=self.env, stdout=log,
                         stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        self.check(self.wait_for_settled_home(), "the AppImage's first start registered it and HOME settled")
        record = self.owner_record()
        self.check(record.get("owner") == "linux-appimage" and os.path.islink(self.installed()),
                   "it registered itself: owner record %s, quillmesh on PATH" % record.get("owner"))
        self.downloaded_version = record.get("version")
        self.check(not os.path.exists(os.path.join(self.home, ".quillmesh/tray/install.provenance")),
                   "no managed install records it")
        running = self.tray_processes()
        self.check(downloaded in running.values(), "the downloaded AppImage runs: %s" % running)
        return downloaded

    # -- update of the downloaded AppImage ----------------------------------
    def update_downloaded(self, downloaded, feed_a, url_b, sha_b):
        self.step("update --dry-run of the downloaded AppImage plans the next AppImage")
        plan = self.run_installed(["update", "--dry-run"], {"QM_TRAY_BASE_URL": url_b})
        print(plan.stdout + plan.stderr, flush=True)
        self.check(plan.returncode == 0 and ASSET_APPIMAGE + " (" in plan.stdout and "format=appimage" in plan.stdout
                   and ".deb" not in plan.stdout, "the plan installs the feed's AppImage, no native package")

        self.step("update status of the downloaded AppImage")
        status = self.run_installed(["update", "status"], {"QM_TRAY_BASE_URL": url_b})
        print(status.stdout + status.stderr, flush=True)
        self.check("format is unavailable" not in status.stdout + status.stderr,
                   "update status does not call the AppImage's package format unavailable")

        self.step("update of the downloaded AppImage with a file of someone else's at one of its targets")
        self.wait_for(lambda: self.image_tray_runs(downloaded))
        pids = sorted(self.tray_processes())
        stray = os.path.join(self.home, APPIMAGE_ICONS[0])
        os.makedirs(os.path.dirname(stray), exist_ok=True)
        with open(stray, "wb") as f:
            f.write(b"not ours")
        refused = self.run_installed(["update"], {"QM_TRAY_BASE_URL": url_b})
        print(refused.stdout + refused.stderr, flush=True)
        self.check(refused.returncode == 1 and "did not write it when it registered itself; move it aside" in
                   refused.stderr and "tray uninstall" not in refused.stderr,
                   "the refusal names the file and keeps the AppImage's registration")
        self.check(sorted(self.tray_processes()) == pids and self.owner_record().get("owner") == "linux-appimage",
                   "the downloaded AppImage still runs, registered")
        os.unlink(stray)

        self.step("update of the downloaded AppImage to release B")
        before = self.asset_sha(feed_a)
        result = self.run_installed(["update"], {"QM_TRAY_BASE_URL": url_b})
        print(result.stdout + result.stderr, flush=True)
        text = result.stdout + result.stderr
        self.check(result.returncode == 0, "update exits 0 (exit %d)" % result.returncode)
        self.check(".deb" not in text and "then install again" not in text and "lost its record" not in text,
                   "no native download, and no advice to remove the registration")
        self.check("quit the running tray instance to replace it" in result.stdout and
                   "relaunched Quillmesh" in result.stdout, "update quit the downloaded AppImage's tray and "
                   "started the new release")
        form, sha = self.installed_format()
        self.check(form == "appimage" and sha == sha_b,
                   "the managed install is release B's AppImage (format %s, sha256 %s)" % (form, sha))
        self.check(not os.path.exists(os.path.join(self.home, OPT, "quillmesh-tray")), "no native tray program")
        self.check(self.owner_record().get("owner") == "linux-appimage", "the owner record stays linux-appimage")
        with open(downloaded, "rb") as f:
            self.check(hashlib.sha256(f.read()).hexdigest() == before, "the user's own file is left as it was")
        notice = "%s stays at %s; start Quillmesh from the menu, or remove that file" % (downloaded,
                                                                                       self.downloaded_version)
        self.check(notice in result.stderr, "update says what becomes of the user's own file: " + notice)
        self.check(self.wait_for(lambda: not set(pids) & set(self.tray_processes()) and self.managed_tray_runs()),
                   "the old tray is gone and the new AppImage runs: %s" % self.tray_processes())
        self.check(self.wait_for_settled_home(), "the new tray's first start settled")
        tray = self.status()
        self.check(tray.get("health") == "ok" and tray.get("running") is True and
                   tray.get("packaging_format") == "appimage", "tray status: healthy, running, AppImage")

        self.step("tray repair of the AppImage install keeps the AppImage")
        repair = self.run(["tray", "repair", "--dry-run"], check=False)
        print(repair.stdout + repair.stderr, flush=True)
        self.check("  target:   appimage -> " in repair.stdout, "the repair's target is the AppImage")

    # -- update interrupted after it quit the tray --------------------------
    def interrupted_updates(self, feeds):
        fifo = os.path.join(self.root, "pause")
        os.mkfifo(fifo)
        current = 1  # release B is installed
        for step, name, sig in INTERRUPTIONS:
            nxt = 1 - current
            url, feed = feeds[nxt]
            kept = step in KEPT_STEPS
            if kept and sig != signal.SIGKILL:
                self.step("update to the other release, %s at %s, once it is whole" % (name, step))
                self.signal_after_commit(["update"], url, step, sig, self.managed_tray_runs)
                current = nxt
                form, sha = self.installed_format()
                self.check(form == "appimage" and sha == self.asset_sha(feeds[current][1]),
                           "the install is the new release, whole")
                self.check(self.wait_for_settled_home(), "HOME settled")
                continue
            self.step("update to the other release, %s at %s, the tray quit" % (name, step))
            self.check(self.wait_for(self.managed_tray_runs), "the managed AppImage runs before the update")
            env = dict(self.env, QM_TRAY_BASE_URL=url, QM_TRAY_TEST_PAUSE_FIFO=fifo, QM_TRAY_TEST_PAUSE_STEP=step)
            child = subprocess.Popen([self.installed(), "update"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
            writer = open_pause_writer(child, fifo)
            self.check(writer is not None, "the update reached %s" % step)
            self.check(not self.tray_processes(), "the update quit the tray: %s" % self.tray_processes())
            child.send_signal(sig)
            out, err = child.communicate(timeout=300)
            if writer is not None:
                os.close(writer)
            print(out + err, flush=True)
            if sig == signal.SIGKILL:
                self.check(child.returncode == -signal.SIGKILL, "update was killed (%d)" % child.returncode)
                self.check(not self.tray_processes(), "no tray runs after the kill")
                after = self.run(["version"], check=False)
                print(after.stdout + after.stderr, flush=True)
                said = ("the tray quit for the upgrade was started again" if kept else
                        "rolled back the interrupted tray install; previous tray install was restored and verified; "
                        "the tray quit for the upgrade was started again")
                self.check(said in after.stderr, "the next command says: " + said)
            else:
                self.check(child.returncode == 128 + sig, "update ended %d (exit %d)" % (128 + sig, child.returncode))
                said = "tray install interrupted (%s); previous tray install was restored and verified; the tray " \
                    "quit for the upgrade was started again." % name
                self.check(said in err, "update says: " + said)
            self.check(self.wait_for(self.managed_tray_runs), "a tray runs again: %s" % self.tray_processes())
            if kept:
                current = nxt
            form, sha = self.installed_format()
            self.check(form == "appimage" and sha == self.asset_sha(feeds[current][1]),
                       "the install is the %s release, whole" % ("new" if kept else "previous"))
            self.check(self.wait_for_settled_home(), "HOME settled")
            tray = self.status()
            self.check(tray.get("health") == "ok" and tray.get("running") is True, "tray status: healthy, running")

    # -- the user's own file started again ----------------------------------
    def old_file_started_again(self, downloaded):
        """The user starts their own downloaded AppImage again, the managed
        tray not running: it does not set itself up as an installation of
        its own (the state and the managed install stay as they are) and says
        so; `tray status` finds that tray and says what it is, and `tray
        uninstall` quits it before the install goes, leaving the user's file
        as it was."""
        self.step("the managed tray quit, the user starts their own downloaded AppImage again")
        self.stop_all()
        with open(downloaded, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        state = os.path.join(self.home, ".quillmesh")
        kept = {}
        for name in ("installation.json", "tray/install.provenance", "tray/adopted-appimage"):
            with open(os.path.join(state, name), "rb") as f:
                kept[name] = f.read()
        log_path = os.path.join(self.root, "tray-downloaded-again.log")
        log = open(log_path, "a")
        subprocess.Popen(["./" + ASSET_APPIMAGE], cwd=os.path.dirname(downloaded), env=self.env, stdout=log,
                         stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
        self.check(self.wait_for(lambda: self.image_tray_runs(downloaded)),
                   "the user's AppImage runs: %s" % self.tray_processes())
        refusal = downloaded + " was adopted by the managed Quillmesh install and is not set up again; start " \
            "Quillmesh from the menu, or remove that file"

        def refused():
            with open(log_path, errors="replace") as f:
                return refusal in f.read()
        self.check(self.wait_for(refused), "the tray from the user's file says: " + refusal)
        for name, data in kept.items():
            with open(os.path.join(state, name), "rb") as f:
                self.check(f.read() == data, "its start left %s as it was" % name)
        pids = sorted(self.tray_processes())
        tray = self.status()
        self.check(tray.get("running") is True and sorted(tray.get("running_pids", [])) == pids,
                   "tray status --json finds the tray started from the user's file: %s, running %s" %
                   (tray.get("running_pids"), pids))
        self.check(tray.get("adopted_appimage") == downloaded and
                   sorted(tray.get("adopted_appimage_running_pids", [])) == pids,
                   "tray status --json names the user's file as the one it runs from")
        text = self.run(["tray", "status"], check=False)
        print(text.stdout + text.stderr, flush=True)
        self.check("running:    yes (pids " + ", ".join(map(str, pids)) + ")" in text.stdout and
                   "a tray runs from your own AppImage " + downloaded in text.stderr,
                   "tray status says that tray runs, from the user's own file")

        self.step("tray uninstall quits the tray started from the user's file")
        dry = self.run(["tray", "uninstall", "--dry-run"], check=False)
        self.check("would quit the running tray (pid " + " ".join(map(str, pids)) + ")" in dry.stdout,
                   "the dry run says it would quit that tray")
        removed = self.run(["tray", "uninstall"], check=False)
        print(removed.stdout + removed.stderr, flush=True)
        self.check(removed.returncode == 0 and "quit the running tray (pid " + " ".join(map(str, pids)) + ")" in
                   removed.stdout, "tray uninstall quit it")
        self.check(self.wait_for(lambda: not self.tray_processes(), 30), "no tray runs: %s" % self.tray_processes())
        with open(downloaded, "rb") as f:
            self.check(hashlib.sha256(f.read()).hexdigest() == before, "the user's own file is left as it was")
        self.check(not os.path.exists(os.path.join(self.home, ".quillmesh/tray/adopted-appimage")),
                   "the record of the adopted file went with the install")

    def main(self):
        runtime = os.path.join(self.build, "testing/qm_test_appimage_runtime")
        self.step("two signed releases of this build's programs, served by the service double")
        feed_a = self.release("release-a", runtime)
        feed_b = self.release("release-b", runtime)
        self.start_double([("/feed-a", feed_a), ("/feed-b", feed_b)])
        url_a, url_b = self.base + "/feed-a", self.base + "/feed-b"
        downloaded = self.first_start(feed_a)
        self.update_downloaded(downloaded, feed_a, url_b, self.asset_sha(feed_b))
        self.interrupted_updates([(url_a, feed_a), (url_b, feed_b)])
        self.old_file_started_again(downloaded)
        self.run(["tray", "uninstall"], check=False)
        self.stop_all()
        return 1 if self.failures else 0


if __name__ == "__main__":
    sys.exit(run_journey(AppImageUpdateJourney))
