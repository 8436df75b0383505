#!/usr/bin/env bash
# Sends the same requests to two builds of vexa-mcp on identical copies of a
# workspace and compares the answers byte for byte, ids, times and digests
# masked:   bench/differential.sh OLD_SERVER [NEW_SERVER] [RECORDS]
# The workspace has RECORDS records of each entity and as many memory
# entries, Instagram drafts and music entries, seeded once through
# OLD_SERVER's tools and then copied, so both builds read the same rows.
set -euo pipefail
cd "$(dirname "$0")/.."
old=$(realpath "$1")
new=$(realpath "${2:-build/bin/vexa-mcp}")
n=${3:-1000}
driver=$(realpath build/bin/speed_driver)
requests=$(realpath bench/differential-requests.jsonl)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$driver" populate "$work/base" "$n"
"$driver" seed "$work/base" "$n" -- "$old" 2>/dev/null
for side in old new; do
  cp -a "$work/base" "$work/$side"
  server=$old; [ $side = new ] && server=$new
  "$driver" replay "$work/$side" "$requests" -- "$server" > "$work/$side.out"
done
lines=$(wc -l < "$work/old.out")
errors=$(grep -c '"isError":true' "$work/old.out" || true)
if cmp -s "$work/old.out" "$work/new.out"; then
  echo "differential: $lines answers ($errors of them failures) identical"
else
  echo "differential: answers differ"
  diff <(tr ',' '\n' < "$work/old.out") <(tr ',' '\n' < "$work/new.out") | head -40
  exit 1
fi
