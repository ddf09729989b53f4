#!/usr/bin/env bash
# Runs OVindex and OVquery under valgrind's memcheck: the example data end to
# end, then bad inputs of both programs. Any memcheck error or leak
# fails the script, and so does a bad input that does not end with status 1.
# usage: tests/memcheck_programs.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

vg=(valgrind -q --leak-check=full)
failed=0

# A valid run: memcheck's errors turn into exit status 1.
good() {
  if ! "${vg[@]}" --error-exitcode=1 "$@" >out.txt 2>err.txt; then
    echo "FAILED (memcheck or status): $*"; cat err.txt; failed=1
  else
    echo "ok: $*"
  fi
}

# A bad input: the program's own status must be 1, memcheck's errors give 99.
bad() {
  local st=0
  "${vg[@]}" --error-exitcode=99 "$@" >out.txt 2>err.txt || st=$?
  if [ "$st" -ne 1 ]; then
    echo "FAILED (status $st, want 1): $*"; cat err.txt; failed=1
  else
    echo "ok (status 1): $* -> $(grep -v '^==' err.txt out.txt | head -1)"
  fi
}

OVindex=$build/OVindex
OVquery=$build/OVquery
good "$OVindex" 200 "$src/data/example_db.txt" ex.idb ex.idx
good "$OVquery" ex.idb ex.idx "$src/data/example_queries.txt" ex.ans
[ -s ex.ans ] || { echo "FAILED: no answers"; failed=1; }
good "$OVquery" -j 3 ex.idb ex.idx "$src/data/example_queries.txt" ex3.ans
cmp -s ex.ans ex3.ans || { echo "FAILED: -j 3 answers differ"; failed=1; }

: >empty.txt
good "$OVquery" ex.idb ex.idx empty.txt empty.ans

printf 't # 0\r\nv 0 1\r\nv 1 2\r\ne 0 1 3\r\n' >cr.txt
printf 't # 0\nv 0 1\nv 1 2\ne 0 1 3' >nolf.txt
printf 't # 0\nv 0 1\nv 1 2\ne 0 5 3\n' >endpoint.txt
head -c 4000 "$OVindex" >binary.txt
bad "$OVindex" 1 cr.txt x.idb x.idx
bad "$OVindex" 1 nolf.txt x.idb x.idx
bad "$OVindex" 1 endpoint.txt x.idb x.idx
bad "$OVindex" 1 binary.txt x.idb x.idx
bad "$OVindex" 1 empty.txt x.idb x.idx
bad "$OVindex" 7 "$src/data/example_db.txt" x.idb x.idx
bad "$OVindex" 200 "$src/data/example_db.txt" no/such/dir/x.idb x.idx

head -c 1000 ex.idx >cut.idx
cp ex.idb long.idb && printf 'x' >>long.idb
bad "$OVquery" ex.idx ex.idb "$src/data/example_queries.txt" q.ans
bad "$OVquery" ex.idb cut.idx "$src/data/example_queries.txt" q.ans
bad "$OVquery" long.idb ex.idx "$src/data/example_queries.txt" q.ans
bad "$OVquery" ex.idb ex.idx cr.txt q.ans
bad "$OVquery" ex.idb ex.idx binary.txt q.ans
bad "$OVquery" -j 3 ex.idb cut.idx "$src/data/example_queries.txt" q.ans
bad "$OVquery" -j 3 ex.idb ex.idx nolf.txt q.ans
bad "$OVquery" ex.idb ex.idx absent.txt q.ans
bad "$OVquery" ex.idb ex.idx "$src/data/example_queries.txt" no/such/dir/q.ans

if [ "$failed" -ne 0 ]; then
  echo "memcheck: FAILED"
  exit 1
fi
echo "memcheck: all runs clean"
