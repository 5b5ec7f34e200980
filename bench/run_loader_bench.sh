#!/bin/sh
# Routing speed of the loader beside a bare relay (see loader_bench.cc).
#
#   bench/run_loader_bench.sh [BUILD_DIR] [loader_bench options]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own, runs loader_bench, and stops
# the loader again.  Run as root: the "stamping user" setting connects as
# another user (the sandbox's socket is opened to it).
#
# Placement of the processes (CORES):
#   spread  the loader (and the relay in its turn) on one core, each client
#           on a core of its own (cross-core wake-ups, as on a busy router);
#   one     every process on the same core (no cross-core wake-ups; the
#           figures then show the CPU cost per message);
#   both    (default) one run of each, then a summary of the ratios.
# CPUS=L,A,B picks the cores for the loader, client A and client B
# (default 1,2,3).  SPIN=0 leaves the used cores alone; by default each
# runs a spinner at SCHED_IDLE, which takes no time from the processes
# measured but keeps the core from sleeping between messages (without it a
# virtual machine's wake-up cost swamps the cross-core figures).
# LOADER=path runs that loader binary instead of BUILD_DIR's (to compare
# with an older one).
#
# Each run prints its table: rates of the bare relay, the loader's fast
# path and its stamping paths, one at a time and pipelined, each with its
# ratio to the bare relay, the CPU seconds of the router per million
# messages, and the loader's resident memory with 1000 idle clients.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
loader=${LOADER:-$build/loader/loader}
bench=$build/bench/loader_bench
for f in "$loader" "$bench"; do
    [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 2; }
done

root=$(mktemp -d /tmp/vobench.XXXXXX)
lpid=
spinners=
cleanup() {
    [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
    for s in $spinners; do kill "$s" 2>/dev/null || true; done
    rm -rf "$root"
}
trap cleanup EXIT INT TERM
for d in vorn/etc/loader vorn/bin vorn/store ram rw/logs dev proc var/pckg run tmp; do
    mkdir -p "$root/$d"
done
echo base > "$root/var/pckg/installed"
# The other user's clients reach the socket through the sandbox.
chmod 755 "$root" "$root/ram"

n=$(nproc)
IFS=, read -r c_l c_a c_b <<EOF
${CPUS:-1,2,3}
EOF

spin() {
    [ "${SPIN:-1}" = 0 ] && return
    for c in "$@"; do
        taskset -c "$c" chrt -i 0 sh -c 'while :; do :; done' &
        spinners="$spinners $!"
    done
}

unspin() {
    for s in $spinners; do kill "$s" 2>/dev/null || true; done
    for s in $spinners; do wait "$s" 2>/dev/null || true; done
    spinners=
}

# run_one PLACEMENT [options]: one loader, one loader_bench run.
run_one() {
    placement=$1
    shift
    if [ "$placement" = one ] || [ "$n" -lt 4 ]; then
        cl=$c_l; ca=$c_l; cb=$c_l
        [ "$n" -lt 2 ] && { cl=0; ca=0; cb=0; }
        spin "$cl"
    else
        cl=$c_l; ca=$c_a; cb=$c_b
        spin "$cl" "$ca" "$cb"
    fi
    echo "== CORES=$placement: loader and relay on core $cl, client A $ca, client B $cb"
    rm -f "$root/ram/vornsock"
    (ulimit -n 4096 2>/dev/null || true; VO_ROOT=$root exec taskset -c "$cl" "$loader" -d) >"$root/loader.out" 2>&1 &
    lpid=$!
    i=0
    while [ ! -S "$root/ram/vornsock" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "loader did not start:" >&2; cat "$root/loader.out" >&2; exit 1; }
        sleep 0.05
    done
    chmod 666 "$root/ram/vornsock"
    "$bench" -c "$ca,$cb,$cl" -P "$lpid" "$@" "$root/ram/vornsock" | tee "$root/out.$placement"
    kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null || true
    lpid=
    unspin
    echo
}

case "${CORES:-both}" in
one | spread) run_one "${CORES}" "$@" ;;
both)
    run_one one "$@"
    run_one spread "$@"
    echo "== summary: ratio to the bare relay and router CPU seconds per million messages"
    echo "   (aims: one at a time >= 0.80; fast path pipelined >= 0.75 on one core, >= 0.85 spread;"
    echo "    stamping pipelined >= 0.50 spread; CPU s: fast <= 0.1, stamping <= 0.3)"
    printf '%-22s %-7s %14s %12s %8s\n' "" cores "one at a time" pipelined "CPU s"
    for p in one spread; do
        grep -E '^(bare relay|loader (fast path|stamping))' "$root/out.$p" | while read -r line; do
            name=$(echo "$line" | awk '{ if ($1 == "bare") print $1 " " $2; else print $1 " " $2 " " $3 }')
            set -- $line
            [ "$1" = bare ] && shift 2 || shift 3
            printf '%-22s %-7s %14s %12s %8s\n' "$name" "$p" "$2" "$4" "$5"
        done
    done
    ;;
*) echo "CORES must be one, spread or both" >&2; exit 2 ;;
esac
