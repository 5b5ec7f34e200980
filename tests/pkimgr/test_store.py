"""The certificate store (handler 1) started by the real loader over
fixture stores: the two forms of every kind of object, the files and hash
links that openssl reads, links mended at start, the trust epoch across
restarts, and the fix-ups recorded in the store."""

import datetime
import os

import pytest

from votest import (
    BOOL, CMD_GETALL, CMD_GETOBJ, MSGA, OBJ_CONTINUE, OBJ_DYNAMIC, OBJ_ID, OBJ_LIST, OBJ_NAME,
    OBJ_VERSION, RAW, STR, STRA, U32, ok,
)

import pkisys as p

SEED = 0x5EED5EED
CUR, LEG = p.passphrases(SEED)


def get_all(c):
    out, cont = [], None
    while True:
        f = {} if cont is None else {U32(OBJ_CONTINUE): cont}
        r = ok(c.request(p.STORE, CMD_GETALL, f))
        out += r.msgs(OBJ_LIST) or []
        cont = r.u32(OBJ_CONTINUE)
        if cont is None:
            return {m.u32(OBJ_ID): m for m in out}


def links(pk):
    """{name: target} of the certificate links."""
    d = pk.path("var/cm/hash_sha1")
    return {n: os.readlink(os.path.join(d, n)) for n in sorted(os.listdir(d))
            if len(n) > 9 and n[8] == "." and n[9] != "r"}


# ---------------------------------------------------------------- forms

PARAMS_BUS = {MSGA(132), BOOL(131), U32(OBJ_VERSION), U32(135), U32(123), U32(117), U32(133), RAW(42),
              RAW(41), STR(113), STR(38)}
PARAMS_STORE = PARAMS_BUS | {RAW(15), RAW(11), STRA(28), U32(13), U32(16), U32(103), U32(134)}
BUS = {U32(OBJ_ID), U32(37), STR(OBJ_NAME), U32(103), BOOL(94), STR(9), STR(14)}
VALID = {BOOL(12), U32(6), U32(7)}
RECORD = {U32(OBJ_ID), U32(37), STR(OBJ_NAME), BOOL(31), U32(39)}


def test_each_kind_shows_exactly_its_keys_in_both_forms(pki):
    pk = pki(seed=SEED)
    ec = p.ec_key()
    ca = p.make_cert("Forms CA", key=ec, ca=True)
    now = datetime.datetime.utcnow()
    leaf = p.make_cert("leaf.example")
    old = p.make_cert("old.example", not_before=now - datetime.timedelta(days=10),
                      not_after=now - datetime.timedelta(days=1))
    short = {STR(38): "ab" * 20}   # a 40-character fingerprint: every record is written again
    recs = {
        1: p.record(1, None, type_=p.TYPE_TEMPLATE, name="tpl", fields={STR(113): "tpl.example", **short}),
        2: p.record(2, leaf, fields=short),
        3: p.record(3, ca, type_=p.TYPE_CA, key=ec, seed=SEED, passphrase=CUR,
                    fields={STRA(32): ["crl.example"], **short}),
        4: p.record(4, leaf, type_=p.TYPE_ISSUED, trusted=False, key=p.rsa_key(), seed=SEED,
                    passphrase=CUR, fields={U32(401): 3, U32(402): 1700000000, **short}),
        5: p.record(5, old, fields=short),
        p.FIX_RECORD: p.fix_record(3),
    }
    pk.write(recs)
    pk.start()
    c = pk.client()
    objs = get_all(c)
    assert sorted(objs) == [1, 2, 3, 4, 5]
    bus = {
        1: PARAMS_BUS | BUS,
        2: PARAMS_BUS | BUS | VALID | {U32(97), U32(91)},
        3: PARAMS_BUS | BUS | VALID | {U32(97), U32(91), BOOL(92), BOOL(211), STR(119), BOOL(251)},
        4: PARAMS_BUS | BUS | VALID | {U32(91), BOOL(92), U32(401), U32(402), BOOL(53), BOOL(OBJ_DYNAMIC),
                                       BOOL(95)},
        5: PARAMS_BUS | BUS | VALID | {U32(91), BOOL(96), BOOL(OBJ_DYNAMIC)},
    }
    for i, want in bus.items():
        assert set(objs[i]) == want, (i, sorted(set(objs[i]) ^ want))
    assert RAW(15) not in ok(c.request(p.STORE, CMD_GETOBJ, {U32(OBJ_ID): 3, U32(0xFE000C): 0x10005}))
    # Key 103: the curve of an EC key, else the key size.
    assert objs[3].u32(103) == 415 and objs[2].u32(103) == 2048
    assert objs[3].str(119) == "crl.example" and objs[3].bool(94) is True and objs[2].bool(94) is False
    assert objs[4].bool(53) and objs[4].bool(95) is False and objs[5].bool(96)
    assert (objs[2].str(9), objs[2].str(14)) == ("/var/cm/cert/2", "/var/cm/key/2")

    stored = pk.records()
    record = {   # (the template's record has no certificate to rewrite it for)
        2: PARAMS_STORE | RECORD | VALID,
        3: PARAMS_STORE | RECORD | VALID | {BOOL(211), U32(207), U32(206), U32(210), STRA(32)},
        4: PARAMS_STORE | RECORD | VALID | {U32(401), U32(402)},
        5: PARAMS_STORE | RECORD | VALID,
    }
    for i, want in record.items():
        assert set(stored[i]) == want, (i, sorted(set(stored[i]) ^ want))
        assert len(stored[i].str(38)) == 64


def test_unnamed_template_gets_its_prefix_and_id(pki):
    pk = pki()
    recs = {i: p.record(i, None, type_=p.TYPE_TEMPLATE, name="t%d" % i) for i in range(1, 17)}
    recs[p.FIX_RECORD] = p.fix_record(3)
    pk.write(recs)
    pk.write({0: p.old_zero(), 1: p.Msg({U32(117): 30})}, path="vorn/store/cert/template")
    pk.start()
    o = ok(pk.client().request(p.STORE, CMD_GETOBJ, {U32(OBJ_ID): 17}))
    assert o.str(OBJ_NAME) == "tpl_17" and o.u32(37) == p.TYPE_TEMPLATE and o.u32(117) == 30
    # A template's record as the daemon writes it: no validity, no trust.
    want = (PARAMS_STORE - {STR(113), STR(38)}) | RECORD
    assert set(pk.records()[17]) == want, sorted(set(pk.records()[17]) ^ want)


# ---------------------------------------------------------------- files and links

@pytest.mark.parametrize("owner", p.OWNERS)
def test_openssl_reads_the_files_and_finds_certificates_through_the_links(pki, tmp_path, owner):
    pk = pki(seed=SEED, owner=owner)
    ca_key = p.rsa_key()
    ca = p.make_cert("Links CA", key=ca_key, ca=True)
    alike = [p.make_cert("same.example", key=p.ec_key()) for _ in range(3)]
    recs = {1: p.record(1, ca, type_=p.TYPE_CA, key=ca_key, seed=SEED, passphrase=CUR)}
    for i, cert in enumerate(alike, start=2):
        recs[i] = p.record(i, cert)
    recs[p.FIX_RECORD] = p.fix_record(3)
    pk.write(recs)
    pk.start()
    pk.ping()
    ca_h = "%08x" % p.subject_hash(ca)
    same_h = "%08x" % p.subject_hash(alike[0])
    # The Part's three links of one hash, and the CA's.
    assert links(pk) == {ca_h + ".0": pk.path("var/cm/cert/1"),
                         same_h + ".0": pk.path("var/cm/cert/2"),
                         same_h + ".1": pk.path("var/cm/cert/3"),
                         same_h + ".2": pk.path("var/cm/cert/4")}
    for name, target in links(pk).items():
        h = p.openssl("x509", "-in", target, "-noout", "-subject_hash").stdout.decode().strip()
        assert name.startswith(h + ".")
    # The key file opens with the current passphrase and holds the CA's key.
    key = p.openssl("pkey", "-in", pk.path("var/cm/key/1"), "-passin", "pass:" + CUR, "-pubout").stdout
    assert key == p.openssl("x509", "-in", pk.path("var/cm/cert/1"), "-noout", "-pubkey").stdout
    assert p.openssl("pkey", "-in", pk.path("var/cm/key/1"), "-passin", "pass:wrong", "-noout",
                     check=False).returncode != 0
    assert "DEK-Info: DES-EDE3-CBC" in open(pk.path("var/cm/key/1")).read()
    # A certificate the CA issued verifies through the link folder.
    issued = p.make_cert("issued.example", key=p.ec_key(), issuer=ca, issuer_key=ca_key)
    f = tmp_path / "issued.pem"
    f.write_bytes(p.pem(issued))
    r = p.openssl("verify", "-CApath", pk.path("var/cm/hash_sha1"), str(f))
    assert r.stdout.decode().strip().endswith(": OK")
    # ...and not without the CA's link.
    os.unlink(pk.path("var/cm/hash_sha1/" + ca_h + ".0"))
    assert p.openssl("verify", "-CApath", pk.path("var/cm/hash_sha1"), str(f), check=False).returncode != 0


def test_stale_foreign_missing_and_gapped_links_load_dense_and_correct(pki):
    pk = pki()
    # Trust anchors of one subject (openssl takes a self-signed one from the
    # folder only when it is a CA).
    certs = {i: p.make_cert("same.example", key=p.ec_key(), ca=True) for i in range(1, 6)}
    other = p.make_cert("other.example", key=p.ec_key(), ca=True)
    recs = {i: p.record(i, c) for i, c in certs.items()}
    recs[6] = p.record(6, other)
    recs[p.FIX_RECORD] = p.fix_record(3)
    pk.write(recs)
    pk.start()
    pk.ping()
    h = "%08x" % p.subject_hash(certs[1])
    pk.stop()
    hd = pk.path("var/cm/hash_sha1/")
    for n in os.listdir(hd):
        os.unlink(hd + n)
    # 1: its link 2 right; 2: link 0 foreign (6's file); 3: link 1 stale;
    # 4: number 7 with its link missing (a gap); 5: "../x" as its older
    # link name; and a link nobody holds.
    os.symlink(pk.path("var/cm/cert/1"), hd + h + ".2")
    os.symlink(pk.path("var/cm/cert/6"), hd + h + ".0")
    os.symlink(pk.path("var/cm/cert/gone"), hd + h + ".1")
    os.symlink(pk.path("var/cm/cert/2"), hd + h + ".9")
    with open(pk.path("var/cm/x"), "w") as fh:
        fh.write("keep")
    fix = {1: 2, 2: 0, 3: 1, 4: 7}
    recs = pk.records()
    for i, n in fix.items():
        recs[i][U32(39)] = n
    recs[5][U32(39)] = 0xFFFFFFFF
    recs[5][STR(8)] = "../x"
    pk.write({i: recs[i] for i in range(1, 6)})
    pk.start()
    pk.ping()
    got = links(pk)
    same = sorted(n for n in got if n.startswith(h))
    assert same == [h + ".%d" % n for n in range(5)]
    assert sorted(got[n] for n in same) == sorted(pk.path("var/cm/cert/%d" % i) for i in range(1, 6))
    assert got[h + ".2"] == pk.path("var/cm/cert/1")   # the right one kept its number
    stored = pk.records()
    for i in range(1, 6):
        assert got[h + ".%d" % stored[i].u32(39)] == pk.path("var/cm/cert/%d" % i), i
    assert open(pk.path("var/cm/x")).read() == "keep"
    for i in range(1, 6):
        r = p.openssl("verify", "-CApath", pk.path("var/cm/hash_sha1"), pk.path("var/cm/cert/%d" % i),
                      check=False)
        assert r.returncode == 0, (i, r.stdout, r.stderr)
    # Loaded once more: nothing moves.
    pk.restart()
    pk.ping()
    assert links(pk) == got
    assert {i: r for i, r in pk.records().items() if i != 0} == \
        {i: r for i, r in stored.items() if i != 0}


# ---------------------------------------------------------------- epoch

def epoch_note(c, timeout=10.0):
    m = c.recv(timeout, lambda m: m.cmd == p.NOTIFY_TRUST_EPOCH)
    assert m is not None, "no NOTIFY_TRUST_EPOCH"
    return m.u32(OBJ_ID)


@pytest.mark.parametrize("owner", p.OWNERS)
def test_trust_epoch_agrees_everywhere_and_goes_on_upwards_across_restarts(pki, owner):
    pk = pki(seed=SEED, owner=owner)
    pk.write({1: p.record(1, p.make_cert("epoch.example"))})   # no fix record: the fixes run
    pk.start()
    c = pk.client()
    pk.subscribe_epoch(c)          # starts the daemon
    first = epoch_note(c)
    f, r = p.read_epoch(pk.sb)
    assert f == r and first == f & 0xFFFFFFFF
    assert f == SEED * p.device_constants()["multiplier"] + 1
    assert pk.log().count("trust store updated\n") == 1
    c.expect_nothing(1.5, lambda m: m.cmd == p.NOTIFY_TRUST_EPOCH)

    # A restart that changes the trust store goes on from there.
    p.remove_record(pk.sb, p.CERT_STORE, p.FIX_RECORD)
    pk.restart()
    c = pk.client()
    pk.subscribe_epoch(c)
    second = epoch_note(c)
    f2, r2 = p.read_epoch(pk.sb)
    assert f2 == r2 == f + 1 and second == f2 & 0xFFFFFFFF
    # After a reboot (no /ram/cert_epoch) the store's record carries it on.
    os.unlink(pk.path(p.EPOCH_FILE))
    p.remove_record(pk.sb, p.CERT_STORE, p.FIX_RECORD)
    pk.restart()
    c = pk.client()
    pk.subscribe_epoch(c)
    epoch_note(c)
    assert p.read_epoch(pk.sb) == (f + 2, f + 2)


# ---------------------------------------------------------------- loading

@pytest.mark.parametrize("bits,lines,hash_fix", [
    (None, [], True),
    (1, ["fix: crl"], False),
    (2, ["fix: namehash algo sha1"], False),
    (3, [], False),
])
def test_fix_record_selects_the_fixes(pki, bits, lines, hash_fix):
    pk = pki()
    recs = {1: p.record(1, p.make_cert("fix.example"))}
    if bits is not None:
        recs[p.FIX_RECORD] = p.fix_record(bits)
    pk.write(recs)
    pk.start()
    pk.ping()
    log = pk.log()
    assert [l for l in log.splitlines() if l.startswith("fix: ")] == lines
    assert ("updating cert name hashes" in log) == hash_fix
    assert ("getCRLDistributionPoints 1" in log)   # the link made, or the CRL fix
    assert pk.records()[p.FIX_RECORD].u32(0) == 3
    assert log.startswith("reading store\n")


def test_records_with_old_fingerprints_missing_files_and_a_bad_der_load(pki):
    pk = pki(seed=SEED)
    good = p.make_cert("good.example")
    bad = p.record(2, p.make_cert("bad.example"))
    bad[RAW(11)] = b"\x30\x82\x01"
    pk.write({1: p.record(1, good, key=p.rsa_key(), seed=SEED, passphrase=CUR, fields={STR(38): "cd" * 20}),
              2: bad, p.FIX_RECORD: p.fix_record(3)})
    pk.start()
    c = pk.client()
    objs = get_all(c)
    assert sorted(objs) == [1, 2]                 # the bad one is loaded all the same
    assert pk.records()[1].str(38) == p.fingerprint(good)
    assert os.path.getsize(pk.path("var/cm/cert/1")) > 0 and os.path.getsize(pk.path("var/cm/key/1")) > 0
    assert not os.path.exists(pk.path("var/cm/cert/2"))
    assert "der2cert failed" in pk.log()
    # Files that went away come back at the next start.
    pk.stop()
    os.unlink(pk.path("var/cm/cert/1"))
    open(pk.path("var/cm/key/1"), "w").close()
    pk.start()
    pk.ping()
    assert os.path.getsize(pk.path("var/cm/cert/1")) > 0
    assert "caching key for 1: ok" in pk.log()
    p.openssl("pkey", "-in", pk.path("var/cm/key/1"), "-passin", "pass:" + CUR, "-noout")
