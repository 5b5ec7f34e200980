#!/bin/sh
# Runs every libFuzzer target of a fuzz build for a bounded time each.
set -e
build=$1
secs=${2:-60}
found=0
for f in $(find "$build" -maxdepth 3 -type f -name 'fuzz_*' -perm -u+x | sort); do
    found=1
    name=$(basename "$f")
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    echo "fuzzing $name for ${secs}s"
    "$f" -max_total_time="$secs" -max_len=70000 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "$corpus" 2>"$build/$name.log" || { tail -50 "$build/$name.log"; exit 1; }
    tail -3 "$build/$name.log"
done
[ $found -eq 1 ] || echo "no fuzz targets"
