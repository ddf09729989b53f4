#!/usr/bin/env bash
# The whole benchmark in one command: builds the release programs and the bench
# drivers, then runs bench/run_bench.py (report.md, its plots, build.md,
# python.md) and bench/accel_bench.py (accel.md, accel.json). The reports go to
# BUILD_DIR/bench-results, or to --out-dir DIR; only --update-results writes
# them into bench/results, the committed figures.
#
#   bash bench/run_bench.sh [--install-deps] [--update-results | --out-dir DIR]
#                           [run_bench.py options, e.g. --quick]
#
# Optional parts need Debian packages: python3-matplotlib (plots), python3-rdkit
# (RDKit baseline), rdkit-data (the NCI molecule workload), libboost-graph-dev
# (vf2 baseline), libbenchmark-dev (micro-benchmarks), librdkit-dev (the RDKit
# peer in C++). Missing ones are
# installed with --install-deps or when CI is set in the environment; otherwise
# their parts are skipped and the report says so.
# Environment: BUILD_DIR (default build-bench).
set -euo pipefail
usage() {
  cat << 'USAGE'
usage: bash bench/run_bench.sh [--install-deps] [--update-results | --out-dir DIR] [--quick]
                               [other options of bench/run_bench.py]

  --install-deps    install missing optional Debian packages (also when CI is set)
  --out-dir DIR     write the reports into DIR (default: BUILD_DIR/bench-results)
  --update-results  write the reports into bench/results, the committed figures
  --quick           one run everywhere, 50 queries per acceleration workload
  --help            print this help and exit

Environment: BUILD_DIR, the release build directory (default build-bench).
Other options go to bench/run_bench.py (see its --help).
USAGE
}
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
install=0
[ -n "${CI:-}" ] && install=1
args=()
accel_out=()
while [ $# -gt 0 ]; do
  case $1 in
    --help | -h)
      usage
      exit 0
      ;;
    --install-deps) install=1 ;;
    --update-results)
      args+=("$1")
      accel_out+=("$1")
      ;;
    --out-dir)
      [ $# -ge 2 ] || { echo "run_bench.sh: --out-dir needs a directory" >&2; exit 1; }
      args+=("$1" "$2")
      accel_out+=("$1" "$2")
      shift
      ;;
    --out-dir=*)
      args+=("$1")
      accel_out+=("$1")
      ;;
    *) args+=("$1") ;;
  esac
  shift
done

py=/usr/bin/python3
need=()
command -v cmake > /dev/null || need+=(cmake)
command -v c++ > /dev/null || need+=(g++)
[ -x "$py" ] || need+=(python3)
[ -x /usr/bin/time ] || need+=(time)
[ -x "$py" ] && "$py" -c 'import matplotlib' 2> /dev/null || need+=(python3-matplotlib)
[ -x "$py" ] && "$py" -c 'import rdkit, numpy' 2> /dev/null || need+=(python3-rdkit python3-numpy)
[ -f /usr/share/RDKit/Data/NCI/first_5K.smi ] || need+=(rdkit-data)
[ -f /usr/include/boost/graph/vf2_sub_graph_iso.hpp ] || need+=(libboost-graph-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
[ -f /usr/include/rdkit/GraphMol/ROMol.h ] || need+=(librdkit-dev)
if [ ${#need[@]} -gt 0 ]; then
  if [ $install = 1 ]; then
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update
    $sudo apt-get install -y "${need[@]}"
  else
    echo "run_bench.sh: not installed: ${need[*]} (the parts that need them are skipped;" \
      "--install-deps installs them)" >&2
  fi
fi
for tool in cmake c++ "$py" /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "run_bench.sh: $tool is required" >&2; exit 1; }
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release > /dev/null
targets=(OVindex OVquery ovquery_bench)
# Optional targets exist only when their libraries were found.
known=$(cmake --build "$build" --target help)
if [[ $known == *" ovquery_micro"* ]]; then
  targets+=(ovquery_micro)
fi
if [[ $known == *" rdkit_peer"* ]]; then
  targets+=(rdkit_peer)
fi
# The Python package's module, for bench/python_bench.py.
if [[ $known == *" ovsearch_core"* ]]; then
  targets+=(ovsearch_core)
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
prefix=""
[ -n "${BUILD_DIR:-}" ] && prefix="BUILD_DIR=$BUILD_DIR "
export OV_BENCH_COMMAND="${prefix}bash bench/run_bench.sh${args[*]:+ ${args[*]}}"
"$py" bench/run_bench.py --build "$build" ${args[@]+"${args[@]}"}
# The acceleration file against the floor of the query loop: accel.md.
accel=(--build "$build" --rdkit ${accel_out[@]+"${accel_out[@]}"})
[[ " ${args[*]-} " == *" --quick "* ]] && accel+=(--quick)
exec "$py" bench/accel_bench.py "${accel[@]}"
