#!/bin/sh
# Routing speed of the loader beside a bare relay (see loader_bench.cc).
#
#   bench/run_loader_bench.sh [BUILD_DIR] [loader_bench options]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own, pinned to one core, runs
# loader_bench with the clients and the relay on cores of their own, and
# stops the loader again.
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

# Cores: the loader (and later the relay) on one, each client on its own.
n=$(nproc)
if [ "$n" -ge 4 ]; then
    cl=1; ca=2; cb=3
else
    cl=0; ca=0; cb=0
fi
VO_ROOT=$root taskset -c $cl "$loader" -d >"$root/loader.out" 2>&1 &
lpid=$!
i=0
while [ ! -S "$root/ram/vornsock" ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "loader did not start:" >&2; cat "$root/loader.out" >&2; exit 1; }
    sleep 0.05
done
"$bench" -c $ca,$cb,$cl "$@" "$root/ram/vornsock"
