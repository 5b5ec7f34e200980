"""The loader's log under attack: lines that outside input repeats at any
rate come a few per second with one summary line of the rest, and a log
output nobody reads never holds up routing."""

import os
import re
import time

from votest import ID_MULTICAST, Msg, RAW, STR, SYS_FROM, SYS_TO, TP_ECHO, U32, U32A


def test_lines_about_dropped_frames_are_limited(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    sb.start()
    a = sb.client()
    at = sb.mark()
    # multicasts to absent ids: every group gives "could not find
    # destination N" and more; ids differ, the kind of line does not
    groups = []
    for i in range(1000):
        groups += [1, 20000 + i]
    sent = 0
    end = time.time() + 2.5
    while time.time() < end:
        a.message([ID_MULTICAST] + groups)
        sent += 1000
    r = a.request([40, 1], TP_ECHO, {STR(1): "still here"})
    assert not r.is_error
    time.sleep(1.5)  # the last window's summary
    log = sb.log()[at:]
    lines = log.count("could not find destination ")
    print("%d copies to absent ids, %d bytes of log, %d lines naming one" % (sent, len(log), lines))
    assert len(log) < 64 * 1024, "%d bytes of log for %d dropped copies" % (len(log), sent)
    summaries = re.findall(r"last line repeated (\d+) times in 1 s: could not find destination \d+", log)
    assert summaries, log[-2000:]
    # nothing is lost from the count: shown plus summarised is every line
    shown = len(re.findall(r"^could not find destination \d+$", log, re.M))
    assert shown + sum(int(n) for n in summaries) == sent


def test_a_log_nobody_reads_does_not_stop_routing(sandbox):
    sb = sandbox
    sb.program(40, "echo_a")
    fifo = os.path.join(sb.root, "console")
    os.mkfifo(fifo)
    # the console: opened, never read (its pipe fills after 64 KB)
    console = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        sb.start(args=("-d", "-t", "/unused.trace"),
                 prefix=("sh", "-c", 'exec "$@" >"%s" 2>&1' % fifo, "sh"))
        a = sb.client()
        blob = b"t" * 2000
        start = time.time()
        for i in range(1500):
            r = a.request([40, 1], TP_ECHO, {RAW(9): blob}, timeout=10)
            assert not r.is_error, r
        took = time.time() - start
        print("1500 traced round trips with the console stalled: %.1f s" % took)
        assert sb.alive()
    finally:
        os.close(console)
