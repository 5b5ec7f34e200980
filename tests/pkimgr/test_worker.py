"""Keys, requests and request files made through the real loader by the
key-generation worker instances (program 75, "pkimgr-worker"), checked
with the openssl command line: command 2 (DER blobs), command 6 (the
user's files), the worker's own commands, worker errors and a missing
worker, jobs side by side in several instances."""

import os
import stat
import tempfile

from votest import (
    CMD_ADDOBJ, CMD_REMOVEOBJ, CMD_SETOBJ, ERR_BUSY, ERR_FAILED, ERR_UNREACHABLE, MSGA, OBJ_DONE, OBJ_ID, RAW, STR, U32, ok,
)

import pkisys as p

GENERATE, FILES, PROGRESS = 2, 6, 11


def run_openssl(args, data=None):
    """openssl with the blob in a file (the last argument names it)."""
    with tempfile.NamedTemporaryFile(suffix=".der") as f:
        if data is not None:
            f.write(data)
            f.flush()
        return p.openssl(*[a if a != "{}" else f.name for a in args], check=False)


def template(c, cn, fields=None):
    m = {STR(113): cn}
    m.update(fields or {})
    return ok(c.request(p.STORE, CMD_ADDOBJ, m)).u32(OBJ_ID)


def files(tid, key="k.pem", req="r.pem", passphrase=None, extra=None):
    m = {U32(OBJ_ID): tid, STR(101): key, STR(106): req}
    if passphrase is not None:
        m[STR(104)] = passphrase
    m.update(extra or {})
    return m


def both_answers(c, fields, timeout=60):
    rid = c.post(p.STORE, FILES, fields)
    first = c.wait_reply(rid, 10)
    assert first is not None
    if first.is_error:
        return first, None
    return first, c.wait_reply(rid, timeout)


def progress(c, tid):
    return c.request(p.STORE, PROGRESS, {U32(OBJ_ID): tid})


def user_file(pk, name):
    return pk.path(os.path.join(p.USER_ROOT, name))


def worker_pids(pk):
    out = []
    for pid in pk.sb.child_pids():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if b"pkimgr-worker" in f.read().split(b"\0")[0]:
                    out.append(pid)
        except OSError:
            pass
    return out


def test_generate_answers_a_key_and_a_request_openssl_accepts(pki):
    pk = pki(worker=True)
    pk.start()
    c = pk.client()
    alt = [{U32(127): 2, STR(124): "gen.example"}, {U32(127): 1, U32(125): 0x0A000001}]
    r = ok(c.request(p.STORE, GENERATE, {STR(113): "gen.example", STR(111): "Worker Org", U32(103): 2048,
                                          U32(123): 0x5 | 0x80000000, MSGA(132): alt}, timeout=60))
    assert run_openssl(["pkey", "-inform", "DER", "-in", "{}", "-noout"], r.raw(15)).returncode == 0
    v = run_openssl(["req", "-inform", "DER", "-in", "{}", "-verify", "-noout", "-text"], r.raw(11))
    out = v.stdout.decode() + v.stderr.decode()
    assert v.returncode == 0 and "verify OK" in out, out
    assert "CN = gen.example" in out and "O = Worker Org" in out
    assert "DNS:gen.example, IP Address:10.0.0.1" in out
    assert "Digital Signature, Key Encipherment" in out
    assert "TLS Web Server Authentication" in out
    assert "RSA Public-Key: (2048 bit)" in out or "Public-Key: (2048 bit)" in out

    # EC: a named curve.
    r = ok(c.request(p.STORE, GENERATE, {STR(113): "ec.example", U32(103): 715}, timeout=60))
    t = run_openssl(["ec", "-inform", "DER", "-in", "{}", "-noout", "-text"], r.raw(15))
    assert "ASN1 OID: secp384r1" in t.stdout.decode() + t.stderr.decode()
    # No curve 512: the worker's refusal comes through.
    r = c.request(p.STORE, GENERATE, {STR(113): "x.example", U32(103): 512}, timeout=60)
    assert r.is_error and r.error_text == "failed to generate private key"
    # A size no worker should spend hours on is refused at once.
    r = c.request(p.STORE, GENERATE, {STR(113): "x.example", U32(103): 1000000}, timeout=10)
    assert r.is_error and r.error_text == "key-size is limited to 8192 bits"


def test_worker_commands(pki):
    pk = pki(worker=True)
    pk.start()
    c = pk.client()
    key = p.key_der(p.ec_key())
    assert ok(c.request([p.WORKER, 8], 1, {RAW(202): key}, timeout=20)).get(RAW(202)) is None
    r = c.request([p.WORKER, 8], 1, {RAW(202): os.urandom(len(key))}, timeout=20)
    assert r.is_error and r.error_text == "bad key provided"
    r = ok(c.request([p.WORKER, 8], 2, {U32(103): 415}, timeout=20))
    assert run_openssl(["ec", "-inform", "DER", "-in", "{}", "-noout"], r.raw(202)).returncode == 0


def test_request_files_encrypted_or_clear_with_both_answers(pki):
    pk = pki(worker=True)
    pk.start()
    c = pk.client()
    tid = template(c, "files.example", {U32(103): 415, U32(123): 0x1})
    os.makedirs(user_file(pk, "out"))
    for pw, key in (("a passphrase", "enc.key"), (None, "clear.key")):
        mark = len(pk.log())
        first, second = both_answers(c, files(tid, "out/" + key, "out/req.pem", pw))
        assert first.u32(OBJ_ID) == tid and not first.is_error
        assert second is not None and not second.is_error, second
        pk.wait_log("certificate request file out/req.pem and private key file out/%s created" % key,
                    after=mark)
        kf = user_file(pk, "out/" + key)
        assert stat.S_IMODE(os.stat(kf).st_mode) == 0o600
        with open(kf) as f:
            text = f.read()
        assert ("DEK-Info: DES-EDE3-CBC" in text) == (pw is not None), text
        opened = p.openssl("pkey", "-in", kf, "-passin", "pass:" + (pw or ""), "-pubout")
        req = p.openssl("req", "-in", user_file(pk, "out/req.pem"), "-verify", "-noout", "-pubkey")
        assert opened.stdout == req.stdout
        if pw:
            assert p.openssl("pkey", "-in", kf, "-passin", "pass:wrong", "-noout", check=False).returncode != 0
    assert progress(c, tid).str(37) == "done"

    # Names that leave the user's folder, also by a link, or hold a NUL.
    os.symlink(pk.path("var/cm"), user_file(pk, "escape"))
    for k, rq in (("../x", "r.pem"), ("k.pem", "escape/r.pem"), ("k\0.pem", "r.pem")):
        r = c.request(p.STORE, FILES, files(tid, k, rq))
        assert r.is_error and (r.error_code, r.error_text) == (ERR_FAILED, "bad file name"), (k, rq)
    assert not os.listdir(pk.path("var/cm/key"))


def test_progress_busy_template_and_a_worker_error_once(pki):
    pk = pki(worker=True)
    pk.start()
    c = pk.client()
    tid = template(c, "busy.example", {U32(103): 8192})
    rid = c.post(p.STORE, FILES, files(tid))
    assert ok(c.wait_reply(rid, 10)).u32(OBJ_ID) == tid
    # A fresh process: the wheel starts at its first position.
    wheel = [progress(c, tid) for _ in range(5)]
    assert [w.str(37) for w in wheel] == ["|", "/", "-", "\\", "|"]
    assert all(w.bool(OBJ_DONE) is False for w in wheel)
    r = c.request(p.STORE, FILES, files(tid, "k2.pem", "r2.pem"))
    assert r.is_error and (r.error_code, r.error_text) == (ERR_BUSY, "")
    r = c.request(p.STORE, 10, {U32(OBJ_ID): tid})
    assert r.is_error and r.error_text == "Process is uninterruptible, it will finish in background"
    for cmd, f in ((CMD_SETOBJ, {U32(OBJ_ID): tid, STR(113): "other.example"}), (CMD_REMOVEOBJ, {U32(OBJ_ID): tid})):
        r = c.request(p.STORE, cmd, f)
        assert r.is_error and (r.error_code, r.error_text) == (ERR_FAILED, "Template being used!")

    # A job the worker refuses (no curve 512) frees its template; progress
    # tells the error once.
    other = template(c, "err.example")
    first, second = both_answers(c, files(other, "e.key", "e.pem", extra={U32(103): 512}))
    assert first.u32(OBJ_ID) == other
    assert second.is_error and second.error_text == "failed to generate private key"
    r = progress(c, other)
    assert r.is_error and r.error_text == "failed to generate private key"
    assert progress(c, other).str(37) == "done"
    assert not os.path.exists(user_file(pk, "e.pem"))


def test_a_missing_worker_is_passed_on_and_frees_the_template(pki):
    pk = pki(worker=False)   # no program 75 described
    pk.start()
    c = pk.client()
    tid = template(c, "lonely.example")
    first, second = both_answers(c, files(tid), timeout=20)
    assert first.u32(OBJ_ID) == tid
    assert second.is_error and second.error_code == ERR_UNREACHABLE, second
    r = progress(c, tid)
    assert r.is_error and r.error_code == ERR_UNREACHABLE
    assert progress(c, tid).str(37) == "done"
    r = c.request(p.STORE, GENERATE, {STR(113): "x.example", U32(103): 415}, timeout=20)
    assert r.is_error and r.error_code == ERR_UNREACHABLE


def test_jobs_side_by_side_each_on_its_own_template_and_instance(pki):
    pk = pki(worker=True)
    pk.sb.set_cpus("0-3")
    pk.start()
    c = pk.client()
    # Two templates at once: each job writes its own subject to its own
    # files and frees only its own template.
    a = template(c, "a.example", {U32(103): 2048})
    b = template(c, "b.example", {U32(103): 415})
    ra = c.post(p.STORE, FILES, files(a, "a.key", "a.pem"))
    rb = c.post(p.STORE, FILES, files(b, "b.key", "b.pem"))
    for rid in (ra, rb):
        assert not ok(c.wait_reply(rid, 10)).is_error
    for rid in (ra, rb):
        r = c.wait_reply(rid, 60)
        assert r is not None and not r.is_error, r
    for t, name in ((a, "a"), (b, "b")):
        assert progress(c, t).str(37) == "done"
        subj = p.openssl("req", "-in", user_file(pk, name + ".pem"), "-noout", "-subject").stdout.decode()
        assert "CN = %s.example" % name in subj, subj

    # Four requests in flight: four instances serve them.
    before = set(worker_pids(pk))
    rids = [c.post(p.STORE, GENERATE, {STR(113): "w%d.example" % i, U32(103): 3072}) for i in range(4)]
    for rid in rids:
        r = c.wait_reply(rid, 120)
        assert r is not None and not r.is_error, r
    pids = set(worker_pids(pk))
    assert len(pids) == 4, (before, pids)
