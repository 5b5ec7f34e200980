"""The records flowtally hands the flow-accounting device, byte for byte
against the device's interface (flow_util.start_record, target_record),
and the default cache size from the system service's memory size."""

import pytest

from votest import BOOL, U32, U32A, ok
from flow_util import (
    ACTIVE, CACHE, ENABLED, FLAG8, FLAG_KEYS, INACTIVE, INTERFACES, SAMPLE1, SAMPLE2,
    SAMPLING, start_record, target, target_record,
)


def test_enabling_sends_each_enabled_target_then_the_start_record(flow):
    flow.start()
    v4 = flow.add(target(src4="192.0.2.1", dst4="198.51.100.7", port=9995, version=5,
                         p4=1, p5=2, p6=3, p7=0xFFFFFFFE))
    flow.add(target(dst4="198.51.100.8", disabled=True))
    flow.add(target(dst6="2001:db8::7", src6="2001:db8::1", version=10))
    assert v4 == 1
    assert flow.calls() == []  # nothing while accounting is off

    ok(flow.set({BOOL(ENABLED): True}))
    assert flow.calls() == ["open", "ADD", "ADD", "START"]
    assert flow.dev.calls()[0].flags == 2  # O_RDWR
    assert flow.ioctls() == [
        ("ADD", target_record(src4="192.0.2.1", dst4="198.51.100.7", port=9995, version=5,
                              params=(1, 2, 3, 0xFFFFFFFE))),
        ("ADD", target_record(src6="2001:db8::1", dst6="2001:db8::7", version=10)),
        ("START", start_record(cache=65536)),
    ]
    # [all]: the first 104 bytes stay zero.
    assert flow.ioctls()[-1][1][:104] == bytes(104)


def test_interface_lists_sampling_and_flags_in_the_start_record(flow):
    flow.start()
    ok(flow.set({BOOL(ENABLED): True, U32A(INTERFACES): [0x2000003, 7]}))
    assert flow.ioctls()[-1] == ("START", start_record(65536, interfaces=[0x2000003, 7]))
    rec = flow.ioctls()[-1][1]
    assert rec[0] == 1 and rec[4:8] == b"\1\0\0\0" and rec[8:12] == b"\7\0\0\0"
    assert rec[72:76] == b"\x08\0\0\0"

    # Sampling off: offsets 116 and 120 stay zero whatever 10 and 11 hold.
    ok(flow.set({U32(SAMPLE1): 0x01020304, U32(SAMPLE2): 0x05060708, BOOL(FLAG8): True,
                 U32(CACHE): 4096, U32(ACTIVE): 60, U32(INACTIVE): 5}))
    sampled = dict(interfaces=[0x2000003, 7], active=60, inactive=5, value1=0x01020304,
                   value2=0x05060708, flag8=True)
    assert flow.ioctls()[-1] == ("START", start_record(4096, **sampled))
    assert flow.ioctls()[-1][1][116:124] == bytes(8)
    ok(flow.set({BOOL(SAMPLING): True}))
    assert flow.ioctls()[-1] == ("START", start_record(4096, sampling=True, **sampled))

    # Every device flag at its own byte: six passes, flag i off in pass j
    # when bit j of i is set, tell each flag's byte from every other's.
    for j in range(6):
        off = [k for i, k in enumerate(FLAG_KEYS) if i >> j & 1]
        ok(flow.set({BOOL(k): k not in off for k in FLAG_KEYS}))
        assert flow.ioctls()[-1] == ("START", start_record(4096, sampling=True, off=off, **sampled)), j


def test_more_than_sixteen_listed_interfaces(flow):
    flow.start()
    ids = list(range(101, 121)) + [0x2000001]
    ok(flow.set({BOOL(ENABLED): True, U32A(INTERFACES): ids}))
    name, rec = flow.ioctls()[-1]
    assert name == "START" and len(rec) == 164
    assert rec == start_record(65536, interfaces=ids)
    assert rec[4:8] == b"\x10\0\0\0"
    assert rec[104:108] == (65536).to_bytes(4, "little")  # nothing ran past ids[16]
    assert "interfaces past the first 16 are not passed to the device: [117, 118, 119, 120]" \
        in flow.lines()


@pytest.mark.parametrize("memory, cache", [
    (None, 1 << 29),   # an answer without key 2: M = 0
    (1, 1 << 30),
    (4, 1),
    (1 << 28, 1 << 26),
    ("absent", 1 << 29),   # no program 24 at all
])
def test_default_cache_size_from_the_memory_size(make_flow, memory, cache):
    flow = make_flow(memory=memory)
    flow.start()
    assert flow.get()[U32(CACHE)] == cache
    m = memory if isinstance(memory, int) else 0
    assert "main in: memorySize:%d, default cacheSize:%d" % (m, cache) in flow.lines()
    if flow.system is not None:
        asked = flow.system.records(lambda r: r.to == [2] and r.cmd == 0xFE000D)
        assert len(asked) == 1 and asked[0].outcome == "answered"
    ok(flow.set({BOOL(ENABLED): True}))
    assert flow.ioctls()[-1] == ("START", start_record(cache))

