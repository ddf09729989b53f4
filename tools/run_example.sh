#!/usr/bin/env bash
# Indexes the bundled example database, answers the bundled queries and prints
# the answers, one line per query: "<query number>: <ids of the contained
# database graphs>". Run from the repository root after building into build/
# (or set BUILD_DIR).
set -euo pipefail
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  cat << 'USAGE'
usage: tools/run_example.sh

Indexes data/example_db.txt, answers data/example_queries.txt and prints the
answers and the index statistics. Environment: BUILD_DIR, the build directory
(default build); OUT_DIR, where the files go (default $BUILD_DIR/example).
  --help    print this help and exit
USAGE
  exit 0
fi
if [ $# -gt 0 ]; then
  echo "usage: tools/run_example.sh (no arguments; --help for help)" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${OUT_DIR:-$build/example}
mkdir -p "$out"
"$build/OVindex" --quiet 200 data/example_db.txt "$out/example.idb" "$out/example.idx"
"$build/OVquery" --quiet "$out/example.idb" "$out/example.idx" data/example_queries.txt "$out/example.ans"
echo "Answers (query number: contained database graphs):"
"$build/OVanswers" "$out/example.ans"
# The index the answers came from, as the query loader reads it.
echo "Index (OVinspect):"
"$build/OVinspect" "$out/example.idb" "$out/example.idx"
