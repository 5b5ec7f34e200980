#!/bin/sh
# Routing speed of the loader beside a bare relay (see loader_bench.cc).
#
#   bench/run_loader_bench.sh [BUILD_DIR] [loader_bench options]
#
# BUILD_DIR defaults to build (a release build: make build).  Starts
# `loader -d` in a sandbox root of its own, and beside it dbus-daemon and
# dbus-broker on sockets of their own (on the loader's core, with a
# configuration of the sandbox), runs loader_bench, and stops them all
# again.  Run as root: the "stamping user" setting connects as another user
# (the sandbox's socket is opened to it), and dbus-broker's launcher gets a
# private mount of /run/systemd (see dbus_broker_launch.py).  DBUS=0 leaves
# the D-Bus rows out (so does a bus that is not installed).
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
# messages, and the loader's resident memory with 1000 idle clients; the
# rows dbus-daemon and dbus-broker carry the same two clients' traffic as
# D-Bus method calls and returns.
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
dpid=
bpid=
spinners=
broker=
stop_buses() {
    # The broker first, so that its launcher is there to reap it.
    if [ -n "$broker" ]; then
        kill "$broker" 2>/dev/null || true
        i=0
        while [ $i -lt 100 ] && kill -0 "$broker" 2>/dev/null &&
            ! grep -q '^State:.*zombie' "/proc/$broker/status" 2>/dev/null; do
            i=$((i + 1))
            sleep 0.02
        done
        broker=
    fi
    for p in $dpid $bpid; do kill "$p" 2>/dev/null || true; done
    for p in $dpid $bpid; do wait "$p" 2>/dev/null || true; done
    dpid=
    bpid=
}
cleanup() {
    [ -n "$lpid" ] && kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null
    stop_buses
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

# One configuration for both buses, open to every local user.
cat >"$root/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$root/dbus-daemon.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">50000</limit>
  <limit name="reply_timeout">300000</limit>
</busconfig>
EOF
have_dbus=0
if [ "${DBUS:-1}" != 0 ]; then
    if command -v dbus-daemon >/dev/null && command -v dbus-broker-launch >/dev/null; then
        have_dbus=1
    else
        echo "dbus-daemon or dbus-broker is not installed: no D-Bus rows" >&2
    fi
fi

# wait_socket PATH WHAT LOG: waits for a listening socket to appear; exits
# with LOG when it does not.
wait_socket() {
    i=0
    while [ ! -S "$1" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "$2 did not start:" >&2; cat "$3" >&2; exit 1; }
        sleep 0.05
    done
}

# start_buses CORE: dbus-daemon and dbus-broker on that core; sets bus_opts
# to loader_bench's -D and -B options.  The broker's launcher wants a user
# bus to watch for activations: it gets the dbus-daemon (it only idles on it).
start_buses() {
    bus_opts=
    [ "$have_dbus" = 1 ] || return 0
    rm -f "$root/dbus-daemon.sock" "$root/dbus-broker.sock"
    taskset -c "$1" dbus-daemon --config-file="$root/dbus.conf" --nofork >"$root/dbus-daemon.out" 2>&1 &
    dpid=$!
    wait_socket "$root/dbus-daemon.sock" dbus-daemon "$root/dbus-daemon.out"
    DBUS_SESSION_BUS_ADDRESS=unix:path=$root/dbus-daemon.sock taskset -c "$1" \
        unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /run/systemd && exec /usr/bin/python3 "$@"' sh \
        "$here/bench/dbus_broker_launch.py" "$root/dbus-broker.sock" "$root/dbus.conf" "$root/dbus-broker.log" \
        >"$root/dbus-broker.out" 2>&1 &
    bpid=$!
    i=0
    while [ -z "$broker" ]; do
        i=$((i + 1))
        [ $i -gt 200 ] && { echo "dbus-broker did not start:" >&2; cat "$root/dbus-broker.out" >&2; exit 1; }
        sleep 0.05
        broker=$(pgrep -P "$bpid" -x dbus-broker || true)
    done
    bus_opts="-D $root/dbus-daemon.sock:$dpid -B $root/dbus-broker.sock:$broker"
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
    wait_socket "$root/ram/vornsock" loader "$root/loader.out"
    chmod 666 "$root/ram/vornsock"
    start_buses "$cl"
    # shellcheck disable=SC2086
    "$bench" -c "$ca,$cb,$cl" -P "$lpid" $bus_opts "$@" "$root/ram/vornsock" | tee "$root/out.$placement"
    kill "$lpid" 2>/dev/null && wait "$lpid" 2>/dev/null || true
    lpid=
    stop_buses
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
        # A row: its name in 22 columns, then rate, ratio, rate, ratio, CPU s.
        grep -E '^(bare relay|loader (fast path|stamping)|dbus-daemon|dbus-broker)' "$root/out.$p" |
            while IFS= read -r line; do
                name=$(printf '%s' "$line" | cut -c1-22 | sed 's/ *$//')
                # shellcheck disable=SC2046
                set -- $(printf '%s' "$line" | cut -c23-)
                printf '%-22s %-7s %14s %12s %8s\n' "$name" "$p" "$2" "$4" "$5"
            done
    done
    ;;
*) echo "CORES must be one, spread or both" >&2; exit 2 ;;
esac
