#!/usr/bin/env python3
"""Updating the installed tray as a user does it, with this build's own
programs packaged as a real release and served by the service double on
127.0.0.1: sign in, install the tray and let it run, then run `update`
twice through the installed `quillmesh` while the release is the one
installed (after an install killed right after its download, whose staging
folder the next install removes). Each run says "already up to date" and changes nothing: no
download, no file under HOME rewritten, the running tray not restarted.
Then the tray program is started under the names an AppImage gets (AppRun,
a downloaded file's name): its web engine keeps its data under
quillmesh-tray whatever the name.

Runs under a display and session bus of its own (desktop/tests/with_display.sh).
Usage: tray_update_journey.py --build DIR
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_lib import build_dir, home_changes, open_pause_writer, report_failures, stop_process  # noqa: E402
from tray_install_journey import ASSET_DEB, TOOLS, Journey  # noqa: E402

# The names a tray program is started under: the managed AppImage runs it
# through AppRun, a downloaded one keeps the file's name.
STARTED_AS = ["AppRun", "Quillmesh-Tray-linux-x86_64.AppImage", "quillmesh-tray-renamed"]


class UpdateJourney(Journey):
    def installed(self):
        return os.path.join(self.home, ".local/bin/quillmesh")

    def run_installed(self, args, extra=None, timeout=600):
        """Runs the `quillmesh` the install put on the user's PATH, as the user would."""
        env = dict(self.env)
        env.update(extra or {})
        return subprocess.run([self.installed()] + args, env=env, capture_output=True, text=True, timeout=timeout)

    def home_state(self):
        """Every file under HOME with its bytes and modification time, and every
        folder: what an update that changes nothing must leave as it was."""
        state = {}
        for dirpath, dirs, names in os.walk(self.home):
            for name in dirs:
                state[os.path.relpath(os.path.join(dirpath, name), self.home) + "/"] = None
            for name in names:
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, self.home)
                info = os.lstat(path)
                if os.path.islink(path):
                    state[rel] = ("link", os.readlink(path))
                    continue
                with open(path, "rb") as f:
                    state[rel] = (info.st_mtime_ns, f.read())
        return state

    def tray_pids(self):
        program = os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray")
        pids = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.readlink("/proc/%s/exe" % entry) == program:
                        pids.append(int(entry))
                except OSError:
                    pass
        return sorted(pids)

    def staging_folders(self):
        return sorted(name for name in os.listdir(self.tmp) if name.startswith("qm-tray."))

    # -- update while the installed release is the newest -------------------
    def update_twice(self, feed):
        self.step("tray install killed with SIGKILL right after its download")
        fifo = os.path.join(self.root, "pause")
        os.mkfifo(fifo)
        env = dict(self.env)
        env.update({"QM_TRAY_BASE_URL": feed, "QM_TRAY_TEST_PAUSE_FIFO": fifo,
                    "QM_TRAY_TEST_PAUSE_STEP": "after-download"})
        child = subprocess.Popen([self.qm, "tray", "install", "--format", "native"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        writer = open_pause_writer(child, fifo)
        child.send_signal(signal.SIGKILL)
        child.wait()
        if writer is not None:
            os.close(writer)
        killed = self.staging_folders()
        self.check(len(killed) == 1 and os.path.exists(os.path.join(self.tmp, killed[0], ASSET_DEB)),
                   "the killed install left its staging folder with the download: %s" % killed)

        self.step("tray install (native): the installed tray starts")
        installed = self.run(["tray", "install", "--format", "native"], {"QM_TRAY_BASE_URL": feed}, check=False)
        print(installed.stdout + installed.stderr, flush=True)
        self.check(installed.returncode == 0, "the tray is installed")
        self.check(not self.staging_folders(), "the next install removed the killed one's staging folder: %s" %
                   self.staging_folders())
        self.check("removed the staging folder of an interrupted install" in installed.stdout,
                   "the install says it removed that folder")
        deadline = time.time() + 120
        while time.time() < deadline and not self.tray_pids():
            time.sleep(0.2)
        pids = self.tray_pids()
        self.check(len(pids) == 1, "one installed tray runs: %s" % pids)
        # Its start-up writes its own records; the update is judged on a settled HOME.
        self.check(self.wait_for_settled_home(), "the started tray registered its install and HOME settled")
        self.check(os.path.islink(self.installed()), "quillmesh is on the user's PATH")

        for attempt, args in enumerate((["update"], ["update"], ["update", "--no-relaunch"]), 1):
            self.step("quillmesh %s (run %d) with the installed release the newest" % (" ".join(args), attempt))
            before = self.home_state()
            result = self.run_installed(args, {"QM_TRAY_BASE_URL": feed})
            print(result.stdout + result.stderr, flush=True)
            self.check(result.returncode == 0, "update exits 0 (exit %d)" % result.returncode)
            self.check("already up to date" in result.stdout, "update says the tray is already up to date")
            self.check("downloading Quillmesh-Tray" not in result.stdout, "nothing but the release's list was downloaded")
            for word in ("installed Quillmesh", "relaunched", "old version", "restart it"):
                self.check(word not in result.stdout + result.stderr, "update does not say %r" % word)
            after = self.home_state()
            # The running tray writes its own records and its page's storage
            # whenever its timers fall; the update writes none of them.
            changed = home_changes(before, after, tray_running=True)
            self.check(not changed, "no file or folder under HOME changed" + (": " + ", ".join(changed)
                                                                                 if changed else ""))
            self.check(self.tray_pids() == pids, "the running tray was not restarted: %s" % self.tray_pids())
            self.check(not self.staging_folders(), "no staging folder is left: %s" % self.staging_folders())

        self.step("the dry run of a native install promises no AppImage")
        dry = self.run_installed(["update", "--dry-run"], {"QM_TRAY_BASE_URL": feed})
        print(dry.stdout + dry.stderr, flush=True)
        self.check(dry.returncode == 0 and "AppImage" not in dry.stdout, "the native plan names no AppImage")

        for pid in pids:
            os.kill(pid, 15)
        deadline = time.time() + 60
        while time.time() < deadline and self.tray_pids():
            time.sleep(0.2)
        self.check(not self.tray_pids(), "the tray ended")

    # -- the tray started under other names -----------------------------------
    def started_under_other_names(self):
        """Starts the installed tray under the names an AppImage gives it: the
        runtime starts it through AppRun, or passes the downloaded file's name
        on as the program's name. The program is the installed one, so it is
        the installation's own tray whatever its name."""
        program = os.path.join(self.home, ".local/opt/quillmesh-tray/quillmesh-tray")
        data = os.path.join(self.home, ".local/share")
        cache = os.path.join(self.home, ".cache")
        for name in STARTED_AS:
            self.step("the tray started as %s" % name)
            for base in (data, cache):
                shutil.rmtree(os.path.join(base, "quillmesh-tray"), ignore_errors=True)
            argv0 = os.path.join(self.home, "Applications", name)
            log_path = os.path.join(self.root, "tray-%s.log" % name)
            with open(log_path, "w") as log:
                tray = subprocess.Popen([argv0], executable=program, env=self.env, stdout=log, stderr=log,
                                        cwd=self.home)
            engine_data = os.path.join(data, "quillmesh-tray")
            deadline = time.time() + 120
            while time.time() < deadline and tray.poll() is None and not os.path.isdir(engine_data):
                time.sleep(0.1)
            # The web engine makes its folders together: HOME settles once it has.
            self.wait_for_settled_home(quiet=1.0, timeout=60)
            stop_process(tray)
            if not os.path.isdir(engine_data):
                with open(log_path, errors="replace") as f:
                    print(f.read()[-3000:], flush=True)
            self.check(os.path.isdir(engine_data), "its web engine's data is in ~/.local/share/quillmesh-tray")
            for base in (data, cache):
                stray = os.path.join(base, name)
                self.check(not os.path.exists(stray), "nothing is named after the program's name: %s" % stray)


def main():
    journey = UpdateJourney(build_dir())
    try:
        journey.step("a feed of this build's programs, served by the service double")
        feed = journey.release("release")
        journey.start_double([("/feed", feed)])
        journey.step("login --install-clients all")
        for tool in TOOLS:
            os.makedirs(os.path.join(journey.home, tool), exist_ok=True)
        journey.login_all_tools()
        journey.update_twice(journey.base + "/feed")
        journey.started_under_other_names()
    finally:
        journey.close()
    return report_failures(journey.failures)


if __name__ == "__main__":
    sys.exit(main())
