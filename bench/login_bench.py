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
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
qm = os.path.join(build, "cli", "quillmesh")
double = os.path.join(build, "testing", "service_double", "quillmesh-service-double")
workspaces = json.dumps({"workspaces": [{"id": "ws_1", "slug": "acme", "name": "Acme"}]})


def timed(argv, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done, wall, cpu


def main():
    work = tempfile.mkdtemp(prefix="qm-login-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server = subprocess.Popen([double, "--tool", "quillmesh_get_workspace_info=" + workspaces],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        base = server.stdout.readline().strip()
        browser = os.path.join(work, "browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
        os.chmod(browser, 0o755)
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
        server.stdin.close()
        server.wait(timeout=10)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
