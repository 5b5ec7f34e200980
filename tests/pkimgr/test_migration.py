"""The four older stores of earlier versions moved into the certificate
store once, by the real daemon under the real loader: issued certificates,
CAs (with the SCEP server's references to them), SCEP clients and RAs, and
templates; keys protected under the legacy passphrase come out protected
under the current one, and a second start changes nothing."""

import pytest

from votest import BOOL, CMD_GETALL, OBJ_CONTINUE, OBJ_ID, OBJ_LIST, OBJ_NAME, OBJ_VERSION, RAW, STR, \
    STRA, U32, ok

import pkisys as p

SEED = 0x5EED5EED
CUR, LEG = p.passphrases(SEED)
OLD_CA = 2            # the old CA's id: also the next id the new store would hand out


def old_params(cert):
    """The parameter keys of an older record (subject and usage)."""
    cn = cert.subject.rfc4514_string().split("=", 1)[1]
    return {STR(113): cn, U32(123): 0, U32(117): 365}


@pytest.mark.parametrize("owner", p.OWNERS)
def test_older_stores_move_in_once(pki, owner):
    pk = pki(seed=SEED, owner=owner)
    ca_key = p.rsa_key()
    ca = p.make_cert("Old CA", key=ca_key, ca=True)
    a = p.make_cert("host", issuer=ca, issuer_key=ca_key, serial=0x1234)
    b = p.make_cert("host", issuer=ca, issuer_key=ca_key, serial=0x1235)
    ra_ca = p.make_cert("RA CA", key=p.ec_key(), ca=True)
    main = {1: p.record(1, p.make_cert("main.example")),
            # What an RA of the older SCEP store imported as its CA.
            3: p.record(3, ra_ca, type_=p.TYPE_CA, name="ra1_CA", fields={BOOL(31): True}),
            p.FIX_RECORD: p.fix_record(3)}
    pk.write(main)

    def issued(oid, cert, serial):
        m = {RAW(4): p.der(cert), RAW(5): p.protect(p.key_der(p.rsa_key()), SEED, LEG, oid),
             U32(2): 1000, U32(3): 2000, STR(1): "00", U32(31): OLD_CA, U32(34): serial,
             STR(33): "chal1234", STR(OBJ_NAME): "ignored"}
        m.update(old_params(cert))
        return p.Msg(m)
    pk.write({0: p.old_zero(), 1: issued(1, a, 4660), 2: issued(2, b, 4661)}, path="vorn/store/cert/ca_issued")
    old_ca = p.Msg({U32(OBJ_ID): OLD_CA, STR(OBJ_NAME): "Old CA", STR(119): "crl.example",
                    RAW(4): p.der(ca), RAW(5): p.protect(p.key_der(ca_key), SEED, LEG, OLD_CA),
                    U32(6): 17, U32(7): 1234567, U32(2): 10, U32(3): 20, U32(103): 2048, BOOL(24): False})
    old_ca.update(old_params(ca))
    pk.write({0: p.old_zero(), OLD_CA: old_ca}, path="vorn/store/cert/ca")
    pk.write({1: p.Msg({U32(1): OLD_CA, U32(3): OLD_CA, STR(40): "srv"}),
              2: p.Msg({U32(1): 3, STR(40): "other"})}, path="vorn/store/cert/scep_server")
    client = p.record(9, p.make_cert("client.example"), type_=p.TYPE_SCEP, name="client",
                      fields={RAW(15): p.protect(p.key_der(p.rsa_key()), SEED, LEG, 2),
                              RAW(311): p.protect(p.key_der(p.rsa_key()), SEED, LEG, 2),
                              STR(323): "http://scep.example/cgi-bin"})
    del client[U32(OBJ_ID)]
    pk.write({0: p.old_zero(),
              1: p.Msg({BOOL(51): True, U32(OBJ_ID): 0x10000007, STR(OBJ_NAME): "ra1", STR(40): "/scep/ra1"}),
              2: client}, path="vorn/store/cert/scep_client")
    pk.write({0: p.old_zero(), 1: p.Msg({STR(OBJ_NAME): "web", STR(113): "web.example"}),
              2: p.Msg({U32(117): 30})}, path="vorn/store/cert/template")

    pk.start()
    pk.ping()
    log = pk.log()
    lines = [l for l in log.splitlines() if l.startswith("migrating")]
    assert lines == ["migrating ca issuer", "migrating ca", "migrating scep client", "migrating templates"]
    recs = pk.records()
    objs = {i: r for i, r in recs.items() if i not in (0, p.FIX_RECORD)}
    by_type = {}
    for i, r in objs.items():
        by_type.setdefault(r.u32(37), []).append(i)
    # The old CA id names the CA's CRL file and is handed to no object.
    assert OLD_CA not in objs
    [ca_id] = [i for i in by_type[p.TYPE_CA] if objs[i].str(OBJ_NAME) != "ra1_CA"]
    new_ca = objs[ca_id]
    assert new_ca.u32(214) == OLD_CA and new_ca.str(120) == str(OLD_CA)
    assert new_ca.get(STRA(32)) == ["crl.example"]
    assert (new_ca.u32(206), new_ca.u32(207), new_ca.u32(210)) == (17, 1234567, 1000)
    assert (new_ca.u32(6), new_ca.u32(7), new_ca.bool(12)) == (10, 20, False)
    # The RA's CA left; the RA went to the RA map's store under its id.
    assert "ra1_CA" not in [r.str(OBJ_NAME) for r in objs.values()]
    ra = p.read_records(pk.sb, "vorn/store/cert/scep_ra")
    assert ra[0x10000007].str(40) == "/scep/ra1"
    # Issued certificates: distinct names, the CA's new id, keys protected
    # again under their new ids with the current passphrase.
    issued_ids = sorted(by_type[p.TYPE_ISSUED])
    assert [objs[i].str(OBJ_NAME) for i in issued_ids] == ["host", "host_1"]
    for i in issued_ids:
        r = objs[i]
        assert r.u32(401) == ca_id and r.bool(12) is False
        assert p.protect(r.raw(15), SEED, CUR, i) == p.key_der(p.rsa_key())
        p.openssl("pkey", "-in", pk.path("var/cm/key/%x" % i), "-passin", "pass:" + CUR, "-noout")
        assert p.openssl("x509", "-in", pk.path("var/cm/cert/%x" % i), "-noout", "-serial").returncode == 0
    assert [objs[i].str(120) for i in issued_ids] == ["4660", "4661"]
    # The SCEP server's references follow the CA.
    srv = p.read_records(pk.sb, "vorn/store/cert/scep_server")
    assert (srv[1].u32(1), srv[1].u32(3), srv[1].str(40)) == (ca_id, ca_id, "srv")
    assert srv[2].u32(1) == 3
    # The SCEP client: its record kept, both keys re-protected.
    [cl] = by_type[p.TYPE_SCEP]
    assert objs[cl].str(323) == "http://scep.example/cgi-bin" and objs[cl].str(OBJ_NAME) == "client"
    assert p.protect(objs[cl].raw(15), SEED, CUR, cl) == p.key_der(p.rsa_key())
    assert p.protect(objs[cl].raw(311), SEED, CUR, cl) == p.key_der(p.rsa_key())
    # Templates, one named after its prefix and id.
    tpls = sorted(by_type[p.TYPE_TEMPLATE])
    assert [objs[i].str(OBJ_NAME) for i in tpls] == ["web", "tpl_%d" % tpls[1]]
    for path in ("ca_issued", "ca", "scep_client", "template"):
        assert p.read_records(pk.sb, "vorn/store/cert/" + path)[0] == {U32(OBJ_VERSION): 1}, path
    # What the bus shows.
    c = pk.client()
    r = ok(c.request(p.STORE, CMD_GETALL, {}))
    assert sorted(m.u32(OBJ_ID) for m in r.msgs(OBJ_LIST)) == sorted(objs)
    assert r.u32(OBJ_CONTINUE) is None

    # A second start moves nothing and changes nothing.
    before = {i: r for i, r in pk.records().items() if i != 0}
    srv_before = p.read_records(pk.sb, "vorn/store/cert/scep_server")
    at = len(pk.log())
    pk.restart()
    pk.ping()
    assert "migrating" not in pk.log()[at:]
    assert {i: r for i, r in pk.records().items() if i != 0} == before
    assert p.read_records(pk.sb, "vorn/store/cert/scep_server") == srv_before
