#!/bin/sh
# What the resolver's counting allocator costs: parse and compose of the
# 10-record answer with compression (dns_codec_bench.cc) in the binary
# without the allocator and in the one with it, run one after the other
# five times each.  Prints each run's rate and the ratio of the best rates,
# counting over plain (aim: at least 0.90, the allocator costing at most
# 10%).  The best of five is taken because other work on the machine only
# ever slows a run down.
#
#   bench/resolver/alloc_cost.sh [BUILD_DIR] [iterations]
#
# BUILD_DIR defaults to build (a release build: make build).
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build}
n=${2:-1000000}
plain=$build/bench/resolver/dns_codec_bench
counting=$build/bench/resolver/dns_codec_bench_counting
for f in "$plain" "$counting"; do
    [ -x "$f" ] || { echo "missing $f (build first; sanitizer builds have no counting binary)" >&2; exit 2; }
done

rate() {  # the messages/s of the parse+compose line
    "$1" "$n" | awk '$1 == "parse+compose" { print $6 }'
}

p=""
c=""
for round in 1 2 3 4 5; do
    p="$p $(rate "$plain")"
    c="$c $(rate "$counting")"
done
best() { echo "$@" | tr ' ' '\n' | grep . | sort -n | tail -n 1; }
mp=$(best $p)
mc=$(best $c)
echo "parse+compose, messages/s"
echo "  plain:    $p  (best $mp)"
echo "  counting: $c  (best $mc)"
awk -v c="$mc" -v p="$mp" 'BEGIN {
    r = c / p
    printf "ratio counting/plain: %.3f (aim: at least 0.90) %s\n", r, (r >= 0.9) ? "met" : "NOT MET"
}'
