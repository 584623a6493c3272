#!/bin/sh
# Tray figures under a private display and session bus: start-up to the first
# page's invoke answered (five runs), then the idle cost of a running tray
# whose window is hidden: CPU time, context switches (wake-ups) and RSS over
# 60 seconds. Arguments: the build tree (default build-bench-tray).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-bench-tray"}
seconds=${QM_TRAY_IDLE_SECONDS:-60}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/state/application-updates" "$home/config" "$home/data"
export HOME="$home" QM_STATE_DIR="$home/state" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"
# The built tray has no quillmesh beside it: it starts as a developer's build.
printf '{"path":"%s"}\n' "$build/cli/quillmesh" >"$QM_STATE_DIR/dev-cli.json"

# Context switches of each thread ("tid count" lines); threads that come and
# go between two samples are left out of the difference.
switches() {
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/^(voluntary|nonvoluntary)_ctxt_switches/ {s += $2} END {print tid, s}' "$task/status"
  done | sort
}

# One idle run; `$1` names it, `$2` is "hidden" for a hidden window, else no window.
idle() {
  rm -f "$QM_STATE_DIR/application-updates/pending-handshake.json"
  # A hand-shake pending makes the unattended start create its window hidden.
  [ "$2" = hidden ] && echo '{}' >"$QM_STATE_DIR/application-updates/pending-handshake.json"
  "$build/desktop/quillmesh-tray" --quillmesh-unattended-launch 2>/dev/null &
  pid=$!
  sleep 5
  cpu0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  switches "$pid" >"$home/switches0"
  sleep "$seconds"
  cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  switches "$pid" >"$home/switches1"
  woken=$(join "$home/switches0" "$home/switches1" | awk '{s += $3 - $2} END {print s + 0}')
  rss=$(awk '/^Rss:/ {print $2}' "/proc/$pid/smaps_rollup")
  private=$(awk '/^Private_Dirty:/ {s += $2} END {print s}' "/proc/$pid/smaps_rollup")
  helpers=$(for child in $(pgrep -P "$pid" || true); do awk '/^Rss:/ {print $2}' "/proc/$child/smaps_rollup"; done |
    awk '{s += $1} END {print s + 0}')
  threads=$(ls "/proc/$pid/task" | wc -l)
  ticks=$(getconf CLK_TCK)
  kill -TERM "$pid"
  wait "$pid" || true
  awk -v name="$1" -v c="$((cpu1 - cpu0))" -v t="$ticks" -v s="$woken" -v d="$seconds" -v r="$rss" -v p="$private" \
    -v h="$helpers" -v n="$threads" \
    'BEGIN {printf "tray idle, %s, %d s: CPU %.2f s (%.3f %%), %d context switches (%.2f/s) over %d threads; RSS %.1f MiB (private dirty %.1f MiB), web processes %.1f MiB\n", name, d, c / t, 100 * c / t / d, s, s / d, n, r / 1024, p / 1024, h / 1024}'
}

for _ in 1 2 3 4 5; do "$build/bench/qm_bench_tray_startup"; done
idle "no window" none
idle "window hidden" hidden
