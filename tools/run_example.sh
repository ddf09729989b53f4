#!/usr/bin/env bash
# Indexes the bundled example database, answers the bundled queries and prints
# the answers, one line per query: "<query number>: <ids of the contained
# database graphs>". Run from the repository root after building into build/
# (or set BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
out=${OUT_DIR:-$build/example}
mkdir -p "$out"
"./$build/OVindex" 200 data/example_db.txt "$out/example.idb" "$out/example.idx"
"./$build/OVquery" "$out/example.idb" "$out/example.idx" data/example_queries.txt "$out/example.ans"
echo "Answers (query number: contained database graphs):"
"./$build/OVanswers" "$out/example.ans"
# The index the answers came from, as the query loader reads it.
echo "Index (OVinspect):"
"./$build/OVinspect" "$out/example.idb" "$out/example.idx"
