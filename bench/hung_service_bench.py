#!/usr/bin/env python3
"""Whole-process timing of commands against a service that accepts and never
answers, against a front that answers HEAD at once while the API behind it
hangs, and against a service that answers every request late but within
each request's own limit: the first stops after the 20 second wait for a
service that has answered nothing, the second waits out one request's own
limit and then keeps the 20 second rule, the third keeps going and succeeds.

A signed-in HOME is made against the standalone service double; then the
double is told `hang` (every request read and never answered), `headonly`
(HEAD answered, everything else held) or `delay POST /mcp SECONDS` (the MCP
endpoint does what it is asked and answers late), and each command is run
and timed. `setup apply` runs in a HOME of its own each time, signed in
while the double answers: `--clients none` after a sign-in with all six
tools (one revocation each), `--clients claude,codex` after a sign-in with
none (one grant each). Figures only.

Usage: bench/hung_service_bench.py [BUILD_DIR] [DELAY_SECONDS] [DOUBLE_BUILD_DIR]
(the double of DOUBLE_BUILD_DIR, BUILD_DIR by default, must know `headonly`)
"""
import os
import shutil
import sys
import tempfile

from double_session import programs, start_double, stop_double, timed, write_browser

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
delay = float(sys.argv[2]) if len(sys.argv) > 2 else 25.0
qm, _ = programs(build)
_, double = programs(sys.argv[3] if len(sys.argv) > 3 else build)

SIX = "claude,codex,grok,opencode,hermes,openclaw"
COMMANDS = (["workspace", "list"], ["workspace", "clear"], ["status"])
# A setup command, and the tools the HOME it runs in was signed in with.
SETUPS = ((["setup", "apply", "--clients", "none"], SIX), (["setup", "apply", "--clients", "claude,codex"], None))


def tell(server, line):
    server.stdin.write(line + "\n")
    server.stdin.flush()


def main():
    work = tempfile.mkdtemp(prefix="qm-hung-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    try:
        browser = write_browser(work)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for tool in SIX.split(","):
            stub = os.path.join(bin_dir, tool)
            with open(stub, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
            os.chmod(stub, 0o755)
        homes = 0

        def signed_in(tools):
            """A fresh HOME signed in to the double (answering), with `tools` set up."""
            nonlocal homes
            homes += 1
            home = os.path.join(work, f"home{homes}")
            os.makedirs(home)
            env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(work, f"state{homes}"), TZ="UTC",
                       BROWSER=browser, PATH=bin_dir + ":/usr/local/bin:/usr/bin:/bin")
            for name in ("QM_COMMAND_TEST_DEADLINE_MS", "QM_QUIET", "CODEX_HOME", "XDG_CONFIG_HOME", "HERMES_HOME",
                         "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"):
                env.pop(name, None)
            argv = [qm, "login", "--server", base + "/mcp"] + (["--install-clients", tools] if tools else [])
            done, _, _ = timed(argv, env)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                sys.exit("login failed")
            return env

        def report(command, done, wall, cpu):
            last = done.stderr.decode(errors="replace").strip().splitlines()
            print(f"  {' '.join(command):36s} exit {done.returncode}  {wall:6.2f} s wall  {cpu * 1000:7.1f} ms CPU"
                  + (f"  ({last[-1].strip()[:90]})" if done.returncode and last else ""))

        env = signed_in(None)
        modes = (("hung service", "hang", True), ("HEAD-only front", "headonly", True),
                 (f"answers {delay:g} s late", f"delay POST /mcp {delay:g}", False))
        for mode, line, setups in modes:
            setup_homes = [signed_in(tools) for _, tools in SETUPS] if setups else []
            tell(server, line)
            print(mode)
            for command in COMMANDS:
                report(command, *timed([qm] + command, env))
            for (command, _), setup_env in zip(SETUPS, setup_homes):
                report(command, *timed([qm] + command, setup_env))
            tell(server, "answer")
            tell(server, "unfault")
    finally:
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
