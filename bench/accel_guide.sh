#!/usr/bin/env bash
# Plain OVquery against OVquery --accel on workloads anyone can make from the
# repository: generated databases of 10^4 and 10^5 graphs with 1,000 planted
# queries (bench/gen_graphs.py) and the NCI molecule workload from Debian's
# rdkit-data (bench/nci_workload.py). Prints one Markdown table: build time
# and peak memory of OVindex with and without --accel, the file sizes, index
# load time and memory, and the time per query of both.
#
#   bash bench/accel_guide.sh [--build DIR] [--work DIR] [--jobs N] [--runs N]
#
# Needs hyperfine and /usr/bin/time (Debian: hyperfine time); the NCI row
# needs python3-rdkit and rdkit-data and is left out without them.
# Per query = (mean wall time of the run - that of the same run on an empty
# query file) / queries, each mean over --runs runs of hyperfine.
set -euo pipefail
usage() {
  sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'
}
cd "$(dirname "$0")/.."
build=build
work=""
jobs=4
runs=5
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h)
      usage
      exit 0
      ;;
    --build) build=$2; shift ;;
    --work) work=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --runs) runs=$2; shift ;;
    *)
      echo "accel_guide.sh: unknown argument $1 (--help for help)" >&2
      exit 1
      ;;
  esac
  shift
done
work=${work:-$build/accel-guide}
py=/usr/bin/python3
for tool in hyperfine /usr/bin/time "$build/OVindex" "$build/OVquery"; do
  command -v "$tool" > /dev/null || { echo "accel_guide.sh: $tool is required" >&2; exit 1; }
done
mkdir -p "$work"
: > "$work/none.txt"

# Workloads: name, database, queries (made once, kept in $work).
names=()
for n in 10000 100000; do
  db=$work/gen$n.txt q=$work/gen$n.q.txt
  [ -s "$db" ] || "$py" bench/gen_graphs.py db --graphs "$n" --jobs "$jobs" --out "$db" > /dev/null
  [ -s "$q" ] || "$py" bench/gen_graphs.py queries --db "$db" --count 1000 --out "$q" > /dev/null
  names+=("gen$n")
done
if [ -s "$work/nci/nci_frags.txt" ] || "$py" bench/nci_workload.py --out "$work/nci" > /dev/null 2>&1; then
  ln -sf nci/nci_frags.txt "$work/nci.txt"
  ln -sf nci/nci_mols.txt "$work/nci.q.txt"
  names+=(nci)
else
  echo "accel_guide.sh: NCI workload left out (needs python3-rdkit and rdkit-data)" >&2
fi

# Mean wall seconds of a command over $runs runs (after one warm-up).
mean() {
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/h.json" "$1" > /dev/null
  "$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/h.json"
}
# "seconds peak-KB" of one run.
timed() {
  /usr/bin/time -f "%e %M" -o "$work/t.txt" "$@" > /dev/null
  cat "$work/t.txt"
}
mb() { echo "$1" | awk '{printf "%.0f MB", $1 / 1024}'; }
size() { stat -c %s "$1" | awk '{ if ($1 < 1e6) printf "%.0f KB", $1 / 1e3; else printf "%.1f MB", $1 / 1e6 }'; }

echo "| workload | graphs | queries | OVindex | OVindex --accel -j $jobs | .idb + .idx | .acc | load | load with --accel | per query | per query --accel |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for name in "${names[@]}"; do
  db=$work/$name.txt q=$work/$name.q.txt p=$work/$name
  graphs=$(grep -c '^t #' "$db")
  queries=$(grep -c '^t #' "$q")
  read -r plain_s plain_kb <<< "$(timed "$build/OVindex" --quiet "$graphs" "$db" "$p.idb" "$p.idx")"
  read -r accel_s accel_kb <<< "$(timed "$build/OVindex" --quiet -j "$jobs" --accel "$p.acc" "$graphs" "$db" "$p.idb" "$p.idx")"
  read -r _ load_kb <<< "$(timed "$build/OVquery" --quiet "$p.idb" "$p.idx" "$work/none.txt" "$work/none.ans")"
  read -r _ aload_kb <<< "$(timed "$build/OVquery" --quiet --accel "$p.acc" "$p.idb" "$p.idx" "$work/none.txt" "$work/none.ans")"
  load=$(mean "$build/OVquery --quiet $p.idb $p.idx $work/none.txt $work/none.ans")
  aload=$(mean "$build/OVquery --quiet --accel $p.acc $p.idb $p.idx $work/none.txt $work/none.ans")
  run=$(mean "$build/OVquery --quiet $p.idb $p.idx $q $p.ans")
  arun=$(mean "$build/OVquery --quiet --accel $p.acc $p.idb $p.idx $q $p.acc.ans")
  cmp -s "$p.ans" "$p.acc.ans" || { echo "accel_guide.sh: $name: answers differ" >&2; exit 1; }
  per() { awk -v a="$1" -v b="$2" -v n="$queries" 'BEGIN {printf "%.0f us", (a - b) / n * 1e6}'; }
  printf '| %s | %s | %s | %s s, %s | %s s, %s | %s | %s | %.3f s, %s | %.3f s, %s | %s | %s |\n' \
    "$name" "$graphs" "$queries" "$plain_s" "$(mb "$plain_kb")" "$accel_s" "$(mb "$accel_kb")" \
    "$(echo "$(stat -c %s "$p.idb") $(stat -c %s "$p.idx")" | awk '{printf "%.1f MB", ($1 + $2) / 1e6}')" \
    "$(size "$p.acc")" "$load" "$(mb "$load_kb")" "$aload" "$(mb "$aload_kb")" \
    "$(per "$run" "$load")" "$(per "$arun" "$aload")"
done
