#!/bin/sh
# Routing speed of the loader beside a bare relay (see loader_bench.cc).
#
#   bench/run_loader_bench.sh [BUILD_DIR] [loader_bench options]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own, runs loader_bench, and stops
# the loader again.  CORES picks the placement:
#   spread  the loader (and the relay in its turn) on one core, each client
#           on a core of its own (cross-core wake-ups, as on a busy router);
#   one     every process on the same core (no cross-core wake-ups; the
#           figures then show the CPU cost per message);
#   both    (default) one run of each, then a summary of the ratios.
# Each run prints its table: rates of the bare relay, the loader's fast
# path and its stamping path, one at a time and pipelined, each with its
# ratio to the bare relay, and the aims (0.80 one at a time, 0.50
# pipelined).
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
lpid=
cleanup() {
    [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
for d in vorn/etc/loader vorn/bin vorn/store ram rw/logs dev proc var/pckg run tmp; do
    mkdir -p "$root/$d"
done
echo base > "$root/var/pckg/installed"

n=$(nproc)

# run_one PLACEMENT [options]: one loader, one loader_bench run.
run_one() {
    placement=$1
    shift
    if [ "$placement" = one ] || [ "$n" -lt 4 ]; then
        cl=1; ca=1; cb=1
        [ "$n" -lt 2 ] && { cl=0; ca=0; cb=0; }
    else
        cl=1; ca=2; cb=3
    fi
    echo "== CORES=$placement: loader and relay on core $cl, client A $ca, client B $cb"
    rm -f "$root/ram/vornsock"
    VO_ROOT=$root taskset -c $cl "$loader" -d >"$root/loader.out" 2>&1 &
    lpid=$!
    i=0
    while [ ! -S "$root/ram/vornsock" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "loader did not start:" >&2; cat "$root/loader.out" >&2; exit 1; }
        sleep 0.05
    done
    "$bench" -c $ca,$cb,$cl "$@" "$root/ram/vornsock" | tee "$root/out.$placement"
    kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null || true
    lpid=
    echo
}

case "${CORES:-both}" in
one | spread) run_one "${CORES}" "$@" ;;
both)
    run_one one "$@"
    run_one spread "$@"
    echo "== summary: ratio to the bare relay (aim: one at a time >= 0.80, pipelined >= 0.50)"
    printf '%-22s %-7s %14s %12s\n' "" cores "one at a time" pipelined
    for p in one spread; do
        grep -E '^loader (fast|stamping) path' "$root/out.$p" | while read -r w1 w2 w3 rtt r1 pipe r2; do
            printf '%-22s %-7s %14s %12s\n' "$w1 $w2 $w3" "$p" "$r1" "$r2"
        done
    done
    ;;
*) echo "CORES must be one, spread or both" >&2; exit 2 ;;
esac
