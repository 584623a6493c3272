#!/usr/bin/env python3
"""Idle cost of the real tray program, signed in against the standalone
service double on loopback: memory and CPU over two idle minutes, once with
the window never opened (the unattended start at login), once with the
window open and untouched (a plain start), and once with the window opened
and closed again, measured long after the close (the web view and WebKit's
processes are given back some time after the window is closed).

For each state: the CPU time (user + system) of the tray, of each process
below it (WebKit's web and network processes, the event-stream child) and
of the command-line children it started and reaped in the window; the
tray's RSS, PSS and anonymous memory, and each child's RSS and PSS, read
from /proc/PID/smaps_rollup at the end of the window.

Runs itself under desktop/tests/with_display.sh (a private Xvfb and session
bus) unless QM_TRAY_IDLE_DISPLAY_READY is set, with a tray host on that bus
(qm_bench_status_watcher), as on a desktop with a panel: without one the tray
falls back to opening its window.

Usage: bench/tray_idle_bench.py [BUILD_DIR]
Environment: QM_TRAY_IDLE_SECONDS (120), QM_TRAY_IDLE_SETTLE (45),
QM_TRAY_IDLE_AFTER_CLOSE (200, the wait between closing the window and the
measured window),
QM_TRAY_IDLE_PROGRAM (another tray program to measure beside the build's
command-line program, e.g. an older build's, for a before and after).
"""
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from double_session import programs, start_double, stop_double, write_browser  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-release")
seconds = float(os.environ.get("QM_TRAY_IDLE_SECONDS", "120"))
settle = float(os.environ.get("QM_TRAY_IDLE_SETTLE", "45"))
after_close = float(os.environ.get("QM_TRAY_IDLE_AFTER_CLOSE", "200"))
ticks = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name is in parentheses and may hold spaces.
    return text[text.rindex(")") + 2:].split()


def own_cpu(pid):
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / ticks


def reaped_cpu(pid):
    fields = stat_fields(pid)
    return (int(fields[13]) + int(fields[14])) / ticks


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def descendants(pid):
    out, todo = [], children(pid)
    while todo:
        child = todo.pop()
        out.append(child)
        try:
            todo += children(child)
        except OSError:
            pass
    return out


def name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    values[parts[0][:-1]] = int(parts[1]) / 1024
    except OSError:
        pass
    return values


def cpu_by_process(pid):
    """CPU seconds of the tray and of each living process below it, by pid."""
    table = {pid: own_cpu(pid)}
    for child in descendants(pid):
        try:
            table[child] = own_cpu(child)
        except OSError:
            pass
    return table


def main_windows():
    """The viewable top-level windows titled "Quillmesh" on the display."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], stdout=subprocess.PIPE, text=True, check=False).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^\s+(0x[0-9a-f]+) \"Quillmesh\":", tree, re.M)]


def close_main_window():
    """Closes the tray's window as a window manager's close button does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("no display to close the window on")
    windows = main_windows()
    for window in windows:
        event = ClientMessage(type=33, window=window, message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0),
                              format=32)
        event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)
    return len(windows)


def idle_run(label, tray, args, env, close_first=False):
    proc = subprocess.Popen([tray] + args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if close_first:
            # Once the first run is done a plain start keeps the window closed;
            # a second start asks the running tray to open it, as a user's does.
            time.sleep(5)
            subprocess.run([tray], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                           check=False)
        time.sleep(settle)
        if close_first:
            if close_main_window() == 0:
                sys.exit("the tray's window was not found to close")
            time.sleep(after_close)
        before = cpu_by_process(proc.pid)
        reaped_before = reaped_cpu(proc.pid)
        time.sleep(seconds)
        after = cpu_by_process(proc.pid)
        reaped = reaped_cpu(proc.pid) - reaped_before
        memory = {pid: rollup(pid) for pid in after}
        names = {pid: name(pid) for pid in after}
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    # A child that started inside the window counts from zero.
    spent = {pid: after[pid] - before.get(pid, 0.0) for pid in after}
    total = sum(spent.values()) + reaped
    tray_memory = memory[proc.pid]
    waited = f"{settle:.0f} s settling" + (f" and {after_close:.0f} s after closing" if close_first else "")
    print(f"tray idle, {label}, {seconds:.0f} s after {waited}")
    print(f"  CPU total {total:6.2f} s = {100 * total / seconds:5.2f} % of one core")
    print(f"    quillmesh-tray        {spent[proc.pid]:6.2f} s")
    for pid in sorted(spent):
        if pid != proc.pid:
            print(f"    {names[pid]:<21} {spent[pid]:6.2f} s")
    print(f"    reaped CLI children   {reaped:6.2f} s")
    print(f"  tray RSS {tray_memory.get('Rss', 0):6.1f} MiB, PSS {tray_memory.get('Pss', 0):6.1f} MiB, "
          f"anonymous {tray_memory.get('Anonymous', 0):6.1f} MiB")
    for pid in sorted(memory):
        if pid != proc.pid:
            print(f"  {names[pid]:<21} RSS {memory[pid].get('Rss', 0):6.1f} MiB, "
                  f"PSS {memory[pid].get('Pss', 0):6.1f} MiB")
    whole = sum(m.get("Rss", 0) for m in memory.values())
    print(f"  all processes RSS {whole:6.1f} MiB")


def main():
    if not os.environ.get("QM_TRAY_IDLE_DISPLAY_READY"):
        wrapper = os.path.join(here, "..", "desktop", "tests", "with_display.sh")
        env = dict(os.environ, QM_TRAY_IDLE_DISPLAY_READY="1")
        sys.exit(subprocess.call([wrapper, sys.executable, os.path.abspath(__file__), build], env=env))
    qm, double = programs(build)
    tray = os.environ.get("QM_TRAY_IDLE_PROGRAM") or os.path.join(build, "desktop", "quillmesh-tray")
    work = tempfile.mkdtemp(prefix="qm-tray-idle-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    watcher = subprocess.Popen([os.path.join(build, "bench", "qm_bench_status_watcher")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        if watcher.stdout.readline().strip() != "ready":
            sys.exit("the tray host did not start")
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(home, "state"), TZ="UTC",
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   BROWSER=write_browser(work),
                   PATH=os.path.dirname(qm) + os.pathsep + os.environ.get("PATH", ""))
        done = subprocess.run([qm, "login", "--server", base + "/mcp"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, check=False)
        if done.returncode != 0:
            sys.stderr.write(done.stderr.decode(errors="replace"))
            sys.exit("login failed")
        # The tray runs this build's command-line program, as a development tray does.
        with open(os.path.join(home, "state", "dev-cli.json"), "w") as f:
            json.dump({"path": qm}, f)
        idle_run("window never opened", tray, ["--quillmesh-unattended-launch"], env)
        idle_run("window open", tray, [], env)
        idle_run("window opened and closed", tray, [], env, close_first=True)
    finally:
        watcher.stdin.close()
        watcher.wait(timeout=10)
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
