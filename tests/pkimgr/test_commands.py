"""The certificate store's commands and hooks (handler 1) over the real
loader: one table of requests and their answers (restricted senders
included), request decoding and trust chains against openssl's view, and
a CA removal that takes what it issued with every file and link."""

import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

from votest import (
    BOOL, CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_SETOBJ, ERR_BAD_VALUE, ERR_DENIED, ERR_FAILED, ERR_MISSING_ARG,
    ERR_NO_OBJECT, ERR_NOT_SUPPORTED, OBJ_ID, OBJ_LIST, OBJ_NAME, RAW, STR, SYS_COMMAND, SYS_POLICY, U32,
    ok, wait_for,
)

import pkisys as p

SEED = 0x5EED5EED
CUR, LEG = p.passphrases(SEED)
RO = "trying to change read only certificate parameter!"


def ski(cert):
    return cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest


def aki(cert):
    try:
        return cert.extensions.get_extension_for_class(x509.AuthorityKeyIdentifier).value.key_identifier
    except x509.ExtensionNotFound:
        return b""


def ids(cert):
    return {RAW(41): ski(cert), RAW(42): aki(cert), STR(38): p.fingerprint(cert)}


def chain_store(pk):
    """1 root CA, 2 sub-CA (caId 1), 3 leaf issued by 2, 4 a certificate
    whose issuer is unknown, 5 a template."""
    root_key, sub_key = p.ec_key(), p.ec_key()
    root = p.make_cert("Cmd Root", key=root_key, ca=True)
    sub = p.make_cert("Cmd Sub", key=sub_key, issuer=root, issuer_key=root_key, ca=True)
    leaf = p.make_cert("leaf.example", issuer=sub, issuer_key=sub_key)
    stray = p.make_cert("stray.example", issuer=p.make_cert("Elsewhere", key=p.ec_key()), issuer_key=p.ec_key())
    recs = {
        1: p.record(1, root, type_=p.TYPE_CA, key=root_key, seed=SEED, passphrase=CUR, name="root",
                    fields=ids(root)),
        2: p.record(2, sub, type_=p.TYPE_CA, key=sub_key, seed=SEED, passphrase=CUR, name="sub",
                    fields={U32(401): 1, **ids(sub)}),
        3: p.record(3, leaf, type_=p.TYPE_ISSUED, trusted=False, key=p.rsa_key(), seed=SEED, passphrase=CUR,
                    name="leaf", fields={U32(401): 2, **ids(leaf)}),
        4: p.record(4, stray, name="stray", fields=ids(stray)),
        5: p.record(5, None, type_=p.TYPE_TEMPLATE, name="tpl", fields={STR(113): "tpl.example"}),
        p.FIX_RECORD: p.fix_record(3),
    }
    pk.write(recs)
    return root, sub, leaf


def test_one_table_of_commands_and_hook_answers(pki):
    pk = pki(seed=SEED)
    chain_store(pk)
    pk.start()
    c = pk.client()
    admin, writer, nobody = 0xFFFFFFFF, 0x80, 0
    # (what, to, command, fields, sender policy, error code or None, text, log line)
    table = [
        ("add a template", CMD_ADDOBJ, {STR(113): "new.example"}, admin, None, None, None),
        ("add the same name", CMD_ADDOBJ, {STR(113): "new.example"}, admin, ERR_FAILED,
         "Name exists, please choose another!", None),
        ("add without a name", CMD_ADDOBJ, {U32(103): 2048}, admin, ERR_BAD_VALUE,
         "At least one field specifying certificate name must be set!", None),
        ("add by a reader", CMD_ADDOBJ, {STR(113): "r.example"}, nobody, ERR_DENIED, "", None),
        ("set key size", CMD_SETOBJ, {U32(OBJ_ID): 4, U32(103): 4096}, admin, ERR_FAILED, RO,
         "trying to change ro subject: "),
        ("set serial", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(120): "01"}, admin, ERR_FAILED, RO, None),
        ("set key type", CMD_SETOBJ, {U32(OBJ_ID): 4, U32(135): 3}, admin, ERR_FAILED, RO, None),
        ("set common name", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(113): "evil.example"}, admin, ERR_FAILED, RO, None),
        ("set empty name", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(OBJ_NAME): ""}, admin, ERR_FAILED, "name must be set!",
         None),
        ("set a taken name", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(OBJ_NAME): "root"}, admin, ERR_FAILED,
         "name must be unique!", None),
        ("set key size 0", CMD_SETOBJ, {U32(OBJ_ID): 4, U32(103): 0}, admin, None, None, None),
        ("set name and trust", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(OBJ_NAME): "renamed", BOOL(12): False}, admin,
         None, None, None),
        ("set by a reader", CMD_SETOBJ, {U32(OBJ_ID): 4, STR(OBJ_NAME): "x"}, nobody, ERR_DENIED, "", None),
        ("set unknown", CMD_SETOBJ, {U32(OBJ_ID): 99, STR(OBJ_NAME): "x"}, admin, ERR_NO_OBJECT, "", None),
        ("remove issued", CMD_REMOVEOBJ, {U32(OBJ_ID): 3}, admin, ERR_DENIED,
         "issued certificate can only be revoked", None),
        ("remove CA by a reader", CMD_REMOVEOBJ, {U32(OBJ_ID): 1}, nobody, ERR_DENIED, "", None),
        ("getpass", 3, {}, admin, None, None, "getpass"),
        ("getpass by a writer", 3, {}, writer, ERR_DENIED, "", None),
        ("command 4", 4, {}, admin, ERR_NOT_SUPPORTED, "", "notimp: 4"),
        ("own CA by a reader", 9, {U32(OBJ_ID): 5}, nobody, ERR_DENIED, "", None),
        ("request by a writer", 2, {STR(113): "x.example"}, writer, ERR_DENIED, "", None),
        ("request files by a reader", 6, {U32(OBJ_ID): 5}, nobody, ERR_DENIED, "", None),
        ("request files of no template", 6, {U32(OBJ_ID): 4}, admin, ERR_NO_OBJECT, "", "generaterequest"),
        ("cancel", 10, {U32(OBJ_ID): 5}, admin, None, None, None),
        ("progress", 11, {U32(OBJ_ID): 5}, admin, None, None, None),
        ("chain of a template", 14, {U32(OBJ_ID): 5}, nobody, ERR_DENIED, "", "get trust chain"),
        ("chain of nothing", 14, {U32(OBJ_ID): 99}, nobody, ERR_NO_OBJECT, "", None),
        ("decode nothing", 13, {}, nobody, ERR_MISSING_ARG, "", None),
    ]
    for what, cmd, fields, policy, code, text, line in table:
        mark = len(pk.log())
        f = dict(fields)
        f[U32(SYS_POLICY)] = policy
        r = c.request(p.STORE, cmd, f, timeout=20)
        if code is None:
            assert not r.is_error, (what, r)
        else:
            assert r.is_error and (r.error_code, r.error_text) == (code, text), (what, r)
        if line:
            pk.wait_log(line, after=mark)
        if what == "getpass":
            assert r.str(16) == CUR
        if what == "progress":
            assert r.str(37) == "done"
    recs = pk.records()
    assert recs[4].str(OBJ_NAME) == "renamed" and recs[4].bool(12) is False
    assert recs[4].u32(103) == 2048 and recs[4].u32(135) == 1
    assert not any(n.endswith(".0") and os.readlink(pk.path("var/cm/hash_sha1/" + n)).endswith("/4")
                   for n in os.listdir(pk.path("var/cm/hash_sha1")))


def test_decode_request_and_trust_chains(pki):
    pk = pki(seed=SEED)
    root, sub, leaf = chain_store(pk)
    pk.start()
    c = pk.client()
    key = p.ec_key()
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "csr.example"),
                                    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "CSR Org"),
                                    x509.NameAttribute(NameOID.COUNTRY_NAME, "DE")]))
           .add_extension(x509.SubjectAlternativeName([x509.DNSName("csr.example")]), critical=False)
           .sign(key, hashes.SHA256()))
    der = csr.public_bytes(serialization.Encoding.DER)
    shown = p.openssl("req", "-inform", "DER", "-noout", "-text", input=der).stdout.decode()
    r = ok(c.request(p.STORE, 13, {RAW(1): der}))
    assert "CN = csr.example" in shown and r.str(113) == "csr.example"
    assert "O = CSR Org" in shown and r.str(111) == "CSR Org"
    assert "C = DE" in shown and r.str(108) == "DE"
    assert "DNS:csr.example" in shown and [a.str(124) for a in r.msgs(132)] == ["csr.example"]
    r = c.request(p.STORE, 13, {RAW(1): der + b"\0"})
    assert r.is_error and (r.error_code, r.error_text) == (ERR_MISSING_ARG, "")

    r = ok(c.request(p.STORE, 14, {U32(OBJ_ID): 3}))
    assert [m.str(113) for m in r.msgs(OBJ_LIST)] == ["Cmd Sub", "Cmd Root"]
    assert [m.raw(11) for m in r.msgs(OBJ_LIST)] == [p.der(sub), p.der(root)]
    assert all(m.raw(15) is None for m in r.msgs(OBJ_LIST))
    assert ok(c.request(p.STORE, 14, {U32(OBJ_ID): 4})).msgs(OBJ_LIST) in (None, [])


def test_removing_a_ca_takes_its_issued_certificates_files_and_links(pki):
    pk = pki(seed=SEED)
    chain_store(pk)
    pk.start()
    c = pk.client()
    pk.ping(c)
    cm = pk.path("var/cm")
    for i in ("1", "2", "3"):
        assert os.path.exists(os.path.join(cm, "cert", i))
        assert os.path.exists(os.path.join(cm, "key", i))
    links_before = os.listdir(os.path.join(cm, "hash_sha1"))
    assert any(os.readlink(os.path.join(cm, "hash_sha1", n)).endswith("/cert/1") for n in links_before)
    # Nothing changed the trust store since the start: the first epoch.
    assert p.read_epoch(pk.sb) == (None, None)
    epoch = (SEED * p.device_constants()["multiplier"]) & 0xFFFFFFFFFFFFFFFF
    pk.subscribe_epoch(c)

    ok(c.request(p.STORE, CMD_REMOVEOBJ, {U32(OBJ_ID): 1}))
    recs = pk.records()
    assert sorted(k for k in recs if k not in (0, p.FIX_RECORD)) == [4, 5]
    for i in ("1", "2", "3"):
        assert not os.path.exists(os.path.join(cm, "cert", i)), i
        assert not os.path.exists(os.path.join(cm, "key", i)), i
    for n in os.listdir(os.path.join(cm, "hash_sha1")):
        t = os.readlink(os.path.join(cm, "hash_sha1", n))
        assert not t.endswith(("/cert/1", "/cert/2", "/cert/3", "/crl/ca_1", "/crl/ca_2")), (n, t)
    wait_for(lambda: p.read_epoch(pk.sb)[0] == epoch + 1, 10, what="the epoch to advance")
    notes = []
    while True:
        m = c.recv(3, lambda m: m.u32(SYS_COMMAND) == p.NOTIFY_TRUST_EPOCH)
        if m is None:
            break
        notes.append(m)
    assert len(notes) == 1 and notes[0].u32(OBJ_ID) == (epoch + 1) & 0xFFFFFFFF
    assert p.read_epoch(pk.sb)[0] == epoch + 1
