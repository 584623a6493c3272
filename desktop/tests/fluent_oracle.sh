#!/bin/sh
# Makes the Fluent oracle results again with @fluent/bundle from the resource
# the tray program carries, and compares them with the committed ones.
# Usage: fluent_oracle.sh <qm_tray_tests> <results.json> <node_modules dir>
set -eu
tests=$1 results=$2 modules=$3
if ! command -v node >/dev/null 2>&1 || [ ! -d "$modules/@fluent/bundle" ]; then
  echo "fluent_oracle: node or @fluent/bundle not installed; skipped"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
QM_TRAY_WRITE_MESSAGE_RESOURCE="$dir/messages.ftl" "$tests" --gtest_filter=MessageResource.WritesItselfForTheOracle >/dev/null
node "$(dirname "$0")/fluent_oracle.mjs" "$dir/messages.ftl" "$modules" >"$dir/results.json"
diff -u "$results" "$dir/results.json"
