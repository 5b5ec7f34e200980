#!/bin/sh
# Conversion time of a generated version-6 configuration (upshift_gen.cc)
# at N, 2N and 4N, beside Debian's sqlite3 CLI writing as many records, one
# committed transaction each (the I/O anchor).
#
#   bench/run_upshift_bench.sh [BUILD_DIR] [N]
#
# Per scale: wall time and peak RSS of `upshift` (GNU time -v), the records
# it wrote and the stores it committed (counted in the stores afterwards),
# the anchor's wall time and the ratio; callgrind instructions at N (and
# 2N with CALLGRIND_ALL=1).  Aims: under half the anchor's time; 4N within
# 4.5 times N.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
n=${2:-1}
up=$build/upshift/upshift
gen=$build/bench/upshift_gen
for f in "$up" "$gen" /usr/bin/time /usr/bin/sqlite3; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 2; }
done
work=$(mktemp -d /tmp/upshift-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM

secs() { awk '/Elapsed \(wall clock\)/ { n = split($NF, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$1"; }

# Records in the stores the conversion writes (v7 targets and the firewall
# store it rewrites in place), and how many of those stores hold records.
written() {
    total=0; stores=0
    for f in r5/routing/route r5/routing/rule r5/routing/copy r5/routing/routing-table r5/routing/filter/frule \
             net/vrf net/devlist net/devlist-member net/ipt-mangle upshift-snapshot r5/version \
             r5/routing/ubgp/cfg r5/routing/ubgp/conn net/address-list r5/routing/ospf/instance \
             r5/routing/ospf/area r5/routing/ospf/iface r5/routing/rip/inst r5/routing/rip/ifc-tmpl r5/bfd/cfg; do
        p=$1/vorn/store/$f
        [ -f "$p" ] || continue
        c=$(sqlite3 "$p" 'SELECT COUNT(*) FROM rec')
        total=$((total + c)); stores=$((stores + 1))
    done
    echo "$total $stores"
}

printf '%-6s %10s %10s %10s %8s %12s %8s\n' scale wall_s rss_kB records stores anchor_s ratio
first=
for k in 1 2 4; do
    s=$((n * k))
    root=$work/root$s
    mkdir -p "$root/vorn/store" "$root/flash" "$root/rw"
    VO_ROOT=$root "$gen" "$s" > /dev/null
    VO_ROOT=$root /usr/bin/time -v "$up" > /dev/null 2> "$work/time$s" || true
    wall=$(secs "$work/time$s")
    rss=$(awk '/Maximum resident/ { print $NF }' "$work/time$s")
    set -- $(written "$root")
    recs=$1 stores=$2
    # The anchor: as many records, each its own committed transaction.
    db=$work/anchor$s.db
    {
        echo "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
        echo "CREATE TABLE rec(id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
        awk -v n="$recs" 'BEGIN { for (i = 1; i <= n; i++) printf "INSERT INTO rec VALUES(%d, randomblob(120));\n", i }'
    } > "$work/anchor.sql"
    /usr/bin/time -v sqlite3 "$db" < "$work/anchor.sql" > /dev/null 2> "$work/anchor$s"
    anchor=$(secs "$work/anchor$s")
    ratio=$(awk -v a="$wall" -v b="$anchor" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    printf '%-6s %10s %10s %10s %8s %12s %8s\n' "${s}" "$wall" "$rss" "$recs" "$stores" "$anchor" "$ratio"
    [ -n "$first" ] || first=$wall
    last=$wall
done
awk -v a="$first" -v b="$last" 'BEGIN { printf "4N / N wall time: %.2f (aim: within 4.5)\n", (a > 0 ? b / a : 0) }'

if command -v valgrind > /dev/null; then
    for k in 1 ${CALLGRIND_ALL:+2}; do
        s=$((n * k))
        root=$work/cg$s
        mkdir -p "$root/vorn/store" "$root/flash" "$root/rw"
        VO_ROOT=$root "$gen" "$s" > /dev/null
        VO_ROOT=$root valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$up" > /dev/null 2> "$work/cg.log" || true
        echo "callgrind at scale $s: $(awk '/^summary:/ { print $2 }' "$work/cg.out") instructions"
        # Each conversion step's inclusive count, to compare between scales.
        callgrind_annotate --inclusive=yes --threshold=100 "$work/cg.out" 2>/dev/null | awk '
            /\/upshift\]$/ && match($0, /upshift::(convert[A-Za-z0-9]*|collectMarks|renumberTables|writeNewTables|rewriteFirewallMarks|takeSnapshot|loadInterfaceLists|OspfConversion::[a-z0-9]+)\(/) {
                n = $1; gsub(",", "", n); f = substr($0, RSTART, RLENGTH - 1)
                if (!(f in seen)) { seen[f] = 1; printf "  %-36s %s\n", f, n }
            }'
    done
fi
