#!/usr/bin/env python3
"""Whole-process timing of `quillmesh uninstall --app --dry-run --json` on a
used standalone installation: six coding tools with the product's entries,
hooks and skill bundle, twenty registry skills with their provenance, and a
state directory of about 100 MiB (one large log, many small session files).

The figures: wall time and peak resident set of the dry run (the plan, its
digest, the inventory and the three cleanup phases in their dry-run form,
including the `tray uninstall --dry-run` child), against a bare
`quillmesh version` start in the same run.

Usage: bench/uninstall_app_bench.py [BUILD_DIR] [RUNS] [STATE_MIB]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
state_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 100
program = os.path.abspath(os.path.join(build, "cli", "quillmesh"))

BUNDLE = ["SKILL.md", "agent-rooms.md", "human-feedback.md", "logbook.md", "managed-documents.md",
          "multi-document.md", "proposal-summary.md", "safety.md", "thread-brief.md"]


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as f:
        f.write(text)


def make_machine(root):
    home = os.path.join(root, "home")
    state = os.path.join(root, "state")
    write(os.path.join(home, ".claude.json"),
          '{\n  "numStartups": 3,\n  "mcpServers": {\n    "quill-mesh": {"type": "http", "url": '
          '"https://mesh.example/mcp"},\n    "docs": {"type": "http", "url": "https://docs.example/mcp"}\n  }\n}\n')
    write(os.path.join(home, ".claude/settings.json"),
          '{\n  "hooks": {\n    "Stop": [{"hooks": [{"type": "command", "command": "quillmesh agent '
          'hook-event --runtime claude-code"}]}]\n  }\n}\n')
    write(os.path.join(home, ".codex/config.toml"),
          'model = "o3"\n\n[mcp_servers.quill-mesh]\nurl = "https://mesh.example/mcp"\n')
    write(os.path.join(home, ".grok/config.toml"), '[mcp_servers.quill-mesh]\nurl = "https://mesh.example/mcp"\n')
    write(os.path.join(home, ".config/opencode/opencode.json"), '{\n  "mcp": {}\n}\n')
    write(os.path.join(home, ".hermes/config.yaml"), "model:\n  default: sonnet\n")
    write(os.path.join(home, ".openclaw/openclaw.json"), '{\n  "mcp": {"servers": {}}\n}\n')
    # The built-in bundle texts are not known here; stand-ins are kept as changed files.
    for d in [".claude/skills/quillmesh", ".agents/skills/quillmesh", ".grok/skills/quillmesh",
              ".config/opencode/skills/quillmesh", ".hermes/skills/quillmesh", ".openclaw/skills/quillmesh"]:
        for name in BUNDLE:
            write(os.path.join(home, d, name), "# " + name + "\n")
    for i in range(20):
        slug = f"skill-{i}"
        write(os.path.join(home, ".claude/skills", slug, "SKILL.md"), f"# {slug}\n")
        write(os.path.join(state, "skills", f"{slug}.claude.provenance"),
              json.dumps({"slug": slug, "client": "claude", "root": os.path.join(home, ".claude/skills", slug),
                          "files": "SKILL.md"}) + "\n")
    total = state_mib << 20
    os.makedirs(os.path.join(state, "logs"), exist_ok=True)
    with open(os.path.join(state, "logs/tray.log"), "wb") as f:
        block = b"l" * (1 << 20)
        for _ in range(total * 6 // 10 // len(block)):
            f.write(block)
    session = "s" * (16 << 10)
    for i in range(total * 4 // 10 // len(session)):
        write(os.path.join(state, "sessions", f"s{i}.json"), session)
    exe = os.path.join(state, "cli/bin/quillmesh")
    os.makedirs(os.path.dirname(exe), exist_ok=True)
    try:
        os.link(program, exe)
    except OSError:
        shutil.copy2(program, exe)
    return home, state, exe


def measure(argv, env):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate()
    wall = time.perf_counter() - start
    return wall, proc.returncode, out, err


def measure_rss(argv, env):
    pid = os.fork()
    if pid == 0:
        fd = os.open(os.devnull, os.O_WRONLY)
        os.dup2(fd, 1)
        os.dup2(fd, 2)
        os.execve(argv[0], argv, env)
    _, status, usage = os.wait4(pid, 0)
    return usage.ru_maxrss


def main():
    root = tempfile.mkdtemp(prefix="qm-uninstall-app-bench-")
    try:
        home, state, exe = make_machine(root)
        version = subprocess.run([exe, "version", "--json"], capture_output=True, text=True, check=True)
        record = {"schema": 1, "owner": "standalone", "channel": "stable",
                  "version": json.loads(version.stdout)["version"],
                  "build_sha": "0123456789abcdef0123456789abcdef01234567",
                  "executable_path": os.path.realpath(exe), "install_root": os.path.realpath(os.path.dirname(os.path.dirname(exe))),
                  "path_profiles": []}
        write(os.path.join(state, "installation.json"), json.dumps(record, indent=2) + "\n")
        os.chmod(os.path.join(state, "installation.json"), 0o600)
        env = {k: v for k, v in os.environ.items()
               if k not in ("CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME")}
        env.update(HOME=home, QM_STATE_DIR=state, QM_SYSTEM_INSTALLATION_STATE_DIR=os.path.join(root, "sys"),
                   TMPDIR=root, QM_TRAY_OPT_DIR=os.path.join(root, "opt"), QM_TRAY_APPS_DIR=os.path.join(root, "apps"),
                   QM_TRAY_ICONS_DIR=os.path.join(root, "icons"), QM_AUTOUPDATE_UNIT_DIR=os.path.join(root, "units"),
                   QM_LOCAL_BIN=os.path.join(home, ".local/bin"), TZ="UTC")
        dry = [exe, "uninstall", "--app", "--json", "--dry-run"]
        base = [exe, "version"]
        wall, code, out, err = measure(dry, env)
        if code != 0:
            sys.exit(f"dry run failed ({code}): {err.decode()}")
        doc = json.loads(out)
        times, baseline = [], []
        for _ in range(runs):
            times.append(measure(dry, env)[0] * 1000)
            baseline.append(measure(base, env)[0] * 1000)
        rss = max(measure_rss(dry, env) for _ in range(3))
        base_rss = max(measure_rss(base, env) for _ in range(3))
        print(f"uninstall --app --dry-run --json, {state_mib} MiB of state: {len(doc['inventory'])} inventory items, {len(doc['planned'])} planned lines")
        print(f"  wall time: median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, max {max(times):.1f} ms"
              f" ({runs} runs)")
        print(f"  baseline quillmesh version: median {statistics.median(baseline):.1f} ms")
        print(f"  peak RSS: {rss} KiB (baseline {base_rss} KiB)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
