#!/usr/bin/env bash
# Speed of single calls through the real server over a pipe, by hand:
#   bench/speed.sh [SERVER] [ITERATIONS]
# builds the 1k and 10k workspaces once (kept in $VEXA_BENCH_DIR, default
# /tmp/vexa-bench; the memory entries, drafts and music entries are seeded
# through SERVER's tools, which takes a few minutes at 10k), then for each
# size prints p50/p99 per call, the syncs per save (when strace is
# installed), then the calls of steady mixed use and the peak memory of the
# views, lists and searches. SPEED_ROWS="memory,drafts" keeps only the rows
# whose names contain one of the words, here and in the peak memory.
# The rows marked in-process run the driver's own build of the library:
# rebuild build/bin/speed_driver at each commit to compare them.
set -euo pipefail
cd "$(dirname "$0")/.."
server=$(realpath "${1:-build/bin/vexa-mcp}")
iterations=${2:-100}
driver=$(realpath build/bin/speed_driver)
work=${VEXA_BENCH_DIR:-/tmp/vexa-bench}
mkdir -p "$work"

for n in 1000 10000; do
  [ -f "$work/ws-$n/bench-workspace" ] || "$driver" populate "$work/ws-$n" "$n"
  [ -f "$work/ws-$n/bench-seeded" ] || "$driver" seed "$work/ws-$n" "$n" -- "$server"
done
wanted() {  # the row names that SPEED_ROWS keeps
  [ -z "${SPEED_ROWS:-}" ] && return 0
  local word IFS=,
  for word in $SPEED_ROWS; do [[ "$1" == *"$word"* ]] && return 0; done
  return 1
}

run_dir=$(mktemp -d)
trap 'rm -rf "$run_dir"' EXIT
fresh() {  # a private copy of one workspace, so every run starts alike
  rm -rf "$run_dir/ws" && cp -a "$work/ws-$1" "$run_dir/ws" && echo "$run_dir/ws"
}

for n in 1000 10000; do
  echo "== $n records per entity, $server"
  "$driver" time "$(fresh $n)" "$iterations" -- "$server"
  if command -v node >/dev/null && [ -d tests/interop/node_modules ] && wanted "records list query (contacts)"; then
    node bench/sdk_contacts.mjs "$server" "$work/ws-$n" "$iterations"
  fi
  if command -v strace >/dev/null && wanted "records save (new)"; then
    saves=20
    "$driver" once "$(fresh $n)" "records save (new)" $saves -- \
      strace -f -c -e trace=fdatasync,fsync -o "$run_dir/strace.txt" "$server" >/dev/null
    syncs=$(awk '$NF=="fdatasync" {print $4}' "$run_dir/strace.txt")
    echo "fdatasync per save: $(awk -v s="${syncs:-0}" -v n=$saves 'BEGIN {printf "%.2f", s / n}')"
  fi
done

echo "== steady use at 10000: rounds of one save and three reads, each call to another tool"
"$driver" mixed "$(fresh 10000)" "$iterations" -- "$server"

for n in 1000 10000; do
  echo "== peak memory at $n (one call on a fresh server)"
  for row in "workspace get" "agenda" "gigs view" "tasks view" "money view" "records list query (contacts)" \
    "memory request (staging)" "memory list page (in-process)" "memory search many matches" \
    "memory search few matches" "drafts list" "drafts search few matches" "music list rare query"; do
    wanted "$row" || continue
    # The views were measured at 10000 only.
    [ $n = 1000 ] && [[ "$row" == *view* || "$row" == "agenda" || "$row" == "workspace get" ]] && continue
    "$driver" once "$(fresh $n)" "$row" 1 -- "$server"
  done
done
