#!/bin/bash
# Runs every libFuzzer target of a fuzz build within one shared time budget.
#
#   run-fuzzers.sh <fuzz build dir> [total seconds]
#
# The budget (FUZZ_SECONDS, default 240) is shared across all targets, which
# run side by side on FUZZ_JOBS processors (default: half of them); each
# target gets budget / ceil(targets / jobs) seconds, but never less than
# FUZZ_FLOOR (default 20).
#
# Seeds and dictionaries are kept beside the target's source:
#   <dir>/fuzz_<name>.cc      the target
#   <dir>/corpus/fuzz_<name>/ seed inputs (optional), copied into the
#                             working corpus under the build dir
#   <dir>/fuzz_<name>.dict    libFuzzer dictionary (optional)
set -e
build=$1
total=${2:-${FUZZ_SECONDS:-240}}
floor=${FUZZ_FLOOR:-20}
jobs=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}
src=$(cd "$(dirname "$0")/.." && pwd)

targets=$(find "$build" -maxdepth 4 -type f -name 'fuzz_*' -perm -u+x ! -name '*.log' | sort)
n=$(echo "$targets" | grep -c . || true)
if [ "$n" -eq 0 ]; then
    echo "no fuzz targets"
    exit 0
fi
[ "$jobs" -gt "$n" ] && jobs=$n
rounds=$(( (n + jobs - 1) / jobs ))
secs=$(( total / rounds ))
[ "$secs" -lt "$floor" ] && secs=$floor
echo "fuzzing $n targets, $jobs at a time, ${secs}s each"

run_one() {
    f=$1
    name=$(basename "$f")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    srcfile=$(find "$src" -path "$src/build*" -prune -o -name "$name.cc" -print | head -1)
    dict=""
    if [ -n "$srcfile" ]; then
        dir=$(dirname "$srcfile")
        [ -d "$dir/corpus/$name" ] && cp -n "$dir/corpus/$name"/* "$corpus"/ 2>/dev/null || true
        [ -f "$dir/$name.dict" ] && dict="-dict=$dir/$name.dict"
    fi
    if "$f" -max_total_time="$secs" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 $dict "$corpus" >"$build/$name.log" 2>&1; then
        echo "$name: ok ($(grep -o 'cov: [0-9]*' "$build/$name.log" | tail -1))"
    else
        echo "$name: FAILED"
        tail -50 "$build/$name.log"
        return 1
    fi
}

failed=0
pids=""
for f in $targets; do
    run_one "$f" &
    pids="$pids $!"
    while [ "$(jobs -r | wc -l)" -ge "$jobs" ]; do sleep 1; done
done
for p in $pids; do wait "$p" || failed=1; done
exit $failed
