"""Requests on UDP 161 and raw PDUs of the bus, answered by the test
plug-in's echo (request processing is not part of the agent yet): each
reply leaves from the address its request went to, net-snmp's snmpget
takes the replies, and command 3 wraps a PDU and hands back the reply's."""

import socket

from votest import BOOL, ERR_FAILED, ID_SNMP, RAW, ok, wait_for

ENABLED, PDU = BOOL(1), RAW(20)
SYS_DESCR = "1.3.6.1.2.1.1.1.0"


# ---- a little BER, written and read here
def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(b)]) + b
    return bytes([tag]) + head + content


def integer(v):
    return tlv(2, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big", signed=True))


def oid(text):
    arcs = [int(a) for a in text.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7f]
        a >>= 7
        while a:
            chunk.append(0x80 | (a & 0x7f))
            a >>= 7
        out += bytes(reversed(chunk))
    return tlv(6, bytes(out))


def get_pdu(request_id, *names):
    binds = b"".join(tlv(0x30, oid(n) + b"\x05\x00") for n in names)
    return tlv(0xa0, integer(request_id) + integer(0) + integer(0) + tlv(0x30, binds))


def get_request(request_id, *names, version=1, community=b"public"):
    return tlv(0x30, integer(version) + tlv(4, community) + get_pdu(request_id, *names))


def read_tlv(b, i=0):
    tag, n = b[i], b[i + 1]
    i += 2
    if n & 0x80:
        k = n & 0x7f
        n = int.from_bytes(b[i:i + k], "big")
        i += k
    return tag, b[i:i + n], i + n


def elements(b):
    out, i = [], 0
    while i < len(b):
        tag, content, i = read_tlv(b, i)
        out.append((tag, content))
    return out


def parse_pdu(pdu):
    """(tag, request id, status, index, [(oid bytes, value tag, value)])."""
    tag, content, _ = read_tlv(pdu)
    (_, rid), (_, st), (_, ix), (_, binds) = elements(content)
    vbs = []
    for _, vb in elements(binds):
        (_, name), (vtag, value) = elements(vb)
        vbs.append((name, vtag, value))
    return tag, int.from_bytes(rid, "big"), st[0], ix[0], vbs


def parse_message(data):
    _, content, end = read_tlv(data)
    assert end == len(data)
    (vt, version), (ct, community), (pt, pdu) = elements(content)
    return version[0], community, parse_pdu(tlv(pt, pdu))


def start_echo(agent):
    agent.install_plugin("testplugin", "snmp_testplugin.so")
    agent.start(env={"VO_SNMP_TEST_ECHO": "1"})
    # A second local address (the loader's loopback set-up leaves only
    # 127.0.0.1 itself local).
    agent.ns.ip("addr", "add", "127.0.0.2/32", "dev", "lo")
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")


def ask(agent, addr, data, timeout=3.0):
    """Sends from a socket connected to addr:161 (it takes replies from
    there only) and returns the reply."""
    def run():
        fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_DGRAM)
        try:
            s.connect((addr, 161))
            s.settimeout(timeout)
            s.send(data)
            return s.recv(65536)
        except socket.timeout:
            return None
        finally:
            s.close()
    return agent.ns.call(run)


def test_replies_leave_from_the_address_asked(agent):
    start_echo(agent)
    for n, addr in enumerate(["127.0.0.1", "127.0.0.2", "::1"]):
        rid = 1000 + n
        data = ask(agent, addr, get_request(rid, SYS_DESCR))
        assert data is not None, "no reply from %s" % addr
        version, community, (tag, got, st, ix, vbs) = parse_message(data)
        assert (version, community, tag, got, st, ix) == (1, b"public", 0xa2, rid, 0, 0)
        assert vbs == [(oid(SYS_DESCR)[2:], 4, vbs[0][2])]
        assert vbs[0][2].startswith(b"echo ")
    assert b"::1" in parse_message(ask(agent, "::1", get_request(7, SYS_DESCR)))[2][4][0][2]


def test_snmpget_takes_the_replies(agent):
    start_echo(agent)
    for target in ("127.0.0.2", "udp6:[::1]:161"):
        for version in ("1", "2c"):
            r = agent.run("snmpget", "-v", version, "-c", "public", "-On", "-r", "0", "-t", "3",
                          "-m", "", target, SYS_DESCR)
            assert r.returncode == 0, r.stderr
            assert r.stdout.startswith(".%s = STRING: \"echo " % SYS_DESCR), r.stdout


def test_raw_pdu_of_the_bus(agent):
    start_echo(agent)
    r = ok(agent.client.request([ID_SNMP], 3, {PDU: get_pdu(77, SYS_DESCR, "1.3.6.1.2.1.1.5.0")}))
    tag, rid, st, ix, vbs = parse_pdu(r[PDU])
    assert (tag, rid, st, ix) == (0xa2, 77, 0, 0)
    assert [v for _, _, v in vbs] == [b"echo raw", b"echo raw"]

    for garbage in (b"", b"\x01\x02garbage", b"\xa0\x05\x02\x01"):
        r = agent.client.request([ID_SNMP], 3, {PDU: garbage})
        assert r.is_error and r.error_code == ERR_FAILED, garbage
        assert r.error_text == "wrong SNMP req"


def test_requests_without_modules(agent):
    """Request processing answers over an empty tree: noSuchObject in v2c,
    through UDP and through command 3 alike."""
    agent.start()
    ok(agent.set({ENABLED: True}))
    wait_for(agent.serving_161, what="serving")
    version, community, (tag, rid, st, ix, vbs) = parse_message(
        ask(agent, "127.0.0.1", get_request(5, SYS_DESCR)))
    assert (tag, rid, st, ix) == (0xa2, 5, 0, 0)
    assert vbs == [(oid(SYS_DESCR)[2:], 0x80, b"")]
    r = ok(agent.client.request([ID_SNMP], 3, {PDU: get_pdu(5, SYS_DESCR)}))
    tag, rid, st, ix, vbs = parse_pdu(r[PDU])
    assert (tag, rid, st, vbs[0][1]) == (0xa2, 5, 0, 0x80)
    for garbage in (b"", b"\x01\x02garbage", b"\xa0\x05\x02\x01"):
        r = agent.client.request([ID_SNMP], 3, {PDU: garbage})
        assert r.is_error and r.error_text == "wrong SNMP req", garbage
