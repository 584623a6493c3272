#!/usr/bin/env python3
"""Whole-process timing of commands against a service that accepts and never
answers, and against one that answers every request late but within each
request's own limit: the first stop after the 20 second wait for a service
that has answered nothing, the second keeps going and succeeds.

A signed-in HOME is made against the standalone service double; then the
double is told `hang` (every request read and never answered) or
`delay POST /mcp SECONDS` (the MCP endpoint does what it is asked and
answers late), and each command is run and timed. Figures only.

Usage: bench/hung_service_bench.py [BUILD_DIR] [DELAY_SECONDS]
"""
import os
import shutil
import sys
import tempfile

from double_session import programs, start_double, stop_double, timed, write_browser

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
delay = float(sys.argv[2]) if len(sys.argv) > 2 else 25.0
qm, double = programs(build)

COMMANDS = (["workspace", "list"], ["workspace", "clear"], ["status"])


def tell(server, line):
    server.stdin.write(line + "\n")
    server.stdin.flush()


def main():
    work = tempfile.mkdtemp(prefix="qm-hung-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    try:
        browser = write_browser(work)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(work, "state"), TZ="UTC", BROWSER=browser)
        for name in ("QM_COMMAND_TEST_DEADLINE_MS", "QM_QUIET", "CODEX_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        done, _, _ = timed([qm, "login", "--server", base + "/mcp"], env)
        if done.returncode != 0:
            sys.stderr.write(done.stderr.decode(errors="replace"))
            sys.exit("login failed")
        for mode, line in (("hung service", "hang"), (f"answers {delay:g} s late", f"delay POST /mcp {delay:g}")):
            tell(server, line)
            print(mode)
            for command in COMMANDS:
                argv = [qm] + command
                done, wall, cpu = timed(argv, env)
                last = done.stderr.decode(errors="replace").strip().splitlines()
                print(f"  {' '.join(command):18s} exit {done.returncode}  {wall:6.2f} s wall  {cpu * 1000:7.1f} ms CPU"
                      + (f"  ({last[-1].strip()[:90]})" if done.returncode and last else ""))
            tell(server, "answer")
            tell(server, "unfault")
    finally:
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
