#!/bin/sh
# Routing speed of the loader beside a bare relay (see loader_bench.cc).
#
#   bench/run_loader_bench.sh [BUILD_DIR] [loader_bench options]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own, runs loader_bench, and stops
# the loader again.  CORES=spread (default): the loader (and the relay in
# its turn) on one core, each client on a core of its own.  CORES=one:
# every process on the same core (no cross-core wake-ups; the figures then
# show the CPU cost per message).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
loader=$build/loader/loader
bench=$build/bench/loader_bench
for f in "$loader" "$bench"; do
    [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 2; }
done

root=$(mktemp -d /tmp/vobench.XXXXXX)
cleanup() {
    [ -n "${lpid:-}" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
for d in vorn/etc/loader vorn/bin vorn/store ram rw/logs dev proc var/pckg run tmp; do
    mkdir -p "$root/$d"
done
echo base > "$root/var/pckg/installed"

n=$(nproc)
if [ "${CORES:-spread}" = one ] || [ "$n" -lt 4 ]; then
    cl=1; ca=1; cb=1
    [ "$n" -lt 2 ] && { cl=0; ca=0; cb=0; }
else
    cl=1; ca=2; cb=3
fi
echo "cores: loader and relay $cl, client A $ca, client B $cb"
VO_ROOT=$root taskset -c $cl "$loader" -d >"$root/loader.out" 2>&1 &
lpid=$!
i=0
while [ ! -S "$root/ram/vornsock" ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "loader did not start:" >&2; cat "$root/loader.out" >&2; exit 1; }
    sleep 0.05
done
"$bench" -c $ca,$cb,$cl "$@" "$root/ram/vornsock"
