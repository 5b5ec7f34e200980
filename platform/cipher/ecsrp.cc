/*
 * Runs a password-authenticated exchange on the P-256 curve, where the server holds a salt and the
 * point V = x*G in place of the password. Four messages pass in order: getChallenge() sends the
 * user name and A = a*G, challenge() answers with the salt and B = b*G + W(V), generateResponse()
 * sends a hash over the shared point Z, and verify() checks it and returns a second hash for
 * verifyReply(). Each half keeps its state in an Impl, refuses steps taken out of order, and does
 * its arithmetic through one process-wide Curve.
 */
#include "vo/cipher/ecsrp.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <sys/random.h>

#include <initializer_list>

#include "vo/cipher/sha256.h"

namespace vo {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// A P-256 coordinate is below a 256-bit prime, so it fits 32 bytes.
constexpr size_t COORD = 32;

// getrandom may deliver fewer bytes than asked, so the loop goes on from where the last call
// stopped.
bool randomBytes(u8* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Hashes the parts joined end to end with no separators. The points' x values always enter at 32
// bytes each, which keeps their boundaries unambiguous. A failure gives an empty result, which
// callers must treat as an error.
bytes sha256(std::initializer_list<const bytes*> parts) {
    SHA256 h;
    bytes out(SHA256::kDigestSize);
    bool ok = true;
    for (const bytes* p : parts) ok = ok && h.update(p->data(), p->size());
    ok = ok && h.digest(out.data());
    if (!ok) out.clear();
    return out;
}

// The curve and the arithmetic both halves need.
struct Curve {
    // Raw handles owned by this object and released in the destructor; both free calls accept
    // null, so a half-built Curve is destroyed correctly.
    EC_GROUP* group = nullptr;
    BN_CTX* ctx = nullptr;
    Bn p{BN_new()}, a{BN_new()}, b{BN_new()};
    // Borrowed from group: it lives exactly as long as the group and must not be freed.
    const BIGNUM* n = nullptr;
    bool ok = false;

    Curve() {
        group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        ctx = BN_CTX_new();
        ok = group && ctx && p && a && b &&
             EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx);
        if (ok) n = EC_GROUP_get0_order(group);
        ok = ok && n;
    }
    ~Curve() {
        EC_GROUP_free(group);
        BN_CTX_free(ctx);
    }

    Point point() const { return Point(EC_POINT_new(group)); }

    // Compressed form: one prefix byte for the parity of y, then 32 bytes of x, 33 in all. Empty
    // on failure.
    bytes encode(const EC_POINT* pt) const {
        bytes out(ECSRP_POINT_BYTES);
        if (EC_POINT_point2oct(group, pt, POINT_CONVERSION_COMPRESSED, out.data(), out.size(),
                               ctx) != out.size())
            out.clear();
        return out;
    }

    // A point of the curve other than infinity, or null.
    Point decode(const u8* data, size_t len) const {
        Point pt = point();
        // The length test comes first, so data is not read when the size is wrong. Rejecting
        // infinity here lets later steps take an x coordinate from the result.
        if (!pt || len != ECSRP_POINT_BYTES ||
            !EC_POINT_oct2point(group, pt.get(), data, len, ctx) ||
            EC_POINT_is_at_infinity(group, pt.get()) ||
            EC_POINT_is_on_curve(group, pt.get(), ctx) != 1) {
            // A refused point is an ordinary outcome, so its entries are dropped from the thread's
            // OpenSSL error queue, where later code could take them for its own.
            ERR_clear_error();
            return nullptr;
        }
        return pt;
    }

    // The x coordinate, left-padded with zeros to exactly 32 bytes so both halves hash the same
    // input even when x is small. Infinity has no affine coordinates and gives an empty result.
    bytes xOf(const EC_POINT* pt) const {
        Bn x(BN_new());
        bytes out(COORD);
        if (!x || !EC_POINT_get_affine_coordinates(group, pt, x.get(), nullptr, ctx) ||
            BN_bn2binpad(x.get(), out.data(), int(out.size())) != int(COORD))
            out.clear();
        return out;
    }

    // A hash as a scalar modulo the order (null when 0).
    Bn scalar(const bytes& h) const {
        // An empty h, the mark of a failed hash, reads as 0 and is therefore refused along with a
        // true 0.
        Bn s(BN_bin2bn(h.data(), int(h.size()), nullptr));
        if (!s || !BN_nnmod(s.get(), s.get(), n, ctx) || BN_is_zero(s.get())) return nullptr;
        return s;
    }

    Bn randomScalar(const bytes& given) const {
        bytes r = given;
        if (r.empty()) {
            // 48 bytes are 384 bits against an order of 256, so the reduction in scalar() leaves a
            // bias of only about 2^-128. Exactly 32 bytes would favour small values noticeably
            // more.
            r.resize(48);
            if (!randomBytes(r.data(), r.size())) return nullptr;
        }
        return scalar(r);
    }

    // The hash lifted onto the curve: the first x from H mod p up that is
    // the x coordinate of a point (the one with even y).
    Point lift(const bytes& h) const {
        Bn x(BN_bin2bn(h.data(), int(h.size()), nullptr));
        Point pt = point();
        if (!x || !pt || !BN_nnmod(x.get(), x.get(), p.get(), ctx)) return nullptr;
        // About half of all x values belong to a point, so the search normally ends within a few
        // steps and 1000 misses in a row are practically impossible.
        for (int i = 0; i < 1000; ++i) {
            if (EC_POINT_set_compressed_coordinates(group, pt.get(), x.get(), 0, ctx)) return pt;
            ERR_clear_error();
            // Reducing again makes p - 1 wrap to 0 instead of leaving the field.
            if (!BN_add_word(x.get(), 1) || !BN_nnmod(x.get(), x.get(), p.get(), ctx)) break;
        }
        return nullptr;
    }

    // W(V): the verifier's point mapped onto the curve.
    Point mapVerifier(const EC_POINT* v) const {
        bytes vx = xOf(v);
        if (vx.empty()) return nullptr;
        return lift(sha256({&vx}));
    }

    // k*G when base is null, otherwise k*base: EC_POINT_mul takes the generator's scalar and the
    // other point's scalar as separate arguments, and the unused one stays null.
    Point mul(const BIGNUM* k, const EC_POINT* base) const {
        Point r = point();
        if (!r || !EC_POINT_mul(group, r.get(), base ? nullptr : k, base, base ? k : nullptr, ctx))
            return nullptr;
        return r;
    }

    bool infinity(const EC_POINT* pt) const { return EC_POINT_is_at_infinity(group, pt); }
};

// Built on first use and shared by both halves. If the set-up failed, ok stays false for the life
// of the process, so every entry point that starts an exchange tests it.
const Curve& curve() {
    static Curve c;
    return c;
}

// x = H(salt || H(user ":" password)) mod n. The server's makeVerifier() and the client must
// derive it identically, so a change here invalidates every stored verifier.
Bn passwordScalar(const bytes& salt, const std::string& user, const std::string& password) {
    bytes up(user.begin(), user.end());
    up.push_back(':');
    up.insert(up.end(), password.begin(), password.end());
    bytes inner = sha256({&up});
    // The joined buffer holds the password in clear; OPENSSL_cleanse is not optimised away as a
    // plain memset before the free could be.
    OPENSSL_cleanse(up.data(), up.size());
    return curve().scalar(sha256({&salt, &inner}));
}

// Empty never equals empty, so a failed hash cannot pass as a match. CRYPTO_memcmp takes the same
// time wherever the first difference lies.
bool sameBytes(const bytes& a, const bytes& b) {
    return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---- client ----

struct ECSRP::Impl {
    std::string user, password;
    // Caller-supplied bytes for the secret scalar a; when empty, system randomness is used.
    bytes rnd;
    Bn a;
    Point A;
    // Kept from generateResponse() for verifyReply(), which hashes the same three values again.
    bytes ax, m1, zx;
    bool proved = false;
};

ECSRP::ECSRP(const std::string& user, const std::string& password, const bytes& rnd)
    : impl_(std::make_unique<Impl>()) {
    impl_->user = user;
    impl_->password = password;
    impl_->rnd = rnd;
}

ECSRP::~ECSRP() {
    OPENSSL_cleanse(impl_->password.data(), impl_->password.size());
}

bool ECSRP::getChallenge(bytes& out) {
    const Curve& c = curve();
    Impl& m = *impl_;
    if (!c.ok || m.user.empty() || m.user.size() > ECSRP_MAX_USER) return false;
    m.a = c.randomScalar(m.rnd);
    if (!m.a) return false;
    m.A = c.mul(m.a.get(), nullptr);
    if (!m.A) return false;
    bytes enc = c.encode(m.A.get());
    m.ax = c.xOf(m.A.get());
    if (enc.empty() || m.ax.empty()) return false;
    out.clear();
    // The name's length travels in one byte. For "admin" the message is 5, the five letters and a
    // 33-byte point: 39 bytes.
    out.push_back(u8(m.user.size()));
    out.insert(out.end(), m.user.begin(), m.user.end());
    out.insert(out.end(), enc.begin(), enc.end());
    return true;
}

bool ECSRP::generateResponse(const bytes& challenge, bytes& proof) {
    const Curve& c = curve();
    Impl& m = *impl_;
    // A is set by getChallenge(), which also tested the curve, so this check covers both the call
    // order and c.ok.
    if (!m.A || challenge.size() != ECSRP_SALT_BYTES + ECSRP_POINT_BYTES) return false;
    bytes salt(challenge.begin(), challenge.begin() + ECSRP_SALT_BYTES);
    Point B = c.decode(challenge.data() + ECSRP_SALT_BYTES, ECSRP_POINT_BYTES);
    if (!B) return false;
    Bn x = passwordScalar(salt, m.user, m.password);
    if (!x) return false;
    Point V = c.mul(x.get(), nullptr);
    Point W = V ? c.mapVerifier(V.get()) : nullptr;
    bytes bx = c.xOf(B.get());
    Bn u = c.scalar(sha256({&m.ax, &bx}));
    // bx was already hashed into u above, but an empty one is caught here before u is put to use.
    if (!W || !u || bx.empty()) return false;
    // T = B - W must be b*G, never infinity.
    Point T = c.point();
    if (!T || !EC_POINT_invert(c.group, W.get(), c.ctx) ||
        !EC_POINT_add(c.group, T.get(), B.get(), W.get(), c.ctx) || c.infinity(T.get()))
        return false;
    // The client computes Z = (a + u*x)*T with T = b*G, the server b*(A + u*V), which is the same
    // point. With a=3, b=5, x=2, u=4 the client gets 11*5G = 55G and the server 5*(3G + 8G) = 55G.
    // A wrong password changes both x and W.
    Bn s(BN_new());
    if (!s || !BN_mod_mul(s.get(), u.get(), x.get(), c.n, c.ctx) ||
        !BN_mod_add(s.get(), s.get(), m.a.get(), c.n, c.ctx))
        return false;
    Point Z = c.mul(s.get(), T.get());
    if (!Z || c.infinity(Z.get())) return false;
    m.zx = c.xOf(Z.get());
    m.m1 = sha256({&m.ax, &bx, &m.zx});
    if (m.zx.empty() || m.m1.empty()) return false;
    proof = m.m1;
    m.proved = true;
    return true;
}

bool ECSRP::verifyReply(const bytes& reply) {
    // The server's hash covers the client's own proof, so only a peer that also reached Z can
    // produce it.
    Impl& m = *impl_;
    if (!m.proved || reply.size() != ECSRP_PROOF_BYTES) return false;
    return sameBytes(reply, sha256({&m.ax, &m.m1, &m.zx}));
}

// ---- server ----

struct ECSRPServer::Impl {
    bytes salt, verifier;
    Bn b;
    Point A, V;
    bytes ax, bx;
    // Set once challenge() has filled the other fields; verify() relies on it before using b, A
    // and V.
    bool challenged = false;
};

bool ECSRPServer::makeVerifier(const std::string& user, const std::string& password, bytes& salt,
                               bytes& verifier) {
    const Curve& c = curve();
    if (!c.ok) return false;
    // A fresh salt per call gives the same user and password a different verifier each time.
    salt.resize(ECSRP_SALT_BYTES);
    if (!randomBytes(salt.data(), salt.size())) return false;
    Bn x = passwordScalar(salt, user, password);
    Point V = x ? c.mul(x.get(), nullptr) : nullptr;
    if (!V) return false;
    verifier = c.encode(V.get());
    return !verifier.empty();
}

bool ECSRPServer::parseHello(const bytes& hello, std::string& user, bytes& a) {
    if (hello.empty()) return false;
    size_t n = hello[0];
    // The total must match exactly, so trailing bytes are refused as well as missing ones. This
    // also bounds the two copies below.
    if (n == 0 || n > ECSRP_MAX_USER || hello.size() != 1 + n + ECSRP_POINT_BYTES) return false;
    user.assign(hello.begin() + 1, hello.begin() + 1 + long(n));
    a.assign(hello.begin() + 1 + long(n), hello.end());
    return true;
}

ECSRPServer::ECSRPServer(const bytes& salt, const bytes& verifier)
    : impl_(std::make_unique<Impl>()) {
    impl_->salt = salt;
    impl_->verifier = verifier;
}

// Defaulted here because Impl is a complete type at this point, which unique_ptr needs to delete
// it.
ECSRPServer::~ECSRPServer() = default;

bool ECSRPServer::challenge(const bytes& hello, bytes& out) {
    const Curve& c = curve();
    Impl& m = *impl_;
    std::string user;
    bytes a;
    if (!c.ok || m.salt.size() != ECSRP_SALT_BYTES || !parseHello(hello, user, a)) return false;
    m.A = c.decode(a.data(), a.size());
    // The stored verifier is decoded as strictly as the peer's point, so a damaged record fails
    // here and not in verify().
    m.V = c.decode(m.verifier.data(), m.verifier.size());
    if (!m.A || !m.V) return false;
    m.b = c.randomScalar({});
    Point W = c.mapVerifier(m.V.get());
    Point bG = m.b ? c.mul(m.b.get(), nullptr) : nullptr;
    Point B = c.point();
    // Adding W hides b*G: a client can remove it only by deriving V from the password.
    if (!W || !bG || !B || !EC_POINT_add(c.group, B.get(), bG.get(), W.get(), c.ctx) ||
        c.infinity(B.get()))
        return false;
    m.ax = c.xOf(m.A.get());
    m.bx = c.xOf(B.get());
    bytes enc = c.encode(B.get());
    if (m.ax.empty() || m.bx.empty() || enc.empty()) return false;
    out = m.salt;
    out.insert(out.end(), enc.begin(), enc.end());
    m.challenged = true;
    return true;
}

bool ECSRPServer::verify(const bytes& proof, bytes& reply) {
    const Curve& c = curve();
    Impl& m = *impl_;
    if (!m.challenged || proof.size() != ECSRP_PROOF_BYTES) return false;
    m.challenged = false;  // one proof per challenge
    Bn u = c.scalar(sha256({&m.ax, &m.bx}));
    Point uV = u ? c.mul(u.get(), m.V.get()) : nullptr;
    Point S = c.point();
    // S is infinity when A = -u*V. Z would then be infinity whatever b is, so the exchange is
    // refused.
    if (!uV || !S || !EC_POINT_add(c.group, S.get(), m.A.get(), uV.get(), c.ctx) ||
        c.infinity(S.get()))
        return false;
    Point Z = c.mul(m.b.get(), S.get());
    if (!Z || c.infinity(Z.get())) return false;
    bytes zx = c.xOf(Z.get());
    if (zx.empty() || !sameBytes(proof, sha256({&m.ax, &m.bx, &zx}))) return false;
    // The proof has just matched the expected hash, so it equals the client's stored m1 and both
    // sides hash the same reply.
    reply = sha256({&m.ax, &proof, &zx});
    return !reply.empty();
}

}  // namespace vo
