#!/bin/sh
# Starts the system in the foreground under a sandbox root folder:
#
#   sh scripts/run.sh [BUILD_DIR] [ROOT]
#
# ROOT defaults to $RUN_ROOT, else run-root/ in the working tree.  The
# script writes program descriptions for every program built so far (the
# table below; the demo echo service, the system tests' test program, sits
# at id 40), then runs `loader -d` with VO_ROOT=ROOT.  Ctrl-C stops the
# loader and the programs it started.
#   RUN_TRACE=1   with the message trace (loader -t)
#   RUN_OPTION=1  with the option package (remote peers on TCP 3986)
#   RUN_UPSHIFT=1 runs the configuration converter once on the root first
set -e
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
root=${2:-${RUN_ROOT:-$here/run-root}}
[ -x "$build/loader/loader" ] || { echo "no loader in $build; run make build first" >&2; exit 1; }
build=$(cd "$build" && pwd)

mkdir -p "$root/vorn/etc/loader" "$root/vorn/bin" "$root/vorn/store" "$root/ram" \
         "$root/rw/logs" "$root/dev" "$root/var/pckg"
root=$(cd "$root" && pwd)
# A local socket path holds at most 108 bytes.
if [ ${#root} -gt 90 ]; then
    echo "sandbox root $root is too long for the bus socket path; set RUN_ROOT to a shorter folder" >&2
    exit 1
fi
rm -f "$root/ram/vornsock"

# The first built file of that name under the build folder.
built() {
    find "$build" -path '*/CMakeFiles' -prune -o -type f -name "$1" -perm -u+x -print 2>/dev/null |
        head -n 1
}

# name in /vorn/bin   program id   executable   further attributes
programs="
echo 40 testprog
snmp 34 snmp
docshelf 72 docshelf
bwprobe 29 bwprobe
"
desc=$root/vorn/etc/loader/system.xml
{
    echo '<e1>'
    echo "$programs" | while read -r name id exe extra; do
        [ -n "$name" ] || continue
        file=$(built "$exe")
        [ -n "$file" ] || continue
        ln -sf "$file" "$root/vorn/bin/$name"
        [ -e "$root/dev/log$id" ] || : > "$root/dev/log$id"
        echo "  <e30 a4=\"$id\" a7=\"/vorn/bin/$name\" $extra/>"
    done
    echo '</e1>'
} > "$desc"

if [ "${RUN_OPTION:-0}" != 0 ]; then
    grep -qx option "$root/var/pckg/installed" 2>/dev/null || echo option >> "$root/var/pckg/installed"
elif [ -f "$root/var/pckg/installed" ]; then
    grep -vx option "$root/var/pckg/installed" > "$root/var/pckg/installed.new" || true
    mv "$root/var/pckg/installed.new" "$root/var/pckg/installed"
fi
trace=
[ "${RUN_TRACE:-0}" = 0 ] || trace=-t

if [ "${RUN_UPSHIFT:-0}" != 0 ]; then
    upshift=$(built upshift)
    [ -n "$upshift" ] || { echo "no upshift in $build" >&2; exit 1; }
    mkdir -p "$root/flash" "$root/rw"
    VO_ROOT=$root "$upshift"
fi

echo "sandbox root:   $root"
echo "descriptions:   $desc"
echo "bus socket:     $root/ram/vornsock"
echo "program output: $root/dev/log<id>"
echo "talk to it:     VO_ROOT=$root $build/platform/vocli 1 cmd=2 u32[]:3=40"
echo "stop:           Ctrl-C"
VO_ROOT=$root exec "$build/loader/loader" -d $trace
