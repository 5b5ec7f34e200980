#!/bin/sh
# The agent's reply cache beside the bus exchange it saves (cache_bench.cc).
#
#   bench/snmp/run_cache_bench.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own with the system service's
# stand-in as program 24, runs snmp_cache_bench as a local client, and stops
# the loader again.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
[ $# -gt 0 ] && shift
loader=$build/loader/loader
bench=$build/bench/snmp/snmp_cache_bench
standin=$build/tests/standin_system
for f in "$loader" "$bench" "$standin"; do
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
ln -s "$standin" "$root/vorn/bin/standin_system"
: > "$root/dev/log24"
cat > "$root/vorn/etc/loader/bench.xml" <<XML
<e1>
  <e30 a4="24" a7="/vorn/bin/standin_system" a35="24"/>
</e1>
XML

VO_ROOT=$root "$loader" -d >"$root/loader.out" 2>&1 &
lpid=$!
i=0
while [ ! -S "$root/ram/vornsock" ]; do
    i=$((i + 1))
    [ $i -gt 200 ] && { echo "loader did not start:" >&2; cat "$root/loader.out" >&2; exit 1; }
    sleep 0.05
done
VO_ROOT=$root VO_LOG_LEVEL=2 "$bench" "$@"
