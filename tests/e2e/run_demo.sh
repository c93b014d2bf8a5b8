#!/usr/bin/env bash
# run_demo.sh DEMO BUILD_DIR ADDRESS: runs the demo quietly on the binaries in BUILD_DIR with its box on
# ADDRESS, inside a temporary folder; its output is shown only when it fails.
set -uo pipefail
demo=$1 bin=$2 address=$3
work="$(mktemp -d -t tethra-e2e-XXXXXX)"
trap 'rm -rf "$work"' EXIT
TMPDIR="$work" TETHRA_DEMO_BIN="$bin" TETHRA_DEMO_ADDRESS="$address" bash "$demo" >"$work/demo.out" 2>&1
status=$?
if [[ $status -ne 0 ]]; then
  cat "$work/demo.out"
  echo "demo exit $status"
fi
exit $status
