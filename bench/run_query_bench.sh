#!/usr/bin/env bash
# Query-side benchmark: indexes a database with OVindex, then answers a query
# file with ovquery_bench, filters on and off, and checks that the answers are
# the same. Prints the mean time per query and the candidates tested per query
# against the answers per query.
#   bench/run_query_bench.sh [database [queries]]   (defaults: frag10k nci_q1000)
# The database and queries are files of the shared data set; without them the
# run says so in one line and uses a generated workload instead (10^4 graphs of
# bench/gen_graphs.py and 200 queries with graphs planted in them).
# Environment: BUILD_DIR (default build), DATA (default ../shared/data),
# REPEAT (default 3), OUT (default $BUILD_DIR/bench).
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat << 'USAGE'
usage: bench/run_query_bench.sh [database [queries]]

  database  a database of the shared data set, without .db.txt (default frag10k)
  queries   a query file of the shared data set, without .txt (default nci_q1000)
  --help    print this help and exit

Indexes the database, answers the queries with ovquery_bench with all filters,
without the feature filter and without filters, and checks that the answers
are the same. Environment: BUILD_DIR (default build), DATA (default
../shared/data), REPEAT (default 3), OUT (default $BUILD_DIR/bench).
USAGE
  exit 0
fi
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
data=${DATA:-../shared/data}
db=${1:-frag10k}
queries=${2:-nci_q1000}
repeat=${REPEAT:-3}
out=${OUT:-$build/bench}
mkdir -p "$out"
if [ ! -f "$data/$db.db.txt" ] || [ ! -f "$data/$queries.txt" ]; then
  echo "$db.db.txt or $queries.txt not found under $data (the shared data set):" \
    "using the generated gen10k x planted200 workload instead" >&2
  data=$out
  db=gen10k
  queries=gen10k_planted200
  /usr/bin/python3 bench/gen_graphs.py db --graphs 10000 --seed 1 --out "$data/$db.db.txt"
  /usr/bin/python3 bench/gen_graphs.py queries --db "$data/$db.db.txt" --count 200 --seed 2 \
    --out "$data/$queries.txt"
fi
graphs=$(grep -c '^t #' "$data/$db.db.txt")
"$build/OVindex" "$graphs" "$data/$db.db.txt" "$out/$db.idb" "$out/$db.idx" > /dev/null

echo "== $db ($graphs graphs) / $queries, $(uname -m), $(date -u +%Y-%m-%d)"
for mode in "" --no-feature-filter --no-filters; do
  echo "-- ovquery_bench ${mode:-(all filters)}"
  "$build/bench/ovquery_bench" "$out/$db.idb" "$out/$db.idx" "$data/$queries.txt" \
    "$out/answers${mode}.ans" $mode --repeat "$repeat"
done
cmp "$out/answers.ans" "$out/answers--no-filters.ans"
cmp "$out/answers.ans" "$out/answers--no-feature-filter.ans"
echo "answers identical with and without filters"
