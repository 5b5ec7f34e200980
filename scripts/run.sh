#!/bin/sh
# Starts the system in the foreground under a sandbox root folder:
#   sh scripts/run.sh BUILD_DIR [ROOT]
# ROOT defaults to run-root/ in the working tree.  Program descriptions are
# written for every program of the table below that has been built.  Stop
# the system with Ctrl-C (or `kill <pid of loader>`).
set -e
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
root=${2:-$here/run-root}
loader=$build/loader/loader
[ -x "$loader" ] || { echo "no loader in $build; run make build first" >&2; exit 1; }
build=$(cd "$build" && pwd)

mkdir -p "$root/vorn/etc/loader" "$root/vorn/bin" "$root/vorn/store" "$root/ram" \
         "$root/rw/logs" "$root/dev" "$root/var/pckg"
root=$(cd "$root" && pwd)

# name  program-id  extra attributes
programs='
snmp 34
docshelf 72
bwprobe 29
'
desc=$root/vorn/etc/loader/system.xml
{
    echo '<e1>'
    echo "$programs" | while read -r name id extra; do
        [ -n "$name" ] || continue
        exe=$(find "$build" -maxdepth 2 -type f -name "$name" -perm -u+x 2>/dev/null | head -n 1)
        [ -n "$exe" ] || continue
        ln -sf "$exe" "$root/vorn/bin/$name"
        : > "$root/dev/log$id"
        echo "  <e30 a4=\"$id\" a7=\"/vorn/bin/$name\" $extra/>"
    done
    echo '</e1>'
} > "$desc"

echo "sandbox root: $root"
echo "descriptions: $desc"
echo "bus socket:   $root/ram/vornsock"
echo "program output: $root/dev/log<id>"
echo "stop with Ctrl-C"
VO_ROOT=$root exec "$loader" -d
