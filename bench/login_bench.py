#!/usr/bin/env python3
"""Whole-process timing of `quillmesh login --install-clients all` for the six
coding tools against the standalone service double on loopback, with the
browser step done by a script that follows the authorization redirect.

Each run gets a fresh HOME and state directory. The figures: wall time of the
command; local work, the CPU time (user + system) of the command itself; and
the rest of the wall time, spent waiting on service round trips (the double's
answers, the loopback connections and the browser script). The baseline is a
bare `quillmesh version` start in the same run.

Usage: bench/login_bench.py [BUILD_DIR] [RUNS]
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

from double_session import programs, start_double, stop_double, timed, write_browser

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
qm, double = programs(build)


def main():
    work = tempfile.mkdtemp(prefix="qm-login-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    try:
        browser = write_browser(work)
        walls, cpus, requests = [], [], []
        baseline = []
        for i in range(runs):
            home = os.path.join(work, f"home{i}")
            for d in (".claude", ".codex", ".grok", ".config/opencode", ".hermes", ".openclaw"):
                os.makedirs(os.path.join(home, d), exist_ok=True)
            env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(work, f"state{i}"), TZ="UTC",
                       BROWSER=browser)
            for name in ("CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                         "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"):
                env.pop(name, None)
            _, wall, _ = timed([qm, "version"], env)
            baseline.append(wall)
            log.flush()
            lines_before = sum(1 for _ in open(log.name))
            done, wall, cpu = timed([qm, "login", "--server", base + "/mcp", "--install-clients", "all"], env)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                sys.exit("login failed")
            log.flush()
            time.sleep(0.05)
            requests.append(sum(1 for _ in open(log.name)) - lines_before)
            walls.append(wall)
            cpus.append(cpu)
        wall = statistics.median(walls)
        cpu = statistics.median(cpus)
        print(f"login --install-clients all, six tools, {runs} runs (median)")
        print(f"  baseline (quillmesh version): {statistics.median(baseline) * 1000:8.1f} ms")
        print(f"  whole run (wall):             {wall * 1000:8.1f} ms")
        print(f"  local work (CPU of the run):  {cpu * 1000:8.1f} ms")
        print(f"  service round trips (rest):   {(wall - cpu) * 1000:8.1f} ms over {statistics.median(requests):.0f} "
              f"requests to the double")
    finally:
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
