#!/usr/bin/env bash
# Rounds of floor_runner from one to three builds in turn, each round a fresh process (box, bus and
# floor client made anew), then the medians per build. The order of the builds turns round each round
# (A B C, C B A, ...), so that a slow spell of the shared machine falls on all of them.
#
#   bench/bus_throughput/run_floor.sh [--rounds N] [--seconds S] [--out DIR] RUNNER_A [RUNNER_B [RUNNER_C]]
#     RUNNER_x  a floor_runner binary (e.g. build/release/bench/bus_throughput/floor_runner, or a copy
#               of the one built before a change)
set -euo pipefail
rounds=10
seconds=0.3
out=$(mktemp -d /tmp/floor.XXXXXX)
while [[ $# -gt 0 ]]; do
  case $1 in
    --rounds) rounds=${2:?}; shift 2 ;;
    --seconds) seconds=${2:?}; shift 2 ;;
    --out) out=${2:?}; mkdir -p "$out"; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) break ;;
  esac
done
[[ $# -ge 1 && $# -le 3 ]] || { echo "run_floor: one to three runners (--help)" >&2; exit 2; }
runners=("$@")
for ((r = 0; r < rounds; r++)); do
  order=()
  for ((i = 0; i < ${#runners[@]}; i++)); do order+=("$i"); done
  if ((r % 2 == 1)); then
    for ((i = 0; i < ${#runners[@]}; i++)); do order[i]=$((${#runners[@]} - 1 - i)); done
  fi
  for i in "${order[@]}"; do
    "${runners[$i]}" --rounds 1 --seconds "$seconds" --tsv "$out/build$i.tsv" >/dev/null 2>"$out/build$i.log" ||
      { echo "run_floor: ${runners[$i]} failed (see $out/build$i.log)" >&2; exit 1; }
  done
  echo "round $((r + 1)) of $rounds" >&2
done
for i in "${!runners[@]}"; do
  echo "== ${runners[$i]}"
  "${runners[0]}" --summary "$out/build$i.tsv"
done
echo "per-round lines in $out" >&2
