#!/usr/bin/env bash
# Speed of single calls through the real server over a pipe, by hand:
#   bench/speed.sh [SERVER] [ITERATIONS]
# builds the 1k and 10k workspaces once (kept in $VEXA_BENCH_DIR, default
# /tmp/vexa-bench), then for each size prints p50/p99 per call, the syncs
# per save (when strace is installed), then the calls of steady mixed use
# and the peak memory of the views.
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/bin/vexa-mcp}")
iterations=${2:-100}
driver=$(realpath build/bin/speed_driver)
work=${VEXA_BENCH_DIR:-/tmp/vexa-bench}
mkdir -p "$work"

for n in 1000 10000; do
  [ -f "$work/ws-$n/bench-workspace" ] || "$driver" populate "$work/ws-$n" "$n"
done

run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
fresh() {  # a private copy of one workspace, so every run starts alike
  rm -rf "$run_dir/ws" && cp -a "$work/ws-$1" "$run_dir/ws" && echo "$run_dir/ws"
}

for n in 1000 10000; do
  echo "== $n records per entity, $server"
  "$driver" time "$(fresh $n)" "$iterations" -- "$server"
  if command -v strace >/dev/null; then
    saves=20
    "$driver" once "$(fresh $n)" "records save (new)" $saves -- \
      strace -f -c -e trace=fdatasync,fsync -o "$run_dir/strace.txt" "$server" >/dev/null
    syncs=$(awk '$NF=="fdatasync" {print $4}' "$run_dir/strace.txt")
    echo "fdatasync per save: $(awk -v s="${syncs:-0}" -v n=$saves 'BEGIN {printf "%.2f", s / n}')"
  fi
done

echo "== steady use at 10000: rounds of one save and three reads, each call to another tool"
"$driver" mixed "$(fresh 10000)" "$iterations" -- "$server"

echo "== peak memory at 10000 (one call on a fresh server)"
for row in "workspace get" "agenda" "gigs view" "tasks view" "money view"; do
  "$driver" once "$(fresh 10000)" "$row" 1 -- "$server"
done
