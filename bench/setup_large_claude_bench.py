#!/usr/bin/env python3
"""Whole-process timing of `setup plan` and `setup apply --clients claude` on a
large (about 10 MB) `~/.claude.json`, the size a long-used Claude Code home
reaches with its per-project history, beside `cp` + `fsync` of the same file
in the same run, and beside the floor: the least work that apply must do
durably in the same directory, reading the file once and writing it twice,
each time to a new file that is synced, renamed over the target and made
durable by a sync of the directory (the setup commit and the bearer commit);
`qm_bench_setup_plan --durable-floor` of the same build does it.

The apply that is timed re-adds the Quillmesh entry that was removed by hand
after a first apply, so the file is rewritten (and the tool's credential
provisioned again) on every run.

Each figure has its peak RSS and minor page faults beside it. With
QM_BENCH_REFERENCE naming another quillmesh program (for example a build of
the code before a change), that program takes its turn in every run too.

Usage: bench/setup_large_claude_bench.py [BUILD_DIR] [RUNS] [MEGABYTES]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from double_session import programs, start_double, stop_double, write_browser

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
megabytes = float(sys.argv[3]) if len(sys.argv) > 3 else 9.6
qm, double = programs(build)
floor_program = os.path.join(build, "bench", "qm_bench_setup_plan")
reference = os.environ.get("QM_BENCH_REFERENCE")


def measured(argv, env):
    """Runs argv to its end: its result, wall time in seconds, and its peak RSS (kB) and minor page faults.

    The memory figures come from GNU time, whose child starts small: a child
    forked from this Python process would report the parent's size."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M %R"] + argv, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        wall = time.perf_counter() - start
        rss, faults = (int(x) for x in report.read().split()[-2:])
    return done, wall, rss, faults


def large_claude_json(target_bytes):
    """A Claude Code file with many projects, each with its prompt history."""
    doc = {"numStartups": 412, "theme": "dark", "mcpServers": {"docs": {"type": "http", "url": "https://docs.example/mcp"}},
           "projects": {}}
    i = 0
    size = 0
    while size < target_bytes:
        history = [{"display": f"refactor the parser in module {i}.{j} and keep the tests green — ünïcode ok",
                    "pastedContents": {}} for j in range(40)]
        project = {"allowedTools": ["Bash(git status)", "Edit"], "history": history, "mcpContextUris": [],
                   "mcpServers": {}, "enabledMcpjsonServers": [], "hasTrustDialogAccepted": True,
                   "lastCost": 0.4213, "lastDuration": 81234, "exampleFiles": ["src/a.ts", "src/b.ts"]}
        text = json.dumps(project, indent=2, ensure_ascii=False)
        doc["projects"][f"/home/dev/src/project-{i}"] = project
        size += len(text.encode()) + 40
        i += 1
    return json.dumps(doc, indent=2, ensure_ascii=False) + "\n"


def main():
    work = tempfile.mkdtemp(prefix="qm-setup-large-bench-")
    log = open(os.path.join(work, "double.log"), "w")
    server, base = start_double(double, log)
    try:
        browser = write_browser(work)
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        home = os.path.join(work, "home")
        os.makedirs(home)
        original = large_claude_json(int(megabytes * 1_000_000))
        path = os.path.join(home, ".claude.json")
        with open(path, "w") as f:
            f.write(original)
        env = dict(os.environ, HOME=home, QM_STATE_DIR=os.path.join(work, "state"), TZ="UTC", BROWSER=browser,
                   PATH=bin_dir + ":/usr/local/bin:/usr/bin:/bin",
                   QM_SYSTEM_INSTALLATION_STATE_DIR=os.path.join(work, "system"))
        for name in ("CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
                     "OPENCLAW_CONFIG_PATH", "SHELL", "QM_LOCAL_BIN", "APPIMAGE", "QM_TRAY_OPT_DIR"):
            env.pop(name, None)
        done = subprocess.run([qm, "login", "--server", base + "/mcp"], env=env, capture_output=True, check=False)
        if done.returncode != 0:
            sys.exit("login failed: " + done.stderr.decode(errors="replace"))
        done = subprocess.run([qm, "setup", "apply", "--clients", "claude", "--json"], env=env, capture_output=True)
        if done.returncode != 0:
            sys.exit("first setup apply failed: " + done.stdout.decode(errors="replace"))
        with open(path) as f:
            applied = json.load(f)
        removed = dict(applied)
        removed["mcpServers"] = {k: v for k, v in applied["mcpServers"].items() if k == "docs"}
        removed_text = json.dumps(removed, indent=2, ensure_ascii=False) + "\n"
        copy_target = os.path.join(work, "copy.json")
        # Beside the real file, so that the floor's renames replace a file of the same size as apply's do.
        floor_target = os.path.join(home, "floor.json")
        subjects = [("", qm)] + ([("reference ", reference)] if reference else [])
        figures = {"cp": [], "floor": []}
        for label, _ in subjects:
            figures[label + "plan"] = []
            figures[label + "apply"] = []
        # The subjects take turns within each run, so that load changes reach them alike.
        for _ in range(runs):
            with open(path, "w") as f:
                f.write(removed_text)
            _, wall, rss, faults = measured(["sh", "-c", f'cp "{path}" "{copy_target}" && sync "{copy_target}"'], env)
            figures["cp"].append((wall, rss, faults))
            with open(floor_target, "w") as f:
                f.write(removed_text)
            done, wall, rss, faults = measured([floor_program, "--durable-floor", path, floor_target], env)
            if done.returncode != 0:
                sys.exit("floor failed: " + done.stderr.decode(errors="replace"))
            figures["floor"].append((wall, rss, faults))
            for label, program in subjects:
                with open(path, "w") as f:
                    f.write(removed_text)
                for step in ("plan", "apply"):
                    done, wall, rss, faults = measured([program, "setup", step, "--clients", "claude", "--json"], env)
                    if done.returncode != 0:
                        sys.exit(f"{label}setup {step} failed: " + done.stdout.decode(errors="replace"))
                    figures[label + step].append((wall, rss, faults))
                with open(path) as f:
                    if "quill-mesh" not in json.load(f)["mcpServers"]:
                        sys.exit(f"{label}setup apply did not put the entry back")

        def median(name, index):
            return statistics.median(row[index] for row in figures[name])

        c = median("cp", 0) * 1000
        print(f"~/.claude.json of {len(removed_text) / 1e6:.1f} MB, {runs} runs (median)")
        print(f"  {'cp + fsync:':<30}{c:8.1f} ms            peak RSS {median('cp', 1) / 1024:6.1f} MB, "
              f"{median('cp', 2):6.0f} minor faults")
        f_ms = median("floor", 0) * 1000
        print(f"  {'floor (read, 2 durable writes):':<30}{f_ms:8.1f} ms ({f_ms / c:4.1f}x)        peak RSS "
              f"{median('floor', 1) / 1024:6.1f} MB, {median('floor', 2):6.0f} minor faults")
        for label, _ in subjects:
            for step, goal in (("plan", 2), ("apply", 3)):
                name = label + step
                ms = median(name, 0) * 1000
                title = f"{label}setup {step}" + (" re-add" if step == "apply" else "") + ":"
                print(f"  {title:<30}{ms:8.1f} ms ({ms / c:4.1f}x; goal {goal}x)  peak RSS "
                      f"{median(name, 1) / 1024:6.1f} MB, {median(name, 2):6.0f} minor faults")
    finally:
        stop_double(server)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
