#!/usr/bin/env python3
"""Whole-process timing of `quillmesh setup apply` for the six coding tools
against the standalone service double on loopback.

Each run gets a fresh HOME and state directory with realistic tool files
(comments, CRLF line ends, YAML block scalars, other servers' entries) and
stand-in programs on PATH, signed in with `quillmesh login` first (not
timed). The figures: wall time of `setup apply --clients all six --json`,
its CPU time, and, from a separate run under `strace -f -c`, the number of
fsync and fdatasync calls the command makes. The baseline is a bare
`quillmesh version` start in the same run.

Usage: bench/setup_apply_bench.py [BUILD_DIR] [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from double_session import programs, start_double, stop_double, timed, write_browser

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
qm, double = programs(build)
six = "claude,codex,grok,opencode,hermes,openclaw"

files = {
    ".claude.json": '{\n  "numStartups": 3,\n  "mcpServers": {\n    "docs": {"type": "http", "url": '
                    '"https://docs.example/mcp"}\n  }\n}\n',
    ".claude/CLAUDE.md": "# Notes\r\nKeep answers short.\r\n",
    ".codex/config.toml": '# Codex settings\r\nmodel = "o4"\r\n\r\n[profiles.fast]\r\nmodel = "o4-mini" # quick\r\n',
    ".grok/config.toml": '# grok\n[ui]\ntheme = "dark"\n',
    ".config/opencode/opencode.json": '{\n  "$schema": "https://opencode.ai/config.json"\n}\n',
    ".hermes/config.yaml": "# Hermes\nmodel:\n  default: local\nnotes: |\n  first line\n  second line\n",
    ".openclaw/openclaw.json": '{\n  "agents": {}\n}\n',
}


def prepare(work, i, base, browser):
    home = os.path.join(work, f"home{i}")
    for relative, content in files.items():
        path = os.path.join(home, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", newline="") as f:
            f.write(content)
    bin_dir = os.path.join(work, "bin")
    env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(work, f"state{i}"), TZ="UTC", BROWSER=browser,
               PATH=bin_dir + ":/usr/local/bin:/usr/bin:/bin",
               QM_SYSTEM_INSTALLATION_STATE_DIR=os.path.join(work, f"system{i}"))
    for name in ("CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
                 "OPENCLAW_CONFIG_PATH", "SHELL", "QM_LOCAL_BIN", "APPIMAGE", "QM_TRAY_OPT_DIR"):
        env.pop(name, None)
    done = subprocess.run([qm, "login", "--server", base + "/mcp"], env=env, capture_output=True, check=False)
    if done.returncode != 0:
        sys.stderr.write(done.stderr.decode(errors="replace"))
        sys.exit("login failed")
    return env


def fsync_count(env):
    out = os.path.join(os.path.dirname(env["HOME"]), "strace.txt")
    subprocess.run(["strace", "-f", "-c", "-e", "trace=fsync,fdatasync", "-o", out, qm, "setup", "apply",
                    "--clients", six, "--json"], env=env, capture_output=True, check=False)
    total = 0
    for line in open(out):
        parts = line.split()
        if parts and parts[-1] in ("fsync", "fdatasync"):
            total += int(parts[3])
    return total


def main():
    work = tempfile.mkdtemp(prefix="qm-setup-apply-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    try:
        browser = write_browser(work)
        os.makedirs(os.path.join(work, "bin"))
        for program in six.split(","):
            path = os.path.join(work, "bin", program)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(path, 0o755)
        walls, cpus, baseline = [], [], []
        for i in range(runs):
            env = prepare(work, i, base, browser)
            _, wall, _ = timed([qm, "version"], env)
            baseline.append(wall)
            done, wall, cpu = timed([qm, "setup", "apply", "--clients", six, "--json"], env)
            if done.returncode != 0:
                sys.stderr.write(done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace"))
                sys.exit("setup apply failed")
            walls.append(wall)
            cpus.append(cpu)
        fsyncs = fsync_count(prepare(work, runs, base, browser)) if shutil.which("strace") else None
        print(f"setup apply --clients {six}, {runs} runs (median)")
        print(f"  baseline (quillmesh version): {statistics.median(baseline) * 1000:8.1f} ms")
        print(f"  whole run (wall):             {statistics.median(walls) * 1000:8.1f} ms  (goal 150 ms)")
        print(f"  local work (CPU of the run):  {statistics.median(cpus) * 1000:8.1f} ms")
        if fsyncs is not None:
            print(f"  fsync and fdatasync calls:    {fsyncs:8d}")
    finally:
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
