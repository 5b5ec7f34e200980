// The store's start: fixture stores for each state of the fix record,
// records of older layouts, files and links to mend, the two fix-ups, the
// migration of the four older stores, and a second start that changes
// nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "vo/testing/pkistore.h"
#include "vo/core/sys.h"
#include "vo/testing/pki.h"

using namespace pki;
using namespace storetest;

namespace {

using Records = std::map<u32, vo::bytes>;

message fixRecord(u32 bits) {
    message m;
    m.insert<u32>(0, bits);
    return m;
}

class Load : public StoreTest {
protected:
    Records records(const std::string& p, bool withEpoch = false) {
        Records out;
        vo::Store s(p);
        s.forEach([&](u32 id, const message& m) {
            if (withEpoch || id != EPOCH_RECORD || p != CERT_STORE) out[id] = m.flatten();
        });
        return out;
    }
    u32 fixBits() { return getRecord(CERT_STORE, FIX_RECORD).get<u32>(0, 0xdead); }
    std::string h(u32 id) {
        char b[16];
        snprintf(b, sizeof b, "%08x", store->cert(id)->params.nameHash);
        return b;
    }
    void link(const std::string& name, const std::string& target) {
        vo::makeDirs("/var/cm/hash_sha1", 0700);
        unlink(path(HASH_DIR + name).c_str());
        ASSERT_EQ(symlink(target.c_str(), path(HASH_DIR + name).c_str()), 0);
    }
    static bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(Load, EmptyStoreRunsBothFixesOnceAndRecordsThem) {
    openStore();
    EXPECT_EQ(initOut.err.find("reading store\n"), 0u);
    EXPECT_TRUE(has(initOut.out, "updating cert name hashes\n"));
    EXPECT_FALSE(has(initOut.out, "fix: "));
    EXPECT_EQ(fixBits(), 3u);
    // The name-hash fix ran to its end: the epoch moves once.
    EXPECT_TRUE(store->epochPending());
    const u64 e = store->epoch();
    bus->runFor(1000);
    EXPECT_EQ(store->epoch(), e + 1);
    // The next start runs neither.
    openStore();
    EXPECT_FALSE(has(initOut.out, "updating cert name hashes"));
    EXPECT_FALSE(store->epochPending());
    EXPECT_EQ(store->epoch(), e + 1);
}

TEST_F(Load, FixBitsSelectTheFixesAndBecomeThree) {
    struct {
        u32 bits;
        const char* lines;
        bool crlFix, hashFix;
    } cases[] = {
        {1, "fix: crl\n", true, false},
        {2, "fix: namehash algo sha1\n", false, false},
        {0, "fix: namehash algo sha1\nfix: crl\n", true, true},
        {3, "", false, false},
    };
    X509Ptr x = makeCert("fix.example");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        closeStore();
        vo::Store(CERT_STORE).removeAll();
        message r = certRecord(1, x.get());
        r.insert<u32>(PKI_NAME_HASH, 0x11111111);  // a wrong hash: only the name-hash fix mends it
        putRecord(CERT_STORE, 1, r);
        putRecord(CERT_STORE, FIX_RECORD, fixRecord(c.bits));
        crl.clearCalls();
        openStore();
        std::string fixLines;
        size_t at = 0;
        while ((at = initOut.out.find("fix: ", at)) != std::string::npos) {
            size_t end = initOut.out.find('\n', at);
            fixLines += initOut.out.substr(at, end - at + 1);
            at = end;
        }
        EXPECT_EQ(fixLines, c.lines);
        EXPECT_EQ(has(initOut.out, "updating cert name hashes"), c.hashFix);
        EXPECT_EQ(store->cert(1)->params.nameHash != 0x11111111, c.hashFix);
        // The CRL fix asks the CRL store for the distribution points of the
        // trusted certificate (once more than the link made at loading).
        size_t asked = std::count(crl.calls().begin(), crl.calls().end(), "getCRLDistributionPoints 1");
        EXPECT_EQ(asked, (c.crlFix ? 1u : 0u) + 1u + (c.hashFix ? 1u : 0u));
        EXPECT_EQ(fixBits(), 3u);
    }
}

TEST_F(Load, RecordsAreMendedFingerprintFilesAndAnUnparsableDer) {
    X509Ptr a = makeCert("a.example", 1);
    X509Ptr b = makeCert("b.example", 2);
    message ra = certRecord(1, a.get(), TYPE_CERT, true, pkitest::rsaKey());
    std::string fp64 = ra.get<std::string>(PKI_FINGERPRINT);
    ra.insert<std::string>(PKI_FINGERPRINT, std::string(40, 'a'));  // a SHA-1 text
    putRecord(CERT_STORE, 1, ra);
    message rb = certRecord(2, b.get());
    rb.insert<vo::bytes>(PKI_CERT, vo::bytes{0x30, 0x82, 0x01});
    putRecord(CERT_STORE, 2, rb);
    putRecord(CERT_STORE, 3, certRecord(3, nullptr, TYPE_TEMPLATE, false));
    putRecord(CERT_STORE, 0xfffffffa, certRecord(0xfffffffa, a.get()));  // no object has such an id
    putRecord(CERT_STORE, FIX_RECORD, fixRecord(3));
    openStore();
    ASSERT_EQ(store->size(), 3u);
    EXPECT_TRUE(has(initOut.out, "store: record 4294967290 is no certificate, kept\n"));
    EXPECT_TRUE(hasRecord(CERT_STORE, 0xfffffffa));
    EXPECT_EQ(store->cert(1)->params.fingerprint, fp64);
    EXPECT_EQ(getRecord(CERT_STORE, 1).get<std::string>(PKI_FINGERPRINT), fp64);
    EXPECT_TRUE(fileHasData("/var/cm/cert/1"));
    EXPECT_TRUE(fileHasData("/var/cm/key/1"));
    // The unparsable one is loaded all the same, without files.
    EXPECT_FALSE(exists("/var/cm/cert/2"));
    EXPECT_TRUE(has(initOut.err, "der2cert failed")) << initOut.err;
    EXPECT_FALSE(exists("/var/cm/cert/3"));  // a template has no certificate
    // Files gone while the daemon was away are made again.
    unlink(path("/var/cm/cert/1").c_str());
    unlink(path("/var/cm/key/1").c_str());
    put("/var/cm/key/1", "");  // an empty file counts as missing
    openStore();
    EXPECT_TRUE(fileHasData("/var/cm/cert/1"));
    EXPECT_TRUE(fileHasData("/var/cm/key/1"));
    EXPECT_TRUE(has(initOut.out, "caching key for 1: ok"));
}

TEST_F(Load, StaleForeignMissingAndGappedLinksLoadDenseAndCorrect) {
    // Five trusted certificates of one subject and one untrusted.
    for (u32 id = 1; id <= 6; ++id) {
        X509Ptr x = makeCert("same.example", long(id));
        message r = certRecord(id, x.get(), TYPE_CERT, id != 6);
        putRecord(CERT_STORE, id, r);
    }
    putRecord(CERT_STORE, FIX_RECORD, fixRecord(3));
    openStore();  // the first start makes links 0..4 for ids 1..5
    const std::string hh = h(1);
    const u32 hash = store->cert(1)->params.nameHash;
    closeStore();
    auto rec = [&](u32 id, i32 linkNo, const char* linkName = nullptr) {
        message r = getRecord(CERT_STORE, id);
        r.insert<u32>(CK_LINK_NO, u32(linkNo));
        if (linkName) r.insert<std::string>(CK_LINK_NAME, linkName);
        putRecord(CERT_STORE, id, r);
    };
    for (int n = 0; n < 5; ++n) unlink(path(HASH_DIR + hh + "." + std::to_string(n)).c_str());
    // 1: its link 3 is there and right; 2: link 0 leads to 5's file
    // (foreign); 3: link 4 leads nowhere (stale); 4: link missing; 5:
    // "../x" as an older link name; 6 (untrusted): a link to itself.
    rec(1, 3);
    link(hh + ".3", path("/var/cm/cert/1"));
    rec(2, 0);
    link(hh + ".0", path("/var/cm/cert/5"));
    rec(3, 4);
    link(hh + ".4", path("/var/cm/cert/gone"));
    rec(4, 1);
    rec(5, -1, "../x");
    rec(6, 2);
    link(hh + ".2", path("/var/cm/cert/6"));
    link(hh + ".9", path("/var/cm/cert/1"));  // nobody's
    put("/var/cm/x", "do not touch");
    openStore();
    std::vector<std::string> links = certLinks(root_);
    ASSERT_EQ(links.size(), 5u) << ::testing::PrintToString(links);
    std::set<std::string> targets;
    for (int n = 0; n < 5; ++n) {
        const std::string name = hh + "." + std::to_string(n);
        EXPECT_EQ(links[size_t(n)].substr(0, name.size()), name);
        targets.insert(linkOf(root_, name));
    }
    EXPECT_EQ(targets.size(), 5u);  // one link per trusted certificate
    EXPECT_FALSE(targets.count(path("/var/cm/cert/6")));
    for (u32 id = 1; id <= 5; ++id) {
        Certificate* c = store->cert(id);
        ASSERT_TRUE(c->linkPresent) << id;
        EXPECT_EQ(linkOf(root_, c->linkName), path(c->certPath())) << id;
        EXPECT_EQ(store->linkIndex().at(hash).at(u32(c->linkNo)), id);
        EXPECT_EQ(getRecord(CERT_STORE, id).get<u32>(CK_LINK_NO), u32(c->linkNo)) << id;
    }
    EXPECT_FALSE(store->cert(6)->linkPresent);
    EXPECT_EQ(store->cert(6)->linkNo, -1);
    EXPECT_EQ(slurp("/var/cm/x"), "do not touch");  // "../x" was never a path
    // openssl's lookup finds every one of them by hash.
    int st = -1;
    std::string out = pkitest::run(std::string(pkitest::kOpenssl) + " verify -CApath " +
                                       pkitest::quote(path("/var/cm/hash_sha1")) + " -partial_chain " +
                                       pkitest::quote(path("/var/cm/cert/4")) + " 2>&1",
                                   &st);
    EXPECT_EQ(st, 0) << out;
    // And a second start changes nothing.
    Records before = records(CERT_STORE);
    openStore();
    EXPECT_EQ(records(CERT_STORE), before);
    EXPECT_EQ(certLinks(root_), links);
}

TEST_F(Load, CrlFixTurnsOldUrlListsIntoCrlRecordsAndLinksOwnCas) {
    X509Ptr leaf = makeCert("crl.example", 1);
    PkeyPtr caKey = pki::generateKey(2048);
    X509Ptr ca = makeCaCert("CRL CA", caKey.get());
    message r1 = certRecord(1, leaf.get());
    r1.insert_vector<std::string>(CK_CRL_HOSTS, {"http://a.example/1.crl", "http://b.example/2.crl"});
    putRecord(CERT_STORE, 1, r1);
    message r2 = certRecord(2, leaf.get(), TYPE_CERT, true);
    r2.insert<std::string>(CK_CRL_HOST, "http://c.example/3.crl");
    r2.insert<u32>(CK_LINK_NO, 1);
    putRecord(CERT_STORE, 2, r2);
    putRecord(CERT_STORE, 3, certRecord(3, ca.get(), TYPE_CA, true, caKey.get()));
    putRecord(CERT_STORE, FIX_RECORD, fixRecord(1));
    const u32 hash = nameHash(X509_get_subject_name(leaf.get()));
    char hh[16];
    snprintf(hh, sizeof hh, "%08x", hash);
    link(std::string(hh) + ".r0", "/old/crl0");
    link(std::string(hh) + ".r1", "/old/crl1");
    openStore();
    EXPECT_FALSE(exists(std::string(HASH_DIR) + hh + ".r1"));
    EXPECT_FALSE(exists(std::string(HASH_DIR) + hh + ".r0"));
    const auto& calls = crl.calls();
    auto count = [&](const std::string& c) { return std::count(calls.begin(), calls.end(), c); };
    EXPECT_EQ(count("addCrlRecord 1 http://a.example/1.crl"), 1);
    EXPECT_EQ(count("addCrlRecord 1 http://b.example/2.crl"), 1);
    EXPECT_EQ(count("addCrlRecord 2 http://c.example/3.crl"), 1);
    EXPECT_EQ(count("restartUpdate"), 3);
    EXPECT_TRUE(crl.hasCertCrls(1));
    // The own CA links its own CRL; a CRL record or link moves the epoch.
    EXPECT_EQ(linkOf(root_, h(3) + ".r0"), path("/var/cm/crl/ca_3"));
    EXPECT_TRUE(store->epochPending());
    EXPECT_EQ(fixBits(), 3u);
}

TEST_F(Load, NameHashFixRehashesRelinksAndSurvivesAnUnparsableDer) {
    X509Ptr a = makeCert("a.example", 1), b = makeCert("b.example", 2), c = makeCert("c.example", 3);
    putRecord(CERT_STORE, 1, certRecord(1, a.get()));
    message rb = certRecord(2, b.get());
    rb.insert<vo::bytes>(PKI_CERT, vo::bytes{0x30, 0x00});
    putRecord(CERT_STORE, 2, rb);
    message rc = certRecord(3, c.get());
    rc.insert<u32>(PKI_NAME_HASH, 0xabababab);  // after the failure: stays
    putRecord(CERT_STORE, 3, rc);
    message r1 = certRecord(4, a.get());
    r1.insert<u32>(PKI_NAME_HASH, 0x01010101);
    putRecord(CERT_STORE, 4, r1);
    link("01010101.0", "/somewhere");
    link("deadbeef.r0", "/a/crl");
    openStore();  // no fix record: both fixes
    const size_t upd = initOut.out.find("updating cert name hashes\n");
    ASSERT_NE(upd, std::string::npos) << initOut.out;
    EXPECT_NE(initOut.out.find("cert name hash update failed\n", upd), std::string::npos) << initOut.out;
    EXPECT_EQ(store->cert(1)->params.nameHash, nameHash(X509_get_subject_name(a.get())));
    EXPECT_EQ(store->cert(3)->params.nameHash, 0xababababu);
    // Every entry went, and every trusted certificate has a link again.
    EXPECT_EQ(linkOf(root_, "01010101.0"), path("/var/cm/cert/4"));  // made again, for 4
    EXPECT_FALSE(exists("/var/cm/hash_sha1/deadbeef.r0"));
    for (u32 id : {1u, 3u, 4u}) EXPECT_TRUE(store->cert(id)->linkPresent) << id;
    // No link leads to the certificate file that could not be written.
    EXPECT_FALSE(store->cert(2)->linkPresent);
    for (const std::string& l : certLinks(root_)) EXPECT_EQ(l.find("/var/cm/cert/2"), std::string::npos) << l;
    EXPECT_EQ(linkOf(root_, "abababab.0"), path("/var/cm/cert/3"));
    EXPECT_EQ(fixBits(), 3u);
    // The fix did not run to its end: no epoch update for it.
    EXPECT_FALSE(store->epochPending());
}

// ---------------------------------------------------------------- migration

class Migration : public Load {
protected:
    // An older store's records 1.. and its record 0 without OBJ_VERSION.
    void putOld(const std::string& p, const std::map<u32, message>& recs) {
        message zero;
        zero.insert<std::string>(1, "old");
        putRecord(p, 0, zero);
        for (const auto& [id, r] : recs) putRecord(p, id, r);
    }
    // A key protected under `id` with the legacy passphrase.
    static vo::bytes legacyKey(u32 id, const EVP_PKEY* k) {
        setKeyProtection(kSeed, kLegacy, "x");
        vo::bytes b;
        EXPECT_TRUE(encryptKeyAtRest(id, k, b));
        setKeyProtection(kSeed, kCurrent, kLegacy);
        return b;
    }
    static bool opensWithCurrent(const Certificate* c) {
        return decryptKeyAtRest(kCurrent, c->id, c->params.keyAtRest, KEY_TYPE_RSA) != nullptr;
    }
};

TEST_F(Migration, FourOlderStoresMoveInOnce) {
    PkeyPtr caKey = pki::generateKey(2048);
    X509Ptr caCert = makeCaCert("Old CA", caKey.get());
    X509Ptr h1 = makeCert("host", 11), h2 = makeCert("host", 12);
    // The main store already holds ids 1 and 2 (2: a CA the RA imported).
    putRecord(CERT_STORE, 1, certRecord(1, makeCert("main.example", 1).get()));
    message raCa = certRecord(2, caCert.get(), TYPE_CA, true);
    raCa.insert<bool>(CK_SCEP_CA, true);
    raCa.insert<std::string>(vo::OBJ_NAME, "ra1_CA");
    putRecord(CERT_STORE, 2, raCa);
    putRecord(CERT_STORE, FIX_RECORD, fixRecord(3));

    // ca_issued: two issued certificates of CA 3 with one common name.
    auto issued = [&](u32 oldId, const X509* x, u32 serial) {
        message r;
        CertParams p;
        p.fromCertificate(x);
        p.saveTo(r, 0);
        r.insert<vo::bytes>(4, pkitest::certDer(x));
        r.insert<vo::bytes>(5, legacyKey(oldId, pkitest::rsaKey()));
        r.insert<u32>(2, 1000);
        r.insert<u32>(3, 2000);
        r.insert<std::string>(1, "abcd");
        r.insert<u32>(31, 3);
        r.insert<u32>(34, serial);
        r.insert<std::string>(33, "secretchal");
        r.insert<std::string>(vo::OBJ_NAME, "ignored");
        return r;
    };
    putOld(OLD_ISSUED_STORE, {{1, issued(1, h1.get(), 4660)}, {2, issued(2, h2.get(), 4661)}});
    // ca: CA 3 with its CRL host, counters and its key as it was.
    message ca;
    ca.insert<u32>(vo::OBJ_ID, 3);
    CertParams cp;
    cp.fromCertificate(caCert.get());
    cp.saveTo(ca, 0);
    ca.insert<std::string>(vo::OBJ_NAME, "host");  // taken by now: renamed
    ca.insert<std::string>(CK_CRL_HOST, "crl.example");
    ca.insert<vo::bytes>(4, pkitest::certDer(caCert.get()));
    ca.insert<vo::bytes>(5, legacyKey(3, caKey.get()));
    ca.insert<u32>(6, 17);
    ca.insert<u32>(7, 123456);
    ca.insert<u32>(2, 100);
    ca.insert<u32>(3, 200);
    ca.insert<u32>(PKI_KEY_SIZE, 2048);
    putOld(OLD_CA_STORE, {{3, ca}});
    // scep_server: entries referring to CA 3, and to a CA that is here.
    message srv1, srv2;
    srv1.insert<u32>(SCEP_SERVER_CA_ID, 3);
    srv1.insert<u32>(SCEP_SERVER_NEXT_CA_ID, 3);
    srv1.insert<std::string>(40, "scep1");
    srv2.insert<u32>(SCEP_SERVER_CA_ID, 2);
    putRecord(SCEP_SERVER_STORE, 1, srv1);
    putRecord(SCEP_SERVER_STORE, 2, srv2);
    // scep_client: an RA and a client with two legacy keys.
    message ra;
    ra.insert<bool>(51, true);
    ra.insert<u32>(vo::OBJ_ID, 0x10000005);
    ra.insert<std::string>(vo::OBJ_NAME, "ra1");
    ra.insert<std::string>(40, "/scep/ra1");
    message cl = certRecord(9, h1.get(), TYPE_SCEP, true);
    cl.insert<vo::bytes>(PKI_KEY_AT_REST, legacyKey(2, pkitest::rsaKey()));
    cl.insert<vo::bytes>(311, legacyKey(2, pkitest::rsaKey()));
    cl.insert<std::string>(vo::OBJ_NAME, "client");
    cl.insert<std::string>(323, "http://scep.example/");
    putOld(OLD_SCEP_STORE, {{1, ra}, {2, cl}});
    // template: one named, one not.
    message t1, t2;
    CertParams tp;
    tp.commonName = "tpl.example";
    tp.saveTo(t1, 0);
    t1.insert<std::string>(vo::OBJ_NAME, "web");
    t2.insert<u32>(PKI_DAYS, 30);
    putOld(OLD_TEMPLATE_STORE, {{1, t1}, {2, t2}});

    openStore();
    const std::string& o = initOut.out;
    const size_t i1 = o.find("migrating ca issuer\n"), i2 = o.find("migrating ca\n"),
                 i3 = o.find("migrating scep client\n"), i4 = o.find("migrating templates\n");
    ASSERT_NE(i1, std::string::npos) << o;
    ASSERT_NE(i2, std::string::npos) << o;
    ASSERT_NE(i3, std::string::npos) << o;
    ASSERT_NE(i4, std::string::npos) << o;
    EXPECT_TRUE(i1 < i2 && i2 < i3 && i3 < i4);

    // The old CA id (3) names the CA's CRL file and is never handed out.
    EXPECT_TRUE(store->reservedIds().count(3));
    EXPECT_EQ(store->cert(3), nullptr);
    std::vector<Certificate*> iss, cas, tpls, scep;
    for (const auto& [id, obj] : store->objects()) {
        auto* c = static_cast<Certificate*>(obj);
        if (c->isIssued()) iss.push_back(c);
        if (c->isCa() && !c->scepCa) cas.push_back(c);
        if (c->isTemplate()) tpls.push_back(c);
        if (c->type == TYPE_SCEP) scep.push_back(c);
    }
    ASSERT_EQ(iss.size(), 2u);
    ASSERT_EQ(cas.size(), 1u);
    auto* newCa = static_cast<CaCertificate*>(cas[0]);
    EXPECT_EQ(newCa->crlFileId, 3u);
    EXPECT_EQ(newCa->params.serial, "3");
    EXPECT_EQ(newCa->crlHosts, std::vector<std::string>{"crl.example"});
    EXPECT_EQ(newCa->crlNumber, 17u);
    EXPECT_EQ(newCa->crlTime, 123456u);
    EXPECT_EQ(newCa->issuedCount, 1000u);
    EXPECT_EQ(newCa->params.notBefore, 100u);
    EXPECT_EQ(newCa->params.notAfter, 200u);
    EXPECT_FALSE(newCa->trusted);
    EXPECT_EQ(newCa->params.nameHash, nameHash(X509_get_subject_name(caCert.get())));
    EXPECT_EQ(newCa->name, "host_2");
    EXPECT_TRUE(fileHasData(newCa->certPath()));
    // Its key was kept as it was: under the old id it opens with neither
    // passphrase any more, and the CA says so.
    message bus;
    pkitest::capture([&] { newCa->saveTo(bus, vo::FLAGS_DEFAULT); });
    EXPECT_EQ(bus.getVector<std::string>(vo::OBJ_WARNINGS), std::vector<std::string>{CA_WARNING});

    EXPECT_EQ(iss[0]->name, "host");
    EXPECT_EQ(iss[1]->name, "host_1");
    for (Certificate* c : iss) {
        EXPECT_EQ(c->caId, newCa->id);
        EXPECT_FALSE(c->trusted);
        EXPECT_EQ(c->params.keyType, KEY_TYPE_RSA);
        EXPECT_EQ(c->params.days, 0u);
        EXPECT_EQ(c->params.notBefore, 1000u);
        EXPECT_EQ(c->params.challengePassword, "secretchal");
        EXPECT_TRUE(opensWithCurrent(c)) << c->id;  // re-protected under the new id
        EXPECT_TRUE(fileHasData(c->certPath()));
        EXPECT_TRUE(fileHasData(c->keyPath()));
        EXPECT_EQ(getRecord(CERT_STORE, c->id).get<u32>(CK_CA_ID), newCa->id);
    }
    EXPECT_EQ(iss[0]->params.serial, "4660");
    // The SCEP server's references follow the CA; others stay.
    EXPECT_EQ(getRecord(SCEP_SERVER_STORE, 1).get<u32>(SCEP_SERVER_CA_ID), newCa->id);
    EXPECT_EQ(getRecord(SCEP_SERVER_STORE, 1).get<u32>(SCEP_SERVER_NEXT_CA_ID), newCa->id);
    EXPECT_EQ(getRecord(SCEP_SERVER_STORE, 1).get<std::string>(40), "scep1");
    EXPECT_EQ(getRecord(SCEP_SERVER_STORE, 2).get<u32>(SCEP_SERVER_CA_ID), 2u);
    // The RA went to the RA map's store; the CA it had imported left.
    message kept = getRecord("/vorn/store/cert/scep_ra", 0x10000005);
    EXPECT_EQ(kept.get<std::string>(40), "/scep/ra1");
    EXPECT_EQ(kept.get<u32>(vo::OBJ_ID), 0x10000005u);
    EXPECT_EQ(store->findByName("ra1_CA"), nullptr);
    // The SCEP client: kept whole, keys re-protected.
    ASSERT_EQ(scep.size(), 1u);
    EXPECT_EQ(scep[0]->name, "client");
    EXPECT_TRUE(opensWithCurrent(scep[0]));
    message sr = getRecord(CERT_STORE, scep[0]->id);
    EXPECT_EQ(sr.get<std::string>(323), "http://scep.example/");
    EXPECT_TRUE(decryptKeyAtRest(kCurrent, scep[0]->id, sr.get<vo::bytes>(311), KEY_TYPE_RSA) != nullptr);
    // The templates.
    ASSERT_EQ(tpls.size(), 2u);
    EXPECT_EQ(tpls[0]->name, "web");
    EXPECT_EQ(tpls[0]->params.commonName, "tpl.example");
    EXPECT_EQ(tpls[1]->name, "tpl_" + std::to_string(tpls[1]->id));
    EXPECT_EQ(tpls[1]->params.days, 30u);
    for (const char* p : {OLD_ISSUED_STORE, OLD_CA_STORE, OLD_SCEP_STORE, OLD_TEMPLATE_STORE})
        EXPECT_EQ(getRecord(p, 0).get<u32>(vo::OBJ_VERSION), 1u) << p;
    // Every new id is stored; none is 3.
    for (const auto& [id, obj] : store->objects()) {
        EXPECT_NE(id, 3u);
        EXPECT_TRUE(hasRecord(CERT_STORE, id)) << id;
    }

    // A second start moves nothing again and changes nothing.
    Records main = records(CERT_STORE), server = records(SCEP_SERVER_STORE);
    const size_t count = store->size();
    openStore();
    for (const char* line : {"migrating ca issuer", "migrating ca\n", "migrating scep", "migrating templates"})
        EXPECT_FALSE(has(initOut.out, line)) << line;
    EXPECT_EQ(store->size(), count);
    Records now = records(CERT_STORE);
    for (const auto& [id, b] : now) {
        if (main[id] == b) continue;
        message was, is;
        was.unflatten(main[id]);
        is.unflatten(b);
        ADD_FAILURE() << "record " << id << " changed:\n" << was.dump() << "\n---\n" << is.dump();
    }
    EXPECT_EQ(now.size(), main.size());
    EXPECT_EQ(records(SCEP_SERVER_STORE), server);
    EXPECT_TRUE(store->reservedIds().count(3));  // known from the CA's record
    // A new object never gets the CRL file's id.
    Certificate* extra = store->newImportedObject(CertParams());
    fillFrom(*extra, makeCert("late.example", 77).get());
    ASSERT_TRUE(store->addImported(extra, "", false));
    EXPECT_NE(extra->id, 3u);
}

TEST_F(Migration, MissingOrMigratedOlderStoresAreLeftAlone) {
    message zero;
    zero.insert<u32>(vo::OBJ_VERSION, 1);
    putRecord(OLD_TEMPLATE_STORE, 0, zero);
    message t;
    t.insert<std::string>(vo::OBJ_NAME, "old");
    putRecord(OLD_TEMPLATE_STORE, 1, t);
    openStore();
    EXPECT_FALSE(has(initOut.out, "migrating"));
    EXPECT_EQ(store->size(), 0u);
    // Stores that never existed are not made.
    for (const char* p : {OLD_ISSUED_STORE, OLD_CA_STORE, OLD_SCEP_STORE})
        EXPECT_FALSE(exists(p)) << p;
}

TEST_F(Load, HandlerPoliciesAndTheSubscriptionOfHandlerSeven) {
    openStore();
    struct {
        vo::Handler* h;
        u32 cmd, bits;
    } cases[] = {{store.get(), 1, 0x80},      {store.get(), 2, 0x80000000}, {store.get(), 3, 0x80000000},
                 {store.get(), 5, 0x80},      {store.get(), 6, 0x40},       {store.get(), 7, 0x80},
                 {store.get(), 8, 0x80},      {store.get(), 9, 0x80},       {store.get(), 10, 0x80},
                 {store.get(), 11, 0x80},     {store.get(), 12, 0x80},      {store.get(), 13, 0},
                 {store.get(), 14, 0},        {&signer, 1, 0x80},           {&signer, 2, 0x80},
                 {&scepHandler, 1, 0x80}};
    for (const auto& c : cases) EXPECT_EQ(c.h->getPolicies().needed(c.cmd), c.bits) << c.cmd;
    bus->settle();
    bool subscribed = false;
    for (const message& m : bus->takeSent())
        if (m.get<u32>(vo::SYS_COMMAND) == vo::CMD_SUBSCRIBE &&
            m.getVector<u32>(vo::SYS_TO) == vo::Path{vo::ID_SYSTEM, 0} &&
            m.get<u32>(vo::SYS_SUBSCRIBE_CMD) == SYSTEM_RECHECK &&
            m.getVector<u32>(vo::SYS_FROM) == vo::Path{7})
            subscribed = true;
    EXPECT_TRUE(subscribed);
}

}  // namespace
