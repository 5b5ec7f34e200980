"""What the certificate manager's system tests share: the sandbox with
pkimgr (74) and its stand-ins, store files read and written straight
through SQLite, certificates and keys made with python3-cryptography, an
independent reference of the device seed, the passphrases and the keys
protected at rest, and the openssl command line.

The device constants are read from the header the build generated
(<build>/pkimgr/generated/pkimgr_keyconst.h), so the tests follow the
build's settings instead of repeating them.
"""

import datetime
import hashlib
import os
import re
import sqlite3
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.x509.oid import NameOID

from votest.daemon import DaemonOutput
from votest.store import store_records, write_store_records
from votest import (
    BOOL, CMD_GET, CMD_SUBSCRIBE, MSGA, OBJ_ID, OBJ_NAME, OBJ_VERSION, RAW, STR, SYS_SUBSCRIBE_CMD,
    U32, Msg, Sandbox, add_standin, build_dir, describe_daemon, find_binary, ok, unflatten,
    StandinFixture, SI_LOOP,
)

PROG = 74
WORKER = 75
STORE = [PROG, 1]
SETTINGS = [PROG, 13]
NOTIFY_TRUST_EPOCH = 0x120005
OPENSSL = "/usr/bin/openssl"
USER_ROOT = "flash/rw/user"

CERT_STORE = "vorn/store/pkimgr"
FIX_RECORD = 0xFFFFFFFB
EPOCH_FILE = "ram/cert_epoch"

# Keys of the certificate objects (record form).
K = dict(der=11, old_hash=13, key=15, hash=16, fingerprint=38, skid=41, akid=42, key_size=103,
         cn=113, usage=123, days=117, digest=133, curve=134, key_type=135, alt=132, has_alt=131,
         type=37, trusted=12, scep_ca=31, link_no=39, ca_id=401, revoked_at=402, not_before=6,
         not_after=7, crl_hosts=32, crl_file_id=214, link_name=8)
TYPE_CERT, TYPE_CA, TYPE_SCEP, TYPE_ISSUED, TYPE_TEMPLATE = 1, 2, 4, 8, 16


# ---------------------------------------------------------------- constants

def _header():
    p = os.path.join(build_dir(), "pkimgr/generated/pkimgr_keyconst.h")
    with open(p) as f:
        return f.read()


def device_constants():
    h = _header()

    def raw(name):
        return re.search(r'%s\[\] = R"vokc\((.*?)\)vokc"' % name, h).group(1)

    def num(name):
        return int(re.search(r"%s = (0x[0-9a-fA-F]+)u" % name, h).group(1), 16)

    xor = [int(x, 16) for x in re.search(r"kSeedByteXor\[4\] = \{([^}]*)\}", h).group(1).split(",")]
    return dict(key_constant=raw("kKeyConstant").encode(), addend=num("kSeedAddend"),
                multiplier=num("kEpochMultiplier"), current=raw("kCurrentPassText"),
                legacy=raw("kLegacyPassText"), xor=xor)


def swap(v):
    return (((v & 0x55555555) << 1) | ((v >> 1) & 0x55555555)) & 0xFFFFFFFF


def scramble(seed):
    return swap((seed - device_constants()["addend"]) & 0xFFFFFFFF)


def unscramble(stored):
    return (swap(stored) + device_constants()["addend"]) & 0xFFFFFFFF


def passphrases(seed):
    """(current, legacy) for a seed."""
    c = device_constants()
    nums = [((seed >> (24 - 8 * i)) & 0xFF) ^ c["xor"][i] for i in range(4)]

    def fill(text):
        for n in nums:
            text = text.replace("%d", str(n), 1)
        return text
    return fill(c["current"]), fill(c["legacy"])


def rest_key(seed, passphrase, oid):
    c = device_constants()
    return hashlib.sha1(c["key_constant"] + b"\0" + seed.to_bytes(4, "big") + passphrase.encode()
                        + oid.to_bytes(4, "big")).digest()


def rc4(key, data):
    return Cipher(algorithms.ARC4(key), mode=None).encryptor().update(data)


def protect(der, seed, passphrase, oid):
    """A key DER protected at rest (the same call reverses it)."""
    return rc4(rest_key(seed, passphrase, oid), der)


# ---------------------------------------------------------------- certificates

_RSA = []


def rsa_key():
    """One RSA-2048 key per run."""
    if not _RSA:
        _RSA.append(rsa.generate_private_key(public_exponent=65537, key_size=2048))
    return _RSA[0]


def ec_key():
    return ec.generate_private_key(ec.SECP256R1())


def key_der(key):
    """PKCS#1 for RSA, SEC1 for EC (what the daemon protects)."""
    return key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())


def make_cert(cn, key=None, issuer=None, issuer_key=None, serial=None, ca=False, days=365,
              not_before=None, not_after=None):
    key = key or rsa_key()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.utcnow()
    b = (x509.CertificateBuilder()
         .subject_name(name)
         .issuer_name(issuer.subject if issuer is not None else name)
         .public_key(key.public_key())
         .serial_number(serial or x509.random_serial_number())
         .not_valid_before(not_before or now - datetime.timedelta(hours=1))
         .not_valid_after(not_after or now + datetime.timedelta(days=days))
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        b = b.add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                          key_encipherment=False, data_encipherment=False,
                                          key_agreement=False, key_cert_sign=True, crl_sign=True,
                                          encipher_only=False, decipher_only=False), critical=True)
    if issuer is not None or ca:
        # (a root names its own key: openssl tells roots of one subject
        # apart by it)
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
            (issuer.public_key() if issuer is not None else key.public_key())), critical=False)
    return b.sign(issuer_key or key, hashes.SHA256())


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def openssl(*args, input=None, check=True):
    r = subprocess.run([OPENSSL] + [str(a) for a in args], input=input, capture_output=True)
    if check:
        assert r.returncode == 0, (args, r.stderr.decode(errors="replace"))
    return r


def subject_hash(cert):
    return int(openssl("x509", "-inform", "DER", "-noout", "-subject_hash", input=der(cert)).stdout, 16)


def fingerprint(cert):
    return hashlib.sha256(der(cert)).hexdigest()


def record(oid, cert=None, type_=TYPE_CERT, trusted=True, name=None, key=None, seed=0,
           passphrase=None, link_no=None, fields=None):
    """A store record of the current layout, as the daemon writes one."""
    m = Msg({U32(OBJ_ID): oid, U32(K["type"]): type_, STR(OBJ_NAME): name or "obj%d" % oid,
             U32(OBJ_VERSION): 2, MSGA(K["alt"]): [], BOOL(K["has_alt"]): False,
             U32(K["key_type"]): 1, U32(K["usage"]): 0, U32(K["days"]): 365, U32(K["digest"]): 0,
             U32(K["key_size"]): 2048, U32(K["curve"]): 0, BOOL(K["scep_ca"]): False,
             U32(K["link_no"]): 0xFFFFFFFF if link_no is None else link_no})
    if type_ != TYPE_TEMPLATE:
        m[BOOL(K["trusted"])] = trusted
    if cert is not None:
        cn = cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if cn:
            m[STR(K["cn"])] = cn[0].value
        m[RAW(K["der"])] = der(cert)
        m[U32(K["hash"])] = subject_hash(cert)
        m[STR(K["fingerprint"])] = fingerprint(cert)
        m[U32(K["not_before"])] = int(cert.not_valid_before.replace(tzinfo=datetime.timezone.utc).timestamp())
        m[U32(K["not_after"])] = int(cert.not_valid_after.replace(tzinfo=datetime.timezone.utc).timestamp())
        if isinstance(cert.public_key(), ec.EllipticCurvePublicKey):
            m[U32(K["key_type"])] = 3
            m[U32(K["key_size"])] = 0
            m[U32(K["curve"])] = 415
    if key is not None:
        m[RAW(K["key"])] = protect(key_der(key), seed, passphrase, oid)
    for k, v in (fields or {}).items():
        m[k] = v
    return m


# ---------------------------------------------------------------- stores

def store_file(sb, path):
    return sb.path(path)


def write_records(sb, path, recs):
    """Writes {id: Msg} into a store file (made as the store makes it)."""
    write_store_records(sb.path(path), recs)


def remove_record(sb, path, rid):
    db = sqlite3.connect(sb.path(path))
    try:
        db.execute("DELETE FROM rec WHERE id=?", (rid,))
        db.commit()
    finally:
        db.close()


def read_records(sb, path):
    """{id: Msg} of a store file ({} when it does not exist)."""
    return {i: unflatten(b) for i, b in store_records(sb.path(path)).items()}


def read_epoch(sb):
    """(file, record 0) epochs, None where missing."""
    fv = None
    p = sb.path(EPOCH_FILE)
    if os.path.exists(p):
        with open(p, "rb") as fh:
            b = fh.read()
        fv = int.from_bytes(b, "big") if len(b) == 8 else None
    r = read_records(sb, CERT_STORE).get(0)
    rv = int.from_bytes(r.raw(1), "big") if r is not None and r.raw(1) else None
    return fv, rv


# ---------------------------------------------------------------- the sandbox

class PkiSandbox(DaemonOutput):
    """A sandbox with pkimgr as program 74 and the device information (65)
    and system (24) stand-ins.  `seed` is what [65] answers (None: an
    answer without key 5; "silent": no answer; "absent": no [65])."""

    PROG = PROG
    EXE = "pkimgr"

    def __init__(self, seed=0x5EED5EED, worker=False, owner=None):
        self.sb = Sandbox()
        self.seed_answer = seed
        self.owner = owner
        describe_daemon(self.sb, "pkimgr", PROG)
        if worker:
            path = self.sb.install("pkimgr-worker", find_binary("pkimgr"))
            # Several instances, one job each at a time.
            self.sb.programs.append({"id": WORKER, "path": path, "logID": WORKER, "multiple": True})
            self.sb.make_log_device(WORKER)
        self.devinfo = None
        if seed != "absent":
            fx = StandinFixture()
            if seed is None:
                fx.holder(SI_LOOP, {STR(1): "router"})
            elif seed == "silent":
                fx.silent(SI_LOOP, CMD_GET)
            else:
                fx.holder(SI_LOOP, {STR(1): "router", U32(5): seed})
            self.devinfo = add_standin(self.sb, "devinfo", fx)
        self.system = add_standin(self.sb, "system")
        self.undo_client = None
        # The user's files (request and key files of command 6).
        os.makedirs(self.sb.path(USER_ROOT), exist_ok=True)

    def path(self, rel):
        return self.sb.path(rel)

    def start(self, env=None):
        e = {"VO_UNDO_PATH": "700"}
        e.update(env or {})
        if self.owner is None:
            self.sb.start(env=e)
            return
        # Run everything as the sandbox's unprivileged owner.
        self.sb.write_descriptions()
        for d, dirs, files in os.walk(self.sb.root):
            for n in dirs + files:
                os.lchown(os.path.join(d, n), self.owner, self.owner)
        os.chown(self.sb.root, self.owner, self.owner)
        self.sb.start(env=e, write_descriptions=False,
                      prefix=["setpriv", "--reuid=%d" % self.owner, "--regid=%d" % self.owner,
                              "--clear-groups", "--"])

    def stop(self):
        """Ends the loader and everything it started; the root stays."""
        self.sb.kill()

    def restart(self, env=None):
        self.stop()
        self.start(env)

    def client(self):
        return self.sb.client()

    def ping(self, c=None):
        """The settings, asked of handler 13: the daemon is up (started when
        it was not)."""
        return ok((c or self.client()).request(SETTINGS, CMD_GET, timeout=30))

    def records(self, path=CERT_STORE):
        return read_records(self.sb, path)

    def write(self, recs, path=CERT_STORE):
        write_records(self.sb, path, recs)

    def listing(self, *args):
        e = dict(os.environ)
        e["VO_ROOT"] = self.sb.root
        return subprocess.run([find_binary("pkimgr")] + list(args), env=e, capture_output=True, text=True,
                              timeout=20)

    def subscribe_epoch(self, c):
        c.message(STORE, CMD_SUBSCRIBE, {U32(SYS_SUBSCRIBE_CMD): NOTIFY_TRUST_EPOCH})

    def close(self):
        self.sb.close()

    def all_output(self):
        """Everything the run wrote: the loader's output and every log device."""
        text = self.sb.log()
        dev = self.sb.path("dev")
        for n in sorted(os.listdir(dev)):
            if n.startswith("log"):
                with open(os.path.join(dev, n), errors="replace") as f:
                    text += f.read()
        return text


# Run as root: also as the sandbox's unprivileged owner (uid 65534).
OWNERS = [None] + ([65534] if os.geteuid() == 0 else [])


def fix_record(bits):
    return Msg({U32(0): bits})


def old_zero():
    """Record 0 of an older store that was never migrated."""
    return Msg({STR(1): "old"})
