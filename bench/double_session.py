"""What the whole-process benchmarks that sign in share: the standalone
service double on loopback with the account's workspace list, a browser
script that follows the authorization redirect, and a timed run of one
command with its CPU time."""
import json
import os
import resource
import subprocess
import time

WORKSPACES = json.dumps({"workspaces": [{"id": "ws_1", "slug": "acme", "name": "Acme"}]})


def programs(build):
    """The quillmesh program and the service double of a build directory."""
    return (os.path.join(build, "cli", "quillmesh"),
            os.path.join(build, "testing", "service_double", "quillmesh-service-double"))


def timed(argv, env):
    """Runs argv to its end: its result, wall time and CPU time (user + system), in seconds."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done, wall, cpu


def start_double(double, log):
    """Starts the double (it serves until its standard input closes); the process and its base URL."""
    server = subprocess.Popen([double, "--tool", "quillmesh_get_workspace_info=" + WORKSPACES],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    return server, server.stdout.readline().strip()


def stop_double(server):
    server.stdin.close()
    server.wait(timeout=10)


def write_browser(work):
    """A BROWSER script in work that follows the authorization redirect to the loopback callback."""
    browser = os.path.join(work, "browser")
    with open(browser, "w") as f:
        f.write('#!/bin/sh\nexec curl -sS -o /dev/null -L "$1"\n')
    os.chmod(browser, 0o755)
    return browser
