#!/usr/bin/env bash
# Instructions per call of the memory, drafts, music and contact rows,
# counted by callgrind so that the machine's load does not move them, by hand:
#   bench/instructions.sh [SERVER] [CALLS]
# Uses the workspaces of bench/speed.sh in $VEXA_BENCH_DIR (run it first).
# Per row and size a server under callgrind answers 1 call, another one
# 1 + CALLS calls (default 10); the difference over CALLS is one call, start
# and initialisation left out. The in-process row counts the driver itself.
# SPEED_ROWS keeps only the rows whose names contain one of its words.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v valgrind >/dev/null || { echo "instructions.sh: valgrind is not installed" >&2; exit 2; }
server=$(realpath "${1:-build/bin/vexa-mcp}")
calls=${2:-10}
driver=$(realpath build/bin/speed_driver)
work=${VEXA_BENCH_DIR:-/tmp/vexa-bench}
for n in 1000 10000; do
  [ -f "$work/ws-$n/bench-seeded" ] || { echo "instructions.sh: run bench/speed.sh first ($work/ws-$n)" >&2; exit 2; }
done
wanted() {
  [ -z "${SPEED_ROWS:-}" ] && return 0
  local word IFS=,
  for word in $SPEED_ROWS; do [[ "$1" == *"$word"* ]] && return 0; done
  return 1
}

run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
fresh() {
  rm -rf "$run_dir/ws" && cp -a "$work/ws-$1" "$run_dir/ws" && echo "$run_dir/ws"
}
# Instructions of COUNT calls of ROW at size N, start included.
count() {
  local n=$1 row=$2 k=$3 out=$run_dir/callgrind.out dir
  dir=$(fresh "$n")
  rm -f "$out"
  if [[ "$row" == *in-process* ]]; then
    valgrind --tool=callgrind --callgrind-out-file="$out" "$driver" once "$dir" "$row" "$k" -- "$server" >/dev/null 2>&1
  else
    "$driver" once "$dir" "$row" "$k" -- valgrind --tool=callgrind --callgrind-out-file="$out" "$server" >/dev/null 2>&1
  fi
  awk '/^(summary|totals):/ {print $2; exit}' "$out"
}

printf "%-32s %14s %14s %8s\n" "call" "instr. at 1k" "instr. at 10k" "10k/1k"
for row in "records list query (contacts)" "memory request (staging)" "memory list page (in-process)" \
  "memory list deep (in-process)" "memory search many matches" "memory search few matches" "drafts list" \
  "drafts search few matches" "music list rare query"; do
  wanted "$row" || continue
  per=()
  for n in 1000 10000; do
    one=$(count $n "$row" 1)
    more=$(count $n "$row" $((1 + calls)))
    per+=($(((more - one) / calls)))
  done
  printf "%-32s %14d %14d %8.2f\n" "$row" "${per[0]}" "${per[1]}" "$(awk -v a="${per[0]}" -v b="${per[1]}" 'BEGIN {print b / a}')"
done
