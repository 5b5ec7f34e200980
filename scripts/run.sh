#!/bin/sh
# Starts the system in the foreground under a sandbox root folder:
#
#   sh scripts/run.sh [BUILD_DIR] [ROOT]
#
# ROOT defaults to $RUN_ROOT, else run-root/ in the working tree.  The
# script writes program descriptions for every program built so far (the
# table below; the demo echo service, the system tests' test program, sits
# at id 40) to ROOT/vorn/etc/loader/run.xml, then runs `loader -d` with
# VO_ROOT=ROOT.  Every other file of that folder is the user's own and is
# left alone.  It refuses to start when a loader already answers on ROOT's
# bus socket.  Ctrl-C stops the loader and the programs it started.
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
sock=$root/ram/vornsock
vocli=$build/platform/vocli
if [ -S "$sock" ] && [ -x "$vocli" ]; then
    # Any reply, even an error, means a loader is there.
    st=0
    "$vocli" -r "$root" -q -t 500 1 cmd=2 'u32[]:3=1' >/dev/null 2>&1 || st=$?
    if [ "$st" -eq 0 ] || [ "$st" -eq 1 ]; then
        echo "a loader already runs on $root (its bus socket $sock answers):" >&2
        echo "stop it first, or set RUN_ROOT to another folder" >&2
        exit 1
    fi
fi
rm -f "$sock"

# The first built file of that name under the build folder.
built() {
    find "$build" -path '*/CMakeFiles' -prune -o -type f -name "$1" -perm -u+x -print 2>/dev/null |
        head -n 1
}

# name in /vorn/bin   program id   executable   further attributes
programs="
echo 40 testprog
snmp 34 snmp
pkimgr 74 pkimgr
pkimgr-worker 75 pkimgr a279='1'
resolver 53 resolver
docshelf 72 docshelf
flowtally 59 flowtally
bwprobe 29 bwprobe
vrrp 62 vrrp
"
desc=$root/vorn/etc/loader/run.xml
# Earlier versions wrote the same table to system.xml: drop such a file only
# when it holds nothing but generated lines.
old=$root/vorn/etc/loader/system.xml
if [ -f "$old" ] && ! grep -qv -e '^<e1>$' -e '^</e1>$' \
        -e '^  <e30 a4="[0-9]*" a7="/vorn/bin/[a-z0-9_]*" */>$' "$old"; then
    rm -f "$old"
fi
{
    echo '<!-- Written by scripts/run.sh (make run) at every start.  Put your own'
    echo '     program descriptions in another file of this folder. -->'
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
echo "descriptions:   $desc (generated; your own: other files in $(dirname "$desc"))"
echo "bus socket:     $root/ram/vornsock"
echo "program output: $root/dev/log<id>"
echo "talk to it:     VO_ROOT=$root $build/platform/vocli 1 cmd=2 u32[]:3=40"
echo "stop:           Ctrl-C"
VO_ROOT=$root exec "$build/loader/loader" -d $trace
