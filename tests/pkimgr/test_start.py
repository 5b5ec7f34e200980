"""pkimgr started by the real loader: the listing of /var/cm, the worker
mode, the device seed and its file, the settings holder (handler 13), what
a whole run writes, and a run as the sandbox's unprivileged owner."""

import base64
import os
import stat

import pytest

from votest import (
    BOOL, CMD_GET, CMD_OBJ_CHANGED, CMD_SET, CMD_SUBSCRIBE, CMD_UNDO, ERR_DENIED, ERR_NOT_SUPPORTED,
    ID_LOADER, LCMD_CHANGE_ID, LCMD_SET_PEER_POLICY, LKEY_NEWID, LKEY_PEER, LKEY_POLICY,
    SYS_COMMAND, SYS_SUBSCRIBE_CMD, U32, U32A, ok, wait_for,
)

import pkisys as p

SEED = 0x5EED5EED


def seed_file(pk):
    with open(pk.path("var/cm/seed"), "rb") as f:
        return f.read()


def cmd_gets(pk):
    return pk.devinfo.records(lambda r: r.cmd == CMD_GET)


def one_certificate_store(pk, seed=SEED):
    """A trusted certificate with its key (id 1), fix record 3."""
    cert = p.make_cert("listed.example")
    cur, _ = p.passphrases(seed)
    pk.write({1: p.record(1, cert, key=p.rsa_key(), seed=seed, passphrase=cur),
              p.FIX_RECORD: p.fix_record(3)})
    return cert


# ---------------------------------------------------------------- listing

def test_listing_is_sorted_with_link_targets_and_sizes(pki):
    pk = pki()
    # An empty root: nothing, status 0, nothing made.
    r = pk.listing("--dump-store")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert not os.path.exists(pk.path("var/cm"))
    cert = one_certificate_store(pk)
    pk.start()
    pk.ping()
    h = "%08x" % p.subject_hash(cert)
    os.symlink("/nowhere/at/all", pk.path("var/cm/hash_sha1/deadbeef.r0"))
    os.symlink(pk.path("var/cm/cert/1"), pk.path("var/cm/elsewhere"))
    size = lambda rel: os.stat(pk.path("var/cm/" + rel)).st_size  # noqa: E731
    want = ("cert/1 - %d\n" % size("cert/1") +
            "elsewhere - %d\n" % size("cert/1") +
            "hash_sha1/%s.0 -> /var/cm/cert/1 - %d\n" % (h, size("cert/1")) +
            "hash_sha1/deadbeef.r0 - 0\n" +
            "key/1 - %d\n" % size("key/1") +
            "seed - 4\n")
    for second in ("--dump-store", "x--dump-store", "a--dump-store-b"):
        r = pk.listing(second)
        assert (r.returncode, r.stdout) == (0, want), second


def test_switch_as_third_word_starts_the_daemon(pki):
    pk = pki()
    r = pk.listing("-v", "--dump-store")   # no bus here: the daemon starts and gives up
    assert r.stdout == "" or "seed" not in r.stdout
    assert os.path.exists(pk.path("var/cm/seed"))
    assert "device seed unavailable" in r.stderr


# ---------------------------------------------------------------- worker

def test_worker_mode_reads_no_seed(pki):
    pk = pki(worker=True)
    pk.start()
    c = pk.client()
    r = c.request([p.WORKER, 8], 3, timeout=20)
    assert r.is_error and r.error_code == ERR_NOT_SUPPORTED
    wait_for(lambda: "worker " in pk.sb.log_device(p.WORKER), 5, what="the worker's line")
    assert stat.S_IMODE(os.stat(pk.path("var/cm")).st_mode) == 0o700
    assert not os.path.exists(pk.path("var/cm/seed"))
    assert cmd_gets(pk) == []
    assert pk.log() == ""           # the daemon never ran


# ---------------------------------------------------------------- seed

def test_seed_is_fetched_once_stored_scrambled_and_fetched_again_when_short(pki):
    pk = pki(seed=SEED)
    pk.start()
    pk.ping()
    assert seed_file(pk) == p.scramble(SEED).to_bytes(4, "big")
    assert stat.S_IMODE(os.stat(pk.path("var/cm/seed")).st_mode) == 0o600
    assert len(cmd_gets(pk)) == 1
    # Read back at the next start without asking [65].
    pk.restart()
    pk.ping()
    assert len(cmd_gets(pk)) == 1
    # Three bytes count as no file.
    with open(pk.path("var/cm/seed"), "wb") as f:
        f.write(seed_file(pk)[:3])
    pk.restart()
    pk.ping()
    assert len(cmd_gets(pk)) == 2
    assert seed_file(pk) == p.scramble(SEED).to_bytes(4, "big")
    assert p.unscramble(int.from_bytes(seed_file(pk), "big")) == SEED
    assert "device seed unavailable" not in pk.log()


@pytest.mark.parametrize("answer", [None, "absent", "silent"])
def test_no_seed_from_the_device_service_gives_seed_zero(pki, answer):
    pk = pki(seed=answer)
    one_certificate_store(pk, seed=0)
    pk.start()
    ok(pk.client().request(p.SETTINGS, CMD_GET, timeout=90))
    assert seed_file(pk) == p.scramble(0).to_bytes(4, "big")
    assert p.scramble(0) == p.swap((0 - p.device_constants()["addend"]) & 0xFFFFFFFF)
    log = pk.log()
    assert log.count("device seed unavailable\n") == 1
    # Seed 0 is the seed of the run: the stored key opens with its passphrase.
    cur, _ = p.passphrases(0)
    p.openssl("pkey", "-in", pk.path("var/cm/key/1"), "-passin", "pass:" + cur, "-noout")
    # The line carries no value; the next start reads the file.
    pk.restart()
    ok(pk.client().request(p.SETTINGS, CMD_GET, timeout=30))
    assert pk.log().count("device seed unavailable") == 1


# ---------------------------------------------------------------- settings

def take(c, pred, n=1, timeout=10.0):
    got = [m for m in c.backlog if pred(m)]
    c.backlog = [m for m in c.backlog if not pred(m)]
    while len(got) < n:
        m = c.recv(timeout, pred)
        if m is None:
            break
        got.append(m)
    return got


def test_settings_flush_the_crl_store_twice_only_when_key_3_changes(pki):
    pk = pki()
    pk.start()
    c = pk.client()
    ok(c.request([ID_LOADER], LCMD_CHANGE_ID, {U32(LKEY_NEWID): 700}))   # the undo destination
    ok(c.request(p.SETTINGS, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): CMD_OBJ_CHANGED}))
    g = ok(c.request(p.SETTINGS, CMD_GET))
    assert (g.bool(1), g.bool(2), g.u32(3)) == (False, False, 1)

    at = len(pk.log())
    ok(c.request(p.SETTINGS, CMD_SET, {U32(3): 0}))
    pk.wait_log("flushCrls crlInRam=0", after=at)
    flushes = [l for l in pk.log()[at:].splitlines() if "flushCrls" in l]
    assert flushes == ["pending crl store: flushCrls crlInRam=1", "pending crl store: flushCrls crlInRam=0"]
    undo = take(c, lambda m: m.cmd == CMD_UNDO)
    assert len(undo) == 1 and undo[0].str(3) == "item changed"
    inverse = undo[0].msg(2)
    assert inverse.u32(SYS_COMMAND) == CMD_SET and inverse.u32(3) == 1
    note = take(c, lambda m: m.cmd == CMD_OBJ_CHANGED)
    assert len(note) == 1 and note[0].u32(3) == 0
    assert p.read_records(pk.sb, "vorn/store/cert/settings")[0].u32(3) == 0

    # Keys 1 and 2, or key 3 unchanged: stored, nothing flushed.
    at = len(pk.log())
    ok(c.request(p.SETTINGS, CMD_SET, {BOOL(1): True, BOOL(2): True}))
    ok(c.request(p.SETTINGS, CMD_SET, {U32(3): 0}))
    assert len(take(c, lambda m: m.cmd == CMD_UNDO, n=2)) == 2
    rec = p.read_records(pk.sb, "vorn/store/cert/settings")[0]
    assert (rec.bool(1), rec.bool(2), rec.u32(3)) == (True, True, 0)
    assert "flushCrls" not in pk.log()[at:]

    # A peer with policy 0 is refused changes and served gets.
    peer = pk.client()
    ok(c.request([ID_LOADER], LCMD_SET_PEER_POLICY, {U32A(LKEY_PEER): [peer.id], U32(LKEY_POLICY): 0}))
    r = peer.request(p.SETTINGS, CMD_SET, {U32(3): 1})
    assert r.is_error and r.error_code == ERR_DENIED and not r.error_text
    assert ok(peer.request(p.SETTINGS, CMD_GET)).u32(3) == 0
    assert p.read_records(pk.sb, "vorn/store/cert/settings")[0].u32(3) == 0


# ---------------------------------------------------------------- output

def test_a_whole_run_writes_no_secret(pki):
    pk = pki(seed=SEED)
    cur, leg = p.passphrases(SEED)
    ec = p.ec_key()
    ca = p.make_cert("Secret CA", key=ec, ca=True)
    leaf = p.make_cert("leaf.example")
    pk.write({1: p.record(1, ca, type_=p.TYPE_CA, key=ec, seed=SEED, passphrase=cur),
              # protected under the legacy passphrase: read and logged as old
              2: p.record(2, leaf, key=p.rsa_key(), seed=SEED, passphrase=leg)})
    pk.start()
    pk.ping()
    pk.wait_log("trust store updated", timeout=5)
    assert "decrypted old key 2" in pk.log()
    out = pk.all_output()
    secrets = [cur, leg, "%d" % SEED, "%x" % SEED, "%X" % SEED]
    for k in (p.key_der(ec), p.key_der(p.rsa_key())):
        h = k.hex()
        b = base64.b64encode(k).decode()
        secrets += [h, h.upper(), h[40:80], b, b[64:128]]
    for s in secrets:
        assert s not in out, "a secret in the output: %r..." % s[:16]


# ---------------------------------------------------------------- owner

@pytest.mark.skipif(os.geteuid() != 0, reason="the suite already runs unprivileged")
def test_runs_as_the_unprivileged_owner_of_the_sandbox(pki):
    pk = pki(owner=65534)
    cert = one_certificate_store(pk)
    pk.start()
    pk.ping()
    h = "%08x.0" % p.subject_hash(cert)
    for d in ("var/cm", "var/cm/cert", "var/cm/key", "var/cm/hash_sha1", "var/cm/crl", "ram/crl"):
        st = os.stat(pk.path(d))
        assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (65534, 0o700), d
    assert os.readlink(pk.path("var/cm/hash_sha1/" + h)) == pk.path("var/cm/cert/1")
    assert os.path.getsize(pk.path("var/cm/key/1")) > 0
    assert stat.S_IMODE(os.stat(pk.path("var/cm/seed")).st_mode) == 0o600
    r = pk.listing("--dump-store")
    assert r.returncode == 0 and "hash_sha1/%s -> /var/cm/cert/1" % h in r.stdout
