#!/usr/bin/env bash
# Query-side benchmark: indexes a shared database with OVindex, then answers a
# shared query file with ovquery_bench, filters on and off, and checks that
# the answers are the same. Prints the mean time per query and the candidates
# tested per query against the answers per query.
#   bench/run_query_bench.sh [database [queries]]   (defaults: frag10k nci_q1000)
# Environment: BUILD_DIR (default build), DATA (default ../shared/data),
# REPEAT (default 3), OUT (default $BUILD_DIR/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
data=${DATA:-../shared/data}
db=${1:-frag10k}
queries=${2:-nci_q1000}
repeat=${REPEAT:-3}
out=${OUT:-$build/bench}
if [ ! -f "$data/$db.db.txt" ] || [ ! -f "$data/$queries.txt" ]; then
  echo "shared data not found under $data: benchmark skipped" >&2
  exit 0
fi
mkdir -p "$out"
graphs=$(grep -c '^t' "$data/$db.db.txt")
"./$build/OVindex" "$graphs" "$data/$db.db.txt" "$out/$db.idb" "$out/$db.idx" > /dev/null

echo "== $db ($graphs graphs) / $queries, $(uname -m), $(date -u +%Y-%m-%d)"
for mode in "" --no-feature-filter --no-filters; do
  echo "-- ovquery_bench ${mode:-(all filters)}"
  "./$build/bench/ovquery_bench" "$out/$db.idb" "$out/$db.idx" "$data/$queries.txt" \
    "$out/answers${mode}.ans" $mode --repeat "$repeat"
done
cmp "$out/answers.ans" "$out/answers--no-filters.ans"
cmp "$out/answers.ans" "$out/answers--no-feature-filter.ans"
echo "answers identical with and without filters"
