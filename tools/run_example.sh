#!/usr/bin/env bash
# Indexes the bundled example database (and, once built, answers the bundled
# queries). Run from the repository root after building into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${OUT_DIR:-build/example}
mkdir -p "$out"
./build/OVindex 200 data/example_db.txt "$out/example.idb" "$out/example.idx"
