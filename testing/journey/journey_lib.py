"""Helpers the journeys share: waiting on a program held at a pause point,
stopping a program, closing a sandbox and reporting the checks that failed."""
import argparse
import os
import shutil
import subprocess
import time


def open_pause_writer(child, fifo, timeout=300):
    """Opens the writing end of the pause FIFO once `child` holds it open for
    reading, that is once it has reached its pause point; None when the child
    exits or the time runs out first."""
    deadline = time.time() + timeout
    while time.time() < deadline and child.poll() is None:
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            time.sleep(0.02)
    return None


# What a running tray writes under HOME of its own, whenever its own timers
# and its window's page fall, and no command writes: the attention state it
# rewrites after each feed poll, and the files of its web engine's data and
# cache folders (the page's local storage with its write-ahead log, and the
# like). A command that removed the attention state or either folder is still
# seen: the folders themselves stay in the comparison.
TRAY_ATTENTION_STATE = ".local/share/com.quillmesh.tray/attention-state.json"
TRAY_WEB_ENGINE_FOLDERS = (".local/share/quillmesh-tray/", ".cache/quillmesh-tray/")


def home_changes(before, after, tray_running=False):
    """The paths under HOME whose state differs between two snapshots (path
    relative to HOME to its state, a folder's path ending with "/"), sorted:
    every file, link and folder that appeared, went or changed. With
    `tray_running` what a running tray writes of its own is left out, and
    only that."""
    def tray_own(path):
        if path == TRAY_ATTENTION_STATE:
            return path in after
        return any(path.startswith(folder) and path != folder for folder in TRAY_WEB_ENGINE_FOLDERS)

    # A folder's state is None: one that went differs by its presence alone.
    changed = (path for path in set(before) | set(after)
               if (path in before) != (path in after) or before.get(path) != after.get(path))
    return sorted(path for path in changed if not (tray_running and tray_own(path)))


def names_matching(root, pattern):
    """The files and folders under `root` whose names the compiled `pattern`
    finds, as paths relative to `root`: what a killed command left behind."""
    found = []
    for dirpath, dirs, names in os.walk(root):
        for name in list(dirs) + names:
            if pattern.search(name):
                found.append(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def stop_process(process, timeout=30):
    """Asks a program to quit, and kills it when it does not within `timeout` seconds."""
    process.terminate()
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class SandboxJourney:
    """A journey in the sandbox at `root`, with its service double (or None)
    in `double` and its failed checks in `failures`."""

    def step(self, text):
        """Starts a step, saying how long the last one took: its wall time and
        the processor time of the programs this journey waited for."""
        now, children = time.time(), os.times()
        cpu = children.children_user + children.children_system
        last = getattr(self, "_step_start", None)
        if last:
            print("   (%.1f s, %.1f s of processor time)" % (now - last[0], cpu - last[1]), flush=True)
        self._step_start = (now, cpu)
        print("== " + text, flush=True)

    def check(self, ok, text):
        """Prints the check's outcome; a failed one is kept in `failures`."""
        print(("  ok   " if ok else "  FAIL ") + text, flush=True)
        if not ok:
            self.failures.append(text)

    def close(self):
        """Stops the service double and removes the sandbox, or keeps the
        sandbox for a look when a check failed."""
        self.step("done")
        if self.double:
            self.double.stdin.close()
            self.double.wait(timeout=30)
        if not self.failures:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("journey: sandbox kept: " + self.root, flush=True)


def build_dir():
    """The build tree named by --build, as an absolute path."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    return os.path.abspath(parser.parse_args().build)


def report_failures(failures):
    """Lists the failed checks; returns the exit code: 1 when any failed."""
    if failures:
        print("journey: %d check(s) failed:" % len(failures))
        for text in failures:
            print("  " + text)
    return 1 if failures else 0


def run_journey(journey_class):
    """Runs a journey whose main() returns its exit code, closes it whatever
    happens, and lists the checks that failed."""
    journey = journey_class(build_dir())
    try:
        code = journey.main()
    finally:
        journey.close()
    report_failures(journey.failures)
    return code
